/*
 * Loads the teams of a names file into a list kept in file order and writes that list back as
 * lines of ';'-separated fields. ReadFile compares the file's signature with the one last read
 * and, only when they differ, drops the teams held and builds new ones through ParseTeamLine. Team
 * names go through an entity encoding that EncodeTeamName applies and ParseTeamLine undoes. Two
 * flags tie reading to writing: WriteFile refuses while the file was not understood, or while a
 * changed file could not be read. A pointer to a team must not be kept across a ReadFile that
 * loads new content.
 */
#include "NamesFile.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CBuffer.h"
#include "CFileSystem.h"
#include "CSecureFileWrite.h"
#include "RaceText.h"
#include "VelkorText.h"
#include "VelkorTime.h"

namespace {

// Limit for one opening of the file and for one attempt of the crash-safe writer.
const unsigned kOpenTimeoutMs = 2000;
// Without permission to give up, a write is tried for about this long before it fails: its caller
// may hold the storage's lock meanwhile.
const unsigned kWriteGiveUpMs = 10000;
const unsigned kRetryPauseMs = 200;

// ReadFile finds the version in the digits from index 7 of the first line, here 2. The titles line
// starts with '#' so that the reader passes over it like a comment.
const char kMagicAndTitles[] =
    "#MVNAFV2\r\n"
    "#N\xC2\xB0 EQUIPE;NOM D'EQUIPE;CATEGORIE;ID TRANSPONDEUR\r\n";

// The entity stems of a team name and the characters they stand for.
struct Entity {
  // Kept without the closing ';', because the reader has already split the line at each ';' when
  // it looks for a stem.
  const char* stem;
  char character;
};
// No stem ends with another one, so the order of the table does not matter.
const Entity kEntities[] = {{"&amp", '&'}, {"&quot", '"'}, {"&apos", '\''}, {"&#59", ';'}};

const Entity* EndingEntity(const std::string& aText) {
  for (const Entity& entity : kEntities) {
    const size_t length = strlen(entity.stem);
    if (aText.size() >= length && aText.compare(aText.size() - length, length, entity.stem) == 0) return &entity;
  }
  return nullptr;
}

// The team name as the file holds it: each ';' becomes "&#59;". A name whose end would read as an
// entity stem (and so swallow the category) gets the '&' of that stem written as "&amp;".
std::string EncodeTeamName(const char* aiszName) {
  std::string out;
  std::string piece;
  // Only the last piece needs the '&' treatment: an earlier piece is followed by "&#59;", whose
  // stem is then the one at the end of the field. "A;B" becomes "A&#59;B", and "R&amp" becomes
  // "R&amp;amp", which the reader joins again as "R&" and "amp".
  for (const char* c = aiszName;; ++c) {
    if (*c == ';') {
      out += piece;
      out += "&#59;";
      piece.clear();
    } else if (*c == 0) {
      if (const Entity* entity = EndingEntity(piece)) {
        const size_t at = piece.size() - strlen(entity->stem);
        piece = piece.substr(0, at) + "&amp;" + piece.substr(at + 1);
      }
      out += piece;
      break;
    } else {
      piece += *c;
    }
  }
  return out;
}

// Keeps the trailing separator, so "/race/names.csv" gives "/race/". A bare file name gives the
// current directory.
std::string DirectoryOf(const char* aiszPath) {
  const std::string path(aiszPath);
  const size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  return path.substr(0, slash + 1);
}

}  // namespace

// ---- CNamesAssociation

CNamesAssociation::CNamesAssociation(int aiTeamNumber, const char* aiszTeamName, const char* aiszCategory)
    : ciTeamNumber(aiTeamNumber) {
  // A name over 127 bytes or a category over 99 is cut at a character boundary, and null becomes
  // an empty text.
  RaceTextCopy(ciszTeamName, sizeof ciszTeamName, aiszTeamName);
  RaceTextCopy(ciszCategory, sizeof ciszCategory, aiszCategory);
}

CNamesAssociation::~CNamesAssociation() { ciTransponders.deleteAll(); }

const char* CNamesAssociation::GetTeamName() { return ciszTeamName; }

int CNamesAssociation::GetTeamNumber() { return ciTeamNumber; }

