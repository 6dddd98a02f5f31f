/*
 * Race lines are turned into record objects and back into text here, and both directions are
 * pinned character by character. Parse picks the record class from the third field and hands it
 * the split line with a file version, while Dump returns the line as the record writes it now.
 * Most tests chain the two or fill a record through its setters, then compare the whole line or
 * the single getters. Where a library assertion is expected, a log capture has to exist before the
 * call that raises it. The last test sets Python's calendar against the UTC text a record computes
 * from its milliseconds.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "CBuffer.h"
#include "DataFileElements.h"
#include "RaceFileTexts.h"
#include "VelkorTest.h"

namespace {

using race_test::SplitFields;

std::string Dump(const CDataFileElement& element) {
  CBuffer buffer(0);
  element.DumpInto(&buffer);
  // Pointer and length are used together, so no terminator is needed in the buffer. The text keeps
  // its closing "\r\n", which callers add to the expected text or strip.
  return std::string(reinterpret_cast<const char*>(buffer.GetBuffer()), buffer.GetUsefulLength());
}

// Reads one line of a file of the given version into the record its type names.
std::unique_ptr<CDataFileElement> Parse(unsigned version, const std::string& line) {
  // No check of the count comes before the type is read, so a line given here needs at least three
  // fields.
  SplitFields split(line);
  const std::string type = split.fields[2];
  if (type == "transponder") {
    // The index 0 is a placeholder: ParseCSV replaces it with the first field, as the read-back
    // test shows with 12.
    auto info = std::make_unique<CTransponderInfo>(0);
    info->ParseCSV(version, split.count, split.fields);
    return info;
  }
  if (type == "event") {
    auto event = std::make_unique<CCourseEvent>(0, "");
    event->ParseCSV(version, split.count, split.fields);
    return event;
  }
  // Any other type ends up here, so a misspelt type in a test line is parsed as a stand instead of
  // being refused.
  auto stand = std::make_unique<CStandEntering>(0);
  stand->ParseCSV(version, split.count, split.fields);
  return stand;
}

struct LineCase {
  const char* what;
  // Decides what a position means: the fifth field of an event is extra data in version 2 but the
  // UTC text in version 3.
  unsigned version;
  const char* line;
  const char* written;  // the line as written back (version 5), without "\r\n"
};

// A written passing has 16 fields. The 11 of the first row gain a decoder index 0, a quality 0, an
// empty GPS time, a UTC text computed from 1700000005000 and an empty type. The 15 of version 4
// gain the type, "G3" when a GPS time is present and empty otherwise. Decoder times such as
// 4294967296 need more than 32 bits. In the 8-bit row 257 becomes 1, 300 becomes 44 and 511
// becomes 255.
const LineCase kLineCases[] = {
    {"v2 passing: decoder index, quality, GPS texts empty, UTC computed", 2,
     "2;1700000005000;transponder;123456;123;2;17;3;0;0;0",
     "2;1700000005000;transponder;123456;00000123;0;2;0;17;3;0;0;0;;2023-11-14T22:13:25Z;"},
    {"v3 passing: UTC text from its field", 3,
     "2;1700000005000;transponder;123456;T#5;2;17;3;1;-1;1;2023-11-14T22:13:26Z",
     "2;1700000005000;transponder;123456;T#5;0;2;0;17;3;1;-1;1;;2023-11-14T22:13:26Z;"},
    {"v4 passing with a GPS time: type G3, big decoder time", 4,
     "7;1700000005000;transponder;3000000000;123abc;1;3;88;17;3;0;2;0;12:00:01.123;2023-11-14T22:13:25Z",
     "7;1700000005000;transponder;3000000000;00000123;1;3;88;17;3;0;2;0;12:00:01.123;2023-11-14T22:13:25Z;G3"},
    {"v4 passing without GPS time", 4, "7;1700000005000;transponder;5;42;1;3;88;17;3;0;0;0;;2023-11-14T22:13:25Z",
     "7;1700000005000;transponder;5;00000042;1;3;88;17;3;0;0;0;;2023-11-14T22:13:25Z;"},
    {"v5 passing kept field for field", 5,
     "9;1700000005000;transponder;4294967296;00000042;2;A1;90;17;3;2;1;2;12:00:01.1;2023-11-14T22:13:25Z;CHRFID",
     "9;1700000005000;transponder;4294967296;00000042;2;A1;90;17;3;2;1;2;12:00:01.1;2023-11-14T22:13:25Z;CHRFID"},
    {"8-bit values keep their low 8 bits", 5, "9;1;transponder;0;0;0;0;257;300;511;0;0;0;;x;",
     "9;1;transponder;0;0;0;0;1;44;255;0;0;0;;x;"},
    {"v2 event without extra data", 2, "1;1700000000000;event;raceStart",
     "1;1700000000000;event;raceStart;2023-11-14T22:13:20Z"},
    {"v2 event of 5 fields: the text is extra data", 2, "3;1700000010000;event;comment;5 fell",
     "3;1700000010000;event;comment;5 fell;2023-11-14T22:13:30Z"},
    {"v3 event of 5 fields: the UTC text, copied", 3, "1;1700000000000;event;raceStart;2000-01-01T00:00:00Z",
     "1;1700000000000;event;raceStart;2000-01-01T00:00:00Z"},
    {"v5 comment starting with a team number", 5, "4;1700000070000;event;comment;12 pit;2023-11-14T22:14:30Z",
     "4;1700000070000;event;comment;12 pit;2023-11-14T22:14:30Z"},
    {"v2 stand", 2, "4;1700000012000;stand;5", "4;1700000012000;stand;5;2023-11-14T22:13:32Z"},
    {"v4 stand", 4, "4;1700000012000;stand;-3;2023-11-14T22:13:32Z", "4;1700000012000;stand;-3;2023-11-14T22:13:32Z"},
};

TEST(RaceRecords, LinesOfEveryVersionReadAndWrittenAsVersion5) {
  vtest::NoUnexpectedAssertions guard;
  for (const LineCase& c : kLineCases) {
    auto element = Parse(c.version, c.line);
    // The whole line is compared, so a missing, extra or misplaced field fails as well as a wrong
    // value; the row's text tells which case it was.
    EXPECT_EQ(std::string(c.written) + "\r\n", Dump(*element)) << c.what;
  }
}

TEST(RaceRecords, PassingReadBackKeepsStoredFieldsNotComputedOnes) {
  vtest::NoUnexpectedAssertions guard;
  // Its address is what counts: the link set to it below is not part of the written line, so it
  // must be gone after reading back.
  CTransponderInfo other(1);
  CTransponderInfo info(12);
  // Passing true also fills the UTC text, which is expected at the end although SetUTCTime is not
  // called.
  info.SetRealTimeMS(1700000005000ull, true);
  info.cDiscontinuousDecoderTime = 3000000000ull;
  info.SetTransponderName("00000042");
  info.ciDecoderIndex = 1;
  info.SetBclNum("2");
  info.ciBclQuality = 80;
  info.ciHits = 17;
  info.ciBatt = 4;
  info.ciManuallyAdd = 0;
  info.ciIgnore = 2;
  info.ciFinisher = 1;
  info.SetG3GPSTime("10:11:12.345");
  info.SetGPSQOrTranspType("7");
  info.SetStatus(-5);
  info.SetNextTransponderFromSameTeam(&other);

  std::string line = Dump(info);
  // Parse takes a line without its terminator; left in place, the "\r\n" would end up in the last
  // field, the type "7".
  line.resize(line.size() - 2);
  auto read = Parse(5, line);
  auto* back = dynamic_cast<CTransponderInfo*>(read.get());
  ASSERT_NE(nullptr, back);
  EXPECT_EQ(12u, back->GetIndex());
  EXPECT_EQ(1700000005000ull, back->GetRealTimeMS());
  EXPECT_EQ(3000000000ull, back->cDiscontinuousDecoderTime);
  EXPECT_STREQ("00000042", back->GetTransponderName());
  // The dummy name is not in the line either: it is rebuilt as "Transp#" followed by the id that
  // was read.
  EXPECT_STREQ("Transp#00000042", back->GetTeamDummyName());
  EXPECT_EQ(1u, back->ciDecoderIndex);
  EXPECT_STREQ("2", back->GetBclNum());
  EXPECT_EQ(80, back->ciBclQuality);
  EXPECT_EQ(17, back->ciHits);
  EXPECT_EQ(4, back->ciBatt);
  EXPECT_EQ(2, back->ciIgnore);
  EXPECT_EQ(1, back->ciFinisher);
  EXPECT_STREQ("10:11:12.345", back->GetG3GPSTime());
  EXPECT_STREQ("7", back->GetGPSQOrTranspType());
  EXPECT_STREQ("2023-11-14T22:13:25Z", back->GetUTCTime());
  // Status -5 and the team link were set before writing, yet come back as 0 and null: they are
  // worked out from the records, not stored.
  EXPECT_EQ(0, back->GetStatus());
  EXPECT_EQ(nullptr, back->GetNextTransponderFromSameTeam());
  EXPECT_EQ(nullptr, back->GetPreviousTransponderFromSameTeam());
}

// An id starting with a number other than zero is reduced to that number and padded to eight
// digits, so "123abc" gives "00000123". "T#5" and "0" stay as they are. A number too large for 32
// bits keeps its low 32 bits: 99999999999 - 23 * 4294967296 = 1215752191.
TEST(RaceRecords, TransponderIdsAreNormalisedWhenRead) {
  const struct {
    const char* field;
    const char* id;
  } cases[] = {{"42", "00000042"}, {"00000123", "00000123"}, {"123abc", "00000123"},
               {"T#5", "T#5"},     {"0", "0"},               {"99999999999", "1215752191"}};
  for (const auto& c : cases) {
    // The fixed text around the id completes the 16 fields of version 5, so the id is the one
    // thing that varies.
    auto read = Parse(5, std::string("1;0;transponder;0;") + c.field + ";0;0;0;0;0;0;0;0;;;");
    EXPECT_STREQ(c.id, dynamic_cast<CTransponderInfo*>(read.get())->GetTransponderName()) << c.field;
  }
}

// The expected texts are the asserted expressions themselves, so rewording a condition in ParseCSV
// means changing them here too. The first row has 15 fields, one short of version 5. Version 7 is
// not a known one and ends in an assertion on plain 0.
TEST(RaceRecords, WrongFieldCountsAreLoggedAndReadByPosition) {
  const struct {
    unsigned version;
    const char* line;
    const char* assertion;
  } cases[] = {
      {5, "1;0;transponder;0;42;0;1;0;0;0;0;0;0;;", "aiNumCSVFields==CDataFile_V5_MAXFIELDS"},
      {4, "1;0;transponder;0;42", "aiNumCSVFields==CDataFile_V4_MAXFIELDS"},
      {3, "1;0;transponder;0;42", "aiNumCSVFields==CDataFile_V3_MAXFIELDS"},
      {2, "1;0;transponder;0;42", "aiNumCSVFields==CDataFile_V2_MAXFIELDS"},
      {7, "1;0;transponder;0;42", "0"},
      {5, "1;0;event;comment;a;b;c", "(aiNumCSVFields==5) || (aiNumCSVFields==6)"},
      {2, "1;0;event;comment;a;b", "(aiNumCSVFields==4) || (aiNumCSVFields==5)"},
      {5, "1;0;stand;3", "aiNumCSVFields==5"},
      {2, "1;0;stand;3;x", "aiNumCSVFields==4"},
  };
  for (const auto& c : cases) {
    // A new capture for each case, made before parsing, so that an assertion logged by an earlier
    // row cannot satisfy a later one.
    vtest::LogCapture log;
    auto read = Parse(c.version, c.line);
    EXPECT_TRUE(log.HasAssertion(c.assertion)) << c.line;
  }
  // With five fields out of 16, the id at its position is still read and the texts after it stay
  // empty.
  vtest::LogCapture log;
  auto read = Parse(5, "1;0;transponder;0;42");
  auto* info = dynamic_cast<CTransponderInfo*>(read.get());
  EXPECT_STREQ("00000042", info->GetTransponderName());
  EXPECT_STREQ("", info->GetBclNum());
  EXPECT_STREQ("", info->GetUTCTime());
}

// Each ';' is turned into ',' and each CR or LF into a space, so "flag;x\r\n" is written as
// "flag,x" and two spaces. Without this, the "5;1;event;raceStop;x" hidden in the extra data would
// be read back as a record of its own.
TEST(RaceRecords, TextsCannotShiftFieldsOrInjectLines) {
  CCourseEvent event(3, "flag;x\r\n");
  event.SetRealTimeMS(1700000000000ull, true);
  event.SetExtraData("12;late\r\n5;1;event;raceStop;x");
  EXPECT_EQ("3;1700000000000;event;flag,x  ;12,late  5,1,event,raceStop,x;2023-11-14T22:13:20Z\r\n", Dump(event));

  CTransponderInfo info(4);
  info.SetTransponderName("T;1\n");
  info.SetBclNum("a;b");
  info.SetG3GPSTime("1;2");
  info.SetGPSQOrTranspType("\r;");
  info.SetUTCTime("x;y");
  EXPECT_EQ("4;0;transponder;0;T,1 ;0;a,b;0;0;0;0;0;0;1,2;x,y; ,\r\n", Dump(info));
  // The dummy name is built from the cleaned id, not from the text passed in.
  EXPECT_STREQ("Transp#T,1 ", info.GetTeamDummyName());
}

TEST(RaceRecords, LongTextsAreCutAtTheirWidthOnACharacterBoundary) {
  // 11 two-byte characters (22 bytes) into a 20-byte field: 9 characters fit.
  std::string accents;
  for (int i = 0; i < 11; ++i) accents += "\xC3\xA9";
  // One of the 20 bytes is the terminator. Nine characters take 18 bytes; a tenth would need bytes
  // 19 and 20, and cutting it in half would leave invalid UTF-8.
  CTransponderInfo info(1);
  info.SetTransponderName(accents.c_str());
  EXPECT_EQ(accents.substr(0, 18), info.GetTransponderName());
  info.SetBclNum(std::string(80, 'b').c_str());
  EXPECT_EQ(std::string(49, 'b'), info.GetBclNum());
  // These 9 bytes and the terminator just fill the field. One more letter in front makes 10, so
  // the last three-byte character is dropped whole and 7 bytes remain.
  info.SetGPSQOrTranspType("\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC");  // three 3-byte characters, 9 bytes
  EXPECT_EQ("\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", std::string(info.GetGPSQOrTranspType()));
  info.SetGPSQOrTranspType("a\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC");  // 10 bytes: the last character goes
  EXPECT_EQ("a\xE2\x82\xAC\xE2\x82\xAC", std::string(info.GetGPSQOrTranspType()));

  vtest::LogCapture log;
  CCourseEvent event(1, "comment");
  // Two limits apply: the assertion is about the array, which 299 characters still fit and 300 do
  // not, while the text kept is already cut to 259.
  event.SetExtraData(std::string(299, 'c').c_str());
  // This has to be checked before the 300-character call, since the same capture collects both.
  EXPECT_FALSE(log.HasAssertion("strlen(pData) < sizeof(ciszExtraData)"));
  // What a line can carry back whole.
  EXPECT_EQ(std::string(259, 'c'), event.GetExtraData());
  event.SetExtraData(std::string(300, 'c').c_str());
  EXPECT_TRUE(log.HasAssertion("strlen(pData) < sizeof(ciszExtraData)"));
  event.SetUTCTime(std::string(40, 'u').c_str());
  EXPECT_TRUE(log.HasAssertion("strlen(aiszUTCTime)<sizeof(ciszUTCTime)"));
  EXPECT_EQ(std::string(39, 'u'), event.GetUTCTime());
}

// Copy construction and assignment differ on purpose here: a constructed copy keeps the status and
// names but starts without team links and with zero cache counts, while assignment takes over
// links, counts and index.
TEST(RaceRecords, CopiesOfPassings) {
  CTransponderInfo a(1), b(2);
  a.SetTransponderName("7");
  a.SetStatus(-4);
  a.SetPreviousTransponderFromSameTeam(&b);
  a.SetNextTransponderFromSameTeam(&b);
  a.ciTeamCacheUseCount = 5;
  a.ciStandCacheUseCount = 6;
  snprintf(a.ciszCachedTeamName, sizeof a.ciszCachedTeamName, "%s", "Team");

  CTransponderInfo copy(a);
  EXPECT_EQ(-4, copy.GetStatus());
  EXPECT_STREQ("Transp#7", copy.GetTeamDummyName());
  EXPECT_EQ(nullptr, copy.GetPreviousTransponderFromSameTeam());
  EXPECT_EQ(nullptr, copy.GetNextTransponderFromSameTeam());
  EXPECT_EQ(0, copy.ciTeamCacheUseCount);
  EXPECT_EQ(0, copy.ciStandCacheUseCount);

  CTransponderInfo assigned(9);
  assigned = a;
  EXPECT_EQ(&b, assigned.GetNextTransponderFromSameTeam());
  EXPECT_EQ(5, assigned.ciTeamCacheUseCount);
  // The index 9 given at construction is replaced by that of the source.
  EXPECT_EQ(1u, assigned.GetIndex());

  // Built from a passing, a result transponder starts at antenna 1 and without the link; copying
  // one result transponder to another keeps the antenna set later.
  CResultTransponder result(a);
  EXPECT_EQ(1u, result.GetAntennaNumber());
  EXPECT_EQ(nullptr, result.GetNextTransponderFromSameTeam());
  result.SetAntennaNumber(3);
  CResultTransponder resultCopy(result);
  EXPECT_EQ(3u, resultCopy.GetAntennaNumber());

  CCourseEvent event(4, "comment");
  event.SetExtraData("x");
  // The caller owns what clone returns, so it goes straight into a unique_ptr.
  std::unique_ptr<CCourseEvent> clone(event.clone());
  EXPECT_STREQ("comment", clone->GetEventName());
  EXPECT_STREQ("x", clone->GetExtraData());
  EXPECT_EQ(4u, clone->GetIndex());
}

// With ciIgnore 0 a negative status excludes a passing; 1 and 2 exclude it even at status 0; -1
// makes it count even at status -3. Bounding a lap also needs ciManuallyAdd to be 0, so a passing
// added by hand with 1 or 2 counts but gives no lap time.
TEST(RaceRecords, WhichPassingsCount) {
  const struct {
    int ignore, status, manuallyAdd;
    bool counts, boundsLap;
  } cases[] = {
      {0, 0, 0, true, true},   {0, 0, 1, true, false},  {0, -5, 0, false, false}, {1, 0, 0, false, false},
      {2, 0, 0, false, false}, {-1, -3, 0, true, true}, {-1, 0, 2, true, false},
  };
  for (const auto& c : cases) {
    CTransponderInfo info(1);
    info.ciIgnore = c.ignore;
    info.SetStatus(c.status);
    info.ciManuallyAdd = c.manuallyAdd;
    EXPECT_EQ(c.counts, info.TakenIntoAccount()) << c.ignore << " " << c.status;
    EXPECT_EQ(c.boundsLap, info.ValidForLapTime()) << c.ignore << " " << c.status << " " << c.manuallyAdd;
  }
}

}  // namespace

// The UTC text of a record's real time, against Python's calendar; the date of consecutive records
// is reused, so days, months and years are crossed in both directions.
TEST(RaceRecords, UtcTextOfTheRealTimeAcrossDaysAndYears) {
  // Milliseconds are dropped, not rounded: 999 still gives 00:00:00. The pairs sit on both sides
  // of a change of day, and 4107542399000 is 2100-02-28T23:59:59, the last second before 1 March.
  // The list ends by going from the capped year 9999 back to 2023, so a reused date that is not
  // refreshed shows up.
  const uint64_t times[] = {0ull,
                            999ull,
                            86399999ull,
                            86400000ull,
                            951782399999ull,  // 2000-02-29T23:59:59.999
                            951782400000ull,
                            1700000000000ull,
                            1699999999999ull,
                            4102444800000ull,  // 2100-01-01, not a leap year before it
                            4107542399000ull,
                            253402300799999ull,  // the last millisecond of year 9999
                            253402300800000ull,
                            300000000000000ull,
                            1700000000000ull};
  std::string script = "import datetime\nfor ms in [";
  for (uint64_t ms : times) script += std::to_string(ms) + ",";
  // Python's datetime ends with year 9999 and would raise an error beyond it, so the script prints
  // the capped text itself, the one the record has to give as well.
  script +=
      "]:\n"
      "  if ms >= 253402300800000: print('9999-12-31T23:59:59Z'); continue\n"
      "  t = datetime.datetime(1970, 1, 1) + datetime.timedelta(milliseconds=ms)\n"
      "  print(t.strftime('%Y-%m-%dT%H:%M:%SZ'))\n";
  const std::vector<std::string> expected = vtest::RunPython(script, "");
  std::vector<std::string> got;
  for (uint64_t ms : times) {
    CTransponderInfo info(0);
    info.SetRealTimeMS(ms, true);
    got.push_back(info.GetUTCTime());
  }
  EXPECT_EQ(got, expected);
}
