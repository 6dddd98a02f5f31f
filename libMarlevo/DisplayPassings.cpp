// The passings display.
#include "DisplayPassings.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <vector>

#include "CBuffer.h"
#include "CourseDataStorage.h"
#include "DataFile.h"
#include "NamesFile.h"
#include "VelkorTime.h"

using namespace DisplayText;

namespace {

enum Cell {
  C_Type,
  C_RelativeTime,
  C_RealTime,
  C_RelativeHumanTime,
  C_Name,
  C_Merged,
  C_LoopQuality,
  C_Hits,
  C_TeamNumber,
  C_TeamName,
  C_Category,
  C_Laps,
  C_ManuallyAdded,
  C_Ignore,
  C_Status,
  C_FinishStatus,
  C_HasFinisher,
  C_Criticity,
  C_LapTime,
  C_ExtraData,
  C_Count
};

// One title per cell; the merged-records cell has its own, so that every later title stands over its
// own column.
const char* const kTitles[C_Count] = {"TYPE",        "relativeTime",   "absoluteTime",  "relativeHumanTime",
                                      "eventOrTranspName", "MergedRecords", "LoopQuality", "Hits",
                                      "TeamNumber",  "TeamName",       "TeamCategory",  "Laps",
                                      "ManuallyAdded", "ManuallyIgnored", "Status",     "FinishStatus",
                                      "HasFinisher", "Criticity",      "LapTime",       "ExtraData"};

// What a row needs of one record, copied while the race is held; the texts are in the snapshot's
// arena, one after the other, each ended by a NUL.
enum Kind : uint8_t { K_Passing, K_Event, K_Stand };

struct Record {
  Kind mKind;
  // A reading merged into the row of the passing before it.
  bool mbMerged;
  bool mbCounted;
  // The team's latest counted passing: its row says whether the team is due.
  bool mbLatest;
  // Passing: whether its team cache holds a team (the filter applies to it).
  bool mbHasTeam;
  uint8_t miQuality;
  uint8_t miHits;
  int32_t miManual;
  int32_t miIgnore;
  int32_t miStatus;
  int32_t miFinisher;
  // Passing: its lap number; stand: its team number.
  int32_t miNumber;
  int64_t miRelative;
  uint64_t miReal;
  int64_t miLapMs;
  uint64_t miStandTime;
  // Passing: id, team number, team name, category; event: name, extra data; stand: team name,
  // category.
  uint32_t miTexts;
};

struct Snapshot {
  std::vector<Record> mRecords;
  std::string mArena;
  uint64_t miNow = 0;
  bool mbHasFinisher = false;

  uint32_t Texts(std::initializer_list<const char*> aTexts) {
    const uint32_t at = static_cast<uint32_t>(mArena.size());
    for (const char* text : aTexts) mArena.append(text, strlen(text) + 1);
    return at;
  }
};

// The texts of a record in their order.
const char* NextText(const char* aiszText) { return aiszText + strlen(aiszText) + 1; }

// One row, made after the race is released: the record it shows and what the walk in file order
// works out for it.
enum RowType : uint8_t { R_Lap, R_Passing, R_Event, R_Stand };

struct Row {
  RowType mType;
  bool mbKept;
  // Passing: finish status; -1, 0 or the finisher value.
  int8_t miFinish;
  uint32_t miRecord;
  // Lap row: counted passings of the lap; passing row: merged readings; event row: highest lap.
  int32_t miCount;
};

// The names file's teams, looked up by id and by number as the display's first look-up in file
// order would find them; made on first use while the race is held.
class TeamFinder {
 public:
  explicit TeamFinder(CNamesFile* apNames) : cpNames(apNames) {}
  CNamesAssociation* ByTransponder(const char* aiszId) {
    if (!cpNames) return nullptr;
    if (!cibByIdMade) {
      for (auto it = cpNames->ciTeams.begin(); it != cpNames->ciTeams.end(); ++it) ciTeams.push_back(*it);
      ciPositions = cpNames->TeamPositionsByTransponder();
      cibByIdMade = true;
    }
    auto found = ciPositions.find(aiszId);
    return found == ciPositions.end() ? nullptr : ciTeams[static_cast<size_t>(found->second)];
  }
  CNamesAssociation* ByNumber(int aiNumber) {
    if (!cpNames) return nullptr;
    if (!cibByNumberMade) {
      for (auto it = cpNames->ciTeams.begin(); it != cpNames->ciTeams.end(); ++it)
        ciByNumber.emplace((*it)->GetTeamNumber(), *it);
      cibByNumberMade = true;
    }
    auto found = ciByNumber.find(aiNumber);
    return found == ciByNumber.end() ? nullptr : found->second;
  }

