// The notification-area icon on a desktop made for the test: a virtual X server (Xvfb) with a
// system tray (trayer), clicked with xdotool and looked at with xwininfo and ImageMagick. The
// screenshots stay in the build tree (test-artefacts/). Without a desktop the icon is left out.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "TrayIcon.h"
#include "VelkorTest.h"
#include "XDesktopTest.h"

// The desktop libraries' own start-up allocations live as long as the process.
extern "C" const char* __lsan_default_options() {
  return "suppressions=" LAPTIMING_SOURCE_DIR "/Platform/tests/DesktopLeaks.supp";
}

namespace {

std::atomic<int> gQuits{0};
std::atomic<int> gOpens{0};
std::atomic<pid_t> gCallbackThread{0};
std::atomic<void*> gUser{nullptr};

void OnQuit(void* aUser) {
  gUser = aUser;
  gCallbackThread = static_cast<pid_t>(syscall(SYS_gettid));
  gQuits++;
}
void OnOpen(void* aUser) {
  gUser = aUser;
  gOpens++;
}

using Window = vtest::XWindow;
using vtest::XWindows;

bool FindWindow(const std::string& aName, Window* aOut) {
  for (const Window& w : XWindows(false))
    if (w.mName == aName && w.mWidth > 1 && w.mHeight > 1) {
      if (aOut) *aOut = w;
      return true;
    }
  return false;
}

// The popup menu: the only top-level window named after this program that is shown, bigger than
// a few pixels and on the screen (GTK names its windows after the program).
bool FindMenu(Window* aOut) {
  for (const Window& w : XWindows(true))
    if (w.mName == program_invocation_short_name && w.mWidth > 40 && w.mHeight > 30 && w.mX >= 0 && w.mY >= 0 &&
        vtest::RunCommand("xwininfo -id " + w.mId).find("Map State: IsViewable") != std::string::npos) {
      if (aOut) *aOut = w;
      return true;
    }
  return false;
}

void Xdotool(const std::string& aArguments) {
  int lStatus = -1;
  vtest::RunCommand("xdotool " + aArguments, &lStatus);
  EXPECT_EQ(0, lStatus) << aArguments;
}

// The colour of one pixel of a screenshot, "#RRGGBB".
std::string PixelAt(const std::string& aImage, int aX, int aY) {
  std::string lOut = vtest::RunCommand("convert '" + aImage + "' -crop 1x1+" + std::to_string(aX) + "+" +
                                       std::to_string(aY) + " -depth 8 txt:- 2>/dev/null");
  size_t lHash = lOut.find("  #");  // "0,0: (31,95,208)  #1F5FD0  srgb(31,95,208)"
  return lHash == std::string::npos ? "" : lOut.substr(lHash + 2, 7);
}

// Starts a helper program that ends with the test program, however that ends.
pid_t Spawn(const std::vector<std::string>& aArgs, int aKeepFd = -1) {
  return vtest::SpawnHelper(aArgs, SIGTERM, aKeepFd);
}

// One X server and one tray for the whole program: GTK connects to a display once per process.
class TrayIconDesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (vtest::RunCommand("command -v Xvfb").empty()) return;  // the test skips
    int lPipe[2];
    ASSERT_EQ(0, pipe(lPipe));
    sXvfb = Spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "480x320x24", "-nolisten", "tcp", "-noreset"}, lPipe[1]);
    close(lPipe[1]);
    ASSERT_GT(sXvfb, 0);
    std::string lNumber;
    char c;
    while (read(lPipe[0], &c, 1) == 1 && c != '\n') lNumber += c;
    close(lPipe[0]);
    ASSERT_FALSE(lNumber.empty()) << "Xvfb did not start";
    const char* lOld = getenv("DISPLAY");
    sHadDisplay = lOld != nullptr;
    if (lOld) sOldDisplay = lOld;
    setenv("DISPLAY", (":" + lNumber).c_str(), 1);
    sTrayer = Spawn({"trayer", "--edge", "top", "--align", "left", "--widthtype", "request", "--height", "32",
                     "--SetDockType", "true", "--transparent", "false"});
    ASSERT_GT(sTrayer, 0) << "trayer missing";
    ASSERT_TRUE(vtest::WaitUntil([] { return FindWindow("panel", nullptr); }, 30000, 100)) << "the tray did not start";
    sArtefacts = std::string(LAPTIMING_BINARY_DIR) + "/test-artefacts";
    mkdir(sArtefacts.c_str(), 0755);
  }
  static void TearDownTestSuite() {
    vtest::StopHelper(sTrayer);
    vtest::StopHelper(sXvfb);
    if (sHadDisplay) {
      setenv("DISPLAY", sOldDisplay.c_str(), 1);
    } else {
      unsetenv("DISPLAY");
    }
  }
  void SetUp() override {
    if (sXvfb <= 0) GTEST_SKIP() << "Xvfb is not installed";
    gQuits = 0;
    gOpens = 0;
  }
  std::string Screenshot(const std::string& aName) {
    std::string lFile = sArtefacts + "/" + aName;
    int lStatus = -1;
    vtest::RunCommand("import -window root '" + lFile + "'", &lStatus);
    EXPECT_EQ(0, lStatus);
    return lFile;
  }

  static pid_t sXvfb, sTrayer;
  static bool sHadDisplay;
  static std::string sOldDisplay, sArtefacts;
};
pid_t TrayIconDesktopTest::sXvfb = -1;
pid_t TrayIconDesktopTest::sTrayer = -1;
bool TrayIconDesktopTest::sHadDisplay = false;
std::string TrayIconDesktopTest::sOldDisplay, TrayIconDesktopTest::sArtefacts;

