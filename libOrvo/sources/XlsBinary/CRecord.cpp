/*
 * Supplies the header, size check and dumps that record classes share, and the record that keeps
 * its payload as raw bytes. Write depends on GetFullBinarySize twice: for the size in the header
 * and for the check at the end.
 */
#include "CRecord.h"

CRecord::CRecord(uint16_t recordType) : ciRecordType(recordType) {}
CRecord::~CRecord() {}

void CRecord::WriteHeader(CBuffer* buffer) {
  biff::PutU16(buffer, ciRecordType);
  // The size is stored before any payload is written, so GetFullBinarySize must already be exact:
  // 12 in full gives 8 here.
  biff::PutU16(buffer, uint16_t(GetFullBinarySize() - HeaderSize));
}

void CRecord::CheckWritten(CBuffer* apBuffer, unsigned len) {
  VELKOR_ASSERT(apBuffer->GetUsefulLength() - len == GetFullBinarySize());
}

void CRecord::DumpXml(CXmlElement* parent, unsigned) {
  CXmlElement* e = biff::AddElement(parent, "Record");
  biff::AttrD(e, "RecordType", ciRecordType);
}

void CRecord::DumpHex(CBuffer* out, unsigned) {
  CBuffer* bytes = new CBuffer(0);
  // Goes through the virtual Write, so the dump shows the record as it would be saved now, header
  // included.
  Write(bytes);
  std::string text = "Record: ";
  for (unsigned i = 0; i < bytes->GetUsefulLength(); i++) text += biff::Format("%02x ", bytes->GetBuffer()[i]);
  text += "\n";
  out->AppendString(text.c_str(), true, biff::kGrowStep);
  delete bytes;
}

CRawPayloadRecord::CRawPayloadRecord(uint16_t recordType) : CRecord(recordType), cpPayload(nullptr) {}
CRawPayloadRecord::~CRawPayloadRecord() { delete cpPayload; }

int CRawPayloadRecord::Parse(const unsigned char* payload, unsigned size) {
  // A second Parse replaces the earlier payload; an empty one leaves an empty buffer.
  delete cpPayload;
  cpPayload = new CBuffer(0);
  if (payload && size) cpPayload->Append(payload, size, true, biff::kGrowStep);
  return 0;
}

unsigned CRawPayloadRecord::GetFullBinarySize() { return HeaderSize + (cpPayload ? cpPayload->GetUsefulLength() : 0); }

int CRawPayloadRecord::Write(CBuffer* apBuffer) {
  unsigned len = apBuffer->GetUsefulLength();
  WriteHeader(apBuffer);
  if (cpPayload) biff::Put(apBuffer, cpPayload->GetBuffer(), cpPayload->GetUsefulLength());
  CheckWritten(apBuffer, len);
  return 0;
}
