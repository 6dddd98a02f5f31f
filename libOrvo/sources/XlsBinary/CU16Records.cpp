/*
 * Reads, writes and dumps the payload that the one-value records share: two bytes in and two out,
 * whichever record type the constructor was given.
 */
#include "CU16Records.h"

CU16Record::CU16Record(uint16_t recordType) : CRecord(recordType), value(0) {}
CU16Record::~CU16Record() {}

int CU16Record::Parse(const unsigned char* payload, unsigned size) {
  if (!payload || size < 2) return 3;
  value = biff::U16(payload);
  // A longer payload still parses: the bytes after the first two only trip the assert and are not
  // kept for Write.
  VELKOR_ASSERT_TEXT(size == 2, "dataSize == 0");
  return 0;
}

unsigned CU16Record::GetFullBinarySize() { return HeaderSize + 2; }

int CU16Record::Write(CBuffer* buffer) {
  unsigned len = buffer->GetUsefulLength();
  WriteHeader(buffer);
  biff::PutU16(buffer, value);
  CheckWritten(buffer, len);
  return 0;
}

void CU16Record::SetDefault() { value = 0; }

void CU16Record::DumpValue(CXmlElement* parent, const char* element) {
  biff::AttrD(biff::AddElement(parent, element), "value", value);
}
