// The shared string table with its index, split into CONTINUE records past one record's payload,
// and the record parser.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "BiffRecordKit.h"
#include "CRecordParser.h"
#include "CSST.h"
#include "CXlsBinWorkbook.h"
#include "VelkorTest.h"
#include "WorkbookOracleUtil.h"

using biffkit::FromHex;
using biffkit::Written;
using vtest::Hex;

namespace {

// The pointer goes into the string's own buffer, so it lasts as long as the string does; a
// temporary passed here lives only to the end of the full expression.
const unsigned char* Bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Builds the 4-byte header by hand, type and then payload size, both low byte first. The size
// keeps only 16 bits, so a payload must stay within 65535 bytes. Record(0x003C, "") gives 3c 00 00
// 00.
std::string Record(uint16_t type, const std::string& payload) {
  std::string out;
  out += char(type & 0xFF);
  out += char(type >> 8);
  out += char(payload.size() & 0xFF);
  out += char(payload.size() >> 8);
  return out + payload;
}

// Distinct texts of mixed scripts: ASCII names, accented Latin, Cyrillic, CJK and Greek.
std::string MixedText(unsigned i) {
  static const char* const kParts[] = {"\xC3\x89quipe ", "\xD0\x9A\xD0\xBE\xD0\xBC\xD0\xB0\xD0\xBD\xD0\xB4\xD0\xB0 ",
                                       "\xE8\xBD\xA6\xE9\x98\x9F ", "Team ", "N\xC2\xB0 ", "\xCE\x9F\xCE\xBC\xCE\xAC\xCE\xB4\xCE\xB1 "};
  // The number keeps the texts distinct: the table shares equal strings, and a shared one would
  // make the list read back shorter than the list put in.
  std::string text = kParts[i % 6] + std::to_string(i);
  // Each seventh text grows by 40 to 129 letters, so string lengths vary and record ends fall at
  // differing places within the strings.
  if (i % 7 == 0) text += std::string(40 + i % 90, 'x');
  return text;
}

// Reads a written table back through the parser: the strings' texts and the bytes taken.
std::vector<std::string> ReadBack(const std::string& written, unsigned* length) {
  CRecordParser parser;
  CRecord* record = nullptr;
  EXPECT_EQ(parser.Parse(Bytes(written), unsigned(written.size()), &record, length), 0);
  std::unique_ptr<CRecord> owned(record);
  std::vector<std::string> texts;
  // A null record or one of another class gives an empty list, so the caller's comparison fails
  // instead of the test crashing.
  CSST* sst = dynamic_cast<CSST*>(record);
  if (!sst) return texts;
  for (auto it = sst->ciStrings.begin(); it != sst->ciStrings.end(); ++it) texts.push_back((*it)->GetText(RGBUTF8_AUTO));
  return texts;
}

}  // namespace

TEST(SharedStrings, ThreeCellTextsGiveTwoStrings) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("0");  // SST and EXTSST growth is no other record's change
  CSST sst;
  for (const char* t : {"A", "B", "A"}) sst.AddString(t);
  // The payload is 0x10 = 16 bytes: total 3, unique 2, then two strings of 4 bytes each (2-byte
  // length, flags byte, one character). The second "A" raises only the total.
  EXPECT_EQ(Hex(Written(&sst)), "fc001000" "03000000" "02000000" "01000041" "01000042");

  CXlsBinWorkbook wb;
  uint32_t isst[3];
  for (int i = 0; i < 3; i++) wb.AddSharedString(i == 1 ? "B" : "A", RGBUTF8_AUTO, &isst[i]);
  EXPECT_EQ(isst[0], 0u);
  EXPECT_EQ(isst[1], 1u);
  EXPECT_EQ(isst[2], 0u);
  CSST* table = wb.GetGlobalsSubstream()->GetSST();
  EXPECT_EQ(table->cstTotal, 3u);
  EXPECT_EQ(table->cstUnique, 2u);
  CExtSST* ext = wb.GetGlobalsSubstream()->GetExtSST();
  EXPECT_EQ(ext->dsst, 8);
  ASSERT_EQ(ext->rgISSTInf.count(), 1u);
  // 12 is the 4-byte record header plus the two 4-byte counts, which is where the first string
  // starts; ib holds the same place counted from the start of the globals substream.
  EXPECT_EQ(ext->GetISSTInf(0)->cbOffset, 12);
  EXPECT_EQ(ext->GetISSTInf(0)->ib, wb.GetGlobalsSubstream()->Find(RecordType_SST).GetOffset() + 12);
  EXPECT_TRUE(xlsoracle::CheckPositions(xlsoracle::WorkbookStream(wb)).empty());
}

