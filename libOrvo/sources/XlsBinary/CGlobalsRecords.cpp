/*
 * Converts workbook-level BIFF record payloads to member fields and back, and dumps those fields
 * as XML. Parse reads through a biff::Reader, and its length checks return 3 before any member has
 * changed; optional tails and strings follow the fixed fields. Write emits the header and then the
 * payload in the order Parse reads it, while GetFullBinarySize gives header plus payload. These
 * three describe one layout, so a field added, resized or moved must be changed in all of them
 * together. Records with string or sub-structure parts own them through raw pointers and replace
 * them as whole objects.
 */
#include "CGlobalsRecords.h"

#include <cstdlib>

namespace {
// Called at the end of a Parse, once the reader has passed everything the record understands. A
// surplus is raised through the assertion only; it does not feed into the return code, so an
// overlong payload is not reported to the caller as a parse error.
inline void CheckLeftOver(const biff::Reader& r) { VELKOR_ASSERT_TEXT(r.Left() == 0, "dataSize == 0"); }
}  // namespace

// ---------------------------------------------------------------------------------------------
CBOF::CBOF() : CRecord(RecordType_BOF) { SetDefault(); }
// The constructor takes its initial values from here alone, so a field added to the record needs a
// value here too, or it starts out indeterminate.
void CBOF::SetDefault() {
  vers = 0x0600;
  dt = 0;
  rupBuild = 8347;
  rupYear = 1997;
  Flags1 = 0x0000C0C9;
  Flags2 = 0x00000306;
}
int CBOF::Parse(const unsigned char* payload, unsigned size) {
  biff::Reader r(payload, size);
  // This one check covers all the reads below: four 16-bit and two 32-bit fields, 4 * 2 + 2 * 4 =
  // 16 bytes. The same 16 appears in GetFullBinarySize.
  if (!r.Has(16)) return 3;
  vers = r.U16();
  dt = r.U16();
  rupBuild = r.U16();
  rupYear = r.U16();
  Flags1 = r.U32();
  Flags2 = r.U32();
  CheckLeftOver(r);
  return 0;
}
unsigned CBOF::GetFullBinarySize() { return HeaderSize + 16; }
int CBOF::Write(CBuffer* b) {
  // The length has to be taken before the header goes out, since CheckWritten receives it
  // afterwards as the point where this record began in a buffer that may already hold others. The
  // other Write methods follow the same pattern.
  unsigned len = b->GetUsefulLength();
  WriteHeader(b);
  biff::PutU16(b, vers);
  biff::PutU16(b, dt);
  biff::PutU16(b, rupBuild);
  biff::PutU16(b, rupYear);
  biff::PutU32(b, Flags1);
  biff::PutU32(b, Flags2);
  CheckWritten(b, len);
  return 0;
}
void CBOF::DumpXml(CXmlElement* parent, unsigned) {
  CXmlElement* e = biff::AddElement(parent, "BOF");
  biff::AttrD(e, "version", vers);
  biff::AttrD(e, "dt", dt);
  biff::AttrD(e, "rupBuild", rupBuild);
  biff::AttrD(e, "rupYear", rupYear);
  biff::AttrX(e, "Flags1", Flags1);
  biff::AttrX(e, "Flags2", Flags2);
}

// ---------------------------------------------------------------------------------------------
CEmptyRecord::CEmptyRecord(uint16_t recordType, const char* element) : CRecord(recordType), cpElement(element) {}
// A payload is reported but still gives 0. Its bytes are not kept, so Write produces the bare
// header whatever was read.
int CEmptyRecord::Parse(const unsigned char*, unsigned size) {
  VELKOR_ASSERT_TEXT(size == 0, "dataSize == 0");
  return 0;
}
unsigned CEmptyRecord::GetFullBinarySize() { return HeaderSize; }
int CEmptyRecord::Write(CBuffer* b) {
  unsigned len = b->GetUsefulLength();
  WriteHeader(b);
  CheckWritten(b, len);
  return 0;
}
void CEmptyRecord::DumpXml(CXmlElement* parent, unsigned) { biff::AddElement(parent, cpElement); }
void CEmptyRecord::SetDefault() {}

// ---------------------------------------------------------------------------------------------
CMms::CMms() : CRecord(RecordType_Mms), reserved1(0), reserved2(0) {}
void CMms::SetDefault() { reserved1 = reserved2 = 0; }
// Both bytes are stored rather than skipped, so Write gives back the values that were read instead
// of zeros.
int CMms::Parse(const unsigned char* payload, unsigned size) {
  biff::Reader r(payload, size);
  if (!r.Has(2)) return 3;
  reserved1 = r.U8();
  reserved2 = r.U8();
  CheckLeftOver(r);
  return 0;
}
unsigned CMms::GetFullBinarySize() { return HeaderSize + 2; }
int CMms::Write(CBuffer* b) {
  unsigned len = b->GetUsefulLength();
  WriteHeader(b);
  biff::PutU8(b, reserved1);
  biff::PutU8(b, reserved2);
  CheckWritten(b, len);
  return 0;
}
void CMms::DumpXml(CXmlElement* parent, unsigned) {
  CXmlElement* e = biff::AddElement(parent, "Mms");
  biff::AttrX(e, "reserved1", reserved1);
  biff::AttrX(e, "reserved2", reserved2);
}

