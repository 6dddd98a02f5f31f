/*
 * Reads, writes and dumps the cell records of a sheet: blanks, shared-string labels, numbers,
 * packed numbers, runs of blanks or packed numbers, and formulas. Parse takes the payload without
 * its header and returns 3 when the fixed part is cut short; Write puts the header first, then the
 * fields in the order Parse reads them. GetFullBinarySize has to change together with Write.
 * Columns form a half-open range, from GetColMic up to but not including GetColMac, for single
 * cells and runs alike.
 */
#include "CCellRecords.h"

#include <cstring>

namespace {

// A MULBLANK or MULRK read from a file: its columns colFirst to colLast, one entry each.
bool RunFitsEntries(unsigned aiColFirst, unsigned aiColLast, unsigned aiEntries) {
  // Columns 3 to 5 need exactly three entries. An empty run always fails, since even first equal
  // to last names one column, and 0xFFFF is refused as a last column.
  return aiColFirst <= aiColLast && aiColLast != 0xFFFF && aiColLast - aiColFirst + 1 == aiEntries;
}

}  // namespace

double RkNumber::GetDouble() const {
  // The 30 upper bits of rk become the top of a double whose other bits are zero; the two flag
  // bits are masked off first. 0x3FF00001 thus gives 1.0 here, and GetValue makes it 0.01.
  uint64_t bits = uint64_t(rk & 0xFFFFFFFCu) << 32;
  double d;
  memcpy(&d, &bits, 8);
  return d;
}

double RkNumber::GetValue() const {
  double v = IsInt() ? double(GetInt()) : GetDouble();
  return IsX100() ? v / 100 : v;
}

// Bit 1 marks an integer and bit 0 a value stored times 100: 1234 with fX100 becomes 4939, read
// back as 12.34. The shift drops the two top bits, so value must lie from -536870912 to 536870911.
// The cast to unsigned keeps the shift of a negative value well defined.
void RkNumber::SetInt(int32_t value, bool fX100) { rk = (uint32_t(value) << 2) | 2u | (fX100 ? 1u : 0u); }

void RkNumber::DumpXml(CXmlElement* parent) const {
  CXmlElement* e = biff::AddElement(parent, "RkNumber");
  biff::AttrD(e, "A_fX100", rk & 1);
  biff::AttrD(e, "B_fInt", (rk >> 1) & 1);
  if (IsInt())
    biff::AttrD(e, "value", GetInt());
  else
    biff::AttrF(e, "value", GetDouble());
}

// ---------------------------------------------------------------------------------------------
CCellRecord::CCellRecord(uint16_t recordType) : CRecord(recordType), rw(0), col(0) {}
CCellRecord::~CCellRecord() {}
unsigned CCellRecord::GetColMic() { return col; }
unsigned CCellRecord::GetColMac() { return unsigned(col) + 1; }
unsigned CCellRecord::GetRow() { return rw; }
void CCellRecord::SetColMic(uint16_t value) { col = value; }
// A single cell is one column wide, so this stores nothing and only checks that aMac is col + 1;
// CMulBlank and CMulRk have real setters.
void CCellRecord::SetColMac(unsigned aMac) { VELKOR_ASSERT_TEXT(aMac == GetColMic() + 1, "aMac == GetColMic()+1"); }
void CCellRecord::SetRow(uint16_t value) { rw = value; }

// ---------------------------------------------------------------------------------------------
CBlank::CBlank() : CCellRecord(RecordType_Blank), ixfe(0) {}

int CBlank::Parse(const unsigned char* payload, unsigned size) {
  biff::Reader r(payload, size);
  if (!r.Has(6)) return 3;
  rw = r.U16();
  col = r.U16();
  ixfe = r.U16();
  VELKOR_ASSERT_TEXT(r.Left() == 0, "dataSize == 0");
  return 0;
}
unsigned CBlank::GetFullBinarySize() { return HeaderSize + 6; }
int CBlank::Write(CBuffer* b) {
  unsigned len = b->GetUsefulLength();
  WriteHeader(b);
  biff::PutU16(b, rw);
  biff::PutU16(b, col);
  biff::PutU16(b, ixfe);
  CheckWritten(b, len);
  return 0;
}
void CBlank::DumpXml(CXmlElement* parent, unsigned) {
  CXmlElement* e = biff::AddElement(parent, "Blank");
  biff::AttrD(e, "cell-ixfe", ixfe);
  biff::AttrD(e, "cell-rw", rw);
  biff::AttrD(e, "cell-col", col);
}

// ---------------------------------------------------------------------------------------------
CLabelSst::CLabelSst() : CCellRecord(RecordType_LabelSst), ixfe(15), isst(0) {}

