#include "CSecureFileWrite.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "CBuffer.h"
#include "CFileSystem.h"

namespace {
const unsigned kChunk = 65536;

void CloseAndDelete(void** handle, const char* path) {
  CFileSystem::FileClose(handle);
  CFileSystem::FileDelete(path);
}
}  // namespace

CSecureFileWrite::CSecureFileWrite(const char* path, bool keepOld) : cibKeepOld(keepOld) {
  ciszFilePath[0] = 0;
  const bool usable = path && *path && strlen(path) <= 248;
  VELKOR_ASSERT_TEXT(usable, "strlen(aiszFilePath) <= 248");
  if (usable) strcpy(ciszFilePath, path);
  // The path leaves room for the longest suffix (11 characters).
  const size_t length = strlen(ciszFilePath);
  auto companion = [&](char* name, const char* suffix) {
    memcpy(name, ciszFilePath, length);
    strcpy(name + length, suffix);
  };
  companion(ciszTmpLockName, ".A.tmp.lock");
  companion(ciszTmpName, ".A.tmp");
  companion(ciszOldName, ".B.old");
  companion(ciszOldLockName, ".B.old.lock");
  companion(ciszLockName, ".lock");
  // Companions live beside the target: their directory is the one to flush.
  strcpy(ciszDirectory, ".");
  const char* slash = nullptr;
  for (const char* c = ciszFilePath; *c; ++c)
    if (*c == '/' || *c == '\\') slash = c;
  if (slash) {
    const size_t directoryLength = static_cast<size_t>(slash - ciszFilePath) + 1;
    memcpy(ciszDirectory, ciszFilePath, directoryLength);
    ciszDirectory[directoryLength] = 0;
  }
}

CSecureFileWrite::CSecureFileWrite(const CSecureFileWrite& other) : cibKeepOld(other.cibKeepOld) { *this = other; }

CSecureFileWrite& CSecureFileWrite::operator=(const CSecureFileWrite& other) {
  if (this == &other) return *this;
  memcpy(ciszFilePath, other.ciszFilePath, sizeof ciszFilePath);
  cibKeepOld = other.cibKeepOld;
  memcpy(ciszTmpLockName, other.ciszTmpLockName, sizeof ciszTmpLockName);
  memcpy(ciszTmpName, other.ciszTmpName, sizeof ciszTmpName);
  memcpy(ciszOldName, other.ciszOldName, sizeof ciszOldName);
  memcpy(ciszOldLockName, other.ciszOldLockName, sizeof ciszOldLockName);
  memcpy(ciszLockName, other.ciszLockName, sizeof ciszLockName);
  memcpy(ciszDirectory, other.ciszDirectory, sizeof ciszDirectory);
  return *this;
}

CSecureFileWrite::~CSecureFileWrite() {}

void CSecureFileWrite::Step(const char* point, const char* path) { VelkorFileFaultPoint(point, path); }

// Copies and flushes the copy to the disk before returning, so that the lock guarding the copy may
// go afterwards. 0 or 1; *touched tells whether the destination was opened (and so emptied).
VELKORERR CSecureFileWrite::CopySynced(const char* from, const char* to, unsigned timeoutMs, const char* chunkPoint,
                                        bool* touched) {
  if (touched) *touched = false;
  void* source = nullptr;
  if (CFileSystem::FileOpen(from, "rb", &source, timeoutMs) != VELKORERR_Success) return VELKORERR_Failure;
  return CopyOpenSynced(&source, to, timeoutMs, chunkPoint, touched);
}

