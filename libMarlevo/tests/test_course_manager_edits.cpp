// Hand edits of the selected race: each becomes a queued command that the storage's monitor applies
// to data.csv; the answers without a race or when nothing could be queued; clearing a race; the time
// texts of the pages; the race state, race time and replay parameters.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "CFileSystem.h"
#include "CourseManagerFixture.h"
#include "RaceBuilder.h"
#include "VelkorTest.h"

namespace {

using cm_test::ManagerOnTempRoot;
using cm_test::Records;
using namespace race_test;

// Compares whole records, so "stand1@25000" does not match a record that merely contains it.
bool Has(const std::vector<std::string>& records, const std::string& record) {
  return std::find(records.begin(), records.end(), record) != records.end();
}

// Lists the edits still queued as files whose names start with "frame.". A directory that cannot
// be opened also gives an empty list, so an empty result alone does not prove that the directory
// exists.
std::vector<std::string> FramesIn(const std::string& directory) {
  std::vector<std::string> names;
  void* handle = nullptr;
  if (CFileSystem::DirOpen(directory.c_str(), &handle) != VELKORERR_Success) return names;
  char name[300];
  while (CFileSystem::DirEnum(handle, name, sizeof name) == VELKORERR_Success)
    if (!strncmp(name, "frame.", 6)) names.push_back(name);
  CFileSystem::DirClose(&handle);
  return names;
}

// A manager that counts the storage's change reports.
class CountingManager : public CCourseManagerMain {
 public:
  using CCourseManagerMain::CCourseManagerMain;
  // The count goes up before the base class does its work, so a test that sees the new count
  // cannot assume that work is finished.
  void dataChangeCallback() override {
    ++changes;
    CCourseManagerMain::dataChangeCallback();
  }
  // Atomic because tests poll it while the storage's monitor may be raising it.
  std::atomic<int> changes{0};
};

// A race "M"/"R" started at 0 with one passing of team 1 at 10 s, selected.
struct SelectedRace : ManagerOnTempRoot {
  // Set before the constructor body runs, which needs it to write the race. It relies on the base
  // having set up the temporary root.
  std::string data = DataFile("M", "R");
  SelectedRace() {
    // Replaces the base's manager before anything is selected, so the reports for the first read
    // of the race are counted too.
    manager.reset(new CountingManager(&host, Data().c_str(), true));
    // mkdir makes one level at a time, so the order runs from parent to child. Results are
    // ignored, which lets an existing directory pass.
    mkdir(Data().c_str(), 0755);
    mkdir((Data() + "M").c_str(), 0755);
    mkdir((Data() + "M/R").c_str(), 0755);
    vtest::WriteFile(Data() + "M/names.csv", NamesText({{1, "Team one", "A", {"00000001"}}, {7, "Seven", "A", {"00000007"}}}));
    // Both files are in place before the selection below, so the race already has its team and its
    // two records when it is opened.
    vtest::WriteFile(data, DataText({E(0, "raceStart"), P(10, "00000001")}));
    manager->selectPlateau("M");
    manager->selectActiveCourse("R");
  }
  // The cast holds only while manager is the object made in the constructor; a test that resets it
  // to another type must not call this.
  CountingManager* Counting() { return static_cast<CountingManager*>(manager.get()); }
};

TEST(CourseManagerEdits, WithoutRaceEveryEditAnswersNoActiveRaceAndQueuesNothing) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("0");
  ManagerOnTempRoot t;
  CCourseManagerMain* m = t.manager.get();
  // A meeting is selected but no race, so the answers below come from the missing race alone.
  m->AddNewPlateau("M");
  m->selectPlateau("M");
  // Wrapping the calls lets one loop check them all. The index in a failure message counts from 0,
  // so "edit 4" is AddRaceStop and "edit 22" is the GetManualEditFrom lambda.
  const std::vector<std::function<const char*()>> edits = {
      [&] { return m->AddRaceStart(-1); },           [&] { return m->RemoveRaceStart(1); },
      [&] { return m->AddComment(0, "c"); },         [&] { return m->RemoveComment(1); },
      [&] { return m->AddRaceStop(-1); },            [&] { return m->RemoveRaceStop(1); },
      [&] { return m->AddLastLap(-1); },             [&] { return m->RemoveLastLap(1); },
      [&] { return m->AddXXXFlag(0, "f"); },         [&] { return m->RemoveXXXFlag(1, "f"); },
      [&] { return m->SetFinisher(1, "1"); },        [&] { return m->UnsetFinisher(1, "1"); },
      [&] { return m->AddPassage(0, "1", 1, false); }, [&] { return m->AddStand(0, "1", false); },
      [&] { return m->RemoveStand(1, "1"); },        [&] { return m->RemovePassage(1, "1"); },
      [&] { return m->ForceUnignoreFrame(1, "1"); }, [&] { return m->IgnoreFrame(1, "1"); },
      [&] { return m->IgnoreFromFrame(1, "1"); },    [&] { return m->UnignoreFrame(1, "1"); },
      [&] { return m->AddParticipant(0, "1", "", 1, false); },
      [&] { return m->SetManualEditFrom(0, "(20)\n1"); },
      [&] {
        char* out = nullptr;
        return m->GetManualEditFrom(0, &out);
      },
  };
  for (size_t i = 0; i < edits.size(); ++i) EXPECT_STREQ(edits[i](), "Pas de course active !") << "edit " << i;
  EXPECT_TRUE(FramesIn(m->GetCourseDataStorage()->GetFramesDirectory()).empty());
  // And no "Unknown" team was made for the crossing that had no race.
  EXPECT_EQ(vtest::ReadFile(t.Data() + "M/names.csv").find("Unknown"), std::string::npos);
  // Unlike the edits, ClearData answers with an error code and raises the assertion "0", which the
  // guard allows and the next line requires.
  EXPECT_EQ(m->ClearData(), VELKORERR_Failure);
  EXPECT_TRUE(guard.Log().HasAssertion("0"));
}

