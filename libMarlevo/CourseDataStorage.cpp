/*
 * Applies timing commands to the selected race's data file and works out passing statuses and
 * results, under one semaphore shared with outside readers. PushDataFile saves a command as a
 * numbered frame file before queueing it. A monitor pass reloads changed files, applies the queue,
 * writes the data file and updates the statuses; frames are retired once their change is written.
 * Frames whose change did not get there are remembered with their race and queued again when that
 * race is selected with replay enabled. The names file and the callback have to be set while the
 * thread is closed.
 */
#include "CourseDataStorage.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "CBuffer.h"
#include "CFileSystem.h"
#include "CSecureFileWrite.h"
#include "RaceText.h"
#include "VelkorText.h"
#include "VelkorTime.h"

namespace {

const unsigned kSemaphorePassWaitMs = 500;
const unsigned kSemaphoreTurnMs = 2000;
const unsigned kFrameWriteTimeoutMs = 2000;
const unsigned kQueueWaitMs = 2000;
const unsigned kConfigOpenTimeoutMs = 2000;
// A pass waits this long for another program's read-apply-write of the same race, then tries later.
const unsigned kUpdateLockTimeoutMs = 1000;
const uint32_t kThrottleMs = 60000;
const char kRaceRecordName[] = "frames.race";
// Files of applied frames kept for the next pushes, in the frames directory.
const char kSparePrefix[] = ".frame-spare.";
const size_t kMaxSpareFrames = 256;

// The converter allocates the result, which is released here with free. A conversion that yields
// nothing gives an empty path rather than a null one.
std::string AnsiPath(const char* aiszUtf8) {
  char* converted = nullptr;
  Utf8ToAnsiCodePage(aiszUtf8 ? aiszUtf8 : "", &converted, 0);
  std::string path = converted ? converted : "";
  free(converted);
  return path;
}

// "frame.<digits>" followed by nothing (aibExact) or by anything; the number in *aoNumber.
bool ParseFrameName(const char* aiszName, bool aibExact, uint32_t* aoNumber, size_t* aoNameLength) {
  if (strncmp(aiszName, "frame.", 6) != 0) return false;
  const char* digits = aiszName + 6;
  size_t count = 0;
  uint64_t value = 0;
  while (digits[count] >= '0' && digits[count] <= '9') {
    value = value * 10 + static_cast<unsigned>(digits[count] - '0');
    // Tested after each digit, so the 64-bit value cannot overflow however long the name is:
    // 4294967295 passes, 4294967296 is refused.
    if (value > UINT32_MAX) return false;
    ++count;
  }
  // Numbers start at 1 because the counter is raised before it is used, so "frame." and "frame.0"
  // are not frames.
  if (count == 0 || value == 0) return false;
  if (aibExact && digits[count] != 0) return false;
  *aoNumber = static_cast<uint32_t>(value);
  // Index of the first character after the digits: 8 for "frame.12.lock", where ReplayScan then
  // finds the dot.
  if (aoNameLength) *aoNameLength = 6 + count;
  return true;
}

// Writes at explicit offsets from 0, whatever the descriptor's position, so PushDataFile can write
// the same open file again for its next attempt. A short write goes on from the bytes done; a
// write of nothing counts as a failure, which keeps the loop from spinning.
bool WriteWholeAt(int aiFd, const void* apData, size_t aiLength) {
  const unsigned char* in = static_cast<const unsigned char*>(apData);
  size_t done = 0;
  while (done < aiLength) {
    const ssize_t put = pwrite(aiFd, in + done, aiLength - done, static_cast<off_t>(done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

// Gives 0, or -1 with errno set. PushDataFile relies on EEXIST to tell a name already taken from a
// real failure.
int RenameNoReplace(const char* aiszFrom, const char* aiszTo) {
#ifdef RENAME_NOREPLACE
  if (renameat2(AT_FDCWD, aiszFrom, AT_FDCWD, aiszTo, RENAME_NOREPLACE) == 0) return 0;
  // These two errors mean that the kernel or the file system does not support the flag. Other
  // errors, EEXIST among them, are the answer itself and must not lead to the fallback.
  if (errno != EINVAL && errno != ENOSYS) return -1;
#endif
  // Without it: a hard link fails on a name taken, then the spare's name goes.
  if (link(aiszFrom, aiszTo) != 0) return -1;
  unlink(aiszFrom);
  return 0;
}

// A signal can interrupt the flush, so EINTR starts it again; another error means that the bytes
// cannot be counted as being on the disk.
bool SyncData(int aiFd) {
  while (fdatasync(aiFd) != 0)
    if (errno != EINTR) return false;
  return true;
}

// Marks one saved content of a frame file by its modification time in nanoseconds mixed with its
// inode. A rename changes neither, so the stamp taken before the rename in PushDataFile equals the
// one read at replay. Together with the number it tells the journal which frame is meant, even if
// a number is used twice.
uint64_t FrameStamp(const struct stat& aStat) {
  const uint64_t mtime = static_cast<uint64_t>(aStat.st_mtim.tv_sec) * 1000000000ull +
                         static_cast<uint64_t>(aStat.st_mtim.tv_nsec);
  return mtime ^ (static_cast<uint64_t>(aStat.st_ino) * 0x9E3779B97F4A7C15ull);
}

// The array size is deduced, so this does not accept a plain pointer. A field filled to its last
// byte loses that character.
template <size_t N>
void Terminate(char (&aText)[N]) {
  aText[N - 1] = 0;
}

}  // namespace

// Prepares the directories, finds the frames of an earlier run when replay is enabled and collects
// spare files. The thread only gets its entry point here; Open starts it.
CCourseDataStorage::CCourseDataStorage(const char* aiszWorkingDirectory, bool aibEnableReloadLostFrames)
    : CThread(&CCourseDataStorage::SmonitorTaskEntryPoint, this, "CCourseDataStorage Main"),
      cpResults(new CResultsComputing()),
      cpQueue(new CFifo<CQueuedCommand>(QueueSize)),
      ciReadMMCState(0),
      ciLastCommandId(0),
      ciDataStorageCommandIDMutex("ciDataStorageCommandIDMutex"),
      cibEnableReloadLostFrames(aibEnableReloadLostFrames),
      ciMinimumLapTime(20),
      cpConfigFileWatch(new CCourseDataStorageWatch{{0}, NoSignature}),
      cpNamesFileWatch(new CCourseDataStorageWatch{{0}, NoSignature}),
      cpDataFileWatch(new CCourseDataStorageWatch{{0}, NoSignature}),
      cpNamesFile(nullptr),
      cpDataFile(nullptr),
      cpCache(new CachedData_t{nullptr, false, 0, false, -1}),
      cpCallback(nullptr),
      cpCallbackUserData(nullptr),
      ciStorageVersion(0),
      ciExternalAccessMutex("CCourseDataStorage::ciExternalAccessMutex", 1, 1),
      ciQueueRaceGeneration(0),
      ciLastNamesFailureLog(0),
      ciLastDataFailureLog(0),
      ciLastLockFailureLog(0) {
  const char* directory = aiszWorkingDirectory ? aiszWorkingDirectory : "";
  const size_t length = strlen(directory);
  // An empty directory gets no slash: the paths then stay relative, where a lone "/" would point
  // at the root.
  const bool slash = length && (directory[length - 1] == '/' || directory[length - 1] == '\\');
  snprintf(ciszWorkingDirectory, sizeof ciszWorkingDirectory, "%s%s", directory, slash || !length ? "" : "/");
  if (cibEnableReloadLostFrames) {
    snprintf(ciszFramesDirectory, sizeof ciszFramesDirectory, "%s", ciszWorkingDirectory);
  } else {
    // Programs that never replay keep their frames apart: their numbers restart at 1 and would
    // overwrite, or be replayed as, the replaying program's pending frames.
    char program[64];
    snprintf(program, sizeof program, "%s", program_invocation_short_name);
    // The program name becomes part of a directory name, so characters other than letters, digits,
    // "-" and "_" are replaced: "race.cgi" becomes "race_cgi".
    for (char* c = program; *c; ++c)
      if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '-' || *c == '_'))
        *c = '_';
    const std::string frames = std::string(ciszWorkingDirectory) + ".frames-" + program + "/";
    RaceTextCopy(ciszFramesDirectory, sizeof ciszFramesDirectory, frames.c_str());
    if (!CFileSystem::DirExists(ciszFramesDirectory)) CFileSystem::DirCreate(ciszFramesDirectory);
  }
  // FramePath needs ciszFramesDirectory, so the scan follows its setup. It also has to precede the
  // first push, because it moves ciLastCommandId past the frames on disk.
  if (cibEnableReloadLostFrames) ReplayScan();
  // Spare files of an earlier run are used again.
  void* listing = nullptr;
  if (CFileSystem::DirOpen(ciszFramesDirectory, &listing) == VELKORERR_Success) {
    char name[300];
    while (CFileSystem::DirEnum(listing, name, sizeof name) == VELKORERR_Success)
      if (!strncmp(name, kSparePrefix, sizeof kSparePrefix - 1)) GiveBackSpareFrame(std::string(ciszFramesDirectory) + name);
    CFileSystem::DirClose(&listing);
  }
}

// The thread must be closed first, since its passes use what is deleted here. Commands still in
// the queue are not applied.
CCourseDataStorage::~CCourseDataStorage() {
  VELKOR_ASSERT_TEXT(!TaskIsOpen(), "!TaskIsOpen()");
  if (cpDataFile) {
    // A last try. If it succeeds, DeleteDurableFrames releases the frames; if not,
    // LetGoOfPendingDataFile leaves them on the disk.
    if (cpDataFile->GetWriteFilePending()) cpDataFile->WriteFile(true);
    DeleteDurableFrames();
    LetGoOfPendingDataFile();
  }
  UnlinkFrames();
  delete cpDataFile;
  delete cpNamesFile;
  delete cpResults;
  delete cpConfigFileWatch;
  delete cpNamesFileWatch;
  delete cpDataFileWatch;
  delete cpCache;
  delete cpQueue;
}

// ---- thread

VELKORERR CCourseDataStorage::Open() {
  VELKOR_ASSERT_TEXT(!CThread::TaskIsOpen(), "!CThread::TaskIsOpen()");
  // A names file has to be chosen with SetNamesAssociationFile before the thread starts, as it
  // cannot be changed while the thread runs.
  VELKOR_ASSERT_TEXT(cpNamesFileWatch->miszFileName[0] != 0, "cpNamesFileWatch->miszFileName[0] != 0");
  return TaskOpen();
}

VELKORERR CCourseDataStorage::Close() { return TaskClose(); }
bool CCourseDataStorage::IsOpen() { return TaskIsOpen(); }
VELKORERR CCourseDataStorage::Release() { return TaskRelease(); }
CDataFile* CCourseDataStorage::GetDataFile() { return cpDataFile; }
CNamesFile* CCourseDataStorage::GetNamesFile() { return cpNamesFile; }
bool CCourseDataStorage::GetRaceStarted() { return cibRaceStartedSeen.load(); }

// The thread takes a plain function, so the object travels as apArgs, the "this" given in the
// constructor.
VELKORERR CCourseDataStorage::SmonitorTaskEntryPoint(IThread*, void* apArgs) {
  return static_cast<CCourseDataStorage*>(apArgs)->monitorTask();
}

VELKORERR CCourseDataStorage::monitorTask() {
  if (!TaskIsOpen()) return VELKORERR_Success;
  while (TaskIsOpen()) {
    ObtainTimeoutBlockingSemaphore(100);
    // The task may have been closed during the wait, so this is asked again before a pass begins.
    if (!TaskIsOpen()) break;
    if (!MonitorPass(true)) break;
  }
  return VELKORERR_Success;
}

// Runs a pass in the caller's thread. The false skips the tests for a closed task, which would
// otherwise end the pass early when no thread is open.
void CCourseDataStorage::RunOnePass() { MonitorPass(false); }

// The slot holds 0 until a message was logged, and callers set it back to 0 on success so that the
// next failure is logged at once. Bit 32 marks the slot as used even when the tick itself is 0.
void CCourseDataStorage::LogThrottled(uint64_t* aioLastTick, const char* aiszMessage) {
  const uint32_t now = GetTickMS();
  // The 32-bit difference stays right when the tick counter wraps: from 0xFFFFFF00 to 0x100 it
  // gives 512 ms.
  if (*aioLastTick != 0 && now - static_cast<uint32_t>(*aioLastTick) < kThrottleMs) return;
  LogSystem("%s", aiszMessage);
  *aioLastTick = static_cast<uint64_t>(now) | (1ull << 32);
}

// Names come first, then data, configuration, queued commands and statuses. False is returned only
// when the thread is being closed; a busy semaphore gives true, so the loop comes back. Notify
// lets go of the semaphore between the steps, so nothing read before it may be taken as unchanged
// afterwards.
bool CCourseDataStorage::MonitorPass(bool aibFromThread) {
  if (ciExternalAccessMutex.SemObtain(kSemaphorePassWaitMs) != VELKORERR_Success) {
    LogSystem("Busy. Cannot watch for file changes. Wait");
    return true;
  }
  if (cpNamesFileWatch->miszFileName[0]) {
    const uint64_t signature = CFileSystem::FileGetSignature(AnsiPath(cpNamesFileWatch->miszFileName).c_str());
    // LoadNames stores the new signature only after a usable read, so a file that could not be
    // read still differs at the next pass and is tried again.
    if (signature != cpNamesFileWatch->miSignature) {
      const uint32_t start = GetTickMS();
      const VELKORERR result = LoadNames();
      const uint32_t took = GetTickMS() - start;
      if (took > 200 && result != VELKORERR_Timeout) LogSystem("CCourseDataStorage::LoadNames() took %d ms", static_cast<int>(took));
      Notify(0);
    }
  }
  // Loading and the callback can take long, and the task may be closed meanwhile. This early way
  // out has to release the semaphore that Notify took back.
  if (aibFromThread && !TaskIsOpen()) {
    ciExternalAccessMutex.SemRelease();
    return false;
  }
  if (cpDataFileWatch->miszFileName[0]) {
    const uint64_t signature = CFileSystem::FileGetSignature(AnsiPath(cpDataFileWatch->miszFileName).c_str());
    const bool changed = signature != cpDataFileWatch->miSignature;
    // Our own write, the records already in memory: their status and ranking, without reading the
    // file back. Writes of other programs change the signature; one stopped before it changed the
    // file is completed under the update lock before commands are applied.
    if (changed && IsOwnWrite(signature)) {
      // Adopting the signature ends the difference, so the next pass does not handle the same
      // write again.
      cpDataFileWatch->miSignature = signature;
      CrossLoadAllData(false);
      Notify(1);
    } else if (changed) {
      printf("Data file changed\n");
      const uint32_t start = GetTickMS();
      const VELKORERR result = LoadData();
      const uint32_t took = GetTickMS() - start;
      if (took > 200) LogSystem("CCourseDataStorage::LoadData() took %d ms", static_cast<int>(took));
      // A file that stays unreadable is tried at every pass; its owner hears of it once it is read.
      if (result == VELKORERR_Success || result == VELKORERR_Timeout) Notify(1);
    } else if (signature == NoSignature && cpDataFile) {
      // The watch holds NoSignature too, so no difference shows here. The read is still tried at
      // each pass, because queued commands wait until the data file has been read once.
      cpDataFile->ReadFile();
    }
  }
  if (aibFromThread && !TaskIsOpen()) {
    ciExternalAccessMutex.SemRelease();
    return false;
  }
  if (cpConfigFileWatch->miszFileName[0]) {
    const uint64_t signature = CFileSystem::FileGetSignature(AnsiPath(cpConfigFileWatch->miszFileName).c_str());
    if (signature != cpConfigFileWatch->miSignature) {
      printf("Config file changed\n");
      const uint32_t start = GetTickMS();
      LoadConfiguration();
      const uint32_t took = GetTickMS() - start;
      if (took > 200) LogSystem("CCourseDataStorage::LoadConfiguration() took %d ms", static_cast<int>(took));
      Notify(1);
    }
  }
  ProcessStoredCommands();
  // The commands just applied get their statuses now: a reader between two passes never meets a
  // passing whose status is still to be worked out.
  CrossLoadAllData(false);
  // This pass's own write is told now, its statuses worked out, rather than when the next pass
  // finds it on disk: a page showing the ranking learns of a passing one beat sooner.
  bool written = false;
  if (cpDataFileWatch->miszFileName[0]) {
    const uint64_t signature = CFileSystem::FileGetSignature(AnsiPath(cpDataFileWatch->miszFileName).c_str());
    // The same test as above, now for the write that ProcessStoredCommands may just have made. The
    // version is raised before the semaphore is released, so a reader who sees the new version
    // also finds the new statuses.
    if (signature != cpDataFileWatch->miSignature && IsOwnWrite(signature)) {
      cpDataFileWatch->miSignature = signature;
      ++ciStorageVersion;
      written = true;
    }
  }
  ciExternalAccessMutex.SemRelease();
  // Called without the semaphore, so the callback may obtain it to read the data.
  if (written && cpCallback) cpCallback(cpCallbackUserData, 1, nullptr);
  // Renaming the frame files needs no semaphore, so readers are not held up by the disk.
  UnlinkFrames();
  return true;
}

// A matching signature is not enough: the records in memory stand for the file only if it was read
// once and no write was refused or is still pending. Otherwise the pass reads the file through
// LoadData.
bool CCourseDataStorage::IsOwnWrite(uint64_t aiSignature) {
  return cpDataFile && aiSignature != NoSignature && aiSignature == cpDataFile->GetFileSignature() &&
         cpDataFile->GetHasReadFileAtLeastOnce() && !cpDataFile->GetWriteRefused() &&
         !cpDataFile->GetWriteFilePending();
}

// The caller must hold the semaphore and holds it again on return. In between, other threads may
// change the data, so pointers to records or results must not be kept across this call.
void CCourseDataStorage::Notify(unsigned aiCode) {
  ++ciStorageVersion;
  ciExternalAccessMutex.SemRelease();
  if (cpCallback) cpCallback(cpCallbackUserData, aiCode, nullptr);
  ObtainInTurns();
}

void CCourseDataStorage::ObtainInTurns() {
  // A timeout only logs and waits again, so callers may count on holding the semaphore when this
  // returns.
  while (ciExternalAccessMutex.SemObtain(kSemaphoreTurnMs) != VELKORERR_Success)
    LogSystem("Too long time CCourseDataStorage::ObtainExternalAccessSemaphore");
}

// With aibGiveUp the result has to be checked, since a timeout leaves the caller without the
// semaphore. Without it the call returns only once the semaphore is held. A success needs a later
// ReleaseExternalAccessSemaphore.
VELKORERR CCourseDataStorage::ObtainExternalAccessSemaphore(bool aibGiveUp, unsigned aiTimeoutMs) {
  for (;;) {
    const VELKORERR result = ciExternalAccessMutex.SemObtain(aiTimeoutMs);
    if (result == VELKORERR_Success || aibGiveUp) return result;
    LogSystem("Too long time CCourseDataStorage::ObtainExternalAccessSemaphore");
  }
}

void CCourseDataStorage::ReleaseExternalAccessSemaphore() { ciExternalAccessMutex.SemRelease(); }

// ---- setters

VELKORERR CCourseDataStorage::SetDataFile(const char* aiszPath) {
  const char* path = aiszPath ? aiszPath : "";
  ObtainInTurns();
  // Commands pushed from now on belong to the new race; those queued before go into the old one.
  ciDataStorageCommandIDMutex.Obtain();
  // PushDataFile draws its number and generation under the same mutex, so a command belongs wholly
  // to the old race or to the new one.
  ++ciQueueRaceGeneration;
  ciQueueRacePath = path;
  if (cibEnableReloadLostFrames && path[0]) {
    auto last = ciFrameRaces.rbegin();
    // A new range starts at the next number, unless the last range already names this race. With
    // 40 as the last number, key 41 gets the new path and frame 45 is later found to belong to it.
    if (last == ciFrameRaces.rend() || last->second != path) {
      ciFrameRaces[ciLastCommandId + 1] = path;
      WriteRaceRecord();
    }
  }
  ciDataStorageCommandIDMutex.Release();
  if (cpDataFile) {
    // Commands still queued go into the race they were pushed for, read first if it never was.
    if (cpQueue->Count() && !cpDataFile->GetHasReadFileAtLeastOnce()) LoadData();
    // The generation was raised above, so the old race's commands carry the one before. A command
    // pushed for the new race in the meantime is taken out as left over, and with replay enabled
    // QueueLeftOverFramesOf queues it again below.
    ProcessStoredCommands(ciQueueRaceGeneration - 1);
    if (cpDataFile->GetWriteFilePending()) cpDataFile->WriteFile(true);
    DeleteDurableFrames();
    // Their change never reached the disk: the frames stay for that race's next selection.
    LetGoOfPendingDataFile();
  }
  RaceTextCopy(cpDataFileWatch->miszFileName, sizeof cpDataFileWatch->miszFileName, path);
  // Forgetting the signature makes the next pass read the new file as soon as it has one.
  cpDataFileWatch->miSignature = NoSignature;
  delete cpDataFile;
  cpDataFile = nullptr;
  // The cache, ciIds and ciLastByTeam still point at passings of the previous file. They are
  // cleared while no data file is set, before any new record is processed.
  InvalidateAllCacheData();
  if (path[0]) {
    cpDataFile = new CDataFile(path);
    cpDataFile->SetHasRealTimeMS(ciReadMMCState == 0);
    cpDataFile->TakeFirstChangedPosition();
    // The frames are queued with the current generation, so this has to follow the raise above;
    // otherwise they would be put aside again as another race's.
    if (cibEnableReloadLostFrames) QueueLeftOverFramesOf(path);
  }
  ciExternalAccessMutex.SemRelease();
  // The old race's frames that are on the disk by now are retired after the release, as in a pass.
  UnlinkFrames();
  return VELKORERR_Success;
}

VELKORERR CCourseDataStorage::SetNamesAssociationFile(const char* aiszPath) {
  VELKOR_ASSERT_TEXT(!CThread::TaskIsOpen(), "!CThread::TaskIsOpen()");
  const char* path = aiszPath ? aiszPath : "";
  ObtainInTurns();
  RaceTextCopy(cpNamesFileWatch->miszFileName, sizeof cpNamesFileWatch->miszFileName, path);
  cpNamesFileWatch->miSignature = NoSignature;
  delete cpNamesFile;
  cpNamesFile = nullptr;
  // The team positions refer to the names file just deleted. -1 means no team until LoadNames
  // builds the index again.
  for (auto& entry : ciIds) entry.second.team = -1;
  if (path[0]) cpNamesFile = new CNamesFile(path, "courseDataStorage");
  ciExternalAccessMutex.SemRelease();
  return VELKORERR_Success;
}

VELKORERR CCourseDataStorage::SetConfigFile(const char* aiszPath) {
  const char* path = aiszPath ? aiszPath : "";
  ObtainInTurns();
  // A race without its own setting does not inherit the previous race's.
  if (strcmp(cpConfigFileWatch->miszFileName, path) != 0) ciMinimumLapTime = 20;
  RaceTextCopy(cpConfigFileWatch->miszFileName, sizeof cpConfigFileWatch->miszFileName, path);
  // Reset even for an unchanged path, so setting the same file again makes the next pass load it
  // once more.
  cpConfigFileWatch->miSignature = NoSignature;
  ciExternalAccessMutex.SemRelease();
  return VELKORERR_Success;
}

VELKORERR CCourseDataStorage::SetCallbackFunction(CCourseDataStorageCallback apFunction, void* apUserData) {
  VELKOR_ASSERT_TEXT(!CThread::TaskIsOpen(), "!CThread::TaskIsOpen()");
  ObtainInTurns();
  cpCallback = apFunction;
  cpCallbackUserData = apUserData;
  ciExternalAccessMutex.SemRelease();
  return VELKORERR_Success;
}

VELKORERR CCourseDataStorage::SetReadMMCState(int aiState) {
  // Kept even when no race is selected: SetDataFile applies it to the data file it creates next.
  ciReadMMCState = aiState;
  ObtainInTurns();
  if (cpDataFile) cpDataFile->SetHasRealTimeMS(aiState == 0);
  ++ciResultsEpoch;
  ciExternalAccessMutex.SemRelease();
  return VELKORERR_Success;
}

void CCourseDataStorage::GetFirstAndLastG3GPSString(char* aoFirst, char* aoLast) {
  ObtainInTurns();
  if (cpDataFile) {
    mylist<CDataFileElement>* list = cpDataFile->GetElements();
    for (auto it = list->begin(); it != list->end(); ++it) {
      CTransponderInfo* info = dynamic_cast<CTransponderInfo*>(*it);
      if (info && info->GetG3GPSTime()[0]) {
        if (aoFirst) strcpy(aoFirst, info->GetG3GPSTime());
        break;
      }
    }
    for (auto it = list->rbegin(); it != list->rend(); --it) {
      CTransponderInfo* info = dynamic_cast<CTransponderInfo*>(*it);
      if (info && info->GetG3GPSTime()[0]) {
        if (aoLast) strcpy(aoLast, info->GetG3GPSTime());
        break;
      }
    }
  }
  ciExternalAccessMutex.SemRelease();
}

// ---- loads

VELKORERR CCourseDataStorage::LoadNames() {
  if (!cpNamesFile) return VELKORERR_Failure;
  const uint32_t start = GetTickMS();
  const VELKORERR result = cpNamesFile->ReadFile();
  const uint32_t took = GetTickMS() - start;
  if (took > 499 && result != VELKORERR_Timeout) LogSystem("NamesFile::ReadFile() took %d ms", static_cast<int>(took));
  // A timeout counts as a usable read here, like a success. After any other result the old
  // signature stays, which is what makes the next pass try again.
  if (result != VELKORERR_Success && result != VELKORERR_Timeout) {
    LogThrottled(&ciLastNamesFailureLog, "CCourseDataStorage::NamesFile changed but cannot be read for now, we'll try later");
    return result;
  }
  ciLastNamesFailureLog = 0;
  cpNamesFileWatch->miSignature = cpNamesFile->GetSignature();
  // The teams are loaded here as well because CrossLoadAllData returns at once without a data
  // file, and the teams have to be there all the same.
  cpResults->DeleteAllResults();
  cpResults->LoadTeams(this);
  BuildTeamIndex();
  // A transponder may have moved to another team, which changes the chain of earlier passings, so
  // the records are processed again from the first.
  CrossLoadAllData(true);
  return result;
}

VELKORERR CCourseDataStorage::LoadData() {
  VELKOR_ASSERT_TEXT(cpDataFile, "cpDataFile");
  if (!cpDataFile) return VELKORERR_Failure;
  const uint32_t start = GetTickMS();
  const VELKORERR result = cpDataFile->ReadFile();
  const uint32_t took = GetTickMS() - start;
  if (took > 199) LogSystem("DataFile::ReadFile() took %d ms", static_cast<int>(took));
  if (result != VELKORERR_Success && result != VELKORERR_Timeout) {
    LogThrottled(&ciLastDataFailureLog, "CCourseDataStorage::DataFile changed but cannot be read for now, we'll try later");
    return result;
  }
  ciLastDataFailureLog = 0;
  // Stored only after a usable read, so the file still counts as changed after a failed one.
  cpDataFileWatch->miSignature = cpDataFile->GetFileSignature();
  // A full pass is not asked for: CrossLoadAllData finds the first changed record itself, so a
  // file that only grew costs just its new records.
  CrossLoadAllData(false);
  return result;
}

VELKORERR CCourseDataStorage::LoadConfiguration() {
  const std::string path = AnsiPath(cpConfigFileWatch->miszFileName);
  void* handle = nullptr;
  const VELKORERR opened = CFileSystem::FileOpen(path.c_str(), "rb", &handle, kConfigOpenTimeoutMs);
  if (opened != VELKORERR_Success) {
    // No signature is kept for a file that cannot be opened, so it shows as changed once a
    // signature can be read.
    cpConfigFileWatch->miSignature = NoSignature;
  } else {
    // Taken before the content: a file rewritten between the two steps no longer matches at the
    // next pass and is loaded again.
    cpConfigFileWatch->miSignature = CFileSystem::FileGetSignature(path.c_str());
    CBuffer* content = nullptr;
    CFileSystem::FileReadFullBuffer(handle, &content);
    CFileSystem::FileClose(&handle);
    if (content) {
      std::string text(reinterpret_cast<const char*>(content->GetBuffer() ? content->GetBuffer() : (const unsigned char*)""),
                       content->GetUsefulLength());
      delete content;
      // A byte order mark would become part of the first line's name, and that setting would not
      // be recognised.
      if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
      size_t at = 0;
      while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
        // The first empty line ends the settings, and what follows it is not read. The CRs were
        // removed before, so an empty CRLF line counts too, as does the end of a text that closes
        // with a line break.
        if (line.empty()) break;
        // Moved on before the tests below, whose "continue" would otherwise read the same line
        // forever.
        at = end + 1;
        if (line[0] == '#') continue;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) {
          VELKOR_ASSERT_FAILED("pos");
          continue;
        }
        if (line.compare(0, colon, "minimumLapTime") == 0) {
          const char* value = line.c_str() + colon + 1;
          while (*value == ' ' || *value == '\t') ++value;
          // Only a number sets it: a value without one is not a setting.
          const char* digits = value + (*value == '-' || *value == '+');
          // A value that is not a number leaves the previous minimum in place.
          if (*digits >= '0' && *digits <= '9') ciMinimumLapTime = RaceParseInt32(value);
        }
      }
    }
  }
  // The minimum lap time enters the statuses of old passings as well, so new records alone would
  // not be enough.
  CrossLoadAllData(true);
  return opened;
}

