// The parsed formula of a FORMULA cell (cce, the tokens, then any bytes not understood), kept as
// read so that it is written back byte for byte, and its R1C1 text for the XML dump.
#pragma once

#include <cstdint>

#include "BiffBytes.h"
#include "mylist.h"

// One formula token, its bytes kept exactly; at most one typed view points at them.
class CPtg {
 public:
  CPtg();
  CPtg(const CPtg&) = delete;
  CPtg& operator=(const CPtg&) = delete;
  virtual ~CPtg();
  virtual void Reset();
  virtual unsigned char* MakePtgRef();
  virtual unsigned char* MakePtgAdd();
  virtual unsigned char* MakePtgSub();
  virtual unsigned char* MakePtgMul();
  virtual unsigned char* MakePtgDiv();
  virtual unsigned char* MakePtgArea();
  virtual unsigned char* MakePtgAttrSum();
  virtual unsigned char* MakePtgNum();
  virtual unsigned char* MakePtgInt();
  // size: the bytes from this token on. 0; 1 for a kind not handled; 3 when the token does not
  // fit in size.
  virtual int Parse(const unsigned char* data, unsigned size);
  virtual int Write(CBuffer* buffer);
  virtual unsigned GetFullBinarySize();

  CBuffer* cpBytes;
  unsigned char* cpPtgRef;
  unsigned char* cpPtgAdd;
  unsigned char* cpPtgSub;
  unsigned char* cpPtgMul;
  unsigned char* cpPtgDiv;
  unsigned char* cpPtgExp;
  unsigned char* cpPtgArea;
  unsigned char* cpPtgAttrSum;
  unsigned char* cpPtgInt;
  unsigned char* cpPtgNum;

 private:
  unsigned char* Make(unsigned length, uint8_t first, unsigned char** view);
};

class CCellParsedFormula {
 public:
  CCellParsedFormula();
  CCellParsedFormula(const CCellParsedFormula&) = delete;
  CCellParsedFormula& operator=(const CCellParsedFormula&) = delete;
  virtual ~CCellParsedFormula();
  // 0; 3 below 2 bytes; else the code of the token that failed (the rest is then kept raw).
  virtual int Parse(const unsigned char* data, unsigned size);
  virtual int Write(CBuffer* buffer);
  virtual unsigned GetFullBinarySize();

  // "=" and the formula in R1C1 notation relative to the cell (1-based row and column); null when
  // the formula holds bytes that were not understood. Made once, then kept.
  const char* ToR1C1Text(unsigned row, unsigned column);

  uint16_t ciCce;
  mylist<CPtg> ciTokens;
  CBuffer* cpExtraData;
  CBuffer* cpR1C1Text;
};