void CLabelSst::SetDefault() {
  rw = 0;
  col = 0;
  ixfe = 15;
  isst = 0;
}
int CLabelSst::Parse(const unsigned char* payload, unsigned size) {
  biff::Reader r(payload, size);
  if (!r.Has(10)) return 3;
  rw = r.U16();
  col = r.U16();
  ixfe = r.U16();
  isst = r.U32();
  VELKOR_ASSERT_TEXT(r.Left() == 0, "dataSize == 0");
  return 0;
}
unsigned CLabelSst::GetFullBinarySize() { return HeaderSize + 10; }
int CLabelSst::Write(CBuffer* b) {
  unsigned len = b->GetUsefulLength();
  WriteHeader(b);
  biff::PutU16(b, rw);
  biff::PutU16(b, col);
  biff::PutU16(b, ixfe);
  biff::PutU32(b, isst);
  CheckWritten(b, len);
  return 0;
}
void CLabelSst::DumpXml(CXmlElement* parent, unsigned) {
  CXmlElement* e = biff::AddElement(parent, "LabelSst");
  biff::AttrD(e, "cell-ixfe", ixfe);
  biff::AttrD(e, "cell-rw", rw);
  biff::AttrD(e, "cell-col", col);
  biff::AttrD(e, "isst", isst);
}

// ---------------------------------------------------------------------------------------------
CNumber::CNumber() : CCellRecord(RecordType_Number), ixfe(15), num(0.0) {}

int CNumber::Parse(const unsigned char* payload, unsigned size) {
  biff::Reader r(payload, size);
  if (!r.Has(14)) return 3;
  rw = r.U16();
  col = r.U16();
  ixfe = r.U16();
  num = r.Double();
  VELKOR_ASSERT_TEXT(r.Left() == 0, "dataSize == 0");
  return 0;
}
unsigned CNumber::GetFullBinarySize() { return HeaderSize + 14; }
int CNumber::Write(CBuffer* b) {
  unsigned len = b->GetUsefulLength();
  WriteHeader(b);
  biff::PutU16(b, rw);
  biff::PutU16(b, col);
  biff::PutU16(b, ixfe);
  biff::PutDouble(b, num);
  CheckWritten(b, len);
  return 0;
}
void CNumber::DumpXml(CXmlElement* parent, unsigned) {
  CXmlElement* e = biff::AddElement(parent, "Number");
  biff::AttrD(e, "cell-rw", rw);
  biff::AttrD(e, "cell-col", col);
  biff::AttrD(e, "cell-ixfe", ixfe);
  biff::AttrF(e, "num", num);
}

// ---------------------------------------------------------------------------------------------
CRK::CRK() : CCellRecord(RecordType_RK), ixfe(15), rk{0} {}

int CRK::Parse(const unsigned char* payload, unsigned size) {
  biff::Reader r(payload, size);
  if (!r.Has(10)) return 3;
  rw = r.U16();
  col = r.U16();
  ixfe = r.U16();
  // The number stays packed in its 32 bits, so writing it back loses nothing, whichever flags it
  // has.
  rk.rk = r.U32();
  VELKOR_ASSERT_TEXT(r.Left() == 0, "dataSize == 0");
  return 0;
}
unsigned CRK::GetFullBinarySize() { return HeaderSize + 10; }
int CRK::Write(CBuffer* b) {
  unsigned len = b->GetUsefulLength();
  WriteHeader(b);
  biff::PutU16(b, rw);
  biff::PutU16(b, col);
  biff::PutU16(b, ixfe);
  biff::PutU32(b, rk.rk);
  CheckWritten(b, len);
  return 0;
}
void CRK::DumpXml(CXmlElement* parent, unsigned) {
  CXmlElement* e = biff::AddElement(parent, "RK");
  biff::AttrD(e, "rw", rw);
  biff::AttrD(e, "col", col);
  biff::AttrD(e, "rkrec-ixfe", ixfe);
  rk.DumpXml(e);
}

// ---------------------------------------------------------------------------------------------
CMulBlank::CMulBlank() : CCellRecord(RecordType_MulBlank), colLast(0) {}
CMulBlank::~CMulBlank() { ciRgixfe.deleteAll(); }

