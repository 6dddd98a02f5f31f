// The two lock classes that guard every shared structure: a non-recursive mutex and a counting
// semaphore with a millisecond time-out. Both carry a debug name that their failure reports print.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "VelkorLog.h"

class CcppMutex {
 public:
  explicit CcppMutex(const char* friendlyDebugName);
  // A copy is a fresh, free mutex with the same name and settings: a held lock cannot be shared.
  CcppMutex(const CcppMutex& other);
  CcppMutex& operator=(const CcppMutex& other);
  virtual ~CcppMutex();

  // From now on the mutex reports nothing itself; the log's own locks use it so that a failure on
  // the log path never calls the log again.
  void disableLogCalls();

  virtual void SetFriendlyDebugName(const char* aiszFriendlyDebugName);
  virtual void SetToleranceWaitTimeMS(uint32_t ms);
  // Waits without time-out. A second Obtain by the holder is reported every 5 s and never succeeds
  // while that thread holds the mutex.
  virtual void Obtain();
  virtual void Release();
  // True while any thread holds the mutex.
  virtual bool IsObtained();

  const char* GetFriendlyDebugName() const { return ciszFriendlyDebugName; }

 private:
  pthread_mutex_t ciMutex;
  // Thread that holds the mutex, 0 while it is free; how re-entry is detected.
  std::atomic<uint32_t> ciOwnerThreadId{0};
  char ciszFriendlyDebugName[200];
  uint32_t ciToleranceWaitTimeMS = 500;
  std::atomic<bool> cibLogCallsDisabled{false};
};

// Holds a CcppMutex for one scope: obtained by the constructor, released by the destructor, so that
// every path out of a block gives it back. Release() gives it back earlier (once).
class CcppMutexLock {
 public:
  explicit CcppMutexLock(CcppMutex& aiMutex) : cpMutex(&aiMutex) { cpMutex->Obtain(); }
  ~CcppMutexLock() { Release(); }
  void Release() {
    if (cpMutex) cpMutex->Release();
    cpMutex = nullptr;
  }
  CcppMutexLock(const CcppMutexLock&) = delete;
  CcppMutexLock& operator=(const CcppMutexLock&) = delete;

 private:
  CcppMutex* cpMutex;
};

class IcppSemaphore {
 public:
  IcppSemaphore() {}
  IcppSemaphore(const IcppSemaphore&) {}
  IcppSemaphore& operator=(const IcppSemaphore&) { return *this; }
  virtual ~IcppSemaphore() {}
  // 0 a count was taken, 2 time-out (0 ms: poll; 0xFFFFFFFF: no limit), 1 any other failure.
  virtual VELKORERR SemObtain(uint32_t timeoutMs) = 0;
  virtual void SemRelease() = 0;
};

class CcppSemaphore : public IcppSemaphore {
 public:
  CcppSemaphore(const char* friendlyDebugName, uint32_t initialCount, uint32_t maximumCount);
  // A copy is a fresh semaphore with the same name and counts, starting at the initial count.
  CcppSemaphore(const CcppSemaphore& other);
  CcppSemaphore& operator=(const CcppSemaphore& other);
  ~CcppSemaphore() override;

  VELKORERR SemObtain(uint32_t timeoutMs) override;
  void SemRelease() override;

  const char* GetFriendlyDebugName() const { return ciszFriendlyDebugName; }
  // "PID%04d_CcppSemaphore_%s_%p": unique per object, in this process and any other.
  const char* GetSystemName() const { return ciszSystemName; }

 private:
  void Create();
  void Destroy();

  bool cibValid = false;
  pthread_mutex_t ciLock;
  pthread_cond_t ciAvailable;
  uint32_t ciCount = 0;
  char ciszFriendlyDebugName[200];
  char ciszSystemName[300];
  uint32_t ciInitialCount;
  uint32_t ciMaximumCount;
};
