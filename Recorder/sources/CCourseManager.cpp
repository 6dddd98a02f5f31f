/*
 * Turns messages received from timing decoders into commands queued for the selected course's data
 * file, and gives the recorder application a narrow interface to that course. Decoder input enters
 * through ProcessDecoderCommand, which sorts by message type and pushes either an event or a
 * transponder passing to the course storage, sometimes handing back an answer for the decoder. The
 * recorder side works through its owner, sharing the selected course under one mutex, while the
 * latest G3 time has a mutex of its own. The free functions at the end create, restore and delete
 * the manager, in that order.
 */
#include "CCourseManager.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "CCeresCommand.h"
#include "CeresCommands.h"
#include "CourseDataStorage.h"
#include "CourseManagerAppHost.h"
#include "VelkorLog.h"
#include "cmd_P.h"

namespace {

// Copies a text into a fixed field, cut to the field's width and always terminated.
template <size_t N>
void CopyField(char (&aoField)[N], const char* aiszText) {
  // The width N is deduced from the array, so passing a plain pointer as destination does not
  // compile. A null source gives an empty field.
  snprintf(aoField, N, "%s", aiszText ? aiszText : "");
}

}  // namespace

CCourseManager::CCourseManager(ICourseManagerHost* apHost, const char* aiszWorkdir, bool aibEnableReloadLostFrames)
    : CCourseManagerMain(apHost, aiszWorkdir, aibEnableReloadLostFrames) {
  // Empty means that no G3 passing has been seen yet; ProcessDecoderCommand tests for this before
  // comparing times.
  ciszLastG3GPSTime[0] = 0;
}

CCourseManager::~CCourseManager() = default;

void CCourseManager::GetLastG3GPSTime(char* aoOut, unsigned aiSize) {
  if (!aoOut || !aiSize) return;
  std::lock_guard<std::mutex> lock(ciLastG3GPSTimeMutex);
  snprintf(aoOut, aiSize, "%s", ciszLastG3GPSTime);
}

// The result tells whether a course is selected, even when no buffer is given. On false the buffer
// is left untouched, so callers must test the result before reading it.
bool CCourseManager::CRecorderSide::GetSelectedDataFilePath(char* aoOut, unsigned aiSize) {
  CcppMutexLock lock(cpOwner->ciSelectedCourseMutex);
  if (!cpOwner->cpSelectedCourse) return false;
  if (aoOut && aiSize) snprintf(aoOut, aiSize, "%s", cpOwner->cpSelectedCourse->GetDataFilePath());
  return true;
}

// Returns 0 when cleared, 1 when no course is selected and 2 when clearing failed.
int CCourseManager::CRecorderSide::ClearData() {
  {
    CcppMutexLock lock(cpOwner->ciSelectedCourseMutex);
    if (!cpOwner->cpSelectedCourse) return 1;
  }
  const VELKORERR result = cpOwner->CCourseManagerMain::ClearData();
  // Any failure other than "no race" is the file system's.
  return result == VELKORERR_Success ? 0 : 2;
}

// A non-null result means the storage's external access semaphore is held, and the caller must
// then call ReleaseReadBackDataFile. On null nothing is held, so there must be no release.
CDataFile* CCourseManager::CRecorderSide::ObtainReadBackDataFile() {
  CCourseDataStorage* storage = cpOwner->GetCourseDataStorage();
  if (!storage || storage->ObtainExternalAccessSemaphore(false, 5000) != VELKORERR_Success) return nullptr;
  CDataFile* file = storage->GetDataFile();
  // Without a file the caller gets null and will not release, so the semaphore is given back here.
  if (!file) storage->ReleaseExternalAccessSemaphore();
  return file;
}

void CCourseManager::CRecorderSide::ReleaseReadBackDataFile() {
  if (CCourseDataStorage* storage = cpOwner->GetCourseDataStorage()) storage->ReleaseExternalAccessSemaphore();
}

void CCourseManager::PushEvent(DataStorageCmd aiCode, unsigned aiDecoderIndex, const char* aiszText) {
  CDataStorageCommand command;
  memset(&command, 0, sizeof command);
  command.miCommand = aiCode;
  // The zeroed command leaves unset text fields empty and mbCheckReplay false.
  command.mi64Time = -1;
  command.miDecoderIndex = aiDecoderIndex;
  if (aiszText) CopyField(command.mszText, aiszText);
  if (CCourseDataStorage* storage = GetCourseDataStorage()) storage->PushDataFile(command, false);
}