// ---- status pass

void CCourseDataStorage::InvalidateAllCacheData() {
  ++ciResultsEpoch;
  // Empty means that no record is processed yet, so the next CrossLoadAllData cannot take the
  // short way over old results.
  ciCrossLoaded.clear();
  // The teams again in file order, none left from an earlier pass: the same files give the same
  // running results whatever was computed before.
  cpResults->DeleteAllResults();
  cpResults->LoadTeams(cpNamesFile);
  cpCache->mpFinisher = nullptr;
  cpCache->mbRaceStarted = false;
  cpCache->mi64RaceStartTime = 0;
  cpCache->mbLastLap = false;
  cpCache->miLastLapLeaderLaps = -1;
  cibRaceStartedSeen = false;
  // Only the passings are forgotten. The team positions come from the names file and stay valid,
  // so BuildTeamIndex need not run again.
  for (auto& entry : ciIds) entry.second.last = nullptr;
  ciLastByTeam.clear();
  // Everything that does not depend on records is reset by now, which SetDataFile needs: it calls
  // this while no data file is set.
  if (!cpDataFile) return;
  mylist<CDataFileElement>* list = cpDataFile->GetElements();
  for (auto it = list->begin(); it != list->end(); ++it) {
    if (CTransponderInfo* info = dynamic_cast<CTransponderInfo*>(*it)) {
      info->ciTeamCacheUseCount = 0;
      info->ciStandCacheUseCount = 0;
    }
  }
}

