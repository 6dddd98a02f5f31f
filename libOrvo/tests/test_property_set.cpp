// Property-set streams and typed property values: the default streams of a new binary workbook byte
// for byte, later changes, reading back, dumps, and hostile streams.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "CBuffer.h"
#include "CPropertySetStream.h"
#include "CTypedPropertyValue.h"
#include "CompoundTestUtil.h"
#include "QoXML.h"
#include "VelkorTest.h"

namespace {

// All eight bytes differ, so a swapped byte or exchanged halves show up in the comparisons.
const uint64_t kFileTime = 0x01D9A1B2C3D4E5F6ull;

// Little-endian pieces for the expected bytes.
std::string U16(uint16_t v) { return std::string{char(v), char(v >> 8)}; }
std::string U32(uint32_t v) { return U16(uint16_t(v)) + U16(uint16_t(v >> 16)); }
std::string U64(uint64_t v) { return U32(uint32_t(v)) + U32(uint32_t(v >> 32)); }
std::string Bytes(const unsigned char* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }
// The size field counts the text, its terminator and the extra zero bytes, but not itself.
// "Feuil1" gives 7 and takes 11 bytes in all; an empty text with extra 3 gives 4 and takes 8. No
// rounding to 4 is done here.
std::string Lpstr(const std::string& s, unsigned extra = 0) {
  return U32(uint32_t(s.size() + 1 + extra)) + s + std::string(1 + extra, '\0');
}

// The bytes of one value alone, beginning with its type field; its id and offset belong to the
// table of the set.
std::string Written(CProperty* apProperty) {
  CBuffer lBuffer(0);
  apProperty->Write(&lBuffer);
  return ctest::ToString(&lBuffer);
}

// A set built from (id, value bytes) in order, laid out as this library lays it out: no padding
// between values, the set padded to a multiple of 4.
std::string ExpectedSet(const std::vector<std::pair<uint32_t, std::string>>& aiProperties, std::vector<uint32_t>* aoOffsets) {
  std::string lTable, lValues;
  // Offsets count from the start of the set: 8 bytes for size and count, then 8 per table entry.
  // Nine properties therefore put the first value at 80, and seven put it at 64.
  uint32_t lOffset = 8 + 8 * uint32_t(aiProperties.size());
  for (const auto& lProperty : aiProperties) {
    // Offsets are appended to whatever the vector holds, so a caller that reuses it has to clear
    // it first.
    aoOffsets->push_back(lOffset);
    lTable += U32(lProperty.first) + U32(lOffset);
    lValues += lProperty.second;
    lOffset += uint32_t(lProperty.second.size());
  }
  // The size field includes the padding. The document summary ends at 159 + 43 = 202 and is
  // rounded up to 204; a set that already ends on a multiple of 4 gets nothing.
  const uint32_t lSize = (lOffset + 3) & ~3u;
  std::string lSet = U32(lSize) + U32(uint32_t(aiProperties.size())) + lTable + lValues;
  lSet.resize(lSize, '\0');
  return lSet;
}

// Header for a stream with one set: 28 bytes up to and including the set count, then a 16-byte
// FMTID and a 4-byte offset, which puts the set at 48. Each further set would move that offset by
// 20. The final resize pads to 4096 but would also cut a longer stream, so the set must stay
// within 4048 bytes.
std::string ExpectedStream(const unsigned char* apFMTID, const std::string& aiSet) {
  std::string lStream = U16(0xFFFE) + U16(0) + U32(0x00020004) + std::string(16, '\0') + U32(1) + Bytes(apFMTID, 16) + U32(48);
  lStream += aiSet;
  lStream.resize(4096, '\0');
  return lStream;
}

// The properties are listed in the order in which they are stored, which is not the order of their
// ids: 18 comes before 12. The offsets follow this order, so moving an entry changes every offset
// between its old and new place.
std::string ExpectedSummary(const std::string& aiLastAuthor, std::vector<uint32_t>* aoOffsets) {
  return ExpectedStream(FMTID_SummaryInformation,
                        ExpectedSet({{1, U16(2) + U16(0) + U16(1252) + U16(0)},
                                     {4, U16(0x1E) + U16(0) + Lpstr("A Default libOrvo Author")},
                                     {8, U16(0x1E) + U16(0) + Lpstr(aiLastAuthor)},
                                     {18, U16(0x1E) + U16(0) + Lpstr("libOrvo 2.02.2203")},
                                     {12, U16(0x40) + U16(0) + U64(kFileTime)},
                                     {13, U16(0x40) + U16(0) + U64(kFileTime)},
                                     {19, U16(3) + U16(0) + U32(0)}},
                                    aoOffsets));
}

// Property 13 holds the part names and property 12 pairs a heading with the number of its parts,
// so the final 1 matches the single name "Feuil1". Property 12 takes 43 bytes: 4 for the type, 4
// for the count, 27 for the text variant and 8 for the number. The odd lengths 19 and 43 stay
// unpadded, so property 12 starts at 159, which is not a multiple of 4.
std::string ExpectedDocSummary(std::vector<uint32_t>* aoOffsets) {
  const std::string lBoolFalse = U16(0x0B) + U16(0) + U32(0);
  return ExpectedStream(
      FMTID_DocSummaryInformation,
      ExpectedSet({{1, U16(2) + U16(0) + U16(1252) + U16(0)},
                   {15, U16(0x1E) + U16(0) + Lpstr("", 3)},
                   {23, U16(3) + U16(0) + U32(0x000B270F)},
                   {11, lBoolFalse},
                   {16, lBoolFalse},
                   {19, lBoolFalse},
                   {22, lBoolFalse},
                   {13, U16(0x101E) + U16(0) + U32(1) + Lpstr("Feuil1")},
                   {12, U16(0x100C) + U16(0) + U32(2) + U16(0x1E) + U16(0) + Lpstr("Feuilles de calcul") + U16(3) +
                            U16(0) + U32(1)}},
                  aoOffsets));
}

}  // namespace

