/*
 * Checks a dotted IPv4 text in one left-to-right pass and hands out the bytes only after the whole
 * text has passed.
 */
#include "RecorderAddress.h"

bool ParseDottedIPv4(const char* aText, uint8_t aOut[4]) {
  if (!aText) return false;
  uint8_t lBytes[4];
  const char* p = aText;
  for (int i = 0; i < 4; i++) {
    if (i > 0 && *p++ != '.') return false;
    unsigned lValue = 0;
    int lDigits = 0;
    // Stopping after a fourth digit is enough to refuse "0001" by its length and keeps lValue at
    // 9999 or less.
    while (*p >= '0' && *p <= '9' && lDigits < 4) {
      lValue = lValue * 10 + static_cast<unsigned>(*p - '0');
      p++;
      lDigits++;
    }
    if (lDigits == 0 || lDigits > 3 || lValue > 255) return false;
    lBytes[i] = static_cast<uint8_t>(lValue);
  }
  if (*p != '\0') return false;
  if (aOut) {
    for (int i = 0; i < 4; i++) aOut[i] = lBytes[i];
  }
  return true;
}
