// Race edits of the course manager: every hand edit becomes one storage command, pushed after the
// selected-race test and never under the selected-race mutex; and the clearing of a race.
#include <cstdio>
#include <cstring>

#include "CourseManagerMain.h"
#include "DataFile.h"
#include "RaceText.h"

namespace {

// The whole command is zeroed first, so a field that an edit does not set, such as the passage
// kind, is zero instead of whatever the stack held. A null text leaves mszText empty.
CDataStorageCommand NewCommand(DataStorageCmd aiCode, int64_t aiTime, const char* aiszText) {
  CDataStorageCommand command;
  memset(&command, 0, sizeof command);
  command.miCommand = aiCode;
  command.mi64Time = aiTime;
  if (aiszText) RaceTextCopy(command.mszText, sizeof command.mszText, aiszText);
  return command;
}

}  // namespace

// Returns "" when the command was saved and queued, otherwise one of the fixed messages, which the
// caller must not free. HasSelectedCourse takes and releases the mutex by itself, so nothing is
// held during the push: a slow disk write there does not block threads that only ask which race is
// selected.
const char* CCourseManagerMain::PushEdit(CDataStorageCommand& aCommand, bool aibWait) {
  if (!HasSelectedCourse()) return kNoActiveRace;
  const VELKORERR pushed = GetCourseDataStorage()->PushDataFile(aCommand, aibWait);
  if (pushed != VELKORERR_Success) {
    LogSystem("CCourseManagerMain: edit of code %u not queued (%d)", aCommand.miCommand, static_cast<int>(pushed));
    return kNotQueued;
  }
  return "";
}

// Clearing bypasses the command queue and deletes the file directly. Locks are taken in the order
// selected-race mutex, storage semaphore, update lock, and given back in reverse; other code that
// needs several of them must keep this order or two threads can wait for each other.
VELKORERR CCourseManagerMain::ClearData() {
  CcppMutexLock lock(ciSelectedCourseMutex);
  if (!cpSelectedCourse) {
    VELKOR_ASSERT_FAILED("0");
    return VELKORERR_Failure;
  }
  // The monitor may be rewriting the file: delete it between two of its passes, and out of another
  // program's read-apply-write of the same race.
  CCourseDataStorage* storage = GetCourseDataStorage();
  storage->ObtainExternalAccessSemaphore(false, 2000);
  CDataFile* file = storage->GetDataFile();
  // The flag remembers whether this call obtained the update lock, so that a lock held by another
  // program is not released below. There is nothing to lock when the storage has no data file.
  const bool locked = file && file->ObtainUpdateLock(1000) == VELKORERR_Success;
  const VELKORERR result = cpSelectedCourse->DeleteDataFile();
  if (locked) file->ReleaseUpdateLock();
  storage->ReleaseExternalAccessSemaphore();
  // The name can still be read here because the mutex, held to the end of the method, keeps the
  // selected race from being deleted.
  if (result != VELKORERR_Success)
    LogSystem("CCourseManagerMain: the data file of \"%s\" could not be deleted", cpSelectedCourse->GetName());
  return result;
}

// The add edits take a signed time and store it as it is, without a range check; ParseEditTime
// yields such values, -1 standing for "now".
const char* CCourseManagerMain::AddRaceStart(int64_t aiTime) {
  CDataStorageCommand c = NewCommand(DataStorageCmd_AddEventRaceStart, aiTime, nullptr);
  return PushEdit(c, false);
}

// The remove edits name an existing record by its real time. It travels in the same signed 64-bit
// field as the time of an add, hence the cast.
const char* CCourseManagerMain::RemoveRaceStart(uint64_t aiRealTime) {
  CDataStorageCommand c = NewCommand(DataStorageCmd_RemoveEventRaceStart, static_cast<int64_t>(aiRealTime), nullptr);
  return PushEdit(c, false);
}

const char* CCourseManagerMain::AddComment(int64_t aiTime, const char* aiszText) {
  CDataStorageCommand c = NewCommand(DataStorageCmd_AddEventComment, aiTime, aiszText);
  return PushEdit(c, false);
}

// No text is sent, so the real time is all that the command says about the comment to remove.
const char* CCourseManagerMain::RemoveComment(uint64_t aiRealTime) {
  CDataStorageCommand c = NewCommand(DataStorageCmd_RemoveEventComment, static_cast<int64_t>(aiRealTime), nullptr);
  return PushEdit(c, false);
}

const char* CCourseManagerMain::AddRaceStop(int64_t aiTime) {
  CDataStorageCommand c = NewCommand(DataStorageCmd_AddEventRaceStop, aiTime, nullptr);
  return PushEdit(c, false);
}

const char* CCourseManagerMain::RemoveRaceStop(uint64_t aiRealTime) {
  CDataStorageCommand c = NewCommand(DataStorageCmd_RemoveEventRaceStop, static_cast<int64_t>(aiRealTime), nullptr);
  return PushEdit(c, false);
}

const char* CCourseManagerMain::AddLastLap(int64_t aiTime) {
  CDataStorageCommand c = NewCommand(DataStorageCmd_AddEventLastLap, aiTime, nullptr);
  return PushEdit(c, false);
}

