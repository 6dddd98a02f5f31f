// The records of a worksheet substream that carry more than one 16-bit value and are neither cells
// nor row blocks: page, window, selection and print settings.
#pragma once

#include "CRecord.h"
#include "CXFParts.h"
#include "CXLUnicodeString.h"
#include "mylist.h"

// One double, 8 bytes of payload; 0.001 in a new record.
class CCalcDelta : public CRecord {
 public:
  CCalcDelta();
  int Parse(const unsigned char* payload, unsigned size) override;
  unsigned GetFullBinarySize() override;
  int Write(CBuffer* buffer) override;
  void DumpXml(CXmlElement* parent, unsigned flags) override;
  virtual void SetDefault();

  double numDelta;
};

// Six 16-bit fields, declared in payload order. The accessors pass the fields through unchecked,
// so keeping colFirst at or below colLast is up to the caller.
class CColInfo : public CRecord {
 public:
  CColInfo();
  int Parse(const unsigned char* payload, unsigned size) override;
  unsigned GetFullBinarySize() override;
  int Write(CBuffer* buffer) override;
  // Bit 1 of flags shows unused2 as stored; otherwise it reads 255.
  void DumpXml(CXmlElement* parent, unsigned flags) override;
  virtual void SetDefault();
  virtual uint16_t GetColFirst();
  virtual void SetColFirst(uint16_t value);
  virtual uint16_t GetColLast();
  virtual void SetColLast(uint16_t value);
  virtual uint16_t GetIxfe();
  virtual void SetIxfe(uint16_t value);
  virtual uint16_t GetColdx();
  virtual void SetColdx(uint16_t value);

  uint16_t colFirst;
  uint16_t colLast;
  uint16_t coldx;
  uint16_t ixfe;
  uint16_t Flags;
  uint16_t unused2;
};

// Both heights are fields here, but the payload carries only one of them, chosen by bit 1 of
// Flags1 (value 2).
class CDefaultRowHeight : public CRecord {
 public:
  CDefaultRowHeight();
  int Parse(const unsigned char* payload, unsigned size) override;
  unsigned GetFullBinarySize() override;
  int Write(CBuffer* buffer) override;
  void DumpXml(CXmlElement* parent, unsigned flags) override;
  virtual void SetDefault();

  uint16_t Flags1;
  uint16_t miyRw;
  uint16_t miyRwHidden;
};

// HEADER and FOOTER: nothing, or one XLUnicodeString.
class CHeaderFooter : public CRecord {
 public:
  CHeaderFooter(uint16_t recordType, const char* element);
  ~CHeaderFooter() override;
  // 3 when the string runs past the payload.
  int Parse(const unsigned char* payload, unsigned size) override;
  unsigned GetFullBinarySize() override;
  int Write(CBuffer* buffer) override;
  void DumpXml(CXmlElement* parent, unsigned flags) override;
  // No string.
  virtual void SetDefault();
  // Null when the record holds no string.
  const char* GetText(int aiEncFlag);

 private:
  // Held as a pointer, not copied, so the text has to outlive the record; the classes below pass
  // string literals.
  const char* cpElement;
  // Owned; null stands for an empty payload.
  CXLUnicodeString* cpString;
};

class CHeader : public CHeaderFooter {
 public:
  CHeader() : CHeaderFooter(RecordType_Header, "Header") {}
};
class CFooter : public CHeaderFooter {
 public:
  CFooter() : CHeaderFooter(RecordType_Footer, "Footer") {}
};

// Four 16-bit fields, 8 bytes, all 0 in a new record.
class CGuts : public CRecord {
 public:
  CGuts();
  int Parse(const unsigned char* payload, unsigned size) override;
  unsigned GetFullBinarySize() override;
  int Write(CBuffer* buffer) override;
  void DumpXml(CXmlElement* parent, unsigned flags) override;
  virtual void SetDefault();

  uint16_t unused1;
  uint16_t unused2;
  uint16_t iLevelRwMac;
  uint16_t iLevelColMac;
};

// A 4-byte phs followed by the range list, so the record's size grows with the ranges.
class CPhoneticInfo : public CRecord {
 public:
  CPhoneticInfo();
  ~CPhoneticInfo() override;
  // 3 below 4 bytes or when the range list runs past the payload.
  int Parse(const unsigned char* payload, unsigned size) override;
  unsigned GetFullBinarySize() override;
  int Write(CBuffer* buffer) override;
  void DumpXml(CXmlElement* parent, unsigned flags) override;
  virtual void SetDefault();
  // The record keeps ownership, and SetDefault or a successful Parse deletes the list, so the
  // pointer must not be kept across those calls.
  CSqRef* GetSqRef() { return sqref; }

