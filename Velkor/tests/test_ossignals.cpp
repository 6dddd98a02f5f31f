#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "COSSignals.h"
#include "CThread.h"
#include "VelkorTest.h"

using vtest::ChildResult;

namespace {

// Faults the compiler can neither see coming nor replace with a trap of its own; the sanitizers'
// own checks are kept out so that the processor reports them.
int* volatile gNowhere = nullptr;
volatile int gZero = 0;
volatile int gDividend = 1000;
volatile int gSink = 0;
volatile int gNever = -1;

__attribute__((noinline, no_sanitize("undefined"))) void WriteThroughNull() { *gNowhere = 42; }
__attribute__((noinline, no_sanitize("undefined"))) void DivideByZero() { gSink = gDividend / gZero; }
__attribute__((noinline)) void IllegalInstruction() { __builtin_trap(); }
__attribute__((noinline, no_sanitize_address)) int Recurse(int depth) {
  if (depth == gNever) return 0;
  volatile char frame[512];
  frame[depth % 512] = static_cast<char>(depth);
  return Recurse(depth + 1) + frame[(depth * 7) % 512];
}

void SleepForever() {
  for (;;) pause();
}

// Runs one crash in a child process whose system log is dir/crash.log and whose standard output is
// dir/stdout.txt; returns how it ended and the log's messages.
struct CrashRun {
  ChildResult result;
  pid_t pid = 0;
  std::vector<std::string> messages;
  std::string stdoutText;
};

CrashRun RunCrash(const vtest::TempDir& dir, const std::function<void()>& crash) {
  const std::string log = dir.File("crash.log");
  const std::string out = dir.File("stdout.txt");
  CrashRun run;
  run.pid = vtest::ForkChild([&]() {
    struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    dup2(fd, STDOUT_FILENO);
    LogSetFile(log.c_str());
    COSSignals::InstallHandlers();
    crash();
    return 0;
  });
  run.result = vtest::WaitForChild(run.pid, 20000);
  const std::string text = vtest::ReadFile(log);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    run.messages.push_back(vtest::MessageOf(text.substr(start, end - start + 1)));
    start = end + 1;
  }
  run.stdoutText = vtest::ReadFile(out);
  return run;
}

// Checks the line against a pattern in which "TID" stands for "<decimal> (0x<hex>)" of one thread
// id and "ADDR" for hexadecimal digits; returns that id (1 without TID, 0 when the line differs).
unsigned long ThreadIdIn(const std::string& line, const std::string& pattern) {
  size_t l = 0;
  size_t p = 0;
  unsigned long id = 1;
  auto digits = [&](const char* set) {
    const size_t from = l;
    while (l < line.size() && strchr(set, line[l])) ++l;
    return line.substr(from, l - from);
  };
  while (p < pattern.size()) {
    if (pattern.compare(p, 3, "TID") == 0) {
      const std::string decimal = digits("0123456789");
      if (decimal.empty() || line.compare(l, 4, " (0x") != 0) return 0;
      l += 4;
      const std::string hex = digits("0123456789abcdef");
      if (hex.empty() || l >= line.size() || line[l] != ')') return 0;
      ++l;
      id = std::stoul(decimal);
      if (id != std::stoul(hex, nullptr, 16)) return 0;
      p += 3;
    } else if (pattern.compare(p, 4, "ADDR") == 0) {
      if (digits("0123456789abcdef").empty()) return 0;
      p += 4;
    } else {
      if (l >= line.size() || line[l] != pattern[p]) return 0;
      ++l;
      ++p;
    }
  }
  return l == line.size() ? id : 0;
}

// A body that fails in one of the ways above on its worker thread.
VELKORERR CrashingBody(IThread*, void* args) {
  (*static_cast<std::function<void()>*>(args))();
  return VELKORERR_Success;
}

std::function<void()> InCThread(const char* name, std::function<void()> crash) {
  return [name, crash]() {
    static std::function<void()> body;
    body = crash;
    CThread* thread = new CThread(&CrashingBody, &body, name);
    thread->TaskOpen();
    SleepForever();
  };
}

// The same on a plain thread started through the system's thread helper (no CThread).
void* RunCrash(void* crash) {
  (*static_cast<std::function<void()>*>(crash))();
  return nullptr;
}

