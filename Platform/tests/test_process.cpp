// Process priority and the quit signals.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "PlatformProcess.h"
#include "VelkorTest.h"

namespace {

// Checks a change of priority and the handling of quit signals on real threads and processes,
// forking a child where the test would otherwise alter or end the test program. Such a child
// reports through its exit code or the signal that ends it. Priorities are read per thread, since
// Linux keeps a nice value for each one and accepts a thread id here. The signal tests share the
// counters below, which OnQuit fills in.
int NiceOf(pid_t aTid) {
  errno = 0;
  return getpriority(PRIO_PROCESS, static_cast<id_t>(aTid));
}

TEST(ProcessPriority, EveryThreadGetsItOrNoneDoes) {
  // Run in a child: the test program's own priority stays as it was.
  pid_t lPid = fork();
  if (lPid == 0) {
    std::mutex lMutex;
    std::condition_variable lCond;
    bool lDone = false;
    std::atomic<pid_t> lOtherTid{0};
    // This thread exists before the priority is raised and then waits, so its value can still be
    // read afterwards.
    std::thread lOther([&] {
      lOtherTid = static_cast<pid_t>(syscall(SYS_gettid));
      std::unique_lock<std::mutex> lLock(lMutex);
      lCond.wait(lLock, [&] { return lDone; });
    });
    while (!lOtherTid) std::this_thread::yield();
    int lBefore = NiceOf(0);
    bool lRaised = CProcessPriority::RaiseToHigh();
    int lExpected = lRaised ? -10 : lBefore;
    std::atomic<int> lLater{99};
    // A thread started after the change must have the new priority too. The initial 99 lies
    // outside the nice range, so it cannot pass for a result.
    std::thread([&] { lLater = NiceOf(0); }).join();
    bool lOk = NiceOf(0) == lExpected && NiceOf(lOtherTid) == lExpected && lLater == lExpected;
    {
      std::lock_guard<std::mutex> lLock(lMutex);
      lDone = true;
    }
    lCond.notify_all();
    lOther.join();
    // 0 means raised on the three threads looked at, 1 refused with nothing changed, 2 a mixture.
    _exit(lOk ? (lRaised ? 0 : 1) : 2);
  }
  int lStatus = 0;
  waitpid(lPid, &lStatus, 0);
  ASSERT_TRUE(WIFEXITED(lStatus));
  EXPECT_NE(2, WEXITSTATUS(lStatus)) << "some threads were left at another priority";
  // Raising needs the right to; where it is missing, nothing changed (checked above).
  if (geteuid() == 0) {
    EXPECT_EQ(0, WEXITSTATUS(lStatus));
  }
}

std::atomic<int> gQuitCalls{0};
std::atomic<pid_t> gQuitThread{0};
void* gQuitUser = nullptr;
void OnQuit(void* aUser) {
  gQuitUser = aUser;
  gQuitThread = static_cast<pid_t>(syscall(SYS_gettid));
  // Counted last: the test waits for this number and only then reads the plain pointer gQuitUser.
  gQuitCalls++;
}

volatile sig_atomic_t gPreviousHandlerCalls = 0;
void PreviousHandler(int) { gPreviousHandlerCalls = gPreviousHandlerCalls + 1; }

TEST(QuitSignals, AskToQuitOnTheirOwnThreadAndGiveTheHandlersBack) {
  struct sigaction lMine = {};
  lMine.sa_handler = PreviousHandler;
  // Put in place before Install, so that Remove has a known handler to give back.
  sigaction(SIGTERM, &lMine, nullptr);
  int lUser = 0;
  vtest::LogCapture lLog;
  gQuitCalls = 0;
  ASSERT_TRUE(CQuitSignals::Install(OnQuit, &lUser));
  // Blocked on this thread, as on the web server's threads: another thread takes it.
  sigset_t lBlock, lOld;
  sigemptyset(&lBlock);
  sigaddset(&lBlock, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &lBlock, &lOld);
  // Sent to the process, so the kernel may pick a thread that does not block it. With raise it
  // would stay pending on this thread.
  kill(getpid(), SIGTERM);
  EXPECT_TRUE(vtest::WaitUntil([] { return gQuitCalls == 1; }, 5000));
  pthread_sigmask(SIG_SETMASK, &lOld, nullptr);
  EXPECT_EQ(&lUser, gQuitUser);
  EXPECT_NE(static_cast<pid_t>(syscall(SYS_gettid)), gQuitThread.load());
  EXPECT_TRUE(lLog.Contains("Signal 15 received: the program is asked to quit"));
  CQuitSignals::Remove();

  // The mask is restored by now, so the handler runs before raise returns and the counts need no
  // wait.
  raise(SIGTERM);
  EXPECT_EQ(1, gPreviousHandlerCalls);
  EXPECT_EQ(1, gQuitCalls);

  // Installed again, SIGINT too.
  ASSERT_TRUE(CQuitSignals::Install(OnQuit, nullptr));
  raise(SIGINT);
  EXPECT_TRUE(vtest::WaitUntil([] { return gQuitCalls == 2; }, 5000));
  CQuitSignals::Remove();
  signal(SIGTERM, SIG_DFL);
}

TEST(QuitSignals, TheSameSignalAgainEndsAProgramThatIsQuitting) {
  pid_t lPid = fork();
  if (lPid == 0) {
    gQuitCalls = 0;
    if (!CQuitSignals::Install(OnQuit, nullptr)) _exit(3);
    raise(SIGINT);
    // Up to 500 waits of 10 ms, about 5 seconds, for the first signal to be handled.
    for (int i = 0; i < 500 && gQuitCalls == 0; i++) usleep(10000);
    if (gQuitCalls != 1) _exit(4);
    raise(SIGINT);  // the program hangs while quitting: the user insists
    // Reached only if the second SIGINT did not end the process; the parent then sees a normal
    // exit and fails.
    _exit(5);
  }
  int lStatus = 0;
  waitpid(lPid, &lStatus, 0);
  EXPECT_TRUE(WIFSIGNALED(lStatus)) << "exit " << (WIFEXITED(lStatus) ? WEXITSTATUS(lStatus) : -1);
  if (WIFSIGNALED(lStatus)) {
    EXPECT_EQ(SIGINT, WTERMSIG(lStatus));
  }
}

}  // namespace
