#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CFileSystem.h"
// The file tests' child processes: another program holding a file, a body killed mid-way.
#include "DataFile.h"
#include "RaceFileTexts.h"
#include "VelkorTest.h"

namespace {

using race_test::HeaderV5;
using race_test::Lines;

class DataFileTest : public ::testing::Test {
 protected:
  race_test::ScopedTimeZone cZone{"UTC"};
  vtest::TempDir cDir;
  std::string Path() const { return cDir.File("data.csv"); }
};

std::vector<CDataFileElement*> Elements(CDataFile& file) {
  std::vector<CDataFileElement*> out;
  for (auto it = file.GetElements()->begin(); it != file.GetElements()->end(); ++it) out.push_back(*it);
  return out;
}

// The file's mtime has a coarse clock: a rewrite of the same size right after a read must come later.
void LetTheFileClockMove() { std::this_thread::sleep_for(std::chrono::milliseconds(15)); }

const char* const kV2Fixture =
    "#MVDFV2\r\n"
    "#Index;RealTimeMS;RecordType;DiscontDecTime;Transp;BclNum;Hits;Batt;ManuallyAdd;Ignore;Finisher\r\n"
    "1;1700000000000;event;raceStart\r\n"
    "2;1700000005000;transponder;123456;123;2;17;3;0;0;0\r\n"
    "3;1700000010000;event;comment;5 fell\r\n"
    "4;1700000012000;stand;5\r\n"
    "5;1700000020000;transponder;138456;T#9;1;20;0;1;1;1\r\n";

const char* const kV3Fixture =
    "#MVDFV3\r\n"
    "#Index;RealTimeMS;RecordType;DiscontDecTime;Transp;BclNum;Hits;Batt;ManuallyAdd;Ignore;Finisher;UTCTime\r\n"
    "1;1700000000000;event;raceStart;2023-11-14T22:13:20Z\r\n"
    "2;1700000005000;transponder;123456;123;2;17;3;0;0;0;2023-11-14T22:13:25Z\r\n"
    "3;1700000010000;event;comment;5 fell;2023-11-14T22:13:30Z\r\n"
    "4;1700000012000;stand;5;2023-11-14T22:13:32Z\r\n"
    "5;1700000020000;transponder;138456;T#9;1;20;0;1;1;1;2023-11-14T22:13:40Z\r\n";

const char* const kV4Fixture =
    "\xEF\xBB\xBF#MVDFV4\r\n"
    "#Index;RealTimeMS;RecordType;DiscontDecTime;Transp;DecIdx0;BclNum;BclQuality;Hits;Batt;ManuallyAdd;Ignore;"
    "Finisher;G3GPSTime;UTCTime\r\n"
    "1;1700000000000;event;raceStart;2023-11-14T22:13:20Z\r\n"
    "2;1700000005000;transponder;123456;123;1;2;77;17;3;0;0;0;;2023-11-14T22:13:25Z\r\n"
    "3;1700000010000;event;comment;5 fell;2023-11-14T22:13:30Z\r\n"
    "4;1700000012000;stand;5;2023-11-14T22:13:32Z\r\n"
    "5;1700000020000;transponder;138456;T#9;0;1;66;20;0;1;1;1;22:13:40.120;2023-11-14T22:13:40Z\r\n";

// The three fixtures above hold the same race; written back it is this file.
const std::string kConverted =
    HeaderV5() + Lines({
                     "1;1700000000000;event;raceStart;2023-11-14T22:13:20Z",
                     "2;1700000005000;transponder;123456;00000123;{DEC};2;{QUAL};17;3;0;0;0;;2023-11-14T22:13:25Z;",
                     "3;1700000010000;event;comment;5 fell;2023-11-14T22:13:30Z",
                     "4;1700000012000;stand;5;2023-11-14T22:13:32Z",
                     "5;1700000020000;transponder;138456;T#9;0;1;{QUAL2};20;0;1;1;1;{GPS};2023-11-14T22:13:40Z;{TYPE}",
                 });

std::string Converted(const char* dec, const char* qual, const char* qual2, const char* gps, const char* type) {
  std::string text = kConverted;
  auto put = [&](const std::string& key, const std::string& value) { text.replace(text.find(key), key.size(), value); };
  put("{DEC}", dec);
  put("{QUAL2}", qual2);
  put("{QUAL}", qual);
  put("{GPS}", gps);
  put("{TYPE}", type);
  return text;
}

TEST_F(DataFileTest, OldVersionsAreReadAndWrittenBackAsVersion5) {
  const struct {
    const char* fixture;
    const char* logged;
    std::string written;
  } cases[] = {
      {kV2Fixture, "Opening old v2 data file, will be converted on next write() operation", Converted("0", "0", "0", "", "")},
      {kV3Fixture, "Opening old v3 data file, will be converted on next write() operation", Converted("0", "0", "0", "", "")},
      {kV4Fixture, "Opening old v4 data file, will be converted on next write() operation",
       Converted("1", "77", "66", "22:13:40.120", "G3")},
  };
  for (const auto& c : cases) {
    vtest::NoUnexpectedAssertions guard;
    vtest::WriteFile(Path(), c.fixture);
    CDataFile file(Path().c_str());
    ASSERT_EQ(VELKORERR_Success, file.ReadFile());
    EXPECT_TRUE(guard.Log().Contains(c.logged));
    EXPECT_EQ(5u, file.GetElements()->count());
    EXPECT_EQ(6u, file.GetFreeIndex());
    ASSERT_EQ(VELKORERR_Success, file.WriteFile(false));
    EXPECT_EQ(c.written, vtest::ReadFile(Path())) << c.logged;
    EXPECT_EQ(5u, file.GetVersion());
  }
}

TEST_F(DataFileTest, Version5FileReadsInStepAndWritesBackByteForByte) {
  vtest::NoUnexpectedAssertions guard;
  const std::string content = Converted("1", "77", "66", "22:13:40.120", "G3");
  vtest::WriteFile(Path(), content);
  CDataFile file(Path().c_str());
  ASSERT_EQ(VELKORERR_Success, file.ReadFile());
  EXPECT_TRUE(file.GetHasReadFileAtLeastOnce());
  ASSERT_EQ(VELKORERR_Success, file.WriteFile(false));
  EXPECT_EQ(content, vtest::ReadFile(Path()));
  // Its own write is recorded: nothing to read.
  EXPECT_EQ(VELKORERR_Timeout, file.ReadFile());
  // Relative times count from the race start.
  const auto elements = Elements(file);
  EXPECT_EQ(0, elements[0]->GetRelativeTimeFromStartMS());
  EXPECT_EQ(20000, elements[4]->GetRelativeTimeFromStartMS());
  EXPECT_EQ(86400000ull, file.ADV_SearchLastStandEnteringFromTeamNumber(4));
  EXPECT_EQ(1700000012000ull, file.ADV_SearchLastStandEnteringFromTeamNumber(5));
}

TEST_F(DataFileTest, OffsetLineGivesLocalMinusUtcInMinutes) {
  const struct {
    const char* tz;
    int minutes;
  } zones[] = {{"UTC", 0}, {"<+01>-1", 60}, {"<-10>10", -600}, {"<+1345>-13:45", 825}, {"<-0930>9:30", -570}};
  for (const auto& zone : zones) {
    race_test::ScopedTimeZone tz(zone.tz);
    CDataFile file(Path().c_str());
    ASSERT_EQ(VELKORERR_Success, file.WriteFile(false));
    const std::string text = vtest::ReadFile(Path());
    EXPECT_NE(std::string::npos,
              text.find("\r\n#Current UTC to local time offset is " + std::to_string(zone.minutes) + " minutes\r\n"))
        << zone.tz;
  }
}

TEST_F(DataFileTest, RelativeTimesAndReferences) {
  vtest::NoUnexpectedAssertions guard;
  vtest::WriteFile(Path(), HeaderV5() + Lines({
                                            "1;1700000001000;transponder;1;A;0;1;0;0;0;0;0;0;;x;",
                                            "2;1700000004000;transponder;4;B;0;1;0;0;0;0;0;0;;x;",
                                        }));
  CDataFile file(Path().c_str());
  ASSERT_EQ(VELKORERR_Success, file.ReadFile());
  EXPECT_EQ(3000, Elements(file)[1]->GetRelativeTimeFromStartMS());

  // A decoder start, then a race start, each becomes the reference in turn: records before count
  // negative.
  LetTheFileClockMove();
  vtest::WriteFile(Path(), HeaderV5() + Lines({
                                            "1;1700000001000;transponder;1;A;0;1;0;0;0;0;0;0;;x;",
                                            "3;1700000002000;event;decoderStart;0;x",
                                            "2;1700000004000;transponder;4;B;0;1;0;0;0;0;0;0;;x;",
                                            "4;1700000003000;event;raceStart;x",
                                            "5;1700000005000;event;raceStart;x",
                                        }));
  ASSERT_EQ(VELKORERR_Success, file.ReadFile());
  const auto elements = Elements(file);
  EXPECT_EQ(-2000, elements[0]->GetRelativeTimeFromStartMS());
  EXPECT_EQ(1000, elements[2]->GetRelativeTimeFromStartMS());
  EXPECT_EQ(6u, file.GetFreeIndex());
  // Removing the first race start: the next read makes the second one the reference.
  ASSERT_EQ(VELKORERR_Success, file.RemoveEventRaceStart(1700000003000ull));
  ASSERT_EQ(VELKORERR_Success, file.ReadFile());
  EXPECT_EQ(-4000, Elements(file)[0]->GetRelativeTimeFromStartMS());
}

TEST_F(DataFileTest, ShortAndUnknownLinesAreSkippedButTheirIndexCounts) {
  vtest::LogCapture log;
  vtest::WriteFile(Path(), HeaderV5() + Lines({
                                            "1;1700000001000;transponder;1;A;0;1;0;0;0;0;0;0;;x;",
                                            "40;1700000002000;event",
                                            "\r",
                                            "# a comment;with;fields",
                                            "7;1700000003000;lap;x;y",
                                            "2;1700000004000;stand;3;x;1;2;3;4;5;6;7;8;9;10;11;12;13;14",
                                        }));
  CDataFile file(Path().c_str());
  ASSERT_EQ(VELKORERR_Success, file.ReadFile());
  EXPECT_EQ(2u, file.GetElements()->count());
  EXPECT_EQ(41u, file.GetFreeIndex());
  // The unknown type and the line cut at 16 fields are reported, and the stand's field count.
  EXPECT_EQ(3u, log.Assertions().size());
  EXPECT_EQ(2u, log.Count("Assertion failed (0)"));
  EXPECT_TRUE(log.HasAssertion("aiNumCSVFields==5"));
}

TEST_F(DataFileTest, EmptyLineOrZeroBytesDoNotHideTheRecordsAfterThem) {
  vtest::NoUnexpectedAssertions guard;
  const std::vector<std::string> records = {
      "1;1700000001000;transponder;1;00000001;0;1;0;0;0;0;0;0;;2023-11-14T22:13:21Z;",
      "2;1700000002000;transponder;2;00000002;0;1;0;0;0;0;0;0;;2023-11-14T22:13:22Z;",
      "3;1700000003000;transponder;3;00000003;0;1;0;0;0;0;0;0;;2023-11-14T22:13:23Z;",
  };
  // A zeroed block inside the file does not end the text either.
  vtest::WriteFile(Path(), HeaderV5() + records[0] + "\r\n\r\n" + records[1] + "\n\n" + std::string(8, '\0') + "\r\n" +
                               records[2] + "\r\n");
  CDataFile file(Path().c_str());
  ASSERT_EQ(VELKORERR_Success, file.ReadFile());
  EXPECT_EQ(3u, file.GetElements()->count());
  // The next edit writes every record back.
  ASSERT_EQ(VELKORERR_Success, file.RemoveEventComment(1));
  EXPECT_EQ(HeaderV5() + Lines(records), vtest::ReadFile(Path()));
}

TEST_F(DataFileTest, AbsentAndDeletedFile) {
  vtest::NoUnexpectedAssertions guard;
  CDataFile file(Path().c_str());
  EXPECT_EQ(CDataFile::SignatureNotReadYet, file.GetFileSignature());
  EXPECT_FALSE(file.GetHasReadFileAtLeastOnce());
  EXPECT_EQ(VELKORERR_Timeout, file.ReadFile());
  EXPECT_EQ(CDataFile::SignatureAbsent, file.GetFileSignature());
  EXPECT_TRUE(file.GetHasReadFileAtLeastOnce());
  EXPECT_EQ(VELKORERR_Timeout, file.ReadFile());

  // The first record is written with re-read: the file is read back once.
  ASSERT_EQ(VELKORERR_Success, file.AddPassage(-1, "5", 1));
  EXPECT_EQ(VELKORERR_Success, file.ReadFile());
  EXPECT_EQ(VELKORERR_Timeout, file.ReadFile());
  ASSERT_EQ(VELKORERR_Success, CFileSystem::FileDelete(Path().c_str()));
  EXPECT_EQ(VELKORERR_Timeout, file.ReadFile());
  EXPECT_EQ(0u, file.GetElements()->count());
  EXPECT_EQ(1u, file.GetFreeIndex());
  EXPECT_EQ(CDataFile::SignatureNotReadYet, file.GetFileSignature());
  EXPECT_FALSE(file.GetHasReadFileAtLeastOnce());
  EXPECT_EQ(VELKORERR_Timeout, file.ReadFile());
  EXPECT_EQ(CDataFile::SignatureAbsent, file.GetFileSignature());
  EXPECT_TRUE(file.GetHasReadFileAtLeastOnce());
}

// Another program writes the file; a second data file on it reads only what changed.
TEST_F(DataFileTest, IncrementalReadKeepsTheUnchangedPrefix) {
  vtest::NoUnexpectedAssertions guard;
  CDataFile writer(Path().c_str());
  ASSERT_EQ(VELKORERR_Timeout, writer.ReadFile());
  ASSERT_EQ(VELKORERR_Success, writer.AddEventRaceStart(-1));
  for (int i = 1; i <= 4; ++i) ASSERT_EQ(VELKORERR_Success, writer.AddPassage(i * 1000, std::to_string(i).c_str(), 1));

  CDataFile reader(Path().c_str());
  ASSERT_EQ(VELKORERR_Success, reader.ReadFile());
  ASSERT_EQ(5u, reader.GetElements()->count());
  // Marks that only objects kept in memory carry.
  auto mark = [&]() {
    for (CDataFileElement* e : Elements(reader))
      if (auto* info = dynamic_cast<CTransponderInfo*>(e)) info->ciTeamCacheUseCount = 77;
  };
  auto kept = [&]() {
    std::vector<bool> out;
    for (CDataFileElement* e : Elements(reader))
      if (auto* info = dynamic_cast<CTransponderInfo*>(e)) out.push_back(info->ciTeamCacheUseCount == 77);
    return out;
  };
  mark();
  const std::vector<CDataFileElement*> before = Elements(reader);

  LetTheFileClockMove();
  ASSERT_EQ(VELKORERR_Success, writer.AddPassage(5000, "5", 1));
  ASSERT_EQ(VELKORERR_Success, writer.AddPassage(6000, "6", 1));
  ASSERT_EQ(VELKORERR_Success, reader.ReadFile());
  const std::vector<CDataFileElement*> after = Elements(reader);
  ASSERT_EQ(7u, after.size());
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(before[i], after[i]) << i;
  EXPECT_EQ((std::vector<bool>{true, true, true, true, false, false}), kept());

  // The second passing gets ignored: a new, higher index from which the reader parses again.
  mark();
  LetTheFileClockMove();
  const uint64_t second = after[2]->GetRealTimeMS();
  ASSERT_EQ(VELKORERR_Success, writer.ModifyTransponderSetIgnored(second, "00000002"));
  ASSERT_EQ(VELKORERR_Success, reader.ReadFile());
  EXPECT_EQ((std::vector<bool>{true, false, false, false, false, false}), kept());
  auto* ignored = dynamic_cast<CTransponderInfo*>(Elements(reader)[2]);
  ASSERT_NE(nullptr, ignored);
  EXPECT_EQ(1, ignored->ciIgnore);
  EXPECT_EQ(8u, ignored->GetIndex());
  EXPECT_EQ(9u, reader.GetFreeIndex());

  // Records removed at the end by the other program go from the reader's list too.
  LetTheFileClockMove();
  ASSERT_EQ(VELKORERR_Success, writer.RemovePassage(Elements(writer)[6]->GetRealTimeMS(), "00000006"));
  ASSERT_EQ(VELKORERR_Success, reader.ReadFile());
  EXPECT_EQ(6u, reader.GetElements()->count());
}

TEST_F(DataFileTest, FileHeldOnTheFirstReadIsNeverTruncated) {
  const std::string content = Converted("1", "77", "66", "22:13:40.120", "G3");
  vtest::WriteFile(Path(), content);
  CDataFile file(Path().c_str());
  {
    vtest::FileHeldByChild holder(Path(), "rb");
    ASSERT_EQ(0, holder.OpenResult());
    vtest::LogCapture log;
    EXPECT_EQ(VELKORERR_Failure, file.ReadFile());
    EXPECT_FALSE(file.GetHasReadFileAtLeastOnce());
    EXPECT_NE(CDataFile::SignatureAbsent, file.GetFileSignature());
    // The command that follows writes nothing.
    EXPECT_EQ(VELKORERR_Failure, file.AddEventComment(-1, "after a busy read"));
    EXPECT_EQ(VELKORERR_Failure, file.WriteFile(false));
    EXPECT_TRUE(log.Contains("busy"));
  }
  EXPECT_EQ(content, vtest::ReadFile(Path()));
  ASSERT_EQ(VELKORERR_Success, file.ReadFile());
  EXPECT_TRUE(file.GetHasReadFileAtLeastOnce());
  EXPECT_EQ(5u, file.GetElements()->count());
  ASSERT_EQ(VELKORERR_Success, file.AddEventComment(-1, "now"));
  const std::string written = vtest::ReadFile(Path());
  EXPECT_EQ(content, written.substr(0, content.size()));
  EXPECT_EQ(6u, file.GetElements()->count());
}

TEST_F(DataFileTest, FileChangedAndHeldKeepsTheRecordsRead) {
  CDataFile file(Path().c_str());
  ASSERT_EQ(VELKORERR_Timeout, file.ReadFile());
  ASSERT_EQ(VELKORERR_Success, file.AddPassage(-1, "1", 1));
  ASSERT_EQ(VELKORERR_Success, file.AddPassage(-1, "2", 1));
  // Another program rewrites it, and holds it while this one looks.
  LetTheFileClockMove();
  const std::string other = HeaderV5() + Lines({"9;1700000001000;transponder;1;00000009;0;1;0;0;0;0;0;0;;x;"});
  vtest::WriteFile(Path(), other);
  {
    vtest::FileHeldByChild holder(Path(), "rb");
    EXPECT_EQ(VELKORERR_Failure, file.ReadFile());
    EXPECT_EQ(2u, file.GetElements()->count());
    EXPECT_FALSE(file.GetHasReadFileAtLeastOnce());
    EXPECT_EQ(VELKORERR_Failure, file.AddPassage(-1, "3", 1));
  }
  EXPECT_EQ(other, vtest::ReadFile(Path()));
  ASSERT_EQ(VELKORERR_Success, file.ReadFile());
  ASSERT_EQ(1u, file.GetElements()->count());
  EXPECT_TRUE(file.GetHasReadFileAtLeastOnce());
}

// The steps of one write, each a point at which a program may be killed.
std::vector<std::string> gSteps;
int gKillAt = 0;
int gStepCount = 0;
void RecordStep(const char* point, const char*, void*) { gSteps.push_back(point); }
void KillAtStep(const char*, const char*, void*) {
  if (++gStepCount == gKillAt) kill(getpid(), SIGKILL);
}

// Another program killed while it rewrites the file: this one reads the old or the new race. A file
// as this system writes it gets only its changed end written (through the journal); an older
// version is converted by a whole write (through the crash-safe writer).
TEST_F(DataFileTest, OtherProgramKilledWhileWritingLeavesTheOldOrTheNewRace) {
  for (const unsigned version : {5u, 4u}) {
    SCOPED_TRACE("version " + std::to_string(version));
    // More than one copy chunk of the file services, so that a kill can fall inside a copy.
    std::vector<std::string> lines;
    for (int i = 1; i <= 1000; ++i)
      lines.push_back(std::to_string(i) + ";" + std::to_string(1700000000000ull + i * 1000ull) +
                      ";transponder;1;00000001;0;1;0;0;0;0;0;0;;2023-11-14T22:13:20Z" + (version == 5 ? ";" : ""));
    std::string oldBytes = HeaderV5() + Lines(lines);
    if (version == 4) oldBytes[6] = '4';
    ASSERT_GT(oldBytes.size(), 65536u);
    auto rewrite = [&]() {
      CDataFile other(Path().c_str());
      if (other.ReadFile() != VELKORERR_Success) return 10;
      return static_cast<int>(other.AddEventComment(2000000, "added"));
    };
    vtest::WriteFile(Path(), oldBytes);
    unlink((Path() + ".journal").c_str());
    gSteps.clear();
    Velkor_SetFileFaultHook(RecordStep, nullptr);
    ASSERT_EQ(0, rewrite());
    Velkor_SetFileFaultHook(nullptr, nullptr);
    const std::string newBytes = vtest::ReadFile(Path());
    const size_t steps = gSteps.size();
    ASSERT_GT(steps, version == 5 ? 4u : 8u);
    // The changed end only: the old lines stay as they were.
    if (version == 5) {
      EXPECT_EQ(newBytes.compare(0, oldBytes.size(), oldBytes), 0);
    }

    bool sawOld = false, sawNew = false;
    for (int killAt = 1; killAt <= static_cast<int>(steps); ++killAt) {
      const std::string where = "killed at step " + std::to_string(killAt) + " (" + gSteps[killAt - 1] + ")";
      vtest::WriteFile(Path(), oldBytes);
      unlink((Path() + ".journal").c_str());
      CDataFile reader(Path().c_str());
      ASSERT_EQ(VELKORERR_Success, reader.ReadFile());
      const vtest::ChildResult child = vtest::RunInChild([&]() {
        gKillAt = killAt;
        gStepCount = 0;
        Velkor_SetFileFaultHook(KillAtStep, nullptr);
        return rewrite();
      });
      ASSERT_TRUE(child.KilledBy(SIGKILL)) << where;
      const VELKORERR read = reader.ReadFile();
      EXPECT_TRUE(read == VELKORERR_Success || read == VELKORERR_Timeout) << where;
      const std::string bytes = vtest::ReadFile(Path());
      const bool isOld = bytes == oldBytes, isNew = bytes == newBytes;
      EXPECT_TRUE(isOld || isNew) << where << ": " << bytes.size() << " bytes";
      EXPECT_EQ(isNew ? 1001u : 1000u, reader.GetElements()->count()) << where;
      sawOld |= isOld;
      sawNew |= isNew;
    }
    EXPECT_TRUE(sawOld);
    EXPECT_TRUE(sawNew);
    unlink((Path() + ".journal").c_str());
  }
}

TEST_F(DataFileTest, FilesNotUnderstoodAreNeverOverwritten) {
  const struct {
    const char* content;
    const char* logged;
  } cases[] = {
      {"#MVDFV6\r\n#future columns\r\n1;1700000001000;transponder;1;A;0;1;0;0;0;0;0;0;;x;;more\r\n",
       "Unsupported data file version !"},
      {"#MVDFV1\r\n", "Unsupported data file version !"},
      {"Index;RealTimeMS\r\n1;2;event;raceStart;x\r\n", "Unrecognized data file !"},
      {"", "Unrecognized data file !"},
  };
  for (const auto& c : cases) {
    vtest::WriteFile(Path(), c.content);
    CDataFile file(Path().c_str());
    {
      vtest::LogCapture log;
      EXPECT_EQ(VELKORERR_Failure, file.ReadFile()) << c.content;
      EXPECT_TRUE(log.Contains(c.logged)) << c.content;
      EXPECT_FALSE(file.GetHasReadFileAtLeastOnce());
      EXPECT_EQ(VELKORERR_Failure, file.AddEventRaceStart(-1));
      EXPECT_EQ(VELKORERR_Failure, file.AddTransponder(5, "1", 0, "1", 0, 1, 1, "", false, ""));
      EXPECT_EQ(VELKORERR_Failure, file.WriteFile(false));
      EXPECT_EQ(0u, file.GetElements()->count());
    }
    {
      // Unchanged, it is not looked at again.
      vtest::LogCapture log;
      EXPECT_EQ(VELKORERR_Failure, file.ReadFile());
      EXPECT_FALSE(log.Contains(c.logged));
    }
    EXPECT_EQ(c.content, vtest::ReadFile(Path()));

    // Put right by hand, the race is read and written again.
    LetTheFileClockMove();
    vtest::WriteFile(Path(), HeaderV5());
    ASSERT_EQ(VELKORERR_Success, file.ReadFile());
    EXPECT_TRUE(file.GetHasReadFileAtLeastOnce());
    ASSERT_EQ(VELKORERR_Success, file.AddEventRaceStart(-1));
    EXPECT_EQ(1u, file.GetElements()->count());
  }
}

TEST_F(DataFileTest, UnreadableFileIsNotOverwritten) {
  if (geteuid() == 0) GTEST_SKIP() << "file permissions do not bind root";
  const std::string content = HeaderV5();
  vtest::WriteFile(Path(), content);
  chmod(Path().c_str(), 0);
  CDataFile file(Path().c_str());
  EXPECT_EQ(VELKORERR_Failure, file.ReadFile());
  EXPECT_EQ(VELKORERR_Failure, file.AddEventRaceStart(-1));
  chmod(Path().c_str(), 0644);
  EXPECT_EQ(content, vtest::ReadFile(Path()));
}

TEST_F(DataFileTest, FailedWriteStaysPendingAndIsResumedBeforeTheNextRead) {
  vtest::TempDir dir;
  const std::string path = dir.File("race/data.csv");
  CDataFile file(path.c_str());
  ASSERT_EQ(VELKORERR_Timeout, file.ReadFile());
  vtest::LogCapture log;
  // No directory yet: the write fails and stays pending.
  EXPECT_EQ(VELKORERR_Success, file.AddPassage(-1, "3", 1));
  EXPECT_TRUE(file.GetWriteFilePending());
  EXPECT_TRUE(log.Contains("CDataFile::WriteFile WRITE FILE PENDING " + path));
  EXPECT_EQ(VELKORERR_Failure, file.ReadFile());
  EXPECT_TRUE(log.Contains("CDataFile::ReadFile WRITE RESUME FAILED (Write still pending)"));
  ASSERT_EQ(VELKORERR_Success, CFileSystem::DirCreate(dir.File("race").c_str()));
  EXPECT_EQ(VELKORERR_Success, file.ReadFile());
  EXPECT_TRUE(log.Contains("CDataFile::ReadFile WRITE RESUME SUCCESS"));
  EXPECT_FALSE(file.GetWriteFilePending());
  EXPECT_EQ(1u, file.GetElements()->count());
}

TEST_F(DataFileTest, WriteDisabledWritesNothing) {
  CDataFile file(Path().c_str());
  ASSERT_EQ(VELKORERR_Timeout, file.ReadFile());
  file.EnableWrite(false);
  ASSERT_EQ(VELKORERR_Success, file.AddPassage(-1, "3", 1));
  EXPECT_FALSE(CFileSystem::FileExists(Path().c_str()));
  file.EnableWrite(true);
  ASSERT_EQ(VELKORERR_Success, file.WriteFile(false));
  EXPECT_TRUE(CFileSystem::FileExists(Path().c_str()));
}

TEST_F(DataFileTest, PythonCsvReadsEveryLineWithItsFieldCount) {
  CDataFile file(Path().c_str());
  ASSERT_EQ(VELKORERR_Timeout, file.ReadFile());
  ASSERT_EQ(VELKORERR_Success, file.AddEventRaceStart(-1));
  ASSERT_EQ(VELKORERR_Success, file.AddEventComment(-1, "3;fell\r\n1;1;event;raceStop;x"));
  ASSERT_EQ(VELKORERR_Success, file.AddEventComment(-1, ""));
  ASSERT_EQ(VELKORERR_Success, file.AddEventXXXFlag(-1, "fl;ag\n"));
  ASSERT_EQ(VELKORERR_Success, file.AddEventLoopPower(-1, "loop 1;80%\r"));
  ASSERT_EQ(VELKORERR_Success, file.AddPassage(-1, "T;1\r\n", 1));
  ASSERT_EQ(VELKORERR_Success, file.AddTransponder(1000, "9;9\n", 1, "B;1\r", 5, 6, 7, "12:00;01\n", true, "G;3\r"));
  ASSERT_EQ(VELKORERR_Success, file.AddStand(-1, "4"));
  ASSERT_EQ(VELKORERR_Success, file.AddEventDecoderStart(2));
  const std::vector<std::string> expected = {"1", "16", "1", "5", "6", "5", "5", "6", "16", "16", "5", "6"};
  EXPECT_EQ(expected, race_test::CsvFieldCounts(vtest::ReadFile(Path())));
}

}  // namespace

