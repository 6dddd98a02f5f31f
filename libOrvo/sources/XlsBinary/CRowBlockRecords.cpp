/*
 * Reads, writes and dumps four worksheet records, two of which end in a list of separately
 * allocated numbers that the record owns. Parse gets the payload without its header and returns 3
 * before changing a field when the fixed part is cut; list lengths are worked out from the bytes
 * that remain. Write puts the fields in the order Parse reads them and passes the buffer's earlier
 * length to CheckWritten. A change to a layout must therefore be made in Parse, Write and
 * GetFullBinarySize together.
 */
#include "CRowBlockRecords.h"

CRowRecord::CRowRecord() : CRecord(RecordType_Row) { SetDefault(); }

// The constructor calls this too; a virtual call made there runs this class's version, so an
// override in a derived class takes no part in construction.
void CRowRecord::SetDefault() {
  rw = colMic = colMac = 0;
  miyRw = 0x00FF;
  reserved1 = unused1 = 0;
  flags1 = 0x0100;
  flags2 = 0x000F;
}
void CRowRecord::SetColumns(uint16_t aColMic, uint16_t aColMac) {
  colMic = aColMic;
  colMac = aColMac;
}
int CRowRecord::Parse(const unsigned char* payload, unsigned size) {
  biff::Reader r(payload, size);
  // Eight 16-bit fields make 16 bytes. Testing for them at once lets the reads below go without
  // checks and keeps a short payload from leaving the record half read.
  if (!r.Has(16)) return 3;
  rw = r.U16();
  colMic = r.U16();
  colMac = r.U16();
  miyRw = r.U16();
  reserved1 = r.U16();
  unused1 = r.U16();
  flags1 = r.U16();
  flags2 = r.U16();
  VELKOR_ASSERT_TEXT(r.Left() == 0, "dataSize == 0");
  return 0;
}
unsigned CRowRecord::GetFullBinarySize() { return HeaderSize + 16; }
int CRowRecord::Write(CBuffer* b) {
  unsigned len = b->GetUsefulLength();
  WriteHeader(b);
  // The list's order is the stream order, and each member must stay a uint16_t for the element
  // type to be deduced.
  for (uint16_t v : {rw, colMic, colMac, miyRw, reserved1, unused1, flags1, flags2}) biff::PutU16(b, v);
  CheckWritten(b, len);
  return 0;
}
void CRowRecord::DumpXml(CXmlElement* parent, unsigned) {
  // CSubstream::DumpXml may set an offset attribute on the parent's last child after this returns,
  // so the record's element has to be added directly under parent.
  CXmlElement* e = biff::AddElement(parent, "RowRecord");
  biff::AttrD(e, "rw", rw);
  biff::AttrD(e, "colMic", colMic);
  biff::AttrD(e, "colMac", colMac);
  biff::AttrD(e, "miyRw", miyRw);
  biff::AttrX(e, "reserved1", reserved1);
  biff::AttrX(e, "unused1", unused1);
  biff::AttrX(e, "flags1", flags1);
  biff::AttrX(e, "flags2", flags2);
}

// ---------------------------------------------------------------------------------------------
CDBCell::CDBCell() : CRecord(RecordType_DBCell), dbRtrw(0) {}
// The list holds pointers, so its numbers have to be freed explicitly.
CDBCell::~CDBCell() { rgdb.deleteAll(); }

int CDBCell::Parse(const unsigned char* payload, unsigned size) {
  biff::Reader r(payload, size);
  if (!r.Has(4)) return 3;
  dbRtrw = r.U32();
  // Cleared after the length test: a payload that is refused keeps the old offsets, and a second
  // Parse replaces them instead of adding to them.
  rgdb.deleteAll();
  // The count is not stored in the record. A payload of 10 bytes gives (10 - 4) / 2 = 3 offsets;
  // 11 bytes also give 3 and leave one byte for the assertion. The test for 4 bytes above keeps
  // the unsigned subtraction from wrapping.
  unsigned n = (size - 4) / 2;
  for (unsigned i = 0; i < n; i++) rgdb.push_back(new uint16_t(r.U16()));
  VELKOR_ASSERT_TEXT(r.Left() == 0, "dataSize == 0");
  return 0;
}
unsigned CDBCell::GetFullBinarySize() { return HeaderSize + 4 + 2 * rgdb.count(); }
int CDBCell::Write(CBuffer* b) {
  unsigned len = b->GetUsefulLength();
  WriteHeader(b);
  biff::PutU32(b, dbRtrw);
  // The iterator yields a pointer to the number, hence the double dereference.
  for (auto it = rgdb.begin(); it != rgdb.end(); ++it) biff::PutU16(b, **it);
  CheckWritten(b, len);
  return 0;
}
void CDBCell::DumpXml(CXmlElement* parent, unsigned) {
  CXmlElement* e = biff::AddElement(parent, "DBCell");
  biff::AttrD(e, "dbRtrw", dbRtrw);
  for (auto it = rgdb.begin(); it != rgdb.end(); ++it) biff::AttrD(biff::AddElement(e, "rgdb"), "value", **it);
}