 private:
  CNamesFile* cpNames;
  bool cibByIdMade = false;
  bool cibByNumberMade = false;
  std::vector<CNamesAssociation*> ciTeams;
  std::unordered_map<std::string, int> ciPositions;
  std::unordered_map<int, CNamesAssociation*> ciByNumber;
};

// Copies what the rows need from the race's records; the caller holds the storage's semaphore. The
// passings' team and stand caches are brought up to date here, as each row would use them.
void TakeSnapshot(CNamesFile* apNames, mylist<CDataFileElement>* apElements, Snapshot* aoSnapshot) {
  TeamFinder teams(apNames);
  aoSnapshot->mRecords.reserve(apElements->count());
  // Lap number of each team's last passing met: a passing's lap is its predecessor's plus its own.
  std::unordered_map<const CTransponderInfo*, int32_t> lapOfTail;
  const CTransponderInfo* previousPassing = nullptr;
  // The team's last stand entering, looked up once the whole file is met: records whose stand cache
  // asks for it, with the team number to look up.
  std::unordered_map<int, uint64_t> lastStand;
  std::vector<std::pair<size_t, CTransponderInfo*>> standLookups;

  for (auto it = apElements->begin(); it != apElements->end(); ++it) {
    CDataFileElement* element = *it;
    Record record{};
    record.miRelative = element->GetRelativeTimeFromStartMS();
    record.miReal = element->GetRealTimeMS();
    record.miLapMs = NoTime;
    record.miStandTime = static_cast<uint64_t>(NoTime);
    if (CTransponderInfo* info = dynamic_cast<CTransponderInfo*>(element)) {
      record.mKind = K_Passing;
      record.mbCounted = info->TakenIntoAccount();
      if (info->ciFinisher != 0) aoSnapshot->mbHasFinisher = true;
      int32_t lap = record.mbCounted ? 1 : 0;
      for (const CTransponderInfo* p = info->GetPreviousTransponderFromSameTeam(); p;
           p = p->GetPreviousTransponderFromSameTeam()) {
        auto known = lapOfTail.find(p);
        if (known != lapOfTail.end()) {
          lap += known->second;
          lapOfTail.erase(known);
          break;
        }
        if (p->TakenIntoAccount()) ++lap;
      }
      lapOfTail[info] = lap;
      record.miNumber = lap;

      // Readings of one transponder at the same time by several decoders make one row.
      if (previousPassing && !strcmp(previousPassing->GetTransponderName(), info->GetTransponderName()) &&
          previousPassing->GetRealTimeMS() == info->GetRealTimeMS()) {
        record.mbMerged = true;
        record.miFinisher = info->ciFinisher;
        aoSnapshot->mRecords.push_back(record);
        continue;
      }
      previousPassing = info;
      record.miQuality = info->ciBclQuality;
      record.miHits = info->ciHits;
      record.miManual = info->ciManuallyAdd;
      record.miIgnore = info->ciIgnore;
      record.miStatus = info->GetStatus();
      record.miFinisher = info->ciFinisher;

      if (info->ciTeamCacheUseCount % 10 == 0) {
        info->ciTeamCacheUseCount = 0;
        if (CNamesAssociation* team = teams.ByTransponder(info->GetTransponderName())) {
          snprintf(info->ciszCachedTeamNumber, sizeof info->ciszCachedTeamNumber, "%d", team->GetTeamNumber());
          snprintf(info->ciszCachedTeamName, sizeof info->ciszCachedTeamName, "%s", team->GetTeamName());
          snprintf(info->ciszCachedTeamCategory, sizeof info->ciszCachedTeamCategory, "%s", team->GetCategory());
          info->ciTeamCacheUseCount = 1;
        }
      }
      const char* teamNumber = "0";
      if (info->ciTeamCacheUseCount != 0) {
        record.mbHasTeam = true;
        teamNumber = info->ciszCachedTeamNumber;
        record.miTexts = aoSnapshot->Texts(
            {info->GetTransponderName(), teamNumber, info->ciszCachedTeamName, info->ciszCachedTeamCategory});
        info->ciTeamCacheUseCount++;
      } else {
        record.miTexts = aoSnapshot->Texts({info->GetTransponderName(), teamNumber, info->GetTeamDummyName(), ""});
      }

      if (info->ValidForLapTime()) {
        for (const CTransponderInfo* p = info->GetPreviousTransponderFromSameTeam(); p;
             p = p->GetPreviousTransponderFromSameTeam()) {
          if (p->ValidForLapTime()) {
            record.miLapMs = static_cast<int64_t>(info->GetRealTimeMS() - p->GetRealTimeMS());
            break;
          }
        }
      }
      if (record.mbCounted) {
        bool latest = true;
        for (const CTransponderInfo* n = info->GetNextTransponderFromSameTeam(); n && latest;
             n = n->GetNextTransponderFromSameTeam())
          latest = !n->TakenIntoAccount();
        record.mbLatest = latest;
        if (latest && record.miLapMs != NoTime) {
          if (info->ciStandCacheUseCount % 10 == 0) {
            standLookups.emplace_back(aoSnapshot->mRecords.size(), info);
            info->ciStandCacheUseCount = 1;
          } else {
            info->ciStandCacheUseCount++;
            record.miStandTime = info->ciCachedLastStandTime;
          }
        }
      }
      aoSnapshot->mRecords.push_back(record);
    } else if (CCourseEvent* event = dynamic_cast<CCourseEvent*>(element)) {
      record.mKind = K_Event;
      record.miTexts = aoSnapshot->Texts({event->GetEventName(), event->GetExtraData()});
      aoSnapshot->mRecords.push_back(record);
    } else if (CStandEntering* stand = dynamic_cast<CStandEntering*>(element)) {
      record.mKind = K_Stand;
      record.miNumber = stand->GetTeamNumber();
      lastStand[stand->GetTeamNumber()] = stand->GetRealTimeMS();
      CNamesAssociation* team = teams.ByNumber(stand->GetTeamNumber());
      record.miTexts = team ? aoSnapshot->Texts({team->GetTeamName(), team->GetCategory()}) : aoSnapshot->Texts({"", ""});
      aoSnapshot->mRecords.push_back(record);
    } else {
      VELKOR_ASSERT_FAILED("0");
    }
  }
  for (const auto& lookup : standLookups) {
    Record& record = aoSnapshot->mRecords[lookup.first];
    const int team = atoi(NextText(aoSnapshot->mArena.c_str() + record.miTexts));
    auto found = lastStand.find(team);
    lookup.second->ciCachedLastStandTime = found == lastStand.end() ? static_cast<uint64_t>(NoTime) : found->second;
    record.miStandTime = lookup.second->ciCachedLastStandTime;
  }
}

}  // namespace

