// A race's data file ("data.csv"): its records in memory, ordered by real time, read incrementally
// when the file changes on disk and written after each change: its changed end through a journal,
// or whole through the crash-safe writer.
//
// A file that exists but was not read and understood (held past the time-out, unreadable, foreign
// or of a newer version) is never overwritten: its records in memory stay as they were, the edits
// are refused and nothing is written until a read succeeds. A file that does not exist is an empty
// race.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "DataFileElements.h"
#include "VelkorLog.h"
#include "cppMutex.h"
#include "mylist.h"

class CSecureFileWrite;

// Test seam: the identity of the machine's current start that the journal compares with the one it
// was begun under ("" restores the system's).
void DataFileJournalSetBootId(const char* aiszBootId);

// Owner of the record list: deletes the records with itself.
class CDataFileLists {
 public:
  CDataFileLists();
  CDataFileLists(const CDataFileLists&) = delete;
  CDataFileLists& operator=(const CDataFileLists&) = delete;
  virtual ~CDataFileLists();

  mylist<CDataFileElement> ciElements;
};

class CDataFile {
 public:
  // Signature markers: not read yet, and read while the file did not exist.
  static constexpr uint64_t SignatureNotReadYet = ~0ull - 1;
  static constexpr uint64_t SignatureAbsent = ~0ull;
  // Header of every file written.
  static constexpr unsigned WrittenVersion = 5;

  explicit CDataFile(const char* aiszPath);
  CDataFile(const CDataFile&) = delete;
  CDataFile& operator=(const CDataFile&) = delete;
  virtual ~CDataFile();
  virtual void EnableWrite(bool aibEnable);

  // 0 read (or nothing left to read); 2 unchanged since the last read or write, or absent;
  // 1 not read (held past the time-out, unreadable, unrecognised, unsupported version) or a pending
  // write that still fails.
  VELKORERR ReadFile();
  // Writes the records: only the lines from the first change on when the file on disk is the one
  // this object last wrote or read, else the whole file through the crash-safe writer. The changed
  // lines are flushed once, as a record appended to the journal "%s.journal", then written in
  // place without a flush; a read or write of any program after a kill or a power cut plays the
  // records the file may lack, so it holds the old or the new lines, never a torn one.
  // With re-read the stored signature stays, so the next ReadFile reads
  // the file back and recomputes every relative time. 0, or the failure (pending or refused).
  VELKORERR WriteFile(bool aibReRead);

  // Between the two calls the edits change the records only; the end writes the file once, with
  // re-read when any of them asked for it. 0 when nothing was to be written.
  void BeginDeferredWrite();
  VELKORERR EndDeferredWrite();
  // Advisory lock of the file's read-apply-write cycle, shared by every program on the same tree
  // (the companion "%s.update.lock"). 0 held; 2 another holder kept it past the time-out; 1 it cannot
  // be made (no directory): the caller goes on without it.
  VELKORERR ObtainUpdateLock(unsigned aiTimeoutMs);
  void ReleaseUpdateLock();
  // With the update lock held: completes a write that a program stopped part way.
  void CompleteInterruptedWrite();
  bool HoldsUpdateLock() const { return cpUpdateLock != nullptr; }
  // Lowest position of the record list changed (records inserted, removed, given a new index) since
  // the last call, UINT32_MAX when none; the call starts a new count.
  uint32_t TakeFirstChangedPosition();
  // Whether the list changed since the position was last taken.
  bool HasChangesPending() const { return ciFirstChangedPosition != UINT32_MAX; }
  // The real time that the records' relative times count from.
  uint64_t GetRelativeTimesReference() { return GetAbsoluteReferenceTime(); }

  // For readers that hold the storage's semaphore or the element mutex.
  mylist<CDataFileElement>* GetElements() { return &cpLists->ciElements; }
  uint64_t GetFileSignature() const { return ciFileSignature; }
  uint32_t GetFreeIndex() const { return ciFreeIndex; }
  // True once a read has understood the file (or found it absent), until a read fails.
  bool GetHasReadFileAtLeastOnce() const { return cibHasReadFileAtLeastOnce; }
  // True while the file on disk was not understood: nothing is written over it.
  bool GetWriteRefused() const { return cibWriteRefused; }
  bool GetWriteFilePending() const { return cibWriteFilePending; }
  // Pending-command frames (number, stamp) whose change the next write carries: the journal keeps
  // them with its lines, so that a frame left on disk after a stop is known to be in the file.
  void AddFramesOfNextWrite(const std::vector<std::pair<uint32_t, uint64_t>>& aFrames) {
    ciFramesOfNextWrite.insert(ciFramesOfNextWrite.end(), aFrames.begin(), aFrames.end());
  }
  // Whether the journal found at this object's first read holds that frame's change.
  bool JournalHoldsFrame(uint32_t aiNumber, uint64_t aiStamp) const {
    return ciJournalFrames.count(std::make_pair(aiNumber, aiStamp)) != 0;
  }
  // The owner keeps the changes of the pending write elsewhere (and applies them again later):
  // this object no longer writes them, not even when it is deleted.
  void DropPendingWrite() {
    cibWriteFilePending = false;
    cibWriteEnabled = false;
  }
  unsigned GetVersion() const { return ciVersion; }
  const char* GetPath() const { return ciszPath; }
  void SetHasRealTimeMS(bool aibHasRealTime) { cibHasRealTimeMS = aibHasRealTime; }
  // Real time of the team's last stand entry, 86400000 when none. Takes no lock.
  uint64_t ADV_SearchLastStandEnteringFromTeamNumber(int aiTeamNumber);

