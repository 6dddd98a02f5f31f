// Manual entry (one crossing by team number, a block of hand-kept laps as one text), the participant
// lists of a meeting, and the race state, race time and replay parameters.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

#include "CBuffer.h"
#include "CFileSystem.h"
#include "CourseManagerMain.h"
#include "DataFile.h"
#include "NamesFile.h"
#include "RaceText.h"
#include "VelkorTime.h"

namespace {

// These two event names bound a manual block in the data file: the block runs from the manualStart
// event at a given relative time to the next manualStop, or to the end of the list when there is
// none. GetManualEditFrom and SetManualEditFrom must find the same block, so both compare against
// these constants.
const char kManualStart[] = "manualStart";
const char kManualStop[] = "manualStop";

// Clears the whole structure first, so fields the caller does not set reach the storage as zero. A
// null text leaves mszText empty, and the copy means a command stays usable after the element it
// was made from is gone.
CDataStorageCommand NewCommand(DataStorageCmd aiCode, int64_t aiTime, const char* aiszText) {
  CDataStorageCommand command;
  memset(&command, 0, sizeof command);
  command.miCommand = aiCode;
  command.mi64Time = aiTime;
  if (aiszText) RaceTextCopy(command.mszText, sizeof command.mszText, aiszText);
  return command;
}

// Linear search that gives the first team with that number, or null when there is none or no names
// file is loaded. The pointer still belongs to the names file.
CNamesAssociation* FindTeam(CNamesFile* apNames, int aiNumber) {
  if (!apNames) return nullptr;
  for (auto it = apNames->ciTeams.begin(); it != apNames->ciTeams.end(); ++it)
    if ((*it)->GetTeamNumber() == aiNumber) return *it;
  return nullptr;
}

CNamesAssociation* FindTeamOfId(CNamesFile* apNames, const char* aiszId) {
  return apNames ? apNames->FindTeamOfTransponder(aiszId) : nullptr;
}

// One crossing of a manual block as read from its text.
struct ManualEntry {
  // Milliseconds relative to the race start, the same scale as aiStartTime.
  int64_t time;
  // Kept as the digits typed, because AddParticipant takes the team as text and parses it itself.
  std::string number;
};

}  // namespace

// ---- one crossing

const char* CCourseManagerMain::AddParticipant(int64_t aiTime, const char* aiszTeam, const char* aiszAfterTeam,
                                               int aiKind, bool aibWait) {
  // Null and empty mean the same for both texts: an empty after-team leaves aiTime as the time to
  // use.
  const char* team = aiszTeam ? aiszTeam : "";
  const char* after = aiszAfterTeam ? aiszAfterTeam : "";
  if (!RaceParseInt32Checked(team, nullptr) || !RaceParseInt32Checked(after, nullptr)) return kInvalidTeamNumber;
  // Without a race nothing is queued: no team is added to the names file for it either.
  if (!HasSelectedCourse()) return kNoActiveRace;
  // From here the names file and the results are used under the storage's semaphore, so each
  // return below has to release it first.
  CCourseDataStorage* storage = GetCourseDataStorage();
  storage->ObtainExternalAccessSemaphore(false, 2000);
  CNamesFile* names = storage->GetNamesFile();
  const int number = RaceParseInt32(team);
  std::string transponder;
  // The crossing is recorded under the first transponder of the team. A team that is unknown, or
  // has no transponder, leaves the string empty and goes through the creation step further down.
  CNamesAssociation* found = FindTeam(names, number);
  if (found && found->GetTransponders()->count()) transponder = found->GetTransponders()->front();

  int64_t time = aiTime;
  if (after[0]) {
    CResult* result = storage->GetResults() ? storage->GetResults()->FindResultByTeamNumber(RaceParseInt32(after)) : nullptr;
    CTransponderInfo* last = result ? result->GetLastCountedPassage(false) : nullptr;
    // One millisecond after the other team's last counted passing puts this crossing just behind
    // it: a last passing at 61000 gives 61001. When that team has no result or no counted passing,
    // aiTime stays.
    if (last) time = last->GetRelativeTimeFromStartMS() + 1;
  }
  std::string numberText = team;
  // An 's' in the team text asks for a stand entry instead of a passing. The text is cut there, so
  // "12s" becomes "12" and is sent to AddStand at the end.
  const size_t s = numberText.find('s');
  const bool stand = s != std::string::npos;
  if (stand) numberText.erase(s);

  if (transponder.empty()) {
    if (!names) {
      storage->ReleaseExternalAccessSemaphore();
      return kNoNamesFile;
    }
    const int newNumber = RaceParseInt32(numberText.c_str());
    char id[32];
    // The made-up id carries the team number, so team 12 gets "T#12". GetManualEditFrom relies on
    // this form to get the number back when the names file no longer knows the id.
    snprintf(id, sizeof id, "T#%d", newNumber);
    // A team listed without a transponder gets its id; an unknown number becomes an "Unknown" team.
    CNamesAssociation* target = found;
    if (!target) {
      target = new CNamesAssociation(newNumber, "Unknown", "");
      names->ciTeams.push_back(target);
    }
    // The list takes a malloc'd copy, which is why the undo below releases it with free and not
    // delete.
    target->AddTransponderId(strdup(id));
    const VELKORERR written = names->WriteFile(false);
    if (written != VELKORERR_Success) {
      // What is held stays what the file holds.
      if (target == found) {
        // The id was added last, so taking the back of the list undoes exactly this addition and
        // leaves a team that was already listed in place.
        char* added = target->GetTransponders()->pop_back();
        free(added);
      } else {
        // Taken out of the list before it is deleted, so the names file keeps no pointer to a dead
        // team.
        names->ciTeams.remove(target);
        delete target;
      }
      storage->ReleaseExternalAccessSemaphore();
      LogSystem("CCourseManagerMain: team %d could not be added to the names file", newNumber);
      return kNamesNotWritten;
    }
    transponder = id;
  }
  // Past this point only local copies are used (time, numberText, transponder); found and names
  // belong to the storage and must not be touched once the semaphore is released.
  storage->ReleaseExternalAccessSemaphore();
  if (stand) return AddStand(time, numberText.c_str(), aibWait);
  return AddPassage(time, transponder.c_str(), aiKind, aibWait);
}

