/*
 * Moves worksheet setting records between their payload bytes, their fields and XML. Parse answers
 * 3 when the payload is too short; Write puts out the header and then the fields in the order
 * Parse read them, and GetFullBinarySize has to give the same total, so a change of layout touches
 * all three. Records that own a string, a range list or a byte buffer replace it in Parse and free
 * it in their destructor.
 */
#include "CWorksheetRecords.h"

#include <cstdlib>

#include "VelkorText.h"

namespace {
// Bytes past the known fields do not make Parse fail: it has stored its fields by then and still
// returns 0. They are only asserted on here, and Write does not put them back.
inline void CheckLeftOver(const biff::Reader& r) { VELKOR_ASSERT_TEXT(r.Left() == 0, "dataSize == 0"); }
}  // namespace

// ---------------------------------------------------------------------------------------------
CCalcDelta::CCalcDelta() : CRecord(RecordType_CalcDelta) { SetDefault(); }
void CCalcDelta::SetDefault() { numDelta = 0.001; }
int CCalcDelta::Parse(const unsigned char* payload, unsigned size) {
  biff::Reader r(payload, size);
  // The check comes before any field is touched, so a short payload leaves the record as it was.
  if (!r.Has(8)) return 3;
  numDelta = r.Double();
  CheckLeftOver(r);
  return 0;
}
unsigned CCalcDelta::GetFullBinarySize() { return HeaderSize + 8; }
int CCalcDelta::Write(CBuffer* b) {
  // Taken before the header goes out, because CheckWritten is given the start of the whole record,
  // header included. The Write methods below do the same.
  unsigned len = b->GetUsefulLength();
  WriteHeader(b);
  biff::PutDouble(b, numDelta);
  CheckWritten(b, len);
  return 0;
}
void CCalcDelta::DumpXml(CXmlElement* parent, unsigned) {
  biff::AttrF(biff::AddElement(parent, "CalcDelta"), "numDelta", numDelta);
}

// ---------------------------------------------------------------------------------------------
CColInfo::CColInfo() : CRecord(RecordType_ColInfo) { SetDefault(); }
void CColInfo::SetDefault() {
  colFirst = colLast = coldx = ixfe = 0;
  Flags = 0x0002;
  // 255 is also what DumpXml shows for this field unless bit 1 of its flags is set, so a default
  // record dumps the same either way.
  unused2 = 0x00FF;
}
uint16_t CColInfo::GetColFirst() { return colFirst; }
void CColInfo::SetColFirst(uint16_t value) { colFirst = value; }
uint16_t CColInfo::GetColLast() { return colLast; }
void CColInfo::SetColLast(uint16_t value) { colLast = value; }
uint16_t CColInfo::GetIxfe() { return ixfe; }
void CColInfo::SetIxfe(uint16_t value) { ixfe = value; }
uint16_t CColInfo::GetColdx() { return coldx; }
void CColInfo::SetColdx(uint16_t value) { coldx = value; }
int CColInfo::Parse(const unsigned char* payload, unsigned size) {
  biff::Reader r(payload, size);
  if (!r.Has(12)) return 3;
  // The order of this list is the payload's order, six words making the 12 bytes checked above.
  // The list in Write has to match it, or a record read and written back would have its fields
  // exchanged.
  for (uint16_t* f : {&colFirst, &colLast, &coldx, &ixfe, &Flags, &unused2}) *f = r.U16();
  CheckLeftOver(r);
  return 0;
}
unsigned CColInfo::GetFullBinarySize() { return HeaderSize + 12; }
int CColInfo::Write(CBuffer* b) {
  unsigned len = b->GetUsefulLength();
  WriteHeader(b);
  for (uint16_t v : {colFirst, colLast, coldx, ixfe, Flags, unused2}) biff::PutU16(b, v);
  CheckWritten(b, len);
  return 0;
}
void CColInfo::DumpXml(CXmlElement* parent, unsigned flags) {
  CXmlElement* e = biff::AddElement(parent, "ColInfo");
  biff::AttrD(e, "colFirst", colFirst);
  biff::AttrD(e, "colLast", colLast);
  biff::AttrD(e, "coldx", coldx);
  biff::AttrD(e, "ixfe", ixfe);
  biff::AttrD(e, "Flags", Flags);
  biff::AttrD(e, "unused2", (flags & 2) ? unused2 : 255);
}