// The same from a source already open, which it closes.
VELKORERR CSecureFileWrite::CopyOpenSynced(void** source, const char* to, unsigned timeoutMs, const char* chunkPoint,
                                            bool* touched) {
  if (touched) *touched = false;
  void* target = nullptr;
  if (CFileSystem::FileOpen(to, "w+b", &target, timeoutMs) != VELKORERR_Success) {
    CFileSystem::FileClose(source);
    return VELKORERR_Failure;
  }
  if (touched) *touched = true;
  VELKORERR result = VELKORERR_Success;
  std::vector<unsigned char> chunk(kChunk);
  for (;;) {
    unsigned got = 0;
    const VELKORERR r = CFileSystem::FileRead(*source, chunk.data(), kChunk, &got);
    if (r == VELKORERR_End) break;
    unsigned written = 0;
    if (r != VELKORERR_Success || CFileSystem::FileWrite(target, chunk.data(), got, &written) != VELKORERR_Success) {
      result = VELKORERR_Failure;
      break;
    }
    Step(chunkPoint, to);
  }
  if (result == VELKORERR_Success && CFileSystem::FileSync(target) != VELKORERR_Success) result = VELKORERR_Failure;
  CFileSystem::FileClose(source);
  if (CFileSystem::FileClose(&target) != VELKORERR_Success) result = VELKORERR_Failure;
  return result;
}

// The held "%s.lock" says, by its size, whether the target may be half copied. Sizing a file needs no
// free space, so the mark is set even on a full disk.
VELKORERR CSecureFileWrite::MarkLock(bool installing) {
  if (!cpHeldLock) return VELKORERR_Failure;
  if (CFileSystem::FileTruncate(cpHeldLock, installing ? 1 : 0) != VELKORERR_Success ||
      CFileSystem::FileSync(cpHeldLock) != VELKORERR_Success)
    return VELKORERR_Failure;
  return VELKORERR_Success;
}

// Gives up the held "%s.lock". An unmarked lock tells nothing and goes; a marked one stays, because
// the installation it guards did not end and the next writer or recovery must finish it.
void CSecureFileWrite::ReleaseLock() {
  if (!cpHeldLock) return;
  if (CFileSystem::FileGetSize(cpHeldLock) == 0) {
    CloseAndDelete(&cpHeldLock, ciszLockName);
    CFileSystem::DirSync(ciszDirectory);
  } else {
    CFileSystem::FileClose(&cpHeldLock);
  }
}

VELKORERR CSecureFileWrite::WriteFromTMP(unsigned timeoutMs) {
  // Held until the copy ends: an installation never begins from a file that it then cannot read.
  void* source = nullptr;
  const VELKORERR opened = CFileSystem::FileOpen(ciszTmpName, "rb", &source, timeoutMs);
  if (opened != VELKORERR_Success) return opened == VELKORERR_Timeout ? VELKORERR_Timeout : VELKORERR_Failure;
  // The backup is taken only from a target known to be whole.
  if (cibKeepOld && !cibTargetSuspect && CFileSystem::FileExists(ciszFilePath)) {
    void* oldLock = nullptr;
    if (CFileSystem::FileOpen(ciszOldLockName, "w+b", &oldLock, timeoutMs) == VELKORERR_Success) {
      CFileSystem::DirSync(ciszDirectory);
      Step("old-lock-open", ciszOldLockName);
      bool touched = false;
      if (CopySynced(ciszFilePath, ciszOldName, timeoutMs, "old-chunk", &touched) != VELKORERR_Success) {
        LogSystem("CSecureFileWrite: Unable to copy to file %s", ciszOldName);
        // A backup that was never opened is still the whole earlier one: its lock has nothing to say.
        if (touched) {
          CFileSystem::FileClose(&oldLock);
        } else {
          CloseAndDelete(&oldLock, ciszOldLockName);
          CFileSystem::DirSync(ciszDirectory);
        }
      } else {
        CloseAndDelete(&oldLock, ciszOldLockName);
        CFileSystem::DirSync(ciszDirectory);
      }
    }
  }
  // From the first byte copied until the copy is on the disk the target may be half copied; the
  // marked lock tells the next writer or recovery so.
  if (MarkLock(true) != VELKORERR_Success) {
    CFileSystem::FileClose(&source);
    return VELKORERR_Failure;
  }
  Step("install-marked", ciszLockName);
  cibTargetSuspect = true;
  if (CopyOpenSynced(&source, ciszFilePath, timeoutMs, "install-chunk", nullptr) != VELKORERR_Success)
    return VELKORERR_Failure;
  cibTargetSuspect = false;
  CFileSystem::FileDelete(ciszTmpName);
  CFileSystem::DirSync(ciszDirectory);
  return VELKORERR_Success;
}

