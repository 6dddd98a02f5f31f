/*
 * Ranks the teams by laps as the records of the data file are taken in one after another. Teams
 * come from the names file, each counted passing is copied into its team by Account, and that team
 * alone is moved to its new place. The ranking list owns the teams, while ciOrder and ciOrderLaps
 * mirror it as arrays and must change with it. Update takes in only the new records when
 * CanContinue finds the earlier ones unchanged, and otherwise rebuilds everything. Take and Apply
 * split the same work, so that Apply needs only the copied snapshot and not the storage.
 */
#include "ResultsComputing.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "CourseDataStorage.h"
#include "DataFile.h"
#include "RaceText.h"

// ---- CResult

CResult::CResult(int aiTeamNumber, const char* aiszTeamName, const char* aiszCategory)
    : CNamesAssociation(aiTeamNumber, aiszTeamName, aiszCategory),
      ciChangeCount(0),
      ciCachedChangeCount(~0ull),
      ciCachedLapCount(0),
      ciTrend(0),
      cibViewed(false),
      cibPassedRaceStop(false),
      ciRank(0),
      ciGapToPrevious(0),
      ciLapsBehindPrevious(0),
      ciGapToLeader(0),
      ciLapsBehindLeader(0) {}

// The elements held are copies made for this team, so deleting them leaves the data file's records
// alone.
CResult::~CResult() { ciPassages.deleteAll(); }

// Empties the team but keeps its identity, its transponders and its place in the ranking.
void CResult::Reset() {
  ciPassages.deleteAll();
  // Makes the kept lap count and the kept passing pointers stale; without it those pointers would
  // still lead to the elements just deleted.
  ++ciChangeCount;
  cibLapTimesKnown = true;
  ciValidCount = 0;
  ciLastValidTime = ciPreviousValidTime = 0;
  ciBestLap = CResult_NoTime;
  ciBestPair = 0;
  ciTrend = 0;
  cibViewed = false;
  cibPassedRaceStop = false;
  ciRank = 0;
  ciGapToPrevious = 0;
  ciLapsBehindPrevious = 0;
  ciGapToLeader = 0;
  ciLapsBehindLeader = 0;
}

// The list also holds comments, which the cast filters out. The count is kept until ciChangeCount
// moves, so whatever alters the passages must raise that counter.
int CResult::GetLapCount() {
  if (ciCachedChangeCount == ciChangeCount) return ciCachedLapCount;
  int count = 0;
  for (auto it = ciPassages.begin(); it != ciPassages.end(); ++it) {
    CTransponderInfo* info = dynamic_cast<CTransponderInfo*>(*it);
    if (info && info->TakenIntoAccount()) ++count;
  }
  ciCachedLapCount = count;
  ciCachedChangeCount = ciChangeCount;
  return count;
}

mylist<CDataFileElement>* CResult::GetPassages() { return &ciPassages; }

// Takes ownership of the element. It must be the latest of the team, because the lap times are
// worked out against the one before it.
void CResult::AddElement(CDataFileElement* apElement) {
  ciPassages.push_back(apElement);
  if (cibLapTimesKnown) NoteLapTimesOf(apElement);
  // A record added at the end moves the kept count by itself: no recount of a long race.
  const bool cached = ciCachedChangeCount == ciChangeCount;
  // Raised for a comment too, so the kept count is carried over to the new value below instead of
  // being lost.
  ++ciChangeCount;
  if (cached) {
    CTransponderInfo* info = dynamic_cast<CTransponderInfo*>(apElement);
    if (info && info->TakenIntoAccount()) ++ciCachedLapCount;
    ciCachedChangeCount = ciChangeCount;
  }
}

// Null when the team has no counted passing. The flag asserts on each uncounted passing met on the
// way, which is expected only when ignored ones are kept; an answer already kept skips that check.
CTransponderInfo* CResult::GetLastCountedPassage(bool aibAssertNonCounting) {
  if (ciCachedLastCountedChange == ciChangeCount) return cpCachedLastCounted;
  CTransponderInfo* found = nullptr;
  // The reverse walk of this list goes back with --, unlike the reverse iterators of the standard
  // library.
  for (auto it = ciPassages.rbegin(); it != ciPassages.rend(); --it) {
    CTransponderInfo* info = dynamic_cast<CTransponderInfo*>(*it);
    if (!info) continue;
    if (info->TakenIntoAccount()) {
      found = info;
      break;
    }
    if (aibAssertNonCounting) VELKOR_ASSERT_FAILED("0");
  }
  cpCachedLastCounted = found;
  ciCachedLastCountedChange = ciChangeCount;
  return found;
}

