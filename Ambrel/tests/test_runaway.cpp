// Pages that do not end: the time limit, the bounded wait for an answer, the PHP thread left to a
// stuck page, and a program that ends on SIGTERM whatever its pages do.
#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "AmbrelPHPEngine.h"
#include "AmbrelTestHelpers.h"

using namespace ambreltest;

namespace {

std::mutex gGateMutex;
std::condition_variable gGateCond;
bool gGateOpen = false;
std::atomic<int> gBlocked{0};

void OpenGate(bool aOpen) {
  std::lock_guard<std::mutex> lLock(gGateMutex);
  gGateOpen = aOpen;
  gGateCond.notify_all();
}

// "block" waits for the test's gate: a call PHP cannot interrupt.
void WebFunction(int, void** argv, char** answer, unsigned*) {
  if (strcmp(static_cast<char*>(argv[0]), "block") == 0) {
    gBlocked++;
    std::unique_lock<std::mutex> lLock(gGateMutex);
    gGateCond.wait(lLock, [] { return gGateOpen; });
    gBlocked--;
  }
  *answer = strdup("done");
}

class RunawayTest : public SiteTest {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(VELKORERR_Success, CPHPSAPI::GetPHPSAPI(true)->RegisterPHPFunction("internalCall", WebFunction));
  }
  void SetUp() override {
    OpenGate(false);
    MakeRoot();
    Page("loop.php", "<?php echo 'started'; while (true) {}");
    Page("spin.php", "<?php $t = microtime(true); while (microtime(true) - $t < 1.5) {} echo 'spun';");
    Page("longer.php", "<?php set_time_limit(5); echo ini_get('max_execution_time'), ':';"
                       " $t = microtime(true); while (microtime(true) - $t < 1.5) {} echo 'spun';");
    Page("limit.php", "<?php echo ini_get('max_execution_time');");
    Page("unending.php", "<?php register_shutdown_function(function () { while (true) {} }); while (true) {}");
    Page("block.php", "<?php echo internalCall('block');");
    Page("quick.php", "<?php echo 'quick';");
    Page("static.txt", "static");
    cLimits.mExecutionSeconds = 1;
    cLimits.mAnswerGraceMs = 500;
    cLimits.mCloseGraceMs = 500;
    Serve(&cLimits);
  }
  void TearDown() override {
    OpenGate(true);
    SiteTest::TearDown();
    // A page left stuck by a test ends once the gate opens: the next test starts with PHP idle.
    ASSERT_TRUE(WaitFor([] { return gBlocked.load() == 0; }));
  }
  void Page(const std::string& aName, const std::string& aText) { vtest::WriteFile(cRoot + "/" + aName, aText); }

  HTTPServerLimits cLimits;
};

TEST_F(RunawayTest, APageOverItsTimeIsEndedAndAnswered503) {
  vtest::LogCapture lLog;
  auto lLoop = std::async(std::launch::async, [&] { return Curl(cDir, cBase + "/loop.php"); });
  // Static files are answered meanwhile (while a page cannot end at all, see the stuck page's
  // test); another page waits for the PHP thread and is answered once the runaway page has been
  // ended.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ("static", Curl(cDir, cBase + "/static.txt").mBody);
  Reply lQuick = Curl(cDir, cBase + "/quick.php");
  EXPECT_EQ("quick", lQuick.mBody);
  Reply lReply = lLoop.get();
  EXPECT_EQ(503, lReply.mStatus);
  EXPECT_EQ(std::string::npos, lReply.mBody.find("started"));  // its partial output is not sent
  EXPECT_TRUE(lLog.Contains("Maximum execution time of 1 second exceeded"));

  // Shutdown functions cannot keep it running either.
  EXPECT_EQ(503, Curl(cDir, cBase + "/unending.php").mStatus);
  EXPECT_EQ("quick", Curl(cDir, cBase + "/quick.php").mBody);
}

TEST_F(RunawayTest, PagesSetTheirOwnTime) {
  EXPECT_EQ("1", Curl(cDir, cBase + "/limit.php").mBody);
  EXPECT_EQ(503, Curl(cDir, cBase + "/spin.php").mStatus);   // 1.5 s against 1 s
  EXPECT_EQ("5:spun", Curl(cDir, cBase + "/longer.php").mBody);  // set_time_limit(5)
  Page("ini.php", "<?php ini_set('max_execution_time', '0');"
                  " $t = microtime(true); while (microtime(true) - $t < 1.5) {} echo 'spun';");
  EXPECT_EQ("spun", Curl(cDir, cBase + "/ini.php").mBody);
  EXPECT_EQ("1", Curl(cDir, cBase + "/limit.php").mBody);  // back to the server's limit
}

TEST_F(RunawayTest, AStuckPageIsAnswered503AndDoesNotHoldLaterPages) {
  auto lStart = std::chrono::steady_clock::now();
  Reply lStuck = Curl(cDir, cBase + "/block.php");
  EXPECT_EQ(503, lStuck.mStatus);  // answered although the page cannot end
  EXPECT_GE(vtest::MsSince(lStart), 1000L);  // not before its time
  ASSERT_EQ(1, gBlocked.load());  // still stuck in the call

  // While it stays stuck, pages are refused without being queued behind it, and static files
  // served.
  EXPECT_EQ(503, Curl(cDir, cBase + "/quick.php").mStatus);
  EXPECT_EQ(0, ambrel::PHPEngineQueued());
  EXPECT_EQ("static", Curl(cDir, cBase + "/static.txt").mBody);
  ASSERT_EQ(1, gBlocked.load());

  OpenGate(true);  // the call returns: PHP serves again
  ASSERT_TRUE(WaitFor([] { return gBlocked.load() == 0; }));
  EXPECT_TRUE(WaitFor([&] { return Curl(cDir, cBase + "/quick.php").mBody == "quick"; }));
}

