/*
 * Converts BIFF8 strings between record bytes, the characters held in memory and C text. SetText
 * builds new characters with MakeChars and GetText decodes them with CharsToText, while Parse
 * copies stored bytes unconverted and Write returns them unchanged. In both classes rgb, the
 * character count and bit 0 of the flags (set for UTF-16) describe one another and must be
 * replaced together. The text from GetText lives in cpText, apart from rgb, so changing the
 * characters does not invalidate it.
 */
#include "CXLUnicodeString.h"

#include <cstdlib>
#include <cstring>

#include "VelkorText.h"
#include "XlsText.h"

namespace {

// Number of UTF-16 units the UTF-8 text converts to: two for a character beyond U+FFFF.
unsigned Utf16Count(const char* text) { return xlstext::Utf16Length(text); }

// In UTF-8 any byte from 0x80 up belongs to a non-ASCII character, so AUTO stores "é" as UTF-16
// although Windows-1252 could hold it in one byte.
bool HasHighBytes(const char* text) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++)
    if (*p >= 0x80) return true;
  return false;
}

// The result of MakeChars; whoever receives it owns bytes and releases them with free.
struct StoredChars {
  unsigned char* bytes;  // count characters of the chosen width, then one zero character
  unsigned count;
  bool high;
};

// The characters of text as a string stores them (see SetText of both string classes).
// fixedCount < 0: the text decides the count; otherwise the count stays fixedCount.
StoredChars MakeChars(const char* text, int aiEncFlag, bool high, unsigned maxChars, long fixedCount,
                      const char* assert8, const char* assert16) {
  if (!text) text = "";
  // FORCEANSI text is Windows-1252 already, one byte per character. Otherwise the UTF-16 units
  // count: "é" is two bytes of UTF-8 but one unit.
  unsigned textCount = (aiEncFlag == RGBUTF8_FORCEANSI) ? unsigned(strlen(text)) : Utf16Count(text);
  unsigned count = textCount;
  // The enclosing structure holds this count, so the text has to fit it: with 5 fixed, "abc" is
  // stored with two zero characters after it, and a longer text is cut.
  if (fixedCount >= 0) {
    VELKOR_ASSERT_TEXT(unsigned(fixedCount) == textCount, "ciSpecifiedNumChars == numChars");
    count = unsigned(fixedCount);
  }
  switch (aiEncFlag) {
    case RGBUTF8_AUTO:
      high = HasHighBytes(text);
      break;
    case RGBUTF8_FORCEANSI:
      high = false;
      break;
    case RGBUTF8_FORCEUNICODE:
      high = true;
      break;
    default:
      // An unknown flag keeps the width the caller passed in, which is that of the string so far.
      VELKOR_ASSERT_FAILED("0");
      break;
  }
  // The count field cannot say more: the text is cut rather than written with a wrapped count.
  if (count > maxChars) count = maxChars;
  StoredChars out{nullptr, count, high};
  if (!high) {
    char* converted = nullptr;
    const char* src = text;
    // Only an unknown flag gets here with UTF-8 that may need converting: AUTO text is pure ASCII
    // at this point, the same in both encodings, and FORCEANSI text needs no change.
    if (aiEncFlag != RGBUTF8_AUTO && aiEncFlag != RGBUTF8_FORCEANSI) {
      Utf8ToAnsiWithCharacterLoose(text, &converted, 0);
      src = converted ? converted : "";
    }
    size_t len = strlen(src);
    VELKOR_ASSERT_TEXT(len == textCount, assert8);
    // calloc supplies both the closing zero and the padding of a text shorter than count.
    out.bytes = static_cast<unsigned char*>(calloc(size_t(count) + 1, 1));
    memcpy(out.bytes, src, len < count ? len : count);
    free(converted);
  } else {
    // BIFF8 strings are UTF-16: a character beyond U+FFFF is kept as its surrogate pair.
    const std::vector<uint16_t> units = xlstext::Utf8ToUtf16(text);
    VELKOR_ASSERT_TEXT(units.size() == textCount, assert16);
    size_t have = units.size() * 2;
    size_t want = size_t(count) * 2;
    // A cut never leaves the first half of a pair alone at the end.
    if (fixedCount < 0 && want < have && want >= 2 && units[want / 2 - 1] >= 0xD800 && units[want / 2 - 1] <= 0xDBFF) {
      want -= 2;
      out.count = count - 1;
    }
    out.bytes = static_cast<unsigned char*>(calloc(want + 2, 1));
    // UTF-16 little-endian whatever the host's order.
    for (size_t i = 0; i < have && i < want; i += 2) {
      out.bytes[i] = uint8_t(units[i / 2]);
      out.bytes[i + 1] = uint8_t(units[i / 2] >> 8);
    }
  }
  return out;
}

