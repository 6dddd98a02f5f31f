// Helpers for tests on a desktop made for the test (Xvfb, a tray, xdotool): the windows of the
// display as xwininfo lists them, and helper programs that end with the test program.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "VelkorTest.h"

namespace vtest {

struct XWindow {
  std::string mId;
  std::string mName;
  int mX = 0, mY = 0, mWidth = 0, mHeight = 0;  // absolute position
  int CentreX() const { return mX + mWidth / 2; }
  int CentreY() const { return mY + mHeight / 2; }
};

// Windows of the display, from xwininfo's tree; aTopLevel keeps only the root's children. A line:
//      0x40000b "Manager": ("Manager" "Manager")  32x30+0+0  +1+1
inline std::vector<XWindow> XWindows(bool aTopLevel) {
  std::istringstream lStream(
      vtest::RunCommand(std::string("xwininfo -root ") + (aTopLevel ? "-children" : "-tree") + " 2>/dev/null"));
  std::vector<XWindow> lWindows;
  for (std::string lLine; std::getline(lStream, lLine);) {
    std::istringstream lWords(lLine);
    std::vector<std::string> lTokens;
    for (std::string lWord; lWords >> lWord;) lTokens.push_back(lWord);
    if (lTokens.size() < 4 || lTokens[0].compare(0, 2, "0x") != 0) continue;
    XWindow w;
    w.mId = lTokens[0];
    size_t lOpen = lLine.find(" \"");
    size_t lClose = lOpen == std::string::npos ? std::string::npos : lLine.find("\":", lOpen + 2);
    if (lClose != std::string::npos) w.mName = lLine.substr(lOpen + 2, lClose - lOpen - 2);
    if (sscanf(lTokens[lTokens.size() - 2].c_str(), "%dx%d", &w.mWidth, &w.mHeight) == 2 &&
        sscanf(lTokens.back().c_str(), "+%d+%d", &w.mX, &w.mY) == 2)
      lWindows.push_back(w);
  }
  return lWindows;
}

// Starts a helper program, its output thrown away, that gets aDeathSignal when the test program
// ends, however that ends; aKeepFd becomes its descriptor 3.
inline pid_t SpawnHelper(const std::vector<std::string>& aArgs, int aDeathSignal, int aKeepFd = -1) {
  std::vector<std::string> lCopy = aArgs;
  std::vector<char*> lArgv;
  for (std::string& a : lCopy) lArgv.push_back(&a[0]);
  lArgv.push_back(nullptr);
  pid_t lParent = getpid();
  pid_t lPid = fork();
  if (lPid == 0) {
    prctl(PR_SET_PDEATHSIG, aDeathSignal);
    if (getppid() != lParent) _exit(1);
    int lNull = open("/dev/null", O_WRONLY);
    dup2(lNull, STDOUT_FILENO);
    dup2(lNull, STDERR_FILENO);
    if (aKeepFd >= 0) dup2(aKeepFd, 3);
    execvp(lArgv[0], lArgv.data());
    _exit(127);
  }
  return lPid;
}

// Clicks (the xdotool arguments) until aDone holds, waiting aWaitMs after each click: a desktop under
// load may place a window before its program listens to it, and then drops the click. true when done.
inline bool ClickUntil(const std::string& aXdotool, const std::function<bool()>& aDone, int aTries = 6,
                       int aWaitMs = 5000) {
  for (int lTry = 0; lTry < aTries; lTry++) {
    vtest::RunCommand("xdotool " + aXdotool);
    if (vtest::WaitUntil(aDone, aWaitMs, 50)) return true;
  }
  return false;
}

// Chooses an item of an icon's menu until aDone holds: each try opens the menu when it is not shown
// (right click on the icon at aIconAt, "x y"), then clicks the item aItemY pixels below the menu's top
// (negative: above its bottom) where the menu is now. A click that lands while the menu is still being
// placed misses the item and closes the menu, so repeating the item's click alone would click nothing.
inline bool ChooseMenuItemUntil(const std::string& aIconAt, const std::function<bool(XWindow*)>& aFindMenu, int aItemY,
                                const std::function<bool()>& aDone, int aTries = 6, int aWaitMs = 5000) {
  for (int lTry = 0; lTry < aTries; lTry++) {
    XWindow lMenu;
    if (!aFindMenu(&lMenu)) {
      vtest::RunCommand("xdotool mousemove " + aIconAt + " sleep 0.3 click 3");
      if (!vtest::WaitUntil([&] { return aFindMenu(&lMenu); }, aWaitMs, 50)) continue;
    }
    const int lY = aItemY >= 0 ? lMenu.mY + aItemY : lMenu.mY + lMenu.mHeight + aItemY;
    vtest::RunCommand("xdotool mousemove " + std::to_string(lMenu.CentreX()) + " " + std::to_string(lY) + " click 1");
    if (vtest::WaitUntil(aDone, aWaitMs, 50)) return true;
  }
  return false;
}

// Ends a helper program and waits for it; aPid becomes -1. Nothing when it is not running.
inline void StopHelper(pid_t& aPid) {
  if (aPid <= 0) return;
  kill(aPid, SIGTERM);
  waitpid(aPid, nullptr, 0);
  aPid = -1;
}

}  // namespace vtest