// The latest counted passing whose ciFinisher is 1 or 2, or null. Kept under its own change
// number, separately from the last counted passing.
CTransponderInfo* CResult::GetLastCountedFinisher() {
  if (ciCachedFinisherChange == ciChangeCount) return cpCachedFinisher;
  CTransponderInfo* found = nullptr;
  for (auto it = ciPassages.rbegin(); it != ciPassages.rend(); --it) {
    CTransponderInfo* held = dynamic_cast<CTransponderInfo*>(*it);
    if (!held || !held->TakenIntoAccount() || (held->ciFinisher != 1 && held->ciFinisher != 2)) continue;
    found = held;
    break;
  }
  cpCachedFinisher = found;
  ciCachedFinisherChange = ciChangeCount;
  return found;
}

// Keeps the last two valid times and the best lap up to date without walking the list. Valid times
// 1000, 61000, 120000 and 179000 give laps of 60000, 59000 and 59000 for pairs 0, 1 and 2; the tie
// goes to pair 2. Times must arrive in ascending order, since the difference is unsigned.
void CResult::NoteLapTimesOf(CDataFileElement* apElement) {
  CTransponderInfo* info = dynamic_cast<CTransponderInfo*>(apElement);
  if (!info || !info->ValidForLapTime()) return;
  const uint64_t time = info->GetRealTimeMS();
  if (ciValidCount > 0) {
    const uint64_t lap = time - ciLastValidTime;
    const uint32_t pair = ciValidCount - 1;
    // The first lap whatever it is; then the shortest, a later one winning a tie.
    if (pair == 0 || lap <= ciBestLap) {
      ciBestLap = lap;
      ciBestPair = pair;
    }
  }
  ciPreviousValidTime = ciLastValidTime;
  ciLastValidTime = time;
  ++ciValidCount;
}

// Needed after a passing was removed: the running values cannot be taken back one step, so they
// are rebuilt from the first passage.
void CResult::RecountLapTimes() {
  ciValidCount = 0;
  ciLastValidTime = ciPreviousValidTime = 0;
  ciBestLap = CResult_NoTime;
  ciBestPair = 0;
  for (auto it = ciPassages.begin(); it != ciPassages.end(); ++it) NoteLapTimesOf(*it);
  cibLapTimesKnown = true;
}

// Gives the last lap or the best one, with its number. Two valid passings are needed for a time;
// with fewer the answer is CResult_NoTime, and the lap number is the lap count for none and 1 for
// a single one.
uint64_t CResult::GetLapTimes(int* aoLapNumber, bool aibLastOnly) {
  if (!cibLapTimesKnown) RecountLapTimes();
  const int laps = GetLapCount();
  if (ciValidCount == 0) {
    if (aoLapNumber) *aoLapNumber = laps;
    return CResult_NoTime;
  }
  if (ciValidCount == 1) {
    if (aoLapNumber) *aoLapNumber = 1;
    return CResult_NoTime;
  }
  if (aibLastOnly) {
    if (aoLapNumber) *aoLapNumber = laps;
    return ciLastValidTime - ciPreviousValidTime;
  }
  // Pairs are numbered back from the team's lap count, the last pair holding it.
  const uint32_t pairs = ciValidCount - 1;
  // With 5 laps but 4 valid passings there are 3 pairs: pair 2 is lap 5 and pair 0 is lap 5 - (3 -
  // 1 - 0) = 3.
  if (aoLapNumber) *aoLapNumber = laps - static_cast<int>(pairs - 1 - ciBestPair);
  return ciBestLap;
}

// Finds the same figures as GetLapTimes by walking the passages from the end, without using the
// running values. Going backwards, a pair is complete when its earlier passing is met.
uint64_t CResult::WalkLapTimes(int* aoLapNumber, bool aibLastOnly) {
  int lapNumber = GetLapCount();
  CTransponderInfo* later = nullptr;
  uint64_t best = CResult_NoTime;
  int bestLap = lapNumber;
  unsigned valid = 0;
  for (auto it = ciPassages.rbegin(); it != ciPassages.rend(); --it) {
    CTransponderInfo* info = dynamic_cast<CTransponderInfo*>(*it);
    if (!info || !info->ValidForLapTime()) continue;
    ++valid;
    if (later) {
      const uint64_t lap = later->GetRealTimeMS() - info->GetRealTimeMS();
      // The latest pair carries the team's lap count as its number, so the number is lowered only
      // from the next pair on.
      if (valid == 2) {
        best = lap;
        bestLap = lapNumber;
        if (aibLastOnly) break;
      } else {
        --lapNumber;
        // Strictly shorter only: among equal laps the latest stays.
        if (lap < best) {
          best = lap;
          bestLap = lapNumber;
        }
      }
    }
    later = info;
  }
  if (valid == 0) {
    if (aoLapNumber) *aoLapNumber = GetLapCount();
    return CResult_NoTime;
  }
  if (valid == 1) {
    if (aoLapNumber) *aoLapNumber = 1;
    return CResult_NoTime;
  }
  if (aoLapNumber) *aoLapNumber = bestLap;
  return best;
}

