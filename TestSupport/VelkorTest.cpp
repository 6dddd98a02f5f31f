/*
 * Watches a running test and undoes what it changed: scoped objects capture log lines, check for
 * stray assertions and threads, and put directories and limits back when destroyed. Log lines
 * enter through one static observer, which copies them into each live capture; the assertion
 * queries then work on those copies through MessageOf(). Waiting is done by polling, and
 * WaitUntil() carries the time-outs. Guards report from their destructors as non-fatal failures,
 * so they must go out of scope while their test still runs.
 */
#include "VelkorTest.h"

#include <arpa/inet.h>
#include <limits.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "CThread.h"
#include "VelkorLog.h"

namespace vtest {

namespace {
// One observer slot in the library: captures nest by chaining to the one they replaced.
std::mutex gChainMutex;
// Captures alive now, not owned; guarded by gChainMutex. Each one gets every line, so they may be
// destroyed in any order.
std::vector<LogCapture*> gCaptures;

}  // namespace

LogCapture::LogCapture() {
  std::lock_guard<std::mutex> lock(gChainMutex);
  gCaptures.push_back(this);
  Velkor_SetLogObserver(&LogCapture::Observe, nullptr);
}

// Observe() holds gChainMutex for its whole loop, so once the entry is erased no logging thread
// can still reach this object. The observer is removed only with the last capture.
LogCapture::~LogCapture() {
  std::lock_guard<std::mutex> lock(gChainMutex);
  for (auto it = gCaptures.begin(); it != gCaptures.end(); ++it) {
    if (*it == this) {
      gCaptures.erase(it);
      break;
    }
  }
  if (gCaptures.empty()) Velkor_SetLogObserver(nullptr, nullptr);
}

// Lock order is gChainMutex, then cMutex. Readers take cMutex alone, so they cannot deadlock with
// a thread that is logging.
void LogCapture::Observe(const char* line, int, void*) {
  std::lock_guard<std::mutex> lock(gChainMutex);
  for (LogCapture* capture : gCaptures) {
    std::lock_guard<std::mutex> own(capture->cMutex);
    capture->cLines.emplace_back(line);
  }
}

// Returns a copy, so callers can go through the lines without the lock while other threads keep
// logging.
std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(cMutex);
  return cLines;
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> out;
  for (const auto& line : Lines()) out.push_back(MessageOf(line));
  return out;
}

bool LogCapture::Contains(const std::string& fragment) const { return Count(fragment) > 0; }

// Counts lines, not occurrences: a line holding the fragment twice adds one.
size_t LogCapture::Count(const std::string& fragment) const {
  size_t n = 0;
  for (const auto& line : Lines())
    if (line.find(fragment) != std::string::npos) ++n;
  return n;
}

std::vector<std::string> LogCapture::Assertions() const {
  std::vector<std::string> out;
  for (const auto& message : Messages())
    if (message.rfind("Assertion failed (", 0) == 0) out.push_back(message);
  return out;
}

bool LogCapture::HasAssertion(const std::string& expression) const {
  // The closing text makes the match exact: "a" gives "Assertion failed (a) at file ", which a
  // line about "a > 0" does not start with.
  const std::string prefix = "Assertion failed (" + expression + ") at file ";
  for (const auto& message : Assertions())
    if (message.rfind(prefix, 0) == 0) return true;
  return false;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(cMutex);
  cLines.clear();
}

// cLog is a member, so it is still capturing while this body runs and is destroyed only
// afterwards.
NoUnexpectedAssertions::~NoUnexpectedAssertions() {
  for (const auto& message : cLog.Assertions()) {
    bool allowed = false;
    for (const auto& expression : cAllowed)
      if (message.rfind("Assertion failed (" + expression + ") at file ", 0) == 0) allowed = true;
    if (!allowed) ADD_FAILURE() << "unexpected log line: " << message;
  }
}

// The condition is tested before the clock, so it runs at least once even with a zero time-out,
// and once more after the last sleep.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs, int pollMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
  }
  return true;
}

int CurrentThreadId() { return static_cast<int>(syscall(SYS_gettid)); }

bool ThreadWaitsInPoll(int threadId) {
  const std::string call = ReadFile("/proc/self/task/" + std::to_string(threadId) + "/syscall");
  // A thread blocked outside a system call shows "-1", which the digit test also turns away before
  // stol.
  if (call.empty() || call[0] < '0' || call[0] > '9') return false;  // "running", or gone
  const long number = std::stol(call);
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
}

bool EndsWithin(const std::function<void()>& call, int timeoutMs) {
  std::atomic<bool> ended{false};
  std::thread runner([&] {
    call();
    ended = true;
  });
  const bool inTime = WaitUntil([&] { return ended.load(); }, timeoutMs);
  // The thread uses ended and call by reference, so it must be joined before they go; inTime is
  // settled earlier and a late end does not change it.
  runner.join();
  return inTime;
}

NoThreadLeft::NoThreadLeft(int timeoutMs) : cLiveAtStart(Velkor_GetLiveThreadCount()), cTimeoutMs(timeoutMs) {}

