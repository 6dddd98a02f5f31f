// Passing statuses and the ranking, computed by one storage pass over race files (no thread).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "CourseDataStorage.h"
#include "RaceBuilder.h"
#include "ResultsComputing.h"
#include "VelkorTest.h"

namespace {

using namespace race_test;

// A storage on one race, driven pass by pass by the test.
class Race {
 public:
  // Null teams means that no names file is written and an empty path is set, so each id counts as
  // a team of its own. The files must exist before RunOnePass, which computes the statuses in a
  // single pass; a test finds them ready once the object is built.
  Race(const std::vector<Rec>& records, const std::vector<Team>* teams, int minimumLap = 20) {
    if (teams) vtest::WriteFile(tree.Meeting() + "names.csv", NamesText(*teams));
    vtest::WriteFile(tree.Race() + "race.conf", "minimumLapTime:" + std::to_string(minimumLap) + "\n");
    vtest::WriteFile(tree.Race() + "data.csv", DataText(records));
    storage = new CCourseDataStorage(tree.Data().c_str(), false);
    storage->SetNamesAssociationFile(teams ? (tree.Meeting() + "names.csv").c_str() : "");
    storage->SetConfigFile((tree.Race() + "race.conf").c_str());
    storage->SetDataFile((tree.Race() + "data.csv").c_str());
    storage->RunOnePass();
  }
  ~Race() {
    // The destructor body runs before the members are destroyed, so the storage is released while
    // tree is still alive.
    storage->Release();
  }
  // Events such as raceStart fail the cast and are left out, so indexes count passings only: in
  // the fixture, index 10 is the passing at 80 s. The pointers are borrowed and must not be used
  // after the Race is gone.
  std::vector<CTransponderInfo*> Passings() {
    std::vector<CTransponderInfo*> out;
    mylist<CDataFileElement>* list = storage->GetDataFile()->GetElements();
    for (auto it = list->begin(); it != list->end(); ++it)
      if (CTransponderInfo* info = dynamic_cast<CTransponderInfo*>(*it)) out.push_back(info);
    return out;
  }
  // The codes the tests expect: 0 no rule broken, -1 after the finish, -2 ignored from an earlier
  // reading on, -3 race not running, -4 too soon after the start, -5 lap too short, -6 the loser
  // of two close readings.
  std::vector<int> Statuses() {
    std::vector<int> out;
    for (CTransponderInfo* info : Passings()) out.push_back(info->GetStatus());
    return out;
  }
  RaceTree tree;
  CCourseDataStorage* storage;
};

// The ids are short here while the records carry eight digits; they meet because loading the names
// file pads 101 to 00000101.
const std::vector<Team> kFixtureTeams = {
    {1, "Alpha", "A", {"101", "102"}},
    {2, "Beta", "B", {"201"}},
    {3, "Gamma", "A", {"301"}},
};

// Times are seconds from the start. Alpha counts at 25, 55 and 85, Beta at 30, 60 and 80, Gamma at
// 40 and 90; the other passings each break one rule.
std::vector<Rec> FixtureRecords() {
  Rec hits10 = P(25, "00000101", 10);
  return {P(-30, "00000101"), E(0, "raceStart"),      P(5, "00000201"),  hits10,
          P(26, "00000102", 4), P(30, "00000201"),    P(40, "00000301"), P(50, "00000301"),
          P(55, "00000101"),  P(60, "00000201"),      P(62, "00000301"), E(70, "lastLap"),
          P(80, "00000201"),  P(85, "00000101"),      P(90, "00000301"), P(100, "00000201"),
          P(120, "00000301")};
}

TEST(PassingStatus, HandComputedRaceGivesEveryStatusAndTheFinisher) {
  vtest::NoUnexpectedAssertions guard;
  Race race(FixtureRecords(), &kFixtureTeams);
  // -30 before the start; 5 too soon; 26 the weaker of two readings 1 s apart; 50 and 62 too short
  // after the previous reading (62 is 22 s after the last counted one); 100 and 120 after the finish.
  const std::vector<int> expected = {-3, -4, 0, -6, 0, 0, -5, 0, 0, -5, 0, 0, 0, -1, -1};
  // When the last lap is called at 70, two laps is the most any team has. Beta reaches its third
  // at 80 and becomes the finisher; Alpha at 85 and Gamma at 90 still count as their last
  // passings, so only 100 and 120 get -1.
  EXPECT_EQ(race.Statuses(), expected);
  std::vector<CTransponderInfo*> passings = race.Passings();
  // The team that first passed the leader's two laps after the last-lap event finished the race.
  EXPECT_EQ(passings[10]->ciFinisher, 2);
  for (size_t i = 0; i < passings.size(); ++i) {
    if (i != 10) {
      EXPECT_EQ(passings[i]->ciFinisher, 0) << i;
    }
  }
  // Team mates' readings are chained: 102@26 follows 101@25, and 101@55 follows 102@26.
  EXPECT_EQ(passings[3]->GetPreviousTransponderFromSameTeam(), passings[2]);
  // The link goes through 102@26 although that reading lost to 101@25: losing a duplicate does not
  // take a passing out of the team's chain.
  EXPECT_EQ(passings[7]->GetPreviousTransponderFromSameTeam(), passings[3]);
  EXPECT_EQ(passings[3]->GetNextTransponderFromSameTeam(), passings[7]);
  EXPECT_EQ(passings[0]->GetPreviousTransponderFromSameTeam(), nullptr);
  EXPECT_TRUE(race.storage->GetRaceStarted());
}

TEST(PassingStatus, HandComputedRaceRanking) {
  vtest::NoUnexpectedAssertions guard;
  Race race(FixtureRecords(), &kFixtureTeams);
  CResultsComputing results;
  // This ranking is computed afresh from the finished statuses, apart from the running results
  // that the storage keeps during its pass.
  results.ComputeAll(race.storage, false);
  struct Row {
    const char* name;
    int laps, rank, trend;
    int64_t gapPrevious;
    int lapsPrevious;
    int64_t gapLeader;
    int lapsLeader;
    uint64_t lastLap;
    uint64_t bestLap;
    int bestLapNumber;
    bool passedStop;
  };
  // Times are in milliseconds. Alpha trails Beta by 85 - 80 = 5 s on equal laps; Gamma trails
  // Alpha by 90 - 85 = 5 s and one lap. A trend of -1 means a better rank than before, 1 a worse
  // one. Alpha's laps 2 and 3 both take 30 s, and the later one is named as best.
  const Row expected[] = {
      {"Beta", 3, 1, -1, 0, 0, 0, 0, 20000, 20000, 3, true},
      {"Alpha", 3, 2, 1, 5000, 0, 5000, 0, 30000, 30000, 3, true},
      {"Gamma", 2, 3, 0, 5000, 1, 10000, 1, 50000, 50000, 2, true},
  };
  CResult* result = results.GetFirstResult();
  for (const Row& row : expected) {
    ASSERT_NE(result, nullptr);
    SCOPED_TRACE(row.name);
    EXPECT_STREQ(result->GetTeamName(), row.name);
    EXPECT_EQ(result->GetLapCount(), row.laps);
    EXPECT_EQ(result->GetRank(), row.rank);
    EXPECT_EQ(result->GetTrend(), row.trend);
    EXPECT_EQ(result->GetGapToPrevious(), row.gapPrevious);
    EXPECT_EQ(result->GetLapsBehindPrevious(), row.lapsPrevious);
    EXPECT_EQ(result->GetGapToLeader(), row.gapLeader);
    EXPECT_EQ(result->GetLapsBehindLeader(), row.lapsLeader);
    int lap = 0;
    // GetLapTimes returns the time and writes the lap number through the pointer: true asks for
    // the last lap, false for the best.
    EXPECT_EQ(result->GetLapTimes(&lap, true), row.lastLap);
    EXPECT_EQ(lap, row.laps);
    EXPECT_EQ(result->GetLapTimes(&lap, false), row.bestLap);
    EXPECT_EQ(lap, row.bestLapNumber);
    EXPECT_EQ(result->GetPassedRaceStop(), row.passedStop);
    EXPECT_TRUE(result->GetViewed());
    // The results object keeps the position of the walk itself, so GetFirstResult must not be
    // called in between, or the walk starts over.
    result = results.GetNextResult();
  }
  EXPECT_EQ(result, nullptr);
  // The running results of the status pass took in the passings after the finish before marking them.
  ASSERT_NE(race.storage->GetResults()->FindResultByTeamNumber(2), nullptr);
  // 30, 60, 80 and the late 100 make four laps here, against three in the ranking above.
  EXPECT_EQ(race.storage->GetResults()->FindResultByTeamNumber(2)->GetLapCount(), 4);
}

struct StatusCase {
  const char* name;
  std::vector<Rec> records;
  bool withTeams;
  std::vector<int> statuses;
};

// Spacing is measured from the previous reading, counted or not. In the first case 60 is 30 s
// after the counted 30 but only 15 s after the rejected 45, so it gets -5; 85 is 25 s after 60 and
// counts.
TEST(PassingStatus, RulesTable) {
  // A1 and A2 share a team, which decides the cases at 30 and 35 s: with names the two readings
  // compete and the one with 9 hits wins, without names both count.
  const std::vector<Team> teams = {{1, "One", "A", {"A1", "A2"}}, {2, "Two", "A", {"B1"}}};
  const StatusCase cases[] = {
      {"too soon, counted, lap too short twice (against the previous reading), counted",
       {E(0, "raceStart"), P(5, "A1"), P(30, "A1"), P(45, "A1"), P(60, "A1"), P(85, "A1")}, false, {-4, 0, -5, -5, 0}},
      {"two readings 4 s apart: fewer hits loses, the first", {E(0, "raceStart"), P(30, "A1", 3), P(34, "A1", 7)}, false,
       {-6, 0}},
      {"two readings 4 s apart with equal hits: the second loses", {E(0, "raceStart"), P(30, "A1", 5), P(34, "A1", 5)},
       false, {0, -6}},
      {"same real time: the later loses whatever its hits", {E(0, "raceStart"), P(30, "A1", 3), P(30, "A1", 9)}, false,
       {0, -6}},
      {"ignored from here on: later readings of the id, not a team mate's",
       {E(0, "raceStart"), PI(30, "A1", 2), P(60, "A1"), P(90, "A1"), P(120, "A2")}, true, {0, -2, -2, 0}},
      {"forced passings keep their status before the start and count after a short lap",
       {PI(-50, "A1", -1), E(0, "raceStart"), P(30, "A1"), PI(40, "A1", -1)}, false, {0, 0, -5}},
      {"a team mate's reading is checked against the team's previous one",
       {E(0, "raceStart"), P(30, "A1"), P(35, "A2", 9)}, true, {-6, 0}},
      {"without names file the two ids are two teams", {E(0, "raceStart"), P(30, "A1"), P(35, "A2", 9)}, false, {0, 0}},
      {"not started, started, stopped", {P(10, "A1"), E(20, "raceStart"), P(50, "A1"), E(60, "raceStop"), P(90, "A1")},
       false, {-3, 0, -3}},
      {"after the automatic finisher each team finishes at its next passing",
       {E(0, "raceStart"), P(30, "A1"), P(31, "B1"), E(40, "lastLap"), P(60, "A1"), P(61, "B1"), P(90, "A1"), P(95, "B1")},
       true, {0, 0, 0, 0, -1, -1}},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Race per case gives each its own files and storage, so no status or finisher carries
    // over.
    Race race(c.records, c.withTeams ? &teams : nullptr);
    EXPECT_EQ(race.Statuses(), c.statuses);
  }
}

TEST(PassingStatus, ForcedAndIgnoredPassingsCountOrNotWhateverTheirStatus) {
  Race race({E(0, "raceStart"), P(30, "A1"), PI(40, "A1", -1), PI(70, "A1", 1), P(100, "A1")}, nullptr);
  std::vector<CTransponderInfo*> passings = race.Passings();
  // The reading at 40 counts although it comes only 10 s after the one at 30, while the one at 70
  // does not count although its status is 0. Status and TakenIntoAccount must be asked separately.
  EXPECT_TRUE(passings[1]->TakenIntoAccount());
  EXPECT_FALSE(passings[2]->TakenIntoAccount());
  EXPECT_EQ(passings[2]->GetStatus(), 0);
  // The ignored one is not a lap, yet it bounds the spacing of the next reading.
  EXPECT_EQ(passings[3]->GetStatus(), 0);
  // The laps are the passings at 30, 40 and 100.
  EXPECT_EQ(race.storage->GetResults()->FindResultByTransponder("A1")->GetLapCount(), 3);
}

// The reading at 30 is a lap until the stronger one at 34 arrives; it must then be taken out
// again, or the team would show two laps.
TEST(PassingStatus, DuplicateLoserLeavesTheRunningResults) {
  Race race({E(0, "raceStart"), P(30, "A1", 3), P(34, "A1", 7)}, nullptr);
  CResult* result = race.storage->GetResults()->FindResultByTransponder("A1");
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->GetLapCount(), 1);
  // The count is asserted before front() is used, since an empty list has no first element.
  ASSERT_EQ(result->GetPassages()->count(), 1u);
  EXPECT_EQ(result->GetPassages()->front()->GetRealTimeMS(), RealOf(34));
}

