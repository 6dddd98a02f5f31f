/*
 * Implements in-place replacement, searching, hex conversion, byte scrambling and reentrant
 * wrappers around C library calls. str_replace finds each match itself but leaves all resizing to
 * a CStringReplaceImpl, which tracks the used and allocated sizes of the block; the two must
 * therefore work on the same text from the first call on. Encoding and decoding share one routine,
 * Scramble, told apart by a flag. The random functions share one atomic state, and the remaining
 * helpers work only on their arguments. Running out of memory ends the process instead of
 * returning an error.
 */
#include "VelkorString.h"

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>

namespace {

void* AllocOrDie(size_t aiSize) {
  // A request for 0 bytes still gets one, so a null result can only mean that memory ran out.
  // Callers rely on the zeroing for terminators and unfilled bytes.
  void* lBlock = calloc(aiSize ? aiSize : 1, 1);
  if (!lBlock) {
    LogSystem("Out of memory (%zu bytes)", aiSize);
    abort();
  }
  return lBlock;
}

// Offset of the first case-insensitive occurrence, or -1. Comparing byte by byte after tolower is the
// search on lower-cased copies without the copies.
ptrdiff_t FindIgnoreCase(const char* aiszText, const char* aiszPattern) {
  const size_t lPatLen = strlen(aiszPattern);
  for (const char* p = aiszText;; p++) {
    size_t i = 0;
    // The test of p[i] stops the comparison at the end of the text, so a pattern longer than the
    // rest is never compared past the terminator.
    while (i < lPatLen && p[i] &&
           tolower(static_cast<unsigned char>(p[i])) == tolower(static_cast<unsigned char>(aiszPattern[i])))
      i++;
    // Tested before the end of the text, so that an empty pattern matches at offset 0 even in an
    // empty text.
    if (i == lPatLen) return p - aiszText;
    if (!*p) return -1;
  }
}

ptrdiff_t Find(const char* aiszText, const char* aiszPattern, bool aibIgnoreCase) {
  if (aibIgnoreCase) return FindIgnoreCase(aiszText, aiszPattern);
  const char* lFound = strstr(aiszText, aiszPattern);
  return lFound ? lFound - aiszText : -1;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// In all six rotations r must be below the width. The test for 0 matters here because a 32-bit
// value may not be shifted by 32; the narrower forms compute in int and cut the result back with
// the cast.
uint32_t Rotl32(uint32_t v, unsigned r) { return r ? (v << r) | (v >> (32 - r)) : v; }
uint32_t Rotr32(uint32_t v, unsigned r) { return r ? (v >> r) | (v << (32 - r)) : v; }
uint16_t Rotl16(uint16_t v, unsigned r) { return static_cast<uint16_t>(r ? (v << r) | (v >> (16 - r)) : v); }
uint16_t Rotr16(uint16_t v, unsigned r) { return static_cast<uint16_t>(r ? (v >> r) | (v << (16 - r)) : v); }
uint8_t Rotl8(uint8_t v, unsigned r) { return static_cast<uint8_t>(r ? (v << r) | (v >> (8 - r)) : v); }
uint8_t Rotr8(uint8_t v, unsigned r) { return static_cast<uint8_t>(r ? (v >> r) | (v << (8 - r)) : v); }

// Encoding adds key[n mod L] + L to each unit (32-bit words, then a 16-bit unit, then a byte, all
// little-endian) and rotates it left by S, S being the sum of key[i] XOR (i + 1), modulo 256.
VELKORERR Scramble(const uint8_t* aiData, unsigned aiSize, const char* aiszKey, uint8_t** aoData, unsigned* aoSize,
                   bool aibDecode) {
  *aoData = nullptr;
  *aoSize = 0;
  if (!aiszKey || !*aiszKey) return VELKORERR_Failure;  // no key index exists without a key
  const uint8_t* lKey = reinterpret_cast<const uint8_t*>(aiszKey);
  const size_t lKeyLen = strlen(aiszKey);
  unsigned lSum = 0;
  // The position is cut to a byte, so it wraps for keys longer than 254 characters. For the key
  // "b" the sum is 98 XOR 1 = 99, which gives a rotation of 3 for each of the three unit widths.
  for (size_t i = 0; i < lKeyLen; i++) lSum += lKey[i] ^ static_cast<uint8_t>(i + 1);
  lSum &= 0xFF;
  const uint32_t L = static_cast<uint32_t>(lKeyLen);

  uint8_t* lOut = static_cast<uint8_t*>(AllocOrDie(aiSize));
  size_t n = 0, lPos = 0;
  // n counts units, not bytes, and runs on through the tail: 7 bytes are taken as a word, a 16-bit
  // unit and a byte, using key positions 0, 1 and 2.
  for (; aiSize - lPos >= 4; lPos += 4, n++) {
    const uint8_t* p = aiData + lPos;
    uint32_t w = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
                 static_cast<uint32_t>(p[3]) << 24;
    const uint32_t lAdd = lKey[n % lKeyLen] + L;
    // Decoding must undo the steps in reverse order, rotating back before subtracting. Unsigned
    // wrap-around makes the addition reversible even when it overflows.
    w = aibDecode ? Rotr32(w, lSum % 32) - lAdd : Rotl32(w + lAdd, lSum % 32);
    for (int i = 0; i < 4; i++) lOut[lPos + i] = static_cast<uint8_t>(w >> (8 * i));
  }
  if (aiSize - lPos >= 2) {
    const uint8_t* p = aiData + lPos;
    uint16_t h = static_cast<uint16_t>(p[0] | p[1] << 8);
    const uint16_t lAdd = static_cast<uint16_t>(lKey[n % lKeyLen] + L);
    h = aibDecode ? static_cast<uint16_t>(Rotr16(h, lSum % 16) - lAdd) : Rotl16(static_cast<uint16_t>(h + lAdd), lSum % 16);
    lOut[lPos] = static_cast<uint8_t>(h);
    lOut[lPos + 1] = static_cast<uint8_t>(h >> 8);
    lPos += 2;
    n++;
  }
  if (aiSize - lPos == 1) {
    // With the key "b", L is 1 and lAdd is 99: the byte 0x01 becomes 0x64 and, rotated left by 3,
    // 0x23. Decoding turns 0x23 back into 0x64 and subtracts 99.
    const uint8_t lAdd = static_cast<uint8_t>(lKey[n % lKeyLen] + L);
    const uint8_t b = aiData[lPos];
    lOut[lPos] = aibDecode ? static_cast<uint8_t>(Rotr8(b, lSum % 8) - lAdd) : Rotl8(static_cast<uint8_t>(b + lAdd), lSum % 8);
  }
  *aoData = lOut;
  *aoSize = aiSize;
  return VELKORERR_Success;
}

// The memset also clears any further fields the platform's struct tm has beyond the ones set to
// -1.
void InvalidTime(struct tm* aoTime) {
  memset(aoTime, 0, sizeof *aoTime);
  aoTime->tm_sec = aoTime->tm_min = aoTime->tm_hour = aoTime->tm_mday = aoTime->tm_mon = aoTime->tm_year =
      aoTime->tm_wday = aoTime->tm_yday = aoTime->tm_isdst = -1;
}

// Both forms of strerror_r (GNU returns the text, XSI fills the buffer).
[[maybe_unused]] const char* StrerrorText(const char* aiResult, const char*) { return aiResult; }
// Overload resolution on the return type of strerror_r picks the right form at compile time, which
// leaves the other one unused.
[[maybe_unused]] const char* StrerrorText(int aiResult, const char* aiBuffer) { return aiResult == 0 ? aiBuffer : "Unknown error"; }

// Shared by all threads. Relaxed ordering is enough because no other data is published through it.
std::atomic<uint32_t> gRandState{1};

}  // namespace

CStringReplaceImpl::CStringReplaceImpl() { CStringReplaceImpl::reset(); }

CStringReplaceImpl::~CStringReplaceImpl() {}

// Clearing cibInitialized makes the next eventuallyInitialize measure its text afresh. A policy
// object that moves on to another text needs this call first, or it keeps the sizes of the old
// one.
void CStringReplaceImpl::reset() {
  cibInitialized = 0;
  ciAllocatedSize = 0;
  ciUsedSize = 0;
  ciGrowStep = 100;
}

void CStringReplaceImpl::eventuallyInitialize(const char* aiszText) {
  if (cibInitialized) return;
  ciAllocatedSize = ciUsedSize = static_cast<int>(strlen(aiszText)) + 1;
  cibInitialized = 1;
}

// Keeps ciUsedSize <= ciAllocatedSize. For "abc" (used 4, allocated 4) and 2 bytes at offset 1,
// the block grows by 100 to 104, "bc" and its terminator move to offset 3, and used becomes 6. The
// gap keeps its old bytes until the caller fills it.
bool CStringReplaceImpl::insertAlloc(char** aiText, char* aiPosition, unsigned aiCount) {
  bool lMoved = false;
  // Taken before realloc, which may move the block and leave aiPosition dangling.
  const ptrdiff_t lOffset = aiPosition - *aiText;
  if (static_cast<int64_t>(ciAllocatedSize) < static_cast<int64_t>(ciUsedSize) + aiCount) {
    // Growing by at least the step spares a realloc for each of many small insertions.
    const int lGrow = static_cast<int>(aiCount) > ciGrowStep ? static_cast<int>(aiCount) : ciGrowStep;
    char* lNew = static_cast<char*>(realloc(*aiText, static_cast<size_t>(ciAllocatedSize) + lGrow));
    if (!lNew) {
      LogSystem("Out of memory (%d bytes)", ciAllocatedSize + lGrow);
      abort();
    }
    lMoved = lNew != *aiText;
    *aiText = lNew;
    ciAllocatedSize += lGrow;
  }
  char* lPosition = *aiText + lOffset;
  memmove(lPosition + aiCount, lPosition, static_cast<size_t>(ciUsedSize - lOffset));
  ciUsedSize += static_cast<int>(aiCount);
  return lMoved;
}

// The tail, terminator included, slides down over the removed bytes. The block keeps its allocated
// size, so later insertions can use the room.
bool CStringReplaceImpl::deleteAtPos(char** aiText, char* aiPosition, unsigned aiCount) {
  const ptrdiff_t lOffset = aiPosition - *aiText;
  memmove(aiPosition, aiPosition + aiCount, static_cast<size_t>(ciUsedSize - lOffset - static_cast<int>(aiCount)));
  ciUsedSize -= static_cast<int>(aiCount);
  return false;
}

bool CStringReplaceImpl::onReplaced(char**, char*, unsigned) { return false; }

extern "C" {

char* Velkor_CopyText(char* aoText, size_t aiSize, const char* aiszText) {
  if (!aoText || aiSize == 0) return aoText;
  // strnlen looks at no more than aiSize - 1 bytes, so a source without a terminator within that
  // range is still handled.
  size_t n = aiszText ? strnlen(aiszText, aiSize - 1) : 0;
  if (n) memcpy(aoText, aiszText, n);
  aoText[n] = 0;
  return aoText;
}

// Under the default policy *aiText must be a heap block that realloc accepts, and the caller must
// read *aiText again afterwards. The search and replacement texts must lie outside that block,
// since it changes and may move during the loop.
VELKORERR str_replace(char** aiText, const char* aiszSearch, const char* aiszReplacement, bool aibIgnoreCase,
                      CStringReplaceImpl* apPolicy) {
  if (!aiText || !*aiText || !aiszSearch || !aiszReplacement) return VELKORERR_Failure;
  CStringReplaceImpl lDefault;
  CStringReplaceImpl* lPolicy = apPolicy ? apPolicy : &lDefault;
  lPolicy->eventuallyInitialize(*aiText);
  const size_t lSearchLen = strlen(aiszSearch), lReplLen = strlen(aiszReplacement);
  // An empty search text matches everywhere without consuming anything: treat it as no match.
  if (lSearchLen == 0) return VELKORERR_End;
  const ptrdiff_t lDelta = static_cast<ptrdiff_t>(lReplLen) - static_cast<ptrdiff_t>(lSearchLen);
  VELKORERR lResult = VELKORERR_End;
  ptrdiff_t lStart = 0;
  // Offsets rather than pointers: the policy may move the text at each step.
  for (;;) {
    const ptrdiff_t lFound = Find(*aiText + lStart, aiszSearch, aibIgnoreCase);
    if (lFound < 0) break;
    const ptrdiff_t lAt = lStart + lFound;
    lResult = VELKORERR_Success;
    // Only the difference in length is opened or removed at the match; the copy below then
    // overwrites the rest. Replacing "X" by "XX" in "aXbX" opens one byte at offset 1, giving
    // "aXXbX", and the search resumes at offset 3.
    if (lDelta > 0) lPolicy->insertAlloc(aiText, *aiText + lAt, static_cast<unsigned>(lDelta));
    if (lDelta < 0) lPolicy->deleteAtPos(aiText, *aiText + lAt, static_cast<unsigned>(-lDelta));
    memcpy(*aiText + lAt, aiszReplacement, lReplLen);
    lPolicy->onReplaced(aiText, *aiText + lAt, static_cast<unsigned>(lReplLen));
    lStart = lAt + static_cast<ptrdiff_t>(lReplLen);
  }
  return lResult;
}

char* Velkor_strcasestr(const char* aiszText, const char* aiszPattern) {
  const ptrdiff_t lAt = FindIgnoreCase(aiszText, aiszPattern);
  return lAt < 0 ? nullptr : const_cast<char*>(aiszText) + lAt;
}

char* findstr(const char* aiszText, const char* aiszPattern, bool aibIgnoreCase) {
  return aibIgnoreCase ? Velkor_strcasestr(aiszText, aiszPattern) : const_cast<char*>(strstr(aiszText, aiszPattern));
}

VELKORERR hextostring(const uint8_t* aiData, unsigned aiSize, char** aoText) {
  static const char kDigits[] = "0123456789abcdef";
  // Two digits per byte plus the terminator, which the zeroed block already supplies: the byte
  // 0x1F becomes "1f".
  char* lText = static_cast<char*>(AllocOrDie(2 * static_cast<size_t>(aiSize) + 1));
  for (unsigned i = 0; i < aiSize; i++) {
    lText[2 * i] = kDigits[aiData[i] >> 4];
    lText[2 * i + 1] = kDigits[aiData[i] & 15];
  }
  *aoText = lText;
  return VELKORERR_Success;
}

VELKORERR stringtohex(const char* aiszText, uint8_t** aoData, unsigned* aoSize) {
  const size_t lLen = strlen(aiszText);
  if (lLen % 2 != 0) return VELKORERR_Failure;
  uint8_t* lData = static_cast<uint8_t*>(AllocOrDie(lLen / 2));
  *aoData = lData;
  *aoSize = static_cast<unsigned>(lLen / 2);
  // Two hex digits exactly: no sign, space or "0x" is taken for part of a byte.
  for (size_t i = 0; i < lLen / 2; i++) {
    const int lHigh = HexDigit(aiszText[2 * i]), lLow = HexDigit(aiszText[2 * i + 1]);
    // The outputs are already set at this point, so the caller has a block to free even after this
    // failure.
    if (lHigh < 0 || lLow < 0) return VELKORERR_Failure;
    lData[i] = static_cast<uint8_t>(lHigh << 4 | lLow);
  }
  return VELKORERR_Success;
}

VELKORERR vcrypt_encode(const uint8_t* aiData, unsigned aiSize, const char* aiszKey, uint8_t** aoData,
                        unsigned* aoSize) {
  return Scramble(aiData, aiSize, aiszKey, aoData, aoSize, false);
}

VELKORERR vcrypt_decode(const uint8_t* aiData, unsigned aiSize, const char* aiszKey, uint8_t** aoData,
                        unsigned* aoSize) {
  return Scramble(aiData, aiSize, aiszKey, aoData, aoSize, true);
}

char* asctime_r2(const struct tm* aiTime, char* aoBuffer, int aiSize) {
  if (!aoBuffer || aiSize <= 0) return aoBuffer;
  char lText[128];
  // The usual result has 24 characters, a newline and a terminator, hence the 26. A year of more
  // than four digits makes it longer, which the strlen test catches before the copy.
  if (aiTime && aiSize >= 26 && asctime_r(aiTime, lText) && strlen(lText) < static_cast<size_t>(aiSize))
    strcpy(aoBuffer, lText);
  else
    aoBuffer[0] = 0;
  return aoBuffer;
}

// A null time gives the empty text, as does one that localtime_r cannot break down. The time is
// formatted as local time.
char* ctime_r2(const int64_t* aiTime, char* aoBuffer, int aiSize) {
  if (!aoBuffer || aiSize <= 0) return aoBuffer;
  struct tm lTime;
  const time_t lValue = aiTime ? static_cast<time_t>(*aiTime) : 0;
  if (aiTime && localtime_r(&lValue, &lTime))
    asctime_r2(&lTime, aoBuffer, aiSize);
  else
    aoBuffer[0] = 0;
  return aoBuffer;
}

char* strerror_r2(int aiError, char* aoBuffer, int aiSize) {
  if (!aoBuffer || aiSize <= 0) return aoBuffer;
  char lText[256] = "";
  // lText starts out empty and is handed over twice: as the buffer to fill and as the text to use
  // if strerror_r returns only a status.
  snprintf(aoBuffer, static_cast<size_t>(aiSize), "%s", StrerrorText(strerror_r(aiError, lText, sizeof lText), lText));
  return aoBuffer;
}

// Unlike ctime_r2, this form and gmtime_r2 read *aiTime unconditionally, so it must not be null.
struct tm* localtime_r2(const int64_t* aiTime, struct tm* aoTime) {
  const time_t lValue = static_cast<time_t>(*aiTime);
  if (!localtime_r(&lValue, aoTime)) InvalidTime(aoTime);
  return aoTime;
}

struct tm* gmtime_r2(const int64_t* aiTime, struct tm* aoTime) {
  const time_t lValue = static_cast<time_t>(*aiTime);
  if (!gmtime_r(&lValue, aoTime)) InvalidTime(aoTime);
  return aoTime;
}

// A failed exchange reloads lState, so the step is computed again from the newest state and no two
// calls consume the same one. From the initial state 1 the next state is 2745024, and its bits 16
// to 30 give 41.
int rand_r2(void) {
  uint32_t lState = gRandState.load(std::memory_order_relaxed), lNext;
  do {
    lNext = lState * 214013u + 2531011u;
  } while (!gRandState.compare_exchange_weak(lState, lNext, std::memory_order_relaxed));
  return static_cast<int>((lNext >> 16) & 0x7FFF);
}

int random_r2(void) { return rand_r2(); }

void srand_r2(unsigned aiSeed) { gRandState.store(aiSeed, std::memory_order_relaxed); }

void srandom_r2(unsigned aiSeed) { srand_r2(aiSeed); }

int gethostbyname_r2_alloc(const char* aiszName, struct hostent** aoEntry) {
  *aoEntry = nullptr;
  if (!aiszName) return 1;
  // One block: the entry, then the buffer its pointers point into; free() releases both.
  for (size_t lBufferSize = 1024; lBufferSize <= (1u << 20); lBufferSize *= 4) {
    char* lBlock = static_cast<char*>(AllocOrDie(sizeof(struct hostent) + lBufferSize));
    struct hostent* lEntry = reinterpret_cast<struct hostent*>(lBlock);
    struct hostent* lResult = nullptr;
    int lHostError = 0;
    const int r = gethostbyname_r(aiszName, lEntry, lBlock + sizeof(struct hostent), lBufferSize, &lResult, &lHostError);
    // A return of 0 alone is not enough: a name that was not found can also come back as 0 with a
    // null result.
    if (r == 0 && lResult) {
      *aoEntry = lEntry;
      return 0;
    }
    free(lBlock);
    if (r != ERANGE) break;
  }
  return 1;
}

// Nulling the caller's pointer makes a second call harmless, because free accepts null.
int gethostbyname_r2_free(struct hostent** apEntry) {
  if (apEntry) {
    free(*apEntry);
    *apEntry = nullptr;
  }
  return 0;
}

}  // extern "C"
