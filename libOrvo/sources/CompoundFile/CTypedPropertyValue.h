// Property values of a property-set stream: typed values (numbers, booleans, times, code-page strings,
// vectors of strings and of variants), the dictionary (read only) and values of other types kept as
// raw bytes. Integers are little-endian; Parse returns 0 read, 1 not readable, 3 shorter than the
// fixed part.
#pragma once

#include <cstdint>

#include "CBuffer.h"
#include "VelkorLog.h"
#include "mylist.h"

class CXmlElement;

// Property types.
static const unsigned short VT_EMPTY = 0x0000;
static const unsigned short VT_NULL = 0x0001;
static const unsigned short VT_I2 = 0x0002;
static const unsigned short VT_I4 = 0x0003;
static const unsigned short VT_R4 = 0x0004;
static const unsigned short VT_R8 = 0x0005;
static const unsigned short VT_BSTR = 0x0008;
static const unsigned short VT_ERROR = 0x000A;
static const unsigned short VT_BOOL = 0x000B;
static const unsigned short VT_VARIANT = 0x000C;
static const unsigned short VT_I1 = 0x0010;
static const unsigned short VT_UI1 = 0x0011;
static const unsigned short VT_UI2 = 0x0012;
static const unsigned short VT_UI4 = 0x0013;
static const unsigned short VT_I8 = 0x0014;
static const unsigned short VT_UI8 = 0x0015;
static const unsigned short VT_INT = 0x0016;
static const unsigned short VT_UINT = 0x0017;
static const unsigned short VT_LPSTR = 0x001E;
static const unsigned short VT_FILETIME = 0x0040;
static const unsigned short VT_VECTOR = 0x1000;

// Code page of UTF-16 property sets.
static const unsigned CODEPAGE_UTF16 = 1200;

class CProperty {
 public:
  CProperty(unsigned short aiCodePage, uint32_t aiID);
  virtual ~CProperty();
  virtual unsigned short GetCodePage();
  virtual uint32_t GetID();
  virtual VELKORERR Parse(const unsigned char* apData, unsigned aiSize) = 0;
  virtual VELKORERR Write(CBuffer* apBuffer) = 0;
  virtual unsigned GetFullBinarySize() = 0;
  virtual VELKORERR DumpXml(CXmlElement* apParent, int aiFlags) = 0;

 private:
  CProperty(const CProperty&) = delete;
  CProperty& operator=(const CProperty&) = delete;

  unsigned short ciCodePage;
  uint32_t ciID;
};

// A CodePageString: Size (u32, bytes) then the characters, Windows-1252 or, with code page 1200,
// UTF-16LE padded with zeros to a multiple of 4 bytes.
class CCodePageString {
 public:
  explicit CCodePageString(uint32_t aiCodePage);
  virtual ~CCodePageString();
  virtual VELKORERR Parse(const unsigned char* apData, unsigned aiSize);
  virtual VELKORERR Write(CBuffer* apBuffer);
  virtual unsigned GetFullBinarySize();
  // The text in UTF-8, owned by the string until it changes.
  const char* GetText();
  // Stores the text with extraBytes more zero bytes after its terminator; returns the size change.
  int SetText(const char* aiszUtf8, unsigned aiExtraBytes);

 private:
  CCodePageString(const CCodePageString&) = delete;
  CCodePageString& operator=(const CCodePageString&) = delete;

  unsigned CharacterBytes() const;

  uint32_t ciCodePage;
  uint32_t ciSize;
  CBuffer* cpCharacters;
  char* cpUtf8;
};

class CTypedPropertyValue : public CProperty {
 public:
  CTypedPropertyValue(unsigned short aiCodePage, uint32_t aiID);
  ~CTypedPropertyValue() override;

  VELKORERR Parse(const unsigned char* apData, unsigned aiSize) override;
  VELKORERR Write(CBuffer* apBuffer) override;
  unsigned GetFullBinarySize() override;
  VELKORERR DumpXml(CXmlElement* apParent, int aiFlags) override;

  virtual unsigned short GetType();
  // Drops the value and prepares an empty one of the type: 4 or 8 for fixed-size types, 0 for the
  // others, -1 for an unsupported type.
  virtual int SetType(unsigned short aiType);
  virtual char GetInt8();
  virtual void SetInt8(char aiValue);
  virtual short GetShort();
  virtual void SetShort(short aiValue);
  virtual int GetInt32();
  virtual void SetInt32(int aiValue);
  virtual uint64_t GetInt64();
  virtual void SetInt64(uint64_t aiValue);
  virtual const char* GetString(unsigned aiIndex);
  // Returns the change of GetFullBinarySize in bytes.
  virtual int SetString(const char* aiszText, unsigned aiExtraBytes, unsigned aiIndex, bool aibGrow);
  virtual int SetVariantString(unsigned short aiType, const char* aiszText, unsigned aiIndex, bool aibGrow);
  virtual int SetVariantInt(unsigned short aiType, int aiValue, unsigned aiIndex, bool aibGrow);
  virtual int GetVariantInt(unsigned short aiType, unsigned aiIndex);

 private:
  void ClearValue();
  bool StandardValueOfLength(unsigned aiLength);
  VELKORERR ParseValue(const unsigned char* apData, unsigned aiSize, bool aibNested);
  // Grows the variant list to hold aiIndex; false when the index cannot be reached.
  bool ReachVariant(unsigned aiIndex, bool aibGrow, int* aoChange);

  unsigned short Type;
  unsigned short Padding;
  bool cibVector;
  uint32_t cinNumVectorElements;
  CBuffer* cpStandardValue;
  mylist<CCodePageString> ciCodePageStrings;
  mylist<CTypedPropertyValue> ciVariantData;
};

class CDictionaryEntry {
 public:
  explicit CDictionaryEntry(unsigned short aiCodePage);
  virtual ~CDictionaryEntry();
  virtual VELKORERR Parse(const unsigned char* apData, unsigned aiSize);
  virtual unsigned GetFullBinarySize();

 private:
  CDictionaryEntry(const CDictionaryEntry&) = delete;
  CDictionaryEntry& operator=(const CDictionaryEntry&) = delete;

  unsigned short ciCodePage;
  uint32_t PropertyIdentifier;
  uint32_t Length;
  CBuffer* cpName;
};

// The dictionary (identifier 0); read only.
class CDictionnary : public CProperty {
 public:
  CDictionnary(unsigned short aiCodePage, uint32_t aiID);
  ~CDictionnary() override;
  VELKORERR Parse(const unsigned char* apData, unsigned aiSize) override;
  VELKORERR Write(CBuffer* apBuffer) override;
  unsigned GetFullBinarySize() override;
  VELKORERR DumpXml(CXmlElement* apParent, int aiFlags) override;

 private:
  uint32_t NumEntries;
  mylist<CDictionaryEntry> ciEntries;
};

// A value the library cannot read, kept as its bytes (type field included) and written back as is.
class CUnknownProperty : public CProperty {
 public:
  CUnknownProperty(unsigned short aiCodePage, uint32_t aiID);
  ~CUnknownProperty() override;
  VELKORERR Parse(const unsigned char* apData, unsigned aiSize) override;
  VELKORERR Write(CBuffer* apBuffer) override;
  unsigned GetFullBinarySize() override;
  VELKORERR DumpXml(CXmlElement* apParent, int aiFlags) override;

 private:
  CBuffer* cpData;
};