TEST_F(TrayIconDesktopTest, IconMenuClicksAndRemoval) {
  int lApp = 0;
  char lTip[] = "Manager";
  TrayIcon_Start(lTip, Platform_LoadIcon(101), &lApp, OnQuit, OnOpen);
  Window lIcon;
  // The icon's window exists before the tray has placed it (at -1,-1 until then).
  ASSERT_TRUE(
      vtest::WaitUntil([&] { return FindWindow("Manager", &lIcon) && lIcon.mX >= 0 && lIcon.mY >= 0; }, 30000, 100))
      << "no icon in the tray";
  // The flag's blue disc is drawn where the tray put the icon (drawing may follow the placing).
  std::string lPixel;
  vtest::WaitUntil(
      [&] { return (lPixel = PixelAt(Screenshot("tray_icon.png"), lIcon.mX + 4, lIcon.CentreY())) == "#1F5FD0"; },
      20000, 100);
  EXPECT_EQ("#1F5FD0", lPixel) << "at " << lIcon.mX << "," << lIcon.mY;

  const std::string lAt = std::to_string(lIcon.CentreX()) + " " + std::to_string(lIcon.CentreY());
  // A single left click does nothing; a double click opens the page.
  Xdotool("mousemove " + lAt + " click 1");
  usleep(700 * 1000);
  EXPECT_EQ(0, gOpens);
  EXPECT_TRUE(vtest::ClickUntil("mousemove " + lAt + " click --repeat 2 --delay 80 1", [] { return gOpens == 1; }));
  EXPECT_EQ(&lApp, gUser.load());

  // A right click shows the menu: the name on top, a separator, "Quitter" at the bottom.
  Window lMenu;
  ASSERT_TRUE(vtest::ClickUntil("mousemove " + lAt + " click 3", [&] { return FindMenu(&lMenu); })) << "no menu";
  EXPECT_GE(lMenu.mHeight, 50) << "two items and a separator";
  Screenshot("tray_icon_menu.png");
  EXPECT_TRUE(vtest::ChooseMenuItemUntil(lAt, FindMenu, -12, [] { return gQuits == 1; }));
  EXPECT_NE(static_cast<pid_t>(syscall(SYS_gettid)), gCallbackThread.load()) << "callbacks run on the icon's thread";
  EXPECT_EQ(1, gOpens);

  ASSERT_TRUE(vtest::WaitUntil([&] { return !FindMenu(nullptr); }, 30000, 100));
  EXPECT_TRUE(vtest::ChooseMenuItemUntil(lAt, FindMenu, 12, [] { return gOpens == 2; }));
  EXPECT_EQ(1, gQuits);

  // Stopped, the icon leaves the tray; started again (a new thread), it comes back.
  TrayIcon_Stop();
  EXPECT_TRUE(vtest::WaitUntil([] { return !FindWindow("Manager", nullptr); }, 30000, 100));
  char lOther[] = "Viewer";
  TrayIcon_Start(lOther, nullptr, &lApp, OnQuit, OnOpen);
  EXPECT_TRUE(vtest::WaitUntil([] { return FindWindow("Viewer", nullptr); }, 30000, 100));
  // One icon per process: a new start replaces the icon shown.
  char lThird[] = "Recorder";
  TrayIcon_Start(lThird, nullptr, &lApp, OnQuit, OnOpen);
  EXPECT_TRUE(
      vtest::WaitUntil([] { return FindWindow("Recorder", nullptr) && !FindWindow("Viewer", nullptr); }, 30000, 100));
  TrayIcon_Stop();
  EXPECT_TRUE(vtest::WaitUntil([] { return !FindWindow("Recorder", nullptr); }, 30000, 100));
  TrayIcon_Stop();  // stopping twice is harmless
}

TEST(TrayIconNoDesktop, RunsWithoutAnIconAndCutsTheTip) {
  const char* lOld = getenv("DISPLAY");
  std::string lSaved = lOld ? lOld : "";
  unsetenv("DISPLAY");
  vtest::LogCapture lLog;
  // 126 bytes and a two-byte character across the limit of 127.
  std::string lTip = std::string(126, 'a') + "\xC3\xA9" + "z";
  TrayIcon_Start(&lTip[0], nullptr, nullptr, OnQuit, OnOpen);
  TrayIcon_Stop();
  EXPECT_TRUE(lLog.Contains(std::string(126, 'a') + ": no desktop, running without a notification-area icon"));
  TrayIcon_Start(nullptr, nullptr, nullptr, nullptr, nullptr);
  TrayIcon_Stop();
  if (lOld) setenv("DISPLAY", lSaved.c_str(), 1);
}

}  // namespace
