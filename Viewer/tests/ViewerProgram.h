// The Viewer program started on a temporary root with test pages: call.php gives the pages'
// internalCall to curl, a private runtime directory holds the single-instance lock, and the pages
// the program opens are recorded instead of opened.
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

namespace viewertest {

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

// A text as one single-quoted shell word.
inline std::string ShellQuote(const std::string& aText) {
  std::string lOut = "'";
  for (char c : aText) lOut += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return lOut + "'";
}

inline std::string PortOf(const std::string& aUrl) {
  const std::string kPrefix = "http://127.0.0.1:";
  if (aUrl.compare(0, kPrefix.size(), kPrefix) != 0) return "";
  return aUrl.substr(kPrefix.size(), aUrl.find('/', kPrefix.size()) - kPrefix.size());
}

class ViewerRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    cRoot = cDir.Path() + "/";
    cRuntime = cRoot + "run";
    mkdir(cRuntime.c_str(), 0700);
    mkdir((cRoot + "www").c_str(), 0755);
    mkdir((cRoot + "www/.publishing").c_str(), 0755);
    mkdir((cRoot + "www/.publishing/img").c_str(), 0755);
    vtest::WriteFile(cRoot + "www/pageWelcome.php", "<?php echo internalCall('about');");
    // f: the web function; a[]: its arguments, n: one null argument after them.
    vtest::WriteFile(cRoot + "www/call.php",
                     "<?php $a = $_GET['a'] ?? []; if (isset($_GET['n'])) $a[] = null;\n"
                     "echo internalCall($_GET['f'], ...$a);");
    vtest::WriteFile(cRoot + "www/.hidden", "hidden");
    vtest::WriteFile(cRoot + "www/.publishing/publish.php", "<?php echo 'publish';");
    vtest::WriteFile(cRoot + "www/.publishing/img/logo.txt", "logo");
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
    const std::string lProgram = std::string(LAPTIMING_BINARY_DIR) + "/bin/Viewer";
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

  // Starts the program and waits for its welcome page: the base URL of its pages, or "".
  std::string StartAndWait(const std::string& aPort = "0") {
    Start(aPort);
    const size_t lCount = cOpened + 1;
    EXPECT_TRUE(vtest::WaitUntil([&] { return Opened().size() >= lCount; }, 20000, 20));
    std::vector<std::string> lOpened = Opened();
    if (lOpened.size() < lCount) return "";
    cOpened = lCount;
    cPage = lOpened[lCount - 1];
    const std::string lPort = PortOf(cPage);
    return lPort.empty() ? "" : "http://127.0.0.1:" + lPort + "/";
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

  // Ends the last started program with SIGTERM: its exit status.
  int Stop() {
    if (cPids.empty()) return -1;
    pid_t lPid = cPids.back();
    kill(lPid, SIGTERM);
    return WaitForExit(lPid, 20000);
  }

  std::string Get(const std::string& aUrl) { return vtest::RunCommand("curl -s -g --max-time 30 '" + aUrl + "'"); }

  // A web function through the pages; aArgs are sent as they are (URL-encoded by curl).
  std::string Call(const std::string& aBase, const std::string& aFunction,
                   const std::vector<std::string>& aArgs = {}, bool aNullArgument = false) {
    std::string lCommand = "curl -s -g -G --max-time 30 --data-urlencode " + ShellQuote("f=" + aFunction);
    for (const std::string& lArg : aArgs) lCommand += " --data-urlencode " + ShellQuote("a[]=" + lArg);
    if (aNullArgument) lCommand += " --data-urlencode n=1";
    return vtest::RunCommand(lCommand + " " + ShellQuote(aBase + "call.php"));
  }

  std::string Log() { return vtest::ReadFile(cRoot + "Viewer.log"); }
  std::string Ini() { return vtest::ReadFile(cRoot + "Viewer.ini"); }

  vtest::TempDir cDir;
  std::string cRoot, cRuntime, cRecord, cPage;
  std::vector<pid_t> cPids;
  size_t cOpened = 0;
  int cStarts = 0;
};

}  // namespace viewertest
