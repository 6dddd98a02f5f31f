#include "CThread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "COSSignals.h"
#include "VelkorInternal.h"

mylist<IThread>* CThread_spRegisteredThreadList = new mylist<IThread>(0);

namespace {
// The kernel's id of the calling thread, asked once per thread; a forked child asks again.
thread_local uint32_t tCurrentThreadId = 0;
void ForgetThreadIdInChild() { tCurrentThreadId = 0; }
const int kAtForkRegistered = pthread_atfork(nullptr, nullptr, &ForgetThreadIdInChild);
}  // namespace

extern "C" uint32_t VELKOR_GetCurrentThreadId() {
  (void)kAtForkRegistered;
  if (tCurrentThreadId == 0) tCurrentThreadId = static_cast<uint32_t>(syscall(SYS_gettid));
  return tCurrentThreadId;
}

namespace {
struct ThreadStart {
  void* (*start)(void*);
  void* argument;
};

void* StartThread(void* box) {
  const ThreadStart begin = *static_cast<ThreadStart*>(box);
  delete static_cast<ThreadStart*>(box);
  // A stack overflow must still reach the crash log: the handler needs a stack of its own.
  COSSignals::InstallThreadAlternateStack();
  return begin.start(begin.argument);
}
}  // namespace

extern "C" int VELKOR_CreateThread(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                                   void* argument) {
  if (!thread || !start) return EINVAL;
  auto* box = new ThreadStart{start, argument};
  const int result = pthread_create(thread, attributes, &StartThread, box);
  if (result != 0) delete box;
  return result;
}

extern "C" uint32_t Velkor_GetLiveThreadCount() {
  CcppMutex& mainMutex = Velkor_MainMutex();
  mainMutex.Obtain();
  uint32_t count = CThread_spRegisteredThreadList ? CThread_spRegisteredThreadList->count() : 0;
  mainMutex.Release();
  return count;
}

CThread::CThread(CThreadBodyFunction aStaticFunctionBody, void* args, const char* name) {
  Register();
  CommonConstructor(name);
  VELKOR_ASSERT(aStaticFunctionBody);
  cpStaticFunctionBody = aStaticFunctionBody;
  cpArgs = args;
  CreateTaskAndStart(40);
}

CThread::CThread(const char* name) {
  Register();
  CommonConstructor(name);
  cpStaticFunctionBody = &CThread::static_taskbody;
  cpArgs = &cpThis;
  CreateTaskAndStart(40);
}

void CThread::Register() {
  VELKOR_ASSERT(CThread_spRegisteredThreadList);
  if (CThread_spRegisteredThreadList == nullptr) return;
  CcppMutex& mainMutex = Velkor_MainMutex();
  mainMutex.Obtain();
  CThread_spRegisteredThreadList->push_back(this);
  mainMutex.Release();
}

void CThread::CommonConstructor(const char* name) {
  // 163 characters keep the semaphore's debug name below 200.
  snprintf(ciszTaskFunctionName, 164, "%s", name ? name : "<Unspecified>");
  cpThis = this;
  const std::string semaphoreName = std::string("CThread(") + ciszTaskFunctionName + ")::cTimeoutBlockingSemaphore";
  cpTimeoutBlockingSemaphore = new CcppSemaphore(semaphoreName.c_str(), 0, 5);
  cibCreated = false;
  cibWillBeReleased = false;
  cibClosed = false;
  ciRunState = ciIdleState;
  cibTryOpen = false;
  cibIsRunning = false;
  ciOSTaskId = 0;
}

CThread::~CThread() {
  if (CThread_spRegisteredThreadList) {
    CcppMutex& mainMutex = Velkor_MainMutex();
    mainMutex.Obtain();
    CThread_spRegisteredThreadList->remove(this);
    mainMutex.Release();
  }
  delete cpTimeoutBlockingSemaphore;
}

void CThread::SetThreadArgs(void* args) { cpArgs = args; }
uint32_t CThread::GetOSTaskId() { return ciOSTaskId; }
bool CThread::TaskIsRunning() { return cibIsRunning; }
bool CThread::TaskIsOpen() { return cibTryOpen; }
bool CThread::TaskHasBeenClosed() { return cibClosed; }
const char* CThread::GetTaskFunctionName() { return ciszTaskFunctionName; }

VELKORERR CThread::TaskOpen() {
  VELKOR_ASSERT(!cibWillBeReleased);
  VELKOR_ASSERT(!cibTryOpen);
  if (cibCreated) cibIsRunning = true;
  cibTryOpen = true;
  ReleaseTimeoutBlockingSemaphore();
  return VELKORERR_Success;
}