int CMulBlank::Parse(const unsigned char* payload, unsigned size) {
  biff::Reader r(payload, size);
  if (!r.Has(6)) return 3;
  rw = r.U16();
  col = r.U16();
  ciRgixfe.deleteAll();
  // The last column follows the entries, so their number comes from the size: 12 bytes less the 6
  // fixed ones leave 6, or three entries. The test for 6 bytes above keeps the subtraction from
  // wrapping. Result 1 leaves the list empty while rw, col and colLast keep what was read.
  unsigned n = (size - 6) / 2;
  for (unsigned i = 0; i < n; i++) ciRgixfe.push_back(new uint16_t(r.U16()));
  colLast = r.U16();
  // A run must hold one entry per column it names: anything else would make the walks over its
  // columns run far past its entries.
  if (!RunFitsEntries(col, colLast, n)) {
    ciRgixfe.deleteAll();
    return 1;
  }
  VELKOR_ASSERT_TEXT(r.Left() == 0, "dataSize == 0");
  return 0;
}
unsigned CMulBlank::GetFullBinarySize() { return HeaderSize + 6 + 2 * ciRgixfe.count(); }
int CMulBlank::Write(CBuffer* b) {
  unsigned len = b->GetUsefulLength();
  WriteHeader(b);
  biff::PutU16(b, rw);
  biff::PutU16(b, col);
  for (auto it = ciRgixfe.begin(); it != ciRgixfe.end(); ++it) biff::PutU16(b, **it);
  biff::PutU16(b, colLast);
  CheckWritten(b, len);
  return 0;
}
void CMulBlank::DumpXml(CXmlElement* parent, unsigned) {
  CXmlElement* e = biff::AddElement(parent, "MulBlank");
  biff::AttrD(e, "rw", rw);
  biff::AttrD(e, "colFirst", col);
  biff::AttrD(e, "colLast", colLast);
  for (auto it = ciRgixfe.begin(); it != ciRgixfe.end(); ++it) biff::AttrD(biff::AddElement(e, "IXFE"), "value", **it);
}
unsigned CMulBlank::GetColMac() { return unsigned(colLast) + 1; }
// The value is one past the last column: 6 stores 5. It must be at least 1, and the entries stay
// as they are, so the caller has to keep their number equal to the columns.
void CMulBlank::SetColMac(unsigned value) { colLast = uint16_t(value - 1); }
uint16_t CMulBlank::GetIxfe(unsigned ainIndex) {
  VELKOR_ASSERT(ainIndex < ciRgixfe.count());
  // The index counts from the first column of the run: in a run starting at column 5, column 7 is
  // index 2. Past the end the answer is 0.
  if (ainIndex >= ciRgixfe.count()) return 0;
  return *ciRgixfe.at(ainIndex);
}
// Returns the bytes by which the record grew. colLast does not move, so SetColMac has to bring it
// into line before the record is written.
unsigned CMulBlank::AddIxfe(uint16_t ixfe) {
  ciRgixfe.push_back(new uint16_t(ixfe));
  return 2;
}

// ---------------------------------------------------------------------------------------------
CMulRk::CMulRk() : CCellRecord(RecordType_MulRk), colLast(0) {}
CMulRk::~CMulRk() { ciRgrkrec.deleteAll(); }

int CMulRk::Parse(const unsigned char* payload, unsigned size) {
  biff::Reader r(payload, size);
  if (!r.Has(6)) return 3;
  rw = r.U16();
  col = r.U16();
  ciRgrkrec.deleteAll();
  // Each entry takes 6 bytes, a 16-bit ixfe and a 32-bit rk: a payload of 24 gives (24 - 6) / 6 =
  // 3 entries.
  unsigned n = (size - 6) / 6;
  for (unsigned i = 0; i < n; i++) {
    RkRec* rec = new RkRec;
    rec->ixfe = r.U16();
    rec->rk.rk = r.U32();
    ciRgrkrec.push_back(rec);
  }
  colLast = r.U16();
  if (!RunFitsEntries(col, colLast, n)) {
    ciRgrkrec.deleteAll();
    return 1;
  }
  VELKOR_ASSERT_TEXT(r.Left() == 0, "dataSize == 0");
  return 0;
}
unsigned CMulRk::GetFullBinarySize() { return HeaderSize + 6 + 6 * ciRgrkrec.count(); }
int CMulRk::Write(CBuffer* b) {
  unsigned len = b->GetUsefulLength();
  WriteHeader(b);
  biff::PutU16(b, rw);
  biff::PutU16(b, col);
  for (auto it = ciRgrkrec.begin(); it != ciRgrkrec.end(); ++it) {
    biff::PutU16(b, (*it)->ixfe);
    biff::PutU32(b, (*it)->rk.rk);
  }
  biff::PutU16(b, colLast);
  CheckWritten(b, len);
  return 0;
}
void CMulRk::DumpXml(CXmlElement* parent, unsigned) {
  CXmlElement* e = biff::AddElement(parent, "MulRk");
  biff::AttrD(e, "rw", rw);
  biff::AttrD(e, "colFirst", col);
  biff::AttrD(e, "colLast", colLast);
  for (auto it = ciRgrkrec.begin(); it != ciRgrkrec.end(); ++it) {
    CXmlElement* rec = biff::AddElement(e, "RkRec");
    biff::AttrD(rec, "rkrec-ixfe", (*it)->ixfe);
    (*it)->rk.DumpXml(rec);
  }
}
unsigned CMulRk::GetColMac() { return unsigned(colLast) + 1; }
void CMulRk::SetColMac(unsigned value) { colLast = uint16_t(value - 1); }
RkRec CMulRk::GetRkRec(unsigned ainIndex) {
  VELKOR_ASSERT(ainIndex < ciRgrkrec.count());
  // An index past the end yields an entry of zeros, returned by value like the others.
  if (ainIndex >= ciRgrkrec.count()) return RkRec{0, {0}};
  return *ciRgrkrec.at(ainIndex);
}
// Stores a copy, which the destructor or the next Parse frees. As with AddIxfe, colLast is left to
// the caller.
void CMulRk::AddRkRec(const RkRec& entry) { ciRgrkrec.push_back(new RkRec(entry)); }