// ---- manual block

const char* CCourseManagerMain::GetManualEditFrom(int64_t aiStartTime, char** aoOut) {
  // Writes the block as text that SetManualEditFrom can read back. With a start at 0 and a 20
  // second interval, teams 12 and 5 at 20000 and team 7 at 40000 give "(20)", a line break, "12
  // 5", a line break, then "7 ".
  if (!HasSelectedCourse()) return kNoActiveRace;
  CCourseDataStorage* storage = GetCourseDataStorage();
  if (storage->ObtainExternalAccessSemaphore(true, 1000) != VELKORERR_Success) return kAccessError;
  std::string text;
  CDataFile* file = storage->GetDataFile();
  CNamesFile* names = storage->GetNamesFile();
  if (file) {
    bool started = false;
    // Seconds between two lines of the block. It is replaced by the start event's extra data
    // unless that is zero.
    int64_t interval = 20;
    // Time of the line being written. It starts at the block's own start, so a first crossing
    // exactly one interval later needs only a line break and no bracketed time.
    int64_t previous = aiStartTime;
    mylist<CDataFileElement>* list = file->GetElements();
    for (auto it = list->begin(); it != list->end(); ++it) {
      CCourseEvent* event = dynamic_cast<CCourseEvent*>(*it);
      if (!started) {
        // Both the time and the name must match, since a race can hold several manual blocks and
        // other events at the same moment.
        if (event && event->GetRelativeTimeFromStartMS() == aiStartTime && !strcmp(event->GetEventName(), kManualStart)) {
          started = true;
          const int extra = RaceParseInt32(event->GetExtraData());
          interval = extra ? extra : 20;
          char head[40];
          snprintf(head, sizeof head, "(%lld)", static_cast<long long>(interval));
          text += head;
        }
        // Everything up to and including the start event is passed over; if it is never found, the
        // text stays empty and the answer is still a success.
        continue;
      }
      if (event && !strcmp(event->GetEventName(), kManualStop)) break;
      CTransponderInfo* passing = dynamic_cast<CTransponderInfo*>(*it);
      // Automatic passings may lie between the two events; only those added by hand belong to the
      // text.
      if (!passing || passing->ciManuallyAdd == 0) continue;
      // The team holding the id in the names file; the display's cache only when the file has none.
      std::string number;
      if (CNamesAssociation* team = FindTeamOfId(names, passing->GetTransponderName()))
        number = std::to_string(team->GetTeamNumber());
      else if (passing->ciTeamCacheUseCount != 0)
        number = passing->ciszCachedTeamNumber;
      else if (!strncmp(passing->GetTransponderName(), "T#", 2))
        number = std::to_string(RaceParseInt32(passing->GetTransponderName() + 2));
      // The crossing is still written, as team 0, so the text keeps an entry at that time.
      if (number.empty()) {
        VELKOR_ASSERT_FAILED("0");
        number = "0";
      }
      const int64_t time = passing->GetRelativeTimeFromStartMS();
      if (time != previous) {
        // A step of exactly one interval is a line break, as the reader adds one interval per
        // break. Any other step is written as an explicit time: after 40000 with 20 seconds, 60000
        // gives a break while 45000 gives a bracketed duration.
        if (time == previous + interval * 1000) {
          if (!text.empty() && text.back() == ' ') text.pop_back();
          text += "\n";
        } else {
          char duration[40];
          MSToHumanDuration(time, duration);
          text += "[";
          text += duration;
          text += "]";
        }
        // Following steps are measured from this crossing, even after a bracketed time, which is
        // how the reader counts as well.
        previous = time;
      }
      text += number;
      text += " ";
    }
  }
  storage->ReleaseExternalAccessSemaphore();
  // The caller receives a malloc'd copy and has to free it.
  if (aoOut) *aoOut = strdup(text.c_str());
  return "";
}