// ---------------------------------------------------------------------------------------------
CBookBool::CBookBool() : CRecord(RecordType_BookBool), Flags(0) {}
void CBookBool::SetDefault() { Flags = 0; }
int CBookBool::Parse(const unsigned char* payload, unsigned size) {
  biff::Reader r(payload, size);
  if (!r.Has(2)) return 3;
  Flags = r.U16();
  CheckLeftOver(r);
  return 0;
}
unsigned CBookBool::GetFullBinarySize() { return HeaderSize + 2; }
int CBookBool::Write(CBuffer* b) {
  unsigned len = b->GetUsefulLength();
  WriteHeader(b);
  biff::PutU16(b, Flags);
  CheckWritten(b, len);
  return 0;
}
void CBookBool::DumpXml(CXmlElement* parent, unsigned) { biff::AttrX(biff::AddElement(parent, "BookBool"), "Flags", Flags); }

// ---------------------------------------------------------------------------------------------
CCountry::CCountry() : CRecord(RecordType_Country) { SetDefault(); }
void CCountry::SetDefault() { iCountryDef = iCountryWinIni = 33; }
int CCountry::Parse(const unsigned char* payload, unsigned size) {
  biff::Reader r(payload, size);
  if (!r.Has(4)) return 3;
  iCountryDef = r.U16();
  iCountryWinIni = r.U16();
  CheckLeftOver(r);
  return 0;
}
unsigned CCountry::GetFullBinarySize() { return HeaderSize + 4; }
int CCountry::Write(CBuffer* b) {
  unsigned len = b->GetUsefulLength();
  WriteHeader(b);
  biff::PutU16(b, iCountryDef);
  biff::PutU16(b, iCountryWinIni);
  CheckWritten(b, len);
  return 0;
}
void CCountry::DumpXml(CXmlElement* parent, unsigned) {
  CXmlElement* e = biff::AddElement(parent, "Country");
  biff::AttrD(e, "iCountryDef", iCountryDef);
  biff::AttrD(e, "iCountryWinIni", iCountryWinIni);
}

// ---------------------------------------------------------------------------------------------
CRecalcId::CRecalcId() : CRecord(RecordType_RecalcId) { SetDefault(); }
void CRecalcId::SetDefault() {
  rt = 0x01C1;
  reserved = 0;
  dwBuild = 114210;
}
int CRecalcId::Parse(const unsigned char* payload, unsigned size) {
  biff::Reader r(payload, size);
  if (!r.Has(8)) return 3;
  // The value is stored as found, without comparing it with the record's own type, and Write puts
  // it back unchanged.
  rt = r.U16();
  reserved = r.U16();
  dwBuild = r.U32();
  CheckLeftOver(r);
  return 0;
}
unsigned CRecalcId::GetFullBinarySize() { return HeaderSize + 8; }
int CRecalcId::Write(CBuffer* b) {
  unsigned len = b->GetUsefulLength();
  WriteHeader(b);
  biff::PutU16(b, rt);
  biff::PutU16(b, reserved);
  biff::PutU32(b, dwBuild);
  CheckWritten(b, len);
  return 0;
}
void CRecalcId::DumpXml(CXmlElement* parent, unsigned) {
  CXmlElement* e = biff::AddElement(parent, "RecalcId");
  biff::AttrD(e, "rt", rt);
  biff::AttrX(e, "reserved", reserved);
  biff::AttrD(e, "dwBuild", dwBuild);
}

// ---------------------------------------------------------------------------------------------
CWindow1::CWindow1() : CRecord(RecordType_Window1) { SetDefault(); }
void CWindow1::SetDefault() {
  xWn = 240;
  yWn = 135;
  dxWn = 9180;
  dyWn = 4500;
  Flags = 0x0038;
  itabCur = 0;
  itabFirst = 0;
  ctabSel = 1;
  wTabRatio = 600;
}
int CWindow1::Parse(const unsigned char* payload, unsigned size) {
  biff::Reader r(payload, size);
  if (!r.Has(18)) return 3;
  // The order of this list is the order in the payload, and Write repeats it. Nine 16-bit fields
  // make the 18 bytes checked above; swapping two entries in only one of the lists would exchange
  // their values on a round trip.
  for (uint16_t* f : {&xWn, &yWn, &dxWn, &dyWn, &Flags, &itabCur, &itabFirst, &ctabSel, &wTabRatio}) *f = r.U16();
  CheckLeftOver(r);
  return 0;
}
unsigned CWindow1::GetFullBinarySize() { return HeaderSize + 18; }
int CWindow1::Write(CBuffer* b) {
  unsigned len = b->GetUsefulLength();
  WriteHeader(b);
  for (uint16_t v : {xWn, yWn, dxWn, dyWn, Flags, itabCur, itabFirst, ctabSel, wTabRatio}) biff::PutU16(b, v);
  CheckWritten(b, len);
  return 0;
}
void CWindow1::DumpXml(CXmlElement* parent, unsigned) {
  CXmlElement* e = biff::AddElement(parent, "Window1");
  biff::AttrD(e, "xWn", xWn);
  biff::AttrD(e, "yWn", yWn);
  biff::AttrD(e, "dxWn", dxWn);
  biff::AttrD(e, "dyWn", dyWn);
  biff::AttrX(e, "Flags", Flags);
  biff::AttrD(e, "itabCur", itabCur);
  biff::AttrD(e, "itabFirst", itabFirst);
  biff::AttrD(e, "ctabSel", ctabSel);
  biff::AttrD(e, "wTabRatio", wTabRatio);
}

