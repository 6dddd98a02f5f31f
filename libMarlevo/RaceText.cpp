/*
 * Copies, cleans and parses the short texts of ';'-separated race files. The other copying
 * functions rest on RaceTextCopy for bounds and termination, and the 32-bit reader on the
 * saturating 64-bit one. Null sources count as empty text and yield 0 as a number.
 */
#include "RaceText.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

bool RaceTextCopy(char* aoDest, size_t aiSize, const char* aiszSource) {
  if (!aoDest || aiSize == 0) return false;
  if (!aiszSource) aiszSource = "";
  size_t length = strlen(aiszSource);
  const bool fits = length < aiSize;
  if (!fits) {
    // With a size of 4, "abé" takes 4 bytes: the cut at 3 falls on a continuation byte, moves to
    // 2, and "ab" is kept.
    length = aiSize - 1;
    // Back off over continuation bytes so that the cut falls before a character's lead byte.
    size_t cut = length;
    while (cut > 0 && (static_cast<unsigned char>(aiszSource[cut]) & 0xC0) == 0x80) --cut;
    if (cut > 0 || (static_cast<unsigned char>(aiszSource[0]) & 0xC0) != 0x80) length = cut;
  }
  // memmove allows source and destination to overlap.
  memmove(aoDest, aiszSource, length);
  aoDest[length] = 0;
  return fits;
}

bool RaceFieldCopy(char* aoDest, size_t aiSize, const char* aiszSource) {
  const bool fits = RaceTextCopy(aoDest, aiSize, aiszSource);
  if (!aoDest || aiSize == 0) return fits;
  for (char* c = aoDest; *c; ++c) {
    if (*c == ';')
      *c = ',';
    else if (*c == '\r' || *c == '\n')
      *c = ' ';
  }
  return fits;
}

int64_t RaceParseInt64(const char* aiszText) {
  if (!aiszText) return 0;
  const long long value = strtoll(aiszText, nullptr, 10);
  return static_cast<int64_t>(value);
}

int32_t RaceParseInt32(const char* aiszText) {
  // Beyond 64 bits strtoll saturates; within, the value keeps its low 32 bits as atoi does on the
  // platforms the files come from.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(RaceParseInt64(aiszText))));
}

bool RaceParseInt32Checked(const char* aiszText, int32_t* aoValue) {
  if (!aiszText) aiszText = "";
  // strtoll sets errno only on overflow, so an old ERANGE would refuse a good number.
  errno = 0;
  const long long value = strtoll(aiszText, nullptr, 10);
  if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return false;
  if (aoValue) *aoValue = static_cast<int32_t>(value);
  return true;
}

void RaceNormaliseTransponderId(char* aoDest, size_t aiSize, const char* aiszSource) {
  if (!aiszSource) aiszSource = "";
  const int32_t number = RaceParseInt32(aiszSource);
  if (number != 0) {
    char digits[16];
    // 123 gives "00000123"; a minus sign takes one of the 8 places, so -5 gives "-0000005".
    snprintf(digits, sizeof digits, "%08d", number);
    RaceTextCopy(aoDest, aiSize, digits);
  } else {
    RaceTextCopy(aoDest, aiSize, aiszSource);
  }
}

size_t RaceDropNulBytes(char* aioData, size_t aiLength) {
  if (!aioData) return 0;
  size_t kept = 0;
  // Compacts in place; the block needs room for one byte beyond aiLength when nothing is dropped.
  for (size_t i = 0; i < aiLength; ++i)
    if (aioData[i] != 0) aioData[kept++] = aioData[i];
  aioData[kept] = 0;
  return kept;
}