// ---------------------------------------------------------------------------------------------
CIndex::CIndex() : CRecord(RecordType_Index), reserved(0), rwMic(0), rwMac(0), ibXF(0) {}
CIndex::~CIndex() { rgibRgDBCell.deleteAll(); }

void CIndex::SetDefault() { reserved = rwMic = rwMac = ibXF = 0; }
void CIndex::SetIbXF(uint32_t value) { ibXF = value; }
uint32_t CIndex::GetIbXF() { return ibXF; }
uint32_t CIndex::GetRwMic() { return rwMic; }
uint32_t CIndex::GetRwMac() { return rwMac; }
void CIndex::SetRwMic(uint32_t value) { rwMic = value; }
void CIndex::SetRwMac(uint32_t value) { rwMac = value; }

int CIndex::Parse(const unsigned char* payload, unsigned size) {
  biff::Reader r(payload, size);
  if (!r.Has(16)) return 3;
  reserved = r.U32();
  rwMic = r.U32();
  rwMac = r.U32();
  ibXF = r.U32();
  rgibRgDBCell.deleteAll();
  // A payload of 24 bytes gives (24 - 16) / 4 = 2 positions; exactly 16 bytes is valid and gives
  // an empty list.
  unsigned n = (size - 16) / 4;
  for (unsigned i = 0; i < n; i++) rgibRgDBCell.push_back(new uint32_t(r.U32()));
  VELKOR_ASSERT_TEXT(r.Left() == 0, "dataSize == 0");
  return 0;
}
unsigned CIndex::GetFullBinarySize() { return HeaderSize + 16 + 4 * rgibRgDBCell.count(); }
int CIndex::Write(CBuffer* b) {
  unsigned len = b->GetUsefulLength();
  WriteHeader(b);
  biff::PutU32(b, reserved);
  biff::PutU32(b, rwMic);
  biff::PutU32(b, rwMac);
  biff::PutU32(b, ibXF);
  for (auto it = rgibRgDBCell.begin(); it != rgibRgDBCell.end(); ++it) biff::PutU32(b, **it);
  CheckWritten(b, len);
  return 0;
}
void CIndex::DumpXml(CXmlElement* parent, unsigned) {
  CXmlElement* e = biff::AddElement(parent, "Index");
  biff::AttrX(e, "reserved", reserved);
  biff::AttrD(e, "rwMic", rwMic);
  biff::AttrD(e, "rwMac", rwMac);
  biff::AttrD(e, "ibXF", ibXF);
  for (auto it = rgibRgDBCell.begin(); it != rgibRgDBCell.end(); ++it)
    biff::AttrD(biff::AddElement(e, "FilePointer"), "value", **it);
}

// ---------------------------------------------------------------------------------------------
CDimensions::CDimensions() : CRecord(RecordType_Dimensions) { SetDefault(); }

void CDimensions::SetDefault() {
  rwMic = rwMac = 0;
  colMic = colMac = reserved = 0;
}
uint16_t CDimensions::GetRwMic() { return uint16_t(rwMic); }
// A stored 65536 comes back as 0; read the field itself where the full value matters.
uint16_t CDimensions::GetRwMac() { return uint16_t(rwMac); }
// The parameters are 16 bits wide, so this also clears the upper halves that Parse may have
// filled. The order of the two bounds is left to the caller.
void CDimensions::SetRows(uint16_t aRwMic, uint16_t aRwMac) {
  rwMic = aRwMic;
  rwMac = aRwMac;
}
void CDimensions::SetColumns(uint16_t aColMic, uint16_t aColMac) {
  colMic = aColMic;
  colMac = aColMac;
}
int CDimensions::Parse(const unsigned char* payload, unsigned size) {
  biff::Reader r(payload, size);
  // Two 32-bit row fields and three 16-bit fields: 8 + 6 = 14 bytes.
  if (!r.Has(14)) return 3;
  rwMic = r.U32();
  rwMac = r.U32();
  colMic = r.U16();
  colMac = r.U16();
  reserved = r.U16();
  VELKOR_ASSERT_TEXT(r.Left() == 0, "dataSize == 0");
  return 0;
}
unsigned CDimensions::GetFullBinarySize() { return HeaderSize + 14; }
int CDimensions::Write(CBuffer* b) {
  unsigned len = b->GetUsefulLength();
  WriteHeader(b);
  biff::PutU32(b, rwMic);
  biff::PutU32(b, rwMac);
  biff::PutU16(b, colMic);
  biff::PutU16(b, colMac);
  biff::PutU16(b, reserved);
  CheckWritten(b, len);
  return 0;
}
void CDimensions::DumpXml(CXmlElement* parent, unsigned) {
  CXmlElement* e = biff::AddElement(parent, "Dimensions");
  biff::AttrD(e, "rwMic", rwMic);
  biff::AttrD(e, "rwMac", rwMac);
  biff::AttrD(e, "colMic", colMic);
  biff::AttrD(e, "colMac", colMac);
  biff::AttrX(e, "reserved", reserved);
}
