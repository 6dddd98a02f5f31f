#include "MemoryDiag.h"

#include <unistd.h>

#include <cstdio>

#include "CThread.h"

MoreCrtApi::MoreCrtApi() : MoreCrtApi(350) {}

MoreCrtApi::MoreCrtApi(int aiValue)
    : ciValue(aiValue), ciRequestThreshold(0), cpIgnoredRequests(new infiniteList<int>()) {}

MoreCrtApi::~MoreCrtApi() { delete cpIgnoredRequests; }

void MoreCrtApi::IgnoreRequestsFromNow() {
  VELKOR_ASSERT_FAILED("0");
  cpIgnoredRequests->clear();
}

void MoreCrtApi::FirstMemCheckPoint() { VELKOR_ASSERT_FAILED("0"); }

void MoreCrtApi::SecondMemCheckPoint() { VELKOR_ASSERT_FAILED("0"); }

// The walk has no allocation records to read here, so the summary is its headers alone.
void MoreCrtApi::MemoryUsageSummaryByFileAndLine(int, bool) {
  LockThreads();
  printf("Building memory usage summary...\n");
  printf("Sorting memory usage summary...\n");
  fflush(stdout);
  UnlockThreads();
}

void MoreCrtApi::LockThreads() {
  SuspendOrResumeProcessThreads(static_cast<unsigned>(getpid()), VELKOR_GetCurrentThreadId(), true);
}

void MoreCrtApi::UnlockThreads() {
  SuspendOrResumeProcessThreads(static_cast<unsigned>(getpid()), VELKOR_GetCurrentThreadId(), false);
}

// A process cannot suspend its own threads on Linux (no thread snapshot with suspension): the thread
// list cannot be read, which the interface reports as false.
bool MoreCrtApi::SuspendOrResumeProcessThreads(unsigned, unsigned, bool) { return false; }
