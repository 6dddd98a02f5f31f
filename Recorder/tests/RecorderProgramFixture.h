// The Recorder program started on a temporary root and driven through a PHP test page calling
// internalCall: the fixture shared by the program's end-to-end tests.
#ifndef RECORDER_PROGRAM_FIXTURE_H
#define RECORDER_PROGRAM_FIXTURE_H

#include <ctype.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BufferBytes.h"
#include "VelkorTest.h"

namespace recorder_program {

// Returns only lines ended by a newline: "a\nb" gives just "a". A reader polling a file that is
// still being written therefore never takes a half-written last line.
inline std::vector<std::string> SplitLines(const std::string& aText) {
  std::vector<std::string> lLines;
  size_t lStart = 0;
  for (size_t lEnd; (lEnd = aText.find('\n', lStart)) != std::string::npos; lStart = lEnd + 1)
    lLines.push_back(aText.substr(lStart, lEnd - lStart));
  return lLines;
}

inline std::string PortOf(const std::string& aUrl) {
  const std::string kPrefix = "http://127.0.0.1:";
  if (aUrl.compare(0, kPrefix.size(), kPrefix) != 0) return "";
  return aUrl.substr(kPrefix.size(), aUrl.find('/', kPrefix.size()) - kPrefix.size());
}

// Each test gets its own temporary root. The usual order is Start, then WaitForPage, then Call;
// the test must set cBase itself, with a trailing slash, because Call appends "call.php" directly
// to it.
class RecorderRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    cRoot = cDir.Path() + "/";
    cRuntime = cRoot + "run";
    mkdir(cRuntime.c_str(), 0700);
    mkdir((cRoot + "www").c_str(), 0755);
    mkdir((cRoot + "sim").c_str(), 0755);
    vtest::WriteFile(cRoot + "www/pageWelcome.php", "<?php echo internalCall('about');");
    // f: the web function; a[]: its arguments, n: one null argument after them.
    vtest::WriteFile(cRoot + "www/call.php",
                     "<?php $a = $_GET['a'] ?? []; if (isset($_GET['n'])) $a[] = null;\n"
                     "echo internalCall($_GET['f'], ...$a);");
    cRecord = cRoot + "opened.txt";
  }
  // Ends the children a test left running. Those already collected by WaitForExit are no longer in
  // cPids, so a process number that the system may have given to another process is not signalled.
  void TearDown() override {
    for (pid_t lPid : cPids) {
      kill(lPid, SIGKILL);
      waitpid(lPid, nullptr, 0);
    }
  }
  // Changes the environment of the calling process; Start calls it in the child after the fork, so
  // the test's own environment stays as it was.
  void SetEnvironment(const std::string& aPort) {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    setenv("XDG_RUNTIME_DIR", cRuntime.c_str(), 1);
    setenv("LAPTIMING_OPEN_RECORD", cRecord.c_str(), 1);
    setenv("LAPTIMING_HTTP_PORT", aPort.c_str(), 1);
  }

  pid_t Start() {
    const std::string lProgram = std::string(LAPTIMING_BINARY_DIR) + "/bin/Recorder";
    const std::string lOut = cRoot + "out" + std::to_string(cPids.size()) + ".txt";
    pid_t lPid = fork();
    // The child must leave through _exit on failure, or it would go on running the test program as
    // a second copy. A failed chdir or exec shows up as exit code 127.
    if (lPid == 0) {
      if (chdir(cRoot.c_str()) != 0) _exit(127);
      int lFd = open(lOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(lFd, 1);
      dup2(lFd, 2);
      SetEnvironment("0");
      execl(lProgram.c_str(), lProgram.c_str(), "--console", static_cast<char*>(nullptr));
      _exit(127);
    }
    cPids.push_back(lPid);
    return lPid;
  }

  // Waits up to 20 seconds for the first complete line of the record file. A timeout marks the
  // test as failed but does not stop it, and the result is then "".
  std::string WaitForPage() {
    EXPECT_TRUE(vtest::WaitUntil([&] { return !SplitLines(vtest::ReadFile(cRecord)).empty(); }, 20000, 20));
    std::vector<std::string> lOpened = SplitLines(vtest::ReadFile(cRecord));
    return lOpened.empty() ? "" : lOpened[0];
  }

  // Gives the exit code, or 128 plus the signal number, so a child ended by SIGKILL (9) gives 137.
  // On a timeout it gives -1 and the child stays in cPids for TearDown to end.
  int WaitForExit(pid_t aPid, int aTimeoutMs) {
    int lStatus = 0;
    bool lEnded = vtest::WaitUntil([&] { return waitpid(aPid, &lStatus, WNOHANG) == aPid; }, aTimeoutMs, 20);
    if (!lEnded) return -1;
    cPids.erase(std::remove(cPids.begin(), cPids.end(), aPid), cPids.end());
    return WIFEXITED(lStatus) ? WEXITSTATUS(lStatus) : 128 + WTERMSIG(lStatus);
  }

  // The answer of the web function aName with the arguments, through the test page.
  std::string Call(const std::string& aName, const std::vector<std::string>& aArgs = {}, bool aNull = false) {
    std::string lUrl = cBase + "call.php?f=" + vtest::PercentEncoded(aName);
    for (const std::string& lArg : aArgs) lUrl += "&a[]=" + vtest::PercentEncoded(lArg);
    if (aNull) lUrl += "&n";
    // The option -g stops curl from reading the brackets of "a[]" as a range pattern, and the
    // single quotes keep the shell from splitting the command at "&".
    return vtest::RunCommand("curl -s -g --max-time 30 '" + lUrl + "'");
  }
  // Calls the web function again every 100 ms until the answer matches, so it suits functions that
  // may run many times.
  bool WaitForAnswer(const std::string& aName, const std::vector<std::string>& aArgs, const std::string& aAnswer,
                     int aTimeoutMs = 15000) {
    return vtest::WaitUntil([&] { return Call(aName, aArgs) == aAnswer; }, aTimeoutMs, 100);
  }

  std::string Log() { return vtest::ReadFile(cRoot + "Recorder.log"); }
  std::string Ini() { return vtest::ReadFile(cRoot + "Recorder.ini"); }

  vtest::TempDir cDir;
  std::string cRoot, cRuntime, cRecord, cBase;
  std::vector<pid_t> cPids;
};

}  // namespace recorder_program

#endif
