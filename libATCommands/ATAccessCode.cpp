/*
 * Holds one access code for the whole process in a static array and lets callers copy, replace or
 * compare it. The three functions use the array under the same mutex, so a reader cannot meet a
 * half-written code. Array and mutex are function-local statics.
 */
#include "ATAccessCode.h"

#include <cstring>
#include <mutex>

#ifndef LAPTIMING_AT_ACCESS_CODE
#error "LAPTIMING_AT_ACCESS_CODE (the default access code) comes from the build settings"
#endif

namespace {

std::mutex& CodeMutex() {
  static std::mutex lMutex;
  return lMutex;
}

char* Code() {
  static char lCode[ATAccessCode_Length + 1] = LAPTIMING_AT_ACCESS_CODE;
  // The size counts the ending NUL, so 8 characters give 9. A shorter literal would otherwise
  // compile and be padded.
  static_assert(sizeof(LAPTIMING_AT_ACCESS_CODE) == ATAccessCode_Length + 1,
                "the default access code has 8 characters");
  return lCode;
}

}  // namespace

void ATAccessCode_Get(char* aCode, size_t aSize) {
  if (aCode == nullptr || aSize == 0) return;
  std::lock_guard<std::mutex> lLock(CodeMutex());
  size_t lLength = strlen(Code());
  // A smaller buffer gets a cut code: size 5 gives 4 characters and the NUL.
  if (lLength >= aSize) lLength = aSize - 1;
  memcpy(aCode, Code(), lLength);
  aCode[lLength] = '\0';
}

VELKORERR ATAccessCode_Set(const char* aCode) {
  if (aCode == nullptr || strlen(aCode) != ATAccessCode_Length) {
    LogSystem("AT access code refused: it must have %d characters", ATAccessCode_Length);
    return VELKORERR_Failure;
  }
  std::lock_guard<std::mutex> lLock(CodeMutex());
  // The length was checked above, so these 9 bytes include the source's NUL.
  memcpy(Code(), aCode, ATAccessCode_Length + 1);
  return VELKORERR_Success;
}

bool ATAccessCode_Matches(const char* aCode, size_t aLength) {
  if (aCode == nullptr || aLength != ATAccessCode_Length) return false;
  std::lock_guard<std::mutex> lLock(CodeMutex());
  // Every byte is compared, so the time taken does not tell how much of a guess was right.
  unsigned char lDiff = 0;
  for (size_t i = 0; i < ATAccessCode_Length; ++i) {
    lDiff |= static_cast<unsigned char>(aCode[i] ^ Code()[i]);
  }
  return lDiff == 0;
}