TEST(PassingStatus, HandSetFinisherLaterThanTheAutomaticOneReplacesIt) {
  const std::vector<Team> teams = {{1, "One", "A", {"A1"}}, {2, "Two", "A", {"B1"}}};
  vtest::NoUnexpectedAssertions guard;
  // The assertion must be allowed before the Race is built, because the pass that raises it runs
  // in the constructor. The check after it also demands that it was raised.
  guard.Allow("pCache->mpFinisher==NULL");
  Race race({E(0, "raceStart"), P(30, "A1"), E(40, "lastLap"), P(60, "A1"), PF(70, "B1", 1), P(80, "B1"), P(90, "A1")},
            &teams);
  EXPECT_TRUE(guard.Log().HasAssertion("pCache->mpFinisher==NULL"));
  // From the hand-set finisher at 70 on: B1's next passing and A1's (its previous counted one at 60 is
  // before 70, so 90 still counts).
  EXPECT_EQ(race.Statuses(), (std::vector<int>{0, 0, 0, -1, 0}));
}

TEST(PassingStatus, MinimumLapFromRaceConf) {
  // 55 is 25 s after 30, enough for the default of 20 but not for 30. The first passing, exactly
  // 30 s after the start, is accepted, so the minimum itself is allowed.
  Race race({E(0, "raceStart"), P(30, "A1"), P(55, "A1")}, nullptr, 30);
  EXPECT_EQ(race.storage->GetMinimumLapTime(), 30);
  EXPECT_EQ(race.Statuses(), (std::vector<int>{0, -5}));
}

