/*
 * Converts text between UTF-8, UTF-16 and Windows-1252. The functions that take UTF-8 decode it
 * through NextCodePoint, so they agree on where a character ends and on one '?' for a bad byte;
 * that is why Utf16Length equals the number of units Utf8ToUtf16 returns. They stop at the first
 * zero byte and treat null as empty, whereas Utf16LeToUtf8 goes by a count.
 */
#include "XlsText.h"

namespace {

// Windows-1252 bytes 0x80 to 0x9F; 0 where the code page has no character.
const uint16_t kCp1252High[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                  0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0};

// Lies above U+10FFFF, so no character can equal it, but a test for c >= 0x10000 must rule it out
// first.
const uint32_t kBad = 0xFFFFFFFFu;

// The character at p (advanced past it); kBad for a byte that starts no valid character.
uint32_t NextCodePoint(const unsigned char*& p) {
  // The first byte is consumed even when it proves bad, so the callers' loops always move on.
  const unsigned char c = *p++;
  if (c < 0x80) return c;
  unsigned lLength;
  uint32_t lCode;
  if (c >= 0xC2 && c <= 0xDF) {
    lLength = 1;
    // Keeps the payload bits of the first byte. For E2 82 AC the code grows from 0x2 to 0x82 to
    // 0x20AC.
    lCode = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    lLength = 2;
    lCode = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    lLength = 3;
    lCode = c & 0x07;
  } else {
    return kBad;
  }
  for (unsigned i = 0; i < lLength; i++) {
    // The closing zero fails this test too, so a truncated character never leads past the end of
    // the text. p stays behind the first byte, and the rest is tried again: E2 82 at the end gives
    // two '?'.
    if ((p[i] & 0xC0) != 0x80) return kBad;
    lCode = (lCode << 6) | (p[i] & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are no characters.
  static const uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
  if (lCode < kMin[lLength] || (lCode >= 0xD800 && lCode <= 0xDFFF) || lCode > 0x10FFFF) return kBad;
  p += lLength;
  return lCode;
}

// Expects a valid code, since surrogates are not filtered here. 0xE9 becomes C3 A9.
void AppendUtf8(std::string& aioOut, uint32_t aiCode) {
  if (aiCode < 0x80) {
    aioOut += char(aiCode);
  } else if (aiCode < 0x800) {
    aioOut += char(0xC0 | (aiCode >> 6));
    aioOut += char(0x80 | (aiCode & 0x3F));
  } else if (aiCode < 0x10000) {
    aioOut += char(0xE0 | (aiCode >> 12));
    aioOut += char(0x80 | ((aiCode >> 6) & 0x3F));
    aioOut += char(0x80 | (aiCode & 0x3F));
  } else {
    aioOut += char(0xF0 | (aiCode >> 18));
    aioOut += char(0x80 | ((aiCode >> 12) & 0x3F));
    aioOut += char(0x80 | ((aiCode >> 6) & 0x3F));
    aioOut += char(0x80 | (aiCode & 0x3F));
  }
}

}  // namespace

namespace xlstext {

std::vector<uint16_t> Utf8ToUtf16(const char* aiszText) {
  std::vector<uint16_t> lUnits;
  if (!aiszText) return lUnits;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(aiszText);
  while (*p) {
    const uint32_t c = NextCodePoint(p);
    if (c == kBad) {
      lUnits.push_back('?');
    } else if (c >= 0x10000) {
      // U+1F600 leaves 0xF600 after the subtraction: the upper ten bits give D83D, the lower ten
      // DE00.
      lUnits.push_back(uint16_t(0xD800 + ((c - 0x10000) >> 10)));
      lUnits.push_back(uint16_t(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      lUnits.push_back(uint16_t(c));
    }
  }
  return lUnits;
}

unsigned Utf16Length(const char* aiszText) {
  unsigned n = 0;
  if (!aiszText) return 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(aiszText);
  while (*p) {
    const uint32_t c = NextCodePoint(p);
    n += (c != kBad && c >= 0x10000) ? 2 : 1;
  }
  return n;
}

// aiCount is in units, so twice as many bytes are read.
std::string Utf16LeToUtf8(const unsigned char* aiUnits, unsigned aiCount) {
  std::string lOut;
  lOut.reserve(aiCount);
  for (unsigned i = 0; i < aiCount; i++) {
    const uint32_t u = uint32_t(aiUnits[2 * i]) | (uint32_t(aiUnits[2 * i + 1]) << 8);
    // A first half in the last position has no partner to read and falls through to '?'.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < aiCount) {
      const uint32_t v = uint32_t(aiUnits[2 * i + 2]) | (uint32_t(aiUnits[2 * i + 3]) << 8);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        AppendUtf8(lOut, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        i++;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF)
      lOut += '?';
    else
      AppendUtf8(lOut, u);
  }
  return lOut;
}

std::string Utf8ToCp1252(const char* aiszText) {
  std::string lOut;
  if (!aiszText) return lOut;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(aiszText);
  while (*p) {
    const uint32_t c = NextCodePoint(p);
    if (c == kBad) {
      lOut += '?';
    } else if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      // These codes have the same value in Windows-1252; 0x80 to 0x9F do not and go through the
      // table.
      lOut += char(c);
    } else {
      char lByte = '?';
      // The index is the offset from 0x80: U+20AC is found at 0 and becomes byte 0x80. A character
      // not in the table stays '?'.
      for (unsigned k = 0; k < 32; k++)
        if (kCp1252High[k] && kCp1252High[k] == c) lByte = char(0x80 + k);
      lOut += lByte;
    }
  }
  return lOut;
}

}  // namespace xlstext
