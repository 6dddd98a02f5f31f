// The results a program computes are those its files hold: what a storage works out from the records
// in memory after its own commands equals what another storage reading the same files works out, and
// the same files give the same results whatever was loaded or computed before.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "CFileSystem.h"
#include "CourseDataStorage.h"
#include "CourseManagerFixture.h"
#include "RaceBuilder.h"
#include "ResultsComputing.h"
#include "VelkorTest.h"

namespace {

using namespace race_test;

// One conversion for counts, times, indexes and flags, so that the texts of two snapshots can be
// compared directly; a true flag prints as 1.
std::string Num(int64_t aValue) { return std::to_string(aValue); }

// Walks the results with the cursor kept inside aResults, so nothing else may iterate over the
// same object meanwhile. The order of the lines is part of what gets compared.
void AppendResults(CResultsComputing* aResults, std::string* aoOut) {
  for (CResult* r = aResults->GetFirstResult(); r; r = aResults->GetNextResult()) {
    int bestLap = 0;
    // Returns the best time and stores the lap it was made on through the pointer.
    const uint64_t best = r->GetLapTimes(&bestLap, false);
    // Where a passing added "after this team" goes.
    CTransponderInfo* last = r->GetLastCountedPassage(false);
    *aoOut += "  " + Num(r->GetTeamNumber()) + " " + r->GetTeamName() + " laps " + Num(r->GetLapCount()) + " rank " +
              Num(r->GetRank()) + " trend " + Num(r->GetTrend()) + " gap " + Num(r->GetGapToPrevious()) + "/" +
              Num(r->GetLapsBehindPrevious()) + " leader " + Num(r->GetGapToLeader()) + "/" +
              Num(r->GetLapsBehindLeader()) + " best " + Num(static_cast<int64_t>(best)) + "@" + Num(bestLap) +
              " stop " + Num(r->GetPassedRaceStop()) + " viewed " + Num(r->GetViewed()) + " passages " +
              Num(r->GetPassages()->count()) + " last " + (last ? Num(last->GetRelativeTimeFromStartMS()) : "-") + "\n";
  }
}

// Everything a storage worked out about its race: each record with its stored fields, relative time,
// status and team link; its running results; and the rankings the displays compute from them.
std::string Snapshot(CCourseDataStorage* aStorage) {
  // Nothing in this text may depend on the storage object itself, such as an address, because
  // snapshots of two storages reading the same files are compared as strings.
  std::string out;
  mylist<CDataFileElement>* list = aStorage->GetDataFile()->GetElements();
  for (auto it = list->begin(); it != list->end(); ++it) {
    CBuffer line(0);
    (*it)->DumpInto(&line);
    // The two bytes left off are the "\r\n", so the derived values can follow on the same line as
    // the stored fields.
    out += std::string(reinterpret_cast<const char*>(line.GetBuffer()), line.GetUsefulLength() - 2);
    out += " rel " + Num((*it)->GetRelativeTimeFromStartMS());
    // Status and team link belong to passings, so events and stands end after their relative time.
    if (CTransponderInfo* info = dynamic_cast<CTransponderInfo*>(*it)) {
      // The linked passing is named by its index: the pointer would differ from one storage to
      // another even when the link is the same.
      CTransponderInfo* previous = info->GetPreviousTransponderFromSameTeam();
      out += " status " + Num(info->GetStatus()) + " after " + (previous ? Num(previous->GetIndex()) : "-");
    }
    out += "\n";
  }
  out += "running:\n";
  // These are the storage's own results as they stand; the loop below computes new ones from the
  // records, so a running result that drifted from them is seen as well.
  AppendResults(aStorage->GetResults(), &out);
  for (bool keepIgnored : {false, true}) {
    // A new object for each mode, so the ranking leaves nothing behind in the lap chart.
    CResultsComputing results;
    results.ComputeAll(aStorage, keepIgnored);
    out += keepIgnored ? "lap chart:\n" : "ranking:\n";
    AppendResults(&results, &out);
  }
  return out;
}

// A storage on the tree's race, pointed at its files like a course manager does, one pass run.
struct Reader {
  explicit Reader(const RaceTree& aTree, bool aReplay = false) {
    // The tests pass true for the storage that takes commands or a left-over frame, and leave
    // false for one that just reads the files.
    s = new CCourseDataStorage(aTree.Data().c_str(), aReplay);
    s->SetNamesAssociationFile((aTree.Meeting() + "names.csv").c_str());
    s->SetConfigFile((aTree.Race() + "race.conf").c_str());
    s->SetDataFile((aTree.Race() + "data.csv").c_str());
    s->RunOnePass();
  }
  ~Reader() { s->Release(); }
  // The destructor releases s, so a copied Reader would release the same storage twice.
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  CCourseDataStorage* s;
};

CDataStorageCommand Command(DataStorageCmd aCode, int64_t aTime, const std::string& aText = "", int aKind = 1) {
  CDataStorageCommand command;
  // Clears the whole structure, padding included: the fields a command does not use are then zero,
  // and its bytes can be written to a frame file as they are.
  memset(&command, 0, sizeof command);
  command.miCommand = aCode;
  command.mi64Time = aTime;
  // Cuts a text that is too long and still ends it with a terminator.
  snprintf(command.mszText, sizeof command.mszText, "%s", aText.c_str());
  command.miPassageKind = aKind;
  return command;
}

CDataStorageCommand DecoderEvent(DataStorageCmd aCode, uint32_t aDecoder) {
  // Decoder events are made with -1 as their time instead of a moment in the race; the decoder
  // index tells which one is meant.
  CDataStorageCommand command = Command(aCode, -1);
  command.miDecoderIndex = aDecoder;
  return command;
}

// A decoder passing as the Recorder's course manager queues it for each family: the id as the decoder
// sent it, the family's type text or G3 GPS texts.
CDataStorageCommand Passing(const std::string& aId, uint32_t aDecoder, int64_t aDecoderMs, const char* aType,
                            const char* aGps = "", bool aReplay = false) {
  CDataStorageCommand command = Command(DataStorageCmd_AddTransponder, aDecoderMs, aId);
  command.miDecoderIndex = aDecoder;
  // A GPS text marks the passing as G3 and selects loop "04"; the other families use "1".
  snprintf(command.mszBclNum, sizeof command.mszBclNum, "%s", aGps[0] ? "04" : "1");
  command.mucHits = 20;
  command.mucBatt = 3;
  // Quality is 60 for G3 and for Chronelec with battery, and 0 for G2 and Chronelec RFID.
  command.mucBclQuality = aGps[0] || !strcmp(aType, "CHBAT") ? 60 : 0;
  snprintf(command.mszG3GPSString, sizeof command.mszG3GPSString, "%s", aGps);
  snprintf(command.mszGPSQOrTranspType, sizeof command.mszGPSQOrTranspType, "%s", aType);
  // Set for the replayed G3 step alone; the other passings are pushed without the check.
  command.mbCheckReplay = aReplay;
  return command;
}

// Real time of a moment in seconds on the race's time scale, used to point remove and modify
// commands at a record that already exists.
uint64_t At(double aSeconds) { return RealOf(aSeconds); }

// One program storage takes the steps in order, and after each its snapshot must equal that of a
// new storage reading the files. A value that lives in memory without reaching the files, or is
// worked out differently on reading, therefore fails at the step that caused it.
TEST(ResultsFromFiles, MemoryAfterEveryKindOfCommandEqualsAReadOfTheFilesAndARestart) {
  vtest::NoUnexpectedAssertions guard;
  RaceTree tree;
  // 00000101 is also on Gamma's list: it belongs to Alpha, the first team holding it.
  vtest::WriteFile(tree.Meeting() + "names.csv", NamesText({{1, "Alpha", "A", {"101", "102"}},
                                                            {2, "Beta", "B", {"201"}},
                                                            {3, "Gamma", "A", {"301", "101"}},
                                                            {4, "Delta", "B", {"401"}}}));
  // Four decoders started at different moments; the race starts later.
  vtest::WriteFile(tree.Race() + "data.csv", DataText({E(0, "decoderStart", "0"), E(30, "decoderStart", "1"),
                                                       E(31, "decoderStart", "2"), E(32, "decoderStart", "3")}));
  // Kept in a variable because the replay step must send the same GPS text, id, decoder and
  // decoder time as the first G3 passing.
  const char* g3a = "220501_160000000";
  struct Step {
    const char* what;
    CDataStorageCommand command;
  };
  // The order matters, as later steps refer to records made earlier. Added events are timed from
  // the race start once there is one: with the start at 40 s, the stand at 62000 ms lies at 102 s
  // and is removed with At(102). Decoder times count from that decoder's start: decoder 1 started
  // at 30 s, so 95000 ms is 125 s, where the finisher is set. The corrected start at -5000 ms lies
  // at 35 s, before the former one, which is then removed at 40 s.
  const std::vector<Step> steps = {
      {"G2 passing, id in the G2 form, before the start", Passing("     101", 0, 10000, "G2")},
      {"forced to count", Command(DataStorageCmd_ModifyTransponderSetUnignored, At(10), "00000101")},
      {"race start after the forced passing", Command(DataStorageCmd_AddEventRaceStart, 40000)},
      {"G2 passing, plain numeric id", Passing("101", 0, 70000, "G2")},
      {"G3 passing", Passing("     201", 1, 45000, "5", g3a)},
      {"Chronelec passing with battery", Passing("00000301", 2, 46000, "CHBAT")},
      {"Chronelec RFID passing", Passing("00000401", 3, 46000, "CHRFID")},
      {"team mate's passing", Passing("     102", 0, 95000, "G2")},
      {"passing of no team", Passing("999", 0, 96000, "G2")},
      {"passing added by hand", Command(DataStorageCmd_AddPassage, 60000, "201")},
      {"passing of kind 2 added by hand", Command(DataStorageCmd_AddPassage, 61000, "T#4", 2)},
      {"stand", Command(DataStorageCmd_AddStand, 62000, "2")},
      {"stand removed", Command(DataStorageCmd_RemoveStand, At(102), "2")},
      {"comment to a team, with ';' and a line break",
       Command(DataStorageCmd_AddEventComment, 63000, "2 pit;stop\r\nx")},
      {"comment removed", Command(DataStorageCmd_RemoveEventComment, At(103))},
      {"flag", Command(DataStorageCmd_AddEventXXXFlag, 64000, "manualStart")},
      {"flag removed", Command(DataStorageCmd_RemoveEventXXXFlag, At(104), "manualStart")},
      {"loop power", Command(DataStorageCmd_AddEventLoopPower, 65000, "Decodeur 1, LoopID 1 : Power 7")},
      {"last lap", Command(DataStorageCmd_AddEventLastLap, 66000)},
      {"G3 passing after the last lap", Passing("201", 1, 95000, "5", "220501_160050000")},
      {"G2 passing that finishes the race", Passing("     101", 0, 130000, "G2")},
      {"Chronelec passing after the finish", Passing("00000301", 2, 100000, "CHBAT")},
      {"finisher set by hand", Command(DataStorageCmd_ModifyTransponderSetFinisher, At(125), "00000201")},
      {"finisher unset", Command(DataStorageCmd_ModifyTransponderUnsetFinisher, At(125), "00000201")},
      {"ignored", Command(DataStorageCmd_ModifyTransponderSetIgnored, At(95), "00000102")},
      {"ignored from here on", Command(DataStorageCmd_ModifyTransponderSetIgnoredFrom, At(70), "00000101")},
      {"ignored from, unset", Command(DataStorageCmd_ModifyTransponderUnsetIgnored, At(70), "00000101")},
      {"ignored, unset", Command(DataStorageCmd_ModifyTransponderUnsetIgnored, At(95), "00000102")},
      {"passing removed", Command(DataStorageCmd_RemovePassage, At(96), "00000999")},
      {"race stop", Command(DataStorageCmd_AddEventRaceStop, 100000)},
      {"passing after the stop", Passing("     101", 0, 150000, "G2")},
      {"race stop removed", Command(DataStorageCmd_RemoveEventRaceStop, At(140))},
      {"race start corrected to earlier", Command(DataStorageCmd_AddEventRaceStart, -5000)},
      {"former race start removed", Command(DataStorageCmd_RemoveEventRaceStart, At(40))},
      {"late passing inserted among the others", Passing("00000401", 3, 110000, "CHRFID")},
      {"late passing before the start", Passing("     102", 0, 12000, "G2")},
      {"G3 passing replayed, with the check", Passing("     201", 1, 45000, "5", g3a, true)},
      {"decoder restart", DecoderEvent(DataStorageCmd_AddEventDecoderRestart, 1)},
      {"G3 passing after the restart", Passing("     201", 1, 5000, "5", "220501_170000000")},
      {"decoder stop", DecoderEvent(DataStorageCmd_AddEventDecoderStop, 1)},
      {"decoder start", DecoderEvent(DataStorageCmd_AddEventDecoderStart, 2)},
      {"Chronelec passing after its decoder's new start", Passing("00000301", 2, 3000, "CHBAT")},
  };
  auto program = std::make_unique<Reader>(tree, true);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // A refused command stops the test at once, since the steps after it would work on the wrong
    // records.
    ASSERT_EQ(program->s->PushDataFile(step.command, false), VELKORERR_Success);
    // One pass applies the command, the next works out its status from the records in memory.
    program->s->RunOnePass();
    program->s->RunOnePass();
    const std::string memory = Snapshot(program->s);
    {
      // The inner scope releases this second storage before the program goes on or is restarted.
      Reader other(tree);
      EXPECT_EQ(memory, Snapshot(other.s));
    }
    if (step.command.miCommand == DataStorageCmd_AddTransponder) {
      // The program restarted on the same files.
      program.reset();
      // The reset comes first so that the old storage is gone before the new one opens the files;
      // assigning alone would build the new one while the old still lives.
      program = std::make_unique<Reader>(tree, true);
      EXPECT_EQ(memory, Snapshot(program->s));
    }
  }
  const std::string last = Snapshot(program->s);
  // A pass with no command waiting must change nothing, so computing again from the same records
  // gives the same results.
  program->s->RunOnePass();
  EXPECT_EQ(last, Snapshot(program->s));
  // Every id entered in its G2 form is stored as every reader reads it.
  EXPECT_EQ(vtest::ReadFile(tree.Race() + "data.csv").find(";     "), std::string::npos);
}