const char* CCourseManagerMain::SetManualEditFrom(int64_t aiStartTime, const char* aiszText) {
  const char* text = aiszText ? aiszText : "";
  // The whole text is read before anything changes: a text that cannot be read leaves the block.
  int64_t interval = 20;
  const char* c = text;
  // The interval in seconds stands between the first character and the first ')', so "(20)" gives
  // 20. Without a ')' the default stays and reading starts at the first character.
  if (const char* close = strchr(text, ')')) {
    std::string value(text + (text[0] ? 1 : 0), close);
    if (value.size() > 19) {
      VELKOR_ASSERT_FAILED("strlen(interval)<20");
      return kInvalidManualText;
    }
    interval = RaceParseInt32(value.c_str());
    c = close + 1;
  }
  std::vector<ManualEntry> entries;
  // Running time of the reading position: a bracketed time sets it, a line break moves it on, and
  // its final value becomes the time of the stop event.
  int64_t time = aiStartTime;
  while (*c) {
    if (*c == '[') {
      const char* close = strchr(c, ']');
      if (!close) {
        ++c;
        continue;
      }
      const std::string duration(c + 1, close);
      // "now" is refused even if ParseEditTime accepts it, because a block holds fixed times and
      // not the moment at which it is saved.
      if (!ParseEditTime(duration.c_str(), &time) || duration == "now") return kInvalidManualText;
      c = close + 1;
    } else if (*c >= '0' && *c <= '9') {
      const char* start = c;
      while (*c >= '0' && *c <= '9') ++c;
      if (c - start >= 20) {
        VELKOR_ASSERT_FAILED("c<20");
        return kInvalidManualText;
      }
      const std::string number(start, c);
      if (!RaceParseInt32Checked(number.c_str(), nullptr)) return kInvalidTeamNumber;
      // Numbers on one line share the running time. With a start at 0 and 20 seconds, a break, "12
      // 5", a break and "7" give 12 and 5 at 20000 and 7 at 40000.
      entries.push_back({time, number});
    } else {
      // Spaces and other characters only separate numbers; a line break alone moves the time.
      if (*c == '\n') time += interval * 1000;
      ++c;
    }
  }

  if (!HasSelectedCourse()) return kNoActiveRace;
  CCourseDataStorage* storage = GetCourseDataStorage();
  if (storage->ObtainExternalAccessSemaphore(true, 1000) != VELKORERR_Success) return kAccessError;
  // Removals are gathered under the semaphore and pushed after its release, so the list is not
  // being walked while the commands change it.
  std::vector<CDataStorageCommand> removals;
  if (CDataFile* file = storage->GetDataFile()) {
    bool started = false;
    mylist<CDataFileElement>* list = file->GetElements();
    for (auto it = list->begin(); it != list->end(); ++it) {
      CCourseEvent* event = dynamic_cast<CCourseEvent*>(*it);
      if (!started) {
        // The start event is only located, never removed, so the block can be found again by the
        // same start time.
        started = event && event->GetRelativeTimeFromStartMS() == aiStartTime && !strcmp(event->GetEventName(), kManualStart);
        continue;
      }
      if (event && !strcmp(event->GetEventName(), kManualStop)) {
        // The old stop event goes too, since a new one is added at the end of the new text.
        // Commands identify an element by its real time, whereas the block is found by relative
        // time.
        removals.push_back(NewCommand(DataStorageCmd_RemoveEventXXXFlag, static_cast<int64_t>(event->GetRealTimeMS()), kManualStop));
        break;
      }
      CTransponderInfo* passing = dynamic_cast<CTransponderInfo*>(*it);
      if (passing && passing->ciManuallyAdd != 0)
        removals.push_back(NewCommand(DataStorageCmd_RemovePassage, static_cast<int64_t>(passing->GetRealTimeMS()),
                                      passing->GetTransponderName()));
    }
  }
  storage->ReleaseExternalAccessSemaphore();

  // Every command is pushed with room waited for; the first failure is the answer.
  const char* answer = "";
  // Keeps the first non-empty answer but does not stop the run: the remaining commands are still
  // pushed after a failure.
  auto note = [&answer](const char* aiszResult) {
    if (aiszResult[0]) {
      VELKOR_ASSERT_TEXT(false, "res==VELKORERR_Success");
      if (!answer[0]) answer = aiszResult;
    }
  };
  // Old crossings go first, then the new ones, then the stop event. With the additions first, a
  // removal for the same id and time could match a crossing just entered.
  for (CDataStorageCommand& command : removals) note(PushEdit(command, true));
  for (const ManualEntry& entry : entries) note(AddParticipant(entry.time, entry.number.c_str(), "", 1, true));
  // The stop event sits at the last time reached, so trailing line breaks in the text push the end
  // of the block further out.
  CDataStorageCommand stop = NewCommand(DataStorageCmd_AddEventXXXFlag, time, kManualStop);
  note(PushEdit(stop, true));
  return answer;
}