// ---------------------------------------------------------------------------------------------
CBookExt::CBookExt() : CRecord(RecordType_BookExt) { SetDefault(); }
void CBookExt::SetDefault() {
  rt = RecordType_BookExt;
  grbitFr = 0;
  memset(reserved, 0, sizeof(reserved));
  // cb decides which optional bytes exist. With 21 only grbit1 is present, so the default payload
  // is 21 bytes long and grbit2 is neither counted nor written.
  cb = 21;
  Flags = 0;
  grbit1 = 0xCC;
  grbit2 = 0;
}
int CBookExt::Parse(const unsigned char* payload, unsigned size) {
  biff::Reader r(payload, size);
  if (!r.Has(20)) return 3;
  // Looks ahead at cb, which sits after rt (2), grbitFr (2) and reserved (8), at offset 12. The
  // full length can then be checked before any member is assigned. For cb = 22 the second check
  // asks for 20 + 1 + 1 = 22 bytes.
  uint32_t count = biff::U32(payload + 12);
  if (!r.Has(20 + (count > 20 ? 1 : 0) + (count > 21 ? 1 : 0))) return 3;
  rt = r.U16();
  grbitFr = r.U16();
  memcpy(reserved, r.Here(), 8);
  r.Skip(8);
  cb = r.U32();
  Flags = r.U32();
  // An absent optional byte is set to 0, so no value from an earlier Parse or from SetDefault
  // remains.
  grbit1 = cb > 20 ? r.U8() : 0;
  grbit2 = cb > 21 ? r.U8() : 0;
  CheckLeftOver(r);
  return 0;
}
// At most two bytes follow the fixed 20, however large cb is: 20 gives 20 bytes, 21 gives 21, and
// 22 or more gives 22. Write uses the same two conditions and must stay in step.
unsigned CBookExt::GetFullBinarySize() { return HeaderSize + 20 + (cb > 20 ? 1 : 0) + (cb > 21 ? 1 : 0); }
int CBookExt::Write(CBuffer* b) {
  unsigned len = b->GetUsefulLength();
  WriteHeader(b);
  biff::PutU16(b, rt);
  biff::PutU16(b, grbitFr);
  biff::Put(b, reserved, 8);
  biff::PutU32(b, cb);
  biff::PutU32(b, Flags);
  if (cb > 20) biff::PutU8(b, grbit1);
  if (cb > 21) biff::PutU8(b, grbit2);
  CheckWritten(b, len);
  return 0;
}
void CBookExt::DumpXml(CXmlElement* parent, unsigned) {
  CXmlElement* e = biff::AddElement(parent, "BookExt");
  CXmlElement* frt = biff::AddElement(e, "frtHeader");
  biff::AttrD(frt, "RT", rt);
  biff::AttrX(frt, "grbitFr", grbitFr);
  biff::AttrBytes(frt, "reserved", reserved, 8);
  biff::AttrD(e, "cb", cb);
  biff::AttrX(e, "Flags", Flags);
  if (cb > 20) biff::AttrX(e, "grbit1", grbit1);
  if (cb > 21) biff::AttrX(e, "grbit2", grbit2);
}

