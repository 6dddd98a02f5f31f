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
  // The record as a cell record (null for every other record, and for a cell record kept unread):
  // cheaper than a cast across the library's boundary on every record walked.
  virtual class CCellRecord* AsCellRecord() { return nullptr; }
  void WriteHeader(CBuffer* buffer);

 protected:
  // The size check that ends every Write.
  void CheckWritten(CBuffer* buffer, unsigned lengthBefore);

 private:
  uint16_t ciRecordType;
};

// A record kept as its raw payload and written back exactly as read, so that the stream positions
// of a workbook that was read stay true when it is written again.
class CRawPayloadRecord : public CRecord {
 public:
  explicit CRawPayloadRecord(uint16_t recordType);
  ~CRawPayloadRecord() override;
  // Keeps a copy of all size bytes; 0.
  int Parse(const unsigned char* payload, unsigned size) override;
  // 4 plus the bytes kept (4 before any Parse).
  unsigned GetFullBinarySize() override;
  int Write(CBuffer* buffer) override;

  CBuffer* GetPayload() { return cpPayload; }

 protected:
  CBuffer* cpPayload;
};

// A record of a type the library has no class for.
class CUnknownRecord : public CRawPayloadRecord {
 public:
  explicit CUnknownRecord(uint16_t recordType) : CRawPayloadRecord(recordType) {}
};
