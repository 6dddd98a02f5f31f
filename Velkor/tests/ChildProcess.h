// Child processes for the file and crash tests: a body run in a forked child (no GoogleTest inside
// it; it reports through its exit status or files), and a child that holds a file open until told.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "CFileSystem.h"

namespace files_test {

struct ChildResult {
  bool timedOut = false;
  int status = 0;
  bool Exited(int code) const { return !timedOut && WIFEXITED(status) && WEXITSTATUS(status) == code; }
  bool KilledBy(int signal) const { return !timedOut && WIFSIGNALED(status) && WTERMSIG(status) == signal; }
};

inline void SleepMs(int ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, nullptr);
}

inline pid_t StartChild(const std::function<int()>& body) {
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}

// Waits for the child; one that is still running after timeoutMs is killed and reported as hung.
inline ChildResult WaitChild(pid_t pid, int timeoutMs = 30000) {
  ChildResult result;
  // Short children are the rule (the kill sweeps run thousands): poll finely at first.
  long waitedUs = 0;
  for (long pauseUs = 50;; pauseUs = pauseUs < 5000 ? pauseUs * 2 : 5000) {
    pid_t done = waitpid(pid, &result.status, WNOHANG);
    if (done == pid) return result;
    if (done < 0) {
      result.timedOut = true;
      return result;
    }
    if (waitedUs >= timeoutMs * 1000L) {
      kill(pid, SIGKILL);
      waitpid(pid, &result.status, 0);
      result.timedOut = true;
      return result;
    }
    struct timespec t = {0, pauseUs * 1000L};
    nanosleep(&t, nullptr);
    waitedUs += pauseUs;
  }
}

inline ChildResult RunChild(const std::function<int()>& body, int timeoutMs = 30000) {
  return WaitChild(StartChild(body), timeoutMs);
}

// Another program holding a file through FileOpen until Release().
class HeldByChild {
 public:
  HeldByChild(const std::string& path, const char* mode) {
    int ready[2];
    int release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return;
    cPid = StartChild([&]() {
      close(ready[0]);
      close(release[1]);
      void* handle = nullptr;
      const char result = static_cast<char>(CFileSystem::FileOpen(path.c_str(), mode, &handle));
      if (write(ready[1], &result, 1) != 1) return 2;
      char go;
      if (read(release[0], &go, 1) < 0) return 3;
      CFileSystem::FileClose(&handle);
      return 0;
    });
    close(ready[1]);
    close(release[0]);
    cRelease = release[1];
    char result = 1;
    if (read(ready[0], &result, 1) != 1) result = 1;
    close(ready[0]);
    cOpenResult = result;
  }
  ~HeldByChild() { Release(); }
  int OpenResult() const { return cOpenResult; }
  void Release() {
    if (cPid <= 0) return;
    const char go = 1;
    if (write(cRelease, &go, 1) != 1) kill(cPid, SIGKILL);
    close(cRelease);
    WaitChild(cPid);
    cPid = -1;
  }

 private:
  pid_t cPid = -1;
  int cRelease = -1;
  int cOpenResult = 1;
};

}  // namespace files_test