  // Edits: each takes the element mutex, changes the list, rewrites the file and returns 0; an edit
  // while the file is not understood changes nothing and returns 1. Add operations take a time
  // relative to the reference record (-1: now); remove and modify operations the record's real time.
  VELKORERR AddEventRaceStart(int64_t aiRelativeTimeMS);
  VELKORERR RemoveEventRaceStart(uint64_t aiRealTimeMS);
  VELKORERR AddEventRaceStop(int64_t aiRelativeTimeMS);
  VELKORERR RemoveEventRaceStop(uint64_t aiRealTimeMS);
  VELKORERR AddEventLastLap(int64_t aiRelativeTimeMS);
  VELKORERR RemoveEventLastLap(uint64_t aiRealTimeMS);
  VELKORERR AddEventComment(int64_t aiRelativeTimeMS, const char* aiszComment);
  VELKORERR RemoveEventComment(uint64_t aiRealTimeMS);
  VELKORERR AddEventLoopPower(int64_t aiRelativeTimeMS, const char* aiszText);
  VELKORERR AddEventXXXFlag(int64_t aiRelativeTimeMS, const char* aiszFlagName);
  VELKORERR RemoveEventXXXFlag(uint64_t aiRealTimeMS, const char* aiszFlagName);
  VELKORERR AddEventDecoderStart(uint32_t aiDecoderIndex);
  VELKORERR AddEventDecoderRestart(uint32_t aiDecoderIndex);
  VELKORERR AddEventDecoderStop(uint32_t aiDecoderIndex);
  VELKORERR AddPassage(int64_t aiRelativeTimeMS, const char* aiszTransponderId, int aiPassageKind);
  VELKORERR RemovePassage(uint64_t aiRealTimeMS, const char* aiszTransponderId);
  VELKORERR AddStand(int64_t aiRelativeTimeMS, const char* aiszTeamNumber);
  VELKORERR RemoveStand(uint64_t aiRealTimeMS, const char* aiszTeamNumber);
  VELKORERR ModifyTransponderSetIgnored(uint64_t aiRealTimeMS, const char* aiszTransponderId);
  VELKORERR ModifyTransponderSetIgnoredFrom(uint64_t aiRealTimeMS, const char* aiszTransponderId);
  VELKORERR ModifyTransponderUnsetIgnored(uint64_t aiRealTimeMS, const char* aiszTransponderId);
  VELKORERR ModifyTransponderSetUnignored(uint64_t aiRealTimeMS, const char* aiszTransponderId);
  VELKORERR ModifyTransponderSetFinisher(uint64_t aiRealTimeMS, const char* aiszTransponderId);
  VELKORERR ModifyTransponderUnsetFinisher(uint64_t aiRealTimeMS, const char* aiszTransponderId);
  VELKORERR AddTransponder(uint64_t aiDecoderTimeMS, const char* aiszTransponderId, uint32_t aiDecoderIndex,
                           const char* aiszBclNum, uint8_t aiBclQuality, uint8_t aiHits, uint8_t aiBatt,
                           const char* aiszG3GPSTime, bool aibCheckReplay, const char* aiszGPSQOrTranspType);

 private:
  uint64_t GetAbsoluteReferenceTime();
  uint64_t GetLastElementTime();
  uint64_t GetAbsoluteTimeFromRelative(int64_t aiRelativeTimeMS);
  void ChangeReference_FirstElement(CDataFileElement* apElement);
  bool BeforeWrite_PushBackOrdered(CDataFileElement* apElement);
  CTransponderInfo* GetTransponderFromTimeAndName(uint64_t aiRealTimeMS, const char* aiszTransponderId,
                                                 uint32_t* aoPosition = nullptr);

