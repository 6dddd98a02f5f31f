// Status codes, the system log and the assertion convention shared by every deliverable.
#pragma once

#include <cstdint>
#include <ctime>

enum VELKORERR : int32_t {
  VELKORERR_Success = 0,
  VELKORERR_Failure = 1,
  VELKORERR_Timeout = 2,
  VELKORERR_End = 3,
};

extern "C" {
void LogSystem(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogSystem0(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogSetFile(const char* path);
void SetLogSystemEnableConsoleOutput(int enable);
// Largest size of the log file (default 64 MiB; 0 for none): a line that would pass it first moves the
// file to "%s.1" (replacing an older one), and the new file begins with a line saying so. Control
// characters other than TAB in messages are written as "\xNN".
void LogSetFileSizeLimit(uint64_t bytes);
void DoAssert(const char* sourceFile, int line);
int Velkor_Init();
int Velkor_Destroy();
const char* Velkor_GetVersion();
int CompareVersion(const char* a, const char* b);

// Observer of every finished log line (the whole line, time stamp and "\n" included), called under
// the log's own lock. Only the test support library uses it; null removes the observer.
typedef void (*VelkorLogObserver)(const char* line, int echoed, void* context);
void Velkor_SetLogObserver(VelkorLogObserver observer, void* context);
// Test hook: the clock whose seconds stamp the log lines; null restores the system clock.
void Velkor_SetLogClock(time_t (*clock)(void));
}

// Internal check: one "Assertion failed (...)" line, then the caller goes on with its fallback.
#define VELKOR_ASSERT_TEXT(condition, text)                                              \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      LogSystem("Assertion failed (%s) at file %s, line %d", text, __FILE__, __LINE__); \
      DoAssert(__FILE__, __LINE__);                                                      \
    }                                                                                    \
  } while (0)
#define VELKOR_ASSERT(condition) VELKOR_ASSERT_TEXT(condition, #condition)
// A check that has already failed, reported with the expression text the caller names ("0" mostly).
#define VELKOR_ASSERT_FAILED(text) VELKOR_ASSERT_TEXT(false, text)