// Ends what an earlier write left behind; the caller holds "%s.lock". 0 when nothing is pending any
// more (*installed tells whether a complete "%s.A.tmp" was installed), otherwise the failure of that
// installation, which then stays pending.
VELKORERR CSecureFileWrite::FinishLeftovers(unsigned timeoutMs, bool* installed) {
  *installed = false;
  const bool marked = CFileSystem::FileGetSize(cpHeldLock) > 0;
  bool removed = false;
  if (CFileSystem::FileExists(ciszOldLockName)) {
    LogSystem("CSecureFileWrite(%s): Previous .OLD LOCK found => deleting", ciszFilePath);
    CFileSystem::FileDelete(ciszOldName);
    CFileSystem::FileDelete(ciszOldLockName);
    removed = true;
  }
  if (CFileSystem::FileExists(ciszTmpLockName)) {
    LogSystem("CSecureFileWrite(%s): Previous .TMP LOCK found => deleting", ciszFilePath);
    CFileSystem::FileDelete(ciszTmpName);
    CFileSystem::FileDelete(ciszTmpLockName);
    removed = true;
  }
  if (removed) CFileSystem::DirSync(ciszDirectory);
  // A "%s.A.tmp" that outlived its lock is complete. Without one, a marked lock means the copy over
  // the target had ended (the temporary file goes only after it): the target is whole.
  cibTargetSuspect = false;
  if (!CFileSystem::FileExists(ciszTmpName) || CFileSystem::FileExists(ciszTmpLockName)) return VELKORERR_Success;
  if (marked) {
    LogSystem("CSecureFileWrite(%s): Previous LOCK found => deleting target (sorry)", ciszFilePath);
    CFileSystem::FileDelete(ciszFilePath);
    CFileSystem::DirSync(ciszDirectory);
    // A half copy that could not be deleted is still no backup.
    cibTargetSuspect = CFileSystem::FileExists(ciszFilePath);
  }
  LogSystem("CSecureFileWrite(%s): Previous .TMP write found => Save it !", ciszFilePath);
  const VELKORERR result = WriteFromTMP(timeoutMs);
  *installed = result == VELKORERR_Success;
  return result;
}