  VELKORERR AddEvent(int64_t aiRelativeTimeMS, const char* aiszName, const char* aiszExtraData);
  VELKORERR RemoveEvent(uint64_t aiRealTimeMS, const char* aiszName);
  VELKORERR AddDecoderEvent(const char* aiszName, uint32_t aiDecoderIndex);
  // aiField: the passing's field to set (ciIgnore or ciFinisher).
  VELKORERR ModifyTransponder(uint64_t aiRealTimeMS, const char* aiszTransponderId, int32_t CTransponderInfo::*aiField,
                              int32_t aiValue);
  // True (and a log line) when the edit must not run: the file on disk was not understood.
  bool EditRefused(const char* aiszEdit);

  // The record's line (and every line after it) differs from the file on disk.
  void NoteDirty(const CDataFileElement* apElement) {
    if (apElement && apElement->ciFileOffset < ciDirtyFrom) ciDirtyFrom = apElement->ciFileOffset;
  }
  std::string BuildHeader() const;
  VELKORERR WriteWhole(bool aibReRead);
  // 0 written; 1 not possible (the file unchanged, the whole write follows); 2 failed part way
  // (the journal completes it at the next read or write).
  VELKORERR WriteSuffix(bool aibReRead);
  // The lines written from aiStart on are the file's end now.
  void PlaceWrittenLines(const std::vector<std::pair<CDataFileElement*, uint64_t>>& aPlaced, uint64_t aiStart,
                         uint64_t aiLength, bool aibReRead);
  // Plays the journal's records that the file may lack, or drops a journal that is not the
  // file's; the update lock is held. False when records are left that the file could not take.
  bool RecoverJournal();
  // Appends to a journal just started (its state) a record of no lines naming those frames.
  void AppendFramesRecord(int aiFd, void* apState, const std::vector<unsigned char>& aFrames);
  // Before any other write of the file: its records are played and flushed, and never played again.
  VELKORERR RetireJournal();
  void NoteChangeAt(uint32_t aiPosition) {
    if (aiPosition < ciFirstChangedPosition) ciFirstChangedPosition = aiPosition;
  }
  void DropAllElements();
  void ClearReferences();
  void UpdateReferencesFrom(CDataFileElement* apElement);
  void RecomputeRelativeTimes();
  VELKORERR ReadFileLocked();
  // Parses the text of a whole file into the list, keeping the records still in step. With the
  // start of the file's bytes, notes where each record's line stands and from where the lines
  // differ from what a write would make; returns the offset of the first record line (the end of
  // the file when none).
  uint64_t ReadLines(char* aiszText, unsigned aiVersion, mylist<CDataFileElement>::iterator aiCursor,
                     const char* aiBase);
  // Marks the file as not understood: records kept, nothing written until a read succeeds.
  void RefuseWrites(uint64_t aiSeenSignature);

  char ciszPath[260];
 public:
  // The last whole-file write failed and is to be done again.
  bool cibWriteFilePending;

 private:
  bool cibHasReadFileAtLeastOnce;
  CSecureFileWrite* cpSecureWrite;
  bool cibHasRealTimeMS;
  bool cibWriteEnabled;
  uint64_t ciFileSignature;
  unsigned ciVersion;
  CDataFileLists* cpLists;
  CcppMutex ciElementsReadWriteMutex;
  CDataFileElement* cpFirstElement;
  CCourseEvent* cpDecoderStartEvent;
  CCourseEvent* cpRaceStartEvent;
  uint32_t ciFreeIndex;
  bool cibWriteRefused;
  // Signature of the file last refused, so that an unchanged refused file is not logged again.
  uint64_t ciRefusedSignature;
  bool cibDeferWrite;
  bool cibDeferredWriteWanted;
  bool cibDeferredReRead;
  void* cpUpdateLock;
  char ciszUpdateLockPath[280];
  uint32_t ciFirstChangedPosition;
  // Real time from which the relative times were last counted: when it moves, every record's relative
  // time changed, and so did what was worked out from them.
  uint64_t ciRelativeTimesReference = 0;
  // The file on disk as this object last wrote or read it: its header, size and signature; the lines
  // from ciDirtyFrom on no longer match the records.
  bool cibDiskImageValid;
  std::string ciDiskHeader;
  uint64_t ciDiskSize;
  uint64_t ciDiskSignature;
  uint64_t ciDirtyFrom;
  char ciszJournalPath[280];
  std::vector<std::pair<uint32_t, uint64_t>> ciFramesOfNextWrite;
  bool cibJournalFramesRead = false;
  std::set<std::pair<uint32_t, uint64_t>> ciJournalFrames;
};
