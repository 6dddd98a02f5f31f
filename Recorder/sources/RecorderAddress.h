// Addresses typed on the web pages or read from the INI file, checked before they reach a socket or
// a decoder.
#pragma once

#include <cstdint>

// True for exactly four dot-separated decimal numbers of 1 to 3 digits, each at most 255, and nothing
// else; the bytes go to aOut (when given) only then.
bool ParseDottedIPv4(const char* aText, uint8_t aOut[4]);