std::function<void()> InPlainThread(std::function<void()> crash) {
  return [crash]() {
    static std::function<void()> body;
    body = crash;
    pthread_t thread;
    if (VELKOR_CreateThread(&thread, nullptr, &RunCrash, &body) != 0) _exit(3);
    SleepForever();
  };
}

// A log observer runs under the log's own lock: crashing in it is crashing with that lock held.
void CrashInObserver(const char* line, int, void*) {
  if (strstr(line, "crash now")) WriteThroughNull();
}
void BlockInObserver(const char* line, int, void*) {
  if (strstr(line, "hold the lock")) SleepForever();
}

}  // namespace

TEST(CrashLogging, FaultsAndSignalsAreLoggedAndEndTheProcess) {
  struct Row {
    const char* name;
    std::function<void()> crash;
    int signal;
    std::vector<std::string> lines;  // "TID": the failing thread; "ADDR": an address
    bool onWorker;  // not the main thread
  };
  const char* kThreadLine = "  The thread ID TID is recognized as a CThread of name 'CCourseDataStorage Main'";
  const std::vector<Row> rows = {
      {"access violation in a worker", InCThread("CCourseDataStorage Main", WriteThroughNull), SIGSEGV,
       {"UnhandledExceptionFilter ExceptionCode 0xc0000005 Address 0xADDR in Thread TID", "  No sub Exception Record.",
        kThreadLine},
       true},
      {"access violation on the main thread", WriteThroughNull, SIGSEGV,
       {"UnhandledExceptionFilter ExceptionCode 0xc0000005 Address 0xADDR in Thread TID", "  No sub Exception Record."},
       false},
      {"division by zero", DivideByZero, SIGFPE,
       {"UnhandledExceptionFilter ExceptionCode 0xc0000094 Address 0xADDR in Thread TID", "  No sub Exception Record."},
       false},
      {"illegal instruction in a worker", InCThread("CCourseDataStorage Main", IllegalInstruction), SIGILL,
       {"UnhandledExceptionFilter ExceptionCode 0xc000001d Address 0xADDR in Thread TID", "  No sub Exception Record.",
        kThreadLine},
       true},
      {"stack overflow in a worker", InCThread("CCourseDataStorage Main", []() { gSink = Recurse(0); }), SIGSEGV,
       {"UnhandledExceptionFilter ExceptionCode 0xc0000005 Address 0xADDR in Thread TID", "  No sub Exception Record.",
        kThreadLine},
       true},
      {"stack overflow on a plain thread", InPlainThread([]() { gSink = Recurse(0); }), SIGSEGV,
       {"UnhandledExceptionFilter ExceptionCode 0xc0000005 Address 0xADDR in Thread TID", "  No sub Exception Record."},
       true},
      {"abort on the main thread", []() { abort(); }, SIGABRT, {"OS Signal 22 in Thread TID"}, false},
      {"abort in a worker", InCThread("CCourseDataStorage Main", []() { abort(); }), SIGABRT,
       {"OS Signal 22 in Thread TID", kThreadLine}, true},
      {"raised memory fault", []() { raise(SIGSEGV); }, SIGSEGV, {"OS Signal 11 in Thread TID"}, false},
      {"killed with an illegal-instruction signal", []() { kill(getpid(), SIGILL); }, SIGILL,
       {"OS Signal 4 in Thread TID"}, false},
      {"crash while holding the log's lock",
       []() {
         Velkor_SetLogObserver(&CrashInObserver, nullptr);
         LogSystem("crash now");
       },
       SIGSEGV,
       {"UnhandledExceptionFilter ExceptionCode 0xc0000005 Address 0xADDR in Thread TID", "  No sub Exception Record."},
       false},
      {"crash while another thread holds the log's lock",
       []() {
         Velkor_SetLogObserver(&BlockInObserver, nullptr);
         std::thread([]() { LogSystem("hold the lock"); }).detach();
         vtest::SleepMs(200);
         WriteThroughNull();
       },
       SIGSEGV,
       {"UnhandledExceptionFilter ExceptionCode 0xc0000005 Address 0xADDR in Thread TID", "  No sub Exception Record."},
       false},
  };
  for (const Row& row : rows) {
    vtest::TempDir dir;
    const CrashRun run = RunCrash(dir, row.crash);
    ASSERT_FALSE(run.result.timedOut) << row.name << ": the crash handler hung";
    EXPECT_TRUE(run.result.KilledBy(row.signal)) << row.name << ": status " << run.result.status;
    // Lines logged before the crash (the "crash now" line, the log's own repair line) come first.
    std::vector<std::string> crashLines;
    for (const auto& message : run.messages)
      if (message.find("Thread") != std::string::npos || message.find("Exception Record") != std::string::npos)
        crashLines.push_back(message);
    ASSERT_EQ(crashLines.size(), row.lines.size()) << row.name << ": " << vtest::ReadFile(dir.File("crash.log"));
    unsigned long failingThread = 0;
    for (size_t i = 0; i < row.lines.size(); ++i) {
      const unsigned long id = ThreadIdIn(crashLines[i], row.lines[i]);
      EXPECT_NE(id, 0u) << row.name << ": \"" << crashLines[i] << "\" is not \"" << row.lines[i] << "\"";
      if (row.lines[i].find("TID") != std::string::npos) {
        if (failingThread == 0) failingThread = id;
        EXPECT_EQ(id, failingThread) << row.name << ": two different threads named";
      }
    }
    if (row.onWorker) {
      EXPECT_NE(failingThread, static_cast<unsigned long>(run.pid)) << row.name;
    } else {
      EXPECT_EQ(failingThread, static_cast<unsigned long>(run.pid)) << row.name;
    }
    // The lines are echoed on the console as the log's lines are.
    EXPECT_NE(run.stdoutText.find(crashLines[0]), std::string::npos) << row.name;
  }
}