TEST(SharedStrings, TextBeyondAsciiIsStoredWide) {
  vtest::NoUnexpectedAssertions guard;
  CSST sst;
  sst.AddString("caf\xC3\xA9");
  CXLUnicodeRichExtendedString* s = sst.ciStrings.front();
  EXPECT_EQ(s->GetFlags(), 1);
  // A 2-byte length and a flags byte, then four characters of two bytes: 11 bytes. One character
  // beyond ASCII makes the whole string wide, the letters c, a and f included.
  EXPECT_EQ(s->GetFullBinarySize(), 3u + 2 * 4);
  EXPECT_STREQ(s->GetText(RGBUTF8_AUTO), "caf\xC3\xA9");
}

TEST(SharedStrings, IndexBucketsFollowTheTable) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("0");
  CXlsBinWorkbook wb;
  CExtSST* ext = wb.GetGlobalsSubstream()->GetExtSST();
  struct Step {
    unsigned strings;
    unsigned dsst;
    unsigned entries;
  };
  // The values fit dsst = max(8, strings / 128 + 1), with entries = strings / dsst rounded up.
  // 1023 strings give 8 and 128 entries; one more gives 9, and 1024 / 9 rounds up to 114.
  const std::vector<Step> steps = {{8, 8, 1}, {9, 8, 2}, {1023, 8, 128}, {1024, 9, 114}, {1152, 10, 116}};
  unsigned added = 0;
  for (const Step& step : steps) {
    // The count carries over from step to step, so one workbook grows through all sizes and the
    // index has to be rebuilt whenever dsst changes.
    for (; added < step.strings; added++) {
      uint32_t isst = 0;
      wb.AddSharedString(("s" + std::to_string(added)).c_str(), RGBUTF8_AUTO, &isst);
      ASSERT_EQ(isst, added);
    }
    SCOPED_TRACE(step.strings);
    EXPECT_EQ(ext->dsst, step.dsst);
    EXPECT_EQ(ext->rgISSTInf.count(), step.entries);
    if (step.strings == 9) {
      // The second bucket starts after the first eight strings ("s0" to "s7": 5 bytes each).
      EXPECT_EQ(ext->GetISSTInf(1)->cbOffset, 12 + 8 * 5);
    }
    const std::vector<std::string> errors = xlsoracle::CheckPositions(xlsoracle::WorkbookStream(wb));
    // The message after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(errors.empty()) << errors.front();
  }
}

TEST(SharedStrings, ExtSSTWithAByteLeftOver) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("dataSize == 0");
  CExtSST ext;
  // After the 2-byte dsst comes one 8-byte entry: ib 0x10 = 16, cbOffset 0x0c = 12, reserved 0.
  // The last byte is too short for another entry; it is reported, yet the result stays 0.
  EXPECT_EQ(biffkit::ParseExact(&ext, FromHex("0800 10000000 0c00 0000 ff")), 0);
  EXPECT_EQ(ext.rgISSTInf.count(), 1u);
  EXPECT_EQ(ext.GetISSTInf(0)->ib, 16u);
  EXPECT_EQ(guard.Log().Count("Assertion failed (dataSize == 0)"), 1u);
  EXPECT_EQ(biffkit::Xml(&ext), "<ExtSST dsst=\"8\"><ISSTInf ib=\"16\" cbOffset=\"12\" reserved=\"0x0\"/></ExtSST>");
}

