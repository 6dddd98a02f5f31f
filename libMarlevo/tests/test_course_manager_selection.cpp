// Meetings and races on a temporary root: creation, listings, selection with its INI keys and its
// restore, deletion, configuration files, and names from outside that must never reach a path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "CFileSystem.h"
#include "CourseManagerFixture.h"
#include "VelkorTest.h"
#include "VelkorTime.h"

namespace {

using cm_test::BufferText;
using cm_test::ManagerOnTempRoot;
using cm_test::Snapshot;

// Walks the manager's own cursor: the first call starts the listing, each later one takes the next
// name, and null ends it. Names are copied into strings as they come, then sorted, because a
// directory listing has no fixed order and the tests compare whole vectors.
std::vector<std::string> Meetings(CCourseManagerMain* m) {
  std::vector<std::string> out;
  for (const char* name = m->getFirstPlateau(); name; name = m->getNextPlateau()) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

// The semaphore is held from the first name to the last, since the position of the listing lives
// in the manager between calls. Nothing may return early between the two semaphore calls, or the
// semaphore would stay taken.
std::vector<std::string> Races(CCourseManagerMain* m, const char* meeting) {
  std::vector<std::string> out;
  m->ObtainCourseEnumerationSemaphore();
  for (const char* name = m->getFirstCourseName(meeting); name; name = m->getNextCourseName(meeting)) out.push_back(name);
  m->ReleaseCourseEnumerationSemaphore();
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CourseManagerNames, ValidatorTable) {
  struct Case {
    std::string name;
    bool valid;
  };
  // The length limit shows at its edge: 200 characters pass, 201 do not. Accented UTF-8 text is
  // accepted, while bytes that are not UTF-8 (FF FE), the control character U+0085 written as C2
  // 85, and DEL (7F) are refused. A dot is fine inside a name but not at its start or end.
  const std::vector<Case> cases = {
      {"Meeting 2024", true},      {"Course été", true},     {"a.b", true},          {std::string(200, 'x'), true},
      {"", false},                 {".", false},             {"..", false},          {"../x", false},
      {"a/b", false},              {"a\\b", false},          {".hidden", false},     {"x|y", false},
      {"a\nb", false},             {"a\tb", false},          {std::string(201, 'x'), false},
      {std::string(300, 'x'), false}, {"a:b", false},        {"a*b", false},         {"a?b", false},
      {"a\"b", false},             {"a<b", false},           {"a>b", false},         {"trailing.", false},
      {"trailing ", false},        {"\xff\xfe", false},      {"a\xc2\x85z", false},  {"a\x7f", false},
  };
  for (const Case& c : cases) EXPECT_EQ(CCourseManagerMain::IsValidName(c.name.c_str()), c.valid) << c.name;
  // Null is checked apart from the table because a std::string cannot be built from a null
  // pointer.
  EXPECT_FALSE(CCourseManagerMain::IsValidName(nullptr));
}

TEST(CourseManagerSelection, CreateListSelectAndDeleteMeetingsAndRaces) {
  ManagerOnTempRoot t;
  CCourseManagerMain* m = t.manager.get();
  EXPECT_TRUE(CFileSystem::DirExists(t.Data().c_str()));
  EXPECT_EQ(m->getFirstPlateau(), nullptr);

  EXPECT_EQ(m->AddNewPlateau("Winter"), VELKORERR_Success);
  EXPECT_EQ(m->AddNewPlateau("Summer"), VELKORERR_Success);
  EXPECT_NE(m->AddNewPlateau("Summer"), VELKORERR_Success);  // exists
  // Neither a plain file nor a directory whose name starts with a dot counts as a meeting, so the
  // listing below still holds two names.
  vtest::WriteFile(t.Data() + "plain-file", "x");
  mkdir((t.Data() + ".dotted").c_str(), 0755);
  EXPECT_EQ(Meetings(m), (std::vector<std::string>{"Summer", "Winter"}));

  // A race needs a selected meeting.
  EXPECT_NE(m->AddNewCourse("Heat 1"), VELKORERR_Success);
  // Selecting does more than remember the name: the INI key is written at once, the participant
  // file is there afterwards and the storage is open.
  m->selectPlateau("Winter");
  EXPECT_STREQ(m->getPlateau(), "Winter");
  EXPECT_EQ(t.Ini("LastPlateau"), "Winter");
  EXPECT_TRUE(CFileSystem::FileExists((t.Data() + "Winter/names.csv").c_str()));
  EXPECT_TRUE(m->GetCourseDataStorage()->IsOpen());

  EXPECT_EQ(m->AddNewCourse("Heat 1"), VELKORERR_Success);
  EXPECT_EQ(m->AddNewCourse("Final"), VELKORERR_Success);
  EXPECT_NE(m->AddNewCourse("Final"), VELKORERR_Success);
  mkdir((t.Data() + "Winter/.hidden").c_str(), 0755);
  EXPECT_EQ(Races(m, "Winter"), (std::vector<std::string>{"Final", "Heat 1"}));
  // Winter is still the selected meeting here: the listing goes by the meeting passed in, not by
  // the selection.
  EXPECT_EQ(Races(m, "Summer"), std::vector<std::string>{});

  m->selectActiveCourse("Final");
  EXPECT_STREQ(m->getActiveCourse(), "Final");
  EXPECT_EQ(t.Ini("LastActiveCourse"), "Final");
  char workdir[260];
  m->getWorkdir("Final", workdir, sizeof workdir);
  EXPECT_EQ(std::string(workdir), t.Data() + "Winter/Final");

  // Deleting the selected race unselects it first.
  EXPECT_EQ(m->DeleteCourse("Final"), VELKORERR_Success);
  EXPECT_STREQ(m->getActiveCourse(), "");
  EXPECT_EQ(t.Ini("LastActiveCourse"), "");
  EXPECT_FALSE(CFileSystem::DirExists((t.Data() + "Winter/Final").c_str()));
  EXPECT_EQ(Races(m, "Winter"), std::vector<std::string>{"Heat 1"});

  // Deleting the selected meeting unselects both and empties both keys.
  m->selectActiveCourse("Heat 1");
  // The meeting still holds its selected race, so this also covers deleting a directory that is
  // not empty. The storage has to be closed along with the selection.
  EXPECT_EQ(m->DeletePlateau("Winter"), VELKORERR_Success);
  EXPECT_STREQ(m->getPlateau(), "");
  EXPECT_STREQ(m->getActiveCourse(), "");
  EXPECT_EQ(t.Ini("LastPlateau"), "");
  EXPECT_EQ(t.Ini("LastActiveCourse"), "");
  EXPECT_FALSE(m->GetCourseDataStorage()->IsOpen());
  EXPECT_EQ(Meetings(m), std::vector<std::string>{"Summer"});
}

TEST(CourseManagerSelection, RaceSelectionNeedsAMeetingAndRecreatesItsDirectory) {
  vtest::NoUnexpectedAssertions guard;
  // Selecting a race while no meeting is selected trips this assertion on purpose; without the
  // allowance the guard would report it.
  guard.Allow("strlen(ciszPlateau)");
  ManagerOnTempRoot t;
  CCourseManagerMain* m = t.manager.get();
  m->selectActiveCourse("R");
  EXPECT_STREQ(m->getActiveCourse(), "");
  // With an empty meeting name the race's path would collapse to the data directory plus "R",
  // which is where meetings live.
  EXPECT_FALSE(CFileSystem::DirExists((t.Data() + "R").c_str()));
  EXPECT_EQ(t.Ini("LastActiveCourse"), "<none>");

  m->AddNewPlateau("M");
  m->selectPlateau("M");
  // "Gone" was never added with AddNewCourse; selecting it is what makes the directory.
  m->selectActiveCourse("Gone");
  EXPECT_TRUE(CFileSystem::DirExists((t.Data() + "M/Gone").c_str()));
  EXPECT_STREQ(m->getActiveCourse(), "Gone");
}

TEST(CourseManagerSelection, DeleteCourseWithoutMeetingTouchesNothing) {
  ManagerOnTempRoot t;
  CCourseManagerMain* m = t.manager.get();
  m->AddNewPlateau("M");
  // The race name passed below is that of an existing meeting, so a deletion that simply joined
  // the paths would show up as a directory missing from the second snapshot.
  const auto before = Snapshot(t.root.Path());
  // Without a meeting the race's path would be a meeting's.
  EXPECT_NE(m->DeleteCourse("M"), VELKORERR_Success);
  EXPECT_EQ(Snapshot(t.root.Path()), before);
}

TEST(CourseManagerSelection, RestoreFromTheIniFile) {
  ManagerOnTempRoot t;
  t.manager->AddNewPlateau("M");
  t.manager->selectPlateau("M");
  t.manager->AddNewCourse("R");
  t.manager->selectActiveCourse("R");
  t.Stop();
  // The destructor writes nothing: the keys stay for the next start.
  EXPECT_EQ(t.Ini("LastPlateau"), "M");
  EXPECT_EQ(t.Ini("LastActiveCourse"), "R");

  t.Start();
  // A new manager starts with nothing selected even though the keys are set; only the explicit
  // restore call reads them back into a selection.
  EXPECT_STREQ(t.manager->getPlateau(), "");
  t.manager->TryRestoreLastActiveSession();
  EXPECT_STREQ(t.manager->getPlateau(), "M");
  EXPECT_STREQ(t.manager->getActiveCourse(), "R");
  t.Stop();

  struct Case {
    const char* plateau;
    const char* course;
    const char* expectPlateau;
    const char* expectCourse;
  };
  const Case cases[] = {
      {"", "R", "", ""},            // no meeting: nothing, even with a race
      {"M", "", "M", ""},
      {"..", "R", "", ""},          // refused names from the file
      {"M", "../../x", "M", ""},
  };
  for (const Case& c : cases) {
    // The keys are written while no manager is running, and both are replaced in each round, so no
    // case inherits the selection of the one before. Meeting M and race R stay on disk from the
    // first part of the test.
    ASSERT_TRUE(CProfile::WriteString("Course", "LastPlateau", c.plateau, t.ini.c_str()));
    ASSERT_TRUE(CProfile::WriteString("Course", "LastActiveCourse", c.course, t.ini.c_str()));
    const auto before = Snapshot(t.root.Path() + "/data");
    t.Start();
    t.manager->TryRestoreLastActiveSession();
    EXPECT_STREQ(t.manager->getPlateau(), c.expectPlateau) << c.plateau;
    EXPECT_STREQ(t.manager->getActiveCourse(), c.expectCourse) << c.course;
    t.Stop();
    // The tree is compared only for the cases that restore no meeting, the empty name and "..",
    // because restoring one opens its storage.
    if (!c.expectPlateau[0]) {
      // The storage's own record of which race pending frames belong to is tidied at every start.
      auto after = Snapshot(t.root.Path() + "/data");
      auto expected = before;
      // The entry is dropped from both sides, as it may be present in either snapshot; erasing a
      // key that is absent does nothing.
      after.erase("/frames.race");
      expected.erase("/frames.race");
      EXPECT_EQ(after, expected);
    }
  }
}

TEST(CourseManagerSelection, ConfigurationFiles) {
  ManagerOnTempRoot t;
  CCourseManagerMain* m = t.manager.get();
  m->AddNewPlateau("M");
  CBuffer* out = nullptr;
  // A meeting is created without a configuration file, so reading it fails and the output pointer
  // must stay null.
  EXPECT_EQ(m->getPlateauConf("M", &out), VELKORERR_Failure);
  EXPECT_EQ(out, nullptr);

  // The first category creates the file, with black and white as its colours.
  EXPECT_EQ(m->QuickAddCategory("M", "Juniors"), VELKORERR_Success);
  EXPECT_EQ(vtest::ReadFile(t.Data() + "M/plateau.conf"), "categoryColor:Juniors;black;white;\r\n");
  // A category that a participant list or this file could not hold as one field changes nothing.
  for (const char* category : {"Senior\r\nx:y", "Sen|ior", "Sen;ior", "Sen\tior"})
    EXPECT_EQ(m->QuickAddCategory("M", category), VELKORERR_Failure) << category;
  EXPECT_EQ(vtest::ReadFile(t.Data() + "M/plateau.conf"), "categoryColor:Juniors;black;white;\r\n");
  // A category added keeps every byte already there, a NUL included.
  const std::string withNul("categoryColor:A;red;blue;\r\n\0tail\r\n", 34);
  vtest::WriteFile(t.Data() + "M/plateau.conf", withNul);
  EXPECT_EQ(m->QuickAddCategory("M", "Juniors"), VELKORERR_Success);
  EXPECT_EQ(vtest::ReadFile(t.Data() + "M/plateau.conf"), withNul + "categoryColor:Juniors;black;white;\r\n");

  // The three leading bytes are the UTF-8 byte order mark, which is stripped from the answer.
  vtest::WriteFile(t.Data() + "M/plateau.conf", "\xEF\xBB\xBFtext");
  ASSERT_EQ(m->getPlateauConf("M", &out), VELKORERR_Success);
  EXPECT_EQ(BufferText(out), "text");
  // Setting replaces the whole file with the text exactly as given: no mark is kept and no line
  // end is added.
  EXPECT_EQ(m->setPlateauConf("M", "a:b"), VELKORERR_Success);
  EXPECT_EQ(vtest::ReadFile(t.Data() + "M/plateau.conf"), "a:b");
  // A meeting that does not exist cannot take a configuration: the failure is reported.
  EXPECT_NE(m->setPlateauConf("Absent", "a:b"), VELKORERR_Success);

  // The race configuration calls take only a race name, so the meeting has to be selected first.
  m->selectPlateau("M");
  m->AddNewCourse("R");
  // A race without a file of its own gets a default answer, and reading it must not create the
  // file.
  ASSERT_EQ(m->getRaceConf("R", &out), VELKORERR_Success);
  EXPECT_EQ(BufferText(out), "minimumLapTime:20\r\n");
  EXPECT_FALSE(CFileSystem::FileExists((t.Data() + "M/R/race.conf").c_str()));
  EXPECT_EQ(m->setRaceConf("R", "minimumLapTime:30\r\n"), VELKORERR_Success);
  ASSERT_EQ(m->getRaceConf("R", &out), VELKORERR_Success);
  EXPECT_EQ(BufferText(out), "minimumLapTime:30\r\n");
  EXPECT_NE(m->setRaceConf("Absent", "x"), VELKORERR_Success);
}

TEST(CourseManagerSelection, DeletionsNeverFollowLinks) {
  ManagerOnTempRoot t;
  CCourseManagerMain* m = t.manager.get();
  const std::string outside = t.root.Path() + "/outside";
  mkdir(outside.c_str(), 0755);
  vtest::WriteFile(outside + "/keep.txt", "precious");
  // The result is not checked, as the directory may already exist.
  mkdir(t.Data().c_str(), 0755);
  ASSERT_EQ(symlink(outside.c_str(), (t.Data() + "Linked").c_str()), 0);
  EXPECT_EQ(m->DeletePlateau("Linked"), VELKORERR_Success);
  EXPECT_EQ(vtest::ReadFile(outside + "/keep.txt"), "precious");
  // lstat looks at the link itself, so it fails only once the link is gone; stat would follow it
  // and judge the target instead.
  struct stat st;
  EXPECT_NE(lstat((t.Data() + "Linked").c_str(), &st), 0);

  m->AddNewPlateau("M");
  m->selectPlateau("M");
  ASSERT_EQ(symlink(outside.c_str(), (t.Data() + "M/LinkedRace").c_str()), 0);
  mkdir((t.Data() + "M/Real").c_str(), 0755);
  // This link sits inside a real race directory, so the deletion meets it halfway through its
  // descent rather than as the name it was given.
  ASSERT_EQ(symlink(outside.c_str(), (t.Data() + "M/Real/inner").c_str()), 0);
  EXPECT_EQ(m->DeleteCourse("LinkedRace"), VELKORERR_Success);
  EXPECT_EQ(m->DeleteCourse("Real"), VELKORERR_Success);
  EXPECT_EQ(m->DeletePlateau("M"), VELKORERR_Success);
  EXPECT_EQ(vtest::ReadFile(outside + "/keep.txt"), "precious");
  EXPECT_FALSE(CFileSystem::DirExists((t.Data() + "M").c_str()));
}

// Every operation that takes a meeting or race name, fed names from outside: the tree (and the INI
// file beside it) stays byte for byte as it was.
TEST(CourseManagerNames, HostileNamesChangeNothingOnDisk) {
  vtest::NoUnexpectedAssertions guard;
  // The list of names includes the empty one, so an assertion on the length of a race name is
  // expected here.
  guard.Allow("strlen(aiszCourseName)");
  ManagerOnTempRoot t;
  CCourseManagerMain* m = t.manager.get();
  // These are real targets: "../outside" taken from the data directory leads exactly here, so a
  // call that followed it would find files to read or overwrite, and any change would show in the
  // snapshot.
  mkdir((t.root.Path() + "/outside").c_str(), 0755);
  vtest::WriteFile(t.root.Path() + "/outside/plateau.conf", "outside");
  vtest::WriteFile(t.root.Path() + "/outside/names.csv", "outside");
  ASSERT_EQ(m->AddNewPlateau("M"), VELKORERR_Success);
  // Target of "R/../../Other": starting in data/M, that path climbs through R back to data and
  // lands on this meeting.
  ASSERT_EQ(m->AddNewPlateau("Other"), VELKORERR_Success);
  m->selectPlateau("M");
  // The race must exist, because a path that goes through "R/.." resolves only if R is a
  // directory.
  ASSERT_EQ(m->AddNewCourse("R"), VELKORERR_Success);
  vtest::WriteFile(t.Data() + "M/R/race.conf", "minimumLapTime:25\r\n");

  const std::vector<std::string> hostile = {"",     ".",        "..",      "../x",  "a/b", "a\\b", ".hidden",
                                            "x|y",  "a\nb",     std::string(300, 'y'), "../outside", "..\\outside",
                                            "/tmp", "R/../../Other"};
  // Each operation checks its own return value or output inside run; the effect on the disk is
  // checked by the loop that calls it.
  struct Op {
    const char* name;
    std::function<void(const char*)> run;
  };
  const std::vector<Op> ops = {
      {"AddNewPlateau", [&](const char* n) { EXPECT_NE(m->AddNewPlateau(n), VELKORERR_Success); }},
      {"DeletePlateau", [&](const char* n) { EXPECT_NE(m->DeletePlateau(n), VELKORERR_Success); }},
      {"selectPlateau", [&](const char* n) { m->selectPlateau(n); EXPECT_STREQ(m->getPlateau(), "M"); }},
      {"getPlateauConf",
       [&](const char* n) {
         CBuffer* b = nullptr;
         EXPECT_NE(m->getPlateauConf(n, &b), VELKORERR_Success);
         EXPECT_EQ(b, nullptr);
       }},
      {"setPlateauConf", [&](const char* n) { EXPECT_NE(m->setPlateauConf(n, "x"), VELKORERR_Success); }},
      {"QuickAddCategory", [&](const char* n) { EXPECT_NE(m->QuickAddCategory(n, "c"), VELKORERR_Success); }},
      {"GetNamesAssociationFileName",
       [&](const char* n) {
         // The buffer is filled beforehand so that an empty result proves the call wrote to it,
         // rather than leaving it as it was.
         char out[260] = "unchanged";
         m->GetNamesAssociationFileName(n, out, sizeof out);
         EXPECT_STREQ(out, "");
       }},
      {"getParts",
       [&](const char* n) {
         CBuffer* b = nullptr;
         EXPECT_NE(m->getParts(n, &b), VELKORERR_Success);
       }},
      {"setParts",
       [&](const char* n) {
         char* answer = nullptr;
         // The participant line is well formed, so the refusal can only come from the meeting
         // name.
         EXPECT_NE(m->setParts(n, "1|a|b|123\r\n", &answer), VELKORERR_Success);
         free(answer);
       }},
      {"getFirstCourseName", [&](const char* n) { EXPECT_EQ(m->getFirstCourseName(n), nullptr); }},
      {"AddNewCourse", [&](const char* n) { EXPECT_NE(m->AddNewCourse(n), VELKORERR_Success); }},
      {"DeleteCourse", [&](const char* n) { EXPECT_NE(m->DeleteCourse(n), VELKORERR_Success); }},
      {"selectActiveCourse", [&](const char* n) { m->selectActiveCourse(n); }},
      {"getRaceConf",
       [&](const char* n) {
         CBuffer* b = nullptr;
         EXPECT_NE(m->getRaceConf(n, &b), VELKORERR_Success);
       }},
      {"setRaceConf", [&](const char* n) { EXPECT_NE(m->setRaceConf(n, "x"), VELKORERR_Success); }},
      {"getWorkdir",
       [&](const char* n) {
         char out[260] = "unchanged";
         m->getWorkdir(n, out, sizeof out);
         EXPECT_STREQ(out, "");
       }},
  };
  for (const Op& op : ops) {
    for (const std::string& name : hostile) {
      // The snapshot is taken anew for every pair of operation and name, so a change is reported
      // against the one call that made it and does not spoil the pairs that follow.
      const auto before = Snapshot(t.root.Path());
      op.run(name.c_str());
      EXPECT_EQ(Snapshot(t.root.Path()), before) << op.name << " with \"" << name << "\"";
    }
  }
  // The valid name next to them does change the tree, where it should.
  const auto before = Snapshot(t.root.Path());
  EXPECT_EQ(m->AddNewPlateau("x"), VELKORERR_Success);
  auto after = Snapshot(t.root.Path());
  // Exactly one entry more: a new meeting is a bare directory, and its participant file is not
  // there yet.
  EXPECT_EQ(after.size(), before.size() + 1);
  EXPECT_EQ(after.count("/data/x"), 1u);
}

TEST(CourseManagerSelection, ReadBackStateEndsAfterTenSecondsWithoutNews) {
  ManagerOnTempRoot t;
  // The test sets the tick by hand, in milliseconds, so ten seconds pass without waiting.
  VelkorTime_TestSetTick(1000000);
  t.manager->SetReadMMCState(1);
  EXPECT_EQ(t.manager->GetReadMMCState(), 1);
  VelkorTime_TestSetTick(1000000 + 9000);
  EXPECT_EQ(t.manager->GetReadMMCState(), 1);
  // Reading the state does not renew it: the last read was only 2 seconds ago on this clock, but
  // the last set was 11 seconds ago, so the state falls back to 0.
  VelkorTime_TestSetTick(1000000 + 11000);
  EXPECT_EQ(t.manager->GetReadMMCState(), 0);
  // The tick is shared by the whole process, so it must be released for the tests that run
  // afterwards. The checks above are EXPECTs, which let the test go on to this line even when one
  // fails.
  VelkorTime_TestResetTick();
}

}  // namespace