namespace {

std::vector<std::string> NumberedLines(int aiCount) {
  std::vector<std::string> lines;
  for (int i = 1; i <= aiCount; ++i)
    lines.push_back(std::to_string(i) + ";" + std::to_string(1700000000000ull + i * 1000ull) +
                    ";transponder;1;00000001;0;1;0;0;0;0;0;0;;2023-11-14T22:13:20Z;");
  return lines;
}

// Where each record of the journal begins, read from their headers (offset, length at 24 and 32).
struct JournalRecordPlace {
  size_t at;
  size_t end;
  uint64_t offset;
};
std::vector<JournalRecordPlace> JournalRecords(const std::string& aJournal) {
  std::vector<JournalRecordPlace> places;
  size_t at = 4096;
  while (at + 64 <= aJournal.size() && aJournal.compare(at, 7, "#MVDFR2") == 0) {
    uint64_t offset = 0, length = 0;
    memcpy(&offset, aJournal.data() + at + 24, sizeof offset);
    memcpy(&length, aJournal.data() + at + 32, sizeof length);
    places.push_back({at, at + 64 + length, offset});
    at += 64 + length;
  }
  return places;
}

// The machine restarts: the page cache, and the mark of what was played, are gone.
class OtherBoot {
 public:
  OtherBoot() { DataFileJournalSetBootId("a later start of the machine"); }
  ~OtherBoot() { DataFileJournalSetBootId(""); }
};

}  // namespace