const char* CCourseManagerMain::RemoveLastLap(uint64_t aiRealTime) {
  CDataStorageCommand c = NewCommand(DataStorageCmd_RemoveEventLastLap, static_cast<int64_t>(aiRealTime), nullptr);
  return PushEdit(c, false);
}

const char* CCourseManagerMain::AddXXXFlag(int64_t aiTime, const char* aiszFlag) {
  CDataStorageCommand c = NewCommand(DataStorageCmd_AddEventXXXFlag, aiTime, aiszFlag);
  return PushEdit(c, false);
}

// Unlike the removal of a comment, this one carries the text too, so the command names both the
// time and the flag.
const char* CCourseManagerMain::RemoveXXXFlag(uint64_t aiRealTime, const char* aiszFlag) {
  CDataStorageCommand c = NewCommand(DataStorageCmd_RemoveEventXXXFlag, static_cast<int64_t>(aiRealTime), aiszFlag);
  return PushEdit(c, false);
}

// The passing is named by its real time together with its transponder id, as in the other edits of
// a passing below.
const char* CCourseManagerMain::SetFinisher(uint64_t aiRealTime, const char* aiszTransponder) {
  CDataStorageCommand c =
      NewCommand(DataStorageCmd_ModifyTransponderSetFinisher, static_cast<int64_t>(aiRealTime), aiszTransponder);
  return PushEdit(c, false);
}

const char* CCourseManagerMain::UnsetFinisher(uint64_t aiRealTime, const char* aiszTransponder) {
  CDataStorageCommand c =
      NewCommand(DataStorageCmd_ModifyTransponderUnsetFinisher, static_cast<int64_t>(aiRealTime), aiszTransponder);
  return PushEdit(c, false);
}

// An id such as 4294967297 is refused here, since its low 32 bits alone would read as 1. The kind
// is set after NewCommand, which leaves it at zero. Only this edit and AddStand let the caller
// choose aibWait; the others pass false.
const char* CCourseManagerMain::AddPassage(int64_t aiTime, const char* aiszTransponder, int aiKind, bool aibWait) {
  // The id is stored normalised from its number: one beyond 32 bits would become another id.
  if (!RaceParseInt32Checked(aiszTransponder, nullptr)) return kInvalidTransponder;
  CDataStorageCommand c = NewCommand(DataStorageCmd_AddPassage, aiTime, aiszTransponder);
  c.miPassageKind = aiKind;
  return PushEdit(c, aibWait);
}

const char* CCourseManagerMain::AddStand(int64_t aiTime, const char* aiszTeam, bool aibWait) {
  if (!RaceParseInt32Checked(aiszTeam, nullptr)) return kInvalidTeamNumber;
  CDataStorageCommand c = NewCommand(DataStorageCmd_AddStand, aiTime, aiszTeam);
  return PushEdit(c, aibWait);
}

// The team number gets the same test as in AddStand, so a text that could not have been added is
// refused before a command is built.
const char* CCourseManagerMain::RemoveStand(uint64_t aiRealTime, const char* aiszTeam) {
  if (!RaceParseInt32Checked(aiszTeam, nullptr)) return kInvalidTeamNumber;
  CDataStorageCommand c = NewCommand(DataStorageCmd_RemoveStand, static_cast<int64_t>(aiRealTime), aiszTeam);
  return PushEdit(c, false);
}

const char* CCourseManagerMain::RemovePassage(uint64_t aiRealTime, const char* aiszTransponder) {
  CDataStorageCommand c = NewCommand(DataStorageCmd_RemovePassage, static_cast<int64_t>(aiRealTime), aiszTransponder);
  return PushEdit(c, false);
}

// Sends the "set unignored" code, whereas UnignoreFrame sends "unset ignored". The storage
// receives two different commands, so one method cannot stand in for the other.
const char* CCourseManagerMain::ForceUnignoreFrame(uint64_t aiRealTime, const char* aiszTransponder) {
  CDataStorageCommand c =
      NewCommand(DataStorageCmd_ModifyTransponderSetUnignored, static_cast<int64_t>(aiRealTime), aiszTransponder);
  return PushEdit(c, false);
}

const char* CCourseManagerMain::IgnoreFrame(uint64_t aiRealTime, const char* aiszTransponder) {
  CDataStorageCommand c =
      NewCommand(DataStorageCmd_ModifyTransponderSetIgnored, static_cast<int64_t>(aiRealTime), aiszTransponder);
  return PushEdit(c, false);
}

// Still a single command with one time and one id: the passings it covers are not listed here but
// have to be found when the command is applied.
const char* CCourseManagerMain::IgnoreFromFrame(uint64_t aiRealTime, const char* aiszTransponder) {
  CDataStorageCommand c =
      NewCommand(DataStorageCmd_ModifyTransponderSetIgnoredFrom, static_cast<int64_t>(aiRealTime), aiszTransponder);
  return PushEdit(c, false);
}

const char* CCourseManagerMain::UnignoreFrame(uint64_t aiRealTime, const char* aiszTransponder) {
  CDataStorageCommand c =
      NewCommand(DataStorageCmd_ModifyTransponderUnsetIgnored, static_cast<int64_t>(aiRealTime), aiszTransponder);
  return PushEdit(c, false);
}