NoThreadLeft::~NoThreadLeft() {
  if (!WaitUntil([this] { return Velkor_GetLiveThreadCount() <= cLiveAtStart; }, cTimeoutMs))
    ADD_FAILURE() << "CThread objects left alive: " << Velkor_GetLiveThreadCount() - cLiveAtStart;
}

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/laptiming-test-XXXXXX";
  // mkdtemp writes the final name over the X characters, so it needs a writable, null-terminated
  // copy. On failure cPath stays empty and the destructor removes nothing.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  cPath = buffer.data();
}

TempDir::~TempDir() {
  if (cPath.empty()) return;
  std::error_code ec;
  // Tests may leave read-only entries behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(cPath, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Changing permissions follows symbolic links and would alter a target outside the directory,
    // so links are skipped. A directory gets its owner rights before increment() tries to enter
    // it.
    if (!it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ec);
  }
  std::filesystem::remove_all(cPath, ec);
}

ScopedChdir::ScopedChdir(const std::string& dir) {
  char buffer[PATH_MAX];
  if (getcwd(buffer, sizeof buffer)) cPrevious = buffer;
  if (chdir(dir.c_str()) != 0) ADD_FAILURE() << "chdir " << dir;
}

ScopedChdir::~ScopedChdir() {
  if (!cPrevious.empty() && chdir(cPrevious.c_str()) != 0) ADD_FAILURE() << "chdir back";
}

ScopedFileSizeLimit::ScopedFileSizeLimit(unsigned long long bytes) {
  struct rlimit limit;
  getrlimit(RLIMIT_FSIZE, &limit);
  cPrevious = limit.rlim_cur;
  cPreviousHandler = signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered; the untouched hard limit lets the destructor raise it again
  // without privileges.
  limit.rlim_cur = bytes;
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) ADD_FAILURE() << "setrlimit";
}

ScopedFileSizeLimit::~ScopedFileSizeLimit() {
  struct rlimit limit;
  getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = cPrevious;
  // The limit goes back before the signal handler, so no write can meet the low limit with SIGXFSZ
  // no longer ignored.
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) ADD_FAILURE() << "setrlimit back";
  signal(SIGXFSZ, cPreviousHandler);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string RunCommand(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    if (status) *status = -1;
    return out;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  int rc = pclose(pipe);
  // A command ended by a signal gives -1, as does a failed popen, so neither looks like an exit
  // code.
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

std::vector<std::string> RunPython(const std::string& script, const std::string& input) {
  TempDir dir;
  WriteFile(dir.File("ref.py"), script);
  WriteFile(dir.File("in.txt"), input);
  int status = -1;
  const std::string out = RunCommand(
      ShellQuote(PythonPath()) + " " + ShellQuote(dir.File("ref.py")) + " " + ShellQuote(dir.File("in.txt")), &status);
  EXPECT_EQ(status, 0) << out;
  std::vector<std::string> lines;
  std::istringstream stream(out);
  std::string line;
  while (std::getline(stream, line)) lines.push_back(line);
  return lines;
}

bool PortFree(int socketType, const char* address, int port) {
  int lSocket = socket(AF_INET, socketType, 0);
  if (lSocket < 0) return false;
  sockaddr_in lAddress{};
  lAddress.sin_family = AF_INET;
  lAddress.sin_port = htons(static_cast<uint16_t>(port));
  // An address that is not valid dotted IPv4 counts as not free.
  const bool lFree = inet_pton(AF_INET, address, &lAddress.sin_addr) == 1 &&
                     bind(lSocket, reinterpret_cast<sockaddr*>(&lAddress), sizeof lAddress) == 0;
  close(lSocket);
  return lFree;
}

int PortOutsideEphemeralRange() {
  int lLow = 32768;
  if (FILE* lRange = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (fscanf(lRange, "%d", &lLow) != 1) lLow = 32768;
    fclose(lRange);
  }
  const int lFirst = 10000;
  if (lLow <= lFirst + 1) return 0;
  // A start that differs between test programs keeps parallel tests off each other's numbers.
  const int lSpan = lLow - lFirst;
  // Unsigned arithmetic keeps the start from going negative. With lLow 32768 the span is 22768;
  // process 1234 starts at 4574, so port 14574 is tried first, and the search wraps from 32767 to
  // 10000.
  const int lStart = static_cast<int>((static_cast<unsigned>(getpid()) * 7919u) % static_cast<unsigned>(lSpan));
  for (int i = 0; i < lSpan; i++) {
    const int lPort = lFirst + (lStart + i) % lSpan;
    if (PortFree(SOCK_STREAM, "127.0.0.1", lPort)) return lPort;
  }
  return 0;
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps bytes above 0x7f from giving a negative index; 0xaf becomes "af".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string MessageOf(const std::string& line) {
  std::string message = line;
  const std::string marker = " UTC) ";
  size_t at = message.find(marker);
  // Both tests must hold, so " UTC) " inside an unstamped message cuts nothing. "(at 12:00 UTC)
  // Ready\n" becomes "Ready".
  if (message.rfind("(at ", 0) == 0 && at != std::string::npos) message = message.substr(at + marker.size());
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return message;
}

}  // namespace vtest