VELKORERR CSecureFileWrite::Write(CBuffer* buffer, unsigned timeoutMs) {
  if (!buffer) return VELKORERR_Failure;
  if (!ciszFilePath[0]) {
    delete buffer;
    return VELKORERR_Failure;
  }
  // One lock for the whole write and installation: a second writer of this target (in any program)
  // waits here instead of emptying our temporary file under our installation. Opened without
  // emptying it: its mark is read first.
  VELKORERR result = CFileSystem::FileOpen(ciszLockName, "a+b", &cpHeldLock, timeoutMs);
  if (result != VELKORERR_Success) {
    delete buffer;
    return result;
  }
  Step("lock-open", ciszLockName);
  // An installation left unfinished comes first: its temporary file may hold the only complete
  // version, and writing ours would empty it.
  bool installed = false;
  result = FinishLeftovers(timeoutMs, &installed);
  if (result == VELKORERR_Success && CFileSystem::FileGetSize(cpHeldLock) > 0) result = MarkLock(false);
  if (result != VELKORERR_Success) {
    ReleaseLock();
    delete buffer;
    return result;
  }
  void* tmpLock = nullptr;
  result = CFileSystem::FileOpen(ciszTmpLockName, "w+b", &tmpLock, timeoutMs);
  if (result != VELKORERR_Success) {
    ReleaseLock();
    delete buffer;
    return result;
  }
  // Both locks are on the disk before the first byte of the temporary file.
  CFileSystem::DirSync(ciszDirectory);
  Step("tmp-lock-open", ciszTmpLockName);
  void* tmp = nullptr;
  result = CFileSystem::FileOpen(ciszTmpName, "w+b", &tmp, timeoutMs);
  if (result != VELKORERR_Success) {
    CloseAndDelete(&tmpLock, ciszTmpLockName);
    ReleaseLock();
    delete buffer;
    return result;
  }
  Step("tmp-open", ciszTmpName);
  const unsigned char* data = buffer->GetBuffer();
  const unsigned size = buffer->GetUsefulLength();
  unsigned total = 0;
  while (total < size) {
    const unsigned part = size - total < kChunk ? size - total : kChunk;
    unsigned written = 0;
    CFileSystem::FileWrite(tmp, data + total, part, &written);
    total += written;
    if (written != part) break;
    Step("tmp-chunk", ciszTmpName);
  }
  result = total == size ? VELKORERR_Success : total == 0 ? VELKORERR_Failure : VELKORERR_End;
  // The temporary file must be whole on the disk before its lock goes: otherwise a power cut could
  // leave a short file that the recovery takes for the new content.
  if (result == VELKORERR_Success && CFileSystem::FileSync(tmp) != VELKORERR_Success) result = VELKORERR_Failure;
  delete buffer;
  if (result != VELKORERR_Success) {
    CloseAndDelete(&tmp, ciszTmpName);
    CloseAndDelete(&tmpLock, ciszTmpLockName);
    ReleaseLock();
    return result;
  }
  CFileSystem::FileClose(&tmp);
  Step("tmp-closed", ciszTmpName);
  CloseAndDelete(&tmpLock, ciszTmpLockName);
  CFileSystem::DirSync(ciszDirectory);
  return InstallTMPAndUnlock(timeoutMs);
}

// Installs the complete "%s.A.tmp" over the whole target, then gives up the held "%s.lock".
VELKORERR CSecureFileWrite::InstallTMPAndUnlock(unsigned timeoutMs) {
  cibTargetSuspect = false;
  const VELKORERR result = WriteFromTMP(timeoutMs);
  if (result != VELKORERR_Success) {
    // "%s.A.tmp" stays, and the lock too once the copy had begun: the next writer or recovery ends it.
    ReleaseLock();
    return result;
  }
  CloseAndDelete(&cpHeldLock, ciszLockName);
  CFileSystem::DirSync(ciszDirectory);
  return VELKORERR_Success;
}

VELKORERR CSecureFileWrite::CheckOldAbortedWriteProcess(unsigned timeoutMs) {
  if (!ciszFilePath[0]) return VELKORERR_Timeout;
  if (!CFileSystem::FileExists(ciszLockName) && !CFileSystem::FileExists(ciszOldLockName) &&
      !CFileSystem::FileExists(ciszTmpLockName) && !CFileSystem::FileExists(ciszTmpName))
    return VELKORERR_Timeout;
  // A live writer holds "%s.lock" for its whole write: what it left is not ours to clean.
  const VELKORERR locked = CFileSystem::FileOpen(ciszLockName, "a+b", &cpHeldLock, timeoutMs);
  if (locked != VELKORERR_Success) return locked == VELKORERR_Timeout ? VELKORERR_Timeout : VELKORERR_Failure;
  bool installed = false;
  const VELKORERR result = FinishLeftovers(timeoutMs, &installed);
  if (result != VELKORERR_Success) {
    ReleaseLock();
    return result;
  }
  CloseAndDelete(&cpHeldLock, ciszLockName);
  CFileSystem::DirSync(ciszDirectory);
  return installed ? VELKORERR_Success : VELKORERR_Timeout;
}