// ---------------------------------------------------------------------------------------------
CWriteAccess::CWriteAccess()
    : CRecord(RecordType_WriteAccess), cpUserName(new CXLUnicodeString(2, 0xFFFF)), cpUnused(new CBuffer(0)) {
  SetDefault();
}
CWriteAccess::~CWriteAccess() {
  delete cpUserName;
  delete cpUnused;
}
// An empty variable counts as unset, so the search goes from USERNAME to USER and then to a fixed
// text; the result is never null or empty. The pointer belongs to the environment or is a literal,
// so the caller must not free it.
const char* CWriteAccess::EnvironmentUserName() {
  const char* name = getenv("USERNAME");
  if (!name || !*name) name = getenv("USER");
  return (name && *name) ? name : "Unknown";
}
void CWriteAccess::SetDefault() { SetUserName(EnvironmentUserName(), RGBUTF8_AUTO); }
// Keeps the payload at PayloadSize by cutting the name and filling the rest with spaces. With the
// 112 bytes implied by the limits below, a name of 7 8-bit characters takes 3 + 7 = 10 bytes and
// gets 102 spaces; 54 UTF-16 characters take 111 and get one.
void CWriteAccess::SetUserName(const char* text, int aiEncFlag) {
  cpUserName->SetText(text, aiEncFlag);
  // Header (3 bytes) and the characters must fit the fixed payload: 109 8-bit or 54 UTF-16 ones.
  unsigned width = cpUserName->IsHighByte() ? 2 : 1;
  cpUserName->CutToChars(uint16_t((PayloadSize - 3) / width));
  // Must follow the cut: an uncut long name would make the difference negative, and the payload
  // would exceed its fixed size.
  int diff = int(PayloadSize) - int(cpUserName->GetFullBinarySize());
  VELKOR_ASSERT(diff >= 0);
  delete cpUnused;
  cpUnused = new CBuffer(0);
  for (int i = 0; i < diff; i++) biff::PutU8(cpUnused, 0x20);
}
const char* CWriteAccess::GetUserName(int aiEncFlag) { return cpUserName->GetText(aiEncFlag); }
// Accepts a payload longer than PayloadSize, but not a shorter one.
int CWriteAccess::Parse(const unsigned char* payload, unsigned size) {
  if (!payload || size < PayloadSize) return 3;
  int result = cpUserName->Parse(payload, size);
  if (result != 0) return result;
  unsigned used = cpUserName->GetFullBinarySize();
  delete cpUnused;
  cpUnused = new CBuffer(0);
  // Everything after the name is kept byte for byte, not regenerated as spaces, so Write returns
  // the original tail. The amount is based on size, so a longer payload keeps its extra bytes too.
  biff::Put(cpUnused, payload + used, size - used);
  return 0;
}
// The length comes from the two parts, not from PayloadSize: after SetUserName they add up to the
// fixed size, after Parse to the size of the payload that was read.
unsigned CWriteAccess::GetFullBinarySize() {
  return HeaderSize + cpUserName->GetFullBinarySize() + cpUnused->GetUsefulLength();
}
int CWriteAccess::Write(CBuffer* b) {
  unsigned len = b->GetUsefulLength();
  WriteHeader(b);
  cpUserName->Write(b);
  biff::Put(b, cpUnused->GetBuffer(), cpUnused->GetUsefulLength());
  CheckWritten(b, len);
  return 0;
}
void CWriteAccess::DumpXml(CXmlElement* parent, unsigned) {
  biff::AttrS(biff::AddElement(parent, "WriteAccess"), "userName", cpUserName->GetText(RGBUTF8_AUTO));
}

// ---------------------------------------------------------------------------------------------
CRRTabId::CRRTabId() : CRecord(RecordType_RRTabId), ciFreeTabId(1) {}
CRRTabId::~CRRTabId() { ciTabIds.deleteAll(); }
// Clears nothing; it only checks that no ids have been collected yet.
void CRRTabId::SetDefault() { VELKOR_ASSERT(ciTabIds.count() == 0); }
// Replaces the whole list and has no failing result. An empty payload leaves an empty list with 1
// as the next free id, and an odd last byte is left to CheckLeftOver.
int CRRTabId::Parse(const unsigned char* payload, unsigned size) {
  biff::Reader r(payload, size);
  ciTabIds.deleteAll();
  ciFreeTabId = 1;
  while (r.Has(2)) {
    uint16_t id = r.U16();
    // Keeps ciFreeTabId one above the highest id so far, whatever the order in the payload. Ids 1,
    // 3, 2 move it from 1 to 2, then to 4, where it stays.
    if (id >= ciFreeTabId) ciFreeTabId = uint16_t(id + 1);
    ciTabIds.push_back(new uint16_t(id));
  }
  CheckLeftOver(r);
  return 0;
}
unsigned CRRTabId::GetFullBinarySize() { return HeaderSize + 2 * ciTabIds.count(); }
int CRRTabId::Write(CBuffer* b) {
  unsigned len = b->GetUsefulLength();
  WriteHeader(b);
  for (auto it = ciTabIds.begin(); it != ciTabIds.end(); ++it) biff::PutU16(b, **it);
  CheckWritten(b, len);
  return 0;
}
void CRRTabId::DumpXml(CXmlElement* parent, unsigned) {
  CXmlElement* e = biff::AddElement(parent, "RRTabId");
  for (auto it = ciTabIds.begin(); it != ciTabIds.end(); ++it) biff::AttrD(biff::AddElement(e, "TabId"), "value", **it);
}
// The id should come from NewTabId, which has already moved the counter past it; one equal to
// ciFreeTabId was not handed out and would be given out again later. Returns 2, the bytes the
// payload grows by, so a caller can adjust a size without recounting.
unsigned CRRTabId::AddTabIdFirst(uint16_t tabId) {
  VELKOR_ASSERT(tabId != ciFreeTabId);
  ciTabIds.push_front(new uint16_t(tabId));
  return 2;
}
unsigned CRRTabId::AddTabIdLast(uint16_t tabId) {
  VELKOR_ASSERT(tabId != ciFreeTabId);
  ciTabIds.push_back(new uint16_t(tabId));
  return 2;
}
// Hands out the current id and then advances, so successive calls give different ids even if the
// earlier ones have not been added to the list yet.
uint16_t CRRTabId::NewTabId() { return ciFreeTabId++; }

