// Provisional log: the complete one (log object, main mutex, exact echo rules) replaces it.
#include "VelkorLog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace {
std::mutex gLogMutex;
std::string gLogPath = "SystemLogFile.log";
std::atomic<bool> gConsole{true};
VelkorLogObserver gObserver = nullptr;
void* gObserverContext = nullptr;

void WriteLine(const char* message, bool echo) {
  time_t now = time(nullptr);
  struct tm t;
  gmtime_r(&now, &t);
  std::vector<char> line(strlen(message) + 64);
  snprintf(line.data(), line.size(), "(at %.2d/%.2d/%.4d %.2d:%.2d:%.2d UTC) %s\n", t.tm_mday, t.tm_mon + 1,
           t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec, message);
  std::lock_guard<std::mutex> lock(gLogMutex);
  if (FILE* f = fopen(gLogPath.c_str(), "ae")) {
    fputs(line.data(), f);
    fclose(f);
  }
  if (echo) fputs(line.data(), stdout);
  if (gObserver) gObserver(line.data(), echo ? 1 : 0, gObserverContext);
}

void LogV(bool echo, const char* format, va_list args) {
  std::vector<char> buffer(strlen(format) + 4096);
  vsnprintf(buffer.data(), buffer.size(), format, args);
  WriteLine(buffer.data(), echo);
}
}  // namespace

extern "C" {
void LogSystem(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogV(gConsole.load(), format, args);
  va_end(args);
}
void LogSystem0(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogV(false, format, args);
  va_end(args);
}
void LogSetFile(const char* path) {
  std::lock_guard<std::mutex> lock(gLogMutex);
  gLogPath = path ? path : "SystemLogFile.log";
}
void SetLogSystemEnableConsoleOutput(int enable) { gConsole = enable != 0; }
void DoAssert(const char*, int) {}
int Velkor_Init() { return 0; }
int Velkor_Destroy() { return 0; }
const char* Velkor_GetVersion() { return "6.01.2205.500"; }
int CompareVersion(const char*, const char*) { return 0; }
void Velkor_SetLogObserver(VelkorLogObserver observer, void* context) {
  std::lock_guard<std::mutex> lock(gLogMutex);
  gObserver = observer;
  gObserverContext = context;
}
}