TEST_F(RunawayTest, CloseReturnsWhilePagesRunAndTheirThreadEndsLater) {
  CloseAndRelease(cServer);
  cServer = nullptr;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int lThreadsBefore = CountThreads();

  HTTPServerLimits lLimits = cLimits;
  lLimits.mExecutionSeconds = 60;  // no time limit comes to the rescue
  CHTTPServer* lServer = StartServer(cRoot, true, &lLimits);
  std::string lBase = Base(lServer);
  std::string lMarker = cDir.File("running");
  Page("marked.php", "<?php touch('" + lMarker + "'); while (true) {}");
  for (const char* lPage : {"/marked.php", "/block.php"}) {
    std::remove(lMarker.c_str());
    auto lPending = std::async(std::launch::async, [&] { return Curl(cDir, lBase + lPage); });
    ASSERT_TRUE(WaitFor([&] { return gBlocked.load() == 1 || access(lMarker.c_str(), F_OK) == 0; }));
    auto lQueued = std::async(std::launch::async, [&] { return Curl(cDir, lBase + "/quick.php"); });
    ASSERT_TRUE(WaitFor([] { return ambrel::PHPEngineQueued() == 1; }));
    // Close takes the grace, the PHP thread's short wait and the 100 ms polls, not the page's time:
    // a close that waited for the page would wait 60 s, or for ever on the stuck call (let go then).
    std::atomic<bool> lClosed{false};
    std::thread lClosing([&] {
      CloseAndRelease(lServer);
      lClosed = true;
    });
    const bool lClosedInTime = vtest::WaitUntil([&] { return lClosed.load(); }, 20000);
    if (!lClosedInTime) OpenGate(true);
    lClosing.join();
    EXPECT_TRUE(lClosedInTime) << lPage;
    EXPECT_EQ(503, lPending.get().mStatus) << lPage;
    int lQueuedStatus = lQueued.get().mStatus;  // answered either way: run just before, or dropped
    EXPECT_TRUE(lQueuedStatus == 503 || lQueuedStatus == 200) << lPage << " " << lQueuedStatus;
    // A runaway loop is ended at once; the stuck call leaves the PHP thread to end when it returns.
    lServer = StartServer(cRoot, true, &lLimits);
    lBase = Base(lServer);
    if (strcmp(lPage, "/block.php") == 0) OpenGate(true);
    EXPECT_TRUE(WaitFor([&] { return Curl(cDir, lBase + "/quick.php").mBody == "quick"; })) << lPage;
  }
  CloseAndRelease(lServer);
  EXPECT_TRUE(WaitFor([&] { return CountThreads() == lThreadsBefore; })) << CountThreads() << " vs " << lThreadsBefore;
}

TEST(RunawayHost, SigtermEndsTheProgramWhateverItsPagesDo) {
  vtest::TempDir lDir;
  std::string lRoot = lDir.File("www");
  mkdir(lRoot.c_str(), 0755);
  vtest::WriteFile(lRoot + "/loop.php", "<?php while (true) {}");
  vtest::WriteFile(lRoot + "/stuck.php", "<?php internalCall('sleep');");
  vtest::WriteFile(lRoot + "/index.php", "<?php echo 'up';");
  for (const char* lPage : {"/loop.php", "/stuck.php"}) {
    std::string lPortFile = lDir.File("port");
    std::remove(lPortFile.c_str());
    pid_t lChild = fork();
    if (lChild == 0) {
      execl(AMBREL_TEST_HOST, AMBREL_TEST_HOST, lRoot.c_str(), lPortFile.c_str(), "30", static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(lChild, 0);
    ASSERT_TRUE(WaitFor([&] { return vtest::ReadFile(lPortFile).find('\n') != std::string::npos; }));
    std::string lBase = "http://127.0.0.1:" + std::to_string(atoi(vtest::ReadFile(lPortFile).c_str()));
    EXPECT_EQ("up", Curl(lDir, lBase + "/").mBody);
    auto lPending = std::async(std::launch::async, [&] { return Curl(lDir, lBase + lPage); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    kill(lChild, SIGTERM);
    int lStatus = -1;
    bool lEnded = WaitFor([&] { return waitpid(lChild, &lStatus, WNOHANG) == lChild; }, 15000);
    if (!lEnded) {
      kill(lChild, SIGKILL);
      waitpid(lChild, &lStatus, 0);
    }
    EXPECT_TRUE(lEnded) << lPage;  // within the bounded wait, whatever the page does
    EXPECT_TRUE(WIFEXITED(lStatus) && WEXITSTATUS(lStatus) == 0) << lPage << " " << lStatus;
    EXPECT_NE(200, lPending.get().mStatus) << lPage;
  }
}

}  // namespace
