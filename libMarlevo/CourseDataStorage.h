// The course manager's view of the selected meeting and race on disk: the race's data file, the
// meeting's names file, the race's "race.conf", the running results and passing statuses, and the
// queue of pending storage commands. Its monitor thread watches the files, brings the statuses up
// to date, notifies its owner and applies the queued commands.
//
// Pending commands are saved as "frame.<number>" files until the data file that holds their change
// is on disk. A storage that replays (the Recorder's) keeps them in its working directory with a
// record of the race each number range belongs to ("frames.race"), and replays a left-over frame only
// into its own race; the others keep theirs in a directory of their own there (".frames-<program>/").
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "CFifo.h"
#include "CThread.h"
#include "DataFile.h"
#include "DataStorageCommand.h"
#include "NamesFile.h"
#include "ResultsComputing.h"
#include "cppMutex.h"

typedef VELKORERR (*CCourseDataStorageCallback)(void* apUserData, unsigned aiCode, void* apData);

// Status cache of the passing rules.
struct CachedData_t {
  CTransponderInfo* mpFinisher;
  bool mbRaceStarted;
  uint64_t mi64RaceStartTime;
  bool mbLastLap;
  int32_t miLastLapLeaderLaps;
};

struct CCourseDataStorageWatch {
  char miszFileName[260];
  uint64_t miSignature;
};

// A queued command with the race it was pushed for and whether it comes from a left-over frame, in
// one block: a pass reads a hundred of them straight after they were pushed.
struct CQueuedCommand {
  CDataStorageCommand mCommand;
  uint32_t miGeneration;
  bool mbReplayed;
  // Identity of its frame file on disk (inode and modification time): its number alone may have
  // been used by an earlier run.
  uint64_t miFrameStamp;
};

class CCourseDataStorage : public CThread {
 public:
  static constexpr unsigned QueueSize = 150;
  static constexpr uint64_t NoSignature = ~0ull;

  CCourseDataStorage(const char* aiszWorkingDirectory, bool aibEnableReloadLostFrames);
  ~CCourseDataStorage() override;

  virtual VELKORERR Open();
  virtual VELKORERR Close();
  virtual bool IsOpen();
  virtual VELKORERR Release();
  virtual CDataFile* GetDataFile();
  virtual CNamesFile* GetNamesFile();
  virtual VELKORERR SetDataFile(const char* aiszPath);
  virtual VELKORERR SetNamesAssociationFile(const char* aiszPath);
  virtual VELKORERR SetConfigFile(const char* aiszPath);
  virtual VELKORERR SetCallbackFunction(CCourseDataStorageCallback apFunction, void* apUserData);
  virtual VELKORERR SetReadMMCState(int aiState);
  virtual bool GetRaceStarted();
  // Numbers the command, saves it durably as a new frame file and queues it for the current race.
  // 0 when saved and queued; otherwise a failure, and nothing of the command is left on disk.
  virtual VELKORERR PushDataFile(CDataStorageCommand aCommand, bool aibWait);
  // The command held by a frame file's bytes, when they are one this system writes (312 bytes, the
  // number of its name, texts ended within their fields, a replay check of 0 or 1).
  static bool ParseFrame(const unsigned char* apBytes, size_t aiLength, uint32_t aiNumber,
                         CDataStorageCommand* aoCommand);

  // For holders of the semaphore only.
  CResultsComputing* GetResults() { return cpResults; }
  int32_t GetStorageVersion() const { return ciStorageVersion; }
  int32_t GetMinimumLapTime() const { return ciMinimumLapTime; }
  // Grows whenever the status pass may have changed a record it had already processed (it starts
  // again from the head, or a passing turns an earlier one into a duplicate): results taken from the
  // processed records stay right while it stays, and only the records processed since need taking in.
  uint64_t GetResultsEpoch() const { return ciResultsEpoch; }
  // The records of the data file, from the head, whose status is worked out.
  size_t GetStatusProcessedCount() const { return ciCrossLoaded.size(); }
  VELKORERR ObtainExternalAccessSemaphore(bool aibGiveUp, unsigned aiTimeoutMs);
  void ReleaseExternalAccessSemaphore();
  void GetFirstAndLastG3GPSString(char* aoFirst, char* aoLast);

  // One monitor pass on the caller's thread, for owners that drive a closed storage themselves.
  void RunOnePass();
  // Directory where this storage writes its frame files.
  const char* GetFramesDirectory() const { return ciszFramesDirectory; }
  unsigned GetQueuedCount() { return cpQueue->Count(); }

  // The status of one record in list order (the passing rules); public for the result displays'
  // tests, used by the status pass.
  void CrossLoadAllData_AddElement(CDataFileElement* apElement, CachedData_t* apCache);

 private:
  static VELKORERR SmonitorTaskEntryPoint(IThread* apThread, void* apArgs);
  VELKORERR monitorTask();
  // Steps 2 to 8 of a pass; false when the thread was closed meanwhile (semaphore already released).
  bool MonitorPass(bool aibFromThread);
  void Notify(unsigned aiCode);
  // Whether the data file's signature on disk is that of the storage's own last write of the
  // records in memory (not another program's change).
  bool IsOwnWrite(uint64_t aiSignature);
  void ObtainInTurns();