// ---- CResultsComputing

CResultsComputing::CResultsComputing() {}

CResultsComputing::~CResultsComputing() { DeleteAllResults(); }

// The map, the arrays and the gap state hold plain pointers to teams that the ranking list owns,
// so all of them are emptied together with it. Clearing cpSyncedFile makes the next Update start
// from the head.
void CResultsComputing::DeleteAllResults() {
  ForgetGapState();
  ciTeamOfId.clear();
  ciOrder.clear();
  ciOrderLaps.clear();
  ciRanking.deleteAll();
  ciCursor = ciRanking.end();
  cpSyncedFile = nullptr;
}

// Keeps the teams and their ids and drops only what they gathered. With every lap count at 0 any
// order is a valid ranking, so the arrays need no sorting.
void CResultsComputing::ClearResults() {
  ForgetGapState();
  cpSyncedFile = nullptr;
  for (auto it = ciRanking.begin(); it != ciRanking.end(); ++it) (*it)->Reset();
  ciOrderLaps.assign(ciOrder.size(), 0);
}

void CResultsComputing::LoadTeams(CCourseDataStorage* apStorage) {
  LoadTeams(apStorage ? apStorage->GetNamesFile() : nullptr);
}

// Adds to whatever is already there; callers that want a fresh start delete the results first.
void CResultsComputing::LoadTeams(CNamesFile* apNames) {
  if (!apNames) return;
  ForgetGapState();
  for (auto it = apNames->ciTeams.begin(); it != apNames->ciTeams.end(); ++it) {
    CNamesAssociation* team = *it;
    CResult* result = new CResult(team->GetTeamNumber(), team->GetTeamName(), team->GetCategory());
    mylist<char>* ids = team->GetTransponders();
    for (auto id = ids->begin(); id != ids->end(); ++id) {
      // A copy of its own, because both the names file and the result free their ids.
      result->AddTransponderId(strdup(*id));
      NoteHolder(*id, result);
    }
    AppendToRanking(result);
  }
}

// Meant for a team without laps, whose place is the end. The node and the slot are remembered in
// the team so that Account can move it without a search.
void CResultsComputing::AppendToRanking(CResult* apResult) {
  apResult->cpRankingNode = ciRanking.push_back(apResult);
  apResult->ciRankingSlot = ciOrder.size();
  ciOrder.push_back(apResult);
  ciOrderLaps.push_back(apResult->GetLapCount());
}

// Teams with a number are matched by number alone. Number 0 stands for no number, so two such
// teams are told apart by name.
CResult* CResultsComputing::GetOrCreateResult(int aiNumber, const char* aiszName, const char* aiszCategory) {
  for (auto it = ciRanking.begin(); it != ciRanking.end(); ++it) {
    CResult* result = *it;
    if (aiNumber != 0 || result->GetTeamNumber() != 0) {
      if (result->GetTeamNumber() == aiNumber) return result;
    } else if (!strcmp(result->GetTeamName(), aiszName ? aiszName : "")) {
      return result;
    }
  }
  CResult* result = new CResult(aiNumber, aiszName ? aiszName : "", aiszCategory ? aiszCategory : "");
  ForgetGapState();
  AppendToRanking(result);
  return result;
}

void CResultsComputing::NoteHolder(const char* aiszId, CResult* apResult) {
  // Teams are noted in file order: the first holder keeps the id.
  ciTeamOfId.emplace(aiszId ? aiszId : "", apResult);
}

CResult* CResultsComputing::FindResultByTransponder(const char* aiszId) {
  auto found = ciTeamOfId.find(aiszId ? aiszId : "");
  return found == ciTeamOfId.end() ? nullptr : found->second;
}

// Searches in ranking order: if two teams share a number, the one ranked higher at that moment is
// returned.
CResult* CResultsComputing::FindResultByTeamNumber(int aiNumber) {
  for (auto it = ciRanking.begin(); it != ciRanking.end(); ++it)
    if ((*it)->GetTeamNumber() == aiNumber) return *it;
  return nullptr;
}