// ---------------------------------------------------------------------------------------------
CDefaultRowHeight::CDefaultRowHeight() : CRecord(RecordType_DefaultRowHeight) { SetDefault(); }
void CDefaultRowHeight::SetDefault() {
  Flags1 = 0;
  miyRw = 255;
  miyRwHidden = 0;
}
int CDefaultRowHeight::Parse(const unsigned char* payload, unsigned size) {
  biff::Reader r(payload, size);
  if (!r.Has(4)) return 3;
  Flags1 = r.U16();
  // The payload has a single height word, and bit 1 of Flags1 says which field it belongs to. With
  // Flags1 0x0002 the word goes to miyRwHidden and miyRw keeps its earlier value, 255 in a new
  // record.
  if (Flags1 & 2)
    miyRwHidden = r.U16();
  else
    miyRw = r.U16();
  CheckLeftOver(r);
  return 0;
}
unsigned CDefaultRowHeight::GetFullBinarySize() { return HeaderSize + 4; }
int CDefaultRowHeight::Write(CBuffer* b) {
  unsigned len = b->GetUsefulLength();
  WriteHeader(b);
  biff::PutU16(b, Flags1);
  // The same bit chooses the field as in Parse, so the payload stays 4 bytes. Changing the bit
  // after parsing makes the other height the one written.
  biff::PutU16(b, (Flags1 & 2) ? miyRwHidden : miyRw);
  CheckWritten(b, len);
  return 0;
}
void CDefaultRowHeight::DumpXml(CXmlElement* parent, unsigned) {
  CXmlElement* e = biff::AddElement(parent, "DefaultRowHeight");
  biff::AttrX(e, "Flags1", Flags1);
  if (Flags1 & 2)
    biff::AttrD(e, "miyRwHidden", miyRwHidden);
  else
    biff::AttrD(e, "miyRw", miyRw);
}

// ---------------------------------------------------------------------------------------------
CHeaderFooter::CHeaderFooter(uint16_t recordType, const char* element)
    : CRecord(recordType), cpElement(element), cpString(nullptr) {}
CHeaderFooter::~CHeaderFooter() { delete cpString; }
void CHeaderFooter::SetDefault() {
  delete cpString;
  cpString = nullptr;
}
const char* CHeaderFooter::GetText(int aiEncFlag) { return cpString ? cpString->GetText(aiEncFlag) : nullptr; }
int CHeaderFooter::Parse(const unsigned char* payload, unsigned size) {
  // An empty payload is valid and means no string, so it is settled before a string object is
  // made.
  if (size == 0) {
    SetDefault();
    return 0;
  }
  // Parsed into a new object, so that a failure leaves the earlier string in place; the old one is
  // deleted only after success.
  CXLUnicodeString* s = new CXLUnicodeString(2, 0xFFFF);
  int result = s->Parse(payload, size);
  if (result != 0) {
    delete s;
    return result;
  }
  VELKOR_ASSERT_TEXT(s->GetFullBinarySize() == size, "dataSize == 0");
  delete cpString;
  cpString = s;
  return 0;
}
// Without a string the record is the bare header, which Parse reads back as no string.
unsigned CHeaderFooter::GetFullBinarySize() { return HeaderSize + (cpString ? cpString->GetFullBinarySize() : 0); }
int CHeaderFooter::Write(CBuffer* b) {
  unsigned len = b->GetUsefulLength();
  WriteHeader(b);
  if (cpString) cpString->Write(b);
  CheckWritten(b, len);
  return 0;
}
void CHeaderFooter::DumpXml(CXmlElement* parent, unsigned) {
  CXmlElement* e = biff::AddElement(parent, cpElement);
  if (cpString) biff::AttrS(e, "userName", cpString->GetText(RGBUTF8_AUTO));
}

