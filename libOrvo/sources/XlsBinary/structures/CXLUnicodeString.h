// The BIFF8 string structures: XLUnicodeString (16-bit count), ShortXLUnicodeString (8-bit count),
// XLUnicodeStringNoCch (count held by the enclosing structure) and the shared-string entry
// XLUnicodeRichExtendedString. Characters are kept in their stored width (8-bit Windows-1252 or
// UTF-16LE), followed in memory by one zero character.
#pragma once

#include <cstdint>

#include "BiffBytes.h"
#include "mylist.h"

class CXLUnicodeString {
 public:
  // countWidth: 2, 1 or 0 bytes; specifiedNumChars: the count of a string without count field.
  explicit CXLUnicodeString(uint8_t countWidth = 2, uint16_t specifiedNumChars = 0xFFFF);
  CXLUnicodeString(const CXLUnicodeString&) = delete;
  CXLUnicodeString& operator=(const CXLUnicodeString&) = delete;
  virtual ~CXLUnicodeString();
  virtual void SetDefault();
  // 0, or 3 when the count, the flags or the characters run past size (nothing changes then).
  virtual int Parse(const unsigned char* data, unsigned size);
  virtual int Write(CBuffer* buffer);
  virtual unsigned GetFullBinarySize();
  virtual void DumpXml(CXmlElement* parent, unsigned flags);

  // Texts longer than the count field can say are cut to its maximum number of characters.
  void SetText(const char* text, int aiEncFlag);
  // UTF-8, or Windows-1252 for RGBUTF8_FORCEANSI; owned by the string until the next call.
  const char* GetText(int aiEncFlag);
  uint16_t GetNumChars() const { return cchAnyBytes; }
  bool IsHighByte() const { return (ciFlags & 1) != 0; }
  unsigned MaxChars() const { return ciCountWidth == 1 ? 0xFF : 0xFFFF; }
  // Keeps at most maxChars characters (a string without count field keeps its count).
  void CutToChars(uint16_t maxChars);

 protected:
  uint16_t ciSpecifiedNumChars;
  uint8_t ciCountWidth;
  uint16_t cchAnyBytes;
  uint8_t ciFlags;
  unsigned char* rgb;
  char* cpText;
};

class CShortXLUnicodeString : public CXLUnicodeString {
 public:
  CShortXLUnicodeString() : CXLUnicodeString(1, 0xFFFF) {}
  ~CShortXLUnicodeString() override {}
};

class CXLUnicodeStringNoCch : public CXLUnicodeString {
 public:
  explicit CXLUnicodeStringNoCch(uint16_t numChars) : CXLUnicodeString(0, numChars) {}
  ~CXLUnicodeStringNoCch() override {}
};

// One formatting run of a shared string: ich and ifnt, kept as the 4 bytes read.
struct FormatRun {
  uint32_t val;
};

class CXLUnicodeRichExtendedString {
 public:
  CXLUnicodeRichExtendedString();
  CXLUnicodeRichExtendedString(const CXLUnicodeRichExtendedString&) = delete;
  CXLUnicodeRichExtendedString& operator=(const CXLUnicodeRichExtendedString&) = delete;
  virtual ~CXLUnicodeRichExtendedString();
  // 0, or 3 when the header, characters, runs or phonetic block run past size (nothing changes).
  virtual int Parse(const unsigned char* data, unsigned size);
  virtual int Write(CBuffer* buffer);
  virtual unsigned GetFullBinarySize();
  virtual void DumpXml(CXmlElement* parent, unsigned flags);

  void SetText(const char* text, int aiEncFlag);
  const char* GetText(int aiEncFlag);
  uint16_t GetNumChars() const { return cch; }
  uint8_t GetFlags() const { return flags1; }
  unsigned GetRunCount() { return (flags1 & 8) ? ciRuns.count() : 0; }
  uint32_t GetExtRstSize() const { return (flags1 & 4) ? cbExtRst : 0; }

 protected:
  uint16_t cch;
  uint8_t flags1;
  uint16_t cRun;
  uint32_t cbExtRst;
  unsigned char* rgb;
  mylist<FormatRun> ciRuns;
  unsigned char* cpExtRst;
  char* cpText;
};