VELKORERR CThread::TaskClose() {
  VELKOR_ASSERT(cibTryOpen);
  VELKOR_ASSERT(!cibWillBeReleased);
  cibTryOpen = false;
  cibClosed = true;
  ReleaseTimeoutBlockingSemaphore();
  return VELKORERR_Success;
}

VELKORERR CThread::TaskRelease() {
  VELKOR_ASSERT(!cibWillBeReleased);
  VELKOR_ASSERT(!cibTryOpen);
  if (!cibCreated) {
    delete this;
    return VELKORERR_Success;
  }
  // The flag before the wake, so that the woken thread sees it at once; the thread then waits for the
  // hand-over, after which this call touches the object no more.
  cibWillBeReleased = true;
  ReleaseTimeoutBlockingSemaphore();
  cibReleaseHandedOver = true;
  return VELKORERR_Success;
}

void CThread::CreateTaskAndStart(int) {
  pthread_attr_t attr;
  pthread_t thread;
  bool started = false;
  if (pthread_attr_init(&attr) == 0) {
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    started = VELKOR_CreateThread(&thread, &attr, &CThread::SThreadBody, this) == 0;
    pthread_attr_destroy(&attr);
  }
  if (!started) {
    VELKOR_ASSERT_FAILED("lpThreadHandle");
    return;
  }
  // The identifier is known once the thread has stored it; the thread cannot go away before the
  // object is released, which cannot happen before construction ends.
  while (ciOSTaskId.load() == 0) sched_yield();
  cibCreated = true;
}

void* CThread::SThreadBody(void* object) {
  // Called by name, not through the table: the constructors of subclasses may still be running.
  VELKORERR result = static_cast<CThread*>(object)->CThread::ThreadBody();
  return reinterpret_cast<void*>(static_cast<intptr_t>(result));
}

VELKORERR CThread::static_taskbody(IThread* thread, void* args) {
  return static_cast<CThread*>(thread)->taskbody(args);
}

VELKORERR CThread::taskbody(void*) {
  VELKOR_ASSERT_FAILED("0");
  TaskClose();
  return VELKORERR_Failure;
}

VELKORERR CThread::ThreadBody() {
  // The kernel keeps 15 characters of a thread name.
  char shortName[16];
  const size_t length = strnlen(ciszTaskFunctionName, sizeof shortName - 1);
  memcpy(shortName, ciszTaskFunctionName, length);
  shortName[length] = 0;
  pthread_setname_np(pthread_self(), shortName);
  ciOSTaskId = VELKOR_GetCurrentThreadId();

  VELKORERR result = VELKORERR_Success;
  for (;;) {
    const int state = ciRunState;
    if (state == ciBodyState) {
      VELKOR_ASSERT(cibIsRunning);
      result = cpStaticFunctionBody ? cpStaticFunctionBody(this, cpArgs) : VELKORERR_Failure;
      cibClosed = false;
      ciRunState = ciIdleState;
      cibIsRunning = false;
    } else if (state == ciIdleState && cibTryOpen) {
      ciRunState = ciBodyState;
      cibIsRunning = true;
    } else if (state == ciIdleState) {
      if (cibClosed) {
        cibIsRunning = false;
        cibClosed = false;
      }
      if (cibWillBeReleased) {
        // TaskRelease may still be waking us: the object is ours once it says so. Sleeping, not
        // yielding, lets the releasing thread go on whatever the two threads' priorities.
        while (!cibReleaseHandedOver) {
          struct timespec pause = {0, 100000};
          nanosleep(&pause, nullptr);
        }
        break;
      }
      ObtainTimeoutBlockingSemaphore(500);
    } else {
      VELKOR_ASSERT_FAILED("0");
      ciRunState = ciIdleState;
    }
  }
  delete this;
  return result;
}

void CThread::ObtainTimeoutBlockingSemaphore(int ms) {
  if (cpTimeoutBlockingSemaphore->SemObtain(static_cast<uint32_t>(ms)) == VELKORERR_Success) {
    while (cpTimeoutBlockingSemaphore->SemObtain(0) == VELKORERR_Success) {
    }
  }
}

void CThread::ReleaseTimeoutBlockingSemaphore() {
  while (cpTimeoutBlockingSemaphore->SemObtain(0) == VELKORERR_Success) {
  }
  cpTimeoutBlockingSemaphore->SemRelease();
}
