/*
 * The tests run CNamesFile against real files: they put exact bytes into a temporary directory,
 * load or save through the class, then compare the teams as text or the file byte for byte.
 * Describe and AddTeams translate between plain test data and the class's team list, so that one
 * case is one line of data. Later tests change the file behind a loaded object, hold it open from
 * a child process, or kill a child at each step of a save. The global hook variables near the end
 * serve that last test, where a child process counts steps and the parent inspects what is left on
 * disk.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

// The file tests' child processes: another program holding a file, a body killed mid-way.
#include "CFileSystem.h"
#include "NamesFile.h"
#include "RaceFileTexts.h"
#include "VelkorTest.h"

namespace {

// Saved files are compared byte for byte with these two lines in front, so the CRLF line ends and
// the UTF-8 degree sign (C2 B0) matter as much as the words.
const std::string kHead =
    "#MVNAFV2\r\n"
    "#N\xC2\xB0 EQUIPE;NOM D'EQUIPE;CATEGORIE;ID TRANSPONDEUR\r\n";

struct Team {
  int number;
  std::string name;
  std::string category;
  std::vector<std::string> ids;
};

// One text per team: "number|name|category|id|id...".
std::string Describe(CNamesAssociation* team) {
  // The bar before the category is written even when the category is empty: team 8 named "Name"
  // without ids gives "8|Name|". A category that slips into the ids therefore shows up in the
  // comparison.
  std::string text = std::to_string(team->GetTeamNumber()) + "|" + team->GetTeamName() + "|" + team->GetCategory();
  mylist<char>* ids = team->GetTransponders();
  for (auto it = ids->begin(); it != ids->end(); ++it) text += std::string("|") + *it;
  return text;
}

// Teams come out in list order, so comparing two results also checks that loading keeps the order
// of the lines.
std::vector<std::string> Describe(CNamesFile& file) {
  std::vector<std::string> out;
  for (auto it = file.ciTeams.begin(); it != file.ciTeams.end(); ++it) out.push_back(Describe(*it));
  return out;
}

void AddTeams(CNamesFile& file, const std::vector<Team>& teams) {
  for (const Team& t : teams) {
    CNamesAssociation* team = new CNamesAssociation(t.number, t.name.c_str(), t.category.c_str());
    // strdup gives each id a heap copy of its own, so the pointer handed on does not point into
    // the caller's Team list, which is often a temporary that dies with the statement.
    for (const std::string& id : t.ids) team->AddTransponderId(strdup(id.c_str()));
    file.ciTeams.push_back(team);
  }
}

// gtest builds a new fixture for each test, so each one starts in its own directory with no
// names.csv in it.
class NamesFileTest : public ::testing::Test {
 protected:
  vtest::TempDir cDir;
  std::string Path() const { return cDir.File("names.csv"); }
};

// The semicolon both separates fields and ends an entity, so the reader has to join "Team &amp"
// and "co" again into "Team &co". Numeric ids are padded to eight digits (123 becomes 00000123),
// while ids such as T#9 stay as written. An empty field closes the id list: in "1;;2" the 2 is
// dropped.
TEST_F(NamesFileTest, TeamLinesAsRead) {
  const struct {
    const char* what;
    // The zero-byte case passes its length, 9 + 4 + 2 + 9 = 24, because a string built from a
    // plain literal would end at the first zero. The long name has 126 letters plus a two-byte
    // character, 128 bytes in all; it is cut to 126, so the character goes as a whole and no half
    // of it remains.
    std::string lines;
    std::vector<std::string> teams;
  } cases[] = {
      {"entities and ids", "3;Team &amp;co;Senior;123;T#9;\r\n", {"3|Team &co|Senior|00000123|T#9"}},
      {"a stem at the very end of the line", "4;Ends &quot", {"4|Ends \"|"}},
      {"number alone", "7;;;\r\n", {"7||"}},
      {"an empty field ends the ids", "5;A&#59;B;Cat;1;;2;\r\n", {"5|A;B|Cat|00000001"}},
      {"apostrophe, id kept as written", "6;It&apos;s;C;x\r\n", {"6|It's|C|x"}},
      {"no category", "8;Name\n", {"8|Name|"}},
      {"comments and blank lines", "# note\r\n1;A;;1;\r\n\r\n\r\n2;B;;2;\r\n", {"1|A||00000001", "2|B||00000002"}},
      {"zero bytes", std::string("1;A;;1;\r\n\0\0\0\0\r\n2;B;;2;\r\n", 24), {"1|A||00000001", "2|B||00000002"}},
      {"Windows-1252 text", "9;\xC9quipe \xE9t\xE9;Cat\xE9gorie;12;\r\n",
       {"9|\xC3\x89quipe \xC3\xA9t\xC3\xA9|Cat\xC3\xA9gorie|00000012"}},
      {"a name longer than its field", "1;" + std::string(126, 'n') + "\xC3\xA9x;c;\r\n", {"1|" + std::string(126, 'n') + "|c"}},
      {"an id longer than its field", "1;n;c;" + std::string(25, 'T') + ";\r\n", {"1|n|c|" + std::string(19, 'T')}},
  };
  for (const auto& c : cases) {
    vtest::NoUnexpectedAssertions guard;
    // Each case also starts with a UTF-8 byte order mark, which must not hide the signature, not
    // even in the case whose text is Windows-1252.
    vtest::WriteFile(Path(), "\xEF\xBB\xBF" + kHead + c.lines);
    CNamesFile file(Path().c_str(), "test");
    ASSERT_EQ(VELKORERR_Success, file.ReadFile()) << c.what;
    EXPECT_EQ(c.teams, Describe(file)) << c.what;
    EXPECT_TRUE(file.IsWritable());
    // Here VELKORERR_Timeout is no failure: it is what ReadFile returns when the file has not
    // changed since the last load.
    EXPECT_EQ(VELKORERR_Timeout, file.ReadFile()) << c.what;
  }
}

TEST_F(NamesFileTest, MissingFileIsCreatedEmptyByTheFirstRead) {
  vtest::NoUnexpectedAssertions guard;
  CNamesFile file(Path().c_str(), "courseDataStorage");
  EXPECT_EQ(0u, file.GetSignature());
  // Reading a path where nothing exists writes the two header lines there and reports success with
  // an empty team list.
  ASSERT_EQ(VELKORERR_Success, file.ReadFile());
  EXPECT_EQ(kHead, vtest::ReadFile(Path()));
  EXPECT_EQ(0u, file.ciTeams.count());
  EXPECT_EQ(VELKORERR_Success, CNamesFile::CreateEmptyNamesFile(Path().c_str(), true));
  // The codes differ by what was found: VELKORERR_Success for a file that already exists,
  // VELKORERR_Timeout for one that had to be created. The next line shows that it was created all
  // the same.
  EXPECT_EQ(VELKORERR_Timeout, CNamesFile::CreateEmptyNamesFile(cDir.File("other.csv").c_str(), true));
  EXPECT_EQ(kHead, vtest::ReadFile(cDir.File("other.csv")));
}

TEST_F(NamesFileTest, WrittenBytes) {
  vtest::NoUnexpectedAssertions guard;
  CNamesFile file(Path().c_str(), "setParts");
  AddTeams(file, {{3, "Team &co", "Senior", {"00000123", "T#9"}}, {7, "A;B", "", {}}, {0, "", "", {"5"}}});
  ASSERT_EQ(VELKORERR_Success, file.WriteFile(false));
  // Only the semicolon in a name is escaped here; the bare & of "Team &co" stays because no entity
  // follows it. Ids are written as held, so "5" is not padded: padding belongs to reading.
  EXPECT_EQ(kHead + "3;Team &co;Senior;00000123;T#9;\r\n7;A&#59;B;;\r\n0;;;5;\r\n", vtest::ReadFile(Path()));
}

TEST_F(NamesFileTest, NamesSurviveTenSaveAndLoadRounds) {
  vtest::NoUnexpectedAssertions guard;
  // These names contain entities, or stems that turn into one once the field's own semicolon
  // follows. "R&amp" written unescaped would give "R&amp;Cat", which reads back as the name
  // "R&Cat" with the category lost; the category check below catches that.
  const std::vector<std::string> names = {"A;B", ";", "R&amp", "x&#59", "Tom & Jerry;", "a&amp;b", "&quot;",
                                          "&amp;amp", "Q&apos", "&", "&;", "a&amp&amp", "plain"};
  {
    CNamesFile file(Path().c_str(), "setParts");
    int number = 1;
    for (const std::string& name : names) AddTeams(file, {{number++, name, "Cat", {"00000001"}}});
    ASSERT_EQ(VELKORERR_Success, file.WriteFile(false));
  }
  std::string firstBytes;
  for (int round = 0; round < 10; ++round) {
    // A new object per round makes ReadFile load the file again; a second read through the same
    // object could answer that nothing changed.
    CNamesFile file(Path().c_str(), "round");
    ASSERT_EQ(VELKORERR_Success, file.ReadFile());
    ASSERT_EQ(names.size(), file.ciTeams.count());
    int i = 0;
    for (auto it = file.ciTeams.begin(); it != file.ciTeams.end(); ++it, ++i) {
      EXPECT_EQ(names[i], (*it)->GetTeamName()) << "round " << round;
      EXPECT_STREQ("Cat", (*it)->GetCategory()) << names[i];
    }
    ASSERT_EQ(VELKORERR_Success, file.WriteFile(false));
    // The first save after a load sets the reference. Escapes that grew with each round, such as
    // &amp; turning into &amp;amp;, would change the bytes from the second round on.
    if (round == 0) firstBytes = vtest::ReadFile(Path());
    EXPECT_EQ(firstBytes, vtest::ReadFile(Path()));
  }
}

TEST_F(NamesFileTest, TextsThatWouldBreakTheLineAreRefused) {
  // One bad text per team: a semicolon or control character in the category or an id, a line break
  // in the name, or an empty id. Each would split or shift the fields of the stored line.
  const std::vector<Team> refused = {
      {1, "ok", "Se;nior", {"1"}},     {2, "ok", "Senior", {"1;2"}}, {3, "line\r\nbreak", "c", {"1"}},
      {4, "ok", "tab\there", {"1"}},   {5, "ok", "c", {"a\nb"}},     {6, "ok", "c", {""}},
  };
  for (const Team& team : refused) {
    // The file is restored before each attempt, so the last check in the loop proves that this
    // very team's refusal left the old content alone.
    vtest::WriteFile(Path(), kHead + "9;Kept;;9;\r\n");
    CNamesFile file(Path().c_str(), "setParts");
    AddTeams(file, {team});
    vtest::LogCapture log;
    EXPECT_EQ(VELKORERR_Failure, file.WriteFile(false)) << team.number;
    EXPECT_TRUE(log.Contains("WriteFile refused")) << team.number;
    EXPECT_EQ(kHead + "9;Kept;;9;\r\n", vtest::ReadFile(Path())) << team.number;
  }
  EXPECT_TRUE(CNamesAssociation::IsStorableField("Senior \xC3\xA9"));
  EXPECT_FALSE(CNamesAssociation::IsStorableField("a;b"));
  // Team names have looser rules than other fields: a semicolon is accepted because it gets
  // escaped, and a tab too, though a tab in a category is refused above. Line breaks are refused
  // in both.
  EXPECT_TRUE(CNamesAssociation::IsStorableTeamName("a;b"));
  EXPECT_TRUE(CNamesAssociation::IsStorableTeamName("a\tb"));
  EXPECT_FALSE(CNamesAssociation::IsStorableTeamName("a\rb"));
  EXPECT_FALSE(CNamesAssociation::IsStorableField("a\x7f"));
}

TEST_F(NamesFileTest, FilesNotUnderstoodGiveNoTeamAndAreNeverWrittenOver) {
  const struct {
    std::string content;
    const char* logged;
  } cases[] = {
      {"#MVNAFV3\r\n#titles\r\n1;Future;;1;\r\n", "Unsupported names association file version !"},
      {"#MVNAF\r\n1;A;;1;\r\n", "Unsupported names association file version !"},
      {"NUMBER;NAME\r\n1;A;;1;\r\n", "Unrecognized names association file !"},
  };
  for (const auto& c : cases) {
    // A good file is loaded first so that the object holds one team; the count of 0 further down
    // then proves that the list was emptied.
    vtest::WriteFile(Path(), kHead + "1;Old;;1;\r\n");
    CNamesFile file(Path().c_str(), "courseDataStorage");
    ASSERT_EQ(VELKORERR_Success, file.ReadFile());
    ASSERT_EQ(1u, file.ciTeams.count());
    // The pause sets the two writes apart in time. A read that took the file for unchanged would
    // return VELKORERR_Timeout instead of VELKORERR_Success.
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    vtest::WriteFile(Path(), c.content);
    vtest::LogCapture log;
    // The return code alone does not reveal a file that was not understood: ReadFile still reports
    // success, and only the log, the empty list and IsWritable tell.
    EXPECT_EQ(VELKORERR_Success, file.ReadFile());
    EXPECT_TRUE(log.Contains(std::string("CNamesFile(courseDataStorage): ") + c.logged)) << c.content;
    EXPECT_EQ(0u, file.ciTeams.count());
    EXPECT_FALSE(file.IsWritable());
    // A team added by hand is not written over the file.
    AddTeams(file, {{5, "Unknown", "", {"T#5"}}});
    EXPECT_EQ(VELKORERR_Failure, file.WriteFile(false));
    EXPECT_EQ(c.content, vtest::ReadFile(Path()));
    // Once the file is put right it is read and written again.
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    vtest::WriteFile(Path(), kHead + "2;New;;2;\r\n");
    ASSERT_EQ(VELKORERR_Success, file.ReadFile());
    EXPECT_TRUE(file.IsWritable());
    EXPECT_EQ(VELKORERR_Success, file.WriteFile(false));
  }
}

TEST_F(NamesFileTest, ChangedFileHeldByAnotherProgramIsNotWrittenOver) {
  vtest::WriteFile(Path(), kHead + "1;Old;;1;\r\n");
  CNamesFile file(Path().c_str(), "courseDataStorage");
  ASSERT_EQ(VELKORERR_Success, file.ReadFile());
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
  // The ids are already padded to eight digits, because the save at the end writes them back in
  // that form and the result is compared with this text plus one line.
  const std::string changed = kHead + "1;Old;;00000001;\r\n2;Added elsewhere;;00000002;\r\n";
  vtest::WriteFile(Path(), changed);
  {
    vtest::FileHeldByChild holder(Path(), "rb");
    ASSERT_EQ(0, holder.OpenResult());
    vtest::LogCapture log;
    // A failed load keeps the team read earlier but takes away the right to write. Saving that
    // stale list would drop "Added elsewhere", the team the other program put in.
    EXPECT_EQ(VELKORERR_Failure, file.ReadFile());
    EXPECT_TRUE(log.Contains("CNamesFile(courseDataStorage):ReadFile Timeout opening the file, we'll try layer. File: " +
                             Path()));
    EXPECT_EQ(VELKORERR_Timeout, CNamesFile::CreateEmptyNamesFile(Path().c_str(), true));
    EXPECT_TRUE(log.Contains("CNamesFile: Data file exists, but is inaccessible, cancel creating empty file... File: " +
                             Path()));
    EXPECT_EQ(1u, file.ciTeams.count());
    EXPECT_FALSE(file.IsWritable());
    EXPECT_EQ(VELKORERR_Failure, file.WriteFile(true));
  }
  EXPECT_EQ(changed, vtest::ReadFile(Path()));
  // The holder is gone at the end of the block, so this load succeeds, picks up both teams and
  // allows writing again.
  ASSERT_EQ(VELKORERR_Success, file.ReadFile());
  EXPECT_EQ(2u, file.ciTeams.count());
  AddTeams(file, {{3, "Unknown", "", {"T#3"}}});
  ASSERT_EQ(VELKORERR_Success, file.WriteFile(false));
  EXPECT_EQ(changed + "3;Unknown;;T#3;\r\n", vtest::ReadFile(Path()));
}

TEST_F(NamesFileTest, WritingGivesUpInsteadOfRetryingWithoutEnd) {
  vtest::WriteFile(Path(), kHead);
  vtest::FileHeldByChild holder(Path(), "rb");
  ASSERT_EQ(0, holder.OpenResult());
  // This object has not read the file, so no failed load stands in the way and the held file
  // itself is what stops the save.
  CNamesFile file(Path().c_str(), "addParticipant");
  AddTeams(file, {{1, "One", "", {"1"}}});
  vtest::LogCapture log;
  auto start = std::chrono::steady_clock::now();
  // With true the save may give up at the first timeout; with false, below, it keeps trying for at
  // least ten seconds and then still ends, which makes this test a slow one.
  EXPECT_NE(VELKORERR_Success, file.WriteFile(true));
  EXPECT_TRUE(log.Contains("CNamesFile(addParticipant)::WriteFile timeout opening file, allowed to cancel, so canceling."));
  EXPECT_LT(vtest::MsSince(start), 8000);

  start = std::chrono::steady_clock::now();
  EXPECT_NE(VELKORERR_Success, file.WriteFile(false));
  const long elapsed = vtest::MsSince(start);
  EXPECT_GE(elapsed, 10000);
  EXPECT_LT(elapsed, 30000);
  EXPECT_GE(log.Count("CNamesFile(addParticipant)::WriteFile timeout opening file, trying again..."), 2u);
  EXPECT_TRUE(log.Contains("giving up"));

  vtest::TempDir other;
  // The directory "gone" is not created, and waiting cannot help there, so the save cancels even
  // though it was called with false.
  CNamesFile lost(other.File("gone/names.csv").c_str(), "addParticipant");
  EXPECT_NE(VELKORERR_Success, lost.WriteFile(false));
  EXPECT_TRUE(log.Contains("CNamesFile(addParticipant)::WriteFile timeout opening file, !DirExist! Cancelling. (File: " +
                           other.File("gone/names.csv") + ")"));
}

// The file's own format read with Python's csv module, the team-name entities joined back.
TEST_F(NamesFileTest, PythonCsvReadsTheTeamsBack) {
  CNamesFile file(Path().c_str(), "setParts");
  AddTeams(file, {{3, "Team &co", "Senior", {"00000123", "T#9"}},
                  {7, "A;B", "", {}},
                  {8, "R&amp", "Cat", {"1"}},
                  {9, "\xC3\x89quipe \"quoted\"", "V\xC3\xA9t\xC3\xA9ran", {"2", "3"}}});
  ASSERT_EQ(VELKORERR_Success, file.WriteFile(false));
  // csv splits inside entities as well, so "7;A&#59;B;;" arrives as 7, "A&#59", "B" and two empty
  // fields. The script adds pieces to the name as long as one ends in a stem, which gives "A;B".
  // Quotes are plain characters because of QUOTE_NONE.
  const std::vector<std::string> rows = vtest::RunPython(
      "import csv, sys\n"
      "stems = [('&amp', '&'), ('&quot', '\"'), ('&apos', \"'\"), ('&#59', ';')]\n"
      "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
      "    for row in csv.reader(f, delimiter=';', quoting=csv.QUOTE_NONE, strict=True):\n"
      "        if row[0].startswith('#'):\n"
      "            print('header %d' % len(row))\n"
      "            continue\n"
      "        i, name = 1, ''\n"
      "        while i < len(row):\n"
      "            piece = row[i]\n"
      "            i += 1\n"
      "            stem = next((s for s in stems if piece.endswith(s[0])), None)\n"
      "            if stem is None:\n"
      "                name += piece\n"
      "                break\n"
      "            name += piece[:-len(stem[0])] + stem[1]\n"
      "        category = row[i] if i < len(row) else ''\n"
      "        print('|'.join([row[0], name, category] + row[i + 1:]))\n",
      vtest::ReadFile(Path()));
  // The last bar of each team row stands for the empty field after the closing semicolon of its
  // line.
  const std::vector<std::string> expected = {
      "header 1",
      "header 4",
      "3|Team &co|Senior|00000123|T#9|",
      "7|A;B||",
      "8|R&amp|Cat|1|",
      "9|\xC3\x89quipe \"quoted\"|V\xC3\xA9t\xC3\xA9ran|2|3|",
  };
  EXPECT_EQ(expected, rows);
}

// The steps of one write, each a point at which the program may be killed.
struct Step {
  std::string point;
  std::string path;
};
// The hook is a plain function that cannot capture anything, so the steps and the counter live at
// file scope.
std::vector<Step> gSteps;
int gKillAt = 0;
int gStepCount = 0;
void RecordStep(const char* point, const char* path, void*) { gSteps.push_back({point, path}); }
void KillAtStep(const char*, const char*, void*) {
  // SIGKILL cannot be caught, so no destructor or flush tidies up and the disk stays as the step
  // found it. Steps count from 1, like the loop that sets gKillAt.
  if (++gStepCount == gKillAt) kill(getpid(), SIGKILL);
}

std::vector<Team> ManyTeams(const std::string& prefix, int count) {
  std::vector<Team> teams;
  for (int i = 1; i <= count; ++i)
    teams.push_back({i, prefix + " team " + std::to_string(i), "Senior", {std::to_string(i), "T#" + prefix}});
  return teams;
}

TEST_F(NamesFileTest, KilledWhileWritingLeavesTheOldOrTheNewFile) {
  // More than one copy chunk of the file services, so that a kill can fall inside a copy.
  const std::vector<Team> oldTeams = ManyTeams("old", 2500);
  const std::vector<Team> newTeams = ManyTeams("new", 2700);
  auto writeTeams = [&](const std::vector<Team>& teams) {
    CNamesFile file(Path().c_str(), "setParts");
    AddTeams(file, teams);
    return file.WriteFile(false);
  };
  ASSERT_EQ(VELKORERR_Success, writeTeams(newTeams));
  const std::string newBytes = vtest::ReadFile(Path());
  // The new list is saved first and the old one last, which leaves the old file in place for the
  // recorded save, the same starting point as in each killed save.
  ASSERT_EQ(VELKORERR_Success, writeTeams(oldTeams));
  const std::string oldBytes = vtest::ReadFile(Path());
  ASSERT_GT(oldBytes.size(), 65536u);

  gSteps.clear();
  Velkor_SetFileFaultHook(RecordStep, nullptr);
  ASSERT_EQ(VELKORERR_Success, writeTeams(newTeams));
  Velkor_SetFileFaultHook(nullptr, nullptr);
  const std::vector<Step> steps = gSteps;
  ASSERT_GT(steps.size(), 8u);

  bool sawOld = false, sawNew = false;
  for (int killAt = 1; killAt <= static_cast<int>(steps.size()); ++killAt) {
    const std::string where = "killed at step " + std::to_string(killAt) + " (" + steps[killAt - 1].point + " " +
                              steps[killAt - 1].path + ")";
    // Saving the old list again also shows that whatever the previous kill left behind does not
    // block the next save.
    ASSERT_EQ(VELKORERR_Success, writeTeams(oldTeams));
    const vtest::ChildResult child = vtest::RunInChild([&]() {
      gKillAt = killAt;
      gStepCount = 0;
      Velkor_SetFileFaultHook(KillAtStep, nullptr);
      return static_cast<int>(writeTeams(newTeams));
    });
    // Death by the signal proves that the child really reached this step; a save that finished
    // earlier would have returned a code instead.
    ASSERT_TRUE(child.KilledBy(SIGKILL)) << where;

    CNamesFile reader(Path().c_str(), "courseDataStorage");
    ASSERT_EQ(VELKORERR_Success, reader.ReadFile()) << where;
    // The bytes are taken after the load, so they show the file as a normal reader leaves it, not
    // as it was at the moment of the kill.
    const std::string bytes = vtest::ReadFile(Path());
    const bool isOld = bytes == oldBytes, isNew = bytes == newBytes;
    EXPECT_TRUE(isOld || isNew) << where << ": " << bytes.size() << " bytes";
    EXPECT_EQ(isNew ? newTeams.size() : oldTeams.size(), reader.ciTeams.count()) << where;
    sawOld |= isOld;
    sawNew |= isNew;
  }
  // Both outcomes must occur, or the kills would all have fallen on one side of the moment when
  // the new file takes over.
  EXPECT_TRUE(sawOld);
  EXPECT_TRUE(sawNew);
}

}  // namespace