TEST(PropertySet, DefaultStreamsAreTheWorkbookLayoutByteForByte) {
  vtest::NoUnexpectedAssertions guard;
  CPropertySetStream lDoc(DocumentSummaryInformationIDToString);
  ctest::FillDefaultDocumentSummaryInformation(&lDoc);
  std::vector<uint32_t> lOffsets;
  const std::string lExpectedDoc = ExpectedDocSummary(&lOffsets);
  // Literal offsets check the helper too: if it and the library shared a mistake in the layout,
  // comparing the two streams would not show it.
  EXPECT_EQ(lOffsets, (std::vector<uint32_t>{80, 88, 100, 108, 116, 124, 132, 140, 159}));
  EXPECT_EQ(vtest::Hex(ctest::StreamBytes(&lDoc)), vtest::Hex(lExpectedDoc));
  EXPECT_EQ(lDoc.PropertySet0->GetSize(), 204u);
  // 4096 less the 48-byte header and the 204-byte set.
  EXPECT_EQ(lDoc.GetPaddingLength(), 3844u);
  // Full sizes, type field included. They add up to 122, which takes the set from 80 to 202 before
  // its padding.
  const unsigned lSizes[] = {8, 12, 8, 8, 8, 8, 8, 19, 43};
  for (unsigned i = 0; i < 9; i++) {
    EXPECT_EQ(lDoc.PropertySet0->GetPropertyOffset(i), lOffsets[i]) << i;
    EXPECT_EQ(lDoc.PropertySet0->GetProperty(i)->GetFullBinarySize(), lSizes[i]) << i;
  }

  // The summary stream stays 4096 bytes whatever the last author's length.
  for (const char* lUser : {"Unknown", "", "a-much-longer-user-name-of-the-race-office-pc"}) {
    SCOPED_TRACE(lUser);
    CPropertySetStream lSummary(SummaryInformationIDToString);
    ctest::FillDefaultSummaryInformation(&lSummary, lUser, kFileTime);
    // ExpectedSummary appends, so without this the second name's offsets would land behind those
    // of the first.
    lOffsets.clear();
    const std::string lExpected = ExpectedSummary(lUser, &lOffsets);
    EXPECT_EQ(vtest::Hex(ctest::StreamBytes(&lSummary)), vtest::Hex(lExpected));
    // A longer name enlarges the set, and the stream padding gives up as many bytes as the set
    // gains.
    EXPECT_EQ(lSummary.GetFullBinarySize(), 4096u);
    if (std::string(lUser) == "Unknown") {
      // For example, property 8 starts at 105 and takes 4 + 4 + 8 = 16 bytes for "Unknown", so
      // property 18 starts at 121. The last value ends at 179, which makes the set 180 bytes.
      EXPECT_EQ(lOffsets, (std::vector<uint32_t>{64, 72, 105, 121, 147, 159, 171}));
      EXPECT_EQ(lSummary.PropertySet0->GetSize(), 180u);
      EXPECT_EQ(lSummary.GetPaddingLength(), 3868u);
    }
  }
}

