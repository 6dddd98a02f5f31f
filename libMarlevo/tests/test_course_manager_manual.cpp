// Manual entry and participant lists: crossings by team number, the manual block text and its round
// trip through the data file, and the participant list text and its round trip through names.csv.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "CFileSystem.h"
#include "CourseManagerFixture.h"
#include "RaceBuilder.h"
#include "VelkorTest.h"

namespace {

using cm_test::BufferText;
using cm_test::ManagerOnTempRoot;
using cm_test::Records;
using namespace race_test;

// The pending-command files of the manager's storage: none when nothing was queued.
std::vector<std::string> PendingFrames(CCourseManagerMain* aManager) {
  std::vector<std::string> names;
  void* handle = nullptr;
  if (CFileSystem::DirOpen(aManager->GetCourseDataStorage()->GetFramesDirectory(), &handle) != VELKORERR_Success)
    return names;
  char name[300];
  while (CFileSystem::DirEnum(handle, name, sizeof name) == VELKORERR_Success)
    if (!strncmp(name, "frame.", 6)) names.push_back(name);
  CFileSystem::DirClose(&handle);
  return names;
}

bool Has(const std::vector<std::string>& records, const std::string& record) {
  return std::find(records.begin(), records.end(), record) != records.end();
}

// Meeting "M" with race "R" holding the given records and the given teams, selected and read.
struct Race : ManagerOnTempRoot {
  std::string data = DataFile("M", "R");
  std::string names = Data() + "M/names.csv";
  Race(const std::vector<Rec>& records, const std::vector<Team>& teams) {
    mkdir(Data().c_str(), 0755);
    mkdir((Data() + "M").c_str(), 0755);
    mkdir((Data() + "M/R").c_str(), 0755);
    vtest::WriteFile(names, NamesText(teams));
    vtest::WriteFile(data, DataText(records));
    manager->selectPlateau("M");
    manager->selectActiveCourse("R");
    EXPECT_TRUE(WaitForStorage(records.size()));
  }
  std::string Manual(int64_t start) {
    char* out = nullptr;
    EXPECT_STREQ(manager->GetManualEditFrom(start, &out), "");
    std::string text = out ? out : "<null>";
    free(out);
    return text;
  }
};

const std::vector<Team> kTeams = {{12, "Twelve", "A", {"00000012", "00000099"}},
                                  {7, "Seven", "A", {"00000007"}},
                                  {3, "Three", "B", {"00000003"}},
                                  {5, "Five", "B", {}}};

TEST(CourseManagerManual, AddParticipantQueuesAPassingOrAStandOfTheTeam) {
  Race t({E(0, "raceStart"), P(30, "00000007")}, kTeams);
  CCourseManagerMain* m = t.manager.get();
  // After a team without passing, at the given time: asked while team 12 has none, since the storage
  // applies the queued passings of team 12 below whenever its monitor comes round.
  EXPECT_STREQ(m->AddParticipant(52000, "3", "12", 1, false), "");
  EXPECT_STREQ(m->AddParticipant(40000, "12", "", 1, false), "");
  EXPECT_STREQ(m->AddParticipant(41000, "12s", "", 1, false), "");
  // After team 7's last counted passing, 1 ms later.
  EXPECT_STREQ(m->AddParticipant(50000, "3", "7", 1, false), "");
  ASSERT_TRUE(t.WaitForRecords(t.data, [](const std::vector<std::string>& r) {
    return Has(r, "00000012m@40000") && Has(r, "stand12@41000") && Has(r, "00000003m@30001") && Has(r, "00000003m@52000");
  })) << ::testing::PrintToString(Records(t.data));
}

TEST(CourseManagerManual, AddParticipantForAnUnlistedTeamOrATeamWithoutTransponder) {
  Race t({E(0, "raceStart")}, kTeams);
  CCourseManagerMain* m = t.manager.get();
  // A number beyond 32 bits is refused: no team made for it, nothing queued.
  const std::string namesBefore = vtest::ReadFile(t.names);
  EXPECT_STREQ(m->AddParticipant(10000, "99999999999", "", 1, false), CCourseManagerMain::kInvalidTeamNumber);
  EXPECT_STREQ(m->AddParticipant(10000, (std::string(1 << 20, '9') + "s").c_str(), "", 1, false),
               CCourseManagerMain::kInvalidTeamNumber);
  EXPECT_STREQ(m->AddParticipant(10000, "12", "4294967303", 1, false), CCourseManagerMain::kInvalidTeamNumber);
  EXPECT_EQ(vtest::ReadFile(t.names), namesBefore);
  EXPECT_TRUE(PendingFrames(m).empty());
  EXPECT_STREQ(m->AddParticipant(10000, "42", "", 1, false), "");
  EXPECT_NE(vtest::ReadFile(t.names).find("\r\n42;Unknown;;T#42;\r\n"), std::string::npos) << vtest::ReadFile(t.names);
  // Team 5 is listed without a transponder: it gets its id once, and no "Unknown" twin.
  EXPECT_STREQ(m->AddParticipant(11000, "5", "", 1, false), "");
  ASSERT_TRUE(t.WaitForRecords(t.data, [](const std::vector<std::string>& r) { return Has(r, "T#5m@11000"); }));
  EXPECT_STREQ(m->AddParticipant(12000, "5", "", 1, false), "");
  ASSERT_TRUE(t.WaitForRecords(t.data, [](const std::vector<std::string>& r) {
    return Has(r, "T#42m@10000") && Has(r, "T#5m@11000") && Has(r, "T#5m@12000");
  })) << ::testing::PrintToString(Records(t.data));
  const std::string file = vtest::ReadFile(t.names);
  EXPECT_NE(file.find("\r\n5;Five;B;T#5;\r\n"), std::string::npos) << file;
  EXPECT_EQ(file.find("5;Unknown"), std::string::npos) << file;
}

TEST(CourseManagerManual, ManualBlockTextOfTheExample) {
  Race t({E(0, "raceStart"), E(100, "manualStart"), PM(120, "00000012"), PM(120, "00000007"), P(125, "00000003"),
          PM(140, "00000012"), PM(155.5, "00000003"), E(160, "manualStop"), PM(170, "00000007")},
         kTeams);
  // No display ever filled the passings' team caches: the names file gives the numbers.
  EXPECT_EQ(t.Manual(100000), "(20)\n12 7\n12 [2:35,50]3 ");
  EXPECT_EQ(t.Manual(99000), "");
}

TEST(CourseManagerManual, ManualBlockRoundTrip) {
  Race t({E(0, "raceStart"), E(100, "manualStart"), PM(120, "00000012"), PM(120, "00000007"), PM(140, "00000012"),
          PM(155.5, "00000003"), E(160, "manualStop")},
         kTeams);
  const std::string text = t.Manual(100000);
  ASSERT_EQ(text, "(20)\n12 7\n12 [2:35,50]3 ");
  EXPECT_STREQ(t.manager->SetManualEditFrom(100000, text.c_str()), "");
  // The old block is removed and the same crossings come back, the stop after the last time read.
  ASSERT_TRUE(t.WaitForRecords(t.data, [](const std::vector<std::string>& r) {
    return r == std::vector<std::string>{"raceStart:@0",     "manualStart:@100000", "00000012m@120000", "00000007m@120000",
                                         "00000012m@140000", "00000003m@155500",    "manualStop:@155500"};
  })) << ::testing::PrintToString(Records(t.data));
  ASSERT_TRUE(t.WaitForStorage(7));
  EXPECT_EQ(t.Manual(100000), text);
}

TEST(CourseManagerManual, SetManualEditFromReadsStepsBrowsersLineEndsAndRefusesBadTimes) {
  Race t({E(0, "raceStart"), E(100, "manualStart")}, kTeams);
  CCourseManagerMain* m = t.manager.get();
  EXPECT_STREQ(m->SetManualEditFrom(100000, "(30)\r\n5 6\r\n5"), "");
  ASSERT_TRUE(t.WaitForRecords(t.data, [](const std::vector<std::string>& r) {
    return r == std::vector<std::string>{"raceStart:@0", "manualStart:@100000", "T#5m@130000", "T#6m@130000",
                                         "T#5m@160000", "manualStop:@160000"};
  })) << ::testing::PrintToString(Records(t.data));

  // A bracketed time that is not a duration changes nothing.
  const std::string before = vtest::ReadFile(t.data);
  EXPECT_STREQ(m->SetManualEditFrom(100000, "(20)\n1 [soon]2"), CCourseManagerMain::kInvalidManualText);
  EXPECT_STREQ(m->SetManualEditFrom(100000, "(20)\n123456789012345678901"), CCourseManagerMain::kInvalidManualText);
  EXPECT_STREQ(m->SetManualEditFrom(100000, "(20)\n[0:99,99]2"), CCourseManagerMain::kInvalidManualText);
  EXPECT_STREQ(m->SetManualEditFrom(100000, "(20)\n1 99999999999"), CCourseManagerMain::kInvalidTeamNumber);
  EXPECT_EQ(vtest::ReadFile(t.data), before);
}

TEST(CourseManagerParts, ParticipantListRoundTrip) {
  ManagerOnTempRoot t;
  CCourseManagerMain* m = t.manager.get();
  m->AddNewPlateau("M");
  const std::string names = t.Data() + "M/names.csv";
  vtest::WriteFile(names, NamesText({{1, "Les &#59;uns", "A", {"00000123", "ABC"}}, {2, "Deux", "B", {"00000002"}}}));
  const std::string fileBefore = vtest::ReadFile(names);
  CBuffer* out = nullptr;
  ASSERT_EQ(m->getParts("M", &out), VELKORERR_Success);
  const std::string text = BufferText(out);
  EXPECT_EQ(text, "1|Les ;uns|A|00000123;ABC\r\n2|Deux|B|00000002\r\n");

  char* answer = nullptr;
  ASSERT_EQ(m->setParts("M", text.c_str(), &answer), VELKORERR_Success);
  EXPECT_STREQ(answer, "");
  free(answer);
  EXPECT_EQ(vtest::ReadFile(names), fileBefore);
  ASSERT_EQ(m->getParts("M", &out), VELKORERR_Success);
  EXPECT_EQ(BufferText(out), text);
}

// The team lines of a names file, header lines left out.
std::string TeamLines(const std::string& aFile) {
  std::string lines;
  size_t at = 0;
  for (int skip = 0; skip < 2 && at != std::string::npos; ++skip) {
    at = aFile.find("\r\n", at);
    if (at != std::string::npos) at += 2;
  }
  return at == std::string::npos ? "<no header>" : aFile.substr(at);
}

std::string Refused(unsigned aLine, const char* aWhat) {
  return "Erreur ligne " + std::to_string(aLine) + " : " + aWhat + ". La liste des participants n'a pas ete enregistree !";
}

TEST(CourseManagerParts, SetPartsTable) {
  // Every case starts from its file; kGiveBack as input gives back what getParts answers for it.
  const std::string kGiveBack = "<getParts>";
  const std::string kBefore = "9;Before;X;00000009;\r\n";
  struct Case {
    std::string before;  // team lines of names.csv
    std::string input;   // the text given to setParts
    std::string answer;
    std::string after;   // team lines of names.csv afterwards
  };
  const std::string merge = CCourseManagerMain::kMergeWarning;
  const std::string lineBreak = "retour a la ligne dans un champ";
  const std::string bigParts = [] {
    std::string text;
    while (text.size() <= CCourseManagerMain::kMaxPartsBytes) text += "1234|Team|Cat|00001234\r\n";
    return text;
  }();
  const Case cases[] = {
      {kBefore, "1|Un|A|123\r\n", "", "1;Un;A;00000123;\r\n"},
      // A last line without its CR LF is not taken.
      {kBefore, "1|Un|A|123\r\n2|Two|B|456", "", "1;Un;A;00000123;\r\n"},
      {kBefore, "1|Un;deux|A|1\r\n", "", "1;Un&#59;deux;A;00000001;\r\n"},
      // Empty pieces of the ids are dropped.
      {kBefore, "1|n|c|;;123;\r\n", "", "1;n;c;00000123;\r\n"},
      // Same number and category: one team; another category: two teams.
      {kBefore, "3|x|A|1\r\n3|y|A|2\r\n", merge, "3;x;A;00000001;00000002;\r\n"},
      {kBefore, "3|x|A|1\r\n3|y|B|2\r\n", "", "3;x;A;00000001;\r\n3;y;B;00000002;\r\n"},
      // A fourth "|" ends the ids; lines without a number are skipped.
      {kBefore, "4|n|c|7|ignored\r\n|x|y|8\r\n\r\n", "", "4;n;c;00000007;\r\n"},
      {kBefore, "", "", ""},
      // A line break other than CR LF refuses the whole text and names its line; the file stays.
      {kBefore, "4|new\nline|D|104\r\n", Refused(1, lineBreak.c_str()), kBefore},
      {kBefore, "1|a|b|1\r\n2|x\ry|c|2\r\n", Refused(2, lineBreak.c_str()), kBefore},
      {kBefore, "1|Un;deux|A|123;abc\n2|Two|B|456", Refused(1, lineBreak.c_str()), kBefore},
      {kBefore, "1|a|b|1\r\n2|b|c|2\n", Refused(2, lineBreak.c_str()), kBefore},
      // Numbers beyond 32 bits are refused, never wrapped into another team or transponder.
      {kBefore, "2147483647|max|A|2147483647\r\n", "", "2147483647;max;A;2147483647;\r\n"},
      {kBefore, "1|a|b|1\r\n99999999999|big|A|1\r\n", Refused(2, "numero d'equipe invalide"), kBefore},
      {kBefore, std::string(1 << 20, '9') + "|big|A|1\r\n", Refused(1, "numero d'equipe invalide"), kBefore},
      {kBefore, "1|n|c|" + std::string(30, '1') + "\r\n", Refused(1, "identifiant de transpondeur invalide"), kBefore},
      {kBefore, "1|n|c|5;2147483648\r\n", Refused(1, "identifiant de transpondeur invalide"), kBefore},
      {kBefore, "1|n|c;d|5\r\n", Refused(1, "caractere interdit dans la categorie"), kBefore},
      // Beyond the upload cap: a clear refusal, nothing written.
      {kBefore, bigParts, CCourseManagerMain::kPartsTooLarge, kBefore},
      // A '|' held in the file comes out as a broken bar: the text given back shifts no field.
      {kBefore, kGiveBack, "", kBefore},
      {"5;pipe|name;ca|t;T|1;7;\r\n", kGiveBack, "", "5;pipe\xC2\xA6name;ca\xC2\xA6t;T\xC2\xA6" "1;00000007;\r\n"},
  };
  for (const Case& c : cases) {
    const std::string label = c.input.substr(0, 60);
    ManagerOnTempRoot t;
    t.manager->AddNewPlateau("M");
    const std::string names = t.Data() + "M/names.csv";
    vtest::WriteFile(names, NamesText({}) + c.before);
    std::string input = c.input;
    if (input == kGiveBack) {
      CBuffer* out = nullptr;
      ASSERT_EQ(t.manager->getParts("M", &out), VELKORERR_Success);
      input = BufferText(out);
    }
    char* answer = nullptr;
    const VELKORERR result = t.manager->setParts("M", input.c_str(), &answer);
    EXPECT_EQ(result == VELKORERR_Success, c.answer.empty() || c.answer == merge) << label;
    EXPECT_EQ(std::string(answer ? answer : "<null>"), c.answer) << label;
    free(answer);
    EXPECT_EQ(TeamLines(vtest::ReadFile(names)), c.after) << label;
  }
}

TEST(CourseManagerParts, LinesWithoutEveryFieldAndUnstorableTexts) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("pPIPE2");
  guard.Allow("pPIPE3");
  ManagerOnTempRoot t;
  t.manager->AddNewPlateau("M");
  char* answer = nullptr;
  ASSERT_EQ(t.manager->setParts("M", "8|Eight\r\n9|Nine|C\r\n", &answer), VELKORERR_Success);
  free(answer);
  CBuffer* out = nullptr;
  ASSERT_EQ(t.manager->getParts("M", &out), VELKORERR_Success);
  EXPECT_EQ(BufferText(out), "8|Eight||\r\n9|Nine|C|\r\n");

  // An id with a control character cannot be stored: the file stays and the answer says so.
  const std::string before = vtest::ReadFile(t.Data() + "M/names.csv");
  EXPECT_NE(t.manager->setParts("M", "8|Eight|C|1\r\n9|n|c|a\tb\r\n", &answer), VELKORERR_Success);
  EXPECT_EQ(std::string(answer), Refused(2, "identifiant de transpondeur invalide"));
  free(answer);
  EXPECT_EQ(vtest::ReadFile(t.Data() + "M/names.csv"), before);
}

}  // namespace
