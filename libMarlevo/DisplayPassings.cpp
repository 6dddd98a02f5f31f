// The passings display.
#include "DisplayPassings.h"

#include <cstdlib>
#include <cstring>
#include <deque>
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

struct PassageDisplay_t {
  std::string mCells[C_Count];
  bool mbKept = true;
  unsigned miMerged = 0;
};

CNamesAssociation* TeamByNumber(CNamesFile* apNames, int aiNumber) {
  if (!apNames) return nullptr;
  for (auto it = apNames->ciTeams.begin(); it != apNames->ciTeams.end(); ++it)
    if ((*it)->GetTeamNumber() == aiNumber) return *it;
  return nullptr;
}

CNamesAssociation* TeamByTransponder(CNamesFile* apNames, const char* aiszId) {
  return apNames ? apNames->FindTeamOfTransponder(aiszId) : nullptr;
}

void SetTimes(PassageDisplay_t* apRow, const CDataFileElement* apElement, bool aibWithRealTime) {
  apRow->mCells[C_RelativeTime] = Int64(apElement->GetRelativeTimeFromStartMS());
  if (aibWithRealTime) apRow->mCells[C_RealTime] = Int64(static_cast<int64_t>(apElement->GetRealTimeMS()));
  apRow->mCells[C_RelativeHumanTime] = Duration(apElement->GetRelativeTimeFromStartMS());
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

  CDataFile* dataFile = apStorage->GetDataFile();
  mylist<CDataFileElement>* elements = dataFile ? dataFile->GetElements() : nullptr;
  if (!elements || elements->count() == 0) {
    apStorage->ReleaseExternalAccessSemaphore();
    return VELKORERR_End;
  }
  CNamesFile* names = apStorage->GetNamesFile();

  const uint64_t now = apStorage->GetRaceStarted() ? GetTimeInMillisec1970() : elements->back()->GetRealTimeMS();

  bool hasFinisher = false;
  for (auto it = elements->begin(); it != elements->end() && !hasFinisher; ++it) {
    const CTransponderInfo* info = dynamic_cast<const CTransponderInfo*>(*it);
    if (info && info->ciFinisher != 0) hasFinisher = true;
  }
  const char* hasFinisherText = hasFinisher ? "1" : "0";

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

  std::deque<PassageDisplay_t> rows;
  PassageDisplay_t droppedLapRow;  // the current lap row while a filter keeps lap rows out
  PassageDisplay_t* lapRow = nullptr;
  int lapRowCount = 0;
  int highestLap = 0;
  PassageDisplay_t* previousRow = nullptr;
  const CTransponderInfo* previousPassing = nullptr;
  bool finisherMet = false;
  // Lap number of each passing met: its team's counted passings up to and including it.
  std::unordered_map<const CTransponderInfo*, int> lapOf;

  for (auto it = elements->begin(); it != elements->end(); ++it) {
    CDataFileElement* element = *it;
    if (CTransponderInfo* info = dynamic_cast<CTransponderInfo*>(element)) {
      int lap = info->TakenIntoAccount() ? 1 : 0;
      for (const CTransponderInfo* p = info->GetPreviousTransponderFromSameTeam(); p;
           p = p->GetPreviousTransponderFromSameTeam()) {
        auto known = lapOf.find(p);
        if (known != lapOf.end()) {
          lap += known->second;
          break;
        }
        if (p->TakenIntoAccount()) ++lap;
      }
      lapOf[info] = lap;

      if (lap > highestLap) {
        if (lapRow) lapRow->mCells[C_ExtraData] = Int(lapRowCount);
        PassageDisplay_t newLap;
        newLap.mCells[C_Type] = "lap";
        SetTimes(&newLap, info, false);
        newLap.mCells[C_Laps] = Int(lap);
        newLap.mCells[C_ExtraData] = "0";
        if (filter.empty()) {
          rows.push_back(newLap);
          lapRow = &rows.back();
        } else {
          droppedLapRow = newLap;
          lapRow = &droppedLapRow;
        }
        lapRowCount = 0;
        highestLap = lap;
      }

      // Readings of one transponder at the same time by several decoders make one row.
      if (previousRow && previousPassing && !strcmp(previousPassing->GetTransponderName(), info->GetTransponderName()) &&
          previousPassing->GetRealTimeMS() == info->GetRealTimeMS()) {
        previousRow->miMerged++;
        previousRow->mCells[C_Merged] = Unsigned(previousRow->miMerged);
        if (info->ciFinisher != 0) finisherMet = true;
        continue;
      }

      rows.emplace_back();
      PassageDisplay_t* row = &rows.back();
      row->mCells[C_Type] = "transponder";
      SetTimes(row, info, true);
      row->mCells[C_Name] = info->GetTransponderName();
      row->miMerged = 1;
      row->mCells[C_Merged] = "1";
      row->mCells[C_LoopQuality] = Int(info->ciBclQuality);
      row->mCells[C_Hits] = Int(info->ciHits);
      previousRow = row;
      previousPassing = info;

      if (info->ciTeamCacheUseCount % 10 == 0) {
        info->ciTeamCacheUseCount = 0;
        if (CNamesAssociation* team = TeamByTransponder(names, info->GetTransponderName())) {
          snprintf(info->ciszCachedTeamNumber, sizeof info->ciszCachedTeamNumber, "%d", team->GetTeamNumber());
          snprintf(info->ciszCachedTeamName, sizeof info->ciszCachedTeamName, "%s", team->GetTeamName());
          snprintf(info->ciszCachedTeamCategory, sizeof info->ciszCachedTeamCategory, "%s", team->GetCategory());
          info->ciTeamCacheUseCount = 1;
        }
      }
      if (info->ciTeamCacheUseCount != 0) {
        row->mCells[C_TeamNumber] = info->ciszCachedTeamNumber;
        row->mCells[C_TeamName] = info->ciszCachedTeamName;
        row->mCells[C_Category] = info->ciszCachedTeamCategory;
        info->ciTeamCacheUseCount++;
        if (!filter.empty()) {
          bool wanted = false;
          for (const std::string& number : filter) wanted = wanted || number == row->mCells[C_TeamNumber];
          row->mbKept = wanted;
        }
      } else {
        row->mCells[C_TeamNumber] = "0";
        row->mCells[C_TeamName] = info->GetTeamDummyName();
      }

      row->mCells[C_Laps] = Int(lap);
      row->mCells[C_ManuallyAdded] = Int(info->ciManuallyAdd);
      row->mCells[C_Ignore] = Int(info->ciIgnore);
      row->mCells[C_Status] = Int(info->GetStatus());
      if (info->ciFinisher == 1 || info->ciFinisher == 2) {
        row->mCells[C_FinishStatus] = Int(info->ciFinisher);
      } else {
        row->mCells[C_FinishStatus] = finisherMet ? "-1" : "0";
      }
      if (info->ciFinisher != 0) finisherMet = true;
      row->mCells[C_HasFinisher] = hasFinisherText;

      int64_t lapMs = NoTime;
      if (info->ValidForLapTime()) {
        for (const CTransponderInfo* p = info->GetPreviousTransponderFromSameTeam(); p;
             p = p->GetPreviousTransponderFromSameTeam()) {
          if (p->ValidForLapTime()) {
            lapMs = static_cast<int64_t>(info->GetRealTimeMS() - p->GetRealTimeMS());
            break;
          }
        }
      }
      row->mCells[C_LapTime] = LapTime(lapMs);

      if (info->TakenIntoAccount()) {
        lapRowCount++;
        bool latest = true;
        for (const CTransponderInfo* n = info->GetNextTransponderFromSameTeam(); n && latest;
             n = n->GetNextTransponderFromSameTeam())
          latest = !n->TakenIntoAccount();
        if (latest) {
          uint64_t standTime = static_cast<uint64_t>(NoTime);
          if (lapMs != NoTime) {
            if (info->ciStandCacheUseCount % 10 == 0) {
              info->ciCachedLastStandTime =
                  dataFile->ADV_SearchLastStandEnteringFromTeamNumber(atoi(row->mCells[C_TeamNumber].c_str()));
              info->ciStandCacheUseCount = 1;
            } else {
              info->ciStandCacheUseCount++;
            }
            standTime = info->ciCachedLastStandTime;
          }
          const int64_t since = static_cast<int64_t>(now - info->GetRealTimeMS());
          row->mCells[C_Criticity] = DueState(lapMs, since, info->GetRealTimeMS(), standTime);
        }
      }
    } else if (CCourseEvent* event = dynamic_cast<CCourseEvent*>(element)) {
      rows.emplace_back();
      PassageDisplay_t* row = &rows.back();
      row->mCells[C_Type] = "event";
      SetTimes(row, event, true);
      row->mCells[C_Name] = event->GetEventName();
      row->mCells[C_Laps] = Int(highestLap);
      row->mCells[C_ExtraData] = event->GetExtraData();
    } else if (CStandEntering* stand = dynamic_cast<CStandEntering*>(element)) {
      rows.emplace_back();
      PassageDisplay_t* row = &rows.back();
      row->mCells[C_Type] = "stand";
      SetTimes(row, stand, true);
      row->mCells[C_TeamNumber] = Int(stand->GetTeamNumber());
      if (CNamesAssociation* team = TeamByNumber(names, stand->GetTeamNumber())) {
        row->mCells[C_TeamName] = team->GetTeamName();
        row->mCells[C_Category] = team->GetCategory();
      }
      row->mCells[C_ExtraData] = "0";
    } else {
      VELKOR_ASSERT_FAILED("0");
    }
  }
  if (lapRow) lapRow->mCells[C_ExtraData] = Int(lapRowCount);
  apStorage->ReleaseExternalAccessSemaphore();

  std::vector<const PassageDisplay_t*> kept;
  kept.reserve(rows.size());
  for (const PassageDisplay_t& row : rows)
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
  for (size_t i = first; i < kept.size(); ++i) {
    const PassageDisplay_t* row = kept[i];
    if (aFormat == BufferFormat_HTML) {
      text += "<tr><td>";
      for (unsigned c = 0; c < C_Count; ++c) {
        if (c) text += "</td><td>";
        text += Inert(aFormat, row->mCells[c].c_str());
      }
      text += "</td></tr>\n";
    } else {
      const char* separator = aFormat == BufferFormat_CSV ? ";" : "|";
      for (unsigned c = 0; c < C_Count; ++c) {
        text += Inert(aFormat, row->mCells[c].c_str());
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