const char* CNamesAssociation::GetCategory() { return ciszCategory; }

mylist<char>* CNamesAssociation::GetTransponders() { return &ciTransponders; }

// The comparison is byte for byte: ReadFile stores ids in their normalised form, so "123" does not
// match the stored "00000123". Callers pass the normalised text.
bool CNamesAssociation::HasTransponder(const char* aiszTransponderId) {
  if (!aiszTransponderId) return false;
  for (auto it = ciTransponders.begin(); it != ciTransponders.end(); ++it)
    if (!strcmp(*it, aiszTransponderId)) return true;
  return false;
}

// Nothing checks for an id the team already holds, so a repeated one is listed twice.
void CNamesAssociation::AddTransponderId(char* aiszTransponderId) {
  if (!aiszTransponderId) return;
  // Held within the identifier's width, like every identifier of the system.
  char bounded[20];
  // The cut text is written back into the caller's own block, which is longer than the 20 bytes at
  // most that are copied, and that same block goes into the list.
  if (!RaceTextCopy(bounded, sizeof bounded, aiszTransponderId)) strcpy(aiszTransponderId, bounded);
  ciTransponders.push_back(aiszTransponderId);
}

bool CNamesAssociation::IsStorableTeamName(const char* aiszText) {
  return aiszText && !strchr(aiszText, '\r') && !strchr(aiszText, '\n');
}

bool CNamesAssociation::IsStorableField(const char* aiszText) {
  if (!aiszText) return false;
  // Read as unsigned so that the bytes of UTF-8 characters, 0x80 and above, do not compare as
  // negative and fall under the control character limit.
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(aiszText); *c; ++c)
    if (*c < 0x20 || *c == 0x7F || *c == ';') return false;
  return true;
}

// ---- CNamesFile

CNamesFile::CNamesFile(const char* aiszPath, const char* aiszOwnerName)
    : ciSignature(0), cibWriteRefused(false), cibNotReadSinceChange(false) {
  // The path stays an empty string if the conversion below yields nothing.
  ciszPath[0] = 0;
  char* converted = nullptr;
  Utf8ToAnsiCodePage(aiszPath ? aiszPath : "", &converted, 0);
  if (converted) {
    VELKOR_ASSERT_TEXT(strlen(converted) < sizeof ciszPath, "strlen(aiszPath) < sizeof(ciszPath)");
    RaceTextCopy(ciszPath, sizeof ciszPath, converted);
    free(converted);
  }
  RaceTextCopy(ciszOwnerName, sizeof ciszOwnerName, aiszOwnerName);
}

CNamesFile::~CNamesFile() { DeleteTeams(); }

void CNamesFile::DeleteTeams() { ciTeams.deleteAll(); }

// VELKORERR_Timeout serves here as the answer "was missing", not as a time-out. Callers must not
// take it for a busy file.
VELKORERR CNamesFile::CreateEmptyNamesFile(const char* aiszPath, bool aibLogWhenInaccessible) {
  if (CFileSystem::FileExists(aiszPath)) {
    void* handle = nullptr;
    const VELKORERR opened = CFileSystem::FileOpen(aiszPath, "rb", &handle, kOpenTimeoutMs);
    if (opened == VELKORERR_Success) {
      // The file was opened only to learn whether it can be; nothing is read from it.
      CFileSystem::FileClose(&handle);
    } else if (aibLogWhenInaccessible) {
      LogSystem("CNamesFile: Data file exists, but is inaccessible, cancel creating empty file... File: %s", aiszPath);
    }
    return opened;
  }
  CNamesFile empty(aiszPath, "emptyNamesFileCreation");
  // With no team in the list only the two heading lines are written. Permission to cancel limits
  // this to a single attempt.
  empty.WriteFile(true);
  return VELKORERR_Timeout;
}

