#include "VelkorLog.h"

#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "COSSignals.h"
#include "VelkorInternal.h"
#include "cppMutex.h"

namespace {

// One per process. Its mutex "LogFileMutex" guards the path and every write to the file and the
// console (any thread may log); the pointer to the object is guarded by "VelkorMainMutex", and
// ciUsers counts the threads between getting the object and finishing their line.
class CLogFile {
 public:
  CLogFile() : cpMutex(new CcppMutex("LogFileMutex")) {
    cpMutex->disableLogCalls();
    strcpy(ciszPath, "SystemLogFile.log");
  }
  virtual ~CLogFile() { delete cpMutex; }
  CLogFile(const CLogFile&) = delete;
  CLogFile& operator=(const CLogFile&) = delete;

  void WriteLine(const char* message, bool echo) {
    cpMutex->Obtain();
    WriteLineLocked(message, echo);
    cpMutex->Release();
  }
  // For the creator, which takes the mutex before any other thread can see the object.
  void WriteLineLocked(const char* message, bool echo);
  CcppMutex* Mutex() { return cpMutex; }
  void SetPath(const char* path) {
    cpMutex->Obtain();
    strcpy(ciszPath, path);
    cpMutex->Release();
  }

  // Callers between getting the object and finishing their line; deletion waits for them.
  std::atomic<int> ciUsers{0};

 private:
  CcppMutex* cpMutex;
  char ciszPath[260];
};

CLogFile* gpLogFile = nullptr;
std::atomic<bool> gbConsoleOutput{true};
// The log shares its disk with the race data: at this size it is set aside as "%s.1" and started
// anew. 0: no limit.
std::atomic<uint64_t> gLogFileLimit{64ull * 1024 * 1024};
std::atomic<time_t (*)(void)> gpClock{nullptr};

std::mutex gObserverMutex;
VelkorLogObserver gpObserver = nullptr;
void* gpObserverContext = nullptr;

// Bytes from peers (frames, datagrams, page arguments) reach messages verbatim: a line end or another
// control character among them is written as "\xNN", so that no message can forge or break a line.
// Line ends that close the message stay (some of the system's own texts end with one): nothing can
// follow them inside the message.
std::string Escaped(const char* message) {
  std::string text;
  const char* end = message + strlen(message);
  const char* closing = end;
  while (closing > message && (closing[-1] == '\n' || closing[-1] == '\r')) --closing;
  for (const char* c = message; c < closing; ++c) {
    const unsigned char byte = static_cast<unsigned char>(*c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
      char escape[5];
      snprintf(escape, sizeof escape, "\\x%02X", byte);
      text += escape;
    } else {
      text += *c;
    }
  }
  text.append(closing, end);
  return text;
}

std::string StampedLine(const char* message) {
  time_t (*clock)(void) = gpClock.load();
  time_t now = clock ? clock() : time(nullptr);
  struct tm t;
  memset(&t, 0, sizeof t);
  gmtime_r(&now, &t);
  char stamp[128];
  const int length = snprintf(stamp, sizeof stamp, "(at %.2d/%.2d/%.4d %.2d:%.2d:%.2d UTC) ", t.tm_mday, t.tm_mon + 1,
                              t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  if (length < 0 || static_cast<size_t>(length) >= sizeof stamp) return std::string();
  return std::string(stamp, static_cast<size_t>(length)) + Escaped(message) + "\n";
}

void Observe(const std::string& line, bool echo) {
  VelkorLogObserver observer;
  void* context;
  {
    std::lock_guard<std::mutex> lock(gObserverMutex);
    observer = gpObserver;
    context = gpObserverContext;
  }
  if (observer) observer(line.c_str(), echo ? 1 : 0, context);
}

void CLogFile::WriteLineLocked(const char* message, bool echo) {
  const std::string line = StampedLine(message);
  if (line.empty()) return;

  if (FILE* file = fopen(ciszPath, "ae")) {
    struct stat st;
    const uint64_t limit = gLogFileLimit.load();
    if (limit != 0 && fstat(fileno(file), &st) == 0 && st.st_size > 0 &&
        static_cast<uint64_t>(st.st_size) + line.size() > limit) {
      // Set aside whole (replacing the one set aside before) and started anew, under the log's lock:
      // no line is lost or cut.
      fclose(file);
      const std::string previous = std::string(ciszPath) + ".1";
      if (rename(ciszPath, previous.c_str()) == 0) {
        char notice[400];
        snprintf(notice, sizeof notice, "Log file reached its size limit of %llu bytes: earlier lines are in %s",
                 static_cast<unsigned long long>(limit), previous.c_str());
        const std::string noticeLine = StampedLine(notice);
        file = fopen(ciszPath, "ae");
        if (file) fwrite(noticeLine.data(), 1, noticeLine.size(), file);
        Observe(noticeLine, false);
      } else {
        file = fopen(ciszPath, "ae");
      }
    }
    if (file) {
      fwrite(line.data(), 1, line.size(), file);
      fclose(file);
    }
  }
  if (echo) {
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);
  }
  Observe(line, echo);
}

enum class Caller { Log, Log0, SetFile };

// The log object for one use, created on first need; the caller hands it back with PutLogFile.
CLogFile* GetLogFile(Caller caller) {
  CcppMutex& mainMutex = Velkor_MainMutex();
  mainMutex.Obtain();
  bool created = false;
  if (gpLogFile == nullptr) {
    gpLogFile = new CLogFile();
    created = true;
    // Held until the announcement is written, so that it is the new file's first line.
    gpLogFile->Mutex()->Obtain();
  }
  CLogFile* logFile = gpLogFile;
  logFile->ciUsers++;
  mainMutex.Release();
  if (created) {
    if (caller == Caller::SetFile)
      logFile->WriteLineLocked("LogFile was not initialized (2). Fixed", true);
    else
      logFile->WriteLineLocked("LogFile was not initialized (1). Fixed", caller == Caller::Log);
    logFile->Mutex()->Release();
  }
  return logFile;
}

void PutLogFile(CLogFile* logFile) { logFile->ciUsers--; }

void LogV(Caller caller, const char* format, va_list args) {
  if (format == nullptr) format = "";
  // The whole message is kept, however long it is.
  va_list measure;
  va_copy(measure, args);
  int length = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  std::vector<char> buffer(strlen(format) + 4096);
  if (length >= 0 && static_cast<size_t>(length) >= buffer.size()) buffer.resize(static_cast<size_t>(length) + 1);
  if (length < 0) buffer[0] = 0;
  else vsnprintf(buffer.data(), buffer.size(), format, args);

  const bool echo = caller == Caller::Log && gbConsoleOutput.load();
  CLogFile* logFile = GetLogFile(caller);
  logFile->WriteLine(buffer.data(), echo);
  PutLogFile(logFile);
}

}  // namespace