TEST(CourseManagerEdits, EditsReachTheDataFileThroughTheMonitor) {
  SelectedRace t;
  CCourseManagerMain* m = t.manager.get();
  // The report for the first read must be in before the baseline is taken. Otherwise that late
  // report could satisfy the later wait for more changes without any edit having been applied.
  ASSERT_TRUE(vtest::WaitUntil([&] { return t.Counting()->changes > 0; }, 5000));
  const int changesBefore = t.Counting()->changes;

  // An empty answer means only that the edit was queued; the wait below shows that it was applied.
  // Times given to the adding calls are race milliseconds, so 5000 ends up as "@5000".
  EXPECT_STREQ(m->AddComment(5000, "hello"), "");
  EXPECT_STREQ(m->AddPassage(20000, "00000001", 2, false), "");
  EXPECT_STREQ(m->AddStand(25000, "1", false), "");
  EXPECT_STREQ(m->AddXXXFlag(30000, "yellow"), "");
  // This call finds an existing passing by its real time, hence RealOf(10) for the one at 10 s.
  // Its record "00000001@10000" turns into "00000001!1@10000".
  EXPECT_STREQ(m->IgnoreFrame(RealOf(10), "00000001"), "");
  EXPECT_STREQ(m->AddLastLap(40000), "");
  // All six records must be present together, but their order in the file does not matter.
  ASSERT_TRUE(t.WaitForRecords(t.data, [](const std::vector<std::string>& r) {
    return Has(r, "comment:hello@5000") && Has(r, "00000001m@20000") && Has(r, "stand1@25000") &&
           Has(r, "yellow:@30000") && Has(r, "00000001!1@10000") && Has(r, "lastLap:@40000");
  })) << ::testing::PrintToString(Records(t.data));
  // The monitor told the manager, and every frame went once its change was on disk.
  EXPECT_TRUE(vtest::WaitUntil([&] { return t.Counting()->changes > changesBefore; }, 5000));
  EXPECT_TRUE(vtest::WaitUntil([&] { return FramesIn(m->GetCourseDataStorage()->GetFramesDirectory()).empty(); }, 5000));

  // Removal also goes by real time: RealOf(5) names the comment that was added at race time 5000.
  EXPECT_STREQ(m->RemoveComment(RealOf(5)), "");
  EXPECT_STREQ(m->UnignoreFrame(RealOf(10), "00000001"), "");
  // Undoing the ignore has to bring the passing back in its plain form, not just drop the mark.
  ASSERT_TRUE(t.WaitForRecords(t.data, [](const std::vector<std::string>& r) {
    return !Has(r, "comment:hello@5000") && Has(r, "00000001@10000");
  })) << ::testing::PrintToString(Records(t.data));
}