// Returns VELKORERR_Timeout for "nothing changed", which leaves the team objects in place; after
// VELKORERR_Success they have been replaced or removed. The flags are set on every path so that
// WriteFile knows whether the list reflects the file.
VELKORERR CNamesFile::ReadFile() {
  // A write cut short (a crash, a killed program) is finished or undone before anything is read.
  CSecureFileWrite(ciszPath, false).CheckOldAbortedWriteProcess(0);
  CreateEmptyNamesFile(ciszPath, false);
  // Taken before the file is opened: if the file changes between the two steps, the signature kept
  // is the older one and the next call reads again. Taken afterwards, such a change could go
  // unnoticed.
  const uint64_t signature = CFileSystem::FileGetSignature(ciszPath);
  if (signature == ciSignature) {
    // Still the content last read: the teams held are the file's again.
    cibNotReadSinceChange = false;
    return VELKORERR_Timeout;
  }

  void* handle = nullptr;
  const VELKORERR opened = CFileSystem::FileOpen(ciszPath, "rb", &handle, kOpenTimeoutMs);
  if (opened != VELKORERR_Success) {
    if (opened == VELKORERR_Timeout)
      LogSystem("CNamesFile(%s):ReadFile Timeout opening the file, we'll try layer. File: %s", ciszOwnerName,
                ciszPath);
    // The teams held are not what the file holds now: nothing is written over it until it is read.
    // A busy file is a failure, not "unchanged": its reader must try again.
    cibNotReadSinceChange = true;
    return VELKORERR_Failure;
  }
  CBuffer* content = nullptr;
  const VELKORERR read = CFileSystem::FileReadFullBuffer(handle, &content);
  CFileSystem::FileClose(&handle);
  if (read != VELKORERR_Success || !content) {
    delete content;
    LogSystem("CNamesFile(%s): cannot read the names file, we'll try later. File: %s", ciszOwnerName, ciszPath);
    cibNotReadSinceChange = true;
    return VELKORERR_Failure;
  }
  // Stored only once the bytes are in memory, so a failed open or read is tried again by the next
  // call. It is also stored for a file that turns out not to be understood; later calls then
  // answer "unchanged" while cibWriteRefused stays set.
  ciSignature = signature;
  cibNotReadSinceChange = false;
  // The old teams go before the heading is checked, so a foreign file leaves an empty list.
  DeleteTeams();

  char empty[1] = {0};
  char* text = reinterpret_cast<char*>(content->GetBuffer());
  if (text)
    RaceDropNulBytes(text, content->GetUsefulLength());
  else
    text = empty;
  // Without this step a leading UTF-8 mark would hide the '#' of the heading and the file would be
  // refused.
  if (!strncmp(text, UTF8_HEADER_CODE, 3)) text += 3;
  char* line = text;
  char* next = strchr(line, '\n');
  // Lines are cut in place inside the buffer, which must therefore live until the last line is
  // parsed. A null next means that no line follows.
  if (next) *next++ = 0;
  {
    char* out = line;
    for (char* in = line; *in; ++in)
      if (*in != '\r') *out++ = *in;
    *out = 0;
  }
  if (strncmp(line, "#MVNAF", 6) != 0) {
    LogSystem("CNamesFile(%s): Unrecognized names association file ! File: %s", ciszOwnerName, ciszPath);
    cibWriteRefused = true;
    delete content;
    return VELKORERR_Success;
  }
  // The length test comes first because line + 7 lies beyond the terminator of a bare "#MVNAF".
  // "#MVNAFV2" gives 2; "#MVNAFV" gives 0 and "#MVNAFV23" gives 23, both refused.
  if (strlen(line) < 7 || RaceParseInt32(line + 7) != 2) {
    LogSystem("CNamesFile(%s): Unsupported names association file version ! File: %s", ciszOwnerName, ciszPath);
    cibWriteRefused = true;
    delete content;
    return VELKORERR_Success;
  }
  cibWriteRefused = false;
  for (line = next; line; line = next) {
    next = strchr(line, '\n');
    if (next) *next++ = 0;
    char* out = line;
    for (char* in = line; *in; ++in)
      if (*in != '\r') *out++ = *in;
    *out = 0;
    // An empty line is passed over like a comment: the teams after it still take part.
    if (line[0] == 0 || line[0] == '#') continue;
    // Decided line by line, so one line in the old code page does not alter how the others are
    // read.
    if (AllUTF8Chars(line)) {
      ParseTeamLine(line);
    } else {
      // Saved by a spreadsheet program in Windows-1252: the system's texts are UTF-8.
      uint8_t* utf8 = nullptr;
      AnsiToUtf8(line, &utf8, 0);
      if (utf8) {
        ParseTeamLine(reinterpret_cast<char*>(utf8));
        free(utf8);
      }
    }
  }
  delete content;
  return VELKORERR_Success;
}