// ---- results

CTransponderInfo* Passing(uint32_t index, const char* id, uint64_t realMs, int64_t relativeMs, int manual = 0) {
  CTransponderInfo* info = new CTransponderInfo(index);
  info->SetTransponderName(id);
  info->SetRealTimeMS(realMs, true);
  info->SetRelativeTimeFromStartMS(relativeMs);
  // A passing added by hand has a decoder time of 0 here and keeps its real time; the results then
  // count it as a lap without a lap time.
  info->cDiscontinuousDecoderTime = manual ? 0 : realMs;
  info->ciManuallyAdd = manual;
  return info;
}

class ResultsTest : public ::testing::Test {
 protected:
  ~ResultsTest() override {
    // The fixture frees the passings, so a test that makes one without Account has to add it to
    // cOwned itself, as the finisher test does.
    for (CTransponderInfo* info : cOwned) delete info;
  }
  // The status is set before the passing is accounted, because the results go by it and do not
  // apply the lap rules themselves. Laps of a few seconds therefore count in these tests.
  CResult* Account(const char* id, int64_t ms, int status = 0, int manual = 0) {
    CTransponderInfo* info = Passing(++cIndex, id, kStart + ms, ms, manual);
    info->SetStatus(status);
    cOwned.push_back(info);
    return cResults.AccountPassage(info, nullptr, false);
  }
  CResultsComputing cResults;
  std::vector<CTransponderInfo*> cOwned;
  uint32_t cIndex = 0;
};