  uint32_t phs;  // ifnt (low word) and ph (high word)

 private:
  CSqRef* sqref;
};

// A reserved word and then raw bytes of any length. The class has no SetDefault: it holds no
// buffer until Parse makes one.
class CPls : public CRecord {
 public:
  CPls();
  ~CPls() override;
  int Parse(const unsigned char* payload, unsigned size) override;
  unsigned GetFullBinarySize() override;
  int Write(CBuffer* buffer) override;
  void DumpXml(CXmlElement* parent, unsigned flags) override;

  uint16_t reserved;
  // Null before the first Parse. The record keeps ownership, and the next Parse that passes the
  // length check deletes the buffer.
  CBuffer* GetBytes() { return rgb_devmode; }

 private:
  CBuffer* rgb_devmode;
  // The text cached by DumpXml, null until the first dump and again after a successful Parse.
  char* cpDumpText;
};

class CPrintGrid : public CRecord {
 public:
  CPrintGrid();
  int Parse(const unsigned char* payload, unsigned size) override;
  unsigned GetFullBinarySize() override;
  int Write(CBuffer* buffer) override;
  void DumpXml(CXmlElement* parent, unsigned flags) override;
  virtual void SetDefault();

  uint16_t Flags1;
};

// Rows and columns count from 0 and both ends belong to the range: {0, 0, 0, 0} is the one cell
// A1. A column is a byte, so 255 is the highest.
struct RefU {
  uint16_t rwFirst;
  uint16_t rwLast;
  uint8_t colFirst;
  uint8_t colLast;
};

// The payload is 9 fixed bytes and then 6 for each range: three ranges make 27 bytes.
class CSelection : public CRecord {
 public:
  CSelection();
  ~CSelection() override;
  // 3 below 9 bytes or when the cref ranges run past the payload (nothing changes then).
  int Parse(const unsigned char* payload, unsigned size) override;
  unsigned GetFullBinarySize() override;
  int Write(CBuffer* buffer) override;
  void DumpXml(CXmlElement* parent, unsigned flags) override;
  // One selected range: cell A1.
  virtual void SetDefault();

  uint8_t pnn;
  uint16_t rwAct;
  uint16_t colAct;
  int16_t irefAct;
  mylist<RefU> ciRefs;  // cref is its count
};

// Fixed payload of 34 bytes; the constructor fills in the defaults, so a new record can be written
// as it is.
class CSetup : public CRecord {
 public:
  CSetup();
  int Parse(const unsigned char* payload, unsigned size) override;
  unsigned GetFullBinarySize() override;
  int Write(CBuffer* buffer) override;
  void DumpXml(CXmlElement* parent, unsigned flags) override;
  virtual void SetDefault();

  uint16_t iPaperSize;
  uint16_t iScale;
  uint16_t iPageStart;
  uint16_t iFitWidth;
  uint16_t iFitHeight;
  uint16_t Flags1;
  uint16_t iRes;
  uint16_t iVRes;
  double numHdr;
  double numFtr;
  uint16_t iCopies;
};

// Nine 16-bit words in payload order. Flags1 starts at 0x00B6, so a caller that wants one more
// flag has to OR it in to keep the others.
class CWindow2 : public CRecord {
 public:
  CWindow2();
  int Parse(const unsigned char* payload, unsigned size) override;
  unsigned GetFullBinarySize() override;
  int Write(CBuffer* buffer) override;
  void DumpXml(CXmlElement* parent, unsigned flags) override;
  virtual void SetDefault();

  uint16_t Flags1;
  uint16_t rwTop;
  uint16_t colLeft;
  uint16_t icvHdr;
  uint16_t reserved2;
  uint16_t wScaleSLV;
  uint16_t wScaleNormal;
  uint16_t unused;
  uint16_t reserved3;
};

// One flag word, 0x04C1 by default; a single option is changed by its bit, not by assigning the
// word.
class CWsBool : public CRecord {
 public:
  CWsBool();
  int Parse(const unsigned char* payload, unsigned size) override;
  unsigned GetFullBinarySize() override;
  int Write(CBuffer* buffer) override;
  void DumpXml(CXmlElement* parent, unsigned flags) override;
  virtual void SetDefault();

  uint16_t Flags1;
};
