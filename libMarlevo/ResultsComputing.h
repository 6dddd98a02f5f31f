// The ranking of a race: one result per team with its counted passings, lap count, rank, trend and
// gaps. The storage keeps a running one fed passing by passing; each display builds its own.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "DataFileElements.h"
#include "NamesFile.h"
#include "mylist.h"

class CCourseDataStorage;

// No lap time or no gap.
static constexpr uint64_t CResult_NoTime = 86400000ull;

class CResult : public CNamesAssociation {
 public:
  CResult(int aiTeamNumber, const char* aiszTeamName, const char* aiszCategory);
  ~CResult() override;
  virtual void Reset();
  virtual int GetLapCount();
  virtual mylist<CDataFileElement>* GetPassages();
  // Takes the record.
  virtual void AddElement(CDataFileElement* apElement);
  // The best lap (or the last one with aibLastOnly), CResult_NoTime when none; *aoLapNumber its lap.
  uint64_t GetLapTimes(int* aoLapNumber, bool aibLastOnly);
  // The same worked out by walking the passages.
  uint64_t WalkLapTimes(int* aoLapNumber, bool aibLastOnly);
  // The team's last counted passing (walking from the end), or null.
  CTransponderInfo* GetLastCountedPassage(bool aibAssertNonCounting);

  int8_t GetTrend() const { return ciTrend; }
  bool GetViewed() const { return cibViewed; }
  bool GetPassedRaceStop() const { return cibPassedRaceStop; }
  int32_t GetRank() const { return ciRank; }
  int64_t GetGapToPrevious() const { return ciGapToPrevious; }
  int32_t GetLapsBehindPrevious() const { return ciLapsBehindPrevious; }
  int64_t GetGapToLeader() const { return ciGapToLeader; }
  int32_t GetLapsBehindLeader() const { return ciLapsBehindLeader; }

 private:
  friend class CResultsComputing;
  mylist<CDataFileElement> ciPassages;
  uint64_t ciChangeCount;
  uint64_t ciCachedChangeCount;
  int32_t ciCachedLapCount;
  // The last counted passing as of a change count: every team's is needed at every passing taken in.
  CTransponderInfo* cpCachedLastCounted = nullptr;
  uint64_t ciCachedLastCountedChange = ~0ull;
  // The latest counted finisher passing as of a change count: the leader's is looked up at every
  // passing taken in.
  CTransponderInfo* cpCachedFinisher = nullptr;
  uint64_t ciCachedFinisherChange = ~0ull;
  CTransponderInfo* GetLastCountedFinisher();
  // The lap times of the passings valid for one, kept as passings come at the end so that a ranking
  // reads a team's best lap without walking its race: how many valid passings, the last two valid
  // times, the best lap and its pair's number from the first (ties go to the later pair). A removal
  // leaves them to be counted again from the passages.
  void NoteLapTimesOf(CDataFileElement* apElement);
  void RecountLapTimes();
  bool cibLapTimesKnown = true;
  uint32_t ciValidCount = 0;
  uint64_t ciLastValidTime = 0;
  uint64_t ciPreviousValidTime = 0;
  uint64_t ciBestLap = CResult_NoTime;
  uint32_t ciBestPair = 0;
  int8_t ciTrend;
  bool cibViewed;
  bool cibPassedRaceStop;
  // Position from 1 when its last counted passing was taken in, 0 before. 32 bits: a large meeting
  // has more than 255 teams.
  int32_t ciRank;
  int64_t ciGapToPrevious;
  int32_t ciLapsBehindPrevious;
  int64_t ciGapToLeader;
  int32_t ciLapsBehindLeader;
  // Its place in the ranking: the list's node and the index in the ranking's array.
  void* cpRankingNode = nullptr;
  size_t ciRankingSlot = 0;
};

class CResultsComputing {
 public:
  // What an update takes from the race under the storage's semaphore: copies of the records to take
  // in and, when the results start again from the head, of the teams; the results are then worked
  // out from it after the semaphore is released (Apply).
  class Snapshot {
   public:
    Snapshot() = default;
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;
    ~Snapshot();

   private:
    friend class CResultsComputing;
    struct Team {
      int number;
      std::string name;
      std::string category;
      std::vector<std::string> ids;
    };
    bool mbValid = false;
    bool mbWhole = false;
    bool mbKeepIgnored = false;
    std::vector<Team> mTeams;
    // Copies of passings (CResultTransponder) and of comments for a team, in list order.
    std::vector<CDataFileElement*> mRecords;
    void* mpFile = nullptr;
    uint64_t miEpoch = 0;
    size_t miCount = 0;
    uint32_t miLastIndex = 0;
    uint64_t miReference = 0;
  };