// After a power cut the file may hold any mix of the lines of the writes not yet flushed, and the
// journal a torn last record: every whole record since the journal began is played again, in
// order, and only over the file whose lines it follows.
TEST_F(DataFileTest, JournalLeftByAPowerCutPlaysItsWholeRecordsInOrder) {
  const std::string journalPath = Path() + ".journal";
  const std::string oldBytes = HeaderV5() + Lines(NumberedLines(50));
  vtest::WriteFile(Path(), oldBytes);
  // Three writes: new lines at the end, an edit a few lines back, new lines again.
  std::vector<std::string> states;
  {
    CDataFile writer(Path().c_str());
    ASSERT_EQ(writer.ReadFile(), VELKORERR_Success);
    ASSERT_EQ(writer.AddEventComment(200000, "one"), VELKORERR_Success);
    states.push_back(vtest::ReadFile(Path()));
    ASSERT_EQ(writer.ModifyTransponderSetIgnored(1700000000000ull + 47 * 1000ull, "00000001"), VELKORERR_Success);
    states.push_back(vtest::ReadFile(Path()));
    ASSERT_EQ(writer.AddEventComment(300000, "three"), VELKORERR_Success);
    states.push_back(vtest::ReadFile(Path()));
  }
  const std::string journal = vtest::ReadFile(journalPath);
  const std::vector<JournalRecordPlace> records = JournalRecords(journal);
  ASSERT_EQ(records.size(), 3u);
  // The edit went back before the first record's lines.
  ASSERT_LT(records[1].offset, records[0].offset);
  const std::string& last = states[2];

  std::string flippedSecond = journal;
  flippedSecond[records[1].end - 3] ^= 1;
  // Bytes a crash left in the file: the old end cut, lines of the second write half there.
  const std::string torn = oldBytes.substr(0, records[1].offset + 40) + "garbage";
  std::string replaced = oldBytes;
  replaced[records[1].offset - 10] = 'X';
  const struct {
    const char* name;
    std::string file;
    std::string journal;
    std::string expected;
  } cases[] = {
      {"file as before the writes", oldBytes, journal, last},
      {"file with the first write only", states[0], journal, last},
      {"file torn in its changed end", torn, journal, last},
      {"file already whole", last, journal, last},
      {"last record torn", oldBytes, journal.substr(0, records[2].end - 9), states[1]},
      {"second record torn", oldBytes, journal.substr(0, records[1].at + 70), states[0]},
      {"second record with a changed byte", oldBytes, flippedSecond, states[0]},
      {"no whole record", oldBytes, journal.substr(0, records[0].at + 63), oldBytes},
      {"file replaced since", replaced, journal, replaced},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vtest::WriteFile(Path(), c.file);
    vtest::WriteFile(journalPath, c.journal);
    {
      OtherBoot restarted;
      CDataFile reader(Path().c_str());
      EXPECT_EQ(reader.ReadFile(), VELKORERR_Success);
      EXPECT_EQ(vtest::ReadFile(Path()), c.expected);
    }
    // Played once: even after another restart, the journal no longer holds those writes.
    vtest::WriteFile(Path(), c.file);
    {
      OtherBoot restarted;
      CDataFile again(Path().c_str());
      again.ReadFile();
      EXPECT_EQ(vtest::ReadFile(Path()), c.file);
    }
  }
  // A cleared race takes none of it, nor does the race made after it.
  vtest::WriteFile(journalPath, journal);
  unlink(Path().c_str());
  {
    OtherBoot restarted;
    CDataFile reader(Path().c_str());
    EXPECT_EQ(reader.ReadFile(), VELKORERR_Timeout);
    EXPECT_FALSE(CFileSystem::FileExists(Path().c_str()));
    ASSERT_EQ(reader.AddEventComment(100, "new race"), VELKORERR_Success);
  }
  const std::string fresh = vtest::ReadFile(Path());
  {
    OtherBoot restarted;
    CDataFile reader(Path().c_str());
    EXPECT_EQ(reader.ReadFile(), VELKORERR_Success);
    EXPECT_EQ(reader.GetElements()->count(), 1u);
    EXPECT_EQ(vtest::ReadFile(Path()), fresh);
  }
}