CcppMutex& Velkor_MainMutex() {
  // Built on first use and never destroyed: detached worker threads may still log while the
  // process exits, and static objects of other files may log before this file's are built.
  static CcppMutex* mainMutex = [] {
    CcppMutex* mutex = new CcppMutex("VelkorMainMutex");
    mutex->disableLogCalls();
    return mutex;
  }();
  return *mainMutex;
}

extern "C" {

void LogSystem(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogV(Caller::Log, format, args);
  va_end(args);
}

void LogSystem0(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogV(Caller::Log0, format, args);
  va_end(args);
}

void LogSetFile(const char* path) {
  CLogFile* logFile = GetLogFile(Caller::SetFile);
  // A path that does not fit would silently log into another file: keep the current one.
  if (path == nullptr || strlen(path) >= 260) {
    PutLogFile(logFile);
    VELKOR_ASSERT_TEXT(path != nullptr && strlen(path) < 260, "path && strlen(path) < 260");
    return;
  }
  logFile->SetPath(path);
  // The crash path cannot take the log's lock: it writes to its own copy of the path.
  COSSignals::NoteLogPath(path);
  PutLogFile(logFile);
}

void SetLogSystemEnableConsoleOutput(int enable) { gbConsoleOutput = enable != 0; }

void LogSetFileSizeLimit(uint64_t bytes) { gLogFileLimit = bytes; }

void DoAssert(const char* sourceFile, int line) {
  (void)sourceFile;
  (void)line;
}

int Velkor_Init() {
  CcppMutex& mainMutex = Velkor_MainMutex();
  mainMutex.Obtain();
  if (gpLogFile == nullptr) gpLogFile = new CLogFile();
  mainMutex.Release();
  // A peer closing its end must give a write error, not end the process.
  signal(SIGPIPE, SIG_IGN);
  return 0;
}

int Velkor_Destroy() {
  CcppMutex& mainMutex = Velkor_MainMutex();
  mainMutex.Obtain();
  CLogFile* logFile = gpLogFile;
  gpLogFile = nullptr;
  mainMutex.Release();
  if (logFile) {
    // Lines in progress through the object finish first.
    while (logFile->ciUsers.load() != 0) usleep(1000);
    delete logFile;
  }
  return 0;
}

const char* Velkor_GetVersion() { return "6.01.2205.500"; }

}  // extern "C"

namespace {
// One "%d.%d.%d" version text: numbers as scanf reads them, taken as unsigned 32-bit; a number that
// is missing reads as 0 and anything after the third is ignored.
void ParseVersion(const char* text, uint32_t out[3]) {
  out[0] = out[1] = out[2] = 0;
  if (text == nullptr) return;
  const char* p = text;
  for (int i = 0; i < 3; ++i) {
    char* end = nullptr;
    long long value = strtoll(p, &end, 10);
    if (end == p) return;
    out[i] = static_cast<uint32_t>(value);
    p = end;
    if (*p != '.') return;
    ++p;
  }
}
}  // namespace

extern "C" int CompareVersion(const char* a, const char* b) {
  uint32_t va[3], vb[3];
  ParseVersion(a, va);
  ParseVersion(b, vb);
  for (int i = 0; i < 3; ++i) {
    if (va[i] > vb[i]) return i + 1;
    if (va[i] < vb[i]) return -(i + 1);
  }
  return 0;
}

extern "C" void Velkor_SetLogObserver(VelkorLogObserver observer, void* context) {
  std::lock_guard<std::mutex> lock(gObserverMutex);
  gpObserver = observer;
  gpObserverContext = context;
}

extern "C" void Velkor_SetLogClock(time_t (*clock)(void)) { gpClock = clock; }