TEST_F(ResultsTest, EqualLapsKeepWhoGotThereFirstAndTrendsFollowTheChanges) {
  for (int lap = 1; lap <= 5; ++lap) {
    Account("A", lap * 20000);
    Account("B", lap * 20000 + 5000);
  }
  EXPECT_STREQ(cResults.GetFirstResult()->GetTeamName(), "Transp#A");
  // B's sixth lap at 110 s puts it ahead of A, which has five. A draws level at 120 s but stays
  // second, 10 s behind, because B got there first.
  CResult* b = Account("B", 110000);
  EXPECT_EQ(b->GetRank(), 1);
  EXPECT_EQ(b->GetTrend(), -1);
  EXPECT_EQ(b->GetGapToLeader(), 0);
  CResult* a = Account("A", 120000);
  EXPECT_EQ(a->GetRank(), 2);
  EXPECT_EQ(a->GetTrend(), 1);
  EXPECT_EQ(a->GetGapToPrevious(), 10000);
  EXPECT_EQ(a->GetLapsBehindPrevious(), 0);
}

TEST_F(ResultsTest, TransponderOfNoTeamBecomesATeamOfItsOwn) {
  // The made-up team name is "Transp#" followed by the whole id, so T#9 yields two hash signs.
  CResult* result = Account("T#9", 30000);
  EXPECT_STREQ(result->GetTeamName(), "Transp#T#9");
  EXPECT_EQ(result->GetTeamNumber(), 0);
  EXPECT_STREQ(result->GetCategory(), "");
  EXPECT_TRUE(result->HasTransponder("T#9"));
}

