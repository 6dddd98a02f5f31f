#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest-spi.h>
#include <sys/wait.h>

#include "CThread.h"
#include "VelkorLog.h"
#include "VelkorTest.h"

namespace {
using Clock = std::chrono::steady_clock;

using vtest::WaitUntil;

bool TaskDirExists(uint32_t tid) { return access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0; }

std::string TaskComm(uint32_t tid) {
  std::string comm = vtest::ReadFile("/proc/self/task/" + std::to_string(tid) + "/comm");
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

bool RegistryHolds(IThread* thread) {
  for (auto it = CThread_spRegisteredThreadList->begin(); it != CThread_spRegisteredThreadList->end(); ++it)
    if (*it == thread) return true;
  return false;
}

struct Calls {
  std::atomic<int> count{0};
  std::atomic<uint32_t> seenTaskId{0};
  std::atomic<bool> closedSeen{false};
};

VELKORERR ReturnAtOnce(IThread* thread, void* args) {
  Calls* calls = static_cast<Calls*>(args);
  calls->seenTaskId = VELKOR_GetCurrentThreadId();
  calls->count++;
  (void)thread;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return VELKORERR_Success;
}

// Polls TaskIsOpen every 100 ms, as the system's bodies do.
VELKORERR PollUntilClosed(IThread* thread, void* args) {
  Calls* calls = static_cast<Calls*>(args);
  calls->count++;
  while (thread->TaskIsOpen()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  calls->closedSeen = thread->TaskHasBeenClosed();
  return VELKORERR_Success;
}

// Closes, waits until the body has returned, and releases: what every user of a task does.
void CloseAndRelease(CThread* thread) {
  if (thread->TaskIsOpen()) thread->TaskClose();
  ASSERT_TRUE(WaitUntil([&] { return !thread->TaskIsRunning(); }, 10000));
  thread->TaskRelease();
}

class ThreadTest : public ::testing::Test {
 protected:
  vtest::NoThreadLeft cNoThreadLeft{10000};
  vtest::NoUnexpectedAssertions cGuard;
};

}  // namespace

TEST_F(ThreadTest, BodyIsCalledAgainWhileTheTaskIsOpen) {
  Calls calls;
  CThread* thread = new CThread(&ReturnAtOnce, &calls, "Repeat");
  EXPECT_FALSE(thread->TaskIsOpen());
  EXPECT_FALSE(thread->TaskIsRunning());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(calls.count, 0);  // idle until opened
  EXPECT_EQ(thread->TaskOpen(), VELKORERR_Success);
  EXPECT_TRUE(thread->TaskIsOpen());
  EXPECT_TRUE(thread->TaskIsRunning());
  ASSERT_TRUE(WaitUntil([&] { return calls.count >= 10; }, 10000));
  EXPECT_EQ(thread->TaskClose(), VELKORERR_Success);
  ASSERT_TRUE(WaitUntil([&] { return !thread->TaskIsRunning(); }, 10000));
  const int afterClose = calls.count;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(calls.count, afterClose);
  EXPECT_EQ(calls.seenTaskId, thread->GetOSTaskId());
  EXPECT_FALSE(thread->TaskHasBeenClosed());

  // A closed, idle task may be opened again.
  thread->TaskOpen();
  ASSERT_TRUE(WaitUntil([&] { return calls.count > afterClose; }, 10000));
  CloseAndRelease(thread);
}

TEST_F(ThreadTest, ClosingEndsTheRunWithinOneTurnOfTheBody) {
  Calls calls;
  CThread* thread = new CThread(&PollUntilClosed, &calls, "Poller");
  thread->TaskOpen();
  ASSERT_TRUE(WaitUntil([&] { return calls.count == 1; }, 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  const auto closedAt = Clock::now();
  thread->TaskClose();
  EXPECT_FALSE(thread->TaskIsOpen());
  EXPECT_TRUE(thread->TaskHasBeenClosed());
  ASSERT_TRUE(WaitUntil([&] { return !thread->TaskIsRunning(); }, 10000));
  // One 100 ms turn of the body, with room for a busy machine.
  EXPECT_LT(Clock::now() - closedAt, std::chrono::milliseconds(1500));
  EXPECT_TRUE(calls.closedSeen);
  EXPECT_EQ(calls.count, 1);
  EXPECT_FALSE(thread->TaskHasBeenClosed());
  thread->TaskRelease();
}

// After TaskRelease the object deletes itself on its own thread, which then ends: the registry and
// the kernel's list of this process's threads agree at every step.
TEST_F(ThreadTest, ReleasedTaskDeletesItselfAndItsThreadEnds) {
  struct Probe : CThread {
    explicit Probe(std::atomic<bool>* destroyed) : CThread("Probe thread for release"), cpDestroyed(destroyed) {}
    ~Probe() override { *cpDestroyed = true; }
    VELKORERR taskbody(void*) override {
      ObtainTimeoutBlockingSemaphore(20);
      return VELKORERR_Success;
    }
    std::atomic<bool>* cpDestroyed;
  };
  for (bool openedFirst : {false, true}) {
    SCOPED_TRACE(openedFirst ? "opened and closed first" : "never opened");
    std::atomic<bool> destroyed{false};
    const uint32_t before = Velkor_GetLiveThreadCount();
    Probe* probe = new Probe(&destroyed);
    const uint32_t tid = probe->GetOSTaskId();
    ASSERT_NE(tid, 0u);
    EXPECT_EQ(Velkor_GetLiveThreadCount(), before + 1);
    EXPECT_TRUE(RegistryHolds(probe));
    EXPECT_TRUE(TaskDirExists(tid));
    EXPECT_EQ(TaskComm(tid), "Probe thread fo");  // the first 15 characters
    if (openedFirst) {
      probe->TaskOpen();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      probe->TaskClose();
      ASSERT_TRUE(WaitUntil([&] { return !probe->TaskIsRunning(); }, 10000));
    }
    const auto releasedAt = Clock::now();
    probe->TaskRelease();
    ASSERT_TRUE(WaitUntil([&] { return destroyed.load(); }, 10000));
    EXPECT_LT(Clock::now() - releasedAt, std::chrono::milliseconds(2000));  // within one 500 ms wait
    EXPECT_EQ(Velkor_GetLiveThreadCount(), before);
    EXPECT_TRUE(WaitUntil([&] { return !TaskDirExists(tid); }, 10000));
  }
}

// The release wakes the idle thread; the thread must then see the release and not sleep another
// 500 ms turn. A task just opened and closed is the case where the wake used to come first.
TEST_F(ThreadTest, ReleaseAfterOpenAndCloseIsNotLeftForTheNextIdleTurn) {
  const int kObjects = 20;
  int waitedATurn = 0;
  // On one processor, with a higher priority, the woken thread runs before the releasing one goes on:
  // the order of the release's own steps is what the thread sees.
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  for (int i = 0; i < kObjects; ++i) {
    std::atomic<bool> destroyed{false};
    struct Probe : CThread {
      explicit Probe(std::atomic<bool>* flag) : CThread("Release probe"), cpDestroyed(flag) {}
      ~Probe() override { *cpDestroyed = true; }
      // Sleeps until closed, so that the thread of higher priority never keeps the processor.
      VELKORERR taskbody(void*) override {
        ObtainTimeoutBlockingSemaphore(5000);
        return VELKORERR_Success;
      }
      std::atomic<bool>* cpDestroyed;
    };
    Probe* probe = new Probe(&destroyed);
    struct sched_param priority = {};
    priority.sched_priority = 1;
    if (sched_setscheduler(static_cast<pid_t>(probe->GetOSTaskId()), SCHED_FIFO, &priority) != 0) {
      probe->TaskRelease();
      ASSERT_TRUE(WaitUntil([&] { return destroyed.load(); }, 10000));
      sched_setaffinity(0, sizeof all, &all);
      GTEST_SKIP() << "no real-time priority here to order the two threads";
    }
    probe->TaskOpen();
    probe->TaskClose();
    ASSERT_TRUE(WaitUntil([&] { return !probe->TaskIsRunning(); }, 10000));
    const auto releasedAt = Clock::now();
    probe->TaskRelease();
    ASSERT_TRUE(WaitUntil([&] { return destroyed.load(); }, 10000, 1));
    if (Clock::now() - releasedAt >= std::chrono::milliseconds(450)) ++waitedATurn;
  }
  sched_setaffinity(0, sizeof all, &all);
  // One late release could be a very busy machine; the fault made a quarter of them late.
  EXPECT_LE(waitedATurn, 1) << "of " << kObjects << " releases waited out the idle turn";
}

TEST_F(ThreadTest, RegistryListsLiveThreadsInConstructionOrderWithTheirKernelIds) {
  Calls calls;
  std::vector<CThread*> threads;
  for (int i = 0; i < 5; ++i) threads.push_back(new CThread(&ReturnAtOnce, &calls, ("Worker" + std::to_string(i)).c_str()));
  std::vector<IThread*> listed;
  std::set<uint32_t> ids;
  for (auto it = CThread_spRegisteredThreadList->begin(); it != CThread_spRegisteredThreadList->end(); ++it) {
    listed.push_back(*it);
    ids.insert((*it)->GetOSTaskId());
  }
  ASSERT_GE(listed.size(), threads.size());
  for (size_t i = 0; i < threads.size(); ++i) EXPECT_EQ(listed[listed.size() - threads.size() + i], threads[i]);
  for (CThread* thread : threads) {
    EXPECT_TRUE(TaskDirExists(thread->GetOSTaskId()));
    EXPECT_EQ(TaskComm(thread->GetOSTaskId()), thread->GetTaskFunctionName());
  }
  EXPECT_EQ(ids.size(), listed.size());  // no two share an identifier
  for (CThread* thread : threads) thread->TaskRelease();
}

TEST_F(ThreadTest, MisuseIsReportedAndCarriedOutAllTheSame) {
  cGuard.Allow("!cibTryOpen");
  cGuard.Allow("cibTryOpen");
  cGuard.Allow("!cibWillBeReleased");
  Calls calls;
  CThread* thread = new CThread(&ReturnAtOnce, &calls, "Misused");
  const auto& log = cGuard.Log();

  thread->TaskClose();  // not open
  EXPECT_TRUE(log.HasAssertion("cibTryOpen"));
  ASSERT_TRUE(WaitUntil([&] { return !thread->TaskHasBeenClosed(); }, 10000));

  thread->TaskOpen();
  thread->TaskOpen();  // already open
  EXPECT_TRUE(log.HasAssertion("!cibTryOpen"));
  EXPECT_TRUE(thread->TaskIsOpen());

  // Releasing an open task: reported, and the object outlives it while the task stays open.
  thread->TaskRelease();
  EXPECT_EQ(log.Count("Assertion failed (!cibTryOpen)"), 2u);
  const int callsBefore = calls.count;
  ASSERT_TRUE(WaitUntil([&] { return calls.count > callsBefore + 3; }, 10000));

  // The released flag is now set: every further call names it.
  thread->TaskOpen();
  EXPECT_TRUE(log.HasAssertion("!cibWillBeReleased"));
  thread->TaskRelease();
  EXPECT_EQ(log.Count("Assertion failed (!cibWillBeReleased)"), 2u);
  thread->TaskClose();  // the thread now deletes the object once the body returns
  EXPECT_EQ(log.Count("Assertion failed (!cibWillBeReleased)"), 3u);
}

TEST_F(ThreadTest, NullBodyIsReportedAndNeverCalled) {
  cGuard.Allow("aStaticFunctionBody");
  CThread* thread = new CThread(nullptr, nullptr, "NoBody");
  EXPECT_TRUE(cGuard.Log().HasAssertion("aStaticFunctionBody"));
  thread->TaskOpen();
  thread->TaskClose();
  ASSERT_TRUE(WaitUntil([&] { return !thread->TaskIsRunning(); }, 10000));
  thread->TaskRelease();
}

TEST_F(ThreadTest, NamesAreCutTo163CharactersAndDefaultToUnspecified) {
  Calls calls;
  struct Row {
    const char* name;
    std::string expected;
  };
  const std::string long163(163, 'L'), long200(200, 'L');
  const Row rows[] = {{nullptr, "<Unspecified>"}, {long163.c_str(), long163}, {long200.c_str(), long163}, {"", ""}};
  for (const Row& row : rows) {
    CThread* thread = new CThread(&ReturnAtOnce, &calls, row.name);
    EXPECT_EQ(thread->GetTaskFunctionName(), row.expected);
    if (!row.expected.empty()) {
      EXPECT_EQ(TaskComm(thread->GetOSTaskId()), row.expected.substr(0, 15));
    }
    thread->TaskRelease();
  }
}

// Subclasses run their own taskbody; its default argument is the address of the member that holds
// the object's address, until SetThreadArgs replaces it.
TEST_F(ThreadTest, SubclassBodyGetsItsOwnAddressOrTheArgumentSet) {
  struct Worker : CThread {
    Worker() : CThread("Worker") {}
    VELKORERR taskbody(void* args) override {
      cpSeenArgs = args;
      cSeenSelf = args ? *static_cast<CThread**>(args) : nullptr;
      TaskClose();
      return VELKORERR_Success;
    }
    std::atomic<void*> cpSeenArgs{nullptr};
    std::atomic<CThread*> cSeenSelf{nullptr};
  };
  Worker* worker = new Worker();
  worker->TaskOpen();
  ASSERT_TRUE(WaitUntil([&] { return worker->cpSeenArgs.load() != nullptr && !worker->TaskIsRunning(); }, 10000));
  EXPECT_EQ(worker->cSeenSelf.load(), static_cast<CThread*>(worker));
  CThread* marker = nullptr;  // read by the body as a CThread* holder too
  worker->SetThreadArgs(&marker);
  worker->TaskOpen();
  ASSERT_TRUE(WaitUntil([&] { return worker->cpSeenArgs.load() == &marker && !worker->TaskIsRunning(); }, 10000));
  worker->TaskRelease();
}

TEST_F(ThreadTest, BaseTaskbodyReportsAndClosesTheTask) {
  cGuard.Allow("0");
  struct Bare : CThread {
    Bare() : CThread() {}
  };
  Bare* bare = new Bare();
  EXPECT_STREQ(bare->GetTaskFunctionName(), "<Unspecified>");
  bare->TaskOpen();
  ASSERT_TRUE(WaitUntil([&] { return !bare->TaskIsRunning(); }, 10000));
  EXPECT_FALSE(bare->TaskIsOpen());
  EXPECT_TRUE(cGuard.Log().HasAssertion("0"));
  bare->TaskRelease();
}

// The wake-up semaphore cuts a body's sleep short and never keeps more than one wake pending.
TEST_F(ThreadTest, SleepOfTheBodyIsCutShortByClose) {
  struct Sleeper : CThread {
    Sleeper() : CThread("Sleeper") {}
    VELKORERR taskbody(void*) override {
      cTurns++;
      ObtainTimeoutBlockingSemaphore(60000);
      return VELKORERR_Success;
    }
    std::atomic<int> cTurns{0};
  };
  Sleeper* sleeper = new Sleeper();
  sleeper->TaskOpen();
  ASSERT_TRUE(WaitUntil([&] { return sleeper->cTurns == 1; }, 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto closedAt = Clock::now();
  sleeper->TaskClose();
  ASSERT_TRUE(WaitUntil([&] { return !sleeper->TaskIsRunning(); }, 10000));
  EXPECT_LT(Clock::now() - closedAt, std::chrono::milliseconds(30000));
  EXPECT_EQ(sleeper->cTurns, 1);
  sleeper->TaskRelease();
}

TEST(ThreadId, IsTheKernelIdOfTheCallingThread) {
  EXPECT_EQ(VELKOR_GetCurrentThreadId(), static_cast<uint32_t>(syscall(SYS_gettid)));
  uint32_t other = 0, otherKernel = 0;
  std::thread([&] {
    other = VELKOR_GetCurrentThreadId();
    otherKernel = static_cast<uint32_t>(syscall(SYS_gettid));
  }).join();
  EXPECT_EQ(other, otherKernel);
  EXPECT_NE(other, VELKOR_GetCurrentThreadId());
}

TEST(ThreadId, ForkedChildGetsItsOwnId) {
  const uint32_t parent = VELKOR_GetCurrentThreadId();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    uint32_t ids[2] = {VELKOR_GetCurrentThreadId(), static_cast<uint32_t>(syscall(SYS_gettid))};
    _exit(write(fds[1], ids, sizeof ids) == sizeof ids ? 0 : 1);
  }
  uint32_t ids[2] = {0, 0};
  EXPECT_EQ(read(fds[0], ids, sizeof ids), static_cast<ssize_t>(sizeof ids));
  waitpid(child, nullptr, 0);
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_NE(ids[0], parent);
}

namespace {
CThread* gLeftOver = nullptr;
Calls gLeftOverCalls;
}  // namespace

TEST(NoThreadLeft, FailsWhileAThreadIsStillAlive) {
  EXPECT_NONFATAL_FAILURE(
      {
        vtest::NoThreadLeft guard(100);
        gLeftOver = new CThread(&ReturnAtOnce, &gLeftOverCalls, "LeftOver");
      },
      "CThread objects left alive: 1");
  const uint32_t alive = Velkor_GetLiveThreadCount();
  gLeftOver->TaskRelease();
  EXPECT_TRUE(WaitUntil([&] { return Velkor_GetLiveThreadCount() == alive - 1; }, 10000));
}
