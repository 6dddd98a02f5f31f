// Helper processes of the tests: the configured Python interpreter, shell quoting, programs held in a
// guard that ends them, and bodies run in a forked child.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace vtest {

// Absolute path of the Python interpreter the build found (also first on every test program's PATH).
const char* PythonPath();

// aText as one shell word (single-quoted).
std::string ShellQuote(const std::string& aText);

// Sleeps aMs milliseconds.
void SleepMs(int aMs);

// A program started by a test (a reference server, a scripted peer), never through a shell. The
// guard ends it (SIGTERM, then SIGKILL after a grace time) and reaps it when it goes, so that a test
// that fails half-way leaves no process behind.
class ChildProcess {
 public:
  struct Options {
    bool pipeStdin = false;   // StdinFd() writes to the program
    bool pipeStdout = false;  // StdoutFd() reads what it prints
    std::string stdoutFile;   // else its output goes to this file (when not empty)
    std::string stderrFile;
  };
  // aArgv[0] is the program's path (a name without "/" is looked up on PATH).
  explicit ChildProcess(const std::vector<std::string>& aArgv);
  ChildProcess(const std::vector<std::string>& aArgv, const Options& aOptions);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return cPid > 0; }
  pid_t Pid() const { return cPid; }
  int StdinFd() const { return cStdin; }
  int StdoutFd() const { return cStdout; }
  void CloseStdin();
  // True when the program ended within aTimeoutMs; its wait status goes to *aStatus when given.
  bool WaitForExit(int aTimeoutMs, int* aStatus = nullptr);
  // Asks the program to end (SIGTERM), kills it after aGraceMs, and reaps it.
  void Stop(int aGraceMs = 3000);

 private:
  pid_t cPid = -1;
  int cStdin = -1;
  int cStdout = -1;
};

// A body run in a forked child (no GoogleTest inside it: it reports through its exit status or files).
struct ChildResult {
  bool timedOut = false;
  int status = 0;
  bool Exited(int aCode) const;
  bool KilledBy(int aSignal) const;
};
pid_t ForkChild(const std::function<int()>& aBody);
// Waits for a forked child; one still running after aTimeoutMs is killed and reported as hung.
ChildResult WaitForChild(pid_t aPid, int aTimeoutMs = 30000);
ChildResult RunInChild(const std::function<int()>& aBody, int aTimeoutMs = 30000);

// Another program holding a file opened through CFileSystem::FileOpen until Release() (or the end of
// the object), for the tests of what a file held elsewhere does to its writers.
class FileHeldByChild {
 public:
  FileHeldByChild(const std::string& aPath, const char* aMode);
  ~FileHeldByChild();
  FileHeldByChild(const FileHeldByChild&) = delete;
  FileHeldByChild& operator=(const FileHeldByChild&) = delete;
  // What FileOpen returned in the child (1 when the child could not tell).
  int OpenResult() const { return cOpenResult; }
  void Release();

 private:
  pid_t cPid = -1;
  int cRelease = -1;
  int cOpenResult = 1;
};

}  // namespace vtest