TEST(PropertySet, OutsideReadersSeeTheWorkbookProperties) {
  vtest::NoUnexpectedAssertions guard;
  CPropertySetStream lSummary(SummaryInformationIDToString), lDoc(DocumentSummaryInformationIDToString);
  ctest::FillDefaultSummaryInformation(&lSummary, "Chronometreur", kFileTime);
  ctest::FillDefaultDocumentSummaryInformation(&lDoc);
  // Just the two property streams are examined here, so zeros are enough for the Workbook stream.
  const std::string lContainer = ctest::WriteContainer({{"/Workbook", std::string(4096, '\0')},
                                                        {SUMMARYINFORMATION_STREAM_PATH, ctest::StreamBytes(&lSummary)},
                                                        {DOCUMENTSUMMARYINFORMATION_STREAM_PATH, ctest::StreamBytes(&lDoc)}});
  ASSERT_FALSE(lContainer.empty());
  vtest::TempDir lDir;
  const std::string lFile = lDir.File("book.xls");
  vtest::WriteFile(lFile, lContainer);

  int lStatus = -1;
  const std::string lOut = ctest::RunReferencePython(R"PY(
import sys, olefile
ole = olefile.OleFileIO(sys.argv[1], raise_defects=olefile.DEFECT_UNSURE)
m = ole.get_metadata()
print(m.author.decode('cp1252'))
print(m.last_saved_by.decode('cp1252'))
print(m.creating_application.decode('cp1252'))
print(m.codepage, m.codepage_doc)
print(m.security, m.version)
print(m.create_time.isoformat(), m.last_saved_time.isoformat())
print(m.company == b'', m.scale_crop, m.links_dirty, m.shared_doc, m.hlinks_changed)
)PY",
                                                         {lFile}, &lStatus);
  // In the expected text, 730895 is 0x000B270F in decimal, and the same time appears twice because
  // properties 12 and 13 were given the same value.
  ASSERT_EQ(lStatus, 0) << lOut;
  // 0x01D9A1B2C3D4E5F6 ticks of 100 ns since 1601.
  EXPECT_EQ(lOut,
            "A Default libOrvo Author\nChronometreur\nlibOrvo 2.02.2203\n1252 1252\n0 730895\n"
            "2023-06-18T07:01:54.590053 2023-06-18T07:01:54.590053\nTrue False False False False\n");

  // The skip comes after the olefile checks, so those still count on a machine without this tool.
  if (!ctest::HaveTool("file")) GTEST_SKIP() << "file is not installed";
  const std::string lMagic = vtest::RunCommand("file -b '" + lFile + "'", &lStatus);
  ASSERT_EQ(lStatus, 0);
  for (const char* lPart : {"Code page: 1252", "Author: A Default libOrvo Author", "Last Saved By: Chronometreur",
                            "Name of Creating Application: libOrvo 2.02.2203"})
    EXPECT_NE(lMagic.find(lPart), std::string::npos) << lPart << " in " << lMagic;
}

TEST(PropertySet, ChangingAPropertyMovesOnlyTheLaterOffsets) {
  vtest::NoUnexpectedAssertions guard;
  CPropertySetStream lDoc(DocumentSummaryInformationIDToString);
  ctest::FillDefaultDocumentSummaryInformation(&lDoc);
  CPropertySet* lSet = lDoc.PropertySet0;
  // The cast is not checked at run time. It relies on property 13 having been filled as a vector
  // of strings; the null check covers just a missing id.
  CTypedPropertyValue* lParts = static_cast<CTypedPropertyValue*>(lSet->FindProperty(13));
  ASSERT_NE(lParts, nullptr);
  EXPECT_EQ(std::string(lParts->GetString(0)), "Feuil1");
  // SetString returns the change in bytes and leaves the set's table as it was. The caller then
  // has to pass that change to OnPropertyResized, which moves the offsets, and afterwards call
  // PadToSize, which fits the stream padding to the new set size. In another order the padding
  // would be worked out from the old size.
  const int lChange = lParts->SetString("Resultats", 0, 0, false);  // 7 bytes -> 10 bytes
  EXPECT_EQ(lChange, 3);
  lSet->OnPropertyResized(lChange, lParts);
  lDoc.PadToSize(4096);
  // Property 13 keeps its own offset of 140, since it grows at its end. Property 12, the one value
  // stored after it, moves from 159 to 162.
  const uint32_t lExpected[] = {80, 88, 100, 108, 116, 124, 132, 140, 162};
  for (unsigned i = 0; i < 9; i++) EXPECT_EQ(lSet->GetPropertyOffset(i), lExpected[i]) << i;
  // The last value now ends at 162 + 43 = 205, so the set padding goes from 2 bytes to 3.
  EXPECT_EQ(lSet->GetSize(), 208u);  // 205 bytes, rounded to 4
  const std::string lBytes = ctest::StreamBytes(&lDoc);
  EXPECT_EQ(lBytes.size(), 4096u);
  // The set starts at 48 and property 13 at 140 within it; 8 more bytes skip its type and element
  // count. The 14 bytes compared are the 4-byte size and the 10 bytes of text with terminator.
  EXPECT_EQ(lBytes.substr(48 + 140 + 8, 14), U32(10) + "Resultats" + '\0');
  // Read back, the changed set gives the same values.
  CPropertySetStream lRead(nullptr);
  ASSERT_EQ(lRead.Parse(reinterpret_cast<const unsigned char*>(lBytes.data()), unsigned(lBytes.size())), VELKORERR_Success);
  EXPECT_STREQ(static_cast<CTypedPropertyValue*>(lRead.PropertySet0->FindProperty(13))->GetString(0), "Resultats");
  // Property 12 was moved by the change, so reading its second variant shows that the new offset
  // leads to the right bytes.
  EXPECT_EQ(static_cast<CTypedPropertyValue*>(lRead.PropertySet0->FindProperty(12))->GetVariantInt(VT_I4, 1), 1);
}

