// Worker threads: one object owns one operating-system thread, which idles until the task is opened,
// calls the body again each time it returns while the task is open, and deletes the object itself
// after TaskRelease. Users close, poll TaskIsRunning, release and forget the pointer.
//
// Who touches what in a CThread (no lock guards the flags: each is one atomic value, and the wake-up
// semaphore carries the hand-over between the two threads):
// - the user's thread writes cibTryOpen and cibClosed (TaskOpen, TaskClose), cibIsRunning at
//   TaskOpen, cpArgs (SetThreadArgs), and cibWillBeReleased then cibReleaseHandedOver (TaskRelease);
// - the object's own thread writes ciOSTaskId once at its start, ciRunState, cibIsRunning and
//   cibClosed as the body starts and returns, and deletes the object once the release is handed over;
// - the construction writes everything before the thread can see the object (cibCreated is set
//   after ciOSTaskId is known);
// - the registry CThread_spRegisteredThreadList is changed only under the library's main mutex
//   "VelkorMainMutex" (construction, destruction); the crash logger reads it without the mutex.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "VelkorLog.h"
#include "cppMutex.h"
#include "mylist.h"

extern "C" {
// The calling thread's identifier (the kernel's thread id).
uint32_t VELKOR_GetCurrentThreadId();
// Number of live CThread objects (constructed, not yet destroyed); lets tests check that none is left.
uint32_t Velkor_GetLiveThreadCount();
// Starts a plain thread as pthread_create does (same arguments and result) for code that cannot use
// CThread. Every thread of the system starts through here, CThread's included: the new thread first
// gets its alternate signal stack, so that a stack overflow on it still reaches the crash log.
int VELKOR_CreateThread(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*), void* argument);
}

class IThread {
 public:
  virtual ~IThread() {}
  virtual void SetThreadArgs(void* args) = 0;
  virtual uint32_t GetOSTaskId() = 0;
  virtual bool TaskIsRunning() = 0;
  virtual bool TaskIsOpen() = 0;
  virtual bool TaskHasBeenClosed() = 0;
  virtual VELKORERR TaskOpen() = 0;
  virtual VELKORERR TaskClose() = 0;
  virtual const char* GetTaskFunctionName() = 0;
};

typedef VELKORERR (*CThreadBodyFunction)(IThread* thread, void* args);

class CThread : public IThread {
 public:
  CThread(CThreadBodyFunction aStaticFunctionBody, void* args, const char* name);
  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;

  void SetThreadArgs(void* args) override;
  uint32_t GetOSTaskId() override;
  bool TaskIsRunning() override;
  bool TaskIsOpen() override;
  bool TaskHasBeenClosed() override;
  VELKORERR TaskOpen() override;
  VELKORERR TaskClose() override;
  const char* GetTaskFunctionName() override;

 private:
  virtual VELKORERR ThreadBody();

 protected:
  explicit CThread(const char* name = nullptr);
  ~CThread() override;
  virtual void CreateTaskAndStart(int unused);
  virtual VELKORERR taskbody(void* args);

 public:
  virtual VELKORERR TaskRelease();

  // Sleeps up to ms, cut short by TaskOpen, TaskClose and TaskRelease; returns with no wake pending.
  void ObtainTimeoutBlockingSemaphore(int ms);

 private:
  static void* SThreadBody(void* object);
  static VELKORERR static_taskbody(IThread* thread, void* args);
  void CommonConstructor(const char* name);
  void Register();
  void ReleaseTimeoutBlockingSemaphore();

  // ciRunState: whether the thread is between two bodies or running one.
  enum RunState { ciIdleState = 0, ciBodyState = 1 };

  char ciszTaskFunctionName[200];
  std::atomic<uint32_t> ciOSTaskId{0};
  CThread* cpThis;
  CThreadBodyFunction cpStaticFunctionBody = nullptr;
  std::atomic<void*> cpArgs{nullptr};
  std::atomic<bool> cibCreated{false};
  std::atomic<bool> cibWillBeReleased{false};
  std::atomic<bool> cibClosed{false};
  CcppSemaphore* cpTimeoutBlockingSemaphore = nullptr;
  std::atomic<int> ciRunState{ciIdleState};
  std::atomic<bool> cibTryOpen{false};
  std::atomic<bool> cibIsRunning{false};
  // Set by TaskRelease after its last touch of the object: from then on the thread may delete it.
  std::atomic<bool> cibReleaseHandedOver{false};
};

// Every constructed, not yet destroyed CThread, in construction order. Changed only under the
// library's main mutex; the crash logger walks it without the mutex.
extern mylist<IThread>* CThread_spRegisteredThreadList;