  VELKORERR LoadNames();
  VELKORERR LoadData();
  VELKORERR LoadConfiguration();
  void CrossLoadAllData(bool aibFull);
  void InvalidateAllCacheData();
  void BuildTeamIndex();

  // Applies the queued commands of the current race in one locked read-apply-write; a command
  // queued for another race goes back to disk (its frame stays) with a log line.
  void ProcessStoredCommands();
  void ProcessStoredCommands(uint32_t aiGeneration);
  VELKORERR ApplyCommand(const CDataStorageCommand& aCommand);
  bool HoldsPassingOf(const CDataStorageCommand& aCommand);
  // Hands the frames whose change is now on disk to UnlinkFrames.
  void DeleteDurableFrames();
  // Deletes the frames handed over; called without the semaphore.
  void UnlinkFrames();
  // Spare files: files of applied frames, renamed and kept with their room for the next pushes.
  std::string TakeSpareFrame();
  std::string NewSpareFrameName();
  void GiveBackSpareFrame(const std::string& aPath);
  // The frame is no longer pending: its file becomes a spare.
  void RetireFrame(const std::string& aPath);
  // Makes the frames directory's new entries durable; pushes waiting at once share one flush.
  bool SyncFramesDirectory();
  // The data file is let go with its write still pending: its frames stay for a later replay, so
  // the file must not take those changes by itself afterwards.
  void LetGoOfPendingDataFile();

  // Frames and their races.
  std::string FramePath(uint32_t aiNumber) const;
  void ReplayScan();
  void QueueLeftOverFramesOf(const std::string& aRacePath);
  std::string RaceOfFrame(uint32_t aiNumber) const;
  bool ReadRaceRecord();
  bool WriteRaceRecord();

  void LogThrottled(uint64_t* aioLastTick, const char* aiszMessage);

  CResultsComputing* cpResults;
  CFifo<CQueuedCommand>* cpQueue;
  int32_t ciReadMMCState;
  char ciszWorkingDirectory[260];
  char ciszFramesDirectory[300];
  uint32_t ciLastCommandId;
  CcppMutex ciDataStorageCommandIDMutex;
  bool cibEnableReloadLostFrames;
  int32_t ciMinimumLapTime;
  CCourseDataStorageWatch* cpConfigFileWatch;
  CCourseDataStorageWatch* cpNamesFileWatch;
  CCourseDataStorageWatch* cpDataFileWatch;
  CNamesFile* cpNamesFile;
  CDataFile* cpDataFile;
  std::vector<uint32_t> ciCrossLoaded;
  uint64_t ciResultsEpoch = 0;
  CachedData_t* cpCache;
  CCourseDataStorageCallback cpCallback;
  void* cpCallbackUserData;
  int32_t ciStorageVersion;
  CcppSemaphore ciExternalAccessMutex;

  // The race that commands pushed now belong to (under the command-number mutex): its data path and
  // a number that changes with every data file set.
  std::string ciQueueRacePath;
  uint32_t ciQueueRaceGeneration;
  // Frames applied to the data file in memory whose write is not yet on disk.
  std::vector<uint32_t> ciAppliedFrames;
  // Frames whose change is on disk, deleted after the pass (under ciFramesToDeleteMutex).
  std::mutex ciFramesToDeleteMutex;
  std::vector<uint32_t> ciFramesToDelete;
  std::mutex ciSpareFramesMutex;
  std::vector<std::string> ciSpareFrames;
  uint64_t ciSpareFrameCounter = 0;
  // Shared flushes of the frames directory: tickets asked, tickets covered by a flush that ended,
  // tickets covered by a flush that failed, whether a flush runs.
  std::mutex ciDirectorySyncMutex;
  std::condition_variable ciDirectorySyncDone;
  uint64_t ciDirectorySyncAsked = 0;
  uint64_t ciDirectorySyncCovered = 0;
  uint64_t ciDirectorySyncFailedUpTo = 0;
  bool cibDirectorySyncRunning = false;
  // Left-over frames found at construction and not queued yet: number → race path ("" unknown).
  std::map<uint32_t, std::string> ciLeftOverFrames;
  // Race of each range of frame numbers: first number → data path.
  std::map<uint32_t, std::string> ciFrameRaces;

  // Status pass helpers: for each id, the position of its team (CNamesFile::FindTeamOfTransponder,
  // -1 none) and its last passing; the last passing of each team. One look-up per passing.
  struct IdState {
    int team = -1;
    CTransponderInfo* last = nullptr;
  };
  std::unordered_map<std::string, IdState> ciIds;
  std::vector<CTransponderInfo*> ciLastByTeam;

  std::atomic<bool> cibRaceStartedSeen{false};
  uint64_t ciLastNamesFailureLog;
  uint64_t ciLastDataFailureLog;
  uint64_t ciLastLockFailureLog;
  uint64_t ciLastWaitFirstReadLog = 0;
  bool cibUnboundFramesGiven = false;
};
