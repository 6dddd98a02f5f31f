/*
 * Runs child processes for tests, either a program started with fork and execvp or a function
 * called in a forked copy, and collects their exit status within a time limit. ChildProcess keeps
 * the pid and the parent's pipe ends; a cPid of zero or less means there is no child to wait for,
 * which lets Stop and WaitForExit be called again. ForkChild and WaitForChild serve the function
 * children, and FileHeldByChild builds on them to keep a file open in another process until
 * Release.
 */
#include "TestProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "CFileSystem.h"

namespace vtest {

const char* PythonPath() { return LAPTIMING_PYTHON; }

// A quote cannot be escaped inside single quotes, so each one closes the string, adds an escaped
// quote and reopens it: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& aText) {
  std::string lOut = "'";
  for (char c : aText) {
    if (c == '\'') {
      lOut += "'\\''";
    } else {
      lOut += c;
    }
  }
  return lOut + "'";
}

// 1500 ms becomes 1 s and 500000000 ns, since the nanoseconds must stay below one second. A signal
// makes nanosleep store the time left in lTime, and the loop sleeps on with that.
void SleepMs(int aMs) {
  struct timespec lTime = {aMs / 1000, (aMs % 1000) * 1000000L};
  while (nanosleep(&lTime, &lTime) != 0) {
  }
}

ChildProcess::ChildProcess(const std::vector<std::string>& aArgv) : ChildProcess(aArgv, Options()) {}