// For "7;A&#59;B;Solo;123;" the number is 7, the field "A&#59" ends with a stem and so joins "B"
// as the name "A;B", the category is "Solo" and the only id is "00000123". A number that cannot be
// parsed becomes 0, and the team is still added.
void CNamesFile::ParseTeamLine(char* aiszLine) {
  // Fields are the texts between ';'; cursor walks them one by one.
  char* cursor = aiszLine;
  bool more = true;
  auto nextField = [&]() -> std::string {
    // A short line yields empty fields here instead of running past its end.
    if (!more) return std::string();
    char* end = strchr(cursor, ';');
    std::string field = end ? std::string(cursor, end) : std::string(cursor);
    if (end)
      cursor = end + 1;
    else
      more = false;
    return field;
  };
  const int number = RaceParseInt32(nextField().c_str());
  std::string name;
  for (;;) {
    const bool hadMore = more;
    std::string piece = nextField();
    const Entity* entity = hadMore ? EndingEntity(piece) : nullptr;
    if (!entity) {
      name += piece;
      break;
    }
    name += piece.substr(0, piece.size() - strlen(entity->stem));
    name += entity->character;
    // The name goes on after the ';' only when there was one.
    if (!more) break;
  }
  const std::string category = nextField();
  CNamesAssociation* team = new CNamesAssociation(number, name.c_str(), category.c_str());
  // The ';' that WriteFile puts after the last id produces an empty field, which ends the list.
  // Ids placed after an empty field are not read.
  while (more) {
    const std::string id = nextField();
    if (id.empty()) break;
    char normalised[20];
    RaceNormaliseTransponderId(normalised, sizeof normalised, id.c_str());
    // The team takes over a malloc block, so the local array has to be duplicated.
    team->AddTransponderId(strdup(normalised));
  }
  ciTeams.push_back(team);
}

CNamesAssociation* CNamesFile::FindTeamOfTransponder(const char* aiszTransponderId) {
  for (auto it = ciTeams.begin(); it != ciTeams.end(); ++it)
    if ((*it)->HasTransponder(aiszTransponderId)) return *it;
  return nullptr;
}

std::unordered_map<std::string, int> CNamesFile::TeamPositionsByTransponder() {
  std::unordered_map<std::string, int> positions;
  int position = 0;
  for (auto it = ciTeams.begin(); it != ciTeams.end(); ++it, ++position) {
    mylist<char>* ids = (*it)->GetTransponders();
    // The first holder stays.
    for (auto id = ids->begin(); id != ids->end(); ++id) positions.emplace(*id, position);
  }
  return positions;
}

// Collects the holders of each id in a map, and the ids in a separate vector, because the map has
// no order of its own and the messages should follow the file.
void CNamesFile::LogSharedTransponders() {
  const unsigned kMaxLines = 20;
  std::unordered_map<std::string, std::vector<CNamesAssociation*>> holders;
  std::vector<std::string> order;
  for (auto it = ciTeams.begin(); it != ciTeams.end(); ++it) {
    mylist<char>* ids = (*it)->GetTransponders();
    for (auto id = ids->begin(); id != ids->end(); ++id) {
      std::vector<CNamesAssociation*>& teams = holders[*id];
      if (teams.empty()) order.push_back(*id);
      // Teams are walked one at a time, so comparing with the last holder is enough to count a
      // team once when it lists the same id twice.
      if (teams.empty() || teams.back() != *it) teams.push_back(*it);
    }
  }
  unsigned shared = 0;
  for (const std::string& id : order) {
    const std::vector<CNamesAssociation*>& teams = holders[id];
    if (teams.size() < 2) continue;
    // Goes on counting past the limit for the closing line: 23 shared ids give 20 messages and "3
    // more".
    if (++shared > kMaxLines) continue;
    std::string numbers;
    for (CNamesAssociation* team : teams)
      numbers += (numbers.empty() ? "" : ", ") + std::to_string(team->GetTeamNumber());
    LogSystem(
        "CNamesFile(%s): transponder %s is held by teams %s; its passings count for team %d, the first in the file",
        ciszOwnerName, id.c_str(), numbers.c_str(), teams.front()->GetTeamNumber());
  }
  if (shared > kMaxLines)
    LogSystem("CNamesFile(%s): %u more transponders are held by several teams", ciszOwnerName, shared - kMaxLines);
}