int CCourseManager::ProcessDecoderCommand(unsigned aDecoderIndex, DecoderType aDecoderType, CCeresCommand* aCommand,
                                          CCeresCommand** aAnswer) {
  // Cleared first so that every path without an answer, including the early returns, leaves the
  // caller with null.
  if (aAnswer) *aAnswer = nullptr;
  {
    CcppMutexLock lock(ciSelectedCourseMutex);
    // 1 is returned only here, for no selected course; ignored or unqueued messages still return
    // 0.
    if (!cpSelectedCourse) return 1;
  }
  const unsigned decoderNumber = aDecoderIndex + 1;
  // Same size as the command's text field, so a comment is cut at most once, here, and PushEvent
  // copies it whole.
  char text[sizeof(CDataStorageCommand::mszText)];

  if (cmd_M* message = dynamic_cast<cmd_M*>(aCommand)) {
    const char* lpMessage = message->GetText();
    VELKOR_ASSERT(lpMessage);
    if (!lpMessage) return 0;
    if (!strcmp(lpMessage, "START")) {
      PushEvent(DataStorageCmd_AddEventDecoderStart, aDecoderIndex, nullptr);
    } else if (!strcmp(lpMessage, "RESTART")) {
      PushEvent(DataStorageCmd_AddEventDecoderRestart, aDecoderIndex, nullptr);
    } else if (!strcmp(lpMessage, "STOP")) {
      PushEvent(DataStorageCmd_AddEventDecoderStop, aDecoderIndex, nullptr);
    } else {
      std::string copy(lpMessage);
      // Drops the first two fields of a longer message and turns separators into blanks. For
      // "A;B;low;x" the second separator is at index 3, afterSecond is 4 and the comment keeps
      // "low x". With fewer than two separators the whole text is kept.
      size_t separators = 0, afterSecond = 0;
      for (size_t i = 0; i < copy.size(); ++i) {
        if (copy[i] != ';') continue;
        copy[i] = ' ';
        if (++separators == 2) afterSecond = i + 1;
      }
      const char* part = separators >= 2 ? copy.c_str() + afterSecond : copy.c_str();
      snprintf(text, sizeof text, "Decodeur %u : %s", decoderNumber, part);
      PushEvent(DataStorageCmd_AddEventComment, aDecoderIndex, text);
    }
  } else if (cmd_T* message = dynamic_cast<cmd_T*>(aCommand)) {
    const char* lpMessage = message->GetText();
    VELKOR_ASSERT(lpMessage);
    if (!lpMessage) return 0;
    // Here the keyword is matched as a prefix, as more fields may follow. "START;5" is a start,
    // "STARTE" with any ending is a restart, and a bare "START" becomes a comment.
    if (!strncmp(lpMessage, "START;", 6)) {
      PushEvent(DataStorageCmd_AddEventDecoderStart, aDecoderIndex, nullptr);
    } else if (!strncmp(lpMessage, "STARTE", 6)) {
      PushEvent(DataStorageCmd_AddEventDecoderRestart, aDecoderIndex, nullptr);
    } else if (!strncmp(lpMessage, "STOP;", 5)) {
      PushEvent(DataStorageCmd_AddEventDecoderStop, aDecoderIndex, nullptr);
    } else {
      std::string copy(lpMessage);
      for (char& c : copy)
        if (c == ';') c = ' ';
      snprintf(text, sizeof text, "Decodeur %u : %s", decoderNumber, copy.c_str());
      PushEvent(DataStorageCmd_AddEventComment, aDecoderIndex, text);
    }
  } else if (cmd_O* option = dynamic_cast<cmd_O*>(aCommand)) {
    if (!strcmp(option->GetOptionKeyword(), "BO") && !strcmp(option->GetSubKeyword(), "SE")) {
      snprintf(text, sizeof text, "Decodeur %u, LoopID %u : Power %u", decoderNumber,
               static_cast<unsigned>(option->GetLoopID()), static_cast<unsigned>(option->GetPower()));
      PushEvent(DataStorageCmd_AddEventLoopPower, aDecoderIndex, text);
    }
  } else if (dynamic_cast<cmd_VA*>(aCommand)) {
    LogSystem("VALIDATE asked from decoder: may be a previous crash? => INVALIDATES");
    // The answer is allocated here and no pointer to it is kept, so it passes to the caller.
    if (aAnswer) *aAnswer = new cmd_NV();
  } else if (cmd_P* passing = dynamic_cast<cmd_P*>(aCommand)) {
    CDataStorageCommand command;
    memset(&command, 0, sizeof command);
    command.miCommand = DataStorageCmd_AddTransponder;
    command.mi64Time = static_cast<int64_t>(passing->GetTimeMS());
    CopyField(command.mszText, passing->GetTransponderName());
    CopyField(command.mszBclNum, passing->GetLoopIDAndAntenna());
    command.miDecoderIndex = aDecoderIndex;
    const TransponderType type = passing->GetTransponderType();
    const bool hasQuality = type == TransponderType_BeChronizedG3 || type == TransponderType_ChronelecWithBattery;
    // Battery is kept for one more type than loop quality: BeChronizedG2 has a battery value but
    // its quality is stored as 0.
    const bool hasBattery = hasQuality || type == TransponderType_BeChronizedG2;
    command.mucBclQuality = hasQuality ? passing->GetLoopQuality() : 0;
    command.mucHits = passing->GetHits();
    command.mucBatt = hasBattery ? passing->GetBattery() : 0;
    if (type == TransponderType_BeChronizedG3) {
      snprintf(command.mszG3GPSString, sizeof command.mszG3GPSString, "%s_%s", passing->GetYYMMDD(),
               passing->GetHHMMSSCCC());
      CopyField(command.mszGPSQOrTranspType, passing->GetGPSQOrTranspType());
      // A decoder replays its memory after a reconnection: a passing older than the latest one
      // seen is checked against the data file. The latest time only grows, so a replay older than
      // it is always checked, however many replayed passings come between.
      std::lock_guard<std::mutex> lock(ciLastG3GPSTimeMutex);
      // Text order equals time order as long as both parts keep a fixed width with the largest
      // unit first. With "101500250" stored, "101459900" on the same day is lower and gets
      // checked; an equal time is checked too.
      if (ciszLastG3GPSTime[0] && strcmp(ciszLastG3GPSTime, command.mszG3GPSString) >= 0) {
        command.mbCheckReplay = true;
      } else {
        // The time advances before the push below. If the queue refuses this passing and the
        // decoder sends it again, it compares as equal or older and is queued with the replay
        // check set.
        CopyField(ciszLastG3GPSTime, command.mszG3GPSString);
      }
    } else {
      CopyField(command.mszGPSQOrTranspType, GetTransponderTypeAsString(type));
    }
    CCourseDataStorage* storage = GetCourseDataStorage();
    // A missing storage counts as a failed push, so the passing is not acknowledged.
    const VELKORERR queued = storage ? storage->PushDataFile(command, false) : VELKORERR_Failure;
    if (queued == VELKORERR_Success) {
      // Acknowledge only after the passing is queued, and only for these decoder types; others get
      // a null answer even on success.
      if (aAnswer && (aDecoderType == DecoderType_BeChronizedG2 || aDecoderType == DecoderType_Chronelec2009 ||
                      aDecoderType == DecoderType_ChronelecRFID2023))
        *aAnswer = new cmd_VA();
    } else {
      LogSystem("Warning: We did not write transponder to file due to FULL fifo. You may encounter repetitions :'(");
    }
  } else {
    LogSystem("Received unmanaged command from loop inside CourseManager");
  }
  return 0;
}

