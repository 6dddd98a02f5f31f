// The transponder states display.
#include "DisplayTransponders.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "CBuffer.h"
#include "CourseDataStorage.h"
#include "DataFile.h"
#include "DisplayFormats.h"
#include "NamesFile.h"
#include "VelkorTime.h"

using namespace DisplayText;

namespace {

// The order is the order of the cells in the output, and T_Count sizes the line. Each line is 11
// cells, so inserting a value shifts the positions that readers count.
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

// What a line needs, copied while the race is held: for each id met (latest passing first), the
// texts and values of its most recent passing, its team and its two latest counted passings; then
// the names file's ids never met, with their team.
struct MetId {
  std::string mId;
  std::string mType;
  int mHits = 0;
  int mBattery = 0;
  std::string mTeamNumber;
  std::string mTeamName;
  std::string mCategory;
  bool mbLatest = false;
  bool mbPrevious = false;
  uint64_t miLatestTime = 0;
  uint64_t miPreviousTime = 0;
  uint64_t miStandTime = static_cast<uint64_t>(NoTime);
};

struct UnmetId {
  std::string mId;
  int mTeamNumber;
  std::string mTeamName;
  std::string mCategory;
};

}  // namespace

// Copies what it needs in one hold of the race, then formats, sorts and writes after the release.
// A missing storage or data file is answered as success with no line.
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

  // Before the start, times are measured against the last record's clock, so the elapsed times do
  // not grow between two calls on an unchanged race. With no record it stays 0, and no identifier
  // is met that could use it.
  uint64_t now = 0;
  if (aibRaceStarted) {
    now = GetTimeInMillisec1970();
  } else if (elements->count() > 0) {
    now = elements->back()->GetRealTimeMS();
  }

  // One walk from the last record: each id's most recent passing and two latest counted ones, and
  // each team number's last stand entering. The keys point into the records, used only while held.
  std::vector<MetId> met;
  std::unordered_map<std::string_view, size_t> metIndex;
  std::unordered_map<int, uint64_t> lastStand;
  // The first team of the names file holding an id, by one look-up.
  std::vector<CNamesAssociation*> teams;
  // Gives a position in the names file's team list, which the vector above turns into a team
  // without walking the list again.
  std::unordered_map<std::string, int> teamOfId;
  if (names) {
    for (auto t = names->ciTeams.begin(); t != names->ciTeams.end(); ++t) teams.push_back(*t);
    teamOfId = names->TeamPositionsByTransponder();
  }
  // On this list type a reverse walk steps with --it, from the last record towards the first.
  for (auto it = elements->rbegin(); it != elements->rend(); --it) {
    const CDataFileElement* element = *it;
    const CTransponderInfo* info = dynamic_cast<const CTransponderInfo*>(element);
    if (!info) {
      // emplace keeps the entry already there, and the walk runs backwards, so the first stand
      // entering found for a team is its latest.
      if (const CStandEntering* stand = dynamic_cast<const CStandEntering*>(element))
        lastStand.emplace(stand->GetTeamNumber(), stand->GetRealTimeMS());
      continue;
    }
    // met.size() is read before the vector grows, so it is the index the new entry is about to
    // take. For an identifier already known, emplace changes nothing and returns the existing
    // index.
    auto known = metIndex.emplace(std::string_view(info->GetTransponderName()), met.size());
    if (known.second) {
      met.emplace_back();
      MetId& id = met.back();
      id.mId = info->GetTransponderName();
      id.mType = info->GetGPSQOrTranspType();
      id.mHits = info->ciHits;
      id.mBattery = info->ciBatt;
      auto position = teamOfId.find(id.mId);
      if (position != teamOfId.end()) {
        CNamesAssociation* team = teams[static_cast<size_t>(position->second)];
        id.mTeamNumber = Int(team->GetTeamNumber());
        id.mTeamName = team->GetTeamName();
        id.mCategory = team->GetCategory();
      } else {
        // An identifier that no team holds is still listed, under team number 0 and the dummy name
        // carried by its passing.
        id.mTeamNumber = "0";
        id.mTeamName = info->GetTeamDummyName();
      }
    }
    // An uncounted passing is enough to list the identifier and give its hits and battery, but it
    // does not enter the lap times.
    if (!info->TakenIntoAccount()) continue;
    MetId& id = met[known.first->second];
    if (!id.mbLatest) {
      id.mbLatest = true;
      id.miLatestTime = info->GetRealTimeMS();
    } else if (!id.mbPrevious) {
      // Later steps of the walk reach older passings; once both places are filled they are
      // ignored.
      id.mbPrevious = true;
      id.miPreviousTime = info->GetRealTimeMS();
    }
  }
  // Done after the walk, since a team's stand entering may lie further back than the passing that
  // created the entry. Without two counted passings there is no lap to judge, and the stand time
  // stays NoTime.
  for (MetId& id : met) {
    if (!id.mbPrevious) continue;
    auto stand = lastStand.find(atoi(id.mTeamNumber.c_str()));
    if (stand != lastStand.end()) id.miStandTime = stand->second;
  }

  std::vector<UnmetId> unmet;
  if (names) {
    for (auto t = names->ciTeams.begin(); t != names->ciTeams.end(); ++t) {
      mylist<char>* ids = (*t)->GetTransponders();
      for (auto id = ids->begin(); id != ids->end(); ++id) {
        if (metIndex.count(std::string_view(*id))) continue;
        // metIndex is not extended here, so an unmet identifier held by two teams gives one line
        // for each, whereas a met one is shown with its first team only.
        unmet.push_back({*id, (*t)->GetTeamNumber(), (*t)->GetTeamName(), (*t)->GetCategory()});
      }
    }
  }
  metIndex.clear();
  apStorage->ReleaseExternalAccessSemaphore();

  std::vector<TransponderDisplay> lines;
  lines.reserve(met.size() + unmet.size());
  for (MetId& id : met) {
    lines.emplace_back();
    std::string* cells = lines.back().mCells;
    cells[T_Id] = std::move(id.mId);
    cells[T_Type] = std::move(id.mType);
    cells[T_Hits] = Int(id.mHits);
    cells[T_Battery] = Int(id.mBattery);
    cells[T_TeamNumber] = std::move(id.mTeamNumber);
    cells[T_TeamName] = std::move(id.mTeamName);
    cells[T_Category] = std::move(id.mCategory);
    int64_t lap = NoTime;
    // Counted passings at 60000 and 125000 ms give a lap of 65000 ms. With a single counted
    // passing the lap stays NoTime and the elapsed time cell stays empty.
    if (id.mbPrevious) lap = static_cast<int64_t>(id.miLatestTime - id.miPreviousTime);
    const int64_t since = id.mbLatest ? static_cast<int64_t>(now - id.miLatestTime) : 0;
    cells[T_LastLap] = LapTime(lap);
    if (lap != NoTime) cells[T_Since] = "Il y a " + Duration(since);
    cells[T_Seen] = "1";
    const uint64_t standTime = lap != NoTime ? id.miStandTime : static_cast<uint64_t>(NoTime);
    cells[T_State] = DueState(lap, since, id.mbLatest ? id.miLatestTime : 0, standTime);
  }
  // The type, last lap and elapsed time cells stay empty but are still written, so these lines
  // have as many cells as the others.
  for (UnmetId& id : unmet) {
    lines.emplace_back();
    std::string* cells = lines.back().mCells;
    cells[T_Id] = std::move(id.mId);
    cells[T_Hits] = "0";
    cells[T_Battery] = "0";
    cells[T_TeamNumber] = Int(id.mTeamNumber);
    cells[T_TeamName] = std::move(id.mTeamName);
    cells[T_Category] = std::move(id.mCategory);
    cells[T_State] = "unknown";
    cells[T_Seen] = "0";
  }

  // The comparison is by bytes, not by number: "10" comes before "9". Lines with the same
  // identifier keep the order of the names file.
  std::stable_sort(lines.begin(), lines.end(), [](const TransponderDisplay& a, const TransponderDisplay& b) {
    return strcmp(a.mCells[T_Id].c_str(), b.mCells[T_Id].c_str()) < 0;
  });
  std::string text;
  for (const TransponderDisplay& line : lines) {
    for (const std::string& cell : line.mCells) {
      // No line break follows the last cell; lines are told apart by counting cells.
      text += Inert(BufferFormat_Pipe, cell.c_str());
      text += "|";
    }
  }
  Append(apOut, text);
  return VELKORERR_Success;
}