void CCourseDataStorage::BuildTeamIndex() {
  // Cleared first, because an id that is gone from the names file would otherwise keep its old
  // team.
  for (auto& entry : ciIds) entry.second.team = -1;
  if (!cpNamesFile) return;
  // Also creates entries for ids that have not passed yet, so their first passing already finds
  // its team.
  for (const auto& entry : cpNamesFile->TeamPositionsByTransponder()) ciIds[entry.first].team = entry.second;
}

// Processes just the new records when it can, else starts over. ciCrossLoaded holds the index of
// each processed record in list order, which is how a list that changed underneath is noticed. The
// caller must hold the semaphore unless no other thread can run.
void CCourseDataStorage::CrossLoadAllData(bool aibFull) {
  if (!cpDataFile) return;
  mylist<CDataFileElement>* list = cpDataFile->GetElements();
  const uint32_t changed = cpDataFile->TakeFirstChangedPosition();
  const size_t count = list->count();
  const size_t done = ciCrossLoaded.size();
  // A shorter list or a change among the processed records needs a new start. With 100 processed
  // and 103 present, a first change at 100 leaves three new records to do; a first change at 40
  // means all 103.
  bool all = aibFull || count < done || changed < done;
  mylist<CDataFileElement>::node* start = nullptr;
  if (!all) {
    // The records after the processed ones, reached from the end: new records come at the end.
    mylist<CDataFileElement>::node* last = list->rbegin().elem;
    mylist<CDataFileElement>::node* node = nullptr;
    // Steps back count - done nodes: with 103 and 100 it visits 102, 101 and 100 and stops on the
    // first new one. With nothing new the loop does not run and start stays null.
    for (size_t i = count; i > done; --i) {
      node = node ? node->prev : last;
    }
    start = node;
    mylist<CDataFileElement>::node* before = start ? start->prev : last;
    // The record before the new ones must be the last one processed. Another index there means
    // that records were inserted or moved, even if the count looks right.
    if (done > 0 && (!before || before->e->GetIndex() != ciCrossLoaded[done - 1])) all = true;
  }
  if (all) {
    InvalidateAllCacheData();
    start = list->begin().elem;
  }
  for (mylist<CDataFileElement>::node* node = start; node; node = node->next) {
    CrossLoadAllData_AddElement(node->e, cpCache);
    // Noted for events and other records too, not just passings, so that the size can be compared
    // with the list's count.
    ciCrossLoaded.push_back(node->e->GetIndex());
  }
}