// There is one cursor for the whole object, so two walks cannot be interleaved, and a passing
// taken in during a walk may move teams around it.
CResult* CResultsComputing::GetFirstResult() {
  ciCursor = ciRanking.begin();
  return *ciCursor;
}

CResult* CResultsComputing::GetNextResult() {
  if (ciCursor == ciRanking.end()) return nullptr;
  ++ciCursor;
  return *ciCursor;
}

// Passings go to the ranking. Among events only a "comment" whose extra data begins with a known
// team number other than 0 is kept, as a clone in that team; it adds no lap and creates no team.
void CResultsComputing::TakeIn(CDataFileElement* apElement, bool aibKeepIgnored) {
  if (CTransponderInfo* info = dynamic_cast<CTransponderInfo*>(apElement)) {
    AccountPassage(info, nullptr, aibKeepIgnored);
  } else if (CCourseEvent* event = dynamic_cast<CCourseEvent*>(apElement)) {
    if (strcmp(event->GetEventName(), "comment") != 0) return;
    const int team = RaceParseInt32(event->GetExtraData());
    if (team == 0) return;
    if (CResult* result = FindResultByTeamNumber(team)) result->AddElement(event->clone());
  }
}

// Invalidates every CResult pointer handed out before. Without a data file the teams remain with
// no laps, and nothing is marked as synced.
void CResultsComputing::ComputeAll(CCourseDataStorage* apStorage, bool aibKeepIgnored) {
  DeleteAllResults();
  LoadTeams(apStorage);
  CDataFile* dataFile = apStorage ? apStorage->GetDataFile() : nullptr;
  if (!dataFile) return;
  mylist<CDataFileElement>* elements = dataFile->GetElements();
  uint32_t lastIndex = 0;
  for (auto it = elements->begin(); it != elements->end(); ++it) {
    TakeIn(*it, aibKeepIgnored);
    lastIndex = (*it)->GetIndex();
  }
  NoteSynced(apStorage, aibKeepIgnored, elements->count(), lastIndex);
}

// Leaves the bookmark that CanContinue compares with the storage later. Call it only after all
// aiCount records were taken in, or the next update would skip some.
void CResultsComputing::NoteSynced(CCourseDataStorage* apStorage, bool aibKeepIgnored, size_t aiCount,
                                   uint32_t aiLastIndex) {
  CDataFile* dataFile = apStorage->GetDataFile();
  // Records whose status is not worked out yet, or changes not yet seen by the status pass, may
  // still change what was taken in: the next update starts again from the head.
  const bool settled = aiCount == apStorage->GetStatusProcessedCount() && !dataFile->HasChangesPending();
  cpSyncedFile = settled ? dataFile : nullptr;
  ciSyncedEpoch = apStorage->GetResultsEpoch();
  ciSyncedCount = aiCount;
  ciSyncedLastIndex = aiLastIndex;
  ciSyncedReference = dataFile->GetRelativeTimesReference();
  cibSyncedKeepIgnored = aibKeepIgnored;
}

// Says whether the results can be carried on from the bookmark. On true, aoFirst is the list node
// of the first new record, or null when there is none. A different file, epoch, time reference or
// treatment of ignored passings forces a rebuild, as do pending changes and a list that became
// shorter.
bool CResultsComputing::CanContinue(CCourseDataStorage* apStorage, bool aibKeepIgnored, void** aoFirst) {
  *aoFirst = nullptr;
  CDataFile* dataFile = apStorage ? apStorage->GetDataFile() : nullptr;
  if (!dataFile || !cpSyncedFile || cpSyncedFile != dataFile || cibSyncedKeepIgnored != aibKeepIgnored ||
      ciSyncedEpoch != apStorage->GetResultsEpoch() || ciSyncedReference != dataFile->GetRelativeTimesReference() ||
      dataFile->HasChangesPending())
    return false;
  mylist<CDataFileElement>* elements = dataFile->GetElements();
  const size_t count = elements->count();
  if (count < ciSyncedCount) return false;
  // The records after those taken in, reached from the end: new records come at the end.
  typedef mylist<CDataFileElement>::node Node;
  Node* first = nullptr;
  // With 100 records taken in and 105 now, five steps back leave first on record 101 and node on
  // record 100. The cost depends on the new records only.
  Node* node = elements->rbegin().elem;
  for (size_t i = count; i > ciSyncedCount && node; --i) {
    first = node;
    node = node->prev;
  }
  // node: the last record taken in before, which must still be the same one.
  if (ciSyncedCount > 0 && (!node || node->e->GetIndex() != ciSyncedLastIndex)) return false;
  *aoFirst = first;
  return true;
}