// ---- participant lists

namespace {

// A '|' in a field would shift the fields of the text the pages give back: written as the broken
// bar, as the ranking cells do.
void AppendPipeSafe(std::string* aoText, const char* aiszField) {
  // Works byte by byte, which suits UTF-8 because '|' never occurs inside a multi-byte character.
  // The field must not be null.
  for (const char* c = aiszField; *c; ++c) {
    if (*c == '|')
      *aoText += "\xC2\xA6";
    else
      *aoText += *c;
  }
}

// Builds the French message for the page. Lines count from 1, and empty ones count too, so the
// number matches the text sent.
std::string LineRefused(unsigned aiLine, const char* aiszWhat) {
  char text[200];
  snprintf(text, sizeof text, "Erreur ligne %u : %s. La liste des participants n'a pas ete enregistree !", aiLine,
           aiszWhat);
  return text;
}

}  // namespace

// Gives one line per team, as in "12|Name|Category|id1;id2" closed by CR LF, the form setParts
// takes. A names file that does not exist gives an empty list and success. On success the caller
// owns the new buffer.
VELKORERR CCourseManagerMain::getParts(const char* aiszPlateau, CBuffer** aoOut) {
  if (!aoOut) return VELKORERR_Failure;
  char path[260];
  GetNamesAssociationFileName(aiszPlateau, path, sizeof path);
  if (!path[0]) return VELKORERR_Failure;
  std::string text;
  if (CFileSystem::FileExists(path)) {
    // A separate object read from disk, so the names file held by the storage is neither used nor
    // locked here.
    CNamesFile names(path, "getParts");
    names.ReadFile();
    for (auto it = names.ciTeams.begin(); it != names.ciTeams.end(); ++it) {
      CNamesAssociation* team = *it;
      char number[16];
      snprintf(number, sizeof number, "%d", team->GetTeamNumber());
      text += number;
      text += "|";
      AppendPipeSafe(&text, team->GetTeamName());
      text += "|";
      AppendPipeSafe(&text, team->GetCategory());
      text += "|";
      bool first = true;
      mylist<char>* ids = team->GetTransponders();
      for (auto id = ids->begin(); id != ids->end(); ++id) {
        if (!first) text += ";";
        AppendPipeSafe(&text, *id);
        first = false;
      }
      text += "\r\n";
    }
  }
  CBuffer* buffer = new CBuffer(0);
  buffer->AppendString(text.c_str(), true, 500);
  *aoOut = buffer;
  return VELKORERR_Success;
}

