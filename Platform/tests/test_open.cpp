// Opening a page or a folder: recorded when asked to, refused when unsafe, and otherwise handed to
// the desktop's opener as one argument, with no shell between, in a session of its own, with no
// signal blocked. The opener here is a stand-in found first on PATH that reports what it got.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "PlatformOpen.h"
#include "VelkorTest.h"

namespace {

// Runs CShellOpen::Open against a Python script named xdg-open and checks both ways a target can
// go: to a line in a record file, or to the script as its argument. SetUp saves the environment
// before changing it, switches off both ways of asking for a record and puts the script first on
// PATH; TearDown restores the variables. The script is a separate process, so a test that expects
// it to run takes its report through Opened, which waits for the file. Whether there is a desktop
// is left to each test, which sets or unsets the display variables itself.
class ShellOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* lName : {"PATH", "DISPLAY", "WAYLAND_DISPLAY", CShellOpen::kRecordVariable}) {
      // The flag keeps a variable that was unset apart from one that was set but empty, so
      // TearDown can unset the first again.
      const char* lValue = getenv(lName);
      cSaved.push_back({lName, lValue ? lValue : "", lValue != nullptr});
    }
    unsetenv(CShellOpen::kRecordVariable);
    CShellOpen::SetRecordFile(nullptr);
    // The stand-in opener: its arguments, its blocked signals and its session, one item a line.
    mkdir(cDir.File("bin").c_str(), 0755);
    // The report is written under a temporary name and then renamed. Opened only looks for the
    // final name, so it cannot read a half-written report.
    vtest::WriteFile(cDir.File("bin/xdg-open"),
                     "#!/usr/bin/python3\n"
                     "import os, sys\n"
                     "out = '" + cDir.File("opened") + "'\n"
                     "lines = ['argc=%d' % (len(sys.argv) - 1)] + ['arg=' + a for a in sys.argv[1:]]\n"
                     "lines += [l.rstrip('\\n') for l in open('/proc/self/status') if l.startswith('SigBlk')]\n"
                     "lines.append('sid=%d' % os.getsid(0))\n"
                     "open(out + '.tmp', 'w').write('\\n'.join(lines) + '\\n')\n"
                     "os.rename(out + '.tmp', out)\n");
    chmod(cDir.File("bin/xdg-open").c_str(), 0755);
    setenv("PATH", (cDir.File("bin") + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")).c_str(), 1);
  }
  void TearDown() override {
    CShellOpen::SetRecordFile(nullptr);
    for (const Saved& s : cSaved) {
      if (s.mSet) {
        setenv(s.mName.c_str(), s.mValue.c_str(), 1);
      } else {
        unsetenv(s.mName.c_str());
      }
    }
  }
  // The report is not deleted after reading, so a second call in the same test would return at
  // once with the earlier one.
  std::string Opened() {
    vtest::WaitUntil([&] { return access(cDir.File("opened").c_str(), F_OK) == 0; }, 10000, 10);
    return vtest::ReadFile(cDir.File("opened"));
  }

  struct Saved {
    std::string mName, mValue;
    bool mSet;
  };
  std::vector<Saved> cSaved;
  vtest::TempDir cDir;
};

TEST_F(ShellOpenTest, RecordsTargetsWhenAsked) {
  std::string lRecord = cDir.File("record.txt");
  setenv(CShellOpen::kRecordVariable, lRecord.c_str(), 1);
  setenv("DISPLAY", ":99", 1);  // recording wins over a desktop
  EXPECT_EQ(VELKORERR_Success, CShellOpen::Open("http://127.0.0.1:5134/pageWelcome.php?app=manager"));
  EXPECT_EQ(VELKORERR_Success, CShellOpen::Open("/root/data/Meeting/names.csv"));
  std::string lOverride = cDir.File("override.txt");
  // The variable is still set here. The file given by call wins over it: the third target goes to
  // the override and the first record keeps its two lines.
  CShellOpen::SetRecordFile(lOverride.c_str());
  EXPECT_EQ(VELKORERR_Success, CShellOpen::Open("/root/data/Meeting/Race/"));
  EXPECT_EQ("http://127.0.0.1:5134/pageWelcome.php?app=manager\n/root/data/Meeting/names.csv\n",
            vtest::ReadFile(lRecord));
  EXPECT_EQ("/root/data/Meeting/Race/\n", vtest::ReadFile(lOverride));
  EXPECT_NE(0, access(cDir.File("opened").c_str(), F_OK)) << "nothing was started";

  // Several threads at once: whole lines.
  std::vector<std::thread> lThreads;
  // Each thread writes its own letter, "a" to "d", 40 times after the address, so the lines of
  // different threads can be told apart.
  for (int t = 0; t < 4; t++)
    lThreads.emplace_back([t] {
      for (int i = 0; i < 25; i++) CShellOpen::Open(("http://127.0.0.1:5134/" + std::string(40, 'a' + t)).c_str());
    });
  for (auto& t : lThreads) t.join();
  std::string lAll = vtest::ReadFile(lOverride);
  // The first line has 25 bytes, and the 100 threaded lines have 23 fixed bytes and 40 letters
  // each: 25 + 2300 + 4000 = 6325. With the right size and 25 whole lines per thread, nothing is
  // torn or lost.
  EXPECT_EQ(std::string("/root/data/Meeting/Race/\n").size() + 100 * std::string("http://127.0.0.1:5134/\n").size() +
                100 * 40,
            lAll.size());
  for (int t = 0; t < 4; t++) {
    std::string lLine = "http://127.0.0.1:5134/" + std::string(40, 'a' + t) + "\n";
    size_t lCount = 0;
    for (size_t p = lAll.find(lLine); p != std::string::npos; p = lAll.find(lLine, p + 1)) lCount++;
    EXPECT_EQ(25u, lCount);
  }
}

