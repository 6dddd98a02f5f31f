// Memory diagnostics for development builds: a summary of live heap allocations by source file and
// line, taken with every other thread suspended. Linux has neither a heap that records where each
// block was allocated nor a way to suspend the threads of one's own process: the summary prints its
// headers and no entries, and thread suspension reports that it could not be done.
#pragma once

#include "VelkorLog.h"
#include "infiniteList.h"

struct MemSummary_t {
  int mLine;
  char* mFileName;  // owned copy, or null
  int mMinSize;
  int mMaxSize;
  int mAllocCount;
  int mTotalSize;
};

class MoreCrtApi {
 public:
  MoreCrtApi();
  explicit MoreCrtApi(int aiValue);
  virtual ~MoreCrtApi();

  void IgnoreRequestsFromNow();
  void FirstMemCheckPoint();
  void SecondMemCheckPoint();
  // Prints the summary on the console: at most aiMaxLines entries, all records or only those made
  // after the request threshold.
  void MemoryUsageSummaryByFileAndLine(int aiMaxLines, bool aibAllRecords);

  MoreCrtApi(const MoreCrtApi&) = delete;
  MoreCrtApi& operator=(const MoreCrtApi&) = delete;

 private:
  void LockThreads();
  void UnlockThreads();
  bool SuspendOrResumeProcessThreads(unsigned aiProcessId, unsigned aiThreadIdToLeave, bool aibSuspend);

  [[maybe_unused]] int ciValue;  // kept as given; nothing reads it
  [[maybe_unused]] int ciRequestThreshold;  // no allocation records to compare it with here
  infiniteList<int>* cpIgnoredRequests;
};