// ---------------------------------------------------------------------------------------------
CBoundSheet8::CBoundSheet8() : CRecord(RecordType_BoundSheet8), lbPlyPos(0), Flags(0), dt(0), stName(nullptr) {
  SetDefault();
}
CBoundSheet8::~CBoundSheet8() { delete stName; }
// Only the name is set here. lbPlyPos, Flags and dt get their zeros from the constructor and keep
// their current values on a later call.
void CBoundSheet8::SetDefault() { SetName("Feuil1", RGBUTF8_FORCEANSI); }
// The new string is filled before the old one is deleted, so text may point into the current name.
// On the first call, from the constructor, stName is null and the delete does nothing.
void CBoundSheet8::SetName(const char* text, int aiEncFlag) {
  CShortXLUnicodeString* name = new CShortXLUnicodeString();
  name->SetText(text, aiEncFlag);
  delete stName;
  stName = name;
}
const char* CBoundSheet8::GetName(int aiEncFlag) { return stName ? stName->GetText(aiEncFlag) : ""; }
int CBoundSheet8::Parse(const unsigned char* payload, unsigned size) {
  biff::Reader r(payload, size);
  if (!r.Has(6)) return 3;
  CShortXLUnicodeString* name = new CShortXLUnicodeString();
  // The name is parsed first, from its fixed offset behind lbPlyPos (4), Flags (1) and dt (1),
  // into a separate object. If that fails, the record still has its previous name and fields.
  int result = name->Parse(payload + 6, size - 6);
  if (result != 0) {
    delete name;
    return result;
  }
  lbPlyPos = r.U32();
  Flags = r.U8();
  dt = r.U8();
  // The name was read straight from payload, so the reader has not moved past it; without this
  // skip CheckLeftOver would count the name as surplus.
  r.Skip(name->GetFullBinarySize());
  delete stName;
  stName = name;
  CheckLeftOver(r);
  return 0;
}
unsigned CBoundSheet8::GetFullBinarySize() { return HeaderSize + 6 + (stName ? stName->GetFullBinarySize() : 0); }
int CBoundSheet8::Write(CBuffer* b) {
  unsigned len = b->GetUsefulLength();
  WriteHeader(b);
  biff::PutU32(b, lbPlyPos);
  biff::PutU8(b, Flags);
  biff::PutU8(b, dt);
  // A missing name is reported, yet the fixed fields still go out, and GetFullBinarySize likewise
  // counts 0 bytes for it.
  VELKOR_ASSERT(stName);
  if (stName) stName->Write(b);
  CheckWritten(b, len);
  return 0;
}
void CBoundSheet8::DumpXml(CXmlElement* parent, unsigned) {
  CXmlElement* e = biff::AddElement(parent, "BoundSheet8");
  biff::AttrD(e, "lbPlyPos", lbPlyPos);
  biff::AttrX(e, "Flags", Flags);
  biff::AttrD(e, "dt", dt);
  biff::AttrS(e, "stName", GetName(RGBUTF8_AUTO));
}