TEST(PropertySet, TypedValuesWriteTheirBytes) {
  vtest::NoUnexpectedAssertions guard;
  CTypedPropertyValue lParts(1252, 13);
  lParts.SetType(VT_VECTOR | VT_LPSTR);
  // Setting a vector type prepares one element whose size field is 0, with no terminator: 4 bytes
  // of type, 4 of count and 4 of size.
  EXPECT_EQ(lParts.GetFullBinarySize(), 12u);  // one empty string, count 1
  // The return value is the growth of the whole value. The size field was there already, so six
  // letters and a terminator add 7, taking 12 to 19.
  EXPECT_EQ(lParts.SetString("Feuil1", 0, 0, true), 7);
  EXPECT_EQ(Written(&lParts), U16(0x101E) + U16(0) + U32(1) + Lpstr("Feuil1"));
  EXPECT_EQ(lParts.GetFullBinarySize(), 19u);
  // Growing to index 2 appends two empty strings.
  EXPECT_EQ(lParts.SetString("abc", 0, 2, true), 4 + 4 + 4);
  // The skipped element 1 is stored as a bare size of 0, whereas "abc" is stored with its
  // terminator and size 4. The growth of 12 is two size fields of 4 plus those 4 bytes.
  EXPECT_EQ(Written(&lParts), U16(0x101E) + U16(0) + U32(3) + Lpstr("Feuil1") + U32(0) + Lpstr("abc"));
  EXPECT_EQ(std::string(lParts.GetString(2)), "abc");
  // An element of size 0 has no terminator in the stream, yet it reads as an empty string.
  EXPECT_EQ(std::string(lParts.GetString(1)), "");

  CTypedPropertyValue lCompany(1252, 15);
  lCompany.SetType(VT_LPSTR);
  // The second argument asks for extra zero bytes after the terminator. The empty text thus goes
  // from size 0 to 1 + 3 = 4, which keeps the whole value at a multiple of 4.
  EXPECT_EQ(lCompany.SetString("", 3, 0, false), 4);
  EXPECT_EQ(Written(&lCompany), U16(0x1E) + U16(0) + U32(4) + std::string(4, '\0'));

  CTypedPropertyValue lCodePage(1252, 1);
  // SetType also returns the change in size. A 2-byte number counts as 4, since two bytes of
  // padding follow it; the file time below adds 8.
  EXPECT_EQ(lCodePage.SetType(VT_I2), 4);
  lCodePage.SetShort(1252);
  EXPECT_EQ(vtest::Hex(Written(&lCodePage)), "02000000e4040000");

  CTypedPropertyValue lFlag(1252, 11);
  lFlag.SetType(VT_BOOL);
  // A flag is stored in 2 bytes with 2 of padding, so the value takes 8 bytes with its type.
  lFlag.SetInt8(0);
  EXPECT_EQ(vtest::Hex(Written(&lFlag)), "0b00000000000000");

  CTypedPropertyValue lTime(1252, 12);
  EXPECT_EQ(lTime.SetType(VT_FILETIME), 8);
  lTime.SetInt64(kFileTime);
  EXPECT_EQ(lTime.GetInt64(), kFileTime);

  // UTF-8 in, Windows-1252 stored, UTF-8 out.
  CTypedPropertyValue lAuthor(1252, 4);
  lAuthor.SetType(VT_LPSTR);
  // Each accented letter is two bytes in UTF-8 and one in Windows-1252. The stored size is
  // therefore 11 with the terminator, not 13, and sizes cannot be taken from the length of the
  // input.
  lAuthor.SetString("Equipe \xC3\xA9t\xC3\xA9", 0, 0, false);
  EXPECT_EQ(Written(&lAuthor), U16(0x1E) + U16(0) + Lpstr("Equipe \xE9t\xE9"));
  EXPECT_EQ(std::string(lAuthor.GetString(0)), "Equipe \xC3\xA9t\xC3\xA9");

  CTypedPropertyValue lHeadings(1252, 12);
  lHeadings.SetType(VT_VECTOR | VT_VARIANT);
  // Each variant carries a type of its own, given by the first argument. The last argument lets
  // the vector grow, which index 1 below needs because one element exists so far.
  lHeadings.SetVariantString(VT_LPSTR, "Feuilles de calcul", 0, true);
  lHeadings.SetVariantInt(VT_I4, 1, 1, true);
  EXPECT_EQ(lHeadings.GetVariantInt(VT_I4, 1), 1);
  // Element 1 exists by now, so its value can be replaced without permission to grow, and the
  // total stays at 43 bytes.
  lHeadings.SetVariantInt(VT_I4, 2, 1, false);
  EXPECT_EQ(lHeadings.GetVariantInt(VT_I4, 1), 2);
  EXPECT_EQ(lHeadings.GetFullBinarySize(), 43u);
  // A new type drops every element but the one it prepares.
  lHeadings.SetType(VT_VECTOR | VT_VARIANT);
  // The one element left is an empty variant: four zero bytes for its type field and no value
  // behind them.
  EXPECT_EQ(Written(&lHeadings), U16(0x100C) + U16(0) + U32(1) + U32(0));
}

