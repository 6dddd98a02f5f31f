// Crash-safe replacement of a file's whole content: after a crash or a power cut at any moment, the
// start-up recovery leaves either the complete old or the complete new content in the target.
// The new content goes to "%s.A.tmp" first (guarded by "%s.A.tmp.lock"), the old one optionally to
// "%s.B.old" (guarded by "%s.B.old.lock"), then "%s.A.tmp" is copied over the target. "%s.lock" is
// held by the writer for the whole write, so that writers of one target (in any program) and the
// recovery never interleave; its size tells whether the target may be half copied (1: the copy over
// the target has begun and not ended) or is whole (0). Each step is flushed to the disk before the
// lock guarding it goes.
// A write that finds an unfinished installation (a complete "%s.A.tmp" left by a failure or a crash)
// finishes it before it writes its own temporary file, so the only complete version is never lost.
#pragma once

#include "VelkorLog.h"

class CBuffer;

class CSecureFileWrite {
 private:
  // Installs "%s.A.tmp" as the target; the caller holds "%s.lock".
  virtual VELKORERR WriteFromTMP(unsigned timeoutMs);

 public:
  CSecureFileWrite(const char* path, bool keepOld);
  CSecureFileWrite(const CSecureFileWrite& other);
  CSecureFileWrite& operator=(const CSecureFileWrite& other);
  virtual ~CSecureFileWrite();

  // Start-up recovery of an interrupted write: 2 when nothing was left to finish (or another writer
  // holds the target right now), otherwise the installation's result.
  virtual VELKORERR CheckOldAbortedWriteProcess(unsigned timeoutMs);
  // Takes the buffer (deleted on every path) and installs its useful bytes as the new content:
  // 0 installed; 2 a lock or the temporary file held past the time-out; 1 or 3 the temporary file
  // could not be written (nothing / part of it); 1 the installation failed (the recovery ends it), or
  // an unfinished earlier one could not be finished (then nothing new is written).
  virtual VELKORERR Write(CBuffer* buffer, unsigned timeoutMs);

 private:
  VELKORERR CopySynced(const char* from, const char* to, unsigned timeoutMs, const char* chunkPoint,
                       bool* touched);
  VELKORERR CopyOpenSynced(void** source, const char* to, unsigned timeoutMs, const char* chunkPoint,
                           bool* touched);
  void Step(const char* point, const char* path);
  VELKORERR InstallTMPAndUnlock(unsigned timeoutMs);
  VELKORERR FinishLeftovers(unsigned timeoutMs, bool* installed);
  VELKORERR MarkLock(bool installing);
  void ReleaseLock();

  char ciszFilePath[260];
  bool cibKeepOld;
  char ciszTmpLockName[260];
  char ciszTmpName[260];
  char ciszOldName[260];
  char ciszOldLockName[260];
  char ciszLockName[260];
  char ciszDirectory[260];
  // Only during a call: the held "%s.lock", and whether the target may be half copied (then it is
  // never taken for a backup).
  void* cpHeldLock = nullptr;
  bool cibTargetSuspect = false;
};