// A frame left over by a program stopped after its passing reached the file: the id in the G2 form
// is the stored one, so the passing is not recorded twice.
TEST(ResultsFromFiles, LeftOverFrameOfAPassingAlreadyStoredInTheG2FormIsNotRecordedTwice) {
  vtest::NoUnexpectedAssertions guard;
  RaceTree tree;
  vtest::WriteFile(tree.Meeting() + "names.csv", NamesText({{1, "Alpha", "A", {"101"}}}));
  vtest::WriteFile(tree.Race() + "data.csv", DataText({E(0, "decoderStart", "0"), P(5, "00000101")}));
  CDataStorageCommand frame = Passing("     101", 0, 1005000, "G2");
  // The number matches the file name frame.5.
  frame.miId = 5;
  // A frame file holds the raw bytes of the command. The length is given because the structure
  // contains zero bytes, at which a plain C string would end.
  vtest::WriteFile(tree.Data() + "frame.5", std::string(reinterpret_cast<const char*>(&frame), sizeof frame));
  Reader program(tree, true);
  // The constructor has already run one pass; this second one makes sure the frame is not recorded
  // late either.
  program.s->RunOnePass();
  size_t passings = 0;
  mylist<CDataFileElement>* list = program.s->GetDataFile()->GetElements();
  // Adds 1 for each record that is a passing; the decoderStart event gives a null cast and adds 0.
  for (auto it = list->begin(); it != list->end(); ++it) passings += dynamic_cast<CTransponderInfo*>(*it) != nullptr;
  EXPECT_EQ(passings, 1u);
  // The frame is removed although it added nothing, so it is not met again at the next start.
  EXPECT_FALSE(CFileSystem::FileExists((tree.Data() + "frame.5").c_str()));
}