// Works out one record from those before it, so records have to come in list order and once each
// after a reset. Events only change the cache. A passing is linked to its team's previous one,
// gets a status, is accounted in the results and is then compared with the finisher.
void CCourseDataStorage::CrossLoadAllData_AddElement(CDataFileElement* apElement, CachedData_t* apCache) {
  if (CCourseEvent* event = dynamic_cast<CCourseEvent*>(apElement)) {
    const char* name = event->GetEventName();
    if (!strcmp(name, "raceStart")) {
      apCache->mbRaceStarted = true;
      apCache->mi64RaceStartTime = event->GetRealTimeMS();
    } else if (!strcmp(name, "raceStop")) {
      apCache->mbRaceStarted = false;
      // A stop also ends the last lap, so passings after a new start do not produce a finisher
      // until another "lastLap".
      apCache->mbLastLap = false;
    } else if (!strcmp(name, "lastLap")) {
      apCache->mbLastLap = true;
      // The leader's laps at this moment are the mark to beat. With no result yet the count is
      // left as it was, -1 after a reset.
      if (CResult* leader = cpResults->GetFirstResult()) apCache->miLastLapLeaderLaps = leader->GetLapCount();
    }
    cibRaceStartedSeen = apCache->mbRaceStarted;
    return;
  }
  CTransponderInfo* T = dynamic_cast<CTransponderInfo*>(apElement);
  if (!T) return;

  if (T->ciFinisher == 1) {
    VELKOR_ASSERT_TEXT(apCache->mpFinisher == nullptr, "pCache->mpFinisher==NULL");
    apCache->mpFinisher = T;
  } else {
    // Clears a 2 that an earlier pass gave, since the computed finisher may be another passing
    // this time. A 1 comes with the record and is kept.
    T->ciFinisher = 0;
  }
  // A forced passing starts from the status a fresh read gives it (0), not from what an earlier pass
  // left: its status is then the same in every program reading the file.
  T->SetStatus(T->ciIgnore == -1 ? CTransponderInfo::Status_Ok : CTransponderInfo::Status_RaceNotStarted);
  // Links of an earlier pass are cut first: the record may have another neighbour now, or none.
  T->SetPreviousTransponderFromSameTeam(nullptr);
  T->SetNextTransponderFromSameTeam(nullptr);

  // The latest passing of the same team: the same id, or an id of the same team (the first team in
  // file order that holds it, as for the results).
  IdState& state = ciIds[T->GetTransponderName()];
  CTransponderInfo* found = state.last;
  if (state.team >= 0) {
    const size_t team = static_cast<size_t>(state.team);
    // The list grows when a team first passes, as a reset empties it. A null entry means that the
    // team has no passing yet.
    if (team >= ciLastByTeam.size()) ciLastByTeam.resize(team + 1, nullptr);
    found = ciLastByTeam[team];
  }
  if (found) {
    T->SetPreviousTransponderFromSameTeam(found);
    found->SetNextTransponderFromSameTeam(T);
  }

  bool decided = false;
  // Looks for the latest earlier passing of the same id and stops there, stepping over the team's
  // other transponders. Because the status is taken over from one passing to the next, a single
  // mark of 2 reaches the later passings of that id, but not those of a teammate's.
  for (CTransponderInfo* p = T->GetPreviousTransponderFromSameTeam(); p; p = p->GetPreviousTransponderFromSameTeam()) {
    if (strcmp(p->GetTransponderName(), T->GetTransponderName()) != 0) continue;
    if (p->GetStatus() == CTransponderInfo::Status_IgnoredFrom || p->ciIgnore == 2) {
      T->SetStatus(CTransponderInfo::Status_IgnoredFrom);
      decided = true;
    }
    break;
  }

  CTransponderInfo* loser = nullptr;
  if (!decided) {
    CTransponderInfo* P = T->GetPreviousTransponderFromSameTeam();
    while (P && P->ciIgnore != 0) P = P->GetPreviousTransponderFromSameTeam();
    // P is the latest earlier passing of the team with ciIgnore 0; its status is not looked at.
    // With a minimum of 20, a passing 4 s after P is a duplicate of it or replaces it, one after
    // 15 s is a lap too short, and one after 25 s goes on to the race test.
    if (P) {
      const int64_t d = static_cast<int64_t>(T->GetRealTimeMS() - P->GetRealTimeMS());
      if (d == 0) {
        T->SetStatus(CTransponderInfo::Status_Duplicate);
        decided = true;
      } else if (d < 10000) {
        // Of two close readings the one with more hits stands, and equal hits keep the earlier
        // one.
        if (T->ciHits <= P->ciHits) {
          T->SetStatus(CTransponderInfo::Status_Duplicate);
          decided = true;
        } else {
          // P was accounted before, so it is handed to AccountPassage as the loser. T stays
          // undecided and still has to pass the race-start test below.
          P->SetStatus(CTransponderInfo::Status_Duplicate);
          loser = P;
          ++ciResultsEpoch;
        }
      } else if (d < static_cast<int64_t>(ciMinimumLapTime) * 1000) {
        T->SetStatus(CTransponderInfo::Status_LapTooShort);
        decided = true;
      }
    }
  }
  // Outside a race the status set at the top stays: race not started, or Ok for a forced passing.
  if (!decided && apCache->mbRaceStarted) {
    const int64_t sinceStart = static_cast<int64_t>(T->GetRealTimeMS() - apCache->mi64RaceStartTime);
    // With a start at 100000 ms and a minimum of 20, a passing at 112000 is too soon and one at
    // 120000 is not. One from before the start, or with ciIgnore other than 0, is not held to this
    // limit.
    if (sinceStart >= 0 && sinceStart < static_cast<int64_t>(ciMinimumLapTime) * 1000 && T->ciIgnore == 0)
      T->SetStatus(CTransponderInfo::Status_TooSoonAfterStart);
    else
      T->SetStatus(CTransponderInfo::Status_Ok);
  }

  // Called for passings of any status, so AccountPassage has to look at the status itself. It must
  // return a result, as the lap count is read from it below.
  CResult* result = cpResults->AccountPassage(T, loser, false);

  // If the leader had 10 laps at "lastLap", the first passing that brings a result to 11 becomes
  // the finisher. A finisher already set by a record wins over this.
  if (apCache->mbLastLap && !apCache->mpFinisher && result->GetLapCount() > apCache->miLastLapLeaderLaps) {
    apCache->mpFinisher = T;
    T->ciFinisher = 2;
  }
  if (apCache->mpFinisher) {
    // A team may finish the lap it is on. With the finisher at 600000 ms, a team last counted at
    // 500000 keeps its status when it passes at 610000; its next passing finds 610000 before it
    // and is after the finish. Passings that do not count are stepped over.
    for (CTransponderInfo* p = T->GetPreviousTransponderFromSameTeam(); p; p = p->GetPreviousTransponderFromSameTeam()) {
      if (!p->TakenIntoAccount()) continue;
      if (p->GetRealTimeMS() >= apCache->mpFinisher->GetRealTimeMS()) T->SetStatus(CTransponderInfo::Status_AfterFinish);
      break;
    }
  }

  // Set last, since the steps above need the previous passing. A passing with any status becomes
  // the next one's predecessor; the tests skip what they cannot use.
  state.last = T;
  if (state.team >= 0) ciLastByTeam[static_cast<size_t>(state.team)] = T;
}

