// A meeting's names file ("names.csv"): the teams taking part, each with its number, name,
// category and transponders.
//
// The file is replaced through the crash-safe writer, so a crash leaves the old or the new content
// (every read first finishes an interrupted write). A file that this object read and did not
// understand (unreadable, foreign, newer version) is never written over by it.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "VelkorLog.h"
#include "mylist.h"

class CNamesAssociation {
 public:
  CNamesAssociation(int aiTeamNumber, const char* aiszTeamName, const char* aiszCategory);
  CNamesAssociation(const CNamesAssociation&) = delete;
  CNamesAssociation& operator=(const CNamesAssociation&) = delete;
  virtual ~CNamesAssociation();
  virtual const char* GetTeamName();
  virtual int GetTeamNumber();
  virtual const char* GetCategory();
  virtual mylist<char>* GetTransponders();
  // True when one of the team's identifiers equals the text exactly.
  virtual bool HasTransponder(const char* aiszTransponderId);

  // Takes an identifier allocated with malloc (the team frees it); one longer than the field is cut.
  void AddTransponderId(char* aiszTransponderId);

  // Whether a category or an identifier can be stored: no ';' and no control character (an
  // identifier must also not be empty). A team name may hold ';' (escaped) but no line break.
  static bool IsStorableField(const char* aiszText);
  static bool IsStorableTeamName(const char* aiszText);

 protected:
  char ciszTeamName[128];
  char ciszCategory[100];
  int32_t ciTeamNumber;
  mylist<char> ciTransponders;
};

class CNamesFile {
 public:
  CNamesFile(const char* aiszPath, const char* aiszOwnerName);
  CNamesFile(const CNamesFile&) = delete;
  CNamesFile& operator=(const CNamesFile&) = delete;
  virtual ~CNamesFile();

  // 2 unchanged; 1 when the file cannot be opened (busy past the time-out, or unreadable) or its
  // bytes cannot be read (tried again next time; the teams held stay); otherwise 0, also for a file
  // that is not understood (no team then).
  VELKORERR ReadFile();
  // 0, or the failure: the file was not understood when read, a team holds a text that cannot be
  // stored, or the file could not be written (at once with permission to cancel or without the
  // directory, else after about 10 s of attempts).
  VELKORERR WriteFile(bool aibAllowedToCancel);
  // 0 the file exists and opens, the open's failure when it exists but cannot be opened, 2 when it
  // did not exist and an empty names file was created.
  static VELKORERR CreateEmptyNamesFile(const char* aiszPath, bool aibLogWhenInaccessible);

  // The team of a transponder id: the first team, in file order, that holds it. A later team that
  // holds the same id never gets its passings; the status pass, the results and the displays all
  // follow this rule. Null when no team holds it.
  CNamesAssociation* FindTeamOfTransponder(const char* aiszTransponderId);
  // The same for every id at once: id -> position in file order of its team.
  std::unordered_map<std::string, int> TeamPositionsByTransponder();

  uint64_t GetSignature() const { return ciSignature; }
  const char* GetPath() const { return ciszPath; }
  // False after a read that did not understand the file, or while a changed file could not be read:
  // WriteFile then refuses.
  bool IsWritable() const { return !cibWriteRefused && !cibNotReadSinceChange; }

 private:
  void DeleteTeams();
  void ParseTeamLine(char* aiszLine);
  // One line per id that several teams hold: the file allows it, the operator should know.
  void LogSharedTransponders();

  char ciszPath[260];
  char ciszOwnerName[64];
  uint64_t ciSignature;
  // The last read did not understand the file.
  bool cibWriteRefused;
  // The file changed since the last read and could not be opened or read since.
  bool cibNotReadSinceChange;

 public:
  // The teams in file order; owned.
  mylist<CNamesAssociation> ciTeams;
};