// ---- an id on two teams

TEST(ResultsFromFiles, AnIdOnTwoTeamsBelongsToTheFirstInFileOrderWhateverWasLoadedBefore) {
  // Id 121 is held by team 1 and by team 36, and the expected values hold if its passings go to
  // team 1 alone.
  vtest::NoUnexpectedAssertions guard;
  RaceTree tree;
  const std::vector<Team> teams = {
      {1, "One", "A", {"121"}}, {22, "TwentyTwo", "B", {"172", "173"}}, {36, "ThirtySix", "A", {"207", "121"}}};
  vtest::WriteFile(tree.Meeting() + "names.csv", NamesText(teams));
  // The minimum makes a wrong owner visible: counted for team 36, the 121 passing at 33 s would
  // come 12 s after 207's at 21 s, below the 15 s limit.
  vtest::WriteFile(tree.Race() + "race.conf", "minimumLapTime:15\n");
  const std::vector<Rec> records = {E(0, "raceStart"), P(16, "00000121"), P(21, "00000207"), P(22, "00000172"),
                                    P(33, "00000121"), P(42, "00000207"), P(44, "00000173"), P(50, "00000121"),
                                    E(55, "lastLap"),  P(60, "00000172"), P(63, "00000207"), P(67, "00000121"),
                                    P(84, "00000207"), P(85, "00000121"), P(88, "00000173")};
  vtest::WriteFile(tree.Race() + "data.csv", DataText(records));
  Reader storage(tree);
  const std::string first = Snapshot(storage.s);

  // Worked out by hand: 00000121's passings are team 1's laps, 17 s apart, never near 207's; team 1
  // reaches the leader's 3 laps + 1 at 67 s and finishes; its next passing is after the finish.
  std::vector<int> statuses, finishers;
  std::vector<std::string> links;
  mylist<CDataFileElement>* list = storage.s->GetDataFile()->GetElements();
  std::map<uint32_t, std::string> idOfIndex;
  for (auto it = list->begin(); it != list->end(); ++it)
    if (CTransponderInfo* info = dynamic_cast<CTransponderInfo*>(*it)) {
      idOfIndex[info->GetIndex()] = info->GetTransponderName();
      statuses.push_back(info->GetStatus());
      finishers.push_back(info->ciFinisher);
      CTransponderInfo* previous = info->GetPreviousTransponderFromSameTeam();
      // Dropping the first five of eight digits turns "00000121" into "121"; the passing at 16 s
      // is then written "121@16".
      links.push_back(previous ? std::string(previous->GetTransponderName()).substr(5) + "@" +
                                     Num(static_cast<int64_t>((previous->GetRealTimeMS() - kStart) / 1000))
                               : "-");
    }
  // The -1 is the passing of team 1 at 85 s, after its finish at 67 s.
  EXPECT_EQ(statuses, (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0}));
  // The 2 stands at the passing of 67 s, the one that finishes the race. It is worked out, as the
  // records were written without a finisher.
  EXPECT_EQ(finishers, (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}));
  // Links follow the team, not the id: 173 at 44 s comes after 172 at 22 s because team 22 holds
  // both. The refused passing at 85 s is still linked to the one at 67 s.
  EXPECT_EQ(links, (std::vector<std::string>{"-", "-", "-", "121@16", "207@21", "172@22", "121@33", "173@44", "207@42",
                                             "121@50", "207@63", "121@67", "172@60"}));
  CResultsComputing ranking;
  ranking.ComputeAll(storage.s, false);
  struct Row {
    int number, laps, rank, trend;
    int64_t gapPrevious, gapLeader;
    bool passedStop;
  };
  // All three have 4 laps, so the time of the fourth decides: 67, 84 and 88 s, hence gaps of 17
  // and 4 s and 21 s to the leader. On lap 3 team 22 was ahead of team 36, 60 s against 63 s; the
  // order is then reversed, which gives trend -1 to the team that moved up and 1 to the one that
  // fell back.
  const Row expected[] = {
      {1, 4, 1, 0, 0, 0, true}, {36, 4, 2, -1, 17000, 17000, true}, {22, 4, 3, 1, 4000, 21000, true}};
  CResult* result = ranking.GetFirstResult();
  for (const Row& row : expected) {
    // Stops before the null is used when there are fewer teams than expected; the check after the
    // loop catches one too many.
    ASSERT_NE(result, nullptr);
    SCOPED_TRACE(row.number);
    EXPECT_EQ(result->GetTeamNumber(), row.number);
    EXPECT_EQ(result->GetLapCount(), row.laps);
    EXPECT_EQ(result->GetRank(), row.rank);
    EXPECT_EQ(result->GetTrend(), row.trend);
    EXPECT_EQ(result->GetGapToPrevious(), row.gapPrevious);
    EXPECT_EQ(result->GetGapToLeader(), row.gapLeader);
    EXPECT_EQ(result->GetPassedRaceStop(), row.passedStop);
    result = ranking.GetNextResult();
  }
  EXPECT_EQ(result, nullptr);
  // The running results must agree on the owner: team 1, not team 36, which also lists the id.
  EXPECT_EQ(storage.s->GetResults()->FindResultByTransponder("00000121")->GetTeamNumber(), 1);

  // The same files written again unchanged, one after the other: the same results.
  vtest::WriteFile(tree.Meeting() + "names.csv", NamesText(teams));
  // Names and configuration are rewritten in turn, each with its own pass and comparison, so a
  // failure tells which file disturbed the results.
  storage.s->RunOnePass();
  EXPECT_EQ(first, Snapshot(storage.s));
  vtest::WriteFile(tree.Race() + "race.conf", "minimumLapTime:15\n");
  storage.s->RunOnePass();
  EXPECT_EQ(first, Snapshot(storage.s));
}