// ---- the structured-exception kit (never reached by a fault on Linux; its parts still work)

TEST(StructuredExceptionKit, TranslatorsAndLogLines) {
  VELKOR_EXCEPTION_RECORD nested = {0xC0000005u, 0, nullptr, reinterpret_cast<void*>(0x1234)};
  VELKOR_EXCEPTION_POINTERS pointers = {&nested, nullptr};
  struct Row {
    unsigned code;
    bool translated;
  };
  for (const Row& row : {Row{0xC0000005u, true}, Row{0xC000001Du, true}, Row{0xC0000094u, false}}) {
    vtest::LogCapture log;
    nested.ExceptionCode = row.code;
    bool caught = false;
    try {
      se_func_throw(row.code, &pointers);
    } catch (const CSE_Exception& e) {
      caught = true;
      EXPECT_EQ(e.ciSeCode, row.code);
      EXPECT_EQ(e.cpSeAddress, reinterpret_cast<void*>(0x1234));
    }
    EXPECT_EQ(caught, row.translated) << std::hex << row.code;
    se_func_nothrow(row.code, &pointers);
    char expected[64];
    snprintf(expected, sizeof expected, "SE_EXCEPTION 0x%x would be caught !", row.code);
    EXPECT_EQ(log.Count(expected), row.translated ? 1u : 0u);
  }
  vtest::LogCapture log;
  CSE_Exception e(0xC0000005u, reinterpret_cast<void*>(0xbeef));
  CSE_Exception copy(1, nullptr);
  copy = e;
  se_func_logNonThis(&copy, "CDataFile::ReadFile", 120);
  se_func_logAdditionalInfo("");
  se_func_logAdditionalInfo(nullptr);
  se_func_logAdditionalInfo("race 3");
  se_func_logThis("CCourseDataStorage");
  const uint32_t tid = VELKOR_GetCurrentThreadId();
  char crashLine[64];
  snprintf(crashLine, sizeof crashLine, "  Crash ThreadId=%u (0x%x)", tid, tid);
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                "* SE_EXCEPTION c0000005 caught in \"CDataFile::ReadFile\" line 120 [SrcAddress=0xbeef]",
                                crashLine, "  Crash Additional Information: race 3", "  THIS.NAME: CCourseDataStorage"}));
}

TEST(StructuredExceptionKit, ExitProcessEndsAbnormallyAfterASecond) {
  vtest::TempDir dir;
  const CrashRun run = RunCrash(dir, []() {
    se_func_setTranslator(&se_func_throw);
    se_func_exitProcess(0);
  });
  EXPECT_TRUE(run.result.KilledBy(SIGABRT));
  ASSERT_FALSE(run.messages.empty());
  EXPECT_NE(ThreadIdIn(run.messages.back(), "OS Signal 22 in Thread TID"), 0u) << run.messages.back();
}