namespace {

// The host lives as long as the manager: it is built before the manager's base part.
struct RecorderHostHolder {
  explicit RecorderHostHolder(CMarlevoApp* aApp) : cHost(aApp) {}
  CMarlevoAppCourseManagerHost cHost;
};

// Bases are built in the order listed, so the holder must stay first: swapping them would hand
// CCourseManager the address of a host not yet constructed.
class CRecorderAppCourseManager : private RecorderHostHolder, public CCourseManager {
 public:
  CRecorderAppCourseManager(CMarlevoApp* aApp, const char* aDataDirectory)
      : RecorderHostHolder(aApp), CCourseManager(&cHost, aDataDirectory, true) {}
};

}  // namespace

// The returned interface is a side of the manager, not a separate object to delete. Keep the
// pointer stored in aoMain, because restoring and deleting both work through it.
IRecorderCourseManager* CCourseManager_CreateForRecorder(CMarlevoApp* aApp, const char* aDataDirectory,
                                                         CCourseManagerMain** aoMain) {
  CCourseManager* manager = new CRecorderAppCourseManager(aApp, aDataDirectory);
  if (aoMain) *aoMain = manager;
  return manager->GetRecorderSide();
}

// 0 means that a restore was attempted, not that a session was found; 1 means aMain was null.
int CCourseManager_RestoreLastSession(IRecorderCourseManager* /*aManager*/, CCourseManagerMain* aMain) {
  if (!aMain) return 1;
  aMain->TryRestoreLastActiveSession();
  return 0;
}

// Deleting null does nothing. The interface pointer from creation must not be used afterwards,
// since its methods reach into the deleted manager.
void CCourseManager_DeleteForRecorder(IRecorderCourseManager* /*aManager*/, CCourseManagerMain* aMain) {
  delete aMain;
}
