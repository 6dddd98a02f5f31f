// Worker threads: one object owns one operating-system thread, which idles until the task is opened,
// calls the body again each time it returns while the task is open, and deletes the object itself
// after TaskRelease. Users close, poll TaskIsRunning, release and forget the pointer.
#pragma once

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

  char ciszTaskFunctionName[200];
  std::atomic<uint32_t> ciOSTaskId{0};
  CThread* cpThis;
  CThreadBodyFunction cpStaticFunctionBody = nullptr;
  std::atomic<void*> cpArgs{nullptr};
  std::atomic<bool> cibCreated{false};
  std::atomic<bool> cibWillBeReleased{false};
  std::atomic<bool> cibClosed{false};
  CcppSemaphore* cpTimeoutBlockingSemaphore = nullptr;
  std::atomic<int> ciRunState{0};
  std::atomic<bool> cibTryOpen{false};
  std::atomic<bool> cibIsRunning{false};
};

// Every constructed, not yet destroyed CThread, in construction order. Changed only under the
// library's main mutex; the crash logger walks it without the mutex.
extern mylist<IThread>* CThread_spRegisteredThreadList;
