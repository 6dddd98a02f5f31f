// A stack overflow on the PHP thread (recursion too deep under a page) still leaves its crash line in
// the system log: the thread has its alternate signal stack like every thread of the system.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "AmbrelTestHelpers.h"
#include "COSSignals.h"
#include "CPHPSAPI.h"
#include "VelkorLog.h"

using namespace ambreltest;

namespace {

volatile int gNever = -1;
volatile int gSink = 0;

// Large frames reach the end of the thread's big stack in a few thousand calls.
__attribute__((noinline, no_sanitize_address)) int Recurse(int aDepth) {
  volatile char lFrame[16384];
  lFrame[aDepth % sizeof lFrame] = static_cast<char>(aDepth);
  if (aDepth == gNever) return 0;
  return Recurse(aDepth + 1) + lFrame[(aDepth * 7) % sizeof lFrame];
}

// The web function runs on the PHP thread, as every page's internalCall does.
void DeepFunction(int, void**, char** aAnswer, unsigned*) {
  gSink = Recurse(0);
  *aAnswer = strdup("survived");
}

}  // namespace

TEST(PhpThreadCrash, StackOverflowUnderAPageLeavesItsCrashLine) {
  vtest::TempDir lDir;
  const std::string lLog = lDir.File("crash.log");
  const std::string lRoot = lDir.File("www");
  fflush(stdout);
  fflush(stderr);
  const pid_t lPid = fork();
  if (lPid == 0) {
    struct rlimit lNoCore = {0, 0};
    setrlimit(RLIMIT_CORE, &lNoCore);
    const int lOut = open(lDir.File("stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    dup2(lOut, STDOUT_FILENO);
    LogSetFile(lLog.c_str());
    COSSignals::InstallHandlers();
    CPHPSAPI* lSapi = CPHPSAPI::GetPHPSAPI(true);
    if (!lSapi || lSapi->RegisterPHPFunction("internalCall", DeepFunction) != VELKORERR_Success) _exit(3);
    mkdir(lRoot.c_str(), 0755);
    vtest::WriteFile(lRoot + "/deep.php", "<?php echo internalCall('deep');");
    CHTTPServer* lServer = StartServer(lRoot);
    if (lServer->GetPort() <= 0) _exit(4);
    Curl(lDir, Base(lServer) + "/deep.php");
    _exit(5);  // the page came back: nothing overflowed
  }
  ASSERT_GT(lPid, 0);
  int lStatus = 0;
  bool lEnded = false;
  for (int lWaited = 0; lWaited < 60000 && !lEnded; lWaited += 10) {
    lEnded = waitpid(lPid, &lStatus, WNOHANG) == lPid;
    if (!lEnded) {
      struct timespec lPause = {0, 10000000};
      nanosleep(&lPause, nullptr);
    }
  }
  if (!lEnded) {
    kill(lPid, SIGKILL);
    waitpid(lPid, &lStatus, 0);
  }
  ASSERT_TRUE(lEnded) << "the program hung";
  const std::string lText = vtest::ReadFile(lLog);
  ASSERT_TRUE(WIFSIGNALED(lStatus) && WTERMSIG(lStatus) == SIGSEGV) << "status " << lStatus << "\n" << lText;
  // "UnhandledExceptionFilter ExceptionCode 0xc0000005 Address 0x... in Thread N (0x...)" for a
  // thread that is not the main one, then the line on nested records.
  const std::string lHead = "UnhandledExceptionFilter ExceptionCode 0xc0000005 Address 0x";
  const size_t lAt = lText.find(lHead);
  ASSERT_NE(lAt, std::string::npos) << "no crash line:\n" << lText;
  const size_t lThread = lText.find(" in Thread ", lAt);
  ASSERT_NE(lThread, std::string::npos);
  const long lId = strtol(lText.c_str() + lThread + 11, nullptr, 10);
  EXPECT_GT(lId, 0);
  EXPECT_NE(lId, static_cast<long>(lPid)) << "the crash was not on the PHP thread";
  EXPECT_NE(lText.find("  No sub Exception Record.", lAt), std::string::npos);
}