TEST(CourseManagerEdits, AnEditThatCannotBeQueuedAnswersAnError) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("cibEnableReloadLostFrames");
  ManagerOnTempRoot t(false);
  CCourseManagerMain* m = t.manager.get();
  m->AddNewPlateau("M");
  m->selectPlateau("M");
  m->AddNewCourse("R");
  m->selectActiveCourse("R");
  // The frames' directory is taken by a file: no frame can be saved.
  const std::string frames = m->GetCourseDataStorage()->GetFramesDirectory();
  // The directory has to go first, since a file cannot be created under the name of an existing
  // directory.
  std::filesystem::remove_all(frames);
  // The path ends in a separator, which substr cuts off so that the file gets the directory's own
  // name. Creating anything beneath a regular file fails, whatever rights the test runs with.
  vtest::WriteFile(frames.substr(0, frames.size() - 1), "in the way");
  EXPECT_STREQ(m->AddComment(0, "x"), CCourseManagerMain::kNotQueued);
  EXPECT_STREQ(m->AddPassage(0, "1", 1, true), CCourseManagerMain::kNotQueued);
  EXPECT_STREQ(m->AddParticipant(0, "5", "", 1, false), CCourseManagerMain::kNotQueued);
}

TEST(CourseManagerEdits, ClearDataEmptiesTheRaceAndReportsFailures) {
  SelectedRace t;
  CCourseManagerMain* m = t.manager.get();
  // The two records are the race start and the passing written by SelectedRace.
  ASSERT_TRUE(t.WaitForRecords(t.data, [](const std::vector<std::string>& r) { return r.size() == 2; }));
  EXPECT_EQ(m->ClearData(), VELKORERR_Success);
  // Clearing removes the file itself instead of leaving an empty one, which is why the second call
  // has nothing to delete.
  EXPECT_FALSE(CFileSystem::FileExists(t.data.c_str()));
  // With no file left, deleting it again fails, and says so.
  EXPECT_NE(m->ClearData(), VELKORERR_Success);
  // The race goes on empty: a new edit makes a file holding only itself.
  EXPECT_STREQ(m->AddComment(-1, "after"), "");
  // The time of a comment added with -1 is not known beforehand, so only the start of the record
  // is compared. A size of 1 shows that the cleared records were not written back.
  ASSERT_TRUE(t.WaitForRecords(t.data, [](const std::vector<std::string>& r) {
    return r.size() == 1 && r[0].rfind("comment:after@", 0) == 0;
  })) << ::testing::PrintToString(Records(t.data));
}

