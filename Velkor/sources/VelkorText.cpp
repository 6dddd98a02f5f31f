/*
 * Converts texts between Windows-1252, 16-bit units in either byte order and UTF-8, and checks
 * whether bytes form UTF-8. Utf8GetCurrentCharacterInfo is the one place that measures a UTF-8
 * character, and every walk over such text relies on its length and completeness results together.
 * The 16-bit form is the intermediate step of AnsiToUtf8 and Utf8ToAnsiWithCharacterLoose, which
 * let its byte order mark tell the order or skip it. Each conversion hands out a new heap block
 * that the caller frees. Returned sizes differ in whether they count the terminator.
 */
#include "VelkorText.h"

#include <cstdlib>
#include <cstring>

#include "VelkorLog.h"

extern "C" {
const char UTF8_HEADER_CODE[4] = {'\xEF', '\xBB', '\xBF', '\0'};
// Only the first two bytes of this mark and the next are the mark itself; the zeros are padding.
const char UCS2_BOM_BIGENDIAN[4] = {'\xFE', '\xFF', '\0', '\0'};
const char UCS2_BOM_LITTLEENDIAN[4] = {'\xFF', '\xFE', '\0', '\0'};
}

namespace {

// Windows-1252 bytes 0x80..0x9F; the five bytes the code page leaves free map to themselves.
const uint16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80..87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88..8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90..97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98..9F
};

const uint16_t kBOMUnit = 0xFEFF;

uint16_t Cp1252ToUnit(uint8_t aiByte) {
  // Outside this range a Windows-1252 byte and its Unicode number are equal; inside it the table
  // decides, so 0x80 becomes U+20AC.
  if (aiByte >= 0x80 && aiByte <= 0x9F) return kCp1252High[aiByte - 0x80];
  return aiByte;
}

// Loose: a character without a Windows-1252 code keeps its low byte, except a low byte of 0
// (U+0100, U+4E00 ...), which would end the text there: it becomes "?".
uint8_t UnitToCp1252Loose(uint16_t aiUnit) {
  // The table has to be searched before the low byte is used: U+20AC must give 0x80, not 0xAC.
  // U+0141 is not in the table and comes out as 0x41, "A".
  for (int i = 0; i < 32; i++)
    if (kCp1252High[i] == aiUnit) return static_cast<uint8_t>(0x80 + i);
  const uint8_t lLow = static_cast<uint8_t>(aiUnit & 0xFF);
  return lLow != 0 ? lLow : '?';
}

// Writing and reading units byte by byte makes the result independent of the machine's own byte
// order and of the buffer's alignment.
void PutUnit(uint8_t* aiAt, uint16_t aiUnit, bool aibBigEndian) {
  aiAt[aibBigEndian ? 0 : 1] = static_cast<uint8_t>(aiUnit >> 8);
  aiAt[aibBigEndian ? 1 : 0] = static_cast<uint8_t>(aiUnit & 0xFF);
}

uint16_t GetUnit(const uint8_t* aiAt, bool aibBigEndian) {
  return aibBigEndian ? static_cast<uint16_t>(aiAt[0] << 8 | aiAt[1]) : static_cast<uint16_t>(aiAt[1] << 8 | aiAt[0]);
}

void* AllocOrDie(size_t aiSize) {
  void* lBlock = calloc(aiSize ? aiSize : 1, 1);
  if (!lBlock) {
    LogSystem("Out of memory converting a text (%zu bytes)", aiSize);
    abort();
  }
  return lBlock;
}

// Bytes of the first aiMaxChars characters (0: all), counting each bad byte as one character.
size_t Utf8PrefixBytes(const char* aiszText, unsigned aiMaxChars) {
  const size_t lLen = strlen(aiszText);
  if (aiMaxChars == 0) return lLen;
  size_t lPos = 0;
  for (unsigned lChars = 0; lPos < lLen && lChars < aiMaxChars; lChars++) {
    char lCharLen;
    int lComplete;
    const int r = Utf8GetCurrentCharacterInfo(reinterpret_cast<const uint8_t*>(aiszText) + lPos,
                                              static_cast<int>(lLen - lPos), &lCharLen, &lComplete);
    // A sequence that is cut short advances by one byte only, so its remaining bytes are examined,
    // and counted, on their own.
    lPos += (r > 0 && lComplete) ? static_cast<size_t>(lCharLen) : 1;
  }
  return lPos;
}

}  // namespace