// Reads the whole text into a new names file and writes it only once every line is accepted, so a
// refused line leaves the file on disk as it was. The answer is a malloc'd text for the caller:
// empty on plain success, otherwise a message.
VELKORERR CCourseManagerMain::setParts(const char* aiszPlateau, const char* aiszText, char** aoAnswer) {
  auto answer = [aoAnswer](const std::string& aText) {
    if (aoAnswer) *aoAnswer = strdup(aText.c_str());
  };
  char path[260];
  GetNamesAssociationFileName(aiszPlateau, path, sizeof path);
  if (!path[0]) {
    answer("error");
    return VELKORERR_Failure;
  }
  const std::string text = aiszText ? aiszText : "";
  if (text.size() > kMaxPartsBytes) {
    answer(kPartsTooLarge);
    return VELKORERR_Failure;
  }
  // ReadFile is not called here: the list to be written comes from the text alone.
  CNamesFile names(path, "setParts");
  // The team made for each number and category, so that a line finds the team it merges into at once.
  std::unordered_map<std::string, CNamesAssociation*> teams;
  bool merged = false;
  size_t at = 0;
  for (unsigned lineNumber = 1; at < text.size(); ++lineNumber) {
    size_t end = text.find("\r\n", at);
    const bool last = end == std::string::npos;
    if (last) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = last ? end : end + 2;
    // Any other line break would start a team of its own inside a field.
    if (line.find_first_of("\r\n") != std::string::npos) {
      answer(LineRefused(lineNumber, "retour a la ligne dans un champ"));
      return VELKORERR_Failure;
    }
    // A last line without its CR LF is not taken.
    if (last) break;
    // Fields: number, name, category, ids; a fourth '|' ends the ids.
    std::string fields[4];
    // After the loop, field is the number of separators met, at most 3. "12|Red|A" stops at 2 with
    // no ids, while "12|Red|A|1;2|x" stops at 3 with "1;2" as ids and the rest dropped.
    size_t field = 0, from = 0;
    for (; field < 4; ++field) {
      const size_t pipe = line.find('|', from);
      if (pipe == std::string::npos || field == 3) {
        fields[field] = line.substr(from, pipe == std::string::npos ? std::string::npos : pipe - from);
        break;
      }
      fields[field] = line.substr(from, pipe - from);
      from = pipe + 1;
    }
    if (fields[0].empty()) continue;
    if (field < 3) {
      static const char* const kMissing[] = {"pPIPE1", "pPIPE2", "pPIPE3"};
      // A line with too few separators is reported but still used, its absent fields staying
      // empty.
      VELKOR_ASSERT_FAILED(kMissing[field]);
    }
    int32_t number = 0;
    if (!RaceParseInt32Checked(fields[0].c_str(), &number)) {
      answer(LineRefused(lineNumber, "numero d'equipe invalide"));
      return VELKORERR_Failure;
    }
    if (!CNamesAssociation::IsStorableField(fields[2].c_str())) {
      answer(LineRefused(lineNumber, "caractere interdit dans la categorie"));
      return VELKORERR_Failure;
    }
    std::vector<std::string> ids;
    size_t idAt = 0;
    const std::string& idsField = fields[3];
    // The bound includes the size itself so that the last piece is read; idAt then passes the size
    // and ends the loop. Empty pieces are dropped, so "1;;2" gives two ids.
    while (idAt <= idsField.size()) {
      size_t idEnd = idsField.find(';', idAt);
      if (idEnd == std::string::npos) idEnd = idsField.size();
      std::string piece = idsField.substr(idAt, idEnd - idAt);
      idAt = idEnd + 1;
      if (piece.empty()) continue;
      if (!RaceParseInt32Checked(piece.c_str(), nullptr) || !CNamesAssociation::IsStorableField(piece.c_str())) {
        answer(LineRefused(lineNumber, "identifiant de transpondeur invalide"));
        return VELKORERR_Failure;
      }
      ids.push_back(std::move(piece));
    }
    // Built from the parsed number, so differently typed forms of one number share a key. The same
    // number in two categories makes two teams.
    const std::string key = std::to_string(number) + "|" + fields[2];
    // A reference to the map's slot, null when the key is new, so the assignment below also
    // records the team for later lines.
    CNamesAssociation*& team = teams[key];
    if (team) {
      // The first line's name is kept and only the ids are added: "12|Red|A|1" then "12|Blue|A|2"
      // give one team Red with both ids.
      merged = true;
    } else {
      team = new CNamesAssociation(number, fields[1].c_str(), fields[2].c_str());
      names.ciTeams.push_back(team);
    }
    for (const std::string& id : ids) {
      char normalised[20];
      RaceNormaliseTransponderId(normalised, sizeof normalised, id.c_str());
      team->AddTransponderId(strdup(normalised));
    }
  }
  const VELKORERR written = names.WriteFile(false);
  if (written != VELKORERR_Success) {
    answer(kPartsNotWritten);
    return written;
  }
  // A merge is still a success; the warning only tells the user that lines were joined.
  answer(merged ? kMergeWarning : "");
  return VELKORERR_Success;
}