// ---------------------------------------------------------------------------------------------
CGuts::CGuts() : CRecord(RecordType_Guts) { SetDefault(); }
void CGuts::SetDefault() { unused1 = unused2 = iLevelRwMac = iLevelColMac = 0; }
int CGuts::Parse(const unsigned char* payload, unsigned size) {
  biff::Reader r(payload, size);
  if (!r.Has(8)) return 3;
  // Four words, 8 bytes; the two unused ones are kept so that they are written back as read.
  for (uint16_t* f : {&unused1, &unused2, &iLevelRwMac, &iLevelColMac}) *f = r.U16();
  CheckLeftOver(r);
  return 0;
}
unsigned CGuts::GetFullBinarySize() { return HeaderSize + 8; }
int CGuts::Write(CBuffer* b) {
  unsigned len = b->GetUsefulLength();
  WriteHeader(b);
  for (uint16_t v : {unused1, unused2, iLevelRwMac, iLevelColMac}) biff::PutU16(b, v);
  CheckWritten(b, len);
  return 0;
}
void CGuts::DumpXml(CXmlElement* parent, unsigned) {
  CXmlElement* e = biff::AddElement(parent, "Guts");
  biff::AttrX(e, "unused1", unused1);
  biff::AttrX(e, "unused2", unused2);
  biff::AttrD(e, "iLevelRwMac", iLevelRwMac);
  biff::AttrD(e, "iLevelColMac", iLevelColMac);
}

// ---------------------------------------------------------------------------------------------
CPhoneticInfo::CPhoneticInfo() : CRecord(RecordType_PhoneticInfo), phs(0), sqref(nullptr) { SetDefault(); }
CPhoneticInfo::~CPhoneticInfo() { delete sqref; }
void CPhoneticInfo::SetDefault() {
  phs = 0x00370000;  // ifnt 0, ph 0x0037
  // Needs sqref to be null or owned, which is why the constructor nulls it before calling
  // SetDefault.
  delete sqref;
  // A fresh list rather than null, because Write asserts that there is one.
  sqref = new CSqRef();
}
int CPhoneticInfo::Parse(const unsigned char* payload, unsigned size) {
  biff::Reader r(payload, size);
  if (!r.Has(4)) return 3;
  CSqRef* list = new CSqRef();
  // The ranges are everything after the 4 bytes of phs; the check above keeps size - 4 from
  // wrapping round. They are parsed before phs is stored, so a bad list changes neither field.
  int result = list->Parse(payload + 4, size - 4);
  if (result != 0) {
    delete list;
    return result;
  }
  phs = r.U32();
  delete sqref;
  sqref = list;
  return 0;
}
unsigned CPhoneticInfo::GetFullBinarySize() { return HeaderSize + 4 + (sqref ? sqref->GetFullBinarySize() : 0); }
int CPhoneticInfo::Write(CBuffer* b) {
  unsigned len = b->GetUsefulLength();
  WriteHeader(b);
  biff::PutU32(b, phs);
  VELKOR_ASSERT(sqref);
  if (sqref) sqref->Write(b);
  CheckWritten(b, len);
  return 0;
}
void CPhoneticInfo::DumpXml(CXmlElement* parent, unsigned flags) {
  CXmlElement* e = biff::AddElement(parent, "PhoneticInfo");
  biff::AttrX(e, "phs", phs);
  if (sqref) sqref->DumpXml(e, flags);
}