// ---- commands

std::string CCourseDataStorage::FramePath(uint32_t aiNumber) const {
  char name[32];
  snprintf(name, sizeof name, "frame.%u", aiNumber);
  return std::string(ciszFramesDirectory) + name;
}

// Examines the raw bytes before they become a command; on false aoCommand is left untouched. The
// struct's memory layout is the file format, so a change to its fields makes frames saved before
// it unreadable.
bool CCourseDataStorage::ParseFrame(const unsigned char* apBytes, size_t aiLength, uint32_t aiNumber,
                                    CDataStorageCommand* aoCommand) {
  if (!apBytes || aiLength != sizeof(CDataStorageCommand)) return false;
  uint32_t id = 0;
  memcpy(&id, apBytes + offsetof(CDataStorageCommand, miId), sizeof id);
  // The number is stored inside the frame as well as in its name, and a file whose two numbers
  // differ is refused.
  if (id != aiNumber) return false;
  // Read as a byte: any other value than 0 or 1 is no bool.
  const unsigned char checkReplay = apBytes[offsetof(CDataStorageCommand, mbCheckReplay)];
  if (checkReplay > 1) return false;
  // Each text must have its NUL within its own field, so that later string functions stop there.
  auto ended = [&](size_t aiOffset, size_t aiSize) { return memchr(apBytes + aiOffset, 0, aiSize) != nullptr; };
  if (!ended(offsetof(CDataStorageCommand, mszText), sizeof aoCommand->mszText) ||
      !ended(offsetof(CDataStorageCommand, mszBclNum), sizeof aoCommand->mszBclNum) ||
      !ended(offsetof(CDataStorageCommand, mszG3GPSString), sizeof aoCommand->mszG3GPSString) ||
      !ended(offsetof(CDataStorageCommand, mszGPSQOrTranspType), sizeof aoCommand->mszGPSQOrTranspType))
    return false;
  memcpy(aoCommand, apBytes, sizeof *aoCommand);
  return true;
}

// Lets several pushes share one directory flush. Each caller draws a ticket; one of them flushes
// while the others wait. If tickets 5 and 6 are drawn during the flush for 4, one of the two then
// flushes for both.
bool CCourseDataStorage::SyncFramesDirectory() {
  std::unique_lock<std::mutex> lock(ciDirectorySyncMutex);
  const uint64_t ticket = ++ciDirectorySyncAsked;
  for (;;) {
    // Tested before the failure: a later flush that succeeds also covers the entries of an earlier
    // one that failed.
    if (ciDirectorySyncCovered >= ticket) return true;
    if (ciDirectorySyncFailedUpTo >= ticket) return false;
    if (cibDirectorySyncRunning) {
      // The wait lets go of the mutex, and the loop tests everything again, because the finished
      // flush may not have covered this ticket.
      ciDirectorySyncDone.wait(lock);
      continue;
    }
    // One flush covers every entry made before it starts.
    cibDirectorySyncRunning = true;
    // Read while the mutex is still held. A ticket drawn after the unlock may belong to an entry
    // that this flush misses, so it must not count as covered.
    const uint64_t covers = ciDirectorySyncAsked;
    // The disk work runs without the mutex so that other pushes can draw their tickets and wait.
    lock.unlock();
    const bool synced = CFileSystem::DirSync(ciszFramesDirectory) == VELKORERR_Success;
    lock.lock();
    cibDirectorySyncRunning = false;
    if (synced)
      ciDirectorySyncCovered = std::max(ciDirectorySyncCovered, covers);
    else
      ciDirectorySyncFailedUpTo = std::max(ciDirectorySyncFailedUpTo, covers);
    // Everyone is woken: several tickets may be answered, and one of those left has to start the
    // next flush.
    ciDirectorySyncDone.notify_all();
  }
}