TEST_F(ResultsTest, SimultaneousReadingAddsAnAntennaNotALap) {
  Account("A", 30000);
  // Same id, same real time and the duplicate status: the held passage goes from one antenna to
  // two and the lap count stays at 1.
  CResult* result = Account("A", 30000, CTransponderInfo::Status_Duplicate);
  EXPECT_EQ(result->GetLapCount(), 1);
  CResultTransponder* held = dynamic_cast<CResultTransponder*>(result->GetPassages()->back());
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->GetAntennaNumber(), 2u);
}

TEST_F(ResultsTest, BestAndLastLap) {
  // The laps take 62, 58 and 60 s. The passing at 0 is lap 1, so the last lap is number 4 and the
  // best, 120 - 62 = 58 s, is number 3.
  for (int64_t ms : {0, 62000, 120000, 180000}) Account("A", ms);
  CResult* result = cResults.FindResultByTransponder("A");
  int lap = 0;
  EXPECT_EQ(result->GetLapTimes(&lap, true), 60000u);
  EXPECT_EQ(lap, 4);
  EXPECT_EQ(result->GetLapTimes(&lap, false), 58000u);
  EXPECT_EQ(lap, 3);
}

TEST_F(ResultsTest, PassingAddedByHandIsALapButNoLapTime) {
  CResult* result = Account("A", 30000, 0, 1);
  EXPECT_EQ(result->GetLapCount(), 1);
  int lap = 0;
  EXPECT_EQ(result->GetLapTimes(&lap, false), CResult_NoTime);
  // The lap number is filled in even when there is no time to report.
  EXPECT_EQ(lap, 1);
}