// ---------------------------------------------------------------------------------------------
CPls::CPls() : CRecord(RecordType_Pls), reserved(0), rgb_devmode(nullptr), cpDumpText(nullptr) {}
CPls::~CPls() {
  delete rgb_devmode;
  // Allocated by strdup or by the UTF-8 conversion, hence free and not delete.
  free(cpDumpText);
}
int CPls::Parse(const unsigned char* payload, unsigned size) {
  biff::Reader r(payload, size);
  if (!r.Has(2)) return 3;
  reserved = r.U16();
  delete rgb_devmode;
  rgb_devmode = new CBuffer(0);
  // All that follows the reserved word is copied as raw bytes, with no structure assumed. A
  // payload of just the reserved word gives an empty buffer, not a null one.
  biff::Put(rgb_devmode, r.Here(), r.Left());
  free(cpDumpText);
  // The cached dump text belongs to the old bytes; null makes DumpXml build it again.
  cpDumpText = nullptr;
  return 0;
}
unsigned CPls::GetFullBinarySize() { return HeaderSize + 2 + (rgb_devmode ? rgb_devmode->GetUsefulLength() : 0); }
int CPls::Write(CBuffer* b) {
  unsigned len = b->GetUsefulLength();
  WriteHeader(b);
  biff::PutU16(b, reserved);
  // No buffer exists until the first Parse, so a record has to be parsed before it is written.
  VELKOR_ASSERT(rgb_devmode);
  if (rgb_devmode) biff::Put(b, rgb_devmode->GetBuffer(), rgb_devmode->GetUsefulLength());
  CheckWritten(b, len);
  return 0;
}
void CPls::DumpXml(CXmlElement* parent, unsigned) {
  CXmlElement* e = biff::AddElement(parent, "Pls");
  biff::AttrX(e, "reserved", reserved);
  if (!cpDumpText) {
    uint8_t* text = nullptr;
    // The conversion works on 2-byte units, so an odd last byte is left out: 7 bytes give n = 6,
    // and a single byte gives 0, which skips the call.
    unsigned n = rgb_devmode ? rgb_devmode->GetUsefulLength() & ~1u : 0;
    if (n) Unicode2BytesToUtf8(reinterpret_cast<const char*>(rgb_devmode->GetBuffer()), int(n), &text, UCS2_BOM_LITTLEENDIAN);
    // An empty text is stored rather than null, so the conversion is not tried again at each dump;
    // strdup makes it something that free can release.
    cpDumpText = text ? reinterpret_cast<char*>(text) : strdup("");
  }
  biff::AttrS(e, "rgb", cpDumpText);
}

// ---------------------------------------------------------------------------------------------
CPrintGrid::CPrintGrid() : CRecord(RecordType_PrintGrid) { SetDefault(); }
void CPrintGrid::SetDefault() { Flags1 = 0; }
int CPrintGrid::Parse(const unsigned char* payload, unsigned size) {
  biff::Reader r(payload, size);
  if (!r.Has(2)) return 3;
  Flags1 = r.U16();
  CheckLeftOver(r);
  return 0;
}
unsigned CPrintGrid::GetFullBinarySize() { return HeaderSize + 2; }
int CPrintGrid::Write(CBuffer* b) {
  unsigned len = b->GetUsefulLength();
  WriteHeader(b);
  biff::PutU16(b, Flags1);
  CheckWritten(b, len);
  return 0;
}
void CPrintGrid::DumpXml(CXmlElement* parent, unsigned) { biff::AttrX(biff::AddElement(parent, "PrintGrid"), "Flags1", Flags1); }

