// A child process of the file tests that holds a file open until told.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "CFileSystem.h"
#include "TestProcess.h"

namespace files_test {

// Another program holding a file through FileOpen until Release().
class HeldByChild {
 public:
  HeldByChild(const std::string& path, const char* mode) {
    // The child sends its one-byte open result up through ready, and the parent sends the go-ahead
    // down through release; index 0 is the read end of each pipe, index 1 the write end.
    int ready[2];
    int release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return;
    cPid = vtest::ForkChild([&]() {
      close(ready[0]);
      close(release[1]);
      void* handle = nullptr;
      const char result = static_cast<char>(CFileSystem::FileOpen(path.c_str(), mode, &handle));
      if (write(ready[1], &result, 1) != 1) return 2;
      char go;
      // End of file returns 0 and passes like a byte; only a read error leaves early, without the
      // FileClose.
      if (read(release[0], &go, 1) < 0) return 3;
      CFileSystem::FileClose(&handle);
      return 0;
    });
    // With this copy of the write end still open, the read below would wait forever if the child
    // died before answering.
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
    // Makes a second call, such as the destructor's after an explicit Release, do nothing.
    if (cPid <= 0) return;
    const char go = 1;
    // A child that cannot be told is killed, so that the wait below ends.
    if (write(cRelease, &go, 1) != 1) kill(cPid, SIGKILL);
    close(cRelease);
    vtest::WaitForChild(cPid);
    cPid = -1;
  }

 private:
  pid_t cPid = -1;
  int cRelease = -1;
  int cOpenResult = 1;
};

}  // namespace files_test