ChildProcess::ChildProcess(const std::vector<std::string>& aArgv, const Options& aOptions) {
  if (aArgv.empty()) return;
  int lIn[2] = {-1, -1};
  int lOut[2] = {-1, -1};
  if (aOptions.pipeStdin && pipe2(lIn, O_CLOEXEC) != 0) return;
  if (aOptions.pipeStdout && pipe2(lOut, O_CLOEXEC) != 0) return;
  std::vector<char*> lArgs;
  for (const std::string& lArg : aArgv) lArgs.push_back(const_cast<char*>(lArg.c_str()));
  lArgs.push_back(nullptr);
  fflush(stdout);
  fflush(stderr);
  cPid = fork();
  if (cPid == 0) {
    if (lIn[0] >= 0) dup2(lIn[0], 0);
    if (lOut[1] >= 0) dup2(lOut[1], 1);
    auto lRedirect = [](const std::string& aFile, int aFd) {
      if (aFile.empty()) return;
      int lFd = open(aFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (lFd >= 0) dup2(lFd, aFd);
    };
    // Redirected after the pipes, so a named stdout file wins over the pipe.
    lRedirect(aOptions.stdoutFile, 1);
    lRedirect(aOptions.stderrFile, 2);
    execvp(lArgs[0], lArgs.data());
    _exit(127);
  }
  // The parent drops the child's ends; while it held the write end itself, reading cStdout would
  // never reach the end.
  if (lIn[0] >= 0) close(lIn[0]);
  if (lOut[1] >= 0) close(lOut[1]);
  cStdin = lIn[1];
  cStdout = lOut[0];
  if (cPid < 0) {
    CloseStdin();
    if (cStdout >= 0) close(cStdout);
    cStdout = -1;
  }
}

ChildProcess::~ChildProcess() {
  Stop();
  if (cStdout >= 0) close(cStdout);
}

void ChildProcess::CloseStdin() {
  if (cStdin >= 0) close(cStdin);
  cStdin = -1;
}

bool ChildProcess::WaitForExit(int aTimeoutMs, int* aStatus) {
  if (cPid <= 0) return true;
  for (int lWaited = 0;; lWaited += 5) {
    int lStatus = 0;
    pid_t lDone = waitpid(cPid, &lStatus, WNOHANG);
    if (lDone == cPid || lDone < 0) {
      if (aStatus != nullptr) *aStatus = lStatus;
      cPid = -1;
      return true;
    }
    if (lWaited >= aTimeoutMs) return false;
    SleepMs(5);
  }
}

// Closing stdin lets a child that reads to the end of its input finish; SIGKILL follows only when
// the grace time runs out.
void ChildProcess::Stop(int aGraceMs) {
  CloseStdin();
  if (cPid <= 0) return;
  kill(cPid, SIGTERM);
  if (WaitForExit(aGraceMs)) return;
  kill(cPid, SIGKILL);
  waitpid(cPid, nullptr, 0);
  cPid = -1;
}

bool ChildResult::Exited(int aCode) const { return !timedOut && WIFEXITED(status) && WEXITSTATUS(status) == aCode; }

bool ChildResult::KilledBy(int aSignal) const {
  return !timedOut && WIFSIGNALED(status) && WTERMSIG(status) == aSignal;
}

pid_t ForkChild(const std::function<int()>& aBody) {
  fflush(stdout);
  fflush(stderr);
  pid_t lPid = fork();
  if (lPid == 0) _exit(aBody());
  return lPid;
}

ChildResult WaitForChild(pid_t aPid, int aTimeoutMs) {
  ChildResult lResult;
  // Short children are the rule (some tests run thousands): poll finely at first.
  long lWaitedUs = 0;
  // The pause doubles from 50 us through 3200 to 6400, then stays at 5000.
  for (long lPauseUs = 50;; lPauseUs = lPauseUs < 5000 ? lPauseUs * 2 : 5000) {
    pid_t lDone = waitpid(aPid, &lResult.status, WNOHANG);
    if (lDone == aPid) return lResult;
    if (lDone < 0) {
      lResult.timedOut = true;
      return lResult;
    }
    if (lWaitedUs >= aTimeoutMs * 1000L) {
      kill(aPid, SIGKILL);
      waitpid(aPid, &lResult.status, 0);
      // With timedOut set, Exited and KilledBy both answer false, whatever the status says.
      lResult.timedOut = true;
      return lResult;
    }
    struct timespec lPause = {0, lPauseUs * 1000L};
    nanosleep(&lPause, nullptr);
    lWaitedUs += lPauseUs;
  }
}

ChildResult RunInChild(const std::function<int()>& aBody, int aTimeoutMs) {
  return WaitForChild(ForkChild(aBody), aTimeoutMs);
}

FileHeldByChild::FileHeldByChild(const std::string& aPath, const char* aMode) {
  int lReady[2];
  int lRelease[2];
  if (pipe(lReady) != 0) return;
  if (pipe(lRelease) != 0) {
    close(lReady[0]);
    close(lReady[1]);
    return;
  }
  cPid = ForkChild([&]() {
    close(lReady[0]);
    close(lRelease[1]);
    void* lHandle = nullptr;
    const char lResult = static_cast<char>(CFileSystem::FileOpen(aPath.c_str(), aMode, &lHandle));
    if (write(lReady[1], &lResult, 1) != 1) return 2;
    char lGo;
    if (read(lRelease[0], &lGo, 1) < 0) return 3;
    CFileSystem::FileClose(&lHandle);
    return 0;
  });
  // Without this close, the read below would hang if the child died before reporting; now it ends
  // and the result stays 1.
  close(lReady[1]);
  close(lRelease[0]);
  cRelease = lRelease[1];
  char lResult = 1;
  if (read(lReady[0], &lResult, 1) != 1) lResult = 1;
  close(lReady[0]);
  cOpenResult = lResult;
}

FileHeldByChild::~FileHeldByChild() { Release(); }

void FileHeldByChild::Release() {
  if (cPid <= 0) return;
  const char lGo = 1;
  if (write(cRelease, &lGo, 1) != 1) kill(cPid, SIGKILL);
  close(cRelease);
  // Waiting here means the child has ended, and its hold on the file with it, before Release
  // returns.
  WaitForChild(cPid);
  cPid = -1;
}

}  // namespace vtest
