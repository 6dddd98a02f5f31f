/*
 * Checks the edit operations of CDataFile against real files in a temporary directory. Records go
 * in as text or through Add calls, and the tests then compare the resulting file text, the records
 * in memory, or both. A table covers single edits as a file before and a file after; the tests
 * below it cover what one such pair can't show, such as which record relative times count from,
 * how decoder clocks become real time, replayed passings, index numbering and team links. ReadFile
 * comes before the first edit on a CDataFile, even where no file exists yet.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "DataFile.h"
#include "RaceFileTexts.h"
#include "VelkorTest.h"
#include "VelkorTime.h"

namespace {

using race_test::HeaderV5;
using race_test::Lines;

// The five base records lie in time order and carry indices 1 to 5, so a record added or modified
// by a case gets index 6. The second field is the real time in milliseconds, which decides a
// record's place in the file.
const std::string B1 = "1;1700000000000;event;raceStart;2023-11-14T22:13:20Z";
// B2 and B3 hold the same transponder id and differ in their times, so removing or modifying one
// of them by id alone could hit the wrong passing.
const std::string B2 = "2;1700000030000;transponder;30000;00000042;0;1;5;20;3;0;0;0;;2023-11-14T22:13:50Z;G2";
const std::string B3 = "3;1700000060000;transponder;60000;00000042;0;1;5;20;3;0;0;0;;2023-11-14T22:14:20Z;G2";
// The comment event also serves a negative case: removing a last lap at this very time must leave
// it alone, because the event kind has to match as well.
const std::string B4 = "4;1700000070000;event;comment;note;2023-11-14T22:14:30Z";
const std::string B5 = "5;1700000080000;stand;7;2023-11-14T22:14:40Z";
// Real time of B1, the race start. Most Add calls take milliseconds from there, while Remove and
// Modify take the absolute time: B3 is 60000 for the former and T0 + 60000 for the latter.
const uint64_t T0 = 1700000000000ull;

// B3 changed by a modify operation: new index 6, the given Ignore and Finisher.
std::string B3As(int ignore, int finisher) {
  // Index 6 is expected even when the flags end up as they were, as in the two Unset cases, which
  // yield B3As(0, 0). Time, UTC text and place in the file stay those of B3.
  return "6;1700000060000;transponder;60000;00000042;0;1;5;20;3;0;" + std::to_string(ignore) + ";" +
         std::to_string(finisher) + ";;2023-11-14T22:14:20Z;G2";
}

// One edit and the records expected in the file afterwards, without the header. An edit that finds
// nothing to change lists the five base records unchanged.
struct EditCase {
  const char* what;
  std::function<VELKORERR(CDataFile&)> edit;
  std::vector<std::string> after;
  // Set for edits made while the file has no real time. The UTC text then stays empty, and a
  // decoder event is placed 1 ms after the last record: B5 at 1700000080000 gives 1700000080001.
  bool withoutRealTime;
};

// Every case starts from the same B1 to B5, so cases can be added or reordered freely. Times
// falling between two records show the sorting: a race start at 45000 lands between B2 (30000) and
// B3 (60000). On equal times the new record goes after the existing one. AddPassage pads the
// numeric id "42" to "00000042" but stores "T#9" as it is, and RemovePassage compares with the
// stored form.
const std::vector<EditCase>& Cases() {
  // Free text may not break the record format: ';' becomes ',' and CR and LF become one space
  // apiece, so "7;out\r\n8" is stored as "7,out  8" and can't start a record of its own.
  // AddTransponder gets a decoder clock value instead of a race time: 65000 is 5000 after B3's
  // decoder time 60000, which gives T0 + 65000.
  static const std::vector<EditCase> cases = {
      {"AddEventRaceStart", [](CDataFile& f) { return f.AddEventRaceStart(45000); },
       {B1, B2, "6;1700000045000;event;raceStart;2023-11-14T22:14:05Z", B3, B4, B5}, false},
      {"RemoveEventRaceStart", [](CDataFile& f) { return f.RemoveEventRaceStart(T0); }, {B2, B3, B4, B5}, false},
      {"AddEventRaceStop", [](CDataFile& f) { return f.AddEventRaceStop(90000); },
       {B1, B2, B3, B4, B5, "6;1700000090000;event;raceStop;2023-11-14T22:14:50Z"}, false},
      {"RemoveEventRaceStop, none there", [](CDataFile& f) { return f.RemoveEventRaceStop(T0 + 90000); },
       {B1, B2, B3, B4, B5}, false},
      {"AddEventLastLap at a passing's time goes after it", [](CDataFile& f) { return f.AddEventLastLap(60000); },
       {B1, B2, B3, "6;1700000060000;event;lastLap;2023-11-14T22:14:20Z", B4, B5}, false},
      {"RemoveEventLastLap, only a comment at that time",
       [](CDataFile& f) { return f.RemoveEventLastLap(T0 + 70000); }, {B1, B2, B3, B4, B5}, false},
      {"AddEventComment", [](CDataFile& f) { return f.AddEventComment(10000, "7 crashed"); },
       {B1, "6;1700000010000;event;comment;7 crashed;2023-11-14T22:13:30Z", B2, B3, B4, B5}, false},
      {"AddEventComment with ';' and a line break",
       [](CDataFile& f) { return f.AddEventComment(10000, "7;out\r\n8;1;stand;3;x"); },
       {B1, "6;1700000010000;event;comment;7,out  8,1,stand,3,x;2023-11-14T22:13:30Z", B2, B3, B4, B5}, false},
      {"RemoveEventComment", [](CDataFile& f) { return f.RemoveEventComment(T0 + 70000); }, {B1, B2, B3, B5}, false},
      {"AddEventLoopPower", [](CDataFile& f) { return f.AddEventLoopPower(20000, "L1:80"); },
       {B1, "6;1700000020000;event;loopPower;L1:80;2023-11-14T22:13:40Z", B2, B3, B4, B5}, false},
      {"AddEventXXXFlag", [](CDataFile& f) { return f.AddEventXXXFlag(50000, "manualStart"); },
       {B1, B2, "6;1700000050000;event;manualStart;2023-11-14T22:14:10Z", B3, B4, B5}, false},
      {"RemoveEventXXXFlag", [](CDataFile& f) { return f.RemoveEventXXXFlag(T0 + 70000, "comment"); },
       {B1, B2, B3, B5}, false},
      {"AddEventDecoderStart during a read-back", [](CDataFile& f) { return f.AddEventDecoderStart(1); },
       {B1, B2, B3, B4, B5, "6;1700000080001;event;decoderStart;1;"}, true},
      {"AddEventDecoderRestart during a read-back", [](CDataFile& f) { return f.AddEventDecoderRestart(0); },
       {B1, B2, B3, B4, B5, "6;1700000080001;event;decoderRestart;0;"}, true},
      {"AddEventDecoderStop during a read-back", [](CDataFile& f) { return f.AddEventDecoderStop(3); },
       {B1, B2, B3, B4, B5, "6;1700000080001;event;decoderStop;3;"}, true},
      {"AddPassage", [](CDataFile& f) { return f.AddPassage(60000, "42", 1); },
       {B1, B2, B3, "6;1700000060000;transponder;0;00000042;0;1;0;100;0;1;0;0;;2023-11-14T22:14:20Z;", B4, B5},
       false},
      {"AddPassage of kind 2", [](CDataFile& f) { return f.AddPassage(61000, "T#9", 2); },
       {B1, B2, B3, "6;1700000061000;transponder;0;T#9;0;1;0;100;0;2;0;0;;2023-11-14T22:14:21Z;", B4, B5}, false},
      {"RemovePassage", [](CDataFile& f) { return f.RemovePassage(T0 + 30000, "00000042"); }, {B1, B3, B4, B5},
       false},
      {"RemovePassage needs the id as stored", [](CDataFile& f) { return f.RemovePassage(T0 + 30000, "42"); },
       {B1, B2, B3, B4, B5}, false},
      {"AddStand", [](CDataFile& f) { return f.AddStand(65000, "7"); },
       {B1, B2, B3, "6;1700000065000;stand;7;2023-11-14T22:14:25Z", B4, B5}, false},
      {"RemoveStand", [](CDataFile& f) { return f.RemoveStand(T0 + 80000, "7"); }, {B1, B2, B3, B4}, false},
      {"RemoveStand of another team", [](CDataFile& f) { return f.RemoveStand(T0 + 80000, "8"); },
       {B1, B2, B3, B4, B5}, false},
      {"ModifyTransponderSetIgnored",
       [](CDataFile& f) { return f.ModifyTransponderSetIgnored(T0 + 60000, "00000042"); },
       {B1, B2, B3As(1, 0), B4, B5}, false},
      {"ModifyTransponderSetIgnoredFrom",
       [](CDataFile& f) { return f.ModifyTransponderSetIgnoredFrom(T0 + 60000, "00000042"); },
       {B1, B2, B3As(2, 0), B4, B5}, false},
      {"ModifyTransponderUnsetIgnored",
       [](CDataFile& f) { return f.ModifyTransponderUnsetIgnored(T0 + 60000, "00000042"); },
       {B1, B2, B3As(0, 0), B4, B5}, false},
      {"ModifyTransponderSetUnignored",
       [](CDataFile& f) { return f.ModifyTransponderSetUnignored(T0 + 60000, "00000042"); },
       {B1, B2, B3As(-1, 0), B4, B5}, false},
      {"ModifyTransponderSetFinisher",
       [](CDataFile& f) { return f.ModifyTransponderSetFinisher(T0 + 60000, "00000042"); },
       {B1, B2, B3As(0, 1), B4, B5}, false},
      {"ModifyTransponderUnsetFinisher",
       [](CDataFile& f) { return f.ModifyTransponderUnsetFinisher(T0 + 60000, "00000042"); },
       {B1, B2, B3As(0, 0), B4, B5}, false},
      {"Modify of a passing not there", [](CDataFile& f) { return f.ModifyTransponderSetIgnored(T0 + 1, "00000042"); },
       {B1, B2, B3, B4, B5}, false},
      {"AddTransponder: real time from the last decoder passing",
       [](CDataFile& f) { return f.AddTransponder(65000, "00000042", 0, "1", 5, 20, 3, "", false, "G2"); },
       {B1, B2, B3, "6;1700000065000;transponder;65000;00000042;0;1;5;20;3;0;0;0;;2023-11-14T22:14:25Z;G2", B4, B5},
       false},
      {"AddTransponder with texts to clean",
       [](CDataFile& f) { return f.AddTransponder(61000, "T;7", 0, "2\r\n", 9, 8, 7, "x;y", false, "CH;BAT"); },
       {B1, B2, B3, "6;1700000061000;transponder;61000;T,7;0;2  ;9;8;7;0;0;0;x,y;2023-11-14T22:14:21Z;CH,BAT", B4, B5},
       false},
      {"AddTransponder of a numeric id in the G2 form stores it as every reader reads it",
       [](CDataFile& f) { return f.AddTransponder(62000, "     42", 0, "1", 5, 20, 3, "", false, "G2"); },
       {B1, B2, B3, "6;1700000062000;transponder;62000;00000042;0;1;5;20;3;0;0;0;;2023-11-14T22:14:22Z;G2", B4, B5},
       false},
      {"AddTransponder during a read-back: no UTC text",
       [](CDataFile& f) { return f.AddTransponder(65000, "00000042", 0, "1", 5, 20, 3, "", false, "G2"); },
       {B1, B2, B3, "6;1700000065000;transponder;65000;00000042;0;1;5;20;3;0;0;0;;;G2", B4, B5}, true},
  };
  return cases;
}

// GoogleTest builds a new fixture for each test, so no file is carried over from one test to the
// next.
class DataFileEditsTest : public ::testing::Test {
 protected:
  // Pins the time zone, so results don't depend on the setting of the machine that runs the tests.
  race_test::ScopedTimeZone cZone{"UTC"};
  vtest::TempDir cDir;
  // Gives the name without creating the file. Tests that write nothing there first start from a
  // missing file.
  std::string Path() const { return cDir.File("data.csv"); }
};

TEST_F(DataFileEditsTest, EveryEditAsFileBeforeEditFileAfter) {
  // Locals are destroyed in reverse order, so a guard declared first still exists while the
  // CDataFile objects below it are torn down.
  vtest::NoUnexpectedAssertions guard;
  const std::string before = HeaderV5() + Lines({B1, B2, B3, B4, B5});
  for (const EditCase& c : Cases()) {
    // The path is shared by the cases, so the previous case's edit has to be overwritten before a
    // new CDataFile reads it.
    vtest::WriteFile(Path(), before);
    CDataFile file(Path().c_str());
    // A failure here ends the whole test, since the edit would have no records to work on. The
    // EXPECT checks below let the remaining cases run, and the case's text tells which one failed.
    ASSERT_EQ(VELKORERR_Success, file.ReadFile()) << c.what;
    if (c.withoutRealTime) file.SetHasRealTimeMS(false);
    // Success is also the answer when there was nothing to remove or modify; the file text alone
    // shows whether something changed.
    EXPECT_EQ(VELKORERR_Success, c.edit(file)) << c.what;
    // Comparing the complete text also proves that the header and the untouched records were
    // written back byte for byte.
    EXPECT_EQ(HeaderV5() + Lines(c.after), vtest::ReadFile(Path())) << c.what;
    // The edit has reached the file by the time the call returns, with no write left for later.
    EXPECT_FALSE(file.GetWriteFilePending());
  }
}

TEST_F(DataFileEditsTest, RaceStartOnAnEmptyRaceIsNowAndTheReference) {
  vtest::NoUnexpectedAssertions guard;
  CDataFile file(Path().c_str());
  // A missing file is reported as a timeout, and the object can still take new records afterwards.
  ASSERT_EQ(VELKORERR_Timeout, file.ReadFile());
  // The exact millisecond can't be predicted, so the clock is read on both sides of the call and
  // the start must lie between the two readings.
  const uint64_t before = GetTimeInMillisec1970();
  // -1 asks for the current time. With no record present there is nothing a relative time could
  // count from.
  ASSERT_EQ(VELKORERR_Success, file.AddEventRaceStart(-1));
  const uint64_t after = GetTimeInMillisec1970();
  CDataFileElement* start = file.GetElements()->front();
  EXPECT_GE(start->GetRealTimeMS(), before);
  EXPECT_LE(start->GetRealTimeMS(), after);
  // Written with re-read: the own write is read back.
  EXPECT_EQ(CDataFile::SignatureAbsent, file.GetFileSignature());
  EXPECT_EQ(VELKORERR_Success, file.ReadFile());
  ASSERT_EQ(VELKORERR_Success, file.AddPassage(60000, "42", 1));
  EXPECT_EQ(start->GetRealTimeMS() + 60000, file.GetElements()->back()->GetRealTimeMS());
  EXPECT_EQ(60000, file.GetElements()->back()->GetRelativeTimeFromStartMS());
  // A second race start does not take the place of the first.
  ASSERT_EQ(VELKORERR_Success, file.AddEventRaceStart(90000));
  // Counted from the second start, this passing would lie at start + 190000 instead of start +
  // 100000.
  ASSERT_EQ(VELKORERR_Success, file.AddPassage(100000, "43", 1));
  EXPECT_EQ(start->GetRealTimeMS() + 100000, file.GetElements()->back()->GetRealTimeMS());
}

TEST_F(DataFileEditsTest, OlderRecordBecomesFirstAndIsReadBack) {
  vtest::NoUnexpectedAssertions guard;
  // B1 is left out on purpose: without a race start, B2 at T0 + 30000 is the record that relative
  // times count from.
  vtest::WriteFile(Path(), HeaderV5() + Lines({B2, B3}));
  CDataFile file(Path().c_str());
  ASSERT_EQ(VELKORERR_Success, file.ReadFile());
  const uint64_t readSignature = file.GetFileSignature();
  // Without race start, relative times count from the first record: 0 is B2's time, and the stand
  // goes after it.
  ASSERT_EQ(VELKORERR_Success, file.AddStand(0, "3"));
  // Position 0 is still B2, as the stand with the same time is sorted in behind it.
  EXPECT_EQ(T0 + 30000, file.GetElements()->at(1)->GetRealTimeMS());
  const uint64_t signature = file.GetFileSignature();
  // An ordinary edit takes over the signature of the file it has just written, unlike the next
  // one.
  EXPECT_NE(readSignature, signature);
  // Older than every record: it becomes the first, and the write leaves the signature for a read.
  ASSERT_EQ(VELKORERR_Success, file.AddEventComment(-20000, "early"));
  // -20000 counts from B2: T0 + 30000 - 20000 = T0 + 10000.
  EXPECT_EQ(T0 + 10000, file.GetElements()->front()->GetRealTimeMS());
  EXPECT_EQ(signature, file.GetFileSignature());
  ASSERT_EQ(VELKORERR_Success, file.ReadFile());
  EXPECT_EQ(0, file.GetElements()->front()->GetRelativeTimeFromStartMS());
  // The read counts relative times from the new first record, so B3 has 60000 - 10000 = 50000.
  EXPECT_EQ(50000, file.GetElements()->back()->GetRelativeTimeFromStartMS());
}

TEST_F(DataFileEditsTest, DecoderPassingsTakeTheirTimeFromTheDecoderClock) {
  vtest::NoUnexpectedAssertions guard;
  // The last step provokes this assertion deliberately, so it has to be allowed before that point.
  guard.Allow("lpInfo->cDiscontinuousDecoderTime==0");
  // Gives decoder 0 its zero point: its clock read 0 at T0.
  vtest::WriteFile(Path(), HeaderV5() + Lines({"1;1700000000000;event;decoderStart;0;x"}));
  CDataFile file(Path().c_str());
  ASSERT_EQ(VELKORERR_Success, file.ReadFile());
  // Finds the newest passing only as long as it is also the latest in time. The cast yields null
  // for a record that isn't a transponder passing.
  auto last = [&]() { return dynamic_cast<CTransponderInfo*>(file.GetElements()->back()); };
  // From the decoder start.
  ASSERT_EQ(VELKORERR_Success, file.AddTransponder(5000, "1", 0, "1", 0, 1, 1, "", false, ""));
  EXPECT_EQ(T0 + 5000, last()->GetRealTimeMS());
  // 1000 ms later on the decoder clock, whatever the PC clock did.
  ASSERT_EQ(VELKORERR_Success, file.AddTransponder(6000, "2", 0, "1", 0, 1, 1, "", false, ""));
  EXPECT_EQ(T0 + 6000, last()->GetRealTimeMS());
  // A passing added by hand is passed over.
  ASSERT_EQ(VELKORERR_Success, file.AddPassage(9000, "3", 1));
  ASSERT_EQ(VELKORERR_Success, file.AddTransponder(10000, "4", 0, "1", 0, 1, 1, "", false, ""));
  // The reference is the passing at decoder time 6000, 4000 ms earlier. A hand-added passing is
  // stored with decoder time 0, so counting from the one at T0 + 9000 would give T0 + 19000.
  EXPECT_EQ(T0 + 10000, last()->GetRealTimeMS());
  // A decoder time below every passing's: the decoder start serves.
  ASSERT_EQ(VELKORERR_Success, file.AddTransponder(3000, "5", 0, "1", 0, 1, 1, "", false, ""));
  // T0 + 3000 sorts between the decoder start and the first passing, hence position 1 and not the
  // end of the list.
  EXPECT_EQ(T0 + 3000, dynamic_cast<CTransponderInfo*>(file.GetElements()->at(1))->GetRealTimeMS());
  // Another decoder's clock has nothing to do with this one: without a reference of its own the
  // passing is timed now.
  const uint64_t before = GetTimeInMillisec1970();
  ASSERT_EQ(VELKORERR_Success, file.AddTransponder(10500, "7", 1, "1", 0, 1, 1, "", false, ""));
  EXPECT_GE(last()->GetRealTimeMS(), before);
  // Confirms that the record just checked is the one from decoder 1.
  EXPECT_EQ(1u, last()->ciDecoderIndex);
  // A passing added by hand with a decoder time is reported.
  dynamic_cast<CTransponderInfo*>(file.GetElements()->back())->cDiscontinuousDecoderTime = 1;
  // Builds a contradictory record in memory, marked as added by hand yet holding a decoder time.
  // It is the last in the list, so the search for decoder 0's reference runs into it.
  dynamic_cast<CTransponderInfo*>(file.GetElements()->back())->ciManuallyAdd = 1;
  ASSERT_EQ(VELKORERR_Success, file.AddTransponder(11000, "6", 0, "1", 0, 1, 1, "", false, ""));
  EXPECT_TRUE(guard.Log().HasAssertion("lpInfo->cDiscontinuousDecoderTime==0"));
}

// Two decoders whose clocks started 30 s apart, one of them restarted later: each passing is timed
// by its own decoder's references only, whatever the other decoder recorded in between.
TEST_F(DataFileEditsTest, EachDecoderTimesItsPassingsFromItsOwnClock) {
  vtest::NoUnexpectedAssertions guard;
  // Real times at which the clocks read 0. A passing is expected at its decoder's zero point plus
  // its decoder time: decoder 1 at 10500 means T0 + 40500, between decoder 0's passings at T0 +
  // 40000 and T0 + 41000.
  const uint64_t start0 = T0, start1 = T0 + 30000, restart1 = T0 + 200000;
  vtest::WriteFile(Path(), HeaderV5() + Lines({"1;1700000000000;event;decoderStart;0;x",
                                               "2;1700000030000;event;decoderStart;1;x"}));
  CDataFile file(Path().c_str());
  ASSERT_EQ(VELKORERR_Success, file.ReadFile());
  struct Passing {
    uint32_t decoder;
    uint64_t decoderTime;
  };
  // In arrival order; decoder 1's clock is 30 s behind decoder 0's until its restart.
  const std::vector<Passing> before = {{0, 40000}, {1, 10500}, {0, 41000}, {1, 12000}, {0, 90000}, {1, 61000},
                                       {1, 100000}, {0, 150000}};
  // Decoder 1 counts from 0 again, so 5000 follows its earlier 100000. It belongs at T0 + 205000,
  // before the T0 + 210000 passing that arrived ahead of it.
  const std::vector<Passing> after = {{0, 210000}, {1, 5000}, {0, 215000}, {1, 17000}, {1, 29000}, {0, 260000}};
  std::vector<std::pair<std::string, uint64_t>> expected;
  int n = 0;
  // An ASSERT failing in here leaves just the lambda, not the test. The expected entry is then
  // missing too.
  auto add = [&](const Passing& p, uint64_t start) {
    char id[16];
    // Eight digits with leading zeros is the form in which numeric ids are stored, so the names
    // read back match these keys.
    snprintf(id, sizeof id, "%08d", ++n);
    ASSERT_EQ(VELKORERR_Success, file.AddTransponder(p.decoderTime, id, p.decoder, "1", 0, 1, 1, "", false, ""));
    expected.emplace_back(id, start + p.decoderTime);
  };
  for (const Passing& p : before) add(p, p.decoder == 0 ? start0 : start1);
  // The restart event as the storage adds it (now), placed at the restart's real time.
  vtest::WriteFile(Path(), vtest::ReadFile(Path()) + "99;1700000200000;event;decoderRestart;1;x\r\n");
  // Brings the restart event into memory before further passings arrive; decoder 1's new times
  // have to count from it.
  ASSERT_EQ(VELKORERR_Success, file.ReadFile());
  for (const Passing& p : after) add(p, p.decoder == 0 ? start0 : restart1);

  // In memory and for a fresh reader of the file.
  CDataFile reader(Path().c_str());
  ASSERT_EQ(VELKORERR_Success, reader.ReadFile());
  for (CDataFile* f : {&file, &reader}) {
    std::map<std::string, uint64_t> times;
    for (auto it = f->GetElements()->begin(); it != f->GetElements()->end(); ++it)
      if (auto* info = dynamic_cast<CTransponderInfo*>(*it)) times[info->GetTransponderName()] = info->GetRealTimeMS();
    // The sizes are compared first because times[...] creates an entry of 0 for an id that isn't
    // there.
    ASSERT_EQ(expected.size(), times.size());
    for (const auto& e : expected) EXPECT_EQ(e.second, times[e.first]) << e.first << (f == &file ? " memory" : " file");
  }
}

TEST_F(DataFileEditsTest, WithoutAnyReferenceTheTimeIsNowOrZeroDuringReadBack) {
  vtest::NoUnexpectedAssertions guard;
  // B2 can't serve as reference: its decoder time 30000 lies above the 100 used below, and the
  // file holds no decoder start.
  vtest::WriteFile(Path(), HeaderV5() + Lines({B2}));
  CDataFile file(Path().c_str());
  ASSERT_EQ(VELKORERR_Success, file.ReadFile());
  const uint64_t before = GetTimeInMillisec1970();
  ASSERT_EQ(VELKORERR_Success, file.AddTransponder(100, "9", 0, "1", 0, 1, 1, "", false, ""));
  EXPECT_GE(file.GetElements()->back()->GetRealTimeMS(), before);

  // A fresh directory is needed, as this part starts without a file.
  vtest::TempDir other;
  CDataFile readBack(other.File("data.csv").c_str());
  ASSERT_EQ(VELKORERR_Timeout, readBack.ReadFile());
  readBack.SetHasRealTimeMS(false);
  ASSERT_EQ(VELKORERR_Success, readBack.AddEventDecoderStart(0));
  // With no earlier record the 1 ms step starts from 0, which gives 1.
  EXPECT_EQ(1u, readBack.GetElements()->front()->GetRealTimeMS());
  EXPECT_STREQ("", readBack.GetElements()->front()->GetUTCTime());
  // The previous file now holds a start of decoder 0, which would be a reference for the passing
  // below.
  vtest::TempDir third;
  CDataFile empty(third.File("data.csv").c_str());
  ASSERT_EQ(VELKORERR_Timeout, empty.ReadFile());
  empty.SetHasRealTimeMS(false);
  ASSERT_EQ(VELKORERR_Success, empty.AddTransponder(100, "9", 0, "1", 0, 1, 1, "", false, ""));
  EXPECT_EQ(0u, empty.GetElements()->front()->GetRealTimeMS());
  EXPECT_STREQ("", empty.GetElements()->front()->GetUTCTime());
}

TEST_F(DataFileEditsTest, ReplayedG3PassingIsStoredOnce) {
  vtest::NoUnexpectedAssertions guard;
  CDataFile file(Path().c_str());
  ASSERT_EQ(VELKORERR_Timeout, file.ReadFile());
  // Gives the passings a zero point on the decoder clock, and counts as one of the records in the
  // totals below.
  ASSERT_EQ(VELKORERR_Success, file.AddEventDecoderStart(0));
  ASSERT_EQ(VELKORERR_Success, file.AddTransponder(1000, "00000001", 0, "1", 0, 1, 1, "10:00:01.000", true, "7"));
  ASSERT_EQ(VELKORERR_Success, file.AddTransponder(2000, "00000002", 0, "1", 0, 1, 1, "10:00:02.000", true, "7"));
  EXPECT_TRUE(guard.Log().Contains("Potential 'replay' reconstructed Transp 00000002, GPSString 10:00:02.000 !"));
  // The notice about a dropped duplicate goes to standard output and not to the guard's log, so
  // capturing has to begin right before the call.
  testing::internal::CaptureStdout();
  // A dropped replay still returns success; only the unchanged count of one start and two passings
  // shows that nothing was stored.
  ASSERT_EQ(VELKORERR_Success, file.AddTransponder(1000, "00000001", 0, "1", 0, 1, 1, "10:00:01.000", true, "7"));
  EXPECT_EQ("Potential 'replay', already got 00000001, 10:00:01.000, ignoring.\n",
            testing::internal::GetCapturedStdout());
  EXPECT_EQ(3u, file.GetElements()->count());
  // Without the check, or for another transponder, the passing is stored.
  ASSERT_EQ(VELKORERR_Success, file.AddTransponder(1000, "00000001", 0, "1", 0, 1, 1, "10:00:01.000", false, "7"));
  // The GPS time equals that of a stored passing but the id differs, and a duplicate needs both to
  // match.
  ASSERT_EQ(VELKORERR_Success, file.AddTransponder(1000, "00000003", 0, "1", 0, 1, 1, "10:00:01.000", true, "7"));
  EXPECT_EQ(5u, file.GetElements()->count());
  // The walk ends at the first passing whose GPS time sorts before: an older replay there is not seen.
  ASSERT_EQ(VELKORERR_Success, file.AddTransponder(3000, "00000004", 0, "1", 0, 1, 1, "", false, ""));
  // The passing just added has an empty GPS text, which sorts before "10:00:02.000". The search
  // stops there and never reaches the stored 00000002, so both additions count: 5 + 2 = 7.
  ASSERT_EQ(VELKORERR_Success, file.AddTransponder(2000, "00000002", 0, "1", 0, 1, 1, "10:00:02.000", true, "7"));
  EXPECT_EQ(7u, file.GetElements()->count());
}

TEST_F(DataFileEditsTest, ModifiedPassingGetsTheHighestIndexAndKeepsItsPlace) {
  vtest::NoUnexpectedAssertions guard;
  // The highest index, 40, sits on the middle record, so taking the last record's index plus one
  // would give 4 instead of 41.
  vtest::WriteFile(Path(), HeaderV5() + Lines({B1, "40;1700000030000;transponder;1;A;0;1;0;0;0;0;0;0;;x;", B3}));
  CDataFile file(Path().c_str());
  ASSERT_EQ(VELKORERR_Success, file.ReadFile());
  ASSERT_EQ(VELKORERR_Success, file.ModifyTransponderSetFinisher(T0 + 60000, "00000042"));
  EXPECT_EQ(41u, file.GetElements()->back()->GetIndex());
  // The modification has used up 41, so the next free index moves on as well.
  EXPECT_EQ(42u, file.GetFreeIndex());
}

TEST_F(DataFileEditsTest, RemovedPassingLeavesTheTeamChain) {
  vtest::NoUnexpectedAssertions guard;
  vtest::WriteFile(Path(), HeaderV5() + Lines({B1, B2, B3, B4, B5}));
  CDataFile file(Path().c_str());
  ASSERT_EQ(VELKORERR_Success, file.ReadFile());
  // Acts as a team neighbour that isn't in the file, so the passing to be removed has a link on
  // both sides.
  CTransponderInfo extra(99);
  auto* b2 = dynamic_cast<CTransponderInfo*>(file.GetElements()->at(1));
  auto* b3 = dynamic_cast<CTransponderInfo*>(file.GetElements()->at(2));
  // The links are set by hand in both directions, giving the chain extra, b2, b3.
  extra.SetNextTransponderFromSameTeam(b2);
  b2->SetPreviousTransponderFromSameTeam(&extra);
  b2->SetNextTransponderFromSameTeam(b3);
  b3->SetPreviousTransponderFromSameTeam(b2);
  // Takes out b2, the middle of the chain. From here on the test uses just its two neighbours.
  ASSERT_EQ(VELKORERR_Success, file.RemovePassage(T0 + 30000, "00000042"));
  EXPECT_EQ(b3, extra.GetNextTransponderFromSameTeam());
  // Both directions have to be joined, otherwise a walk along the team's passings would still lead
  // to the removed one.
  EXPECT_EQ(&extra, b3->GetPreviousTransponderFromSameTeam());
}

TEST_F(DataFileEditsTest, RemovingTheFirstPassingMakesTheNextRecordTheReferenceAtOnce) {
  vtest::NoUnexpectedAssertions guard;
  vtest::WriteFile(Path(), HeaderV5() + Lines({B2, B3, B4, B5}));
  CDataFile file(Path().c_str());
  ASSERT_EQ(VELKORERR_Success, file.ReadFile());
  // B3 at T0 + 60000 is now the first record. No ReadFile follows, because the new reference must
  // already hold for the next edit.
  ASSERT_EQ(VELKORERR_Success, file.RemovePassage(T0 + 30000, "00000042"));
  ASSERT_EQ(VELKORERR_Success, file.AddPassage(0, "5", 1));
  // Relative time 0 equals B3's time, so the passing goes in behind it at position 1. Counted from
  // the removed B2 it would be at T0 + 30000 and come first.
  auto* added = dynamic_cast<CTransponderInfo*>(file.GetElements()->at(1));
  ASSERT_NE(nullptr, added);
  EXPECT_STREQ("00000005", added->GetTransponderName());
  EXPECT_EQ(T0 + 60000, added->GetRealTimeMS());
}

}  // namespace
