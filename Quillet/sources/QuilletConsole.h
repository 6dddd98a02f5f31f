// The simulator's console: the traces it prints for the operator (not the system log).
#pragma once

#include <string>

extern "C" {
// Writes the formatted text on standard output at once, in one piece.
void QuilletPrintf(const char* aFormat, ...) __attribute__((format(printf, 1, 2)));
}

// Test hook: every printed text also goes to the observer (null removes it).
typedef void (*QuilletConsoleObserver)(const std::string& aText, void* aContext);
void QuilletConsole_SetObserver(QuilletConsoleObserver aObserver, void* aContext);
