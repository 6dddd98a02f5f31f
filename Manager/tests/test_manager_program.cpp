// The Manager program on a temporary root with pages of its own: the copy of the web root, pages
// calling internalCall over HTTP, the single instance, the clean end on SIGTERM and on "exit", and
// the watchdog's quit after a day without a call.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "GuiProgramTest.h"
#include "ManagerApp.h"

namespace {

// The whole text answered by f=about and shown on the welcome page; the log's start banner has the
// number alone, after "Version".
const std::string kVersion = "Manager 2.07.2503.1471";

using vtest::Exists;
using vtest::PortOf;

// The Manager on a test root (see GuiProgramTest.h) with a file in its publishing directory and a
// link out of its pages.
class ManagerRoot : public vtest::GuiProgramRoot {
 protected:
  ManagerRoot() : GuiProgramRoot("Manager") {}

  // The base set-up comes first because the paths below are built on cRoot. The link leads out of
  // the root, so a copy that followed it would pull in /etc.
  void SetUp() override {
    GuiProgramRoot::SetUp();
    vtest::WriteFile(cRoot + "www/.publishing/p.txt", "p");
    symlink("/etc", (cRoot + "www/outside").c_str());
  }

  // The page the program opened as its aCount-th one, once there.
  std::string WaitForPage(size_t aCount) {
    // aCount starts at 1 and covers all pages opened since the test began. After 20 s without
    // enough of them the result is empty, so callers check it, or the port taken from it, before
    // going on.
    EXPECT_TRUE(vtest::WaitUntil([&] { return Opened().size() >= aCount; }, 20000, 20));
    std::vector<std::string> lOpened = Opened();
    return lOpened.size() >= aCount ? lOpened[aCount - 1] : "";
  }
};

TEST_F(ManagerRoot, ServesACopyOfItsPagesAndEndsCleanlyOnSigterm) {
  // With port 0 the system picks a free port, so the real one is known only from the address of
  // the opened page.
  pid_t lPid = Start("0");
  const std::string lPage = WaitForPage(1);
  const std::string lPort = PortOf(lPage);
  ASSERT_FALSE(lPort.empty()) << lPage;
  EXPECT_EQ("http://127.0.0.1:" + lPort + "/pageWelcome.php?app=manager", lPage);

  EXPECT_TRUE(Exists(cRoot + "www_Manager/pageWelcome.php"));
  EXPECT_TRUE(Exists(cRoot + "www_Manager/.publishing/p.txt"));
  // Hidden names are not all treated alike: .publishing is copied, .hidden is not.
  EXPECT_FALSE(Exists(cRoot + "www_Manager/.hidden"));
  // readlink does not terminate its result; the zeroed buffer, read one byte short, keeps a zero
  // at the end.
  char lLink[100] = "";
  EXPECT_GT(readlink((cRoot + "www_Manager/outside").c_str(), lLink, sizeof lLink - 1), 0);
  EXPECT_STREQ("/etc", lLink);

  const std::string lBase = "http://127.0.0.1:" + lPort + "/";
  EXPECT_EQ(kVersion, Get(lPage));
  // The a[] values are the function's arguments in order, and the first one missing is named in
  // the error: addComment without any reports 'h', with one it reports 'com'. %2F is decoded to a
  // slash on the way, so the first newPlateau case asks for ../../etc.
  struct Case {
    std::string mQuery, mAnswer;
  } lCases[] = {
      {"f=getAppName", "Manager"},
      {"f=about&a[]=extra", kVersion},
      {"f=getPublishUrl", ""},
      {"f=selectPlateau", "error, missing 'plateau' parameter"},
      {"f=selectPlateau&n", "error, missing 'plateau' parameter"},
      {"f=getParts&n", "error, missing 'plateau' parameter"},
      {"f=newCourse", "error, missing 'name' parameter"},
      {"f=addComment&a[]=now", "error, missing 'com' parameter"},
      {"f=addComment&n", "error, missing 'h' parameter"},
      {"f=addParticipant&a[]=now&a[]=1", "error, missing 'after' parameter"},
      {"f=resultsExport&a[]=classement&a[]=csv", "error, missing 'rank' parameter"},
      {"f=getPlateaux", ""},
      {"f=newPlateau&a[]=..%2F..%2Fetc",
       "Le nom de plateau est incorrect : existe deja ou contient des caracteres invalides."},
      {"f=newPlateau&a[]=" + std::string(300, 'p'), "Le nom de plateau est trop long !"},
      {"f=newCourse&a[]=" + std::string(300, 'c'), "Le nom de course est trop long !"},
  };
  for (const Case& lCase : lCases) EXPECT_EQ(lCase.mAnswer, Get(lBase + "call.php?" + lCase.mQuery)) << lCase.mQuery;

  const std::vector<std::string> kStart = {"========================", "Demarrage de Manager",
                                           "Version 2.07.2503.1471", "========================"};
  std::string lLog = Log();
  // Each search starts at the previous hit, so the lines must come in this order. The closing rule
  // is a second one, since its search starts at the version line. After a miss lAt is npos and the
  // later searches miss too.
  size_t lAt = 0;
  for (const std::string& lLine : kStart) {
    lAt = lLog.find(") " + lLine + "\n", lAt);
    EXPECT_NE(std::string::npos, lAt) << lLine;
  }
  EXPECT_NE(std::string::npos, lLog.find("HTTP Server is starting ...", lAt));

  ASSERT_EQ(0, kill(lPid, SIGTERM));
  EXPECT_EQ(0, WaitForExit(lPid, 20000));
  lLog = Log();
  // The position is kept so that the closing line is looked for only after it: the server stops
  // first, then the application.
  const size_t lShutdown = lLog.find("HTTP Server Shutdown ...");
  ASSERT_NE(std::string::npos, lShutdown);
  EXPECT_NE(std::string::npos, lLog.find("Fermeture de l'application.", lShutdown));
  EXPECT_FALSE(Exists(cRoot + "www_Manager"));
  // The clean-up removes the copy only; the original pages must still be there.
  EXPECT_EQ("hidden", vtest::ReadFile(cRoot + "www/.hidden"));
  EXPECT_EQ(1u, Opened().size());
}

TEST_F(ManagerRoot, ASecondStartOnlyOpensThePageOfTheFirst) {
  pid_t lFirst = Start("0");
  const std::string lPage = WaitForPage(1);
  const std::string lPort = PortOf(lPage);
  ASSERT_FALSE(lPort.empty()) << lPage;
  const std::string lLogBefore = Log();

  // Given the first one's port, the second start finds it taken by a running Manager, has the same
  // page opened and ends with status 0.
  pid_t lSecond = Start(lPort);
  EXPECT_EQ(0, WaitForExit(lSecond, 20000));
  EXPECT_EQ((std::vector<std::string>{lPage, lPage}), Opened());
  EXPECT_EQ(kVersion, Get(lPage)) << "the first one still serves";
  std::string lLog = Log();
  // The earlier log must still be there unchanged at the start: a second start may add to it but
  // not empty it. The next check, first and last position being equal, allows a single start
  // banner.
  EXPECT_EQ(0u, lLog.compare(0, lLogBefore.size(), lLogBefore));
  EXPECT_EQ(lLog.find("Demarrage de Manager"), lLog.rfind("Demarrage de Manager"));
  // The copy belongs to the first program, so the second one's end must not remove it.
  EXPECT_TRUE(Exists(cRoot + "www_Manager/pageWelcome.php"));

  // The web function "exit" ends it as cleanly.
  EXPECT_EQ("", Get("http://127.0.0.1:" + lPort + "/call.php?f=exit"));
  EXPECT_EQ(0, WaitForExit(lFirst, 20000));
  EXPECT_NE(std::string::npos, Log().find("Fermeture de l'application."));
  EXPECT_FALSE(Exists(cRoot + "www_Manager"));
}

TEST_F(ManagerRoot, TheWelcomePageOfWorkdirShowsTheVersionInABrowser) {
  std::string lChromium;
  // The last match wins: with both installed, /usr/lib/chromium/chromium is used.
  for (const char* lPath : {"/usr/bin/chromium", "/usr/lib/chromium/chromium"})
    if (access(lPath, X_OK) == 0) lChromium = lPath;
  if (lChromium.empty()) GTEST_SKIP() << "chromium is not installed";
  // This must come before Start, because the program serves a copy of www made when it starts.
  vtest::WriteFile(cRoot + "www/pageWelcome.php",
                   vtest::ReadFile(std::string(LAPTIMING_SOURCE_DIR) + "/workdir/www/pageWelcome.php"));
  pid_t lPid = Start("0");
  const std::string lPage = WaitForPage(1);
  ASSERT_FALSE(PortOf(lPage).empty()) << lPage;
  int lStatus = 0;
  // The virtual time budget lets the page's scripts run before the DOM is printed. A browser that
  // hangs is stopped after 60 s, which gives a non-zero status.
  const std::string lDom = vtest::RunCommand(
      "timeout 60 '" + lChromium +
          "' --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking"
          " --disable-component-update --disable-sync --user-data-dir='" + cRoot + "profile'"
          " --virtual-time-budget=5000 --dump-dom '" + lPage + "' 2>/dev/null",
      &lStatus);
  EXPECT_EQ(0, lStatus);
  EXPECT_NE(std::string::npos, lDom.find("<h1 id=\"about\">" + kVersion + "</h1>")) << lDom;
  EXPECT_NE(std::string::npos, lDom.find("<title>Manager</title>")) << lDom;
  ASSERT_EQ(0, kill(lPid, SIGTERM));
  EXPECT_EQ(0, WaitForExit(lPid, 20000));
}

// ---- in this process: the watchdog on a test clock

std::atomic<uint32_t> gNow{1000};
// Counts the clock's reads, which is how the test knows that the watchdog has looked at a new
// time. Atomic, like gNow, because the program runs on another thread.
std::atomic<unsigned> gReads{0};
uint32_t TestClock(void*) {
  gReads++;
  return gNow;
}

TEST_F(ManagerRoot, TheWatchdogEndsTheProgramAfterADayWithoutACall) {
  vtest::LogCapture lLog;
  // The environment is set before the thread starts, as changing it while the program reads it
  // would be a data race.
  setenv("XDG_RUNTIME_DIR", cRuntime.c_str(), 1);
  setenv("LAPTIMING_OPEN_RECORD", cRecord.c_str(), 1);
  setenv("LAPTIMING_HTTP_PORT", "0", 1);
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  vtest::ScopedChdir lIn(cRoot);
  std::atomic<bool> lEnded{false};
  std::thread lMain([&] {
    char lName[] = "Manager";
    char* lArgv[] = {lName, nullptr};
    GuiProgram_Main(&CManagerApp::kProgram, 1, lArgv);
    lEnded = true;
  });
  // Waiting for the page lets start-up get far enough for the application to exist before it is
  // asked for.
  const std::string lPage = WaitForPage(1);
  CMarlevoApp* lApp = GuiProgram_GetApp();
  ASSERT_NE(nullptr, lApp);
  lApp->SetWatchdogClock(TestClock, nullptr, 5);
  auto Advance = [&](uint32_t aMs) {
    // The time moves before the reads are counted, so any read counted afterwards sees the new
    // time; waiting for three gives the watchdog time to act on it. An ended program reads no
    // more, hence the test on lEnded.
    gNow += aMs;
    const unsigned lReads = gReads;
    vtest::WaitUntil([&] { return lEnded || gReads >= lReads + 3; }, 10000);
  };
  // 1440 minutes are 86,400,000 ms. Exactly a day without a call brings the warning but not yet
  // the quit.
  Advance(1440u * 60000u);
  EXPECT_TRUE(lLog.Contains("Manager: No IHM Callback for a long period (1440 minutes)"));
  EXPECT_FALSE(GuiProgram_IsQuitRequested());
  // A page's call starts the day again.
  EXPECT_EQ(kVersion, Get(lPage));
  // Without the call just made, 2880 minutes would have passed here and the program would quit;
  // counted from the call it is 1440 again.
  Advance(1440u * 60000u);
  EXPECT_FALSE(GuiProgram_IsQuitRequested());
  // One minute more makes 1441, past the limit, and the program quits by itself.
  Advance(60000u);
  EXPECT_TRUE(lLog.Contains("Manager: 24H Without IHM Callback => exit"));
  EXPECT_TRUE(vtest::WaitUntil([&] { return lEnded.load(); }, 20000, 20));
  // Once joined, GuiProgram_Main has returned, so the checks below see its clean-up finished.
  lMain.join();
  EXPECT_TRUE(lLog.Contains("HTTP Server Shutdown ..."));
  EXPECT_TRUE(lLog.Contains("Fermeture de l'application."));
  EXPECT_EQ(nullptr, GuiProgram_GetApp());
  EXPECT_FALSE(Exists(cRoot + "www_Manager"));
  // Log settings belong to the whole process, which the program shared with the tests, so they are
  // set again for what runs next.
  LogSetFile("SystemLogFile.log");
  SetLogSystemEnableConsoleOutput(0);
}

}  // namespace