// ---------------------------------------------------------------------------------------------
CFontRecord::CFontRecord() : CRecord(RecordType_Font), fontName(nullptr) { SetDefault(); }
CFontRecord::~CFontRecord() { delete fontName; }
void CFontRecord::SetDefault() {
  dyHeight = 200;
  flagBits = 0;
  reserved = 0;
  icv = 0x7FFF;
  bls = 400;
  sss = 0;
  uls = 0;
  bFamily = 0;
  bCharSet = 0;
  unused3 = 0xFF;
  SetName("Arial");
}
// The name is stored as Unicode even when its characters would fit 8 bits, which affects the size
// of the record. As in CBoundSheet8::SetName, the replacement is complete before the old string
// goes.
void CFontRecord::SetName(const char* text) {
  CShortXLUnicodeString* name = new CShortXLUnicodeString();
  name->SetText(text, RGBUTF8_FORCEUNICODE);
  delete fontName;
  fontName = name;
}
const char* CFontRecord::GetName(int aiEncFlag) { return fontName ? fontName->GetText(aiEncFlag) : ""; }
// The string starts behind 14 fixed bytes and is parsed before any member changes, so an error
// from it leaves the whole font as it was.
int CFontRecord::Parse(const unsigned char* payload, unsigned size) {
  biff::Reader r(payload, size);
  if (!r.Has(14)) return 3;
  CShortXLUnicodeString* name = new CShortXLUnicodeString();
  int result = name->Parse(payload + 14, size - 14);
  if (result != 0) {
    delete name;
    return result;
  }
  dyHeight = r.U16();
  flagBits = r.U8();
  reserved = r.U8();
  icv = r.U16();
  bls = r.U16();
  sss = r.U16();
  uls = r.U8();
  bFamily = r.U8();
  bCharSet = r.U8();
  unused3 = r.U8();
  r.Skip(name->GetFullBinarySize());
  delete fontName;
  fontName = name;
  CheckLeftOver(r);
  return 0;
}
unsigned CFontRecord::GetFullBinarySize() { return HeaderSize + 14 + (fontName ? fontName->GetFullBinarySize() : 0); }
int CFontRecord::Write(CBuffer* b) {
  unsigned len = b->GetUsefulLength();
  WriteHeader(b);
  biff::PutU16(b, dyHeight);
  biff::PutU8(b, flagBits);
  biff::PutU8(b, reserved);
  biff::PutU16(b, icv);
  biff::PutU16(b, bls);
  biff::PutU16(b, sss);
  biff::PutU8(b, uls);
  biff::PutU8(b, bFamily);
  biff::PutU8(b, bCharSet);
  biff::PutU8(b, unused3);
  if (fontName) fontName->Write(b);
  CheckWritten(b, len);
  return 0;
}
// Bit 1 of flags selects whether unused bits are shown. When it is clear they appear as X or XX,
// so two fonts that differ only there give the same dump. flagBits is split into single bits: 0x0A
// has bits 1 and 3 set and gives B_fItalic 1 and D_fStrikeOut 1.
void CFontRecord::DumpXml(CXmlElement* parent, unsigned flags) {
  bool showUnused = flags & 2;
  CXmlElement* e = biff::AddElement(parent, "Font");
  biff::AttrD(e, "dyHeight", dyHeight);
  if (showUnused)
    biff::AttrX(e, "A_unused1", flagBits & 1);
  else
    biff::AttrS(e, "A_unused1", "X");
  biff::AttrD(e, "B_fItalic", (flagBits >> 1) & 1);
  if (showUnused)
    biff::AttrX(e, "C_unused2", (flagBits >> 2) & 1);
  else
    biff::AttrS(e, "C_unused2", "X");
  biff::AttrD(e, "D_fStrikeOut", (flagBits >> 3) & 1);
  biff::AttrD(e, "E_fOutline", (flagBits >> 4) & 1);
  biff::AttrD(e, "F_fShadow", (flagBits >> 5) & 1);
  biff::AttrD(e, "G_fCondense", (flagBits >> 6) & 1);
  biff::AttrD(e, "H_fExtend", (flagBits >> 7) & 1);
  biff::AttrX(e, "reserved", reserved);
  biff::AttrD(e, "icv", icv);
  biff::AttrD(e, "bls", bls);
  biff::AttrD(e, "sss", sss);
  biff::AttrD(e, "uls", uls);
  biff::AttrD(e, "bFamily", bFamily);
  biff::AttrD(e, "bCharSet", bCharSet);
  if (showUnused)
    biff::AttrX(e, "unused3", unused3);
  else
    biff::AttrS(e, "unused3", "XX");
  if (fontName) fontName->DumpXml(e, flags);
}

// ---------------------------------------------------------------------------------------------
CFormat::CFormat() : CRecord(RecordType_Format), ifmt(0), stFormat(new CXLUnicodeString(2, 0xFFFF)) {}
CFormat::~CFormat() { delete stFormat; }
// Copies the text into a new string and only then drops the old one, so text obtained from
// GetFormat of this same record can be passed in.
void CFormat::Set(uint16_t aIfmt, const char* text, int aiEncFlag) {
  ifmt = aIfmt;
  CXLUnicodeString* s = new CXLUnicodeString(2, 0xFFFF);
  s->SetText(text, aiEncFlag);
  delete stFormat;
  stFormat = s;
}
const char* CFormat::GetFormat(int aiEncFlag) { return stFormat ? stFormat->GetText(aiEncFlag) : ""; }
int CFormat::Parse(const unsigned char* payload, unsigned size) {
  biff::Reader r(payload, size);
  if (!r.Has(2)) return 3;
  CXLUnicodeString* s = new CXLUnicodeString(2, 0xFFFF);
  // Parsed ahead of ifmt so that a bad string leaves the old index and text together, not a new
  // index with an old text.
  int result = s->Parse(payload + 2, size - 2);
  if (result != 0) {
    delete s;
    return result;
  }
  ifmt = r.U16();
  r.Skip(s->GetFullBinarySize());
  delete stFormat;
  stFormat = s;
  CheckLeftOver(r);
  return 0;
}
unsigned CFormat::GetFullBinarySize() { return HeaderSize + 2 + (stFormat ? stFormat->GetFullBinarySize() : 0); }
int CFormat::Write(CBuffer* b) {
  unsigned len = b->GetUsefulLength();
  WriteHeader(b);
  biff::PutU16(b, ifmt);
  VELKOR_ASSERT(stFormat);
  if (stFormat) stFormat->Write(b);
  CheckWritten(b, len);
  return 0;
}
void CFormat::DumpXml(CXmlElement* parent, unsigned) {
  CXmlElement* e = biff::AddElement(parent, "Format");
  biff::AttrD(e, "ifmt", ifmt);
  biff::AttrS(e, "stFormat", GetFormat(RGBUTF8_AUTO));
}