TEST_F(ResultsTest, PassedRaceStopAfterTheLeadersFinisherPassing) {
  Account("A", 20000);
  // Built by hand because ciFinisher has to be set before the passing is accounted, and Account
  // offers no way to do that.
  CTransponderInfo* finisher = Passing(++cIndex, "A", kStart + 40000, 40000);
  finisher->ciFinisher = 2;
  cOwned.push_back(finisher);
  cResults.AccountPassage(finisher, nullptr, false);
  CResult* b = Account("B", 45000);
  EXPECT_TRUE(b->GetPassedRaceStop());
  // C is accounted after the finisher but passed at 35 s, before the finisher's 40 s: the passing
  // times decide, not the order of the calls.
  CResult* c = Account("C", 35000);
  EXPECT_FALSE(c->GetPassedRaceStop());
}

TEST_F(ResultsTest, RankDoesNotWrapPast255Teams) {
  CResult* last = nullptr;
  // Each team has one lap, 1 ms after the team before, so the last one must rank 300. A rank held
  // in eight bits would come out as 300 - 256 = 44.
  for (int team = 0; team < 300; ++team) last = Account(("T" + std::to_string(team)).c_str(), 30000 + team);
  EXPECT_EQ(last->GetRank(), 300);
  EXPECT_EQ(cResults.GetResultCount(), 300u);
}

// Gaps to the leader are kept up to date for every team at every passing, whoever leads: the
// leader changes, a stronger reading replaces a held one, a team of its own appears mid-race.
TEST_F(ResultsTest, EveryTeamHoldsItsGapToTheCurrentLeaderAfterEachPassing) {
  struct Step {
    const char* id;
    int64_t ms;
    bool replacesPrevious;  // a stronger reading 1 s after the team's previous one
  };
  const std::vector<Step> steps = {
      {"A", 20000, false}, {"B", 21000, false}, {"C", 22000, false}, {"B", 40000, false}, {"A", 41000, false},
      {"C", 42000, false}, {"C", 43000, true},  {"A", 60000, false}, {"D", 61000, false}, {"B", 62000, false},
      {"C", 63000, false}, {"C", 80000, false}, {"B", 81000, false}, {"B", 82000, true},  {"A", 83000, false},
      {"D", 84000, false}, {"C", 100000, false}, {"C", 100500, true},
      {"A", 101000, false}, {"D", 102000, false}};
  std::map<std::string, CTransponderInfo*> previous;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    CTransponderInfo* info = Passing(++cIndex, step.id, kStart + step.ms, step.ms);
    cOwned.push_back(info);
    CTransponderInfo* loser = nullptr;
    if (step.replacesPrevious) {
      loser = previous[step.id];
      // The loser is marked as duplicate before the call that replaces it. When C at 43 s replaces
      // C at 42 s, C stays at two laps, 22 and 43.
      loser->SetStatus(CTransponderInfo::Status_Duplicate);
    }
    CResult* taken = cResults.AccountPassage(info, loser, false);
    // The map follows the passing now held, so that a later replacement names the right loser.
    previous[step.id] = info;
    CResult* leader = cResults.GetFirstResult();
    CTransponderInfo* leaderLast = leader->GetLastCountedPassage(false);
    ASSERT_NE(leaderLast, nullptr);
    for (CResult* r = cResults.GetFirstResult(); r; r = cResults.GetNextResult()) {
      if (r == leader) continue;
      CTransponderInfo* last = r->GetLastCountedPassage(false);
      ASSERT_NE(last, nullptr) << i;
      // The gap is the difference of the last passings alone and may be negative. After B's second
      // lap at 40 s, A with its single lap at 20 s has a gap of -20000 and is one lap behind.
      EXPECT_EQ(r->GetGapToLeader(), last->GetRelativeTimeFromStartMS() - leaderLast->GetRelativeTimeFromStartMS())
          << "step " << i << " team " << r->GetTeamName();
      EXPECT_EQ(r->GetLapsBehindLeader(), leader->GetLapCount() - r->GetLapCount())
          << "step " << i << " team " << r->GetTeamName();
    }
    // The leader's own gap is checked only when it has just passed; the loop above skips it.
    if (taken == leader) {
      EXPECT_EQ(taken->GetGapToLeader(), 0);
      EXPECT_EQ(taken->GetLapsBehindLeader(), 0);
    }
  }
}

}  // namespace