// True means that everything was rebuilt and earlier CResult pointers are gone; false means that
// the existing teams were carried on.
bool CResultsComputing::Update(CCourseDataStorage* apStorage, bool aibKeepIgnored) {
  void* first = nullptr;
  if (!CanContinue(apStorage, aibKeepIgnored, &first)) {
    ComputeAll(apStorage, aibKeepIgnored);
    return true;
  }
  typedef mylist<CDataFileElement>::node Node;
  // Starts from the bookmark so that an update without new records keeps the index it had.
  uint32_t lastIndex = ciSyncedLastIndex;
  for (Node* at = static_cast<Node*>(first); at; at = at->next) {
    TakeIn(at->e, aibKeepIgnored);
    lastIndex = at->e->GetIndex();
  }
  NoteSynced(apStorage, aibKeepIgnored, apStorage->GetDataFile()->GetElements()->count(), lastIndex);
  return false;
}

// Frees the records that Apply did not take over.
CResultsComputing::Snapshot::~Snapshot() {
  for (CDataFileElement* record : mRecords) delete record;
}

// Copies what an update needs and changes nothing in the results. A partial snapshot fits only the
// results as they stood at this moment, so no other update may come between this and Apply.
void CResultsComputing::Take(CCourseDataStorage* apStorage, bool aibKeepIgnored, Snapshot* aoSnapshot) {
  for (CDataFileElement* record : aoSnapshot->mRecords) delete record;
  aoSnapshot->mRecords.clear();
  aoSnapshot->mTeams.clear();
  aoSnapshot->mbKeepIgnored = aibKeepIgnored;
  typedef mylist<CDataFileElement>::node Node;
  void* first = nullptr;
  aoSnapshot->mbWhole = !CanContinue(apStorage, aibKeepIgnored, &first);
  CDataFile* dataFile = apStorage ? apStorage->GetDataFile() : nullptr;
  if (aoSnapshot->mbWhole) {
    CNamesFile* names = apStorage ? apStorage->GetNamesFile() : nullptr;
    if (names) {
      for (auto it = names->ciTeams.begin(); it != names->ciTeams.end(); ++it) {
        Snapshot::Team team{(*it)->GetTeamNumber(), (*it)->GetTeamName(), (*it)->GetCategory(), {}};
        mylist<char>* ids = (*it)->GetTransponders();
        for (auto id = ids->begin(); id != ids->end(); ++id) team.ids.push_back(*id);
        aoSnapshot->mTeams.push_back(std::move(team));
      }
    }
    // A whole snapshot starts from the first record, whatever CanContinue left in first.
    first = dataFile ? dataFile->GetElements()->begin().elem : nullptr;
  }
  aoSnapshot->mbValid = dataFile != nullptr;
  if (!dataFile) return;
  uint32_t lastIndex = aoSnapshot->mbWhole ? 0 : ciSyncedLastIndex;
  for (Node* at = static_cast<Node*>(first); at; at = at->next) {
    lastIndex = at->e->GetIndex();
    if (CTransponderInfo* info = dynamic_cast<CTransponderInfo*>(at->e)) {
      // Copied in the form the teams hold, so Apply can pass the object on without copying it
      // again.
      aoSnapshot->mRecords.push_back(new CResultTransponder(*info));
    } else if (CCourseEvent* event = dynamic_cast<CCourseEvent*>(at->e)) {
      // Whether the team exists is left to Apply, which has the teams at hand.
      if (strcmp(event->GetEventName(), "comment") != 0 || RaceParseInt32(event->GetExtraData()) == 0) continue;
      aoSnapshot->mRecords.push_back(event->clone());
    }
  }
  const size_t count = dataFile->GetElements()->count();
  // The same condition as in NoteSynced, evaluated together with the copy so that it describes
  // exactly the records copied.
  const bool settled = count == apStorage->GetStatusProcessedCount() && !dataFile->HasChangesPending();
  aoSnapshot->mpFile = settled ? dataFile : nullptr;
  aoSnapshot->miEpoch = apStorage->GetResultsEpoch();
  aoSnapshot->miCount = count;
  aoSnapshot->miLastIndex = lastIndex;
  aoSnapshot->miReference = dataFile->GetRelativeTimesReference();
}

