/*
 * Reads, holds, writes back and dumps the tails of records, copying integers field by field
 * instead of overlaying structs on the bytes. A Parse checks the size before it stores anything
 * and then replaces the whole state, so a failed call leaves the object as it was. The Write
 * methods put the fields out in the order Parse took them and assert that the bytes added match
 * GetFullBinarySize, so those three have to change together.
 */
#include "CXFParts.h"

namespace {

// The bits sit at position 4, as (0x20 >> 4) & 7 = 2; the other fields of the word start at 0.
const uint32_t kDefaultFlags1 = 0x20;  // alcV 2: bottom alignment
// Two 7-bit indexes, the low one first: 64 | (65 << 7) = 0x40 + 0x2080 = 0x20C0.
const uint16_t kDefaultFlags4 = 0x20C0;  // icvFore 64, icvBack 65

// Reads 14 bytes at p without a check, so the caller must have tested the size.
void ReadPart(const unsigned char* p, uint32_t* f1, uint32_t* f2, uint32_t* f3, uint16_t* f4) {
  *f1 = biff::U32(p);
  *f2 = biff::U32(p + 4);
  *f3 = biff::U32(p + 8);
  *f4 = biff::U16(p + 12);
}

void WritePart(CBuffer* b, uint32_t f1, uint32_t f2, uint32_t f3, uint16_t f4) {
  // The buffer may already hold earlier data, so the check below measures growth, not total
  // length.
  unsigned len = b->GetUsefulLength();
  biff::PutU32(b, f1);
  biff::PutU32(b, f2);
  biff::PutU32(b, f3);
  biff::PutU16(b, f4);
  VELKOR_ASSERT_TEXT(b->GetUsefulLength() - len == 14, "dataSize == GetFullBinarySize()");
}

}  // namespace

CCellXF::CCellXF() { SetDefault(); }
CCellXF::~CCellXF() {}
void CCellXF::SetDefault() {
  flags1 = kDefaultFlags1;
  flags2 = 0;
  flags3 = 0;
  flags4 = kDefaultFlags4;
}
// These four return pointers into the object: a change made through them is what the next Write
// puts out, and they last no longer than the object.
uint32_t* CCellXF::Flags1() { return &flags1; }
uint32_t* CCellXF::Flags2() { return &flags2; }
uint32_t* CCellXF::Flags3() { return &flags3; }
uint16_t* CCellXF::Flags4() { return &flags4; }

int CCellXF::Parse(const unsigned char* data, unsigned size) {
  if (!data || size < 14) return 3;
  ReadPart(data, &flags1, &flags2, &flags3, &flags4);
  // Bytes past the 14th are not read; the assertion flags them, and the part still counts as
  // parsed.
  VELKOR_ASSERT_TEXT(size == 14, "dataSize == 0");
  return 0;
}
int CCellXF::Write(CBuffer* b) {
  WritePart(b, flags1, flags2, flags3, flags4);
  return 0;
}
unsigned CCellXF::GetFullBinarySize() { return 14; }
void CCellXF::DumpXml(CXmlElement* parent, unsigned) {
  CXmlElement* e = biff::AddElement(parent, "CellXF");
  biff::AttrX(e, "flags1", flags1);
  biff::AttrX(e, "flags2", flags2);
  biff::AttrX(e, "flags3", flags3);
  biff::AttrX(e, "flags4", flags4);
}

CStyleXF::CStyleXF() { SetDefault(); }
CStyleXF::~CStyleXF() {}
void CStyleXF::SetDefault() {
  flags1 = kDefaultFlags1;
  flags2 = 0;
  flags3 = 0;
  flags4 = kDefaultFlags4;
}
int CStyleXF::Parse(const unsigned char* data, unsigned size) {
  if (!data || size < 14) return 3;
  ReadPart(data, &flags1, &flags2, &flags3, &flags4);
  VELKOR_ASSERT_TEXT(size == 14, "dataSize == 0");
  return 0;
}
int CStyleXF::Write(CBuffer* b) {
  WritePart(b, flags1, flags2, flags3, flags4);
  return 0;
}
unsigned CStyleXF::GetFullBinarySize() { return 14; }
void CStyleXF::DumpXml(CXmlElement* parent, unsigned flags) {
  CXmlElement* e = biff::AddElement(parent, "StyleXF");
  // The attributes do not follow bit order. The default 0x20 gives alcV 2 and 0 for the other
  // decoded fields.
  biff::AttrD(e, "alc", flags1 & 7);
  biff::AttrD(e, "alcV", (flags1 >> 4) & 7);
  biff::AttrD(e, "fWrap", (flags1 >> 3) & 1);
  biff::AttrD(e, "fJustLast", (flags1 >> 7) & 1);
  biff::AttrD(e, "cIndent", (flags1 >> 16) & 0xF);
  biff::AttrD(e, "fShrinkToFit", (flags1 >> 20) & 1);
  biff::AttrX(e, "reserved1", (flags1 >> 21) & 1);
  biff::AttrD(e, "iReadOrder", (flags1 >> 22) & 3);
  biff::AttrD(e, "trot", (flags1 >> 8) & 0xFF);
  biff::AttrX(e, "unused", (flags & 2) ? (flags1 >> 24) : 0xFF);
  biff::AttrX(e, "flags2", flags2);
  biff::AttrX(e, "flags3", flags3);
  biff::AttrX(e, "flags4", flags4);
}