TEST(PropertySet, WrongTypedAccessIsReportedAndHarmless) {
  vtest::NoUnexpectedAssertions guard;
  // Allow takes the text of an assertion's condition. Those listed are expected from the wrong
  // accesses below; others still fail the test.
  guard.Allow("0");
  guard.Allow("aiIndex < ciCodePageStrings.count()");
  guard.Allow("cibVector");
  guard.Allow("aiIndex < ciVariantData.count()");
  CTypedPropertyValue lText(1252, 2);
  lText.SetType(VT_LPSTR);
  // A getter that does not fit the stored type gives 0, and the setter below leaves the text value
  // untouched: its size stays 8, 4 for the type and 4 for the empty string's size field.
  EXPECT_EQ(lText.GetShort(), 0);
  EXPECT_EQ(lText.GetInt32(), 0);
  EXPECT_EQ(lText.GetInt64(), 0u);
  lText.SetInt32(5);
  EXPECT_EQ(lText.GetFullBinarySize(), 8u);
  // An index past the end gives an empty string rather than null, so callers can use the result
  // directly.
  EXPECT_STREQ(lText.GetString(3), "");
  // Returning 0 reports that the size did not change, so a caller that passes the result on to
  // OnPropertyResized moves nothing.
  EXPECT_EQ(lText.SetString("x", 0, 1, false), 0);
  EXPECT_EQ(lText.SetString("x", 0, 1, true), 0);  // not a vector: nothing grows
  EXPECT_EQ(lText.GetVariantInt(VT_I4, 0), 0);
  EXPECT_EQ(lText.GetFullBinarySize(), 8u);
  CTypedPropertyValue lOther(1252, 2);
  // An unsupported type is told apart from a successful change by -1, which must not be passed on
  // as a size difference.
  EXPECT_EQ(lOther.SetType(0x0047), -1);  // not a supported type
  EXPECT_TRUE(guard.Log().Contains("Unsupported Property Type"));
}

TEST(PropertySet, StreamsReadBackAndWriteTheSameBytes) {
  vtest::NoUnexpectedAssertions guard;
  CPropertySetStream lDoc(DocumentSummaryInformationIDToString);
  ctest::FillDefaultDocumentSummaryInformation(&lDoc);
  CPropertySetStream lSummary(SummaryInformationIDToString);
  ctest::FillDefaultSummaryInformation(&lSummary, "Unknown", kFileTime);
  for (CPropertySetStream* lStream : {&lDoc, &lSummary}) {
    const std::string lBytes = ctest::StreamBytes(lStream);
    CPropertySetStream lRead(nullptr);
    ASSERT_EQ(lRead.Parse(reinterpret_cast<const unsigned char*>(lBytes.data()), unsigned(lBytes.size())),
              VELKORERR_Success);
    // The whole 4096 bytes are compared, so the order of the properties, both paddings and the
    // header must survive the round trip as well as the values.
    EXPECT_EQ(ctest::StreamBytes(&lRead), lBytes);
    EXPECT_EQ(lRead.PropertySet0->GetCodePage(), 1252);
  }
  CPropertySetStream lRead(nullptr);
  const std::string lBytes = ctest::StreamBytes(&lSummary);
  ASSERT_EQ(lRead.Parse(reinterpret_cast<const unsigned char*>(lBytes.data()), unsigned(lBytes.size())), VELKORERR_Success);
  EXPECT_STREQ(static_cast<CTypedPropertyValue*>(lRead.PropertySet0->FindProperty(4))->GetString(0),
               "A Default libOrvo Author");
  // Property 13 is a time in this stream but a list of names in the document summary. An id has
  // meaning just together with its set, and the cast has to match.
  EXPECT_EQ(static_cast<CTypedPropertyValue*>(lRead.PropertySet0->FindProperty(13))->GetInt64(), kFileTime);
}