TEST(SharedStrings, LargeTablesSplitIntoContinueRecords) {
  vtest::NoUnexpectedAssertions guard;
  struct Case {
    const char* name;
    unsigned count;
    std::function<std::string(unsigned)> text;
  };
  const std::vector<Case> cases = {
      {"ASCII past one record", 700, [](unsigned i) { return "Team number " + std::to_string(i); }},
      {"mixed scripts past 65535 bytes", 2000, MixedText},
      {"one string longer than a record", 1, [](unsigned) { return std::string(20000, 'z'); }},
      {"wide string longer than a record", 1,
       [](unsigned) {
         std::string t;
         // The letter takes two bytes in UTF-8 and two in the wide form, so 9000 of them need
         // 18000 bytes of characters, more than two full payloads of 8224.
         for (int i = 0; i < 9000; i++) t += "\xD0\x96";
         return t;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CSST sst;
    std::vector<std::string> texts;
    for (unsigned i = 0; i < c.count; i++) {
      texts.push_back(c.text(i));
      sst.AddString(texts.back().c_str());
    }
    const std::string written = Written(&sst);
    EXPECT_EQ(written.size(), sst.GetFullBinarySize());
    // 8228 is the 4-byte header plus a full payload of 8224, so a larger result proves that the
    // table was split.
    EXPECT_GT(written.size(), 8228u);
    // Every header says its payload exactly, none above the limit; CONTINUE records follow the SST.
    const std::vector<xlsoracle::Rec> recs = xlsoracle::Records(written);
    size_t total = 0;
    for (size_t i = 0; i < recs.size(); i++) {
      EXPECT_EQ(recs[i].type, i == 0 ? RecordType_SST : RecordType_Continue);
      EXPECT_LE(recs[i].payload.size(), 8224u);
      total += 4 + recs[i].payload.size();
    }
    EXPECT_EQ(total, written.size());
    EXPECT_LE(sst.GetLargestPayload(), 8224u);
    // The helper and the library's own parser each decode the bytes, so a mistake shared by the
    // library's writer and parser would still show here.
    EXPECT_EQ(xlsoracle::SharedStrings(written), texts);
    unsigned length = 0;
    EXPECT_EQ(ReadBack(written, &length), texts);
    EXPECT_EQ(length, written.size());
    // What is read back writes the same bytes.
    CRecordParser parser;
    CRecord* again = nullptr;
    parser.Parse(Bytes(written), unsigned(written.size()), &again, nullptr);
    std::unique_ptr<CRecord> owned(again);
    EXPECT_EQ(Written(again), written);
    // Each string starts where the table says, counting the CONTINUE headers.
    for (unsigned i = 0; i < c.count; i += 97) {
      unsigned offset = 0;
      // The return value counts from the SST header through all records written before the string;
      // offset counts from the header of the record that holds it. Their difference is therefore
      // the start of that record: 0 for the SST, otherwise a CONTINUE header.
      const unsigned pos = sst.GetStringPosition(i, &offset);
      const unsigned recordStart = pos - offset;
      EXPECT_TRUE(recordStart == 0 || biff::U16(Bytes(written) + recordStart) == RecordType_Continue);
      // A string starts with its 2-byte character count, so reading that count at pos proves that
      // the position is exact.
      EXPECT_EQ(biff::U16(Bytes(written) + pos), sst.ciStrings.at(i)->GetNumChars());
    }
  }
}

TEST(SharedStrings, SplitCharactersRepeatTheirFlagsByte) {
  vtest::NoUnexpectedAssertions guard;
  CSST sst;
  // Filler so that the next string's characters cross the end of the SST record.
  sst.AddString(std::string(8224 - 8 - 3 - 10, 'f').c_str());
  // The counts (8 bytes) and the filler (3 + 8203) take 8214 of the 8224 bytes, which leaves 10
  // for the start of this string.
  sst.AddString("\xD0\x96\xD0\x96\xD0\x96\xD0\x96\xD0\x96\xD0\x96\xD0\x96\xD0\x96");  // eight wide characters
  sst.AddString("after");
  const std::string written = Written(&sst);
  const std::vector<xlsoracle::Rec> recs = xlsoracle::Records(written);
  ASSERT_EQ(recs.size(), 2u);
  // Header (3 bytes) and 3 characters (6 bytes) fill the SST but for one byte, too few for a wide
  // character; the CONTINUE starts with a flags byte 01 and the 5 remaining characters.
  EXPECT_EQ(recs[0].payload.size(), 8223u);
  EXPECT_EQ(uint8_t(recs[1].payload[0]), 0x01);
  EXPECT_EQ(recs[1].payload.substr(1, 10), std::string("\x16\x04\x16\x04\x16\x04\x16\x04\x16\x04", 10));
  EXPECT_EQ(xlsoracle::SharedStrings(written)[1], "\xD0\x96\xD0\x96\xD0\x96\xD0\x96\xD0\x96\xD0\x96\xD0\x96\xD0\x96");
  unsigned offset = 0;
  // The whole SST record takes 4 + 8223 bytes; then come the CONTINUE header (4), the repeated
  // flags byte and five wide characters (1 + 10). The third string starts right after them, 15
  // bytes into its record.
  EXPECT_EQ(sst.GetStringPosition(2, &offset), 4 + 8223 + 4 + 11u);
  EXPECT_EQ(offset, 4u + 11);
}

TEST(SharedStrings, ReadsWidthChangesAndRefusesCutStrings) {
  vtest::NoUnexpectedAssertions guard;
  struct Case {
    const char* name;
    std::string bytes;
    int result;
    std::vector<std::string> texts;
  };
  // Both counts say two strings, though some cases hold only one and still expect result 0: the
  // table may end early as long as it ends between strings.
  const std::string counts = FromHex("02000000 02000000");
  // In the first case four characters are due: "ab" comes as single bytes, then the CONTINUE opens
  // with flags 01, so e900 and 2d4e are wide. Only a break within characters adds such a flags
  // byte; the rich runs of the fourth case go on without one.
  const std::vector<Case> cases = {
      {"8-bit then 16-bit characters",
       Record(0x00FC, counts + FromHex("0400 00 6162")) + Record(0x003C, FromHex("01 e900 2d4e") + FromHex("0100 00 7a")),
       0, {"ab\xC3\xA9\xE4\xB8\xAD", "z"}},
      {"16-bit then 8-bit characters",
       Record(0x00FC, counts + FromHex("0300 01 4100")) + Record(0x003C, FromHex("00 e97a")), 0,
       {"A\xC3\xA9z"}},
      {"empty CONTINUE between strings",
       Record(0x00FC, counts + FromHex("0100 00 61")) + Record(0x003C, "") + Record(0x003C, FromHex("0100 00 62")), 0,
       {"a", "b"}},
      {"rich runs across the boundary",
       Record(0x00FC, counts + FromHex("0100 08 0200 61 00000100")) + Record(0x003C, FromHex("01000200")), 0, {"a"}},
      {"characters cut at the end", Record(0x00FC, counts + FromHex("0400 00 6162")), 1, {}},
      {"header cut at a record end", Record(0x00FC, counts + FromHex("0400")) + Record(0x003C, FromHex("00 61626364")), 1,
       {}},
      {"half a wide character", Record(0x00FC, counts + FromHex("0200 01 41")) + Record(0x003C, FromHex("00 4242")), 1,
       {}},
      {"counts cut", Record(0x00FC, FromHex("0100")), 3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CRecordParser parser;
    CRecord* record = nullptr;
    unsigned length = 0;
    EXPECT_EQ(parser.Parse(Bytes(c.bytes), unsigned(c.bytes.size()), &record, &length), c.result);
    std::unique_ptr<CRecord> owned(record);
    // Even a refused table is handed over as a record, which the caller must delete, and length
    // still covers the SST with all its CONTINUE records.
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(length, c.bytes.size());
    // A refused table may hold some strings already, so the texts are compared only for result 0.
    if (c.result != 0) continue;
    CSST* sst = static_cast<CSST*>(record);
    std::vector<std::string> texts;
    for (auto it = sst->ciStrings.begin(); it != sst->ciStrings.end(); ++it) texts.push_back((*it)->GetText(RGBUTF8_AUTO));
    EXPECT_EQ(texts, c.texts);
  }
}

// ---------------------------------------------------------------------------------------------
// Record parser

TEST(RecordParser, EndsMalformedInputsAndTheRecordsTheyHold) {
  vtest::NoUnexpectedAssertions guard;
  CRecordParser parser;
  CRecord* record = nullptr;
  // Empty input is an end (3), while two bytes, too few for a record header, are malformed (1).
  EXPECT_EQ(parser.Parse(Bytes(""), 0, &record), 3);
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(parser.Parse(Bytes(FromHex("0908")), 2, &record), 1);
  const std::string zeros(4, '\0');
  EXPECT_EQ(parser.Parse(Bytes(zeros), 4, &record), 1);
  const std::string eof = FromHex("0a000000");
  // The parser remembers between calls that it has read an EOF record. Only then do zero bytes
  // count as padding and give 3, so the order of these calls matters.
  ASSERT_EQ(parser.Parse(Bytes(eof), 4, &record), 0);
  delete record;
  record = nullptr;
  EXPECT_EQ(parser.Parse(Bytes(zeros), 4, &record), 3);
  EXPECT_EQ(record, nullptr);
  // The flag is cleared by that end: zeros again are malformed.
  EXPECT_EQ(parser.Parse(Bytes(zeros), 4, &record), 1);

  // The header announces 10 bytes and only 6 follow, so no record is created. That differs from
  // the next case, where the announced size is there but is too small for the type.
  const std::string cut = FromHex("3412 0a00 010203040506");
  EXPECT_EQ(parser.Parse(Bytes(cut), unsigned(cut.size()), &record), 1);
  EXPECT_EQ(record, nullptr);

  // A record shorter than its fixed part is handed over with its result.
  const std::string shortCodePage = FromHex("4200 0100 b0");
  unsigned length = 0;
  // Result 3 comes with a record here and with null at the end of input, so a caller has to look
  // at the pointer, not just the result, to know whether there is something to delete.
  EXPECT_EQ(parser.Parse(Bytes(shortCodePage), unsigned(shortCodePage.size()), &record, &length), 3);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->GetRecordType(), RecordType_CodePage);
  EXPECT_EQ(length, 5u);
  delete record;
}

TEST(RecordParser, UnknownTypesAreKeptRawAndLogged) {
  vtest::NoUnexpectedAssertions guard;
  CRecordParser parser;
  CRecord* record = nullptr;
  const std::string bytes = FromHex("3412 0200 abcd");
  unsigned length = 0;
  ASSERT_EQ(parser.Parse(Bytes(bytes), unsigned(bytes.size()), &record, &length), 0);
  std::unique_ptr<CRecord> owned(record);
  EXPECT_NE(dynamic_cast<CUnknownRecord*>(record), nullptr);
  EXPECT_EQ(record->GetRecordType(), 0x1234);
  EXPECT_EQ(length, 6u);
  EXPECT_EQ(Hex(Written(record)), "34120200abcd");
  EXPECT_EQ(guard.Log().Count("XLS Binary unsupported RecordType 4660"), 1u);
}

TEST(RecordParser, EveryTypeOfTheTableGetsItsClass) {
  vtest::NoUnexpectedAssertions guard;
  unsigned named = 0;
  char name[RecordTypeNameSize];
  // The counter is wider than the 16-bit type; a uint16_t would wrap to 0 and never reach the
  // bound.
  for (unsigned type = 1; type < 0x10000; type++) {
    RecordTypeName(uint16_t(type), name);
    const bool hasName = name[0] != 0;
    // The name table and the class table must agree for each type: a type added to one alone fails
    // here, and a type added to both changes the total of 71 checked below.
    EXPECT_EQ(CRecordParser::HasClass(uint16_t(type)), hasName) << type;
    named += hasName;
    if (!hasName) continue;
    std::unique_ptr<CRecord> r(CRecordParser::CreateRecord(uint16_t(type)));
    EXPECT_EQ(r->GetRecordType(), type);
    EXPECT_EQ(dynamic_cast<CUnknownRecord*>(r.get()), nullptr);
  }
  EXPECT_EQ(named, 71u);
}

TEST(RecordParser, SxvdexIsReadAfterItsReport) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("0");
  CRecordParser parser;
  CRecord* record = nullptr;
  // The size 0x14 = 20 covers six 2-byte values and two 4-byte ones. The parser logs an assertion
  // for this type but still reads the record and returns 0.
  const std::string bytes = FromHex("0001 1400 0100 0200 0300 0400 0500 ffff 00000000 00000000");
  EXPECT_EQ(parser.Parse(Bytes(bytes), unsigned(bytes.size()), &record), 0);
  std::unique_ptr<CRecord> owned(record);
  EXPECT_NE(dynamic_cast<CSXVDEx*>(record), nullptr);
  EXPECT_EQ(guard.Log().Count("Assertion failed (0)"), 1u);
}
