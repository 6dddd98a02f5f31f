// Base of every BIFF8 record object: a 4-byte header (type, payload size) and the payload, read,
// sized, written and dumped by the record's class.
#pragma once

#include <cstdint>

#include "BiffBytes.h"
#include "RecordTypeName.h"

class CRecord {
 public:
  static const unsigned HeaderSize = 4;

  explicit CRecord(uint16_t recordType);
  CRecord(const CRecord&) = delete;
  CRecord& operator=(const CRecord&) = delete;
  virtual ~CRecord();
  // payload: the bytes after the header. 0 read; 3 the payload ends before the record's parts;
  // 1 malformed. Bytes left over are reported and still give 0.
  virtual int Parse(const unsigned char* payload, unsigned size) = 0;
  // The bytes Write produces, header included.
  virtual unsigned GetFullBinarySize() = 0;
  virtual int Write(CBuffer* buffer) = 0;
  // The base element "Record" with "RecordType".
  virtual void DumpXml(CXmlElement* parent, unsigned flags);
  // "Record: " then each written byte as "%02x " and "\n".
  virtual void DumpHex(CBuffer* out, unsigned flags);

  uint16_t GetRecordType() const { return ciRecordType; }
  void WriteHeader(CBuffer* buffer);

 protected:
  // The size check that ends every Write.
  void CheckWritten(CBuffer* buffer, unsigned lengthBefore);

 private:
  uint16_t ciRecordType;
};

// A record kept as its raw payload: a type without a class, and the records read but not
// interpreted. It is written back exactly as read.
class CUnknownRecord : public CRecord {
 public:
  explicit CUnknownRecord(uint16_t recordType);
  ~CUnknownRecord() override;
  int Parse(const unsigned char* payload, unsigned size) override;
  unsigned GetFullBinarySize() override;
  int Write(CBuffer* buffer) override;

  CBuffer* GetPayload() { return cpPayload; }

 protected:
  CBuffer* cpPayload;
};