// ---------------------------------------------------------------------------------------------
CSelection::CSelection() : CRecord(RecordType_Selection) { SetDefault(); }
// The list holds pointers made with new, so its ranges are deleted through it here.
CSelection::~CSelection() { ciRefs.deleteAll(); }
void CSelection::SetDefault() {
  pnn = 3;
  rwAct = colAct = 0;
  irefAct = 0;
  ciRefs.deleteAll();
  ciRefs.push_back(new RefU{0, 0, 0, 0});
}
int CSelection::Parse(const unsigned char* payload, unsigned size) {
  biff::Reader r(payload, size);
  if (!r.Has(9)) return 3;
  // The range count sits behind pnn, rwAct, colAct and irefAct (1 + 2 + 2 + 2 = 7 bytes). It is
  // read ahead of the reader so that the full length is known before any field changes: a cref of
  // 2 needs 9 + 12 = 21 bytes.
  unsigned cref = biff::U16(payload + 7);
  if (!r.Has(9 + cref * 6)) return 3;
  pnn = r.U8();
  rwAct = r.U16();
  colAct = r.U16();
  irefAct = int16_t(r.U16());
  // Steps over cref, already read above; the list's count replaces it.
  r.Skip(2);
  ciRefs.deleteAll();
  for (unsigned i = 0; i < cref; i++) {
    RefU* ref = new RefU;
    ref->rwFirst = r.U16();
    ref->rwLast = r.U16();
    ref->colFirst = r.U8();
    ref->colLast = r.U8();
    ciRefs.push_back(ref);
  }
  CheckLeftOver(r);
  return 0;
}
unsigned CSelection::GetFullBinarySize() { return HeaderSize + 9 + 6 * ciRefs.count(); }
int CSelection::Write(CBuffer* b) {
  unsigned len = b->GetUsefulLength();
  WriteHeader(b);
  biff::PutU8(b, pnn);
  biff::PutU16(b, rwAct);
  biff::PutU16(b, colAct);
  // A value of -1, for example, goes out as 0xFFFF, and the cast in Parse turns it back into -1.
  biff::PutU16(b, uint16_t(irefAct));
  // The count is taken from the list at this moment, so adding or removing a range needs no other
  // field updated. The list must stay within 65535 ranges to fit the word.
  biff::PutU16(b, uint16_t(ciRefs.count()));
  for (auto it = ciRefs.begin(); it != ciRefs.end(); ++it) {
    biff::PutU16(b, (*it)->rwFirst);
    biff::PutU16(b, (*it)->rwLast);
    biff::PutU8(b, (*it)->colFirst);
    biff::PutU8(b, (*it)->colLast);
  }
  CheckWritten(b, len);
  return 0;
}
void CSelection::DumpXml(CXmlElement* parent, unsigned) {
  CXmlElement* e = biff::AddElement(parent, "Selection");
  biff::AttrD(e, "pnn", pnn);
  biff::AttrD(e, "rwAct", rwAct);
  biff::AttrD(e, "colAct", colAct);
  biff::AttrD(e, "irefAct", irefAct);
  biff::AttrD(e, "cref", ciRefs.count());
  for (auto it = ciRefs.begin(); it != ciRefs.end(); ++it) {
    CXmlElement* ref = biff::AddElement(e, "RefU");
    biff::AttrD(ref, "colFirst", (*it)->colFirst);
    biff::AttrD(ref, "colLast", (*it)->colLast);
    biff::AttrD(ref, "rwFirst", (*it)->rwFirst);
    biff::AttrD(ref, "rwLast", (*it)->rwLast);
  }
}

// ---------------------------------------------------------------------------------------------
CSetup::CSetup() : CRecord(RecordType_Setup) { SetDefault(); }
void CSetup::SetDefault() {
  iPaperSize = 0;
  iScale = 255;
  iPageStart = 1;
  iFitWidth = 1;
  iFitHeight = 1;
  Flags1 = 0x0004;
  iRes = 21;
  iVRes = 0;
  numHdr = 0.4921259845;
  numFtr = 0.4921259845;
  iCopies = 0x3142;
}
int CSetup::Parse(const unsigned char* payload, unsigned size) {
  biff::Reader r(payload, size);
  if (!r.Has(34)) return 3;
  // Eight words, two doubles and a last word: 16 + 16 + 2 = 34 bytes, the figure also used by the
  // length check and GetFullBinarySize.
  for (uint16_t* f : {&iPaperSize, &iScale, &iPageStart, &iFitWidth, &iFitHeight, &Flags1, &iRes, &iVRes}) *f = r.U16();
  numHdr = r.Double();
  numFtr = r.Double();
  iCopies = r.U16();
  CheckLeftOver(r);
  return 0;
}
unsigned CSetup::GetFullBinarySize() { return HeaderSize + 34; }
int CSetup::Write(CBuffer* b) {
  unsigned len = b->GetUsefulLength();
  WriteHeader(b);
  for (uint16_t v : {iPaperSize, iScale, iPageStart, iFitWidth, iFitHeight, Flags1, iRes, iVRes}) biff::PutU16(b, v);
  biff::PutDouble(b, numHdr);
  biff::PutDouble(b, numFtr);
  biff::PutU16(b, iCopies);
  CheckWritten(b, len);
  return 0;
}
void CSetup::DumpXml(CXmlElement* parent, unsigned) {
  CXmlElement* e = biff::AddElement(parent, "Setup");
  biff::AttrD(e, "iPaperSize", iPaperSize);
  biff::AttrD(e, "iScale", iScale);
  biff::AttrD(e, "iPageStart", iPageStart);
  biff::AttrD(e, "iFitWidth", iFitWidth);
  biff::AttrX(e, "Flags1", Flags1);
  biff::AttrD(e, "iRes", iRes);
  biff::AttrD(e, "iVRes", iVRes);
  biff::AttrF(e, "numHdr", numHdr);
  biff::AttrF(e, "numFtr", numFtr);
  biff::AttrD(e, "iCopies", iCopies);
}

