// The cell records of a worksheet: BLANK, LABELSST, NUMBER, RK, MULBLANK, MULRK and FORMULA, with
// the RK number that RK and MULRK carry.
#pragma once

#include "CCellParsedFormula.h"
#include "CRecord.h"
#include "mylist.h"

// 30-bit integer or high 30 bits of a double, bit 0 "divided by 100", bit 1 "integer".
struct RkNumber {
  uint32_t rk;

  bool IsX100() const { return rk & 1; }
  bool IsInt() const { return rk & 2; }
  // The 30-bit signed integer of an integer RK.
  int32_t GetInt() const { return int32_t(rk) >> 2; }
  // The double of a floating RK (its low 34 bits zero).
  double GetDouble() const;
  // The value with the division by 100 applied.
  double GetValue() const;
  // value must fit 30 signed bits.
  void SetInt(int32_t value, bool fX100);
  void DumpXml(CXmlElement* parent) const;
};

struct RkRec {
  uint16_t ixfe;
  RkNumber rk;
};

class CCellRecord : public CRecord {
 public:
  explicit CCellRecord(uint16_t recordType);
  ~CCellRecord() override;
  virtual unsigned GetColMic();
  virtual unsigned GetColMac();
  virtual unsigned GetRow();
  virtual void SetColMic(uint16_t value);
  // Single-cell records only check that the value is col + 1.
  virtual void SetColMac(unsigned value);
  virtual void SetRow(uint16_t value);
  CCellRecord* AsCellRecord() override { return this; }

  uint16_t rw;
  uint16_t col;
};

class CBlank : public CCellRecord {
 public:
  CBlank();
  int Parse(const unsigned char* payload, unsigned size) override;
  unsigned GetFullBinarySize() override;
  int Write(CBuffer* buffer) override;
  void DumpXml(CXmlElement* parent, unsigned flags) override;

  uint16_t ixfe;
};

class CLabelSst : public CCellRecord {
 public:
  CLabelSst();
  int Parse(const unsigned char* payload, unsigned size) override;
  unsigned GetFullBinarySize() override;
  int Write(CBuffer* buffer) override;
  void DumpXml(CXmlElement* parent, unsigned flags) override;
  virtual void SetDefault();

  uint16_t ixfe;
  uint32_t isst;
};

class CNumber : public CCellRecord {
 public:
  CNumber();
  int Parse(const unsigned char* payload, unsigned size) override;
  unsigned GetFullBinarySize() override;
  int Write(CBuffer* buffer) override;
  void DumpXml(CXmlElement* parent, unsigned flags) override;

  uint16_t ixfe;
  double num;
};

class CRK : public CCellRecord {
 public:
  CRK();
  int Parse(const unsigned char* payload, unsigned size) override;
  unsigned GetFullBinarySize() override;
  int Write(CBuffer* buffer) override;
  void DumpXml(CXmlElement* parent, unsigned flags) override;

  uint16_t ixfe;
  RkNumber rk;
};

class CMulBlank : public CCellRecord {
 public:
  CMulBlank();
  ~CMulBlank() override;
  int Parse(const unsigned char* payload, unsigned size) override;
  unsigned GetFullBinarySize() override;
  int Write(CBuffer* buffer) override;
  void DumpXml(CXmlElement* parent, unsigned flags) override;
  unsigned GetColMac() override;
  void SetColMac(unsigned value) override;

  // An index past the entries is reported and gives 0.
  uint16_t GetIxfe(unsigned ainIndex);
  // Returns 2, the growth of the payload.
  unsigned AddIxfe(uint16_t ixfe);

  mylist<uint16_t> ciRgixfe;
  uint16_t colLast;
};

class CMulRk : public CCellRecord {
 public:
  CMulRk();
  ~CMulRk() override;
  int Parse(const unsigned char* payload, unsigned size) override;
  unsigned GetFullBinarySize() override;
  int Write(CBuffer* buffer) override;
  void DumpXml(CXmlElement* parent, unsigned flags) override;
  unsigned GetColMac() override;
  void SetColMac(unsigned value) override;

  // An index past the entries is reported and gives an empty entry (ixfe 0, rk 0).
  RkRec GetRkRec(unsigned ainIndex);
  void AddRkRec(const RkRec& entry);

  mylist<RkRec> ciRgrkrec;
  uint16_t colLast;
};

class CFormula : public CCellRecord {
 public:
  CFormula();
  ~CFormula() override;
  // A formula with a token kind not handled is kept raw and still reads as 0.
  int Parse(const unsigned char* payload, unsigned size) override;
  unsigned GetFullBinarySize() override;
  int Write(CBuffer* buffer) override;
  void DumpXml(CXmlElement* parent, unsigned flags) override;
  virtual void SetDefault();

  CCellParsedFormula* GetParsedFormula() { return cpFormula; }

  uint16_t ixfe;
  unsigned char val[8];
  uint16_t grbit;
  unsigned char chn[4];

 private:
  CCellParsedFormula* cpFormula;
};