CAffichagePassages::CAffichagePassages() : cpCache(nullptr), ciCACHEDMutex("CAffichagePassages::ciCACHEDMutex") {}

CAffichagePassages::~CAffichagePassages() { delete cpCache; }

VELKORERR CAffichagePassages::Dump(CCourseDataStorage* apStorage, CBuffer* apOut, BufferFormat aFormat,
                                   BufferOrder, HeadersConfig_t* apConfig, unsigned aiRowLimit) {
  // Only the text formats: spreadsheet and XML files would hold the cells run together.
  if (aFormat != BufferFormat_Pipe && aFormat != BufferFormat_CSV && aFormat != BufferFormat_HTML) {
    VELKOR_ASSERT_FAILED("0");
    return VELKORERR_Failure;
  }
  if (!apStorage || !apOut) return VELKORERR_Failure;

  const uint32_t startTick = GetTickMS();
  const VELKORERR obtained = apStorage->ObtainExternalAccessSemaphore(true, BusyTimeoutMs);
  if (obtained != VELKORERR_Success) {
    ciCACHEDMutex.Obtain();
    VELKORERR result = obtained;
    if (cpCache) {
      LogSystem("We use the cache for DumpPassage since DataFile is busy");
      ReplaceBy(apOut, cpCache);
      result = VELKORERR_Success;
    }
    ciCACHEDMutex.Release();
    return result;
  }

  // The race is held only while what the rows need is copied; the rows are made and written after.
  CDataFile* dataFile = apStorage->GetDataFile();
  mylist<CDataFileElement>* elements = dataFile ? dataFile->GetElements() : nullptr;
  if (!elements || elements->count() == 0) {
    apStorage->ReleaseExternalAccessSemaphore();
    return VELKORERR_End;
  }
  Snapshot snapshot;
  snapshot.miNow = apStorage->GetRaceStarted() ? GetTimeInMillisec1970() : elements->back()->GetRealTimeMS();
  TakeSnapshot(apStorage->GetNamesFile(), elements, &snapshot);
  apStorage->ReleaseExternalAccessSemaphore();

  std::vector<std::string> filter;
  if (apConfig && apConfig->mszTitle[0]) {
    std::string title(apConfig->mszTitle, strnlen(apConfig->mszTitle, sizeof apConfig->mszTitle));
    size_t from = 0;
    for (;;) {
      const size_t comma = title.find(',', from);
      filter.push_back(title.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
  }

  const std::vector<Record>& records = snapshot.mRecords;
  const char* const arena = snapshot.mArena.c_str();
  std::vector<Row> rows;
  rows.reserve(records.size() + records.size() / 8);
  // The current lap row (an index in rows), or the lap kept out by a filter (none), and its count.
  size_t lapRow = SIZE_MAX;
  bool lapOpen = false;
  int32_t lapRowCount = 0;
  int32_t highestLap = 0;
  size_t previousRow = SIZE_MAX;
  bool finisherMet = false;
  for (size_t i = 0; i < records.size(); ++i) {
    const Record& record = records[i];
    const uint32_t index = static_cast<uint32_t>(i);
    if (record.mKind == K_Passing) {
      if (record.miNumber > highestLap) {
        if (lapOpen && lapRow != SIZE_MAX) rows[lapRow].miCount = lapRowCount;
        lapOpen = true;
        lapRow = SIZE_MAX;
        if (filter.empty()) {
          lapRow = rows.size();
          rows.push_back({R_Lap, true, 0, index, 0});
        }
        lapRowCount = 0;
        highestLap = record.miNumber;
      }
      if (record.mbMerged) {
        rows[previousRow].miCount++;
        if (record.miFinisher != 0) finisherMet = true;
        continue;
      }
      Row row{R_Passing, true, 0, index, 1};
      if (record.mbHasTeam && !filter.empty()) {
        const char* teamNumber = NextText(arena + record.miTexts);
        bool wanted = false;
        for (const std::string& number : filter) wanted = wanted || number == teamNumber;
        row.mbKept = wanted;
      }
      if (record.miFinisher == 1 || record.miFinisher == 2) {
        row.miFinish = static_cast<int8_t>(record.miFinisher);
      } else {
        row.miFinish = finisherMet ? -1 : 0;
      }
      if (record.miFinisher != 0) finisherMet = true;
      if (record.mbCounted) lapRowCount++;
      previousRow = rows.size();
      rows.push_back(row);
    } else if (record.mKind == K_Event) {
      rows.push_back({R_Event, true, 0, index, highestLap});
    } else {
      rows.push_back({R_Stand, true, 0, index, 0});
    }
  }
  if (lapOpen && lapRow != SIZE_MAX) rows[lapRow].miCount = lapRowCount;

  std::vector<const Row*> kept;
  kept.reserve(rows.size());
  for (const Row& row : rows)
    if (row.mbKept) kept.push_back(&row);
  size_t first = 0;
  if (aiRowLimit != 0 && kept.size() > aiRowLimit) first = kept.size() - aiRowLimit;

  std::string text;
  if (aFormat == BufferFormat_CSV) {
    text += "#";
    for (const char* title : kTitles) {
      text += title;
      text += ";";
    }
    text += "\r\n";
  } else if (aFormat == BufferFormat_HTML) {
    text += "<table border='1'>\n<tr>\n";
    for (const char* title : kTitles) {
      text += "<th>";
      text += title;
      text += "</th>\n";
    }
    text += "</tr>\n";
  }
  const char* hasFinisherText = snapshot.mbHasFinisher ? "1" : "0";
  std::string cells[C_Count];
  for (size_t i = first; i < kept.size(); ++i) {
    const Row* row = kept[i];
    const Record& record = records[row->miRecord];
    for (std::string& cell : cells) cell.clear();
    cells[C_RelativeTime] = Int64(record.miRelative);
    if (row->mType != R_Lap) cells[C_RealTime] = Int64(static_cast<int64_t>(record.miReal));
    cells[C_RelativeHumanTime] = Duration(record.miRelative);
    const char* texts = arena + record.miTexts;
    switch (row->mType) {
      case R_Lap:
        cells[C_Type] = "lap";
        cells[C_Laps] = Int(record.miNumber);
        cells[C_ExtraData] = Int(row->miCount);
        break;
      case R_Passing: {
        cells[C_Type] = "transponder";
        cells[C_Name] = texts;
        cells[C_Merged] = Unsigned(static_cast<unsigned>(row->miCount));
        cells[C_LoopQuality] = Int(record.miQuality);
        cells[C_Hits] = Int(record.miHits);
        const char* teamNumber = NextText(texts);
        const char* teamName = NextText(teamNumber);
        cells[C_TeamNumber] = teamNumber;
        cells[C_TeamName] = teamName;
        cells[C_Category] = NextText(teamName);
        cells[C_Laps] = Int(record.miNumber);
        cells[C_ManuallyAdded] = Int(record.miManual);
        cells[C_Ignore] = Int(record.miIgnore);
        cells[C_Status] = Int(record.miStatus);
        cells[C_FinishStatus] = Int(row->miFinish);
        cells[C_HasFinisher] = hasFinisherText;
        cells[C_LapTime] = LapTime(record.miLapMs);
        if (record.mbLatest) {
          const int64_t since = static_cast<int64_t>(snapshot.miNow - record.miReal);
          cells[C_Criticity] = DueState(record.miLapMs, since, record.miReal, record.miStandTime);
        }
        break;
      }
      case R_Event:
        cells[C_Type] = "event";
        cells[C_Name] = texts;
        cells[C_Laps] = Int(row->miCount);
        cells[C_ExtraData] = NextText(texts);
        break;
      case R_Stand:
        cells[C_Type] = "stand";
        cells[C_TeamNumber] = Int(record.miNumber);
        cells[C_TeamName] = texts;
        cells[C_Category] = NextText(texts);
        cells[C_ExtraData] = "0";
        break;
    }
    if (aFormat == BufferFormat_HTML) {
      text += "<tr><td>";
      for (unsigned c = 0; c < C_Count; ++c) {
        if (c) text += "</td><td>";
        text += Inert(aFormat, cells[c].c_str());
      }
      text += "</td></tr>\n";
    } else {
      const char* separator = aFormat == BufferFormat_CSV ? ";" : "|";
      for (unsigned c = 0; c < C_Count; ++c) {
        text += Inert(aFormat, cells[c].c_str());
        text += separator;
      }
      text += "\r\n";
    }
    if (text.size() > 1u << 20) {
      Append(apOut, text);
      text.clear();
    }
  }
  if (aFormat == BufferFormat_HTML) text += "</table>\n";
  Append(apOut, text);

  ciCACHEDMutex.Obtain();
  delete cpCache;
  cpCache = CopyOf(apOut);
  ciCACHEDMutex.Release();
  const uint32_t elapsed = GetTickMS() - startTick;
  if (elapsed > 500) LogSystem("CAffichagePassage, Dump in %d ms", static_cast<int>(elapsed));
  return VELKORERR_Success;
}