// Takes the file out of the list, so two pushes cannot write into the same one. An empty text
// tells the caller to create a new file.
std::string CCourseDataStorage::TakeSpareFrame() {
  {
    std::lock_guard<std::mutex> lock(ciSpareFramesMutex);
    if (!ciSpareFrames.empty()) {
      std::string spare = ciSpareFrames.back();
      ciSpareFrames.pop_back();
      return spare;
    }
  }
  return "";
}

std::string CCourseDataStorage::NewSpareFrameName() {
  std::lock_guard<std::mutex> lock(ciSpareFramesMutex);
  // The process number keeps running programs that share the directory apart, and the counter
  // keeps names within one program apart.
  return std::string(ciszFramesDirectory) + kSparePrefix + std::to_string(getpid()) + "." +
         std::to_string(++ciSpareFrameCounter);
}

// The file must no longer be in use as a frame, because the next push overwrites it. Beyond
// kMaxSpareFrames it is removed instead.
void CCourseDataStorage::GiveBackSpareFrame(const std::string& aPath) {
  {
    std::lock_guard<std::mutex> lock(ciSpareFramesMutex);
    if (ciSpareFrames.size() < kMaxSpareFrames) {
      ciSpareFrames.push_back(aPath);
      return;
    }
  }
  unlink(aPath.c_str());
}