TEST(CourseManagerTimes, EditTimeTexts) {
  struct Case {
    const char* text;
    bool ok;
    int64_t ms;
  };
  // The part after the comma is hundredths: "0:01:00,50" is 60 s plus 500 ms, 60500. "now" gives
  // -1, the value other tests here pass as a time. The comma is required, so "12" and "1:00" fail.
  // The hour count 18446744073709551616 is 2 to the 64th, which would wrap to 0 in unsigned 64-bit
  // arithmetic and must still be refused.
  const Case cases[] = {
      {"now", true, -1},          {"1:00,00", true, 60000},   {"0:01:00,50", true, 60500}, {"5,00", true, 5000},
      {"-0:10,00", true, -10000}, {"", false, 0},             {"soon", false, 0},          {"12", false, 0},
      {"1:2:3:4,5", false, 0},    {"1,2,3", false, 0},        {"1:00", false, 0},          {"1:,00", false, 0},
      {"NOW", false, 0},          {"1:00,00x", false, 0},     {" 1:00,00", false, 0},
      // Minutes and seconds below 60, hundredths below 100, hours within a race's length.
      {"59:59,99", true, 3599990}, {"999:59:59,99", true, 3599999990}, {"-999:00:00,00", true, -3596400000},
      {"0:99,99", false, 0},      {"0:60,00", false, 0},      {"60:00,00", false, 0},      {"1:60:00,00", false, 0},
      {"1:00,100", false, 0},     {"60,00", false, 0},        {"1000:00:00,00", false, 0},
      {"99999999:00,00", false, 0}, {"18446744073709551616:00:00,00", false, 0}, {"0:00,0000000000001", false, 0},
  };
  for (const Case& c : cases) {
    // 12345 is the expected result of no case, so a parser that answers true without storing a
    // value is caught. After a refusal the value is not checked.
    int64_t ms = 12345;
    EXPECT_EQ(CCourseManagerMain::ParseEditTime(c.text, &ms), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(ms, c.ms) << c.text;
    }
  }
  EXPECT_FALSE(CCourseManagerMain::ParseEditTime(nullptr, nullptr));

  // Real times are plain signed millisecond counts. A trailing space is accepted, as in "12 ", but
  // other trailing text is not, and twenty nines do not fit in 64 bits.
  const Case real[] = {{"1700000000000", true, 1700000000000}, {"-5", true, -5}, {"12 ", true, 12},
                       {"", false, 0}, {"x", false, 0}, {"12x", false, 0}, {"99999999999999999999", false, 0}};
  for (const Case& c : real) {
    int64_t ms = 0;
    EXPECT_EQ(CCourseManagerMain::ParseRealTime(c.text, &ms), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(ms, c.ms) << c.text;
    }
  }
}

// A data file whose passings carry the given G3 GPS time texts.
std::string G3Race(const std::vector<std::string>& texts) {
  // Rows are numbered from 1 and lie 30 s apart, so the first has the transponder time 1030000.
  // The other date column is the same in every row, which leaves the G3 text as the only source of
  // differing dates and times.
  std::string text = HeaderV5();
  unsigned index = 1;
  for (const std::string& g3 : texts) {
    char line[512];
    snprintf(line, sizeof line, "%u;%llu;transponder;%u;00000001;0;1;0;5;0;0;0;0;%s;2023-11-14T22:13:20Z;\r\n", index,
             static_cast<unsigned long long>(RealOf(index * 30)), 1000000 + index * 30000, g3.c_str());
    text += line;
    ++index;
  }
  return text;
}