// Brings the results to the state of the snapshot and empties its record list, so a snapshot is
// applied once. Returns true when the teams were rebuilt, as Update does.
bool CResultsComputing::Apply(Snapshot* apSnapshot) {
  const bool whole = apSnapshot->mbWhole;
  const bool keep = apSnapshot->mbKeepIgnored;
  if (whole) {
    DeleteAllResults();
    for (const Snapshot::Team& copy : apSnapshot->mTeams) {
      CResult* result = new CResult(copy.number, copy.name.c_str(), copy.category.c_str());
      for (const std::string& id : copy.ids) {
        result->AddTransponderId(strdup(id.c_str()));
        NoteHolder(id.c_str(), result);
      }
      AppendToRanking(result);
    }
  }
  for (CDataFileElement*& record : apSnapshot->mRecords) {
    if (CResultTransponder* passing = dynamic_cast<CResultTransponder*>(record)) {
      // Given both as the passing and as the owned copy: Account either stores this object or
      // deletes it.
      Account(passing, nullptr, keep, passing);
    } else {
      CCourseEvent* comment = static_cast<CCourseEvent*>(record);
      if (CResult* result = FindResultByTeamNumber(RaceParseInt32(comment->GetExtraData())))
        result->AddElement(comment);
      else
        delete comment;
    }
    // By now the record belongs to a team or is deleted; a pointer left here would be deleted
    // again by the snapshot's destructor.
    record = nullptr;
  }
  apSnapshot->mRecords.clear();
  if (!apSnapshot->mbValid) {
    // Without a data file there is nothing to continue from, so the next update rebuilds.
    cpSyncedFile = nullptr;
    return whole;
  }
  cpSyncedFile = apSnapshot->mpFile;
  ciSyncedEpoch = apSnapshot->miEpoch;
  ciSyncedCount = apSnapshot->miCount;
  ciSyncedLastIndex = apSnapshot->miLastIndex;
  ciSyncedReference = apSnapshot->miReference;
  cibSyncedKeepIgnored = keep;
  return whole;
}

CResult* CResultsComputing::AccountPassage(CTransponderInfo* apPassage, CTransponderInfo* apLoser,
                                           bool aibKeepIgnored) {
  return Account(apPassage, apLoser, aibKeepIgnored, nullptr);
}