// ---------------------------------------------------------------------------------------------
CWindow2::CWindow2() : CRecord(RecordType_Window2) { SetDefault(); }
void CWindow2::SetDefault() {
  Flags1 = 0x00B6;
  rwTop = colLeft = 0;
  icvHdr = 64;
  reserved2 = wScaleSLV = wScaleNormal = unused = reserved3 = 0;
}
int CWindow2::Parse(const unsigned char* payload, unsigned size) {
  biff::Reader r(payload, size);
  if (!r.Has(18)) return 3;
  // Nine words, 18 bytes. The reserved and unused ones are stored too, so Write returns them as
  // they were read.
  for (uint16_t* f : {&Flags1, &rwTop, &colLeft, &icvHdr, &reserved2, &wScaleSLV, &wScaleNormal, &unused, &reserved3})
    *f = r.U16();
  CheckLeftOver(r);
  return 0;
}
unsigned CWindow2::GetFullBinarySize() { return HeaderSize + 18; }
int CWindow2::Write(CBuffer* b) {
  unsigned len = b->GetUsefulLength();
  WriteHeader(b);
  for (uint16_t v : {Flags1, rwTop, colLeft, icvHdr, reserved2, wScaleSLV, wScaleNormal, unused, reserved3})
    biff::PutU16(b, v);
  CheckWritten(b, len);
  return 0;
}
void CWindow2::DumpXml(CXmlElement* parent, unsigned) {
  CXmlElement* e = biff::AddElement(parent, "Window2");
  biff::AttrX(e, "Flags1", Flags1);
  biff::AttrD(e, "rwTop", rwTop);
  biff::AttrD(e, "colLeft", colLeft);
  biff::AttrD(e, "icvHdr", icvHdr);
  biff::AttrX(e, "reserved2", reserved2);
  biff::AttrD(e, "wScaleSLV", wScaleSLV);
  biff::AttrD(e, "wScaleNormal", wScaleNormal);
  biff::AttrX(e, "unused", unused);
  biff::AttrX(e, "reserved3", reserved3);
}

// ---------------------------------------------------------------------------------------------
CWsBool::CWsBool() : CRecord(RecordType_WsBool) { SetDefault(); }
void CWsBool::SetDefault() { Flags1 = 0x04C1; }
int CWsBool::Parse(const unsigned char* payload, unsigned size) {
  biff::Reader r(payload, size);
  if (!r.Has(2)) return 3;
  // The flag word is kept whole, so bits that nothing here interprets survive a read and a write.
  Flags1 = r.U16();
  CheckLeftOver(r);
  return 0;
}
unsigned CWsBool::GetFullBinarySize() { return HeaderSize + 2; }
int CWsBool::Write(CBuffer* b) {
  unsigned len = b->GetUsefulLength();
  WriteHeader(b);
  biff::PutU16(b, Flags1);
  CheckWritten(b, len);
  return 0;
}
void CWsBool::DumpXml(CXmlElement* parent, unsigned) { biff::AttrX(biff::AddElement(parent, "WsBool"), "Flags1", Flags1); }
