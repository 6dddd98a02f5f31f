// The records that shape a worksheet around its cells: ROW, DBCELL, INDEX and DIMENSIONS.
#pragma once

#include "CRecord.h"
#include "mylist.h"

class CRowRecord : public CRecord {
 public:
  CRowRecord();
  int Parse(const unsigned char* payload, unsigned size) override;
  unsigned GetFullBinarySize() override;
  int Write(CBuffer* buffer) override;
  void DumpXml(CXmlElement* parent, unsigned flags) override;
  virtual void SetDefault();
  void SetColumns(uint16_t colMic, uint16_t colMac);

  uint16_t rw;
  uint16_t colMic;
  uint16_t colMac;
  uint16_t miyRw;
  uint16_t reserved1;
  uint16_t unused1;
  uint16_t flags1;
  uint16_t flags2;
};

class CDBCell : public CRecord {
 public:
  CDBCell();
  ~CDBCell() override;
  int Parse(const unsigned char* payload, unsigned size) override;
  unsigned GetFullBinarySize() override;
  int Write(CBuffer* buffer) override;
  void DumpXml(CXmlElement* parent, unsigned flags) override;

  uint32_t dbRtrw;
  mylist<uint16_t> rgdb;
  // Set when a cell of the block changed and the offsets await recomputing before the next write.
  bool cibStale = false;
};

class CIndex : public CRecord {
 public:
  CIndex();
  ~CIndex() override;
  int Parse(const unsigned char* payload, unsigned size) override;
  unsigned GetFullBinarySize() override;
  int Write(CBuffer* buffer) override;
  void DumpXml(CXmlElement* parent, unsigned flags) override;
  // The four fixed fields back to 0; the positions stay.
  virtual void SetDefault();
  virtual void SetIbXF(uint32_t value);
  virtual uint32_t GetIbXF();
  virtual uint32_t GetRwMic();
  virtual uint32_t GetRwMac();
  virtual void SetRwMic(uint32_t value);
  virtual void SetRwMac(uint32_t value);

  uint32_t reserved;
  uint32_t rwMic;
  uint32_t rwMac;
  uint32_t ibXF;
  mylist<uint32_t> rgibRgDBCell;
};

class CDimensions : public CRecord {
 public:
  CDimensions();
  int Parse(const unsigned char* payload, unsigned size) override;
  unsigned GetFullBinarySize() override;
  int Write(CBuffer* buffer) override;
  void DumpXml(CXmlElement* parent, unsigned flags) override;
  virtual void SetDefault();
  // The low 16 bits of the 32-bit fields.
  uint16_t GetRwMic();
  uint16_t GetRwMac();
  void SetRows(uint16_t rwMic, uint16_t rwMac);
  void SetColumns(uint16_t colMic, uint16_t colMac);

  uint32_t rwMic;
  uint32_t rwMac;
  uint16_t colMic;
  uint16_t colMac;
  uint16_t reserved;
};
