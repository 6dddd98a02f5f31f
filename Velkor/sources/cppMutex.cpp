/*
 * Implements the mutex and the counting semaphore on top of pthreads. The mutex records the id of
 * its holder beside the pthread lock, and Obtain and Release compare it with the calling thread to
 * catch a second lock or a foreign unlock. The semaphore is a count guarded by a lock, with a
 * condition variable on which SemObtain waits and which SemRelease signals. Its Create and Destroy
 * build and remove those two objects for the constructors, the assignment and the destructor, and
 * a validity flag tells whether they exist.
 */
#include "cppMutex.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "CThread.h"

namespace {
const uint32_t kReentryRetryMS = 5000;

// Short sections: spin a little before blocking, as the lock is meant to be held only briefly.
void InitLock(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) == 0) {
    // This type neither detects a second lock by its holder nor an unlock by another thread; the
    // owner id kept by the class does that.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
  } else {
    pthread_mutex_init(mutex, nullptr);
  }
}

void SleepMS(uint32_t ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  // On a signal nanosleep stores the time still to wait in ts, so the loop sleeps the rest and not
  // the whole time again.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}
}  // namespace

CcppMutex::CcppMutex(const char* friendlyDebugName) {
  ciszFriendlyDebugName[0] = 0;
  SetFriendlyDebugName(friendlyDebugName);
  SetToleranceWaitTimeMS(500);
  InitLock(&ciMutex);
  VELKOR_ASSERT_TEXT(ciszFriendlyDebugName[0] != 0, "ciszFriendlyDebugName[0]!=0");
}

// The owner id keeps its initial 0, whatever the state of the source.
CcppMutex::CcppMutex(const CcppMutex& other) {
  memcpy(ciszFriendlyDebugName, other.ciszFriendlyDebugName, sizeof ciszFriendlyDebugName);
  ciToleranceWaitTimeMS = other.ciToleranceWaitTimeMS;
  cibLogCallsDisabled = other.cibLogCallsDisabled.load();
  InitLock(&ciMutex);
}

// The pthread lock and the owner id are left alone, so a mutex held during the assignment stays
// held by the same thread.
CcppMutex& CcppMutex::operator=(const CcppMutex& other) {
  if (this != &other) {
    memcpy(ciszFriendlyDebugName, other.ciszFriendlyDebugName, sizeof ciszFriendlyDebugName);
    ciToleranceWaitTimeMS = other.ciToleranceWaitTimeMS;
    cibLogCallsDisabled = other.cibLogCallsDisabled.load();
  }
  return *this;
}

CcppMutex::~CcppMutex() { pthread_mutex_destroy(&ciMutex); }

void CcppMutex::disableLogCalls() { cibLogCallsDisabled = true; }

// The longest name that fits has 199 characters. With reports disabled a bad name is dropped
// silently, and the old name is gone in either case.
void CcppMutex::SetFriendlyDebugName(const char* aiszFriendlyDebugName) {
  ciszFriendlyDebugName[0] = 0;
  const bool report = !cibLogCallsDisabled;
  if (aiszFriendlyDebugName == nullptr) {
    if (report) VELKOR_ASSERT_FAILED("aiszFriendlyDebugName");
    return;
  }
  if (strlen(aiszFriendlyDebugName) >= sizeof ciszFriendlyDebugName) {
    // A name that does not fit is rejected whole; the mutex stays unnamed.
    if (report) VELKOR_ASSERT_FAILED("strlen(aiszFriendlyDebugName)<sizeof(ciszFriendlyDebugName)");
    return;
  }
  strcpy(ciszFriendlyDebugName, aiszFriendlyDebugName);
}

void CcppMutex::SetToleranceWaitTimeMS(uint32_t ms) { ciToleranceWaitTimeMS = ms; }

// Reading the owner before locking is free of races for this test: a thread's own id is stored by
// that thread alone, so a match means that it holds the lock itself.
void CcppMutex::Obtain() {
  const uint32_t me = VELKOR_GetCurrentThreadId();
  // Locking again would deadlock silently: report it and keep reporting until the holder changes,
  // which cannot happen while this thread is the holder.
  while (ciOwnerThreadId.load() == me) {
    if (!cibLogCallsDisabled) VELKOR_ASSERT_FAILED("0");
    SleepMS(kReentryRetryMS);
    if (!cibLogCallsDisabled)
      LogSystem0("CcppMutex Assertion: %s (%p) obtain failed", ciszFriendlyDebugName, static_cast<void*>(this));
  }
  pthread_mutex_lock(&ciMutex);
  ciOwnerThreadId = me;
}

void CcppMutex::Release() {
  const uint32_t me = VELKOR_GetCurrentThreadId();
  uint32_t holder = ciOwnerThreadId.load();
  // Only the holder may unlock; anything else is reported and leaves the lock as it is.
  if (holder != me) {
    if (!cibLogCallsDisabled) VELKOR_ASSERT_FAILED("0");
    return;
  }
  // Cleared before the unlock: afterwards the next holder may already have stored its id, which
  // this 0 would wipe out.
  ciOwnerThreadId = 0;
  pthread_mutex_unlock(&ciMutex);
}

// Reads the owner id without taking the lock, so the answer may be outdated as soon as it is
// returned.
bool CcppMutex::IsObtained() { return ciOwnerThreadId.load() != 0; }

