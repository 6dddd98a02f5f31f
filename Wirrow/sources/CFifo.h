// Bounded blocking first-in first-out queue of heap objects. It owns every queued item; an item it
// cannot take is deleted, so a writer never keeps a reference after Write.
//
// Threads and locks: any number of threads read and write at once. Waiting happens on the two
// semaphores (cEmptyFifoSemaphore counts queued items, cFullFifoSemaphore free places), outside
// cpAccessFifoMutex, which guards ciList and is held for one list operation and its semaphore
// release. ciCount mirrors the list's count for Count, which takes no lock.
#pragma once

#include <atomic>

#include "CBuffer.h"
#include "CRWInterface.h"
#include "VelkorLog.h"
#include "cppMutex.h"
#include "mylist.h"

template <class T>
class CFifo : public CRWInterface<T> {
 public:
  explicit CFifo(unsigned maxSize) { Init(maxSize); }
  CFifo(const CFifo&) = delete;
  CFifo& operator=(const CFifo&) = delete;

  VELKORERR Open() override { return VELKORERR_Success; }
  VELKORERR Close() override { return VELKORERR_Success; }

  // 0 with the oldest item, 2 (and null) when none arrived within the time-out (0: poll once).
  VELKORERR Read(T** out, unsigned timeoutMs) override {
    if (!cEmptyFifoSemaphore || !ciList || !cpAccessFifoMutex) {
      if (out) *out = nullptr;
      return VELKORERR_Failure;
    }
    VELKORERR lRes = cEmptyFifoSemaphore->SemObtain(timeoutMs);
    if (lRes != VELKORERR_Success) {
      if (out) *out = nullptr;
      return lRes == VELKORERR_Timeout ? VELKORERR_Timeout : VELKORERR_Failure;
    }
    CcppMutexLock lLock(*cpAccessFifoMutex);
    T* lItem = ciList->pop_back();
    if (!lItem) return VELKORERR_Failure;
    ciCount.store(ciList->count());
    if (out) {
      *out = lItem;
    } else {
      delete lItem;
    }
    cFullFifoSemaphore->SemRelease();
    return VELKORERR_Success;
  }

  // 0 when queued; 2 when no place became free within the time-out; 1 otherwise. Not 0: the item
  // has been deleted.
  VELKORERR Write(T* item, unsigned timeoutMs) override {
    // A null item would later pass for an empty list and cost a place for good.
    VELKOR_ASSERT_TEXT(item != nullptr, "aiItem");
    if (!item) return VELKORERR_Failure;
    if (!cFullFifoSemaphore || !ciList || !cpAccessFifoMutex) {
      delete item;
      return VELKORERR_Failure;
    }
    VELKORERR lRes = cFullFifoSemaphore->SemObtain(timeoutMs);
    if (lRes != VELKORERR_Success) {
      delete item;
      return lRes == VELKORERR_Timeout ? VELKORERR_Timeout : VELKORERR_Failure;
    }
    CcppMutexLock lLock(*cpAccessFifoMutex);
    if (ciList->isFull()) {
      delete item;
      return VELKORERR_Failure;
    }
    ciList->push_front(item);
    ciCount.store(ciList->count());
    cEmptyFifoSemaphore->SemRelease();
    return VELKORERR_Success;
  }

  virtual VELKORERR Init(unsigned maxSize) {
    VELKOR_ASSERT_TEXT(maxSize >= 1, "maxSize >= 1");
    if (maxSize < 1) maxSize = 1;
    ciList = new mylist<T>(maxSize);
    cpAccessFifoMutex = new CcppMutex("CFifo::cpAccessFifoMutex");
    cEmptyFifoSemaphore = new CcppSemaphore("CFifo::cEmptyFifoSemaphore", 0, maxSize);
    cFullFifoSemaphore = new CcppSemaphore("CFifo::cFullFifoSemaphore", maxSize, maxSize);
    ciCount.store(0);
    return VELKORERR_Success;
  }

  virtual VELKORERR Free() {
    Flush();
    Destroy();
    return VELKORERR_Success;
  }

  virtual ~CFifo() {
    Flush();
    Destroy();
  }

  // Deletes every queued item; returns the result of the Read that ended it (2 once empty).
  virtual VELKORERR Flush() {
    for (;;) {
      T* lItem = nullptr;
      VELKORERR lRes = Read(&lItem, 0);
      if (lRes != VELKORERR_Success) return lRes;
      delete lItem;
    }
  }

  // A snapshot taken without the lock; it may be stale when it is returned.
  virtual unsigned Count() { return ciCount.load(); }

 private:
  void Destroy() {
    delete ciList;
    ciList = nullptr;
    delete cpAccessFifoMutex;
    cpAccessFifoMutex = nullptr;
    delete cEmptyFifoSemaphore;
    cEmptyFifoSemaphore = nullptr;
    delete cFullFifoSemaphore;
    cFullFifoSemaphore = nullptr;
  }

  mylist<T>* ciList = nullptr;
  CcppSemaphore* cEmptyFifoSemaphore = nullptr;
  CcppSemaphore* cFullFifoSemaphore = nullptr;
  CcppMutex* cpAccessFifoMutex = nullptr;
  // The list's count, mirrored under the mutex so that Count can read it without one.
  std::atomic<unsigned> ciCount{0};
};

extern template class CFifo<CBuffer>;