// ---------------------------------------------------------------------------------------------
namespace {
// A new or reset formula carries these bytes; Parse replaces them with those of the payload.
const unsigned char kDefaultChn[4] = {0x84, 0x00, 0x7F, 0xFC};
}

CFormula::CFormula() : CCellRecord(RecordType_Formula), ixfe(0), grbit(0), cpFormula(nullptr) {
  memset(val, 0, sizeof(val));
  memcpy(chn, kDefaultChn, 4);
}
CFormula::~CFormula() { delete cpFormula; }

void CFormula::SetDefault() {
  rw = col = ixfe = grbit = 0;
  memset(val, 0, sizeof(val));
  memcpy(chn, kDefaultChn, 4);
  delete cpFormula;
  cpFormula = nullptr;
}

int CFormula::Parse(const unsigned char* payload, unsigned size) {
  biff::Reader r(payload, size);
  if (!r.Has(20)) return 3;
  rw = r.U16();
  col = r.U16();
  ixfe = r.U16();
  // The cached result stays as 8 raw bytes, since it need not be a number; Write puts them back
  // bit for bit.
  memcpy(val, r.Here(), 8);
  r.Skip(8);
  grbit = r.U16();
  memcpy(chn, r.Here(), 4);
  r.Skip(4);
  delete cpFormula;
  cpFormula = new CCellParsedFormula();
  // The token parser is handed the rest of the payload and r does not advance, so r.Left() is
  // still that full rest when the sizes are compared below.
  int result = cpFormula->Parse(r.Here(), r.Left());
  VELKOR_ASSERT_TEXT(result != 0 || cpFormula->GetFullBinarySize() == r.Left(), "dataSize == 0");
  // A token kind the library does not read is kept raw with the rest: the record is still whole.
  return result == 1 ? 0 : result;
}

// Without a parsed formula the record ends after the 20 fixed bytes: 2 + 2 + 2 + 8 + 2 + 4.
unsigned CFormula::GetFullBinarySize() { return HeaderSize + 20 + (cpFormula ? cpFormula->GetFullBinarySize() : 0); }

int CFormula::Write(CBuffer* b) {
  unsigned len = b->GetUsefulLength();
  WriteHeader(b);
  biff::PutU16(b, rw);
  biff::PutU16(b, col);
  biff::PutU16(b, ixfe);
  biff::Put(b, val, 8);
  biff::PutU16(b, grbit);
  biff::Put(b, chn, 4);
  if (cpFormula) cpFormula->Write(b);
  CheckWritten(b, len);
  return 0;
}

void CFormula::DumpXml(CXmlElement* parent, unsigned) {
  CXmlElement* e = biff::AddElement(parent, "Formula");
  biff::AttrD(e, "cell-col", col);
  biff::AttrD(e, "cell-rw", rw);
  biff::AttrD(e, "cell-ixfe", ixfe);
  // The last two of the 8 result bytes are shown apart, because they tell a number from other
  // kinds of result.
  biff::AttrD(e, "val-fExprO", biff::U16(val + 6));
  biff::AttrBytes(e, "val", val, 6);
  biff::AttrX(e, "Flags1", grbit);
  biff::AttrBytes(e, "chn", chn, 4);
  // Rows and columns are stored from 0 but named from 1 in R1C1 text, so the cell at 0, 0 is
  // passed as 1, 1. Without text the attribute is still written, empty.
  const char* text = cpFormula ? cpFormula->ToR1C1Text(unsigned(rw) + 1, unsigned(col) + 1) : nullptr;
  biff::AttrS(e, "parsedFormula", text ? text : "");
}