  CResultsComputing();
  CResultsComputing(const CResultsComputing&) = delete;
  CResultsComputing& operator=(const CResultsComputing&) = delete;
  virtual ~CResultsComputing();

  // The caller holds the storage's semaphore.
  void ComputeAll(CCourseDataStorage* apStorage, bool aibKeepIgnored);
  // The same results as ComputeAll, brought up to date from the last ComputeAll or Update: only the
  // records added since are taken in when nothing taken in before can have changed (same data file,
  // no new status pass from the head, no earlier passing's status changed, same time reference,
  // every record's status worked out); otherwise ComputeAll. True when it computed everything again.
  // The caller holds the storage's semaphore.
  bool Update(CCourseDataStorage* apStorage, bool aibKeepIgnored);
  // Update in two steps: Take under the storage's semaphore (copies of what changed), Apply after it
  // is released. Nothing else may change the results between the two. Apply returns what Update does.
  void Take(CCourseDataStorage* apStorage, bool aibKeepIgnored, Snapshot* aoSnapshot);
  bool Apply(Snapshot* apSnapshot);
  CResult* AccountPassage(CTransponderInfo* apPassage, CTransponderInfo* apLoser, bool aibKeepIgnored);
  void LoadTeams(CCourseDataStorage* apStorage);
  void LoadTeams(CNamesFile* apNames);
  CResult* GetOrCreateResult(int aiNumber, const char* aiszName, const char* aiszCategory);
  // The result of the team an id belongs to: the first team in names-file order that holds it
  // (CNamesFile::FindTeamOfTransponder), whatever the ranking order; null when none.
  CResult* FindResultByTransponder(const char* aiszId);
  CResult* FindResultByTeamNumber(int aiNumber);
  CResult* GetFirstResult();
  CResult* GetNextResult();
  void ClearResults();
  void DeleteAllResults();
  unsigned GetResultCount() { return ciRanking.count(); }

 private:
  void NoteHolder(const char* aiszId, CResult* apResult);
  // Every team's gap to the leader is a function of the leader's last counted passing and laps:
  // while those stay, only the team taken in at the previous passing needs refreshing.
  void RefreshGapToLeader(CResult* apOther, CTransponderInfo* apLeaderLast, int aiLeaderLaps, bool aibNormal);
  void ForgetGapState() { cpGapLeader = nullptr; }

  CResult* cpGapLeader = nullptr;
  uint64_t ciGapLeaderChange = 0;
  int ciGapLeaderLaps = 0;
  bool cibGapNormal = true;
  CResult* cpGapLastTeam = nullptr;

  // Appends a new team at the end of the ranking.
  void AppendToRanking(CResult* apResult);
  // Takes one record of the data file in, as ComputeAll does.
  void TakeIn(CDataFileElement* apElement, bool aibKeepIgnored);
  // AccountPassage, keeping apOwnedCopy (a copy of apPassage) instead of making one.
  CResult* Account(CTransponderInfo* apPassage, CTransponderInfo* apLoser, bool aibKeepIgnored,
                   CResultTransponder* apOwnedCopy);
  // Whether the records after those taken in can be taken in alone; their first node in *aoFirst.
  bool CanContinue(CCourseDataStorage* apStorage, bool aibKeepIgnored, void** aoFirst);
  // What the results were last computed from (Update); cpSyncedFile null when they cannot be
  // brought up to date.
  void NoteSynced(CCourseDataStorage* apStorage, bool aibKeepIgnored, size_t aiCount, uint32_t aiLastIndex);
  void* cpSyncedFile = nullptr;
  uint64_t ciSyncedEpoch = 0;
  size_t ciSyncedCount = 0;
  uint32_t ciSyncedLastIndex = 0;
  uint64_t ciSyncedReference = 0;
  bool cibSyncedKeepIgnored = false;

  mylist<CResult> ciRanking;
  mylist<CResult>::iterator ciCursor;
  // The ranking again, as an array: teams stay ordered by lap count, so that a passing finds its
  // team's new place by halving instead of walking every team.
  std::vector<CResult*> ciOrder;
  // Their lap counts, side by side: the halving reads no team.
  std::vector<int> ciOrderLaps;
  // The result each id belongs to (the first holder in file order), so that a passing finds its
  // team without asking every team.
  std::unordered_map<std::string, CResult*> ciTeamOfId;
};