TEST(PropertySet, TwoSetsAndUnknownTypesSurviveAReadAndAWrite) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("dataSize == 0");
  // Set 0: code page, a VT_LPWSTR, a VT_CY and a VT_BLOB, all kept as raw bytes.
  std::vector<uint32_t> lOffsets0, lOffsets1;
  // The size 3 counts characters, terminator included, so six bytes follow it and the value takes
  // 14.
  const std::string lLpwstr = U16(0x1F) + U16(0) + U32(3) + U16('a') + U16('b') + U16(0);
  const std::string lCy = U16(0x06) + U16(0) + U64(123456);
  const std::string lBlob = U16(0x41) + U16(0) + U32(3) + "xyz";
  // The values start at 40, 48, 62 and 74, and the last ends at 85, which is padded to 88. An
  // unknown type gives no length that can be relied on, so its bytes run up to the next offset;
  // the last one therefore also takes the 3 padding bytes.
  const std::string lSet0 =
      ExpectedSet({{1, U16(2) + U16(0) + U16(1252) + U16(0)}, {2, lLpwstr}, {3, lCy}, {4, lBlob}}, &lOffsets0);
  // Set 1 (user-defined properties): a dictionary first, then a text.
  const std::string lDictionary = U32(1) + U32(2) + U32(5) + std::string("Race") + '\0';
  // The dictionary under id 0 has no type field: it begins with its entry count, then gives an id,
  // a length and a name. Read like the other values, its count of 1 would be taken for a type.
  const std::string lSet1 = ExpectedSet({{0, lDictionary}, {1, U16(2) + U16(0) + U16(1252) + U16(0)},
                                         {2, U16(0x1E) + U16(0) + Lpstr("24h")}},
                                        &lOffsets1);
  // Two sets need two FMTID and offset pairs, so the first set starts at 28 + 2 * 20 = 68. The
  // second follows directly at 68 + 88 = 156.
  std::string lStream = U16(0xFFFE) + U16(0) + U32(0x00020004) + std::string(16, '\0') + U32(2) +
                        Bytes(FMTID_DocSummaryInformation, 16) + U32(68) + Bytes(FMTID_UserDefinedProperties, 16) +
                        U32(uint32_t(68 + lSet0.size()));
  lStream += lSet0 + lSet1 + std::string(100, '\0');
  CPropertySetStream lRead(DocumentSummaryInformationIDToString);
  ASSERT_EQ(lRead.Parse(reinterpret_cast<const unsigned char*>(lStream.data()), unsigned(lStream.size())),
            VELKORERR_Success);
  ASSERT_NE(lRead.PropertySet1, nullptr);
  EXPECT_EQ(lRead.GetNumPropertySets(), 2u);
  // What remains after the end of the second set counts as stream padding.
  EXPECT_EQ(lRead.GetPaddingLength(), 100u);
  EXPECT_EQ(Written(lRead.PropertySet0->FindProperty(2)), lLpwstr);
  EXPECT_EQ(Written(lRead.PropertySet0->FindProperty(3)), lCy);
  // The last unknown value runs to the set's end, its padding included.
  EXPECT_EQ(Written(lRead.PropertySet0->FindProperty(4)), lBlob + std::string(lSet0.size() - lOffsets0[3] - lBlob.size(), '\0'));
  EXPECT_STREQ(static_cast<CTypedPropertyValue*>(lRead.PropertySet1->FindProperty(2))->GetString(0), "24h");
  // The dictionary is read only: the stream without it writes back whole except for its bytes.
  guard.Allow("0");
  guard.Allow("(apBuffer->GetUsefulLength()-len) == GetFullBinarySize()");
  guard.Allow("liShouldHaveWritten - liWrittenLength < 4");
  CBuffer lOut(0);
  // Writes set 0 by itself, so the dictionary in set 1 plays no part in this comparison.
  lRead.PropertySet0->Write(&lOut);
  EXPECT_EQ(ctest::ToString(&lOut), lSet0);
}

TEST(PropertySet, UnicodeStringsCountBytes) {
  vtest::NoUnexpectedAssertions guard;
  // A set of code page 1200: Size counts the bytes of the UTF-16 text and its terminator.
  std::vector<uint32_t> lOffsets;
  const std::string lText = U16('T') + U16('o') + U16('u') + U16('r') + U16(0);  // 10 bytes, padded to 12
  // The size field says 10, but 12 bytes follow it: the two bytes of padding are not counted. The
  // text can be decoded only with the code page from property 1, and the number in property 3
  // shows that reading goes on correctly behind the padded text.
  const std::string lSet = ExpectedSet({{1, U16(2) + U16(0) + U16(1200) + U16(0)},
                                        {2, U16(0x1E) + U16(0) + U32(10) + lText + U16(0)},
                                        {3, U16(3) + U16(0) + U32(77)}},
                                       &lOffsets);
  // A set can be parsed without a stream around it; the buffer then starts at the set's size field
  // rather than at the stream header.
  CPropertySet lRead(nullptr, nullptr);
  ASSERT_EQ(lRead.Parse(reinterpret_cast<const unsigned char*>(lSet.data()), unsigned(lSet.size())), VELKORERR_Success);
  EXPECT_EQ(lRead.GetCodePage(), 1200);
  EXPECT_STREQ(static_cast<CTypedPropertyValue*>(lRead.FindProperty(2))->GetString(0), "Tour");
  EXPECT_EQ(static_cast<CTypedPropertyValue*>(lRead.FindProperty(3))->GetInt32(), 77);

  CTypedPropertyValue lValue(1200, 2);
  lValue.SetType(VT_LPSTR);
  // On writing, four letters and the terminator make five 16-bit units, hence size 10, and the
  // value pads itself to 12. Text in code page 1252 gets no such padding.
  lValue.SetString("Tour", 0, 0, false);
  EXPECT_EQ(Written(&lValue), U16(0x1E) + U16(0) + U32(10) + lText + U16(0));
  EXPECT_STREQ(lValue.GetString(0), "Tour");
}