// Builds the whole text in memory before the file is touched, so one team that cannot be stored
// stops the write with the old file intact. ciSignature is not updated here; the next ReadFile
// that sees a new signature loads the teams again as new objects.
VELKORERR CNamesFile::WriteFile(bool aibAllowedToCancel) {
  if (cibWriteRefused || cibNotReadSinceChange) {
    LogSystem("CNamesFile(%s)::WriteFile refused: the file was not read or not understood, it is not overwritten. "
              "(File: %s)",
              ciszOwnerName, ciszPath);
    return VELKORERR_Failure;
  }
  std::string content(kMagicAndTitles);
  for (auto it = ciTeams.begin(); it != ciTeams.end(); ++it) {
    CNamesAssociation* team = *it;
    bool storable = CNamesAssociation::IsStorableTeamName(team->GetTeamName()) &&
                    CNamesAssociation::IsStorableField(team->GetCategory());
    mylist<char>* ids = team->GetTransponders();
    for (auto id = ids->begin(); id != ids->end(); ++id)
      storable = storable && (*id)[0] != 0 && CNamesAssociation::IsStorableField(*id);
    if (!storable) {
      LogSystem("CNamesFile(%s)::WriteFile refused: team %d holds a line break in its name, an empty transponder id, "
                "or a ';' or a control character in its category or a transponder id. (File: %s)",
                ciszOwnerName, team->GetTeamNumber(), ciszPath);
      return VELKORERR_Failure;
    }
    char number[16];
    snprintf(number, sizeof number, "%d;", team->GetTeamNumber());
    content += number;
    content += EncodeTeamName(team->GetTeamName());
    content += ';';
    content += team->GetCategory();
    // Written even when the team has no transponder: the reader then meets an empty id and stops
    // there.
    content += ';';
    for (auto id = ids->begin(); id != ids->end(); ++id) {
      content += *id;
      content += ';';
    }
    content += "\r\n";
  }

  const uint32_t start = GetTickMS();
  for (;;) {
    const uint32_t attemptStart = GetTickMS();
    // Each attempt hands the writer a new buffer filled from content, and the loop does not use
    // that buffer afterwards.
    CBuffer* buffer = new CBuffer(0);
    buffer->Append(reinterpret_cast<const unsigned char*>(content.data()), static_cast<unsigned>(content.size()),
                   true, 500);
    const VELKORERR result = CSecureFileWrite(ciszPath, false).Write(buffer, kOpenTimeoutMs);
    if (result == VELKORERR_Success) {
      LogSharedTransponders();
      return VELKORERR_Success;
    }
    // Another attempt cannot succeed without the directory, so this ends the loop even when the
    // caller did not allow giving up.
    if (!CFileSystem::DirExists(DirectoryOf(ciszPath).c_str())) {
      LogSystem("CNamesFile(%s)::WriteFile timeout opening file, !DirExist! Cancelling. (File: %s)", ciszOwnerName,
                ciszPath);
      return result;
    }
    if (aibAllowedToCancel) {
      LogSystem("CNamesFile(%s)::WriteFile timeout opening file, allowed to cancel, so canceling. (File: %s)",
                ciszOwnerName, ciszPath);
      return result;
    }
    // Looked at only between attempts, so the last one may end after the limit.
    if (GetTickMS() - start >= kWriteGiveUpMs) {
      LogSystem("CNamesFile(%s)::WriteFile could not write the file for %u ms, giving up. (File: %s)", ciszOwnerName,
                kWriteGiveUpMs, ciszPath);
      return result;
    }
    LogSystem("CNamesFile(%s)::WriteFile timeout opening file, trying again... (File: %s)", ciszOwnerName, ciszPath);
    // A failure other than a busy file comes back at once: do not spin on it.
    if (GetTickMS() - attemptStart < kRetryPauseMs)
      std::this_thread::sleep_for(std::chrono::milliseconds(kRetryPauseMs));
  }
}