// The stored characters as UTF-8 or, for RGBUTF8_FORCEANSI, Windows-1252 (a new malloc block).
char* CharsToText(const unsigned char* chars, unsigned count, bool high, int aiEncFlag) {
  if (!high) {
    if (aiEncFlag == RGBUTF8_FORCEANSI) {
      char* out = static_cast<char*>(malloc(size_t(count) + 1));
      // Copies by count, not up to a zero; a zero character inside still ends the text for a
      // caller that reads it as a C string.
      memcpy(out, chars, count);
      out[count] = 0;
      return out;
    }
    uint8_t* out = nullptr;
    if (count == 0) return strdup("");
    AnsiToUtf8(reinterpret_cast<const char*>(chars), &out, count);
    // A conversion that yields nothing becomes an empty text, so callers need not handle null for
    // it.
    return out ? reinterpret_cast<char*>(out) : strdup("");
  }
  // Windows-1252 is reached by way of UTF-8, so both kinds of result share this step.
  const std::string utf8 = xlstext::Utf16LeToUtf8(chars, count);
  if (aiEncFlag != RGBUTF8_FORCEANSI) return strdup(utf8.c_str());
  char* ansi = nullptr;
  Utf8ToAnsiWithCharacterLoose(utf8.c_str(), &ansi, 0);
  return ansi ? ansi : strdup("");
}