// Answers success only when the frame's bytes and its name are flushed and the command is queued.
// The external semaphore is not taken, so a push does not wait for a monitor pass to end.
VELKORERR CCourseDataStorage::PushDataFile(CDataStorageCommand aCommand, bool aibWait) {
  VELKOR_ASSERT_TEXT(cibEnableReloadLostFrames, "cibEnableReloadLostFrames");
  // The command's bytes are whole on the disk before the frame's name exists: they go to a spare
  // file (one whose frame was applied, its room kept), are flushed, and the spare is renamed to the
  // frame's new, unique name. No temporary copy, no backup: there is no earlier version to keep.
  std::string spare = TakeSpareFrame();
  // Opened without O_TRUNC, which would give up the room that the spare is kept for.
  int fd = spare.empty() ? -1 : open(spare.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    spare = NewSpareFrameName();
    fd = open(spare.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  }
  if (fd < 0) {
    LogSystem("CCourseDataStorage: cannot create %s (%s): command refused", spare.c_str(), strerror(errno));
    return VELKORERR_Failure;
  }
  uint32_t generation = 0;
  std::string path;
  uint64_t stamp = 0;
  bool saved = false;
  // A name already taken (a non-replaying program's frames of an earlier run) is passed over.
  for (int attempt = 0; attempt < 64; ++attempt) {
    // Number and generation are drawn in one step, so SetDataFile cannot change the race between
    // them.
    ciDataStorageCommandIDMutex.Obtain();
    aCommand.miId = ++ciLastCommandId;
    generation = ciQueueRaceGeneration;
    ciDataStorageCommandIDMutex.Release();
    path = FramePath(aCommand.miId);
    struct stat written;
    // The number is part of the content, so each attempt writes the file again. The length is set
    // because a reused file may be longer. The stat follows the last change, so the modification
    // time in the stamp is final.
    if (!WriteWholeAt(fd, &aCommand, sizeof aCommand) || ftruncate(fd, sizeof aCommand) != 0 || !SyncData(fd) ||
        fstat(fd, &written) != 0)
      break;
    stamp = FrameStamp(written);
    VelkorFileFaultPoint("frame-synced", spare.c_str());
    if (RenameNoReplace(spare.c_str(), path.c_str()) == 0) {
      saved = true;
      break;
    }
    // Only a taken name is worth another number; any other error would meet the next attempt too.
    if (errno != EEXIST) break;
  }
  // Saved before close and the log calls can overwrite errno.
  const int error = errno;
  close(fd);
  if (!saved) {
    LogSystem("CCourseDataStorage: cannot save %s (%s): command refused", path.c_str(), strerror(error));
    GiveBackSpareFrame(spare);
    return VELKORERR_Failure;
  }
  if (!SyncFramesDirectory()) {
    // Refused: its frame goes for good, so that no later start applies it.
    LogSystem("CCourseDataStorage: cannot save %s (directory not flushed): command refused", path.c_str());
    RetireFrame(path);
    SyncFramesDirectory();
    return VELKORERR_Failure;
  }
  CQueuedCommand* queuedCommand = new CQueuedCommand{aCommand, generation, false, stamp};
  // Waits up to 2 s for room if asked to, otherwise not at all.
  const VELKORERR queued = cpQueue->Write(queuedCommand, aibWait ? kQueueWaitMs : 0);
  if (queued != VELKORERR_Success) {
    // The caller is told that the command was refused, so its frame must not be found and applied
    // by a later start. The flush makes the rename last.
    RetireFrame(path);
    SyncFramesDirectory();
    return queued;
  }
  return VELKORERR_Success;
}

void CCourseDataStorage::RetireFrame(const std::string& aPath) {
  // Renamed, not deleted: on this system's disks freeing a file's room costs more than a flush,
  // and the next push needs that room again.
  const std::string spare = NewSpareFrameName();
  // The frame's number disappears from the directory either way, which is what keeps ReplayScan
  // from finding it. If the rename fails, the file is deleted instead.
  if (rename(aPath.c_str(), spare.c_str()) == 0)
    GiveBackSpareFrame(spare);
  else
    unlink(aPath.c_str());
}

void CCourseDataStorage::ProcessStoredCommands() { ProcessStoredCommands(ciQueueRaceGeneration); }

// Applies the queued commands of one generation in a single write. The caller must hold the
// external semaphore, and Notify at the end may let go of it for a while.
void CCourseDataStorage::ProcessStoredCommands(uint32_t aiGeneration) {
  if (!cpDataFile) return;
  // A write that failed is tried again at every pass, not only when a new command comes.
  if (cpDataFile->GetWriteFilePending() && !cpDataFile->GetWriteRefused() && cpQueue->Count() == 0)
    cpDataFile->WriteFile(true);
  DeleteDurableFrames();
  if (cpQueue->Count() == 0) return;
  // Until the first read the records in memory are not the file's, and writing them would replace
  // content nobody has looked at. The commands stay queued.
  if (!cpDataFile->GetHasReadFileAtLeastOnce()) {
    LogThrottled(&ciLastWaitFirstReadLog, "CourseDataStorage: Wait for DataFile first read before write!");
    return;
  }
  ciLastWaitFirstReadLog = 0;
  // Another program may apply its own commands to this race: the read of its latest content, our
  // changes and our write form one step for every program.
  const VELKORERR locked = cpDataFile->ObtainUpdateLock(kUpdateLockTimeoutMs);
  if (locked == VELKORERR_Timeout) {
    LogThrottled(&ciLastLockFailureLog, "CCourseDataStorage: the data file is being updated by another program, commands wait");
    return;
  }
  ciLastLockFailureLog = 0;
  // Another program stopped in its write leaves lines that the file may lack: they come first.
  if (locked == VELKORERR_Success) cpDataFile->CompleteInterruptedWrite();
  bool notify = false;
  const std::string dataPath = AnsiPath(cpDataFileWatch->miszFileName);
  // The file differs from what was last read or written here, so its latest content is loaded
  // before the commands change it. If that fails, the lock is released and the queue is left for a
  // later pass.
  if (CFileSystem::FileGetSignature(dataPath.c_str()) != cpDataFile->GetFileSignature()) {
    const VELKORERR read = LoadData();
    if (read != VELKORERR_Success && read != VELKORERR_Timeout) {
      cpDataFile->ReleaseUpdateLock();
      return;
    }
    // Not for the previous race: SetDataFile is then in the middle of its change, and Notify would
    // let go of the semaphore there.
    notify = aiGeneration == ciQueueRaceGeneration;
  }

  // From here to EndDeferredWrite the changes gather in memory, so a full queue costs one write
  // rather than one for each command.
  cpDataFile->BeginDeferredWrite();
  std::vector<uint32_t> applied;
  std::vector<std::pair<uint32_t, uint64_t>> frames;
  unsigned otherRace = 0;
  for (;;) {
    CQueuedCommand* queued = nullptr;
    // Does not wait: an empty queue ends the loop, and commands pushed while it runs are still
    // taken.
    if (cpQueue->Read(&queued, 0) != VELKORERR_Success || !queued) break;
    const CDataStorageCommand command = queued->mCommand;
    const uint32_t generation = queued->miGeneration;
    const bool replayed = queued->mbReplayed;
    const uint64_t stamp = queued->miFrameStamp;
    delete queued;
    if (generation != aiGeneration) {
      // Queued for a race that is no longer selected: its frame stays for that race.
      ciLeftOverFrames[command.miId] = RaceOfFrame(command.miId);
      ++otherRace;
      continue;
    }
    // Only a replayed frame can already be in the file, so fresh commands skip these tests. The
    // journal is asked by number and stamp; a passing is also looked for among the records.
    if (replayed && (cpDataFile->JournalHoldsFrame(command.miId, stamp) ||
                     (command.miCommand == DataStorageCmd_AddTransponder && HoldsPassingOf(command)))) {
      // Its change reached the disk before the program stopped, its frame did not go.
      applied.push_back(command.miId);
      continue;
    }
    if (ApplyCommand(command) == VELKORERR_Success) {
      applied.push_back(command.miId);
      // The stamps serve the replay after a restart, so a program that does not replay has none to
      // record.
      if (cibEnableReloadLostFrames) frames.emplace_back(command.miId, stamp);
    } else {
      ciLeftOverFrames[command.miId] = RaceOfFrame(command.miId);
      LogSystem("CCourseDataStorage: command %u refused by the data file, its frame is kept", command.miId);
    }
  }
  // Has to precede EndDeferredWrite: the frames are noted with the very write that carries their
  // changes, and that is what JournalHoldsFrame finds after a stop.
  cpDataFile->AddFramesOfNextWrite(frames);
  const VELKORERR written = cpDataFile->EndDeferredWrite();
  cpDataFile->ReleaseUpdateLock();
  if (otherRace) LogSystem("CCourseDataStorage: %u commands were queued for another race, their frames are kept", otherRace);
  // Added to those still there from an earlier write that is pending.
  ciAppliedFrames.insert(ciAppliedFrames.end(), applied.begin(), applied.end());
  if (written == VELKORERR_Success || cpDataFile->GetWriteFilePending()) {
    // A pending write is tried again before each read; the frames go once it is on disk.
    DeleteDurableFrames();
  } else {
    // The file on disk was not understood: nothing is written over it, so the frames stay.
    for (uint32_t id : ciAppliedFrames) ciLeftOverFrames[id] = RaceOfFrame(id);
    LogSystem("CCourseDataStorage: %u commands could not be written, their frames are kept",
              static_cast<unsigned>(ciAppliedFrames.size()));
    // They are left-over frames now and must not be retired by a later DeleteDurableFrames.
    ciAppliedFrames.clear();
  }
  if (notify) Notify(1);
}

// Tells whether the data file already has the passing that a replayed command would add, comparing
// decoder time, decoder index, transponder and loop.
bool CCourseDataStorage::HoldsPassingOf(const CDataStorageCommand& aCommand) {
  CTransponderInfo probe(0);
  char id[sizeof aCommand.mszText];
  memcpy(id, aCommand.mszText, sizeof id);
  id[sizeof id - 1] = 0;
  // Compared as the data file stores it.
  char stored[20];
  RaceNormaliseTransponderId(stored, sizeof stored, id);
  // The values go through the setters of a real record, so they are compared in the form a stored
  // passing has, including any shortening.
  probe.SetTransponderName(stored);
  char loop[sizeof aCommand.mszBclNum];
  memcpy(loop, aCommand.mszBclNum, sizeof loop);
  loop[sizeof loop - 1] = 0;
  probe.SetBclNum(loop);
  mylist<CDataFileElement>* list = cpDataFile->GetElements();
  // Searched from the end, because new records come there and a replayed passing is most likely a
  // recent one.
  for (auto it = list->rbegin(); it != list->rend(); --it) {
    CTransponderInfo* info = dynamic_cast<CTransponderInfo*>(*it);
    // A passing added by hand is no match even if its other values agree.
    if (info && info->ciManuallyAdd == 0 &&
        info->cDiscontinuousDecoderTime == static_cast<uint64_t>(aCommand.mi64Time) &&
        info->ciDecoderIndex == aCommand.miDecoderIndex && !strcmp(info->GetTransponderName(), probe.GetTransponderName()) &&
        !strcmp(info->GetBclNum(), probe.GetBclNum()))
      return true;
  }
  return false;
}

// Turns a command into the matching call on the data file. The caller must have begun the deferred
// write, and it keeps the frame when this gives anything but success.
VELKORERR CCourseDataStorage::ApplyCommand(const CDataStorageCommand& aCommand) {
  // A copy, because the texts are ended by force here and the command itself is const.
  CDataStorageCommand c = aCommand;
  Terminate(c.mszText);
  Terminate(c.mszBclNum);
  Terminate(c.mszG3GPSString);
  Terminate(c.mszGPSQOrTranspType);
  const int64_t t = c.mi64Time;
  const uint64_t real = static_cast<uint64_t>(c.mi64Time);
  CDataFile* f = cpDataFile;
  switch (c.miCommand) {
    case DataStorageCmd_AddEventRaceStart: return f->AddEventRaceStart(t);
    case DataStorageCmd_RemoveEventRaceStart: return f->RemoveEventRaceStart(real);
    case DataStorageCmd_AddEventRaceStop: return f->AddEventRaceStop(t);
    case DataStorageCmd_RemoveEventRaceStop: return f->RemoveEventRaceStop(real);
    case DataStorageCmd_AddEventComment: return f->AddEventComment(t, c.mszText);
    case DataStorageCmd_RemoveEventComment: return f->RemoveEventComment(real);
    case DataStorageCmd_AddPassage: return f->AddPassage(t, c.mszText, c.miPassageKind);
    case DataStorageCmd_RemovePassage: return f->RemovePassage(real, c.mszText);
    case DataStorageCmd_AddStand: return f->AddStand(t, c.mszText);
    case DataStorageCmd_RemoveStand: return f->RemoveStand(real, c.mszText);
    case DataStorageCmd_AddEventLastLap: return f->AddEventLastLap(t);
    case DataStorageCmd_RemoveEventLastLap: return f->RemoveEventLastLap(real);
    case DataStorageCmd_AddEventXXXFlag: return f->AddEventXXXFlag(t, c.mszText);
    case DataStorageCmd_RemoveEventXXXFlag: return f->RemoveEventXXXFlag(real, c.mszText);
    case DataStorageCmd_ModifyTransponderSetFinisher: return f->ModifyTransponderSetFinisher(real, c.mszText);
    case DataStorageCmd_ModifyTransponderUnsetFinisher: return f->ModifyTransponderUnsetFinisher(real, c.mszText);
    case DataStorageCmd_ModifyTransponderSetIgnored: return f->ModifyTransponderSetIgnored(real, c.mszText);
    case DataStorageCmd_ModifyTransponderSetIgnoredFrom: return f->ModifyTransponderSetIgnoredFrom(real, c.mszText);
    case DataStorageCmd_ModifyTransponderUnsetIgnored: return f->ModifyTransponderUnsetIgnored(real, c.mszText);
    case DataStorageCmd_ModifyTransponderSetUnignored: return f->ModifyTransponderSetUnignored(real, c.mszText);
    case DataStorageCmd_AddEventDecoderStart: return f->AddEventDecoderStart(c.miDecoderIndex);
    case DataStorageCmd_AddEventDecoderRestart: return f->AddEventDecoderRestart(c.miDecoderIndex);
    case DataStorageCmd_AddEventDecoderStop: return f->AddEventDecoderStop(c.miDecoderIndex);
    case DataStorageCmd_AddEventLoopPower: return f->AddEventLoopPower(t, c.mszText);
    case DataStorageCmd_AddTransponder:
      return f->AddTransponder(real, c.mszText, c.miDecoderIndex, c.mszBclNum, c.mucBclQuality, c.mucHits, c.mucBatt,
                               c.mszG3GPSString, c.mbCheckReplay, c.mszGPSQOrTranspType);
    default:
      VELKOR_ASSERT_FAILED("0");
      // An unknown command counts as applied, so its frame is retired instead of coming back at
      // each start.
      return VELKORERR_Success;
  }
}

// Only moves the numbers to the list that UnlinkFrames empties; no file is touched while the
// semaphore is held. Nothing moves while a write is pending, because the frames are then the only
// copy on the disk.
void CCourseDataStorage::DeleteDurableFrames() {
  if (ciAppliedFrames.empty() || !cpDataFile || cpDataFile->GetWriteFilePending()) return;
  std::lock_guard<std::mutex> lock(ciFramesToDeleteMutex);
  ciFramesToDelete.insert(ciFramesToDelete.end(), ciAppliedFrames.begin(), ciAppliedFrames.end());
  ciAppliedFrames.clear();
}

void CCourseDataStorage::UnlinkFrames() {
  std::vector<uint32_t> frames;
  {
    std::lock_guard<std::mutex> lock(ciFramesToDeleteMutex);
    // The swap empties the shared list at once, so the slow renames run without the mutex and no
    // number is handled twice.
    frames.swap(ciFramesToDelete);
  }
  // Nobody else opens a frame of ours, and no flush: a frame that comes back after a power cut is
  // found in the race's journal and not applied again.
  for (uint32_t id : frames) RetireFrame(FramePath(id));
}

// Gives up a write that still fails: the frames become left-over ones again, and the pending write
// is dropped. Call it after the last WriteFile and DeleteDurableFrames; with nothing pending it
// does nothing.
void CCourseDataStorage::LetGoOfPendingDataFile() {
  if (!cpDataFile || !cpDataFile->GetWriteFilePending()) return;
  for (uint32_t id : ciAppliedFrames) ciLeftOverFrames[id] = RaceOfFrame(id);
  LogSystem("CCourseDataStorage: %u commands of %s not on disk, their frames are kept",
            static_cast<unsigned>(ciAppliedFrames.size()), cpDataFileWatch->miszFileName);
  ciAppliedFrames.clear();
  cpDataFile->DropPendingWrite();
}

// ---- left-over frames

std::string CCourseDataStorage::RaceOfFrame(uint32_t aiNumber) const {
  // The keys are the first numbers of ranges, so the range wanted is the one before the first key
  // beyond the number. With keys 1 and 41, frame 40 belongs to the first and 41 to the second; a
  // number below the first key has no known race.
  auto it = ciFrameRaces.upper_bound(aiNumber);
  if (it == ciFrameRaces.begin()) return "";
  --it;
  return it->second;
}

bool CCourseDataStorage::ReadRaceRecord() {
  const std::string path = std::string(ciszWorkingDirectory) + kRaceRecordName;
  // A write of this record that was stopped midway is dealt with before the file is read.
  CSecureFileWrite(path.c_str(), false).CheckOldAbortedWriteProcess(0);
  CBuffer* content = nullptr;
  if (CFileSystem::FileReadFullBuffer(path.c_str(), &content) != VELKORERR_Success || !content) {
    delete content;
    return false;
  }
  std::string text(reinterpret_cast<const char*>(content->GetBuffer() ? content->GetBuffer() : (const unsigned char*)""),
                   content->GetUsefulLength());
  delete content;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The first semicolon separates number and path, so the path itself may contain more of them.
    const size_t semicolon = line.find(';');
    if (semicolon == std::string::npos) continue;
    const uint32_t first = static_cast<uint32_t>(strtoul(line.c_str(), nullptr, 10));
    // Reading stops at the semicolon, and a line without a number gives 0, which no frame has.
    if (first == 0) continue;
    ciFrameRaces[first] = line.substr(semicolon + 1);
  }
  return true;
}