TEST(CourseManagerResults, PreferredReplayParameters) {
  // Today's date, "|", the time, "|", the same time.
  auto today = [](const std::string& aText) {
    if (aText.size() != 20 || aText[6] != '|' || aText[13] != '|') return false;
    // Positions 6 and 13 are left out because they hold the bars checked above.
    for (size_t i : {0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12})
      if (aText[i] < '0' || aText[i] > '9') return false;
    // Comparing positions 7 to 12 with 14 to 19 also proves that the last six are digits, since
    // the first six were just checked.
    return aText.compare(7, 6, aText, 14, 6) == 0;
  };
  struct Case {
    std::vector<std::string> texts;
    std::string expected;  // "" for today's date and the time twice
  };
  // The date and start time come from the first passing and the end time from the last, with
  // fractions cut: "231114_221320.5" and "231114_223015.1" give "231114|221320|223015". A short
  // time such as "2213" is passed on as it stands.
  const std::vector<Case> cases = {
      {{}, ""},
      {{"231114_221320.5", "231114_223015.1"}, "231114|221320|223015"},
      {{"231114_2213", "231114_223015"}, "231114|2213|223015"},
      // Texts without their "_" hold no time to take apart.
      {{"2311142213", "231114_223015"}, ""},
      {{"231114_221320", "garbage"}, ""},
  };
  for (const Case& c : cases) {
    vtest::NoUnexpectedAssertions guard;
    // Some cases hold times shorter than six characters, such as "2213", so this assertion may
    // fire without failing the test.
    guard.Allow("strlen(lpHHMMSS)>=6");
    SelectedRace t;
    // The fixture has already opened the race with its own records. It is closed before the file
    // is replaced, so that selecting it again reads the new content.
    t.manager->unselectActiveCourse();
    vtest::WriteFile(t.data, G3Race(c.texts));
    t.manager->selectActiveCourse("R");
    // The file having the records is not enough, because the answer depends on what the storage
    // has read; the next wait covers that.
    ASSERT_TRUE(t.WaitForRecords(t.data, [&](const std::vector<std::string>& r) { return r.size() == c.texts.size(); }));
    ASSERT_TRUE(t.WaitForStorage(c.texts.size()));
    char* answer = t.manager->GetPreferredReplayParams();
    ASSERT_NE(answer, nullptr);
    // The clock moves between the call and the check, so the fallback is tested by its shape and
    // not by an exact value.
    if (c.expected.empty())
      EXPECT_TRUE(today(answer)) << answer;
    else
      EXPECT_EQ(std::string(answer), c.expected);
    free(answer);
  }
}

TEST(CourseManagerResults, RaceStateAndRaceTime) {
  ManagerOnTempRoot t;
  char* text = nullptr;
  EXPECT_EQ(t.manager->GetRaceTimeHuman(&text), VELKORERR_Success);
  EXPECT_STREQ(text, "0:00,00");
  free(text);
  // This call also matters for the next block: it gives the manager a last value of 0 to keep.
  // Without such an earlier read the answer would be -314, as the next test shows.
  EXPECT_EQ(t.manager->GetRaceStartedOrUnknown(), 0);

  // A busy storage keeps the last values.
  t.manager->GetCourseDataStorage()->ObtainExternalAccessSemaphore(true, 1000);
  EXPECT_EQ(t.manager->GetRaceStartedOrUnknown(), 0);
  // The held semaphore stops the manager even though the same thread took it. The call reports the
  // timeout yet still hands out a text, which the caller has to free as after a success.
  EXPECT_EQ(t.manager->GetRaceTimeHuman(&text), VELKORERR_Timeout);
  EXPECT_STREQ(text, "0:00,00");
  free(text);
  t.manager->GetCourseDataStorage()->ReleaseExternalAccessSemaphore();
}

TEST(CourseManagerResults, RaceStateIsUnknownUntilTheStorageWasEverRead) {
  ManagerOnTempRoot t;
  t.manager->GetCourseDataStorage()->ObtainExternalAccessSemaphore(true, 1000);
  // The semaphore is taken before the state is asked for the first time, so there is no earlier
  // value to fall back on and -314 stands for unknown.
  EXPECT_EQ(t.manager->GetRaceStartedOrUnknown(), -314);
  t.manager->GetCourseDataStorage()->ReleaseExternalAccessSemaphore();
}

}  // namespace

namespace {

// Selecting another meeting leaves the race, and returning to "M" does not by itself count on the
// race being selected, so "R" is chosen again. The open storage is only half the proof; the
// comment reaching the file shows that queued edits are applied again.
TEST(CourseManagerEdits, TheMonitorWorksAgainAfterMeetingSwitches) {
  SelectedRace t;
  CCourseManagerMain* m = t.manager.get();
  m->AddNewPlateau("Other");
  m->selectPlateau("Other");
  m->selectPlateau("M");
  m->selectActiveCourse("R");
  EXPECT_TRUE(m->GetCourseDataStorage()->IsOpen());
  EXPECT_STREQ(m->AddComment(7000, "back"), "");
  ASSERT_TRUE(t.WaitForRecords(t.data, [](const std::vector<std::string>& r) { return Has(r, "comment:back@7000"); }))
      << ::testing::PrintToString(Records(t.data));
}

}  // namespace