// ---------------------------------------------------------------------------------------------
CXF::CXF() : CRecord(RecordType_XF), cpCellXF(nullptr), cpStyleXF(nullptr) { SetDefault(); }
CXF::~CXF() {
  delete cpCellXF;
  delete cpStyleXF;
}
// Also runs from the constructor, which sets both pointers to null first so that these deletes are
// harmless. The default is a style XF; SetCellXF turns it into a cell XF.
void CXF::SetDefault() {
  ifnt = 0;
  ifmt = 0;
  // Bit 2 (value 4) must agree with the part that is held. 0xFFF5 has bits 0 and 2 set, so fLocked
  // and fStyle are 1, and its upper 12 bits give ixfparent 0xFFF, or 4095.
  flags = 0xFFF5;
  delete cpCellXF;
  cpCellXF = nullptr;
  delete cpStyleXF;
  cpStyleXF = new CStyleXF();
}
// Takes ownership of part, which the record deletes later. The style part goes at the same time,
// because only one of the two may be held.
void CXF::SetCellXF(CCellXF* part) {
  delete cpCellXF;
  delete cpStyleXF;
  cpStyleXF = nullptr;
  cpCellXF = part;
  // Without this, Parse would read the written record back as a style XF. The other bits stay:
  // from the default 0xFFF5 the result is 0xFFF1, so ixfparent is still 4095 until the caller
  // changes it.
  flags &= uint16_t(~4u);
}
int CXF::Parse(const unsigned char* payload, unsigned size) {
  biff::Reader r(payload, size);
  if (!r.Has(6)) return 3;
  // The flags are read ahead at offset 4 because their bit 2 decides which class must parse the
  // bytes from offset 6 on.
  uint16_t newFlags = biff::U16(payload + 4);
  CCellXF* cell = nullptr;
  CStyleXF* style = nullptr;
  int result;
  if (newFlags & 4) {
    style = new CStyleXF();
    result = style->Parse(payload + 6, size - 6);
  } else {
    cell = new CCellXF();
    result = cell->Parse(payload + 6, size - 6);
  }
  // One of the two pointers is null here, and deleting it has no effect, so both branches share
  // this exit. The members have not been touched yet.
  if (result != 0) {
    delete cell;
    delete style;
    return result;
  }
  ifnt = r.U16();
  ifmt = r.U16();
  flags = r.U16();
  // Both old parts are released whatever the new kind is, since a record can change from style to
  // cell XF between two calls.
  delete cpCellXF;
  delete cpStyleXF;
  cpCellXF = cell;
  cpStyleXF = style;
  return 0;
}
// Cell and style parts both count as 14 bytes, so the Write of either has to produce exactly that
// many. With neither part the size is that of the three leading words, which is also all that
// Write then emits.
unsigned CXF::GetFullBinarySize() {
  if (!cpCellXF && !cpStyleXF) {
    VELKOR_ASSERT_FAILED("0");
    return HeaderSize + 6;
  }
  return HeaderSize + 6 + 14;
}
int CXF::Write(CBuffer* b) {
  unsigned len = b->GetUsefulLength();
  WriteHeader(b);
  biff::PutU16(b, ifnt);
  biff::PutU16(b, ifmt);
  biff::PutU16(b, flags);
  if (cpCellXF)
    cpCellXF->Write(b);
  else if (cpStyleXF)
    cpStyleXF->Write(b);
  else
    VELKOR_ASSERT_FAILED("cpStyleXF");
  CheckWritten(b, len);
  return 0;
}
void CXF::DumpXml(CXmlElement* parent, unsigned dumpFlags) {
  CXmlElement* e = biff::AddElement(parent, "XF");
  biff::AttrD(e, "ifnt", ifnt);
  biff::AttrD(e, "ifmt", ifmt);
  biff::AttrD(e, "fLocked", flags & 1);
  biff::AttrD(e, "fHidden", (flags >> 1) & 1);
  biff::AttrD(e, "fStyle", (flags >> 2) & 1);
  biff::AttrD(e, "f123Prefix", (flags >> 3) & 1);
  biff::AttrD(e, "ixfparent", flags >> 4);
  if (cpCellXF) cpCellXF->DumpXml(e, dumpFlags);
  if (cpStyleXF) cpStyleXF->DumpXml(e, dumpFlags);
}