TEST_F(ShellOpenTest, RefusesUnsafeTargets) {
  std::string lRecord = cDir.File("record.txt");
  CShellOpen::SetRecordFile(lRecord.c_str());
  // A leading dash would reach the opener as an option, and a line break would make two lines of
  // one record. Escape and 0x7f stand for the other control characters.
  const char* lRefused[] = {nullptr, "", "--help", "-x", "http://a/\nhttp://b/", "http://a/\r", "x\033]0;y", "x\x7f"};
  for (const char* lTarget : lRefused) EXPECT_EQ(VELKORERR_Failure, CShellOpen::Open(lTarget)) << (lTarget ? lTarget : "(null)");
  // The record file does not exist, so a refused target is turned away before it is recorded.
  EXPECT_NE(0, access(lRecord.c_str(), F_OK));
}

TEST_F(ShellOpenTest, StartsTheOpenerWithOneArgumentAndNoShell) {
  setenv("DISPLAY", ":99", 1);
  // A shell would split this at the blank and the "&", run both commands and expand the star. The
  // file named in it would then exist.
  const std::string lTarget = "http://127.0.0.1:5134/p.php?a=1&b=$(touch " + cDir.File("pwned") + ");`id` *";
  // From a thread with the quit signals blocked, as a web thread is.
  VELKORERR lResult = VELKORERR_Failure;
  std::thread([&] {
    sigset_t lBlock;
    sigemptyset(&lBlock);
    sigaddset(&lBlock, SIGTERM);
    sigaddset(&lBlock, SIGINT);
    pthread_sigmask(SIG_BLOCK, &lBlock, nullptr);
    lResult = CShellOpen::Open(lTarget.c_str());
  }).join();
  EXPECT_EQ(VELKORERR_Success, lResult);
  std::string lOpened = Opened();
  EXPECT_NE(std::string::npos, lOpened.find("argc=1\narg=" + lTarget + "\n")) << lOpened;
  // A started program inherits the signal mask of the thread that starts it. Without a reset,
  // SIGINT (2) and SIGTERM (15) would show here as 0000000000004002.
  EXPECT_NE(std::string::npos, lOpened.find("SigBlk:\t0000000000000000\n")) << lOpened;
  EXPECT_EQ(std::string::npos, lOpened.find("sid=" + std::to_string(getsid(0)) + "\n")) << lOpened;
  // Checked after Opened has returned, when the opener has already run.
  EXPECT_NE(0, access(cDir.File("pwned").c_str(), F_OK));
}

TEST_F(ShellOpenTest, NoDesktopNoOpener) {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  vtest::LogCapture lLog;
  EXPECT_EQ(VELKORERR_Failure, CShellOpen::Open("http://127.0.0.1:5134/"));
  EXPECT_TRUE(lLog.Contains("No desktop to open http://127.0.0.1:5134/ on"));
  setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  EXPECT_EQ(VELKORERR_Success, CShellOpen::Open("http://127.0.0.1:5134/"));
  EXPECT_NE(std::string::npos, Opened().find("arg=http://127.0.0.1:5134/\n"));
  // An opener that cannot be found is a failure, not a crash.
  setenv("PATH", cDir.File("empty").c_str(), 1);
  // WAYLAND_DISPLAY is still set, so this failure comes from the search on PATH and not from a
  // missing desktop.
  EXPECT_EQ(VELKORERR_Failure, CShellOpen::Open("http://127.0.0.1:5134/"));
}

}  // namespace