TEST(ResultsFromFiles, SetPartsAndAddParticipantKeepAnIdAlreadyHeldAndSayWhichTeamsShareIt) {
  cm_test::ManagerOnTempRoot t;
  // mkdir creates one level at a time, so the parents have to come first.
  mkdir(t.Data().c_str(), 0755);
  mkdir((t.Data() + "M").c_str(), 0755);
  mkdir((t.Data() + "M/R").c_str(), 0755);
  vtest::WriteFile(t.DataFile("M", "R"), DataText({E(0, "raceStart")}));
  // The meeting is selected before the race, which lies inside it.
  t.manager->selectPlateau("M");
  t.manager->selectActiveCourse("R");
  ASSERT_TRUE(t.WaitForStorage(1));
  // Started after the selection and before setParts, so the messages searched for below are in it.
  vtest::LogCapture log;
  char* answer = nullptr;
  // One team per line as number, name, category and ids, the ids separated by ';'. Team 5 is given
  // none on purpose, for the second half of the test.
  ASSERT_EQ(t.manager->setParts("M",
                                "1|One|A|121\r\n22|TwentyTwo|B|172;173\r\n36|ThirtySix|A|207;121\r\n5|Five|A|\r\n"
                                "6|Six|B|T#5\r\n",
                                &answer),
            VELKORERR_Success);
  EXPECT_STREQ(answer, "");
  // The caller has to free the answer, even an empty one.
  free(answer);
  // The shared id stays on the later team too: sharing is reported, not corrected, and the ids
  // keep their order while being padded to eight digits.
  EXPECT_NE(vtest::ReadFile(t.Data() + "M/names.csv").find("36;ThirtySix;A;00000207;00000121;"), std::string::npos);
  EXPECT_TRUE(
      log.Contains("CNamesFile(setParts): transponder 00000121 is held by teams 1, 36; its passings count for team 1, "
                   "the first in the file"));
  // At this point "T#5" is held by team 6 alone, so no message about it may appear.
  EXPECT_FALSE(log.Contains("T#5 is held"));
  // Team 5 has no transponder: its crossing gives it "T#5", which team 6 already holds.
  CCourseDataStorage* storage = t.manager->GetCourseDataStorage();
  // The storage has to have read the new names before a crossing is added, and that happens apart
  // from this thread, hence the wait for its five teams.
  ASSERT_TRUE(vtest::WaitUntil(
      [&] {
        storage->ObtainExternalAccessSemaphore(false, 2000);
        // Read into a local while access is held, so the semaphore can be released before
        // returning. The first test covers the time when no names file is loaded yet.
        const bool read = storage->GetNamesFile() && storage->GetNamesFile()->ciTeams.count() == 5;
        storage->ReleaseExternalAccessSemaphore();
        return read;
      },
      5000, 20));
  // An empty text means success. Team 5 now shares "T#5" with team 6 and, standing earlier in the
  // file, becomes the one its passings count for.
  EXPECT_STREQ(t.manager->AddParticipant(40000, "5", "", 1, false), "");
  EXPECT_NE(vtest::ReadFile(t.Data() + "M/names.csv").find("5;Five;A;T#5;"), std::string::npos);
  EXPECT_TRUE(
      log.Contains("transponder T#5 is held by teams 5, 6; its passings count for team 5, the first in the file"));
}

