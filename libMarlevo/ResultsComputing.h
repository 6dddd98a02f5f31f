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
  CResultsComputing();
  CResultsComputing(const CResultsComputing&) = delete;
  CResultsComputing& operator=(const CResultsComputing&) = delete;
  virtual ~CResultsComputing();

  // The caller holds the storage's semaphore.
  void ComputeAll(CCourseDataStorage* apStorage, bool aibKeepIgnored);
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
