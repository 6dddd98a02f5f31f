/*
 * Turns UTF-8 strings into the bytes of XML output, in UTF-8 or Windows-1252. CXmlWriter fills the
 * block of a CBuffer itself: Put asks Grow for room, and Text either copies runs of plain bytes
 * and escapes the rest, or hands CDATA and markup to SlowText, where a reference cannot simply
 * stand in the content. Both paths decode with DecodeUtf8 and convert with Cp1252Byte. The writer
 * keeps its own pointer, length and capacity, so Sync must run before others use the buffer, and
 * Reload after they have appended to it.
 */
#include "CXmlText.h"

#include <cstdio>
#include <cstdlib>

#include "CBuffer.h"

namespace {

// Code points of the Windows-1252 bytes 0x80 to 0x9F; 0 where the code page leaves the byte free.
const uint16_t kCp1252High[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                  0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// The Windows-1252 byte of a code point, or -1 when it has none.
int Cp1252Byte(uint32_t aiCodePoint) {
  if (aiCodePoint < 0x80 || (aiCodePoint >= 0xA0 && aiCodePoint <= 0xFF)) return static_cast<int>(aiCodePoint);
  // 0x152 is the lowest code point in the table, so C1 controls and U+0100 to U+0151 leave here,
  // and the zero entries can never match. U+0081 therefore has no byte, although
  // QoXmlCp1252ToCodePoint maps byte 0x81 to it.
  if (aiCodePoint < 0x152) return -1;
  for (int i = 0; i < 32; i++) {
    if (kCp1252High[i] == aiCodePoint) return 0x80 + i;
  }
  return -1;
}

// Decodes one UTF-8 character that XML can carry; 0 when the bytes at p are not one (bad lead or
// continuation byte, overlong form, surrogate, beyond U+10FFFF, or U+FFFE / U+FFFF).
int DecodeUtf8(const unsigned char* p, uint32_t* aoCodePoint) {
  unsigned char c = p[0];
  int liLength;
  uint32_t liCode;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms. ASCII also ends in
  // the return of 0, so callers must deal with bytes below 0x80 first.
  if (c >= 0xC2 && c <= 0xDF) {
    liLength = 2;
    liCode = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    liLength = 3;
    liCode = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    liLength = 4;
    liCode = c & 0x07;
  } else {
    return 0;
  }
  for (int i = 1; i < liLength; i++) {
    if ((p[i] & 0xC0) != 0x80) return 0;  // also stops at the terminating NUL
    liCode = (liCode << 6) | (p[i] & 0x3F);
  }
  // Smallest code point for each length. E0 80 80 has the right shape but decodes to 0, below
  // 0x800, and is refused as overlong.
  static const uint32_t lMinimum[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (liCode < lMinimum[liLength] || liCode > 0x10FFFF) return 0;
  if (liCode >= 0xD800 && liCode <= 0xDFFF) return 0;
  if (liCode == 0xFFFE || liCode == 0xFFFF) return 0;
  *aoCodePoint = liCode;
  return liLength;
}

// Bytes that text and attribute values copy as they are.
struct PlainTables {
  bool text[256];
  bool attribute[256];
  PlainTables() {
    // NUL and all bytes from 0x80 up stay false in both tables, so a run in CXmlWriter::Text stops
    // at the end of the string and at each character that needs decoding.
    for (int c = 0; c < 256; c++) {
      bool lPlain = c >= 0x20 && c < 0x80 && c != '<' && c != '>' && c != '&' && c != '\'' && c != '"';
      text[c] = lPlain || c == '\t' || c == '\n';
      attribute[c] = lPlain;
    }
  }
};
const PlainTables kPlain;

inline bool IsXmlControl(unsigned char c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

}  // namespace

bool QoXmlIsWindows1252(const char* encoding) {
  if (!encoding) return false;
  static const char kName[] = "windows-1252";
  for (size_t i = 0;; i++) {
    char c = encoding[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The NUL of kName is compared too, so a longer name fails there and a shorter one fails at
    // its own end.
    if (c != kName[i]) return false;
    if (!c) return true;
  }
}

uint32_t QoXmlCp1252ToCodePoint(unsigned char byte) {
  if (byte < 0x80 || byte >= 0xA0) return byte;
  uint32_t liCode = kCp1252High[byte - 0x80];
  return liCode ? liCode : byte;
}

// The lead byte carries the length and the top bits, each further byte six more bits: U+20AC
// becomes E2 82 AC.
void QoXmlAppendUtf8(std::string* out, uint32_t codePoint) {
  char lBytes[4];
  size_t liLength;
  if (codePoint < 0x80) {
    lBytes[0] = static_cast<char>(codePoint);
    liLength = 1;
  } else if (codePoint < 0x800) {
    lBytes[0] = static_cast<char>(0xC0 | (codePoint >> 6));
    lBytes[1] = static_cast<char>(0x80 | (codePoint & 0x3F));
    liLength = 2;
  } else if (codePoint < 0x10000) {
    lBytes[0] = static_cast<char>(0xE0 | (codePoint >> 12));
    lBytes[1] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    lBytes[2] = static_cast<char>(0x80 | (codePoint & 0x3F));
    liLength = 3;
  } else {
    lBytes[0] = static_cast<char>(0xF0 | (codePoint >> 18));
    lBytes[1] = static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    lBytes[2] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    lBytes[3] = static_cast<char>(0x80 | (codePoint & 0x3F));
    liLength = 4;
  }
  out->append(lBytes, liLength);
}

CXmlWriter::CXmlWriter(CBuffer* buffer)
    : cpBuffer(buffer), cpData(nullptr), ciLength(0), ciCapacity(0), cibFailed(false) {
  Reload();
}

void CXmlWriter::Reload() {
  cpData = reinterpret_cast<char*>(cpBuffer->GetBuffer());
  ciLength = cpBuffer->GetUsefulLength();
  // With no block the capacity is 0, which makes the first Put go through Grow.
  ciCapacity = cpData ? cpBuffer->GetBufferLength() : 0;
}

// Makes room for extra bytes plus the NUL that Sync writes. With 1000 bytes used of 1024, extra =
// 100 needs 1101 and asks for 2048. Near the 32-bit limit of Reallocate it asks for the exact need
// instead of doubling. A failed reallocation is remembered: later calls refuse at once and Result
// reports it.
bool CXmlWriter::Grow(size_t extra) {
  if (cibFailed) return false;
  const size_t liNeeded = ciLength + extra + 1;
  size_t liTarget = ciCapacity * 2 > liNeeded ? ciCapacity * 2 : liNeeded;
  if (liTarget < 1024) liTarget = 1024;
  if (liTarget > UINT32_MAX - 1024) liTarget = liNeeded;
  if (liNeeded > UINT32_MAX - 1024 || cpBuffer->Reallocate(static_cast<unsigned>(liTarget), 1024) != VELKORERR_Success) {
    cibFailed = true;
    return false;
  }
  cpData = reinterpret_cast<char*>(cpBuffer->GetBuffer());
  ciCapacity = cpBuffer->GetBufferLength();
  return ciLength + extra + 1 <= ciCapacity;
}

void CXmlWriter::Sync() {
  if (!cpData || ciLength >= ciCapacity) return;
  cpData[ciLength] = 0;
  // The useful length leaves out the NUL, so text appended later overwrites it.
  cpBuffer->SetUsefulLength(static_cast<unsigned>(ciLength));
}

void CXmlWriter::Spaces(size_t count) {
  static const char kSpaces[] = "                                                                ";
  while (count > 0) {
    size_t liPiece = count < sizeof(kSpaces) - 1 ? count : sizeof(kSpaces) - 1;
    Put(kSpaces, liPiece);
    count -= liPiece;
  }
}

void CXmlWriter::Text(const char* text, CXmlTextKind kind, bool windows1252) {
  if (!text) return;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  if (kind != CXmlTextKind::Text && kind != CXmlTextKind::Attribute) {
    SlowText(p, kind, windows1252);
    return;
  }
  const bool* lpPlain = kind == CXmlTextKind::Text ? kPlain.text : kPlain.attribute;
  for (;;) {
    const unsigned char* lpRun = p;
    while (lpPlain[*p]) p++;
    if (p != lpRun) Put(reinterpret_cast<const char*>(lpRun), static_cast<size_t>(p - lpRun));
    const unsigned char c = *p;
    switch (c) {
      case 0: return;
      case '<': Put("&lt;", 4); p++; continue;
      case '>': Put("&gt;", 4); p++; continue;
      case '&': Put("&amp;", 5); p++; continue;
      case '\'': Put("&apos;", 6); p++; continue;
      case '"': Put("&quot;", 6); p++; continue;
      // Readers turn a raw CR into LF, and TAB and LF in attribute values into spaces.
      case '\r': Put("&#13;", 5); p++; continue;
      // Only attribute values get here with TAB or LF; in text nodes both are plain and were
      // copied with the run.
      case '\t': Put("&#9;", 4); p++; continue;
      case '\n': Put("&#10;", 5); p++; continue;
      default: break;
    }
    if (c < 0x20) {  // XML cannot carry the other control bytes
      p++;
      continue;
    }
    uint32_t liCode = 0;
    const int liLength = DecodeUtf8(p, &liCode);
    if (liLength == 0) {
      // One "?" stands for one byte, and decoding resumes at the next: E2 followed by "A" gives
      // "?A", so the valid character after a broken sequence is kept.
      Put('?');
      p++;
      continue;
    }
    if (!windows1252) {
      Put(reinterpret_cast<const char*>(p), static_cast<size_t>(liLength));
    } else {
      const int liByte = Cp1252Byte(liCode);
      if (liByte >= 0) {
        Put(static_cast<char>(liByte));
      } else {
        char lRef[16];
        // A character outside the code page survives as a decimal reference: U+0100 is written as
        // "&#256;". The longest, "&#1114111;", fits in lRef.
        Put(lRef, static_cast<size_t>(snprintf(lRef, sizeof(lRef), "&#%u;", static_cast<unsigned>(liCode))));
      }
    }
    p += liLength;
  }
}

void CXmlWriter::SlowText(const unsigned char* p, CXmlTextKind kind, bool windows1252) {
  const bool libCData = kind == CXmlTextKind::CData;
  // Count of "]" just written, across dropped control bytes: a "]]>" may only appear once they are gone.
  int liBrackets = 0;
  for (; *p; p++) {
    const unsigned char c = *p;
    if (IsXmlControl(c)) continue;
    if (c < 0x80) {
      if (libCData && c == '>' && liBrackets >= 2) {
        // Closes the section between the brackets and the ">", so "a]]>b" comes out as
        // "a]]]]><![CDATA[>b" and reads back unchanged.
        Put("]]><![CDATA[>", 13);
      } else if (libCData && c == '\r') {
        Put("]]>&#13;<![CDATA[", 17);
      } else {
        Put(static_cast<char>(c));
      }
      liBrackets = c == ']' ? liBrackets + 1 : 0;
      continue;
    }
    liBrackets = 0;
    uint32_t liCode = 0;
    const int liLength = DecodeUtf8(p, &liCode);
    if (liLength == 0) {
      Put('?');
      continue;
    }
    if (!windows1252) {
      Put(reinterpret_cast<const char*>(p), static_cast<size_t>(liLength));
    } else if (Cp1252Byte(liCode) >= 0) {
      Put(static_cast<char>(Cp1252Byte(liCode)));
    } else if (libCData) {
      char lRef[40];
      // The reference has to stand between two sections, since inside CDATA it would be read as
      // literal characters.
      Put(lRef, static_cast<size_t>(snprintf(lRef, sizeof(lRef), "]]>&#%u;<![CDATA[", static_cast<unsigned>(liCode))));
    } else {
      Put('?');  // no reference can stand inside a comment or an instruction
    }
    // The loop's own p++ takes the last byte of the character.
    p += liLength - 1;
  }
}