// A record's header field changed, its checksum made right again: what a crafted journal holds.
std::string WithRecordField(std::string aJournal, const JournalRecordPlace& aRecord, size_t aiField, uint64_t aiValue) {
  memcpy(&aJournal[aRecord.at + aiField], &aiValue, sizeof aiValue);
  uint64_t hash = 14695981039346656037ull;
  auto mix = [&](const char* apBytes, size_t aiLength) {
    for (size_t i = 0; i < aiLength; ++i) {
      hash ^= static_cast<unsigned char>(apBytes[i]);
      hash *= 1099511628211ull;
    }
  };
  mix(aJournal.data() + aRecord.at, 56);
  mix(aJournal.data() + aRecord.at + 64, aRecord.end - aRecord.at - 64);
  memcpy(&aJournal[aRecord.at + 56], &hash, sizeof hash);
  return aJournal;
}

// Every record is bounded by the file it is played over: a journal whose later record begins past
// the end that the records before it leave is not the file's, and nothing of it is played.
TEST_F(DataFileTest, JournalRecordBeyondTheFileIsNeverPlayed) {
  const std::string journalPath = Path() + ".journal";
  const std::string oldBytes = HeaderV5() + Lines(NumberedLines(20));
  vtest::WriteFile(Path(), oldBytes);
  {
    CDataFile writer(Path().c_str());
    ASSERT_EQ(writer.ReadFile(), VELKORERR_Success);
    ASSERT_EQ(writer.AddEventComment(200000, "one"), VELKORERR_Success);
    ASSERT_EQ(writer.AddEventComment(300000, "two"), VELKORERR_Success);
  }
  const std::string journal = vtest::ReadFile(journalPath);
  const std::vector<JournalRecordPlace> records = JournalRecords(journal);
  ASSERT_EQ(records.size(), 2u);
  const struct {
    const char* name;
    std::string journal;
  } cases[] = {
      {"second record at 3 GiB", WithRecordField(journal, records[1], 24, 3ull << 30)},
      {"second record one byte past the first's end",
       WithRecordField(journal, records[1], 24, records[0].offset + (records[0].end - records[0].at - 64) + 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vtest::WriteFile(Path(), oldBytes);
    vtest::WriteFile(journalPath, c.journal);
    vtest::LogCapture log;
    OtherBoot restarted;
    CDataFile reader(Path().c_str());
    EXPECT_EQ(reader.ReadFile(), VELKORERR_Success);
    EXPECT_EQ(vtest::ReadFile(Path()), oldBytes);
    EXPECT_TRUE(log.Contains("CDataFile(" + Path() + "): a journal that no longer fits the file was dropped"));
  }
}

// The journal takes no more room than the records it holds, and a disk without room for it still
// gets the changed end in place (here the full disk is the process's file size limit).
TEST_F(DataFileTest, JournalNeedsOnlyTheRoomOfItsRecordsAndAFullOneIsGoneAround) {
  const std::string journalPath = Path() + ".journal";
  const struct {
    const char* name;
    int lines;
    unsigned long long limit;
    bool inPlace;
  } cases[] = {
      {"1 MiB of room", 20, 1u << 20, false},
      {"room for the lines, not for a record of the journal", 20, 4096, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(journalPath.c_str());
    const std::string oldBytes = HeaderV5() + Lines(NumberedLines(c.lines));
    ASSERT_LT(oldBytes.size() + 200, 4096u);
    vtest::WriteFile(Path(), oldBytes);
    vtest::LogCapture log;
    {
      CDataFile writer(Path().c_str());
      ASSERT_EQ(writer.ReadFile(), VELKORERR_Success);
      vtest::ScopedFileSizeLimit full(c.limit);
      EXPECT_EQ(writer.AddEventComment(200000, "one"), VELKORERR_Success);
      EXPECT_EQ(writer.AddEventComment(300000, "two"), VELKORERR_Success);
      EXPECT_FALSE(writer.GetWriteFilePending());
    }
    EXPECT_EQ(log.Contains("CDataFile(" + Path() + "): no room for the journal, the changed end was written in place"),
              c.inPlace);
    CDataFile reader(Path().c_str());
    ASSERT_EQ(reader.ReadFile(), VELKORERR_Success);
    EXPECT_EQ(reader.GetElements()->count(), static_cast<unsigned>(c.lines + 2));
    EXPECT_EQ(vtest::ReadFile(Path()).compare(0, oldBytes.size(), oldBytes), 0);
    // Its head and its records, nothing more.
    const std::string journal = vtest::ReadFile(journalPath);
    const std::vector<JournalRecordPlace> records = JournalRecords(journal);
    EXPECT_EQ(journal.size(), records.empty() ? journal.size() : records.back().end);
    EXPECT_LE(journal.size(), 4096u + 2 * 200u);
    struct stat st;
    ASSERT_EQ(stat(journalPath.c_str(), &st), 0);
    EXPECT_LE(static_cast<uint64_t>(st.st_blocks) * 512u, 8192u);
  }
  // Played after a restart, its room is given back.
  {
    CDataFile writer(Path().c_str());
    ASSERT_EQ(writer.ReadFile(), VELKORERR_Success);
    ASSERT_EQ(writer.AddEventComment(400000, "three"), VELKORERR_Success);
  }
  ASSERT_GT(vtest::ReadFile(journalPath).size(), 4096u);
  OtherBoot restarted;
  CDataFile reader(Path().c_str());
  ASSERT_EQ(reader.ReadFile(), VELKORERR_Success);
  EXPECT_LE(vtest::ReadFile(journalPath).size(), 4096u);
}

// After a restart with nothing left to play, the journal goes on: the next write is still only
// the changed end, not a rewrite of the whole race.
TEST_F(DataFileTest, AfterARestartTheNextWriteIsStillTheChangedEndOnly) {
  vtest::WriteFile(Path(), HeaderV5() + Lines(NumberedLines(20)));
  {
    CDataFile writer(Path().c_str());
    ASSERT_EQ(writer.ReadFile(), VELKORERR_Success);
    ASSERT_EQ(writer.AddEventComment(100000, "before"), VELKORERR_Success);
  }
  const std::string before = vtest::ReadFile(Path());
  OtherBoot restarted;
  CDataFile writer(Path().c_str());
  ASSERT_EQ(writer.ReadFile(), VELKORERR_Success);
  EXPECT_EQ(vtest::ReadFile(Path()), before);
  gSteps.clear();
  Velkor_SetFileFaultHook(RecordStep, nullptr);
  ASSERT_EQ(writer.AddEventComment(200000, "after"), VELKORERR_Success);
  Velkor_SetFileFaultHook(nullptr, nullptr);
  EXPECT_NE(std::find(gSteps.begin(), gSteps.end(), "journal-synced"), gSteps.end());
  EXPECT_EQ(std::find(gSteps.begin(), gSteps.end(), "tmp-open"), gSteps.end());
  EXPECT_EQ(vtest::ReadFile(Path()).compare(0, before.size(), before), 0);
}

// The write that finds the journal full flushes the file and starts the journal again: killed at
// any of its steps, the next reader finds the old or the new race, whether the machine kept
// running (the mark tells what was played) or restarted (every record is played again).
TEST_F(DataFileTest, KilledAtEveryStepOfTheJournalCheckpointLeavesTheOldOrTheNewRace) {
  const std::string journalPath = Path() + ".journal";
  // Large enough that two edits near the start do not fit in one journal.
  vtest::WriteFile(Path(), HeaderV5() + Lines(NumberedLines(30000)));
  auto edit = [&](int aiRecord) {
    CDataFile writer(Path().c_str());
    if (writer.ReadFile() != VELKORERR_Success) return 10;
    return static_cast<int>(writer.ModifyTransponderSetIgnored(1700000000000ull + aiRecord * 1000ull, "00000001"));
  };
  ASSERT_EQ(edit(2), 0);
  const std::string oldBytes = vtest::ReadFile(Path());
  const std::string oldJournal = vtest::ReadFile(journalPath);
  ASSERT_EQ(JournalRecords(oldJournal).size(), 1u);
  gSteps.clear();
  Velkor_SetFileFaultHook(RecordStep, nullptr);
  ASSERT_EQ(edit(3), 0);
  Velkor_SetFileFaultHook(nullptr, nullptr);
  const std::string newBytes = vtest::ReadFile(Path());
  ASSERT_NE(newBytes, oldBytes);
  ASSERT_NE(std::find(gSteps.begin(), gSteps.end(), "journal-reset"), gSteps.end());
  // The new generation holds the one record of the new write.
  ASSERT_EQ(JournalRecords(vtest::ReadFile(journalPath)).size(), 1u);

  bool sawOld = false, sawNew = false;
  const std::string copyPath = cDir.File("copy.csv");
  for (int killAt = 1; killAt <= static_cast<int>(gSteps.size()); ++killAt) {
    const std::string where = "killed at step " + std::to_string(killAt) + " (" + gSteps[killAt - 1] + ")";
    vtest::WriteFile(Path(), oldBytes);
    vtest::WriteFile(journalPath, oldJournal);
    const vtest::ChildResult child = vtest::RunInChild([&]() {
      gKillAt = killAt;
      gStepCount = 0;
      Velkor_SetFileFaultHook(KillAtStep, nullptr);
      return edit(3);
    });
    ASSERT_TRUE(child.KilledBy(SIGKILL)) << where;
    // The same files read after a restart of the machine.
    vtest::WriteFile(copyPath, vtest::ReadFile(Path()));
    vtest::WriteFile(copyPath + ".journal", vtest::ReadFile(journalPath));
    {
      OtherBoot restarted;
      CDataFile reader(copyPath.c_str());
      EXPECT_EQ(reader.ReadFile(), VELKORERR_Success) << where;
      const std::string bytes = vtest::ReadFile(copyPath);
      EXPECT_TRUE(bytes == oldBytes || bytes == newBytes) << where << " (restarted)";
    }
    CDataFile reader(Path().c_str());
    EXPECT_EQ(reader.ReadFile(), VELKORERR_Success) << where;
    const std::string bytes = vtest::ReadFile(Path());
    EXPECT_TRUE(bytes == oldBytes || bytes == newBytes) << where;
    sawOld |= bytes == oldBytes;
    sawNew |= bytes == newBytes;
  }
  EXPECT_TRUE(sawOld);
  EXPECT_TRUE(sawNew);
}

// A program reading the file while another writes its changed end never meets a partial line.
TEST_F(DataFileTest, ReaderNeverSeesAPartialLineWhileTheEndIsWritten) {
  std::vector<std::string> lines;
  for (int i = 1; i <= 2000; ++i)
    lines.push_back(std::to_string(i) + ";" + std::to_string(1700000000000ull + i * 1000ull) +
                    ";transponder;1;00000001;0;1;0;0;0;0;0;0;;2023-11-14T22:13:20Z;");
  vtest::WriteFile(Path(), HeaderV5() + Lines(lines));
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::thread reader([&]() {
    vtest::NoUnexpectedAssertions guard;
    size_t last = 0;
    while (!stop) {
      CDataFile file(Path().c_str());
      if (file.ReadFile() != VELKORERR_Success) continue;
      const size_t count = file.GetElements()->count();
      EXPECT_GE(count, last);
      last = count;
      for (auto it = file.GetElements()->begin(); it != file.GetElements()->end(); ++it) {
        CTransponderInfo* info = dynamic_cast<CTransponderInfo*>(*it);
        if (info) {
          EXPECT_STREQ(info->GetTransponderName(), "00000001");
        }
      }
      ++reads;
    }
  });
  CDataFile writer(Path().c_str());
  ASSERT_EQ(writer.ReadFile(), VELKORERR_Success);
  for (int i = 0; i < 100; ++i) writer.AddTransponder(2000000 + i * 1000, "00000001", 0, "1", 0, 5, 0, "", false, "");
  stop = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(writer.GetElements()->count(), 2100u);
}
