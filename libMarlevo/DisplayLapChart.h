// The lap chart ("chronogramme") of the selected race as an XML document: every team in ranking
// order with each of its passings (those ignored by hand included, marked) and comments, their
// times, lap numbers and lap times. Keeps a copy of its last output for when the race is busy.
#pragma once

#include <cstdint>

#include "VelkorLog.h"
#include "cppMutex.h"

class CBuffer;
class CCourseDataStorage;
class CResultsComputing;

class CAffichageChronogramme {
 public:
  CAffichageChronogramme();
  CAffichageChronogramme(const CAffichageChronogramme&) = delete;
  CAffichageChronogramme& operator=(const CAffichageChronogramme&) = delete;
  virtual ~CAffichageChronogramme();

  // Appends the document to apOut. 0 (also when the cached copy was answered); the semaphore's
  // time-out result when the race was busy and nothing was cached (nothing written).
  VELKORERR Dump(CCourseDataStorage* apStorage, const char* aiszTimeText, CBuffer* apOut);

  static constexpr unsigned BusyTimeoutMs = 1000;

 private:
  CBuffer* cpCache;
  uint32_t ciStorageVersion;
  CResultsComputing* cpResults;
  // The cache is answered while another dump holds the semaphore and may be replacing it.
  CcppMutex ciCacheMutex;
  // The results are brought up to date under the storage's semaphore and written out after it is
  // released: one dump at a time uses them. Taken before the semaphore.
  CcppMutex ciResultsMutex;
};