extern "C" {

// Returns the length in bytes, 0 when nothing remains, or -1 when the first byte cannot start a
// character. A positive result does not mean a whole character: for E2 82 at the end of the text
// it is 2 with *aoComplete 0, so callers test both. Only the bit patterns of the bytes are
// checked, so the overlong form C0 80 counts as complete.
int Utf8GetCurrentCharacterInfo(const uint8_t* aiPos, int aiRemaining, char* aoLength, int* aoComplete) {
  if (aiRemaining <= 0) {
    *aoLength = 0;
    *aoComplete = 0;
    return 0;
  }
  const uint8_t lLead = aiPos[0];
  int lLength;
  if (lLead < 0x80)
    lLength = 1;
  else if ((lLead & 0xE0) == 0xC0)
    lLength = 2;
  else if ((lLead & 0xF0) == 0xE0)
    lLength = 3;
  else if ((lLead & 0xF8) == 0xF0)
    lLength = 4;
  else {
    *aoLength = 0;
    *aoComplete = 0;
    return -1;
  }
  int lComplete = aiRemaining >= lLength;
  // The end of the given bytes counts as a non-continuation byte: never read past it.
  for (int i = 1; i < lLength; i++) {
    if (i >= aiRemaining || (aiPos[i] & 0xC0) != 0x80) {
      lComplete = 0;
      // The length shrinks to the bytes that do belong together, leaving out the one that broke
      // the sequence.
      lLength = i;
      break;
    }
  }
  *aoLength = static_cast<char>(lLength);
  *aoComplete = lComplete;
  return lLength;
}

// Walks from the start and returns aiSize only if every character is complete, else 0, with the
// outputs describing the character that stopped it. For 61 C3 A9 the last character is at offset 1
// with length 2 and the result is 3; with only the first two bytes given, the result is 0. An
// empty text also gives 0, but with *aoLastComplete still 1.
int Utf8GetLastCharacterInfo(const char* aiszText, int aiSize, char** aoLastChar, char* aoLastLength,
                             int* aoLastComplete) {
  *aoLastChar = const_cast<char*>(aiszText);
  *aoLastLength = 0;
  *aoLastComplete = 1;
  int lPos = 0;
  while (lPos < aiSize) {
    char lLength;
    int lComplete;
    const int linUtf8Result = Utf8GetCurrentCharacterInfo(reinterpret_cast<const uint8_t*>(aiszText) + lPos,
                                                          aiSize - lPos, &lLength, &lComplete);
    *aoLastChar = const_cast<char*>(aiszText) + lPos;
    *aoLastLength = lLength;
    *aoLastComplete = lComplete;
    if (linUtf8Result <= 0) {
      VELKOR_ASSERT_TEXT(linUtf8Result > 0, "linUtf8Result>0");
      return 0;
    }
    if (!lComplete) return 0;
    lPos += lLength;
  }
  return aiSize;
}

int AnsiToUnicode2Bytes(const char* aiszText, bool aibBigEndian, bool aibNoBOM, char** aoOut, int* aoOutSize,
                        unsigned aiLength) {
  if (aiLength == 0) aiLength = static_cast<unsigned>(strlen(aiszText));
  // Mark, units and terminator, in bytes: "A" followed by byte 0x80, with a mark, needs 2 + 4 + 2
  // = 8. In big-endian order that is FE FF 00 41 20 AC 00 00.
  const size_t lSize = (aibNoBOM ? 0 : 2) + 2 * static_cast<size_t>(aiLength) + 2;
  uint8_t* lOut = static_cast<uint8_t*>(AllocOrDie(lSize));
  size_t lAt = 0;
  if (!aibNoBOM) {
    memcpy(lOut, aibBigEndian ? UCS2_BOM_BIGENDIAN : UCS2_BOM_LITTLEENDIAN, 2);
    lAt = 2;
  }
  for (unsigned i = 0; i < aiLength; i++) {
    const uint16_t lUnit = Cp1252ToUnit(static_cast<uint8_t>(aiszText[i]));
    // Stops at a terminator that comes before aiLength. The reported size still covers all
    // aiLength units, the unused ones being zero.
    if (lUnit == 0) break;  // the rest of the zeroed block is the terminator
    PutUnit(lOut + lAt, lUnit, aibBigEndian);
    lAt += 2;
  }
  *aoOut = reinterpret_cast<char*>(lOut);
  *aoOutSize = static_cast<int>(lSize);
  return static_cast<int>(lSize);
}

// A non-null aiBOM tells the byte order of units that carry no mark themselves; with null, the
// first unit must be the mark. Without a recognizable mark the result is an empty text and 0. Zero
// units do not end the conversion: they are written as zero bytes and counted in the result.
int Unicode2BytesToUtf8(const char* aiUnits, int aiSize, uint8_t** aoOut, const char* aiBOM) {
  if (aiSize < 0) aiSize = 0;
  const uint8_t* lIn = reinterpret_cast<const uint8_t*>(aiUnits);
  const uint8_t* lMark = aiBOM ? reinterpret_cast<const uint8_t*>(aiBOM) : (aiSize >= 2 ? lIn : nullptr);
  int lBigEndian = -1;
  if (lMark && lMark[0] == 0xFE && lMark[1] == 0xFF) lBigEndian = 1;
  if (lMark && lMark[0] == 0xFF && lMark[1] == 0xFE) lBigEndian = 0;
  if (lBigEndian < 0) {
    *aoOut = static_cast<uint8_t*>(AllocOrDie(1));
    return 0;
  }
  // Three bytes at most per unit, plus a terminator of our own so that the text always ends.
  uint8_t* lOut = static_cast<uint8_t*>(AllocOrDie(static_cast<size_t>(aiSize) * 3 / 2 + 1));
  int lWritten = 0;
  // Starts at unit 1 when the mark is part of the data, so that it is not converted. An odd last
  // byte is ignored by the division.
  for (int i = aiBOM ? 0 : 1; i < aiSize / 2; i++) {
    const uint16_t u = GetUnit(lIn + 2 * i, lBigEndian == 1);
    if (u < 0x80) {
      lOut[lWritten++] = static_cast<uint8_t>(u);
    } else if (u < 0x800) {
      lOut[lWritten++] = static_cast<uint8_t>(0xC0 | (u >> 6));
      lOut[lWritten++] = static_cast<uint8_t>(0x80 | (u & 0x3F));
    } else {
      // Splits the unit into 4, 6 and 6 bits: 0x20AC becomes E2 82 AC.
      lOut[lWritten++] = static_cast<uint8_t>(0xE0 | (u >> 12));
      lOut[lWritten++] = static_cast<uint8_t>(0x80 | ((u >> 6) & 0x3F));
      lOut[lWritten++] = static_cast<uint8_t>(0x80 | (u & 0x3F));
    }
  }
  lOut[lWritten] = 0;
  *aoOut = lOut;
  return lWritten;
}

int Utf8ToUnicode2Bytes(const uint8_t* aiszText, bool aibBigEndian, bool aibNoBOM, uint16_t** aoOut, int* aoOutSize,
                        unsigned aiMaxChars) {
  const size_t lLen = strlen(reinterpret_cast<const char*>(aiszText));
  // One unit per character is enough, since each character uses up at least one byte. The extra
  // units hold the mark and the terminator.
  const size_t lCapacityUnits = (aibNoBOM ? 0 : 1) + (aiMaxChars ? aiMaxChars : lLen) + 1;
  uint8_t* lOut = static_cast<uint8_t*>(AllocOrDie(lCapacityUnits * 2));
  size_t lUnits = 0;
  if (!aibNoBOM) PutUnit(lOut + 2 * lUnits++, kBOMUnit, aibBigEndian);
  size_t lPos = 0;
  for (unsigned lChars = 0; lPos < lLen && (aiMaxChars == 0 || lChars < aiMaxChars); lChars++) {
    const uint8_t* p = aiszText + lPos;
    char lLength;
    int lComplete;
    const int r = Utf8GetCurrentCharacterInfo(p, static_cast<int>(lLen - lPos), &lLength, &lComplete);
    uint16_t lUnit = '?';
    // The defaults cover a bad byte: one "?" and one byte forward. A lone E2 82 thus gives two
    // "?", while a complete 4-byte character gives a single one.
    size_t lStep = 1;
    if (r > 0 && lComplete) {
      lStep = static_cast<size_t>(lLength);
      if (lLength == 1)
        lUnit = p[0];
      else if (lLength == 2)
        lUnit = static_cast<uint16_t>((p[0] & 0x1F) << 6 | (p[1] & 0x3F));
      else if (lLength == 3)
        lUnit = static_cast<uint16_t>((p[0] & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F));
      // A 4-byte character lies outside the one-unit range: it stays "?".
    }
    if (lUnit == 0) break;  // an overlong NUL ends the text like the terminator
    PutUnit(lOut + 2 * lUnits++, lUnit, aibBigEndian);
    lPos += lStep;
  }
  // Counts the units really written plus the terminator, which can be less than the block's
  // capacity.
  const int lSize = static_cast<int>(2 * lUnits + 2);
  *aoOut = reinterpret_cast<uint16_t*>(lOut);
  *aoOutSize = lSize;
  return lSize;
}

int Utf8ToAnsiWithCharacterLoose(const char* aiszText, char** aoOut, unsigned aiMaxChars) {
  uint16_t* lUnicode = nullptr;
  int lSize = 0;
  Utf8ToUnicode2Bytes(reinterpret_cast<const uint8_t*>(aiszText), false, false, &lUnicode, &lSize, aiMaxChars);
  // For a single "é" the size is 6 bytes, so 3 units less 2 leaves 1. This fits the call above,
  // which asks for a mark.
  const int lCount = lSize / 2 - 2;  // units between the mark and the terminator
  char* lOut = static_cast<char*>(AllocOrDie(static_cast<size_t>(lCount) + 1));
  const uint8_t* lUnits = reinterpret_cast<const uint8_t*>(lUnicode);
  for (int i = 0; i < lCount; i++) lOut[i] = static_cast<char>(UnitToCp1252Loose(GetUnit(lUnits + 2 * (i + 1), false)));
  lOut[lCount] = 0;
  free(lUnicode);
  *aoOut = lOut;
  return lCount;
}

// The little-endian mark written by the first step tells the second one the byte order. The zero
// unit at the end is converted too, so the result counts the terminator: "A" gives 2.
int AnsiToUtf8(const char* aiszText, uint8_t** aoOut, unsigned aiLength) {
  char* lUnicode = nullptr;
  int lSize = 0;
  AnsiToUnicode2Bytes(aiszText, false, false, &lUnicode, &lSize, aiLength);
  const int lResult = Unicode2BytesToUtf8(lUnicode, lSize, aoOut, nullptr);
  free(lUnicode);
  return lResult;
}

// Copies the bytes unchanged, limited to aiMaxChars UTF-8 characters so that the cut never splits
// a complete one. The result leaves out the terminator, while AnsiCodePageToUtf8 counts it.
int Utf8ToAnsiCodePage(const char* aiszText, char** aoOut, unsigned aiMaxChars) {
  const size_t lBytes = Utf8PrefixBytes(aiszText, aiMaxChars);
  char* lOut = static_cast<char*>(AllocOrDie(lBytes + 1));
  memcpy(lOut, aiszText, lBytes);
  *aoOut = lOut;
  return static_cast<int>(lBytes);
}

int AnsiCodePageToUtf8(const char* aiszText, uint8_t** aoOut, unsigned aiLength) {
  // With a length given, the copy ends at whichever comes first, that length or the terminator.
  const size_t lBytes = aiLength ? strnlen(aiszText, aiLength) : strlen(aiszText);
  uint8_t* lOut = static_cast<uint8_t*>(AllocOrDie(lBytes + 1));
  memcpy(lOut, aiszText, lBytes);
  *aoOut = lOut;
  return static_cast<int>(lBytes + 1);
}

bool AllISOLatinChars(const char* aiszText) {
  for (const uint8_t* p = reinterpret_cast<const uint8_t*>(aiszText); *p; p++)
    if (*p > 0x80) return false;
  return true;
}

// An empty or pure ASCII text passes as well, so true does not prove that the text has any
// multi-byte character.
bool AllUTF8Chars(const char* aiszText) {
  const size_t lLen = strlen(aiszText);
  size_t lPos = 0;
  while (lPos < lLen) {
    char lLength;
    int lComplete;
    const int r = Utf8GetCurrentCharacterInfo(reinterpret_cast<const uint8_t*>(aiszText) + lPos,
                                              static_cast<int>(lLen - lPos), &lLength, &lComplete);
    if (r <= 0 || !lComplete) return false;
    lPos += static_cast<size_t>(lLength);
  }
  return true;
}

}  // extern "C"
