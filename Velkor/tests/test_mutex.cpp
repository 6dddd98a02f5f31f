/*
 * Exercises the mutex and the counting semaphore, both through their return values and through the
 * assertions and log lines they produce. Threads are steered with atomic flags and bounded waits,
 * so a lock or wait that blocks wrongly tends to show up as a failed check instead of a hang.
 * Misuse is part of the contract under test: a wrong release, a bad name or an impossible count
 * must be reported and leave the object in a defined state. Locking twice from one thread never
 * returns, so that case runs in a forked child which the parent watches through its log file.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "VelkorLog.h"
#include "VelkorTest.h"
#include "cppMutex.h"

namespace {
using Clock = std::chrono::steady_clock;

using vtest::MsSince;
using vtest::WaitUntil;

}  // namespace

TEST(Mutex, ExcludesOtherThreads) {
  vtest::NoUnexpectedAssertions guard;
  CcppMutex mutex("Counter::ciMutex");
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50000; ++i) {
        mutex.Obtain();
        // The increment is split into a read and a write, so that two threads inside the lock at
        // once would overwrite each other's result and leave the total below 4 * 50000.
        long seen = counter;
        counter = seen + 1;
        mutex.Release();
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 200000);
  EXPECT_FALSE(mutex.IsObtained());
}

TEST(Mutex, IsObtainedWhileAnyThreadHoldsIt) {
  vtest::NoUnexpectedAssertions guard;
  CcppMutex mutex("Holder::ciMutex");
  // The steps pass control back and forth: 1 means the holder has the lock, 2 lets it release, and
  // 3 says it has released. The main thread thus asks about a lock that it does not hold itself.
  std::atomic<int> step{0};
  std::thread holder([&] {
    mutex.Obtain();
    step = 1;
    while (step != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    mutex.Release();
    step = 3;
  });
  ASSERT_TRUE(WaitUntil([&] { return step == 1; }, 5000));
  EXPECT_TRUE(mutex.IsObtained());
  step = 2;
  ASSERT_TRUE(WaitUntil([&] { return step == 3; }, 5000));
  holder.join();
  EXPECT_FALSE(mutex.IsObtained());
}

TEST(Mutex, ReleaseOfAFreeMutexIsReportedAndHarmless) {
  vtest::NoUnexpectedAssertions guard;
  // The mutex reports misuse with an assertion whose expression text is just "0", so this is the
  // text to allow.
  guard.Allow("0");
  CcppMutex mutex("Free::ciMutex");
  mutex.Release();
  EXPECT_EQ(guard.Log().Assertions().size(), 1u);
  EXPECT_TRUE(guard.Log().HasAssertion("0"));
  mutex.Obtain();
  EXPECT_TRUE(mutex.IsObtained());
  mutex.Release();
  EXPECT_FALSE(mutex.IsObtained());
  // Still one: the stray release must not have upset the state, so the ordinary obtain and release
  // after it add no report.
  EXPECT_EQ(guard.Log().Assertions().size(), 1u);
}

// Only the holder unlocks; a stranger's Release is reported and leaves the holder in place.
TEST(Mutex, ReleaseByAnotherThreadIsReportedAndLeavesTheLockHeld) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("0");
  CcppMutex mutex("Stranger::ciMutex");
  mutex.Obtain();
  std::thread stranger([&] { mutex.Release(); });
  stranger.join();
  EXPECT_TRUE(guard.Log().HasAssertion("0"));
  EXPECT_TRUE(mutex.IsObtained());
  mutex.Release();
  EXPECT_FALSE(mutex.IsObtained());
}

TEST(Mutex, DisabledLogCallsReportNothing) {
  vtest::LogCapture log;
  CcppMutex mutex("Quiet::ciMutex");
  mutex.disableLogCalls();
  mutex.Release();
  // A null name asserts when given to the constructor, as the name test shows. Here it must stay
  // silent, because the log calls were switched off first.
  mutex.SetFriendlyDebugName(nullptr);
  EXPECT_TRUE(log.Lines().empty());
}

TEST(Mutex, NamesUpTo199CharactersAreAccepted) {
  struct Row {
    std::string name;
    std::vector<std::string> assertions;
  };
  // The name must be shorter than its buffer, so 199 characters fit and 200 do not. A refused name
  // is not cut short but left empty, which then triggers the second assertion as well. An empty
  // name triggers only that second one.
  const Row rows[] = {
      {std::string(199, 'n'), {}},
      {"x", {}},
      {std::string(200, 'n'),
       {"strlen(aiszFriendlyDebugName)<sizeof(ciszFriendlyDebugName)", "ciszFriendlyDebugName[0]!=0"}},
      {"", {"ciszFriendlyDebugName[0]!=0"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name.size());
    vtest::LogCapture log;
    CcppMutex mutex(row.name.c_str());
    ASSERT_EQ(log.Assertions().size(), row.assertions.size());
    for (const auto& expression : row.assertions) EXPECT_TRUE(log.HasAssertion(expression)) << expression;
    EXPECT_EQ(mutex.GetFriendlyDebugName(), row.assertions.empty() ? row.name : std::string());
  }
  vtest::LogCapture log;
  CcppMutex unnamed(nullptr);
  EXPECT_TRUE(log.HasAssertion("aiszFriendlyDebugName"));
  EXPECT_TRUE(log.HasAssertion("ciszFriendlyDebugName[0]!=0"));
}

// A second Obtain by the holder is reported at once and again every 5 s instead of deadlocking
// silently. It never returns, so it runs in a child process that is killed afterwards.
TEST(Mutex, ReentryByTheHolderIsDetectedAndReportedEveryFiveSeconds) {
  vtest::TempDir dir;
  const std::string path = dir.File("child.log");
  // The child inherits a copy of any output still buffered. Flushing before the fork keeps that
  // text from being printed twice.
  fflush(stdout);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SetLogSystemEnableConsoleOutput(0);
    LogSetFile(path.c_str());
    CcppMutex* mutex = new CcppMutex("Reentry::ciMutex");
    // The address is known only in the child. Logging it first lets the parent build the exact
    // text expected in the later report.
    LogSystem("mutex at %p", static_cast<void*>(mutex));
    mutex->Obtain();
    mutex->Obtain();
    LogSystem("second obtain returned");
    // Reached only if the second Obtain returns. _exit leaves at once, so the child does not go on
    // to run the remaining tests.
    _exit(0);
  }
  const auto start = Clock::now();
  auto retries = [&] { return vtest::ReadFile(path).find(" obtain failed") != std::string::npos; };
  const bool reported = WaitUntil(retries, 20000);
  const long long elapsed = MsSince(start);
  // The child is killed and reaped before the first check that could end the test early, so a
  // failure leaves no blocked process behind.
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(reported) << vtest::ReadFile(path);
  // The report searched for belongs to the 5 s repeat, so it must not come at once. The limit is
  // 500 ms lower because the clock is read after the fork, when the child may already be waiting.
  EXPECT_GE(elapsed, 4500);

  std::vector<std::string> messages;
  std::string text = vtest::ReadFile(path), line;
  // Only text closed by a line end becomes a message, so a line left half written by the kill is
  // dropped.
  for (char c : text) {
    if (c == '\n') {
      messages.push_back(vtest::MessageOf(line));
      line.clear();
    } else {
      line += c;
    }
  }
  ASSERT_GE(messages.size(), 3u);
  ASSERT_EQ(messages[0].rfind("mutex at 0x", 0), 0u) << messages[0];
  const std::string address = messages[0].substr(strlen("mutex at "));
  EXPECT_EQ(messages[1].rfind("Assertion failed (0) at file ", 0), 0u) << messages[1];
  EXPECT_EQ(messages[2], "CcppMutex Assertion: Reentry::ciMutex (" + address + ") obtain failed");
  EXPECT_EQ(text.find("second obtain returned"), std::string::npos);
}

TEST(Semaphore, PollTakesOnlyWhatIsThere) {
  vtest::NoUnexpectedAssertions guard;
  CcppSemaphore empty("Poll::empty", 0, 1);
  // Starts as Success so that the expected Timeout can come only from the poll itself. The poll
  // runs in its own thread, and if it wrongly waits, the release below frees it and the join can
  // finish.
  std::atomic<VELKORERR> polled{VELKORERR_Success};
  std::atomic<bool> ended{false};
  std::thread poller([&] {
    polled = empty.SemObtain(0);
    ended = true;
  });
  const bool inTime = WaitUntil([&] { return ended.load(); }, 20000);
  if (!inTime) empty.SemRelease();  // lets a poll that waits go
  poller.join();
  EXPECT_TRUE(inTime) << "the poll waited";
  EXPECT_EQ(polled.load(), VELKORERR_Timeout);
  CcppSemaphore one("Poll::one", 1, 1);
  EXPECT_EQ(one.SemObtain(0), VELKORERR_Success);
  EXPECT_EQ(one.SemObtain(0), VELKORERR_Timeout);
}

TEST(Semaphore, TimedWaitRunsOutOrIsCutShortByARelease) {
  vtest::NoUnexpectedAssertions guard;
  CcppSemaphore semaphore("Timed::sem", 0, 1);
  auto start = Clock::now();
  EXPECT_EQ(semaphore.SemObtain(200), VELKORERR_Timeout);
  // The wait may measure slightly short of 200 ms, so 10 ms of slack is allowed.
  EXPECT_GE(MsSince(start), 190);

  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    semaphore.SemRelease();
  });
  // Without the release the wait would last its whole 60 s.
  VELKORERR obtained = VELKORERR_Failure;
  EXPECT_TRUE(vtest::EndsWithin([&] { obtained = semaphore.SemObtain(60000); }, 20000));
  EXPECT_EQ(obtained, VELKORERR_Success);
  releaser.join();

  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    semaphore.SemRelease();
  });
  EXPECT_EQ(semaphore.SemObtain(0xFFFFFFFFu), VELKORERR_Success);  // no limit
  late.join();
  // Both releases were used up by the two waits above, so nothing may be left.
  EXPECT_EQ(semaphore.SemObtain(0), VELKORERR_Timeout);
}

TEST(Semaphore, ReleaseAtTheMaximumIsRefusedAndLogged) {
  vtest::NoUnexpectedAssertions guard;
  CcppSemaphore semaphore("CFifo::cpFullSemaphore", 1, 2);
  // Raises the count from 1 to its maximum of 2. The next release is refused and logged, and the
  // three polls at the end prove that the count stayed at 2: two succeed and the third times out.
  semaphore.SemRelease();
  EXPECT_EQ(guard.Log().Count("reach error"), 0u);
  semaphore.SemRelease();
  EXPECT_EQ(guard.Log().Count("reach error"), 1u);
  EXPECT_EQ(guard.Log().Messages().back(), "CcppSemaphore Release CFifo::cpFullSemaphore reach error");
  EXPECT_EQ(semaphore.SemObtain(0), VELKORERR_Success);
  EXPECT_EQ(semaphore.SemObtain(0), VELKORERR_Success);
  EXPECT_EQ(semaphore.SemObtain(0), VELKORERR_Timeout);
}

TEST(Semaphore, SameNamedSemaphoresAreIndependent) {
  vtest::NoUnexpectedAssertions guard;
  CcppSemaphore a("Twin", 0, 1), b("Twin", 0, 1);
  a.SemRelease();
  EXPECT_EQ(b.SemObtain(0), VELKORERR_Timeout);
  EXPECT_EQ(a.SemObtain(0), VELKORERR_Success);
  EXPECT_NE(std::string(a.GetSystemName()), b.GetSystemName());
  char expected[300];
  // The system name carries the process number and the object's address, which keeps two
  // semaphores with the same friendly name apart. The number is padded to at least four digits, so
  // 42 appears as PID0042.
  snprintf(expected, sizeof expected, "PID%04d_CcppSemaphore_Twin_%p", static_cast<int>(getpid()),
           static_cast<void*>(&a));
  EXPECT_EQ(std::string(a.GetSystemName()), expected);
  EXPECT_STREQ(a.GetFriendlyDebugName(), "Twin");
}

TEST(Semaphore, CountsThatCannotExistFailEveryWait) {
  struct Row {
    uint32_t initial, maximum;
  };
  // The rows are a maximum of zero, a start above the maximum, and a maximum one above the largest
  // signed 32-bit value. Waits on such a semaphore return Failure, not Timeout, so a caller can
  // tell a broken semaphore from an empty one.
  for (const Row& row : {Row{0, 0}, Row{3, 2}, Row{0, 0x80000000u}}) {
    SCOPED_TRACE(testing::Message() << row.initial << " of " << row.maximum);
    vtest::LogCapture log;
    CcppSemaphore semaphore("Broken::sem", row.initial, row.maximum);
    EXPECT_TRUE(log.HasAssertion("hSemaphore!=NULL"));
    EXPECT_EQ(semaphore.SemObtain(0), VELKORERR_Failure);
    EXPECT_EQ(semaphore.SemObtain(50), VELKORERR_Failure);
    semaphore.SemRelease();
    EXPECT_TRUE(log.Contains("CcppSemaphore Release Broken::sem reach error"));
  }
  vtest::LogCapture log;
  // A null name is reported, but the counts are valid, so the semaphore still works.
  CcppSemaphore unnamed(nullptr, 0, 1);
  EXPECT_TRUE(log.HasAssertion("aiszFriendlyDebugName"));
  unnamed.SemRelease();
  EXPECT_EQ(unnamed.SemObtain(0), VELKORERR_Success);
}

// Producers and consumers hand over every count: none is lost or made up.
TEST(Semaphore, ConcurrentReleasesAndWaitsBalance) {
  vtest::NoUnexpectedAssertions guard;
  // The maximum lies well above the 4 * 5000 = 20000 releases, so none can be refused even if the
  // producers finish before any consumer runs.
  CcppSemaphore semaphore("Balance::sem", 0, 100000);
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) semaphore.SemRelease();
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i)
        if (semaphore.SemObtain(60000) == VELKORERR_Success) taken++;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(taken, 20000);
  EXPECT_EQ(semaphore.SemObtain(0), VELKORERR_Timeout);
}

TEST(Semaphore, CopyIsAFreshSemaphoreWithTheSameSettings) {
  vtest::NoUnexpectedAssertions guard;
  CcppSemaphore original("Copy::sem", 1, 1);
  // Drains the original first. The copy can then succeed only by starting from the initial count
  // of 1, not from the original's current count of 0.
  EXPECT_EQ(original.SemObtain(0), VELKORERR_Success);
  CcppSemaphore copy(original);
  EXPECT_STREQ(copy.GetFriendlyDebugName(), "Copy::sem");
  EXPECT_EQ(copy.SemObtain(0), VELKORERR_Success);  // starts at the initial count
  EXPECT_EQ(original.SemObtain(0), VELKORERR_Timeout);
}
