#include "CXmlText.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CXmlDocument.h"
#include "CBuffer.h"
#include "VelkorText.h"

namespace {

// Code points of the Windows-1252 bytes 0x80 to 0x9F, taken from the library's own table; the bytes
// the table leaves free map to themselves there and have no character here (0).
struct Cp1252HighRow {
  uint16_t units[32];
  Cp1252HighRow() {
    memset(units, 0, sizeof(units));
    char lBytes[33];
    for (int i = 0; i < 32; i++) lBytes[i] = static_cast<char>(0x80 + i);
    lBytes[32] = 0;
    char* lpOut = nullptr;
    int liSize = 0;
    AnsiToUnicode2Bytes(lBytes, false, true, &lpOut, &liSize, 32);
    if (!lpOut) return;
    const unsigned char* lpUnits = reinterpret_cast<const unsigned char*>(lpOut);
    for (int i = 0; i < 32 && 2 * i + 1 < liSize; i++) {
      uint16_t liUnit = static_cast<uint16_t>(lpUnits[2 * i] | (lpUnits[2 * i + 1] << 8));
      units[i] = liUnit == 0x80 + i ? 0 : liUnit;
    }
    free(lpOut);
  }
};

// The Windows-1252 byte of a code point, or -1 when it has none.
int Cp1252Byte(uint32_t aiCodePoint) {
  if (aiCodePoint < 0x80 || (aiCodePoint >= 0xA0 && aiCodePoint <= 0xFF)) return static_cast<int>(aiCodePoint);
  static const Cp1252HighRow lRow;
  for (int i = 0; i < 32; i++) {
    if (lRow.units[i] != 0 && lRow.units[i] == aiCodePoint) return 0x80 + i;
  }
  return -1;
}

// Decodes one UTF-8 character that XML can carry; 0 when the bytes at p are not one (bad lead or
// continuation byte, overlong form, surrogate, beyond U+10FFFF, or U+FFFE / U+FFFF).
int DecodeUtf8(const unsigned char* p, uint32_t* aoCodePoint) {
  unsigned char c = p[0];
  int liLength;
  uint32_t liCode;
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
  static const uint32_t lMinimum[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (liCode < lMinimum[liLength] || liCode > 0x10FFFF) return 0;
  if (liCode >= 0xD800 && liCode <= 0xDFFF) return 0;
  if (liCode == 0xFFFE || liCode == 0xFFFF) return 0;
  *aoCodePoint = liCode;
  return liLength;
}

}  // namespace

std::string QoXmlPrepareText(const char* text, CXmlDocument* owner, CXmlTextKind kind) {
  std::string lOut;
  if (!text) return lOut;
  const char* lpEncoding = owner ? owner->encoding(nullptr) : nullptr;
  const bool libWindows1252 = lpEncoding && strcmp(lpEncoding, "windows-1252") == 0;
  const bool libEscape = kind == CXmlTextKind::Escaped;
  // Control bytes go first, so that what remains is what the reader sees (a "]]>" may only appear
  // once they are gone).
  std::string lText;
  lText.reserve(strlen(text));
  for (const char* p = text; *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') lText += *p;
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(lText.c_str());
  lOut.reserve(lText.size() + 16);
  while (*p) {
    unsigned char c = *p;
    if (c < 0x80) {
      if (libEscape) {
        switch (c) {
          case '<': lOut += "&lt;"; p++; continue;
          case '>': lOut += "&gt;"; p++; continue;
          case '&': lOut += "&amp;"; p++; continue;
          case '\'': lOut += "&apos;"; p++; continue;
          case '"': lOut += "&quot;"; p++; continue;
          default: break;
        }
      } else if (c == ']' && p[1] == ']' && p[2] == '>') {
        lOut += "]]]]><![CDATA[>";
        p += 3;
        continue;
      }
      lOut += static_cast<char>(c);
      p++;
      continue;
    }
    uint32_t liCode = 0;
    int liLength = DecodeUtf8(p, &liCode);
    if (liLength == 0) {
      lOut += '?';
      p++;
      continue;
    }
    if (!libWindows1252) {
      lOut.append(reinterpret_cast<const char*>(p), liLength);
    } else {
      int liByte = Cp1252Byte(liCode);
      if (liByte >= 0) {
        lOut += static_cast<char>(liByte);
      } else {
        char lRef[24];
        snprintf(lRef, sizeof(lRef), "&#%u;", static_cast<unsigned>(liCode));
        if (libEscape) {
          lOut += lRef;
        } else {
          lOut += "]]>";
          lOut += lRef;
          lOut += "<![CDATA[";
        }
      }
    }
    p += liLength;
  }
  return lOut;
}

VELKORERR QoXmlAppend(CBuffer* buffer, const char* text, unsigned granularity) {
  uint64_t liNeeded = static_cast<uint64_t>(buffer->GetUsefulLength()) + strlen(text) + 1;
  uint64_t liAllocated = buffer->GetBufferLength();
  if (liNeeded > liAllocated) {
    uint64_t liTarget = liAllocated * 2 > liNeeded ? liAllocated * 2 : liNeeded;
    if (liTarget <= UINT32_MAX - granularity) buffer->Reallocate(static_cast<unsigned>(liTarget), granularity);
  }
  return buffer->AppendString(text, true, granularity);
}

VELKORERR QoXmlAppendText(CBuffer* buffer, const char* text, CXmlDocument* owner, CXmlTextKind kind, unsigned granularity) {
  // Most texts are plain ASCII without special characters: they are written as they are.
  bool libPlain = true;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : ""); *p && libPlain; p++) {
    if (*p < 0x20 || *p >= 0x80) {
      libPlain = false;
    } else if (kind == CXmlTextKind::Escaped) {
      libPlain = *p != '<' && *p != '>' && *p != '&' && *p != '\'' && *p != '"';
    } else {
      libPlain = !(p[0] == ']' && p[1] == ']' && p[2] == '>');
    }
  }
  if (libPlain) return QoXmlAppend(buffer, text ? text : "", granularity);
  return QoXmlAppend(buffer, QoXmlPrepareText(text, owner, kind).c_str(), granularity);
}
