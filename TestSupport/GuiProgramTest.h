// A GUI program (Viewer, Manager) started on a temporary root with test pages: call.php gives the
// pages' internalCall to curl, a private runtime directory holds the single-instance lock, and the
// pages the program opens are recorded instead of opened.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "VelkorTest.h"

namespace vtest {

inline std::vector<std::string> SplitLines(const std::string& aText) {
  std::vector<std::string> lLines;
  size_t lStart = 0;
  for (size_t lEnd; (lEnd = aText.find('\n', lStart)) != std::string::npos; lStart = lEnd + 1)
    lLines.push_back(aText.substr(lStart, lEnd - lStart));
  return lLines;
}

inline bool Exists(const std::string& aPath) {
  struct stat lStat;
  return lstat(aPath.c_str(), &lStat) == 0;
}

// The port of a page "http://127.0.0.1:<port>/...", or "".
inline std::string PortOf(const std::string& aUrl) {
  const std::string kPrefix = "http://127.0.0.1:";
  if (aUrl.compare(0, kPrefix.size(), kPrefix) != 0) return "";
  return aUrl.substr(kPrefix.size(), aUrl.find('/', kPrefix.size()) - kPrefix.size());
}

class GuiProgramRoot : public ::testing::Test {
 protected:
  // aProgram: the program's name, that of its binary and of its log file.
  explicit GuiProgramRoot(const char* aProgram) : cProgram(aProgram) {}

  // The root with www/pageWelcome.php, www/call.php, www/.hidden and an empty www/.publishing/.
  void SetUp() override {
    cRoot = cDir.Path() + "/";
    cRuntime = cRoot + "run";
    mkdir(cRuntime.c_str(), 0700);
    mkdir((cRoot + "www").c_str(), 0755);
    mkdir((cRoot + "www/.publishing").c_str(), 0755);
    vtest::WriteFile(cRoot + "www/pageWelcome.php", "<?php echo internalCall('about');");
    // f: the web function; a[]: its arguments, n: one null argument after them.
    vtest::WriteFile(cRoot + "www/call.php",
                     "<?php $a = $_GET['a'] ?? []; if (isset($_GET['n'])) $a[] = null;\n"
                     "echo internalCall($_GET['f'], ...$a);");
    vtest::WriteFile(cRoot + "www/.hidden", "hidden");
    cRecord = cRoot + "opened.txt";
  }
  void TearDown() override {
    for (pid_t lPid : cPids) {
      kill(lPid, SIGKILL);
      waitpid(lPid, nullptr, 0);
    }
  }

  // aPort: LAPTIMING_HTTP_PORT, or the program's own port when empty.
  pid_t Start(const std::string& aPort) {
    const std::string lProgram = std::string(LAPTIMING_BINARY_DIR) + "/bin/" + cProgram;
    const std::string lOut = cRoot + "out" + std::to_string(cStarts++) + ".txt";
    pid_t lPid = fork();
    if (lPid == 0) {
      if (chdir(cRoot.c_str()) != 0) _exit(127);
      int lFd = open(lOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(lFd, 1);
      dup2(lFd, 2);
      unsetenv("DISPLAY");
      unsetenv("WAYLAND_DISPLAY");
      setenv("XDG_RUNTIME_DIR", cRuntime.c_str(), 1);
      setenv("LAPTIMING_OPEN_RECORD", cRecord.c_str(), 1);
      if (aPort.empty()) unsetenv("LAPTIMING_HTTP_PORT");
      else setenv("LAPTIMING_HTTP_PORT", aPort.c_str(), 1);
      execl(lProgram.c_str(), lProgram.c_str(), "--console", static_cast<char*>(nullptr));
      _exit(127);
    }
    cPids.push_back(lPid);
    return lPid;
  }

  std::vector<std::string> Opened() { return SplitLines(vtest::ReadFile(cRecord)); }

  // Exit status, or -1 when still running after aTimeoutMs.
  int WaitForExit(pid_t aPid, int aTimeoutMs) {
    int lStatus = 0;
    bool lEnded = vtest::WaitUntil([&] { return waitpid(aPid, &lStatus, WNOHANG) == aPid; }, aTimeoutMs, 20);
    if (!lEnded) return -1;
    cPids.erase(std::remove(cPids.begin(), cPids.end(), aPid), cPids.end());
    return WIFEXITED(lStatus) ? WEXITSTATUS(lStatus) : 128 + WTERMSIG(lStatus);
  }

  std::string Get(const std::string& aUrl) { return vtest::RunCommand("curl -s -g --max-time 30 '" + aUrl + "'"); }

  std::string Log() { return vtest::ReadFile(cRoot + cProgram + ".log"); }

  const std::string cProgram;
  vtest::TempDir cDir;
  std::string cRoot, cRuntime, cRecord;
  std::vector<pid_t> cPids;
  int cStarts = 0;
};

}  // namespace vtest
