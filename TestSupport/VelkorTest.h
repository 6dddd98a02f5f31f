// Test support shared by every deliverable's tests: log capture, temporary directories and a guard
// that fails a test on an assertion line it did not expect.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "TestProcess.h"

namespace vtest {

// Captures every system-log line written while it lives (lines are kept whole, with their "\n").
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const;
  // Messages only: the text after the "(at ... UTC) " stamp, without the line end.
  std::vector<std::string> Messages() const;
  bool Contains(const std::string& fragment) const;
  size_t Count(const std::string& fragment) const;
  // Messages that start with "Assertion failed (".
  std::vector<std::string> Assertions() const;
  // True when an "Assertion failed (<expression>) at file ..." line was written.
  bool HasAssertion(const std::string& expression) const;
  void Clear();

 private:
  static void Observe(const char* line, int echoed, void* context);
  mutable std::mutex cMutex;
  std::vector<std::string> cLines;
};

// Fails the current test when any assertion line is logged during its life, except those whose
// expression the test declared with Allow().
class NoUnexpectedAssertions {
 public:
  NoUnexpectedAssertions() = default;
  ~NoUnexpectedAssertions();
  void Allow(const std::string& expression) { cAllowed.push_back(expression); }
  const LogCapture& Log() const { return cLog; }

 private:
  LogCapture cLog;
  std::vector<std::string> cAllowed;
};

// Milliseconds of the steady clock since start.
inline long MsSince(std::chrono::steady_clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// Polls the condition every pollMs milliseconds; false when it is still not met after timeoutMs.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs, int pollMs = 2);

// Runs the call on a thread of its own and waits up to timeoutMs for it to end; true when it did.
// The call is always waited for to the end, so it must end by itself (its own time-out) when it
// does not end in time.
bool EndsWithin(const std::function<void()>& call, int timeoutMs);

// The calling thread's system id, for ThreadWaitsInPoll.
int CurrentThreadId();
// Whether that thread of this process is blocked in poll, where the socket classes wait.
bool ThreadWaitsInPoll(int threadId);

// Fails the current test when, at its end, more CThread objects are alive than at its start; released
// threads get up to timeoutMs to delete themselves.
class NoThreadLeft {
 public:
  explicit NoThreadLeft(int timeoutMs = 5000);
  ~NoThreadLeft();
  NoThreadLeft(const NoThreadLeft&) = delete;
  NoThreadLeft& operator=(const NoThreadLeft&) = delete;

 private:
  uint32_t cLiveAtStart;
  int cTimeoutMs;
};

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return cPath; }
  std::string File(const std::string& name) const { return cPath + "/" + name; }

 private:
  std::string cPath;
};

// Runs the test body's current directory inside a directory until destroyed.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir);
  ~ScopedChdir();

 private:
  std::string cPrevious;
};

// Until destroyed, no file of this process grows past the given size: a write beyond it fails
// (EFBIG) as on a full disk, instead of ending the process.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(unsigned long long bytes);
  ~ScopedFileSizeLimit();
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  unsigned long long cPrevious;
  void (*cPreviousHandler)(int);
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
// Runs a shell command, returns its standard output; the exit status goes to *status when given.
std::string RunCommand(const std::string& command, int* status = nullptr);
// Runs a Python script (a reference outside our code) with the name of a file holding input as its
// argument; fails the test unless it exits with 0; returns its output lines.
std::vector<std::string> RunPython(const std::string& script, const std::string& input);
// Whether a socket of that type (SOCK_STREAM, SOCK_DGRAM) could bind the IPv4 address and port now;
// without address reuse, so any socket holding the port makes it taken.
bool PortFree(int socketType, const char* address, int port);
// A TCP port free on 127.0.0.1 below the system's ephemeral range: for tests that close a listener
// and open one again on the same number, which another process's connection could otherwise take
// in between. 0 when none is found.
int PortOutsideEphemeralRange();
// Lower-case hexadecimal digits of the bytes, two a byte.
std::string Hex(const std::string& bytes);
// The message part of a log line.
std::string MessageOf(const std::string& line);

}  // namespace vtest