// ---- race state, race time, replay parameters

int CCourseManagerMain::GetRaceStartedOrUnknown() {
  CCourseDataStorage* storage = GetCourseDataStorage();
  // Waits 200 ms at most, then answers with the last state read, so a busy storage does not hold
  // up the page.
  if (storage->ObtainExternalAccessSemaphore(true, 200) != VELKORERR_Success) return ciLastRaceStarted;
  ciLastRaceStarted = storage->GetRaceStarted() ? 1 : 0;
  storage->ReleaseExternalAccessSemaphore();
  return ciLastRaceStarted;
}

VELKORERR CCourseManagerMain::GetRaceTimeHuman(char** aoOut) {
  CCourseDataStorage* storage = GetCourseDataStorage();
  if (storage->ObtainExternalAccessSemaphore(true, 200) != VELKORERR_Success) {
    // The text of the last successful call is given along with the timeout status, so the caller
    // still has a time to show.
    if (aoOut) *aoOut = strdup(ciszLastRaceTime);
    return VELKORERR_Timeout;
  }
  // Sets the answer for a race without any element; the text is replaced below when there is one.
  MSToHumanDuration(0, ciszLastRaceTime);
  CDataFile* file = storage->GetDataFile();
  if (file && file->GetElements()->count()) {
    CDataFileElement* last = file->GetElements()->back();
    int64_t time = last->GetRelativeTimeFromStartMS();
    if (storage->GetRaceStarted()) {
      // While the race runs, the time since the last element is added to that element's race time.
      // A last element at 60000 that is 2500 ms old gives 62500, cut to 62000 for whole seconds.
      // Once stopped, the last element's own time is shown.
      time = static_cast<int64_t>(GetTimeInMillisec1970()) + last->GetRelativeTimeFromStartMS() -
             static_cast<int64_t>(last->GetRealTimeMS());
      time = time / 1000 * 1000;
    }
    MSToHumanDuration(time, ciszLastRaceTime);
  }
  if (aoOut) *aoOut = strdup(ciszLastRaceTime);
  storage->ReleaseExternalAccessSemaphore();
  return VELKORERR_Success;
}

// Answers "date|start|end" as a malloc'd text for the caller to free. The date comes from the
// first GPS text only: "d_101500" and "d_113000" give "d|101500|113000".
char* CCourseManagerMain::GetPreferredReplayParams() {
  char first[64] = "";
  char last[64] = "";
  GetCourseDataStorage()->GetFirstAndLastG3GPSString(first, last);
  const char* firstMark = strchr(first, '_');
  const char* lastMark = strchr(last, '_');
  // A text without its "_" holds no date and time to take apart: as if there were none.
  if (first[0] && firstMark && lastMark) {
    auto hhmmss = [](const char* aiszAfter) {
      // A shorter time is reported but still used as it stands; strnlen keeps the copy within the
      // text.
      if (strlen(aiszAfter) < 6) VELKOR_ASSERT_FAILED("strlen(lpHHMMSS)>=6");
      return std::string(aiszAfter, strnlen(aiszAfter, 6));
    };
    const std::string answer = std::string(static_cast<const char*>(first), firstMark) + "|" + hhmmss(firstMark + 1) + "|" + hhmmss(lastMark + 1);
    return strdup(answer.c_str());
  }
  // Without usable GPS texts the current local date and time are proposed, with the same time as
  // start and end.
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char answer[64];
  snprintf(answer, sizeof answer, "%02u%02u%02u|%02u%02u%02u|%02u%02u%02u", static_cast<unsigned>(local.tm_year + 1900 - 2000),
           static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday), static_cast<unsigned>(local.tm_hour),
           static_cast<unsigned>(local.tm_min), static_cast<unsigned>(local.tm_sec), static_cast<unsigned>(local.tm_hour),
           static_cast<unsigned>(local.tm_min), static_cast<unsigned>(local.tm_sec));
  return strdup(answer);
}
