// The transponder states display.
#include "DisplayTransponders.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "CBuffer.h"
#include "CourseDataStorage.h"
#include "DataFile.h"
#include "DisplayFormats.h"
#include "NamesFile.h"
#include "VelkorTime.h"

using namespace DisplayText;

namespace {

enum {
  T_Id,
  T_Type,
  T_Hits,
  T_Battery,
  T_TeamNumber,
  T_TeamName,
  T_Category,
  T_LastLap,
  T_Since,
  T_State,
  T_Seen,
  T_Count
};

struct TransponderDisplay {
  std::string mCells[T_Count];
};

}  // namespace

VELKORERR CAffichageTranspondeurs::Dump(CCourseDataStorage* apStorage, CBuffer* apOut, bool aibRaceStarted) {
  Append(apOut, "");
  if (!apStorage) return VELKORERR_Success;
  apStorage->ObtainExternalAccessSemaphore(false, 2000);
  CDataFile* dataFile = apStorage->GetDataFile();
  if (!dataFile) {
    apStorage->ReleaseExternalAccessSemaphore();
    return VELKORERR_Success;
  }
  CNamesFile* names = apStorage->GetNamesFile();
  mylist<CDataFileElement>* elements = dataFile->GetElements();

  uint64_t now = 0;
  if (aibRaceStarted) {
    now = GetTimeInMillisec1970();
  } else if (elements->count() > 0) {
    now = elements->back()->GetRealTimeMS();
  }

  // Each id's two latest counted passings, from one walk over the file.
  struct Latest {
    const CTransponderInfo* latest = nullptr;
    const CTransponderInfo* previous = nullptr;
  };
  std::unordered_map<std::string, Latest> counted;
  for (auto it = elements->rbegin(); it != elements->rend(); --it) {
    const CTransponderInfo* info = dynamic_cast<const CTransponderInfo*>(*it);
    if (!info || !info->TakenIntoAccount()) continue;
    Latest& entry = counted[info->GetTransponderName()];
    if (!entry.latest) {
      entry.latest = info;
    } else if (!entry.previous) {
      entry.previous = info;
    }
  }

  std::vector<TransponderDisplay> lines;
  std::unordered_set<std::string> met;
  for (auto it = elements->rbegin(); it != elements->rend(); --it) {
    const CTransponderInfo* info = dynamic_cast<const CTransponderInfo*>(*it);
    if (!info || !met.insert(info->GetTransponderName()).second) continue;
    lines.emplace_back();
    std::string* cells = lines.back().mCells;
    cells[T_Id] = info->GetTransponderName();
    cells[T_Type] = info->GetGPSQOrTranspType();
    cells[T_Hits] = Int(info->ciHits);
    cells[T_Battery] = Int(info->ciBatt);
    CNamesAssociation* team = names ? names->FindTeamOfTransponder(info->GetTransponderName()) : nullptr;
    if (team) {
      cells[T_TeamNumber] = Int(team->GetTeamNumber());
      cells[T_TeamName] = team->GetTeamName();
      cells[T_Category] = team->GetCategory();
    } else {
      cells[T_TeamNumber] = "0";
      cells[T_TeamName] = info->GetTeamDummyName();
    }
    const Latest& latest = counted[info->GetTransponderName()];
    int64_t lap = NoTime;
    if (latest.latest && latest.previous)
      lap = static_cast<int64_t>(latest.latest->GetRealTimeMS() - latest.previous->GetRealTimeMS());
    const int64_t since = latest.latest ? static_cast<int64_t>(now - latest.latest->GetRealTimeMS()) : 0;
    cells[T_LastLap] = LapTime(lap);
    if (lap != NoTime) cells[T_Since] = "Il y a " + Duration(since);
    cells[T_Seen] = "1";
    uint64_t standTime = static_cast<uint64_t>(NoTime);
    if (lap != NoTime) standTime = dataFile->ADV_SearchLastStandEnteringFromTeamNumber(atoi(cells[T_TeamNumber].c_str()));
    cells[T_State] = DueState(lap, since, latest.latest ? latest.latest->GetRealTimeMS() : 0, standTime);
  }

  if (names) {
    for (auto t = names->ciTeams.begin(); t != names->ciTeams.end(); ++t) {
      mylist<char>* ids = (*t)->GetTransponders();
      for (auto id = ids->begin(); id != ids->end(); ++id) {
        if (met.count(*id)) continue;
        lines.emplace_back();
        std::string* cells = lines.back().mCells;
        cells[T_Id] = *id;
        cells[T_Hits] = "0";
        cells[T_Battery] = "0";
        cells[T_TeamNumber] = Int((*t)->GetTeamNumber());
        cells[T_TeamName] = (*t)->GetTeamName();
        cells[T_Category] = (*t)->GetCategory();
        cells[T_State] = "unknown";
        cells[T_Seen] = "0";
      }
    }
  }
  apStorage->ReleaseExternalAccessSemaphore();

  std::stable_sort(lines.begin(), lines.end(), [](const TransponderDisplay& a, const TransponderDisplay& b) {
    return strcmp(a.mCells[T_Id].c_str(), b.mCells[T_Id].c_str()) < 0;
  });
  std::string text;
  for (const TransponderDisplay& line : lines) {
    for (const std::string& cell : line.mCells) {
      text += Inert(BufferFormat_Pipe, cell.c_str());
      text += "|";
    }
  }
  Append(apOut, text);
  return VELKORERR_Success;
}