// Also shortens ciFrameRaces itself, so that memory and file stay alike and the record does not
// grow with each change of race.
bool CCourseDataStorage::WriteRaceRecord() {
  // Only the ranges that still hold a frame on disk, and the current one, are kept.
  std::set<uint32_t> needed;
  // The last range is kept even without frames, as the next number falls into it.
  if (!ciFrameRaces.empty()) needed.insert(ciFrameRaces.rbegin()->first);
  auto keepRangeOf = [&](uint32_t aiNumber) {
    auto it = ciFrameRaces.upper_bound(aiNumber);
    if (it != ciFrameRaces.begin()) needed.insert((--it)->first);
  };
  for (const auto& frame : ciLeftOverFrames) keepRangeOf(frame.first);
  for (uint32_t id : ciAppliedFrames) keepRangeOf(id);
  // Commands still queued were numbered up to the last number.
  if (cpQueue->Count()) {
    // The queue is not looked into here, so any range may have a command waiting and none is
    // dropped.
    for (const auto& range : ciFrameRaces) needed.insert(range.first);
  }
  std::string text;
  for (auto it = ciFrameRaces.begin(); it != ciFrameRaces.end();) {
    if (!needed.count(it->first)) {
      it = ciFrameRaces.erase(it);
      continue;
    }
    text += std::to_string(it->first) + ";" + it->second + "\r\n";
    ++it;
  }
  CBuffer* buffer = new CBuffer(0);
  buffer->Append(reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned>(text.size()), true, 500);
  const std::string path = std::string(ciszWorkingDirectory) + kRaceRecordName;
  const VELKORERR written = CSecureFileWrite(path.c_str(), false).Write(buffer, kFrameWriteTimeoutMs);
  if (written != VELKORERR_Success) LogSystem("CCourseDataStorage: cannot write %s", path.c_str());
  return written == VELKORERR_Success;
}

// Runs once, in the constructor, before anything is pushed. The race record comes first because
// RaceOfFrame needs its ranges; frames that were not saved whole are removed next, and the others
// become left-over frames.
void CCourseDataStorage::ReplayScan() {
  ReadRaceRecord();
  // Collects the names and closes the directory before anything is deleted, since removing files
  // during a listing can upset it.
  auto listNames = [&]() {
    std::vector<std::string> names;
    void* directory = nullptr;
    if (CFileSystem::DirOpen(ciszWorkingDirectory, &directory) != VELKORERR_Success) return names;
    char name[300];
    while (CFileSystem::DirEnum(directory, name, sizeof name) == VELKORERR_Success) names.push_back(name);
    CFileSystem::DirClose(&directory);
    return names;
  };
  // A frame beside companions of the crash-safe writer (left by earlier versions), or not whole,
  // was never saved: its push answered a failure or never answered, so it is not applied.
  std::set<uint32_t> unsaved;
  for (const std::string& name : listNames()) {
    uint32_t number = 0;
    size_t length = 0;
    if (!ParseFrameName(name.c_str(), false, &number, &length)) continue;
    // "frame.12.lock" marks 12 as unsaved, and so does a "frame.12" of another size than the
    // command struct. Changing that struct's size therefore drops frames still waiting on the
    // disk.
    if (name[length] == '.' ||
        (name[length] == 0 && CFileSystem::FileGetSize(FramePath(number).c_str()) != sizeof(CDataStorageCommand)))
      unsaved.insert(number);
  }
  for (uint32_t number : unsaved) {
    LogSystem("CCourseDataStorage: frame %u was never saved whole, it is removed", number);
    const std::string frame = FramePath(number);
    for (const char* suffix : {"", ".A.tmp", ".A.tmp.lock", ".B.old", ".B.old.lock", ".lock"})
      unlink((frame + suffix).c_str());
  }
  // Flushed so that the removed frames do not come back after a power cut.
  if (!unsaved.empty()) CFileSystem::DirSync(ciszWorkingDirectory);
  // Listed again, because the first listing still has the names just removed. Only exact frame
  // names count this time.
  for (const std::string& name : listNames()) {
    uint32_t number = 0;
    if (!ParseFrameName(name.c_str(), true, &number, nullptr)) continue;
    if (!CFileSystem::FileExists(FramePath(number).c_str())) continue;
    // The highest number found becomes the last one, so the first push gets the number after it
    // and meets no name in use.
    if (number > ciLastCommandId) ciLastCommandId = number;
    ciLeftOverFrames[number] = RaceOfFrame(number);
  }
  // Numbering goes on after the last frame on disk, so ranges of an earlier run that start beyond it
  // would claim this run's new frames for their race.
  const auto stale = ciFrameRaces.upper_bound(ciLastCommandId);
  if (stale != ciFrameRaces.end()) {
    ciFrameRaces.erase(stale, ciFrameRaces.end());
    WriteRaceRecord();
  }
}

// The caller holds the semaphore and has already raised the generation and created the data file.
void CCourseDataStorage::QueueLeftOverFramesOf(const std::string& aRacePath) {
  unsigned others = 0;
  for (auto it = ciLeftOverFrames.begin(); it != ciLeftOverFrames.end();) {
    const uint32_t number = it->first;
    // Frames of no known race (left by an earlier version) go to the first race restored.
    const bool mine = it->second == aRacePath || (it->second.empty() && !cibUnboundFramesGiven);
    if (!mine) {
      ++others;
      ++it;
      continue;
    }
    // Taken off the list before it is read, so an unreadable frame is not tried again in this run;
    // its file stays on the disk.
    it = ciLeftOverFrames.erase(it);
    LogSystem("Found old non written frame '%d' => reload it", static_cast<int>(number));
    CBuffer* content = nullptr;
    CDataStorageCommand command;
    struct stat frame;
    // The modification time and inode are read here to rebuild the stamp given at the push.
    // Copying or rewriting a frame file by hand would change it, and the journal would no longer
    // recognise it.
    if (stat(FramePath(number).c_str(), &frame) != 0 ||
        CFileSystem::FileReadFullBuffer(FramePath(number).c_str(), &content) != VELKORERR_Success || !content ||
        !ParseFrame(content->GetBuffer(), content->GetUsefulLength(), number, &command)) {
      delete content;
      LogSystem("Error reading file ! This frame will not be replayed");
      continue;
    }
    delete content;
    // The true marks the command as replayed, which makes ProcessStoredCommands check whether its
    // change is already in the file.
    CQueuedCommand* queued = new CQueuedCommand{command, ciQueueRaceGeneration, true, FrameStamp(frame)};
    // Waiting for room would not help: the queue is emptied under the semaphore that is held here.
    if (cpQueue->Write(queued, 0) != VELKORERR_Success) LogSystem("Commands fifo full ! This frame will not be replayed");
  }
  // Set after the loop, so that all frames without a known race go to the same one, and later
  // selections leave such frames alone.
  cibUnboundFramesGiven = true;
  if (others) LogSystem("CCourseDataStorage: %u left-over frames belong to other races, kept on disk until selected", others);
}