// Takes in one passing and updates the rank and gaps of its team. apLoser is an earlier passing
// that no longer counts and must leave the team. With apOwnedCopy that object is stored or deleted
// here; without it a copy of apPassage is made.
CResult* CResultsComputing::Account(CTransponderInfo* apPassage, CTransponderInfo* apLoser, bool aibKeepIgnored,
                                    CResultTransponder* apOwnedCopy) {
  CTransponderInfo* T = apPassage;
  CResult* team = FindResultByTransponder(T->GetTransponderName());
  if (!team) {
    // An unknown transponder gets a team with number 0, found or created by its dummy name. Noting
    // the id makes its next passing find that team directly.
    team = GetOrCreateResult(0, T->GetTeamDummyName(), "");
    team->AddTransponderId(strdup(T->GetTransponderName()));
    NoteHolder(T->GetTransponderName(), team);
  }
  team->cibViewed = true;

  if (!T->TakenIntoAccount() && !(aibKeepIgnored && T->ciIgnore == 1)) {
    // A simultaneous reading of the passing already held is one more antenna, not a lap.
    for (auto it = team->ciPassages.rbegin(); it != team->ciPassages.rend(); --it) {
      CResultTransponder* held = dynamic_cast<CResultTransponder*>(*it);
      if (!held) continue;
      if (!strcmp(held->GetTransponderName(), T->GetTransponderName()) &&
          held->GetRealTimeMS() == T->GetRealTimeMS())
        held->SetAntennaNumber(held->GetAntennaNumber() + 1);
      // Only the latest passing held is compared; comments after it were stepped over.
      break;
    }
    // This may be the very object T points to, so T must not be used from here on.
    delete apOwnedCopy;
    return team;
  }

  if (apLoser) {
    VELKOR_ASSERT_TEXT(!apLoser->TakenIntoAccount(), "!apPreviousTransponderBeingIgnored->TakenIntoAccount()");
    for (auto it = team->ciPassages.rbegin(); it != team->ciPassages.rend(); --it) {
      CTransponderInfo* held = dynamic_cast<CTransponderInfo*>(*it);
      if (held && held->cDiscontinuousDecoderTime == apLoser->cDiscontinuousDecoderTime &&
          !strcmp(held->GetTransponderName(), apLoser->GetTransponderName())) {
        team->ciPassages.deleteAt(it);
        // The kept last passing may be the one just deleted, so the caches have to expire before
        // anything reads them.
        ++team->ciChangeCount;
        team->cibLapTimesKnown = false;
        break;
      }
    }
  }

  team->AddElement(apOwnedCopy ? apOwnedCopy : new CResultTransponder(*T));

  // Re-rank: ahead of the first team with fewer laps; equal lap counts keep who got there first.
  // Every team's lap count changes only here, where it is put back in its place, so the ranking
  // stays ordered by lap count and that place is found by halving.
  typedef mylist<CResult>::node Node;
  const int laps = team->GetLapCount();
  // The remembered slot is verified before use, with a search as the fallback. A team absent from
  // the arrays ends with from equal to their size.
  size_t from = team->ciRankingSlot;
  if (from >= ciOrder.size() || ciOrder[from] != team)
    from = static_cast<size_t>(std::find(ciOrder.begin(), ciOrder.end(), team) - ciOrder.begin());
  // The two arrays move together.
  auto rotate = [this](size_t aiFirst, size_t aiMiddle, size_t aiLast) {
    const ptrdiff_t f = static_cast<ptrdiff_t>(aiFirst), m = static_cast<ptrdiff_t>(aiMiddle),
                    l = static_cast<ptrdiff_t>(aiLast);
    std::rotate(ciOrder.begin() + f, ciOrder.begin() + m, ciOrder.begin() + l);
    std::rotate(ciOrderLaps.begin() + f, ciOrderLaps.begin() + m, ciOrderLaps.begin() + l);
  };
  size_t low;
  if (from < ciOrder.size()) {
    // The team's new place among the others (as if taken out first); only the teams between its
    // old and new places move.
    ciOrderLaps[from] = laps;
    // Laps are in descending order on both sides of the slot, so each side is searched alone. With
    // laps 5, 4, 4 and a team in slot 3 that reaches 5, before is 1 and the team goes behind the
    // one that had 5 first.
    const auto begin = ciOrderLaps.begin();
    const size_t before = static_cast<size_t>(
        std::upper_bound(begin, begin + static_cast<ptrdiff_t>(from), laps, std::greater<int>()) - begin);
    const size_t after = static_cast<size_t>(
        std::upper_bound(begin + static_cast<ptrdiff_t>(from) + 1, ciOrderLaps.end(), laps, std::greater<int>()) - begin);
    // When the team moves down, its own slot is freed ahead of the new place, hence after - 1: in
    // 6, 5, 5, 4 the first team falling to 5 gives after = 3 and lands in slot 2.
    low = before < from ? before : after - 1;
    if (low < from)
      rotate(low, from, from + 1);
    else if (low > from)
      rotate(from, from + 1, low + 1);
  } else {
    low = static_cast<size_t>(
        std::upper_bound(ciOrderLaps.begin(), ciOrderLaps.end(), laps, std::greater<int>()) - ciOrderLaps.begin());
    ciOrder.insert(ciOrder.begin() + static_cast<ptrdiff_t>(low), team);
    ciOrderLaps.insert(ciOrderLaps.begin() + static_cast<ptrdiff_t>(low), laps);
  }
  // Slots outside this range did not change. The upper end is limited because from is past the end
  // for a team that was just inserted.
  const size_t first = std::min(from, low), last = std::min(std::max(from, low), ciOrder.size() - 1);
  for (size_t i = first; i <= last; ++i) ciOrder[i]->ciRankingSlot = i;
  if (low != from || !team->cpRankingNode) {
    if (team->cpRankingNode)
      ciRanking.removeAt(mylist<CResult>::iterator(static_cast<Node*>(team->cpRankingNode)));
    else
      ciRanking.remove(team);
    // The arrays are already in their new order, so the team that follows there names the node to
    // insert before; the last place has none and uses push_back.
    Node* next = low + 1 < ciOrder.size() ? static_cast<Node*>(ciOrder[low + 1]->cpRankingNode) : nullptr;
    team->cpRankingNode =
        next ? ciRanking.insert_before(mylist<CResult>::iterator(next), team) : ciRanking.push_back(team);
  }
  const int position = static_cast<int>(low) + 1;
  CResult* previous = low > 0 ? ciOrder[low - 1] : nullptr;
  const int32_t oldRank = team->ciRank;
  // A change from rank 3 to 2 gives -1 and from 2 to 3 gives 1. The comparison is with the rank at
  // this team's own previous passing, since teams overtaken here keep their ciRank.
  if (oldRank == 0 || oldRank == position)
    team->ciTrend = 0;
  else
    team->ciTrend = oldRank < position ? 1 : -1;
  team->ciRank = position;

  const bool normal = !aibKeepIgnored;
  CTransponderInfo* L = team->GetLastCountedPassage(normal);
  CResult* leader = ciRanking.front();
  CTransponderInfo* LP = leader->GetLastCountedPassage(normal);
  if (team == leader) {
    VELKOR_ASSERT_TEXT(position == 1, "curPos==1");
    team->ciGapToPrevious = 0;
    team->ciLapsBehindPrevious = 0;
    team->ciGapToLeader = 0;
    team->ciLapsBehindLeader = 0;
  } else {
    VELKOR_ASSERT_TEXT(L, "lpSonPassage");
    VELKOR_ASSERT_TEXT(LP, "lpPassageDuPremier");
    // Possible when ignored passings are kept: the team then holds passings but none that counts.
    if (!L) {
      team->ciGapToPrevious = static_cast<int64_t>(CResult_NoTime);
      team->ciGapToLeader = static_cast<int64_t>(CResult_NoTime);
      team->ciLapsBehindPrevious = 0;
      team->ciLapsBehindLeader = 0;
    } else {
      CTransponderInfo* PL = previous ? previous->GetLastCountedPassage(normal) : nullptr;
      // Compares the last counted passings whatever their lap, so it has to be read with the laps
      // behind. A leader with 5 laps at 300000 and a team with 4 at 245000 give a gap to the
      // leader of -55000 and one lap.
      team->ciGapToPrevious = PL ? L->GetRelativeTimeFromStartMS() - PL->GetRelativeTimeFromStartMS()
                                 : static_cast<int64_t>(CResult_NoTime);
      team->ciLapsBehindPrevious = previous ? previous->GetLapCount() - laps : 0;
      team->ciLapsBehindLeader = leader->GetLapCount() - laps;
      team->ciGapToLeader = LP ? L->GetRelativeTimeFromStartMS() - LP->GetRelativeTimeFromStartMS()
                               : static_cast<int64_t>(CResult_NoTime);
    }
  }

  const int leaderLaps = leader->GetLapCount();
  // While the leader's change count stands still, so does its last passing, and the gaps measured
  // against it remain valid. This spares a walk over all teams for each passing of a team that is
  // not leading.
  if (cpGapLeader == leader && ciGapLeaderChange == leader->ciChangeCount && ciGapLeaderLaps == leaderLaps && cibGapNormal == normal) {
    // Every other team already holds its gap to this leader, but the one taken in last time.
    if (cpGapLastTeam && cpGapLastTeam != leader && cpGapLastTeam != team)
      RefreshGapToLeader(cpGapLastTeam, LP, leaderLaps, normal);
  } else {
    // The leader changed or made a new passing, so the reference time of every gap moved.
    for (Node* other = ciRanking.begin().elem; other; other = other->next) {
      if (other->e == leader || other->e == team) continue;
      RefreshGapToLeader(other->e, LP, leaderLaps, normal);
    }
    cpGapLeader = leader;
    ciGapLeaderChange = leader->ciChangeCount;
    ciGapLeaderLaps = leaderLaps;
    cibGapNormal = normal;
  }
  cpGapLastTeam = team;

  // Set when the team's last counted passing is at or after the leader's latest finisher passing.
  // As long as the leader has none, the flag keeps its value.
  if (CTransponderInfo* finisher = leader->GetLastCountedFinisher())
    if (L) team->cibPassedRaceStop = L->GetRealTimeMS() >= finisher->GetRealTimeMS();
  return team;
}

// Recomputes one other team's gap to the leader's last passing. If either side has no counted
// passing the gaps become CResult_NoTime, the one to the previous team included; otherwise that
// one is left as it was.
void CResultsComputing::RefreshGapToLeader(CResult* apOther, CTransponderInfo* apLeaderLast, int aiLeaderLaps,
                                           bool aibNormal) {
  CTransponderInfo* last = apOther->GetLastCountedPassage(aibNormal);
  if (last && apLeaderLast) {
    apOther->ciGapToLeader = last->GetRelativeTimeFromStartMS() - apLeaderLast->GetRelativeTimeFromStartMS();
    apOther->ciLapsBehindLeader = aiLeaderLaps - apOther->GetLapCount();
  } else {
    apOther->ciGapToPrevious = static_cast<int64_t>(CResult_NoTime);
    apOther->ciGapToLeader = static_cast<int64_t>(CResult_NoTime);
    apOther->ciLapsBehindPrevious = 0;
    apOther->ciLapsBehindLeader = 0;
  }
}