// ---------------------------------------------------------------------------------------------

CcppSemaphore::CcppSemaphore(const char* friendlyDebugName, uint32_t initialCount, uint32_t maximumCount)
    : ciInitialCount(initialCount), ciMaximumCount(maximumCount) {
  ciszFriendlyDebugName[0] = 0;
  if (friendlyDebugName == nullptr) {
    VELKOR_ASSERT_FAILED("aiszFriendlyDebugName");
  } else {
    // Unlike the mutex, which rejects a long name, this cuts it to 199 characters.
    snprintf(ciszFriendlyDebugName, sizeof ciszFriendlyDebugName, "%s", friendlyDebugName);
  }
  Create();
}

CcppSemaphore::CcppSemaphore(const CcppSemaphore& other)
    : IcppSemaphore(other), ciInitialCount(other.ciInitialCount), ciMaximumCount(other.ciMaximumCount) {
  memcpy(ciszFriendlyDebugName, other.ciszFriendlyDebugName, sizeof ciszFriendlyDebugName);
  Create();
}

// The count starts again at the copied initial count. No thread may be waiting here, since Destroy
// removes the condition variable under it.
CcppSemaphore& CcppSemaphore::operator=(const CcppSemaphore& other) {
  if (this != &other) {
    Destroy();
    memcpy(ciszFriendlyDebugName, other.ciszFriendlyDebugName, sizeof ciszFriendlyDebugName);
    ciInitialCount = other.ciInitialCount;
    ciMaximumCount = other.ciMaximumCount;
    Create();
  }
  return *this;
}

CcppSemaphore::~CcppSemaphore() { Destroy(); }

void CcppSemaphore::Create() {
  snprintf(ciszSystemName, sizeof ciszSystemName, "PID%04d_CcppSemaphore_%s_%p", static_cast<int>(getpid()),
           ciszFriendlyDebugName, static_cast<void*>(this));
  ciCount = ciInitialCount;
  // Counts the system would refuse: no room at all, a start above the maximum, or beyond 31 bits.
  bool ok = ciMaximumCount > 0 && ciMaximumCount <= 0x7FFFFFFFu && ciInitialCount <= ciMaximumCount;
  if (ok) {
    pthread_condattr_t attr;
    ok = pthread_condattr_init(&attr) == 0;
    if (ok) {
      // SemObtain computes its deadline on the monotonic clock, so the condition variable must
      // measure by the same one; it also keeps changes of the wall clock out of the wait.
      ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 && pthread_cond_init(&ciAvailable, &attr) == 0;
      pthread_condattr_destroy(&attr);
    }
    // Undoes the condition variable when the lock fails, so that cibValid stands for both objects
    // or neither.
    if (ok && pthread_mutex_init(&ciLock, nullptr) != 0) {
      pthread_cond_destroy(&ciAvailable);
      ok = false;
    }
  }
  cibValid = ok;
  VELKOR_ASSERT_TEXT(cibValid, "hSemaphore!=NULL");
}

void CcppSemaphore::Destroy() {
  if (!cibValid) return;
  pthread_cond_destroy(&ciAvailable);
  pthread_mutex_destroy(&ciLock);
  cibValid = false;
}

VELKORERR CcppSemaphore::SemObtain(uint32_t timeoutMs) {
  if (!cibValid) return VELKORERR_Failure;
  struct timespec deadline;
  const bool forever = timeoutMs == 0xFFFFFFFFu;
  if (!forever && timeoutMs != 0) {
    // One absolute deadline for the whole call: a wake-up that finds no count does not lengthen
    // the wait.
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeoutMs / 1000;
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    // tv_nsec must stay below one second: .7 s plus 500 ms gives 1200000000, carried to one more
    // second and 200000000.
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
  }
  VELKORERR result = VELKORERR_Success;
  pthread_mutex_lock(&ciLock);
  // Tested again after each wake-up, which may be spurious or come after another thread has taken
  // the count.
  while (ciCount == 0) {
    if (timeoutMs == 0) {
      result = VELKORERR_Timeout;
      break;
    }
    int rc = forever ? pthread_cond_wait(&ciAvailable, &ciLock)
                     : pthread_cond_timedwait(&ciAvailable, &ciLock, &deadline);
    if (rc == ETIMEDOUT) {
      // A count released just as the time ran out is still taken.
      if (ciCount == 0) result = VELKORERR_Timeout;
      break;
    }
    if (rc != 0) {
      result = VELKORERR_Failure;
      break;
    }
  }
  if (result == VELKORERR_Success) --ciCount;
  pthread_mutex_unlock(&ciLock);
  return result;
}

void CcppSemaphore::SemRelease() {
  bool refused = true;
  if (cibValid) {
    pthread_mutex_lock(&ciLock);
    if (ciCount < ciMaximumCount) {
      ++ciCount;
      refused = false;
      // One new count can serve one waiter, so one is woken.
      pthread_cond_signal(&ciAvailable);
    }
    pthread_mutex_unlock(&ciLock);
  }
  // Logs after the unlock, so that the semaphore's lock is not held during the log call.
  if (refused) LogSystem("CcppSemaphore Release %s reach error", ciszFriendlyDebugName);
}