TEST(PropertySet, PaddingNeverGoesNegative) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("linNumPaddingBytes>0");
  CPropertySetStream lDoc(DocumentSummaryInformationIDToString);
  ctest::FillDefaultDocumentSummaryInformation(&lDoc);
  // 100 - 252 would be negative, and as an unsigned length it would become huge. The padding is
  // set to 0 instead, the assertion is logged and the stream keeps its full 252 bytes.
  lDoc.PadToSize(100);  // smaller than the set itself
  EXPECT_EQ(lDoc.GetPaddingLength(), 0u);
  EXPECT_EQ(lDoc.GetFullBinarySize(), 48u + 204u);
  EXPECT_TRUE(guard.Log().HasAssertion("linNumPaddingBytes>0"));
  // The exact fit: 48 + 204 leaves no padding at all.
  lDoc.PadToSize(252);
  EXPECT_EQ(ctest::StreamBytes(&lDoc).size(), 252u);
  // Padding is worked out anew on each call, so the stream can go back to 4096 after a smaller
  // size.
  lDoc.PadToSize(4096);
  EXPECT_EQ(ctest::StreamBytes(&lDoc).size(), 4096u);

  CPropertySet lEmpty(nullptr, nullptr);
  CBuffer lOut(0);
  // Without properties just the size and count fields remain.
  EXPECT_EQ(lEmpty.GetFullBinarySize(), 8u);
}

TEST(PropertySet, DumpsShowHeaderSetsAndPadding) {
  vtest::NoUnexpectedAssertions guard;
  CPropertySetStream lDoc(DocumentSummaryInformationIDToString);
  ctest::FillDefaultDocumentSummaryInformation(&lDoc);
  CBuffer lHex(0);
  ASSERT_EQ(lDoc.DumpHex(&lHex, 0), VELKORERR_Success);
  const std::string lText = ctest::ToString(&lHex);
  // Searching backwards from position 0 can match only there, so this checks that the dump begins
  // with the header.
  EXPECT_EQ(lText.rfind("  StreamHeader: fe ff 00 00 04 00 02 00 ", 0), 0u) << lText;
  EXPECT_NE(lText.find("    Size: 204\n    NumProperties: 9\n"), std::string::npos);
  // The first table entry: id 1 at offset 0x50, which is 80, behind nine entries.
  EXPECT_NE(lText.find("    IdentifierAndOffset: 01 00 00 00 50 00 00 00 \n"), std::string::npos);
  EXPECT_NE(lText.find("    Property: 02 00 00 00 e4 04 00 00 \n"), std::string::npos);
  // The values end at 202 and the set at 204. This padding belongs to the set and is counted in
  // its size, unlike the stream padding below.
  EXPECT_NE(lText.find("  PropertySetPadding: 2 '0' bytes\n"), std::string::npos);
  EXPECT_NE(lText.find("  PropertySetStreamPadding: 3844 '0' bytes\n"), std::string::npos);

  CXmlDocument lDocument;
  CXmlElement* lRoot = lDocument.createElement("DocumentSummaryInformation");
  lDocument.documentElement(lRoot);
  ASSERT_EQ(lDoc.DumpXml(lRoot, 0), VELKORERR_Success);
  CBuffer lXml(0);
  lDocument.dump(&lXml, false, 0);
  const std::string lOut = ctest::ToString(&lXml);
  // The expected pieces stop before the end of their elements, so attributes that come later do
  // not matter. Offset 140 and the two padding counts are the same as in the layout test.
  for (const char* lPart :
       {"<header ByteOrder=\"0xfffe\" Version=\"0x0\" SystemIdentifier=\"0x20004\" "
        "CLSID=\"0x00000000000000000000000000000000\" NumPropertySets=\"1\" "
        "FMTID0=\"0x02d5cdd59c2e1b10939708002b2cf9ae\"",
        "<PropertySet Size=\"204\" NumProperties=\"9\">",
        "<IdentifierAndOffset ID=\"13\" Offset=\"140\" IDToString=\"GKPIDDSI_DOCPARTS\"",
        "<TypedPropertyValue Type=\"0x2\" Padding=\"0\" valShort=\"1252\"",
        "<CodePageString value=\"Feuil1\"", "<PropertySetPadding numZeroBytes=\"2\"",
        "<PropertySetStreamPadding numZeroBytes=\"3844\""})
    EXPECT_NE(lOut.find(lPart), std::string::npos) << lPart << "\n" << lOut;
}