CSqRef::CSqRef() : cref(0) {}
CSqRef::~CSqRef() { ciRgrefs.deleteAll(); }

int CSqRef::Parse(const unsigned char* data, unsigned size) {
  biff::Reader r(data, size);
  if (!r.Has(2)) return 3;
  uint16_t count = r.U16();
  // At most 65535 * 8 = 524280, so the product cannot overflow.
  if (!r.Has(unsigned(count) * 8)) return 3;
  // The old ranges go only here, after the last return of 3.
  ciRgrefs.deleteAll();
  for (unsigned i = 0; i < count; i++) {
    Ref8* ref = new Ref8;
    ref->rwFirst = r.U16();
    ref->rwLast = r.U16();
    ref->colFirst = r.U16();
    ref->colLast = r.U16();
    ciRgrefs.push_back(ref);
  }
  cref = count;
  VELKOR_ASSERT(ciRgrefs.count() == cref);
  VELKOR_ASSERT_TEXT(r.Left() == 0, "dataSize == 0");
  return 0;
}

// Counts the list, not cref, because Ranges() lets a caller change the list while cref stays as
// parsed.
unsigned CSqRef::GetFullBinarySize() { return 2 + 8 * ciRgrefs.count(); }

int CSqRef::Write(CBuffer* b) {
  unsigned len = b->GetUsefulLength();
  biff::PutU16(b, uint16_t(ciRgrefs.count()));
  for (auto it = ciRgrefs.begin(); it != ciRgrefs.end(); ++it) {
    biff::PutU16(b, (*it)->rwFirst);
    biff::PutU16(b, (*it)->rwLast);
    biff::PutU16(b, (*it)->colFirst);
    biff::PutU16(b, (*it)->colLast);
  }
  VELKOR_ASSERT_TEXT(b->GetUsefulLength() - len == GetFullBinarySize(), "dataSize == GetFullBinarySize()");
  return 0;
}

void CSqRef::DumpXml(CXmlElement* parent, unsigned) {
  CXmlElement* e = biff::AddElement(parent, "SqRef");
  biff::AttrD(e, "cref", ciRgrefs.count());
  for (auto it = ciRgrefs.begin(); it != ciRgrefs.end(); ++it) {
    CXmlElement* r = biff::AddElement(e, "Ref8");
    biff::AttrD(r, "colFirst", (*it)->colFirst);
    biff::AttrD(r, "colLast", (*it)->colLast);
    biff::AttrD(r, "rwFirst", (*it)->rwFirst);
    biff::AttrD(r, "rwLast", (*it)->rwLast);
  }
}

CSXVDEx_Opt::CSXVDEx_Opt() : cchSubName(0), reserved1(0), reserved2(0), stSubName(nullptr) {}
CSXVDEx_Opt::~CSXVDEx_Opt() { delete stSubName; }

int CSXVDEx_Opt::Parse(const unsigned char* data, unsigned size) {
  biff::Reader r(data, size);
  if (!r.Has(10)) return 3;
  uint16_t cch = r.U16();
  uint32_t res1 = r.U32();
  uint32_t res2 = r.U32();
  CXLUnicodeStringNoCch* name = nullptr;
  // 0xFFFF means no sub-name follows. A count of 0 still has a string, which is just its flags
  // byte.
  if (cch != 0xFFFF) {
    name = new CXLUnicodeStringNoCch(cch);
    // Parsed into a local object, so the current name survives a failure.
    int result = name->Parse(r.Here(), r.Left());
    if (result != 0) {
      delete name;
      return result;
    }
    r.Skip(name->GetFullBinarySize());
  }
  delete stSubName;
  stSubName = name;
  cchSubName = cch;
  reserved1 = res1;
  reserved2 = res2;
  VELKOR_ASSERT_TEXT(r.Left() == 0, "dataSize == 0");
  return 0;
}

// A 3-character 8-bit name gives 10 + 1 + 3 = 14; without a name the size is 10.
unsigned CSXVDEx_Opt::GetFullBinarySize() { return 10 + (stSubName ? stSubName->GetFullBinarySize() : 0); }