// ---------------------------------------------------------------------------------------------
CStyleRecord::CStyleRecord() : CRecord(RecordType_Style), cpUser(nullptr) { SetDefault(); }
CStyleRecord::~CStyleRecord() { delete cpUser; }
// Gives direct access to the stored word, so a change through the pointer changes the record. Bit
// 15 chooses between the built-in and the user form, so a caller replacing the index in the low 12
// bits must preserve it.
uint16_t* CStyleRecord::GetIxfeWord() { return &ixfeWord; }
// Setting bit 15 makes GetFullBinarySize and Write use the two data bytes and ignore a user name
// that may still be held.
void CStyleRecord::SetBuiltInData(uint16_t data) {
  builtInData = data;
  ixfeWord |= 0x8000;
}
// Packs the style number into the low byte and the level into the high byte: istyBuiltIn 1 with
// iLevel 2 gives 0x0201.
void CStyleRecord::SetBuiltInStyle(BuiltInStyle style) {
  SetBuiltInData(uint16_t(style.istyBuiltIn | (style.iLevel << 8)));
}
void CStyleRecord::SetDefault() {
  ixfeWord = 0x8000;
  builtInData = 0xFF00;
  delete cpUser;
  cpUser = nullptr;
}
// Null means that there is no user name, unlike the name getters of the sheet and font records,
// which return an empty text.
const char* CStyleRecord::GetUserName(int aiEncFlag) { return cpUser ? cpUser->GetText(aiEncFlag) : nullptr; }
int CStyleRecord::Parse(const unsigned char* payload, unsigned size) {
  biff::Reader r(payload, size);
  if (!r.Has(2)) return 3;
  // Held in a local until the rest has been accepted, so a truncated or faulty record does not
  // leave a new bit 15 with old data.
  uint16_t word = r.U16();
  if (word & 0x8000) {
    if (!r.Has(2)) return 3;
    ixfeWord = word;
    builtInData = r.U16();
    delete cpUser;
    cpUser = nullptr;
  } else {
    CXLUnicodeString* user = new CXLUnicodeString(2, 0xFFFF);
    int result = user->Parse(r.Here(), r.Left());
    if (result != 0) {
      delete user;
      return result;
    }
    r.Skip(user->GetFullBinarySize());
    ixfeWord = word;
    delete cpUser;
    cpUser = user;
  }
  CheckLeftOver(r);
  return 0;
}
// Follows bit 15, not the presence of cpUser: the built-in form has a fixed payload of 4 bytes,
// and the user form is 2 bytes plus the string.
unsigned CStyleRecord::GetFullBinarySize() {
  if (ixfeWord & 0x8000) return HeaderSize + 2 + 2;
  return HeaderSize + 2 + (cpUser ? cpUser->GetFullBinarySize() : 0);
}
int CStyleRecord::Write(CBuffer* b) {
  unsigned len = b->GetUsefulLength();
  WriteHeader(b);
  biff::PutU16(b, ixfeWord);
  if (ixfeWord & 0x8000) {
    biff::PutU16(b, builtInData);
  } else {
    VELKOR_ASSERT_TEXT(cpUser, "user");
    if (cpUser) cpUser->Write(b);
  }
  CheckWritten(b, len);
  return 0;
}
void CStyleRecord::DumpXml(CXmlElement* parent, unsigned) {
  CXmlElement* e = biff::AddElement(parent, "Style");
  // The word holds three parts: bits 0 to 11, 12 to 14, and 15. For 0x8010 the dump shows ixfe 16,
  // unused 0 and fBuiltIn 1.
  biff::AttrD(e, "ixfe", ixfeWord & 0x0FFF);
  biff::AttrX(e, "unused", (ixfeWord >> 12) & 7);
  biff::AttrD(e, "fBuiltIn", ixfeWord >> 15);
  if (ixfeWord & 0x8000)
    biff::AttrX(e, "builtInData", builtInData);
  else
    biff::AttrS(e, "user", cpUser ? cpUser->GetText(RGBUTF8_AUTO) : "");
}

// ---------------------------------------------------------------------------------------------
CCodeName::CCodeName() : CRawPayloadRecord(RecordType_CodeName), cpCodeName(nullptr) {}
CCodeName::~CCodeName() { delete cpCodeName; }
// Decodes the name for GetCodeName and then passes the complete payload to the base class, whose
// result is returned. A name that cannot be parsed ends the call before the base class sees the
// payload.
int CCodeName::Parse(const unsigned char* payload, unsigned size) {
  CXLUnicodeString* name = new CXLUnicodeString(2, 0xFFFF);
  int result = name->Parse(payload, size);
  if (result != 0) {
    delete name;
    return result;
  }
  VELKOR_ASSERT_TEXT(name->GetFullBinarySize() == size, "dataSize == 0");
  delete cpCodeName;
  cpCodeName = name;
  return CRawPayloadRecord::Parse(payload, size);
}
const char* CCodeName::GetCodeName(int aiEncFlag) { return cpCodeName ? cpCodeName->GetText(aiEncFlag) : nullptr; }

CSXVDEx::CSXVDEx() : CRawPayloadRecord(RecordType_SXVDEx), fields{0, 0, 0, 0, 0}, cpOpt(nullptr) {}
CSXVDEx::~CSXVDEx() { delete cpOpt; }
// The optional part is parsed first, from offset 10, so an error there leaves fields and cpOpt as
// they were. After that the base class receives the full payload, including the bytes already
// decoded here.
int CSXVDEx::Parse(const unsigned char* payload, unsigned size) {
  biff::Reader r(payload, size);
  if (!r.Has(10)) return 3;
  CSXVDEx_Opt* opt = new CSXVDEx_Opt();
  int result = opt->Parse(payload + 10, size - 10);
  if (result != 0) {
    delete opt;
    return result;
  }
  // Reads the five 16-bit words that make up the 10 bytes checked at the start.
  for (uint16_t& f : fields) f = r.U16();
  delete cpOpt;
  cpOpt = opt;
  return CRawPayloadRecord::Parse(payload, size);
}