// Hostile streams: every one is refused or read within its bytes; none reads past them.
TEST(PropertySet, HostileStreamsAreRefused) {
  CPropertySetStream lDoc(DocumentSummaryInformationIDToString);
  ctest::FillDefaultDocumentSummaryInformation(&lDoc);
  const std::string lGood = ctest::StreamBytes(&lDoc);
  // memcpy allows positions that are not multiples of 4, such as the count at 159 + 4. It stores
  // the number in the machine's own byte order, so the cases rely on a little-endian machine.
  auto Put32 = [](std::string* b, size_t at, uint32_t v) { memcpy(&(*b)[at], &v, 4); };
  const size_t kSet = 48;
  // The text is more than a label: the loop below compares it to decide which cases have to be
  // refused, so a renamed case may be held to another rule.
  struct Case {
    const char* what;
    std::function<void(std::string*)> change;
  };
  // Positions are relative to the set: 4 is the property count, 88 the text of property 15, 140
  // the vector of names and 159 the vector of variants. Adding 4 to a value's position skips its
  // type and reaches its size or count. At 159 + 8 the first variant's type begins; 0x0C makes it
  // a variant again, and 0x10 in its high byte sets the vector flag.
  const Case lCases[] = {
      {"property count beyond the set", [&](std::string* b) { Put32(b, kSet + 4, 0x7FFFFFFF); }},
      {"set size beyond the stream", [&](std::string* b) { Put32(b, kSet, 0xFFFFFF00u); }},
      {"set size below its table", [&](std::string* b) { Put32(b, kSet, 4); }},
      {"string size beyond the set", [&](std::string* b) { Put32(b, kSet + 88 + 4, 0xFFFFFFF0u); }},
      {"vector count beyond the set", [&](std::string* b) { Put32(b, kSet + 140 + 4, 0x40000000); }},
      {"variant count beyond the set", [&](std::string* b) { Put32(b, kSet + 159 + 4, 0xFFFFFFFFu); }},
      {"variant inside a variant", [&](std::string* b) { (*b)[kSet + 159 + 8] = 0x0C; }},
      {"vector inside a variant", [&](std::string* b) { (*b)[kSet + 159 + 9] = 0x10; }},
      {"unknown value whose next offset goes back", [&](std::string* b) {
         (*b)[kSet + 80] = 0x47;  // the code page becomes an unsupported type
         // The second table entry starts at 16, so its offset field is at 20. With the next offset
         // at 2, the length of the unknown value at 80 would come out negative.
         Put32(b, kSet + 20, 2);  // and the next property's offset lies before it
       }},
      {"unknown value whose next offset is beyond the set", [&](std::string* b) {
         (*b)[kSet + 80] = 0x47;
         // Here the length would reach far past the 204-byte set if it were not checked against
         // the set's end.
         Put32(b, kSet + 20, 0x00FFFFFF);
       }},
      {"two sets announced, one there", [&](std::string* b) { Put32(b, 24, 2); }},
      {"no set", [&](std::string* b) { Put32(b, 24, 0); }},
      {"byte order", [&](std::string* b) { (*b)[0] = 0; }},
  };
  for (const Case& lCase : lCases) {
    SCOPED_TRACE(lCase.what);
    vtest::LogCapture lLog;
    std::string lBytes = lGood;
    lCase.change(&lBytes);
    // 48 + 204 = 252. With the stream padding gone, a read past the set also leaves the input and
    // cannot land unnoticed in zeros.
    lBytes.resize(252);  // the sets and nothing after them
    // A copy on the heap of exactly these bytes, so that the sanitizer sees any read beyond them.
    std::vector<unsigned char> lExact(lBytes.begin(), lBytes.end());
    CPropertySetStream lRead(DocumentSummaryInformationIDToString);
    const VELKORERR lResult = lRead.Parse(lExact.data(), unsigned(lExact.size()));
    // These cases have to fail. The others may be refused or may fall back to keeping the damaged
    // value as raw bytes, in which case the stream must come out as it went in.
    if (std::string(lCase.what).find("unknown value") == 0 || std::string(lCase.what) == "two sets announced, one there" ||
        std::string(lCase.what) == "no set" || std::string(lCase.what) == "byte order") {
      EXPECT_NE(lResult, VELKORERR_Success);
    } else if (lResult == VELKORERR_Success) {
      // Read as an unknown value: written back unchanged.
      EXPECT_EQ(ctest::StreamBytes(&lRead), lBytes);
    }
    // A damaged count can announce over a billion elements; the limit makes sure that the reader
    // gives up early and does not log once per element.
    EXPECT_LT(lLog.Lines().size(), 20u);
  }
  // Every truncation of a valid stream.
  for (size_t lCut = 0; lCut < 252; lCut++) {
    vtest::LogCapture lLog;
    // The vector has exactly lCut bytes. At 0 its data pointer may be null, so an empty input must
    // be refused before anything is read.
    std::vector<unsigned char> lExact(lGood.begin(), lGood.begin() + long(lCut));
    CPropertySetStream lRead(DocumentSummaryInformationIDToString);
    // Even cuts at 250 and 251, which remove nothing but set padding, are refused, because the
    // set's size field still says 204.
    EXPECT_NE(lRead.Parse(lExact.data(), unsigned(lExact.size())), VELKORERR_Success) << lCut;
  }
}