// No expected ranking is known for these races; what is checked is that writing the same names
// again does not change the results worked out the first time.
TEST(ResultsFromFiles, GeneratedRacesWithSharedIdsGiveTheSameResultsAfterAnUnchangedNamesWrite) {
  // The seed is fixed, so each run produces the same 40 races and a failing race number can be
  // reproduced.
  std::mt19937 random(20261218);
  for (int race = 0; race < 40; ++race) {
    SCOPED_TRACE("race " + std::to_string(race));
    RaceTree tree;
    // Up to 6 teams over 8 ids: some ids on two or three teams, in varied orders.
    std::vector<Team> teams;
    const int teamCount = 2 + static_cast<int>(random() % 5);
    for (int t = 0; t < teamCount; ++t) {
      Team team{10 + t, "Team" + std::to_string(t), t % 2 ? "A" : "B", {}};
      const int ids = 1 + static_cast<int>(random() % 3);
      // Ids run from 100 to 107, so with up to 18 draws over 8 values sharing is frequent, and a
      // team may even draw the same id twice.
      for (int i = 0; i < ids; ++i) team.ids.push_back(std::to_string(100 + random() % 8));
      teams.push_back(team);
    }
    std::vector<Rec> records = {E(0, "raceStart")};
    double t = 5;
    const int passings = 20 + static_cast<int>(random() % 40);
    for (int p = 0; p < passings; ++p) {
      // Steps of 1 to 12 s keep the passings in increasing time, with many of them closer together
      // than the minimum lap time.
      t += 1 + random() % 12;
      char id[16];
      // Eight digits, the form in which ids are stored, so they match the padded ids of the names
      // file.
      snprintf(id, sizeof id, "%08d", 100 + static_cast<int>(random() % 9));  // 108: on no team
      Rec passing = P(t, id, 1 + static_cast<int>(random() % 9));
      // About one passing in 15 gets a value from -1 to 2: forced to count, unchanged, or
      // excluded. The cast comes before the subtraction so that 0 - 1 gives -1 and not a huge
      // unsigned number.
      if (random() % 15 == 0) passing.ignore = static_cast<int>(random() % 4) - 1;
      records.push_back(passing);
      // Half a second after the middle passing and before the next, which is at least 1 s later,
      // so the records stay in time order.
      if (p == passings / 2) records.push_back(E(t + 0.5, "lastLap"));
    }
    vtest::WriteFile(tree.Meeting() + "names.csv", NamesText(teams));
    // Gives a limit of 10 to 29 s.
    vtest::WriteFile(tree.Race() + "race.conf", "minimumLapTime:" + std::to_string(10 + random() % 20) + "\n");
    vtest::WriteFile(tree.Race() + "data.csv", DataText(records));
    Reader storage(tree);
    const std::string first = Snapshot(storage.s);
    vtest::WriteFile(tree.Meeting() + "names.csv", NamesText(teams));
    storage.s->RunOnePass();
    // Ends the test at the first race that differs; the trace set at the top of the loop names it.
    ASSERT_EQ(first, Snapshot(storage.s));
  }
}

}  // namespace
