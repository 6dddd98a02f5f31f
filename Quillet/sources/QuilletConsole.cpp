/*
 * Formats each text in memory, writes it to standard output in one piece, then passes the same
 * text to the observer, if one is set.
 */
#include "QuilletConsole.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

namespace {
std::mutex gObserverMutex;
QuilletConsoleObserver gpObserver = nullptr;
void* gpObserverContext = nullptr;
}  // namespace

void QuilletPrintf(const char* aFormat, ...) {
  va_list lArgs;
  va_start(lArgs, aFormat);
  va_list lMeasure;
  // Measuring uses up its argument list, so it works on a copy and leaves lArgs for the real
  // formatting.
  va_copy(lMeasure, lArgs);
  int lLength = vsnprintf(nullptr, 0, aFormat, lMeasure);
  va_end(lMeasure);
  if (lLength < 0) {
    va_end(lArgs);
    return;
  }
  std::vector<char> lText(static_cast<size_t>(lLength) + 1);
  vsnprintf(lText.data(), lText.size(), aFormat, lArgs);
  va_end(lArgs);
  // One write per text, so that the lines of two threads never mix.
  flockfile(stdout);
  fwrite(lText.data(), 1, static_cast<size_t>(lLength), stdout);
  fflush(stdout);
  funlockfile(stdout);
  std::lock_guard<std::mutex> lLock(gObserverMutex);
  // Called with the mutex held: once SetObserver returns, the old context is no longer in use, but
  // an observer that prints would deadlock.
  if (gpObserver) gpObserver(std::string(lText.data(), static_cast<size_t>(lLength)), gpObserverContext);
}

void QuilletConsole_SetObserver(QuilletConsoleObserver aObserver, void* aContext) {
  std::lock_guard<std::mutex> lLock(gObserverMutex);
  gpObserver = aObserver;
  gpObserverContext = aContext;
}
