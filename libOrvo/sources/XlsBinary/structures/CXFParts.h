// The 14-byte cell and style parts that end an XF record, the SqRef list of cell ranges and the
// optional tail of the SXVDEX record.
#pragma once

#include <cstdint>

#include "BiffBytes.h"
#include "CXLUnicodeString.h"
#include "mylist.h"

class CCellXF {
 public:
  CCellXF();
  virtual ~CCellXF();
  virtual void SetDefault();
  virtual uint32_t* Flags1();
  virtual uint32_t* Flags2();
  virtual uint32_t* Flags3();
  virtual uint16_t* Flags4();
  // 0, or 3 below 14 bytes (nothing changes then).
  virtual int Parse(const unsigned char* data, unsigned size);
  virtual int Write(CBuffer* buffer);
  virtual unsigned GetFullBinarySize();
  virtual void DumpXml(CXmlElement* parent, unsigned flags);

 protected:
  uint32_t flags1;
  uint32_t flags2;
  uint32_t flags3;
  uint16_t flags4;
};

class CStyleXF {
 public:
  CStyleXF();
  virtual ~CStyleXF();
  virtual void SetDefault();
  virtual int Parse(const unsigned char* data, unsigned size);
  virtual int Write(CBuffer* buffer);
  virtual unsigned GetFullBinarySize();
  // Bit 1 of flags shows the unused byte as stored; otherwise it reads "0xff".
  virtual void DumpXml(CXmlElement* parent, unsigned flags);

 protected:
  uint32_t flags1;
  uint32_t flags2;
  uint32_t flags3;
  uint16_t flags4;
};

struct Ref8 {
  uint16_t rwFirst;
  uint16_t rwLast;
  uint16_t colFirst;
  uint16_t colLast;
};

class CSqRef {
 public:
  CSqRef();
  CSqRef(const CSqRef&) = delete;
  CSqRef& operator=(const CSqRef&) = delete;
  virtual ~CSqRef();
  // 0, or 3 when the count or its ranges run past size (nothing changes then).
  virtual int Parse(const unsigned char* data, unsigned size);
  virtual int Write(CBuffer* buffer);
  virtual unsigned GetFullBinarySize();
  virtual void DumpXml(CXmlElement* parent, unsigned flags);

  uint16_t GetCount() const { return cref; }
  mylist<Ref8>& Ranges() { return ciRgrefs; }

 protected:
  uint16_t cref;
  mylist<Ref8> ciRgrefs;
};

class CSXVDEx_Opt {
 public:
  CSXVDEx_Opt();
  CSXVDEx_Opt(const CSXVDEx_Opt&) = delete;
  CSXVDEx_Opt& operator=(const CSXVDEx_Opt&) = delete;
  virtual ~CSXVDEx_Opt();
  // 0, or 3 below 10 bytes or when the sub-name runs past size (nothing changes then).
  virtual int Parse(const unsigned char* data, unsigned size);
  virtual unsigned GetFullBinarySize();

  uint16_t GetCchSubName() const { return cchSubName; }
  CXLUnicodeStringNoCch* GetSubName() { return stSubName; }

 protected:
  uint16_t cchSubName;
  uint32_t reserved1;
  uint32_t reserved2;
  CXLUnicodeStringNoCch* stSubName;
};