// The two extra zero bytes close the string in either width. The size of data must have been
// checked by the caller.
unsigned char* CopyChars(const unsigned char* data, unsigned count, bool high) {
  size_t n = size_t(count) * (high ? 2 : 1);
  unsigned char* block = static_cast<unsigned char*>(calloc(n + 2, 1));
  if (n) memcpy(block, data, n);
  return block;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
CXLUnicodeString::CXLUnicodeString(uint8_t countWidth, uint16_t specifiedNumChars)
    : ciSpecifiedNumChars(specifiedNumChars),
      ciCountWidth(countWidth),
      cchAnyBytes(countWidth == 0 ? specifiedNumChars : 0),
      ciFlags(0),
      rgb(static_cast<unsigned char*>(calloc(2, 1))),
      cpText(nullptr) {}

CXLUnicodeString::~CXLUnicodeString() {
  free(rgb);
  free(cpText);
}

// Leaves an empty 8-bit string. The count width and the specified count stay, so a later Parse
// still expects the same layout.
void CXLUnicodeString::SetDefault() {
  free(rgb);
  rgb = static_cast<unsigned char*>(calloc(2, 1));
  cchAnyBytes = 0;
  ciFlags = 0;
}

void CXLUnicodeString::SetText(const char* text, int aiEncFlag) {
  // The new characters are complete before rgb is freed, and cpText is not touched, so a text
  // obtained from this string's own GetText may be passed in.
  StoredChars s = MakeChars(text, aiEncFlag, IsHighByte(), MaxChars(), ciCountWidth == 0 ? long(ciSpecifiedNumChars) : -1,
                            "strlen((char*)rgb) == (cchAnyBytes)*liCharLen",
                            "unicodelen == (cchAnyBytes+1)*liCharLen");
  free(rgb);
  rgb = s.bytes;
  cchAnyBytes = uint16_t(s.count);
  // Only the width bit changes; the other flag bits are written back as they were read.
  ciFlags = uint8_t((ciFlags & ~1u) | (s.high ? 1 : 0));
}

void CXLUnicodeString::CutToChars(uint16_t maxChars) {
  if (ciCountWidth == 0 || cchAnyBytes <= maxChars) return;
  cchAnyBytes = maxChars;
  unsigned width = IsHighByte() ? 2 : 1;
  // Puts the closing zero at the new end, as the block is not reallocated. Cutting a UTF-16 string
  // to 31 characters clears bytes 62 and 63.
  memset(rgb + size_t(maxChars) * width, 0, width);
}

const char* CXLUnicodeString::GetText(int aiEncFlag) {
  free(cpText);
  cpText = CharsToText(rgb, cchAnyBytes, IsHighByte(), aiEncFlag);
  return cpText;
}

int CXLUnicodeString::Parse(const unsigned char* data, unsigned size) {
  biff::Reader r(data, size);
  // The count field, if there is one, plus the flags byte.
  if (!r.Has(unsigned(ciCountWidth) + 1)) return 3;
  unsigned count = 0;
  switch (ciCountWidth) {
    case 0:
      count = ciSpecifiedNumChars;
      break;
    case 1:
      count = r.U8();
      break;
    case 2:
      count = r.U16();
      break;
    default:
      VELKOR_ASSERT_FAILED("0");
      // With a width outside 0 to 2 the count stays 0.
      r.Skip(ciCountWidth);
      break;
  }
  uint8_t flags = r.U8();
  bool high = flags & 1;
  if (!r.Has(count * (high ? 2u : 1u))) return 3;
  free(rgb);
  rgb = CopyChars(r.Here(), count, high);
  cchAnyBytes = uint16_t(count);
  ciFlags = flags;
  return 0;
}

unsigned CXLUnicodeString::GetFullBinarySize() {
  // Such a width counts as 0 because Write then puts out no count field.
  unsigned width = ciCountWidth <= 2 ? ciCountWidth : 0;
  // "abc" with a 16-bit count takes 2 + 1 + 3 = 6 bytes in 8-bit form and 2 + 1 + 6 = 9 in UTF-16.
  return width + 1 + unsigned(cchAnyBytes) * (IsHighByte() ? 2 : 1);
}

int CXLUnicodeString::Write(CBuffer* apBuffer) {
  unsigned len = apBuffer->GetUsefulLength();
  if (ciCountWidth == 1)
    biff::PutU8(apBuffer, uint8_t(cchAnyBytes));
  else if (ciCountWidth == 2)
    biff::PutU16(apBuffer, cchAnyBytes);
  biff::PutU8(apBuffer, ciFlags);
  // The zero character that follows in memory is not part of the record.
  biff::Put(apBuffer, rgb, unsigned(cchAnyBytes) * (IsHighByte() ? 2 : 1));
  VELKOR_ASSERT(apBuffer->GetUsefulLength() - len == GetFullBinarySize());
  return 0;
}

void CXLUnicodeString::DumpXml(CXmlElement* parent, unsigned) {
  CXmlElement* e = biff::AddElement(parent, "XLUnicodeString");
  biff::AttrD(e, "cchAnyBytes", cchAnyBytes);
  biff::AttrX(e, "A_fHighByte", ciFlags & 1);
  biff::AttrX(e, "reserved", ciFlags >> 1);
  // This call frees the text of an earlier GetText, so a pointer kept from before the dump is no
  // longer valid.
  biff::AttrS(e, "asUtf8", GetText(RGBUTF8_AUTO));
}

// ---------------------------------------------------------------------------------------------
CXLUnicodeRichExtendedString::CXLUnicodeRichExtendedString()
    : cch(0), flags1(0), cRun(0), cbExtRst(0), rgb(static_cast<unsigned char*>(calloc(2, 1))), cpExtRst(nullptr),
      cpText(nullptr) {}

CXLUnicodeRichExtendedString::~CXLUnicodeRichExtendedString() {
  ciRuns.deleteAll();
  free(rgb);
  free(cpExtRst);
  free(cpText);
}

// Replaces the characters alone; the runs, the phonetic block and their flag bits stay.
void CXLUnicodeRichExtendedString::SetText(const char* text, int aiEncFlag) {
  StoredChars s = MakeChars(text, aiEncFlag, flags1 & 1, 0xFFFF, -1, "strlen((char*)rgb) == (numChars)*liCharLen",
                            "unicodelen == (cch+1)*liCharLen");
  free(rgb);
  rgb = s.bytes;
  cch = uint16_t(s.count);
  flags1 = uint8_t((flags1 & ~1u) | (s.high ? 1 : 0));
}

const char* CXLUnicodeRichExtendedString::GetText(int aiEncFlag) {
  free(cpText);
  cpText = CharsToText(rgb, cch, flags1 & 1, aiEncFlag);
  return cpText;
}

int CXLUnicodeRichExtendedString::Parse(const unsigned char* data, unsigned size) {
  biff::Reader r(data, size);
  if (!r.Has(3)) return 3;
  uint16_t count = r.U16();
  uint8_t flags = r.U8();
  // The two optional parts are announced by separate bits. In the header the run count comes
  // before the block size, and the data follows as characters, runs, block.
  bool high = flags & 1, ext = flags & 4, rich = flags & 8;
  uint16_t runs = 0;
  uint32_t extSize = 0;
  if (rich) {
    if (!r.Has(2)) return 3;
    runs = r.U16();
  }
  if (ext) {
    if (!r.Has(4)) return 3;
    extSize = r.U32();
  }
  // Every part is checked before anything changes.
  uint64_t need = uint64_t(count) * (high ? 2 : 1) + uint64_t(runs) * 4 + extSize;
  if (need > r.Left()) return 3;
  free(rgb);
  rgb = CopyChars(r.Here(), count, high);
  r.Skip(unsigned(count) * (high ? 2 : 1));
  ciRuns.deleteAll();
  for (unsigned i = 0; i < runs; i++) ciRuns.push_back(new FormatRun{r.U32()});
  free(cpExtRst);
  cpExtRst = nullptr;
  // An announced block of size 0 leaves the pointer null; its flag bit stays, so Write still puts
  // out the zero size.
  if (extSize) {
    cpExtRst = static_cast<unsigned char*>(malloc(extSize));
    memcpy(cpExtRst, r.Here(), extSize);
  }
  cch = count;
  flags1 = flags;
  cRun = runs;
  cbExtRst = extSize;
  return 0;
}

unsigned CXLUnicodeRichExtendedString::GetFullBinarySize() {
  unsigned size = 3 + unsigned(cch) * ((flags1 & 1) ? 2 : 1);
  // The flag decides, not the list: with no runs the 2-byte count is still there. "abc" in 8-bit
  // form with 2 runs takes 3 + 3 + 2 + 8 = 16 bytes.
  if (flags1 & 8) size += 2 + 4 * ciRuns.count();
  if (flags1 & 4) size += 4 + cbExtRst;
  return size;
}

// The order must mirror Parse, with both size fields ahead of the characters.
int CXLUnicodeRichExtendedString::Write(CBuffer* apBuffer) {
  unsigned len = apBuffer->GetUsefulLength();
  biff::PutU16(apBuffer, cch);
  biff::PutU8(apBuffer, flags1);
  if (flags1 & 8) biff::PutU16(apBuffer, uint16_t(ciRuns.count()));
  if (flags1 & 4) biff::PutU32(apBuffer, cbExtRst);
  biff::Put(apBuffer, rgb, unsigned(cch) * ((flags1 & 1) ? 2 : 1));
  if (flags1 & 8)
    for (auto it = ciRuns.begin(); it != ciRuns.end(); ++it) biff::PutU32(apBuffer, (*it)->val);
  if ((flags1 & 4) && cbExtRst) biff::Put(apBuffer, cpExtRst, cbExtRst);
  VELKOR_ASSERT(apBuffer->GetUsefulLength() - len == GetFullBinarySize());
  return 0;
}

void CXLUnicodeRichExtendedString::DumpXml(CXmlElement* parent, unsigned) {
  CXmlElement* e = biff::AddElement(parent, "XLUnicodeRichExtendedString");
  biff::AttrD(e, "cch", cch);
  biff::AttrD(e, "flags1.A_fHighByte", flags1 & 1);
  biff::AttrD(e, "flags1.B_reserved1", (flags1 >> 1) & 1);
  biff::AttrD(e, "flags1.C_fExtSt", (flags1 >> 2) & 1);
  biff::AttrD(e, "flags1.D_RichSt", (flags1 >> 3) & 1);
  biff::AttrX(e, "flags1.reserved2", flags1 >> 4);
  if (flags1 & 8) {
    biff::AttrD(e, "cRun", ciRuns.count());
    for (auto it = ciRuns.begin(); it != ciRuns.end(); ++it) biff::AttrX(biff::AddElement(e, "FormatRun"), "val", (*it)->val);
  }
  if (flags1 & 4) biff::AttrD(e, "cbExtRst", cbExtRst);
  biff::AttrS(e, "asUtf8", GetText(RGBUTF8_AUTO));
}
