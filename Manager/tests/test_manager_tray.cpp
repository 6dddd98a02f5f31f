// The Manager on a desktop made for the test (Xvfb with trayer, clicked with xdotool): its icon shows
// in the tray, a right click shows the menu, and "Quitter" ends the program cleanly. The screenshot
// stays in the build tree's test-artefacts/.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "VelkorTest.h"
#include "XDesktopTest.h"

namespace {

using Window = vtest::XWindow;

// The icon: a window named "Manager" inside the tray. The menu: a shown top-level window of the
// program high enough for two items and a separator (the tip is one line).
bool Find(bool aMenu, Window* aOut) {
  // The first match is copied to aOut, which is left untouched when there is none. The test
  // depends on that: a width still at 0 means not found.
  for (const Window& w : vtest::XWindows(aMenu)) {
    if (w.mName != "Manager") continue;
    if (aMenu ? (w.mWidth > 40 && w.mHeight >= 50 && w.mX >= 0 && w.mY >= 0 &&
                 vtest::RunCommand("xwininfo -id " + w.mId).find("IsViewable") != std::string::npos)
              : (w.mWidth > 1 && w.mHeight > 1 && w.mX >= 0 && w.mY >= 0)) {  // placed by the tray
      *aOut = w;
      return true;
    }
  }
  return false;
}

pid_t Spawn(const std::vector<std::string>& aArgs, int aKeepFd = -1) {
  return vtest::SpawnHelper(aArgs, SIGKILL, aKeepFd);
}

TEST(ManagerTray, QuitterEndsTheProgramCleanly) {
  if (vtest::RunCommand("command -v Xvfb trayer xdotool").empty()) GTEST_SKIP() << "no Xvfb, trayer or xdotool";
  vtest::TempDir lDir;
  const std::string lRoot = lDir.Path() + "/";
  mkdir((lRoot + "www").c_str(), 0755);
  mkdir((lRoot + "run").c_str(), 0700);
  vtest::WriteFile(lRoot + "www/pageWelcome.php", "<?php echo internalCall('about');");

  int lPipe[2];
  ASSERT_EQ(0, pipe(lPipe));
  // Xvfb picks a free display itself and writes its number and a newline to descriptor 3, so tests
  // can run side by side.
  pid_t lXvfb =
      Spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "480x320x24", "-nolisten", "tcp", "-noreset"}, lPipe[1]);
  // With this copy of the write end closed, the read below ends if Xvfb dies without writing;
  // otherwise it would wait for ever.
  close(lPipe[1]);
  std::string lNumber;
  char c;
  while (read(lPipe[0], &c, 1) == 1 && c != '\n') lNumber += c;
  close(lPipe[0]);
  ASSERT_FALSE(lNumber.empty()) << "Xvfb did not start";
  const char* lOld = getenv("DISPLAY");
  // Copied because the pointer from getenv may not outlive the setenv below.
  const std::string lSaved = lOld ? lOld : "";
  // Set before trayer and the Manager are started, since both inherit it.
  setenv("DISPLAY", (":" + lNumber).c_str(), 1);
  pid_t lTrayer = Spawn({"trayer", "--edge", "top", "--align", "left", "--widthtype", "request", "--height", "32",
                         "--SetDockType", "true", "--transparent", "false"});

  const std::string lProgram = std::string(LAPTIMING_BINARY_DIR) + "/bin/Manager";
  pid_t lManager = fork();
  if (lManager == 0) {
    // The kernel kills the Manager if the test process dies first.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (chdir(lRoot.c_str()) != 0) _exit(127);
    int lNull = open("/dev/null", O_WRONLY);
    dup2(lNull, STDOUT_FILENO);
    setenv("XDG_RUNTIME_DIR", (lRoot + "run").c_str(), 1);
    setenv("LAPTIMING_OPEN_RECORD", (lRoot + "opened.txt").c_str(), 1);
    setenv("LAPTIMING_HTTP_PORT", "0", 1);
    execl(lProgram.c_str(), lProgram.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }

  Window lIcon, lMenu;
  std::string lAt;
  // A failed EXPECT lets the test go on to its end, where the helpers are stopped and DISPLAY is
  // restored.
  EXPECT_TRUE(vtest::WaitUntil([&] { return Find(false, &lIcon); }, 30000, 100)) << "no icon in the tray";
  if (lIcon.mWidth > 0) {
    const std::string lArtefacts = std::string(LAPTIMING_BINARY_DIR) + "/test-artefacts";
    mkdir(lArtefacts.c_str(), 0755);
    // The centre of the icon: one at 0 and 32 wide is clicked at 16.
    lAt = std::to_string(lIcon.mX + lIcon.mWidth / 2) + " " + std::to_string(lIcon.mY + lIcon.mHeight / 2);
    // Button 3 is the right one. The click is repeated until the menu shows.
    EXPECT_TRUE(vtest::ClickUntil("mousemove " + lAt + " sleep 0.3 click 3", [&] { return Find(true, &lMenu); }))
        << "no menu";
    vtest::RunCommand("import -window root '" + lArtefacts + "/manager_tray_menu.png'");
  }
  int lStatus = -1;
  // Reaps the child as it reports its end, so it is true once only; hence the test of lEnded
  // before the further wait.
  auto Ended = [&] { return waitpid(lManager, &lStatus, WNOHANG) == lManager; };
  bool lEnded = lMenu.mWidth > 0 && vtest::ChooseMenuItemUntil(
                                        lAt, [](Window* aMenu) { return Find(true, aMenu); }, -12, Ended, 4);
  if (!lEnded) lEnded = vtest::WaitUntil(Ended, 20000, 20);
  if (!lEnded) {
    kill(lManager, SIGKILL);
    waitpid(lManager, nullptr, 0);
  }
  EXPECT_TRUE(lEnded) << "\"Quitter\" did not end the program";
  EXPECT_TRUE(WIFEXITED(lStatus) && WEXITSTATUS(lStatus) == 0);
  const std::string lLog = vtest::ReadFile(lRoot + "Manager.log");
  // These two lines show that the program went through its own shutdown and did not just
  // disappear.
  EXPECT_NE(std::string::npos, lLog.find("HTTP Server Shutdown ...")) << lLog;
  EXPECT_NE(std::string::npos, lLog.find("Fermeture de l'application."));
  struct stat lStat;
  // lstat has to fail: the directory must be gone after a clean end.
  EXPECT_NE(0, lstat((lRoot + "www_Manager").c_str(), &lStat));

  // The tray goes before the display server it is connected to.
  vtest::StopHelper(lTrayer);
  vtest::StopHelper(lXvfb);
  // A variable that was not set is removed again, not left empty.
  if (lOld)
    setenv("DISPLAY", lSaved.c_str(), 1);
  else
    unsetenv("DISPLAY");
}

}  // namespace
