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

CSecureFileWrite::CSecureFileWrite(const CSecureFileWrite& other) { *this = other; }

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
// go afterwards. 0 or 1.
VELKORERR CSecureFileWrite::CopySynced(const char* from, const char* to, unsigned timeoutMs,
                                        const char* chunkPoint) {
  void* source = nullptr;
  void* target = nullptr;
  if (CFileSystem::FileOpen(from, "rb", &source, timeoutMs) != VELKORERR_Success) return VELKORERR_Failure;
  if (CFileSystem::FileOpen(to, "w+b", &target, timeoutMs) != VELKORERR_Success) {
    CFileSystem::FileClose(&source);
    return VELKORERR_Failure;
  }
  VELKORERR result = VELKORERR_Success;
  std::vector<unsigned char> chunk(kChunk);
  for (;;) {
    unsigned got = 0;
    const VELKORERR r = CFileSystem::FileRead(source, chunk.data(), kChunk, &got);
    if (r == VELKORERR_End) break;
    unsigned written = 0;
    if (r != VELKORERR_Success || CFileSystem::FileWrite(target, chunk.data(), got, &written) != VELKORERR_Success) {
      result = VELKORERR_Failure;
      break;
    }
    Step(chunkPoint, to);
  }
  if (result == VELKORERR_Success && CFileSystem::FileSync(target) != VELKORERR_Success) result = VELKORERR_Failure;
  CFileSystem::FileClose(&source);
  if (CFileSystem::FileClose(&target) != VELKORERR_Success) result = VELKORERR_Failure;
  return result;
}

VELKORERR CSecureFileWrite::WriteFromTMP(unsigned timeoutMs) {
  if (cibKeepOld && CFileSystem::FileExists(ciszFilePath)) {
    void* oldLock = nullptr;
    if (CFileSystem::FileOpen(ciszOldLockName, "w+b", &oldLock, timeoutMs) == VELKORERR_Success) {
      CFileSystem::DirSync(ciszDirectory);
      Step("old-lock-open", ciszOldLockName);
      if (CopySynced(ciszFilePath, ciszOldName, timeoutMs, "old-chunk") != VELKORERR_Success) {
        LogSystem("CSecureFileWrite: Unable to copy to file %s", ciszOldName);
        CFileSystem::FileClose(&oldLock);
      } else {
        CloseAndDelete(&oldLock, ciszOldLockName);
        CFileSystem::DirSync(ciszDirectory);
      }
    }
  }
  // "%s.lock" is held by the caller: a cut inside this copy leaves it beside a complete "%s.A.tmp",
  // and the recovery then installs "%s.A.tmp" again.
  if (CopySynced(ciszTmpName, ciszFilePath, timeoutMs, "install-chunk") != VELKORERR_Success)
    return VELKORERR_Failure;
  CFileSystem::FileDelete(ciszTmpName);
  CFileSystem::DirSync(ciszDirectory);
  return VELKORERR_Success;
}

VELKORERR CSecureFileWrite::Write(CBuffer* buffer, unsigned timeoutMs) {
  if (!buffer) return VELKORERR_Failure;
  if (!ciszFilePath[0]) {
    delete buffer;
    return VELKORERR_Failure;
  }
  // One lock for the whole write and installation: a second writer of this target (in any program)
  // waits here instead of emptying our temporary file under our installation.
  void* lock = nullptr;
  VELKORERR result = CFileSystem::FileOpen(ciszLockName, "w+b", &lock, timeoutMs);
  if (result != VELKORERR_Success) {
    delete buffer;
    return result;
  }
  Step("lock-open", ciszLockName);
  void* tmpLock = nullptr;
  result = CFileSystem::FileOpen(ciszTmpLockName, "w+b", &tmpLock, timeoutMs);
  if (result != VELKORERR_Success) {
    CloseAndDelete(&lock, ciszLockName);
    CFileSystem::DirSync(ciszDirectory);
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
    CloseAndDelete(&lock, ciszLockName);
    CFileSystem::DirSync(ciszDirectory);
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
    CloseAndDelete(&lock, ciszLockName);
    CFileSystem::DirSync(ciszDirectory);
    return result;
  }
  CFileSystem::FileClose(&tmp);
  Step("tmp-closed", ciszTmpName);
  CloseAndDelete(&tmpLock, ciszTmpLockName);
  CFileSystem::DirSync(ciszDirectory);
  return InstallTMPAndUnlock(&lock, timeoutMs);
}

// Installs the complete "%s.A.tmp", then gives up the held "%s.lock".
VELKORERR CSecureFileWrite::InstallTMPAndUnlock(void** lock, unsigned timeoutMs) {
  const VELKORERR result = WriteFromTMP(timeoutMs);
  if (result != VELKORERR_Success) {
    // "%s.lock" and "%s.A.tmp" stay for the recovery, which completes the installation.
    CFileSystem::FileClose(lock);
    return result;
  }
  CloseAndDelete(lock, ciszLockName);
  CFileSystem::DirSync(ciszDirectory);
  return VELKORERR_Success;
}

VELKORERR CSecureFileWrite::CheckOldAbortedWriteProcess(unsigned timeoutMs) {
  if (!ciszFilePath[0]) return VELKORERR_Timeout;
  const bool hadLock = CFileSystem::FileExists(ciszLockName);
  const bool hadOldLock = CFileSystem::FileExists(ciszOldLockName);
  if (!hadLock && !hadOldLock && !CFileSystem::FileExists(ciszTmpLockName) && !CFileSystem::FileExists(ciszTmpName))
    return VELKORERR_Timeout;
  // A live writer holds "%s.lock" for its whole write: what it left is not ours to clean.
  void* lock = nullptr;
  const VELKORERR locked = CFileSystem::FileOpen(ciszLockName, "w+b", &lock, timeoutMs);
  if (locked != VELKORERR_Success) return locked == VELKORERR_Timeout ? VELKORERR_Timeout : VELKORERR_Failure;

  if (CFileSystem::FileExists(ciszOldLockName)) {
    LogSystem("CSecureFileWrite(%s): Previous .OLD LOCK found => deleting", ciszFilePath);
    CFileSystem::FileDelete(ciszOldName);
    CFileSystem::FileDelete(ciszOldLockName);
  }
  if (CFileSystem::FileExists(ciszTmpLockName)) {
    LogSystem("CSecureFileWrite(%s): Previous .TMP LOCK found => deleting", ciszFilePath);
    CFileSystem::FileDelete(ciszTmpName);
    CFileSystem::FileDelete(ciszTmpLockName);
  }
  CFileSystem::DirSync(ciszDirectory);
  // A "%s.A.tmp" that survived its lock is complete. The target may be half copied only when the
  // installation had begun: "%s.lock" was there and no backup was in progress. Without a complete
  // "%s.A.tmp" to put in its place the target was never touched and stays.
  const bool tmpComplete = CFileSystem::FileExists(ciszTmpName);
  if (hadLock && tmpComplete && !hadOldLock) {
    LogSystem("CSecureFileWrite(%s): Previous LOCK found => deleting target (sorry)", ciszFilePath);
    CFileSystem::FileDelete(ciszFilePath);
    CFileSystem::DirSync(ciszDirectory);
  }
  if (tmpComplete) {
    LogSystem("CSecureFileWrite(%s): Previous .TMP write found => Save it !", ciszFilePath);
    return InstallTMPAndUnlock(&lock, timeoutMs);
  }
  CloseAndDelete(&lock, ciszLockName);
  CFileSystem::DirSync(ciszDirectory);
  return VELKORERR_Timeout;
}
