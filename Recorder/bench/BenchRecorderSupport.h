// What the Recorder's benchmarks share: clocks and percentiles, the Recorder program run on a root of
// its own and called over HTTP, the lap counts of its ranking, and the private network namespace that
// the benchmarks run in (scripts/netns-run.sh, as root; without one they run on this machine).
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "BufferBytes.h"
#include "CBuffer.h"
#include "CCeresCommand.h"
#include "VelkorTest.h"

namespace benchrec {

using Clock = std::chrono::steady_clock;

// Taken from the steady clock, so only differences between two values mean anything; a change of
// the system time does not disturb them.
inline int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

inline double Ms(int64_t aNs) { return aNs / 1e6; }

// Team numbers count from 0 and ids from 1: team 0 is "00000001".
inline std::string TeamId(int aTeam) {
  char lId[16];
  snprintf(lId, sizeof lId, "%08d", aTeam + 1);
  return lId;
}

// Nearest rank without interpolation, for aP from 0 to 1. With five values, 0.5 gives 0.5 * 4 +
// 0.5 = 2.5, so index 2, the median. The vector is taken by value, so sorting leaves the caller's
// order alone; an empty one gives 0.
inline double Percentile(std::vector<double> aValues, double aP) {
  if (aValues.empty()) return 0;
  std::sort(aValues.begin(), aValues.end());
  return aValues[std::min(aValues.size() - 1, static_cast<size_t>(aP * (aValues.size() - 1) + 0.5))];
}

// Takes over the command and deletes it together with its encoded buffer, so pass one made with
// new and do not use it afterwards.
inline std::string Encoded(CCeresCommand* aCommand) {
  CBuffer* lBytes = aCommand->Encode();
  std::string lText(reinterpret_cast<const char*>(lBytes->GetBuffer()), lBytes->GetUsefulLength());
  delete lBytes;
  delete aCommand;
  return lText;
}

// send may accept only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed connection
// into a false result instead of a SIGPIPE that would end the benchmark.
inline bool SendAll(int aFd, const std::string& aBytes) {
  size_t lDone = 0;
  while (lDone < aBytes.size()) {
    ssize_t n = send(aFd, aBytes.data() + lDone, aBytes.size() - lDone, MSG_NOSIGNAL);
    if (n <= 0) return false;
    lDone += static_cast<size_t>(n);
  }
  return true;
}

inline sockaddr_in Address(const std::string& aIp, unsigned aPort) {
  sockaddr_in lAddress{};
  lAddress.sin_family = AF_INET;
  lAddress.sin_port = htons(static_cast<uint16_t>(aPort));
  inet_pton(AF_INET, aIp.c_str(), &lAddress.sin_addr);
  return lAddress;
}

// Bytes received from the Recorder, handed to a command parser.
inline void Feed(CCeresCommandParser* aParser, const char* aBytes, ssize_t aCount) {
  // aCount has to be a positive recv result: -1 would become a huge unsigned length.
  CBuffer* lRead = new CBuffer(0);
  lRead->Append(reinterpret_cast<const unsigned char*>(aBytes), static_cast<uint32_t>(aCount), true, 4096);
  aParser->Feed(lRead);
}

// ---------------------------------------------------------------- HTTP

// The body of a GET, "" on any failure (*aOk false).
inline std::string HttpGet(unsigned aPort, const std::string& aTarget, bool* aOk = nullptr) {
  if (aOk) *aOk = false;
  int lFd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in lAddress = Address("127.0.0.1", aPort);
  if (connect(lFd, reinterpret_cast<sockaddr*>(&lAddress), sizeof lAddress) != 0) {
    close(lFd);
    return "";
  }
  timeval lTimeout{30, 0};
  // The limit of 30 seconds applies to each recv, not to the whole answer.
  setsockopt(lFd, SOL_SOCKET, SO_RCVTIMEO, &lTimeout, sizeof lTimeout);
  // With HTTP/1.0 and "Connection: close" the server's closing marks the end of the body, so the
  // loop below needs no length header.
  const std::string lRequest = "GET " + aTarget + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(aPort) + "\r\nConnection: close\r\n\r\n";
  if (!SendAll(lFd, lRequest)) {
    close(lFd);
    return "";
  }
  std::string lAnswer;
  char lBytes[65536];
  for (;;) {
    ssize_t n = recv(lFd, lBytes, sizeof lBytes, 0);
    if (n <= 0) break;
    lAnswer.append(lBytes, static_cast<size_t>(n));
  }
  close(lFd);
  const size_t lBody = lAnswer.find("\r\n\r\n");
  const bool lStatusOk = lAnswer.compare(0, 12, "HTTP/1.1 200") == 0 || lAnswer.compare(0, 12, "HTTP/1.0 200") == 0;
  if (lBody == std::string::npos || !lStatusOk) {
    fprintf(stderr, "HTTP %s: %s\n", aTarget.substr(0, 80).c_str(), lAnswer.substr(0, 300).c_str());
    return "";
  }
  if (aOk) *aOk = true;
  // Skips the four characters of the blank line that ends the headers.
  return lAnswer.substr(lBody + 4);
}

// Owns one Recorder process: Start it once, use the calls, then Stop it. The destructor kills and
// reaps a process that Stop did not end. The root is used as a prefix, so it has to end with a
// slash.
class CRecorderProgram {
 public:
  explicit CRecorderProgram(const std::string& aRoot) : ciRoot(aRoot) {}
  ~CRecorderProgram() {
    if (ciPid > 0) {
      kill(ciPid, SIGKILL);
      waitpid(ciPid, nullptr, 0);
    }
  }

  // Writes two small pages, starts the program in the root and learns its port from the address
  // that it records on opening its welcome page. False means that no usable address came within 20
  // seconds.
  bool Start(const std::string& aProgram) {
    mkdir((ciRoot + "www").c_str(), 0755);
    mkdir((ciRoot + "run").c_str(), 0700);
    vtest::WriteFile(ciRoot + "www/pageWelcome.php", "<?php echo internalCall('about');");
    // Turns a web request into a web function call: f=getLoopPower with a[]=0 and a[]=3 becomes
    // internalCall('getLoopPower', '0', '3'), which the program sees as three arguments.
    vtest::WriteFile(ciRoot + "www/call.php", "<?php $a = $_GET['a'] ?? []; echo internalCall($_GET['f'], ...$a);");
    const std::string lRecord = ciRoot + "opened.txt";
    ciPid = fork();
    if (ciPid == 0) {
      // Never left running when the benchmark itself ends early.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The child leaves with _exit, so it neither flushes the parent's copied output buffers nor
      // runs its exit handlers.
      if (chdir(ciRoot.c_str()) != 0) _exit(127);
      int lFd = open((ciRoot + "console.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(lFd, 1);
      dup2(lFd, 2);
      unsetenv("DISPLAY");
      unsetenv("WAYLAND_DISPLAY");
      setenv("XDG_RUNTIME_DIR", (ciRoot + "run").c_str(), 1);
      setenv("LAPTIMING_OPEN_RECORD", lRecord.c_str(), 1);
      // Port 0 lets the system pick a free one, so a Recorder already running does not get in the
      // way.
      setenv("LAPTIMING_HTTP_PORT", "0", 1);
      setenv("TZ", "UTC", 1);
      execl(aProgram.c_str(), aProgram.c_str(), "--console", static_cast<char*>(nullptr));
      _exit(127);
    }
    // The welcome page's address, as the program opens it.
    std::string lUrl;
    if (!vtest::WaitUntil(
            [&] {
              lUrl = vtest::ReadFile(lRecord);
              // The line end shows that the address is complete; without this test a half-written
              // port could be read.
              return lUrl.find('\n') != std::string::npos;
            },
            20000, 20))
      return false;
    const std::string kPrefix = "http://127.0.0.1:";
    if (lUrl.compare(0, kPrefix.size(), kPrefix) != 0) return false;
    // atoi stops at the first character that is not a digit, so "40123/" gives 40123. Zero counts
    // as a failed start.
    ciPort = static_cast<unsigned>(atoi(lUrl.c_str() + kPrefix.size()));
    return ciPort != 0;
  }

  std::string Call(const std::string& aName, const std::vector<std::string>& aArgs = {}, bool* aOk = nullptr) {
    std::string lTarget = "/call.php?f=" + vtest::PercentEncoded(aName);
    for (const std::string& lArg : aArgs) lTarget += "&a[]=" + vtest::PercentEncoded(lArg);
    return HttpGet(ciPort, lTarget, aOk);
  }
  bool Expect(const std::string& aName, const std::vector<std::string>& aArgs, const std::string& aAnswer) {
    const std::string lGot = Call(aName, aArgs);
    if (lGot == aAnswer) return true;
    fprintf(stderr, "%s answered \"%s\", expected \"%s\"\n", aName.c_str(), lGot.substr(0, 300).c_str(),
            aAnswer.c_str());
    return false;
  }
  // Repeats the call every 100 ms until the answer matches exactly; unlike Expect it prints no
  // mismatch.
  bool WaitFor(const std::string& aName, const std::vector<std::string>& aArgs, const std::string& aAnswer,
               int aTimeoutMs) {
    return vtest::WaitUntil([&] { return Call(aName, aArgs) == aAnswer; }, aTimeoutMs, 100);
  }

  // Seconds of CPU the program used so far (user + system).
  double CpuSeconds() const {
    std::string lStat = vtest::ReadFile("/proc/" + std::to_string(ciPid) + "/stat");
    // The process name stands in parentheses and may itself contain spaces or brackets, so
    // counting starts after the last one.
    const size_t lEnd = lStat.rfind(')');
    if (lEnd == std::string::npos) return 0;
    std::istringstream lFields(lStat.substr(lEnd + 2));
    std::string lField;
    unsigned long long lUser = 0, lSystem = 0;
    // The first field after the name is number 3 of the stat line; 14 and 15 are user and system
    // time in clock ticks. With 100 ticks a second, 250 + 50 ticks are 3 seconds.
    for (int i = 3; i <= 15 && lFields >> lField; i++) {
      if (i == 14) lUser = strtoull(lField.c_str(), nullptr, 10);
      if (i == 15) lSystem = strtoull(lField.c_str(), nullptr, 10);
    }
    return static_cast<double>(lUser + lSystem) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

  // SIGTERM, then the exit status (-1 when it did not end in time).
  int Stop(int aTimeoutMs) {
    if (ciPid <= 0) return -1;
    kill(ciPid, SIGTERM);
    int lStatus = 0;
    // On a timeout ciPid is kept, so that the destructor can still kill the process.
    if (!vtest::WaitUntil([&] { return waitpid(ciPid, &lStatus, WNOHANG) == ciPid; }, aTimeoutMs, 20)) return -1;
    // Once reaped, the number may be given to another process, so it is forgotten here.
    ciPid = -1;
    // Follows the shell's convention: a process ended by signal 9 gives 137.
    return WIFEXITED(lStatus) ? WEXITSTATUS(lStatus) : 128 + WTERMSIG(lStatus);
  }

  unsigned Port() const { return ciPort; }

 private:
  std::string ciRoot;
  pid_t ciPid = -1;
  unsigned ciPort = 0;
};

// Lap counts per team id in a getClassement answer: one line of "|"-separated fields, after the
// generation time twelve per team (rank, trend, laps, number, name, category, ids, ...).
inline std::map<std::string, int> LapsOf(const std::string& aRanking, const std::map<std::string, int>& aTeamOf) {
  std::vector<std::string> lFields;
  size_t lStart = 0;
  for (size_t lEnd; (lEnd = aRanking.find('|', lStart)) != std::string::npos; lStart = lEnd + 1)
    lFields.push_back(aRanking.substr(lStart, lEnd - lStart));
  // The last field has no separator after it, so the loop does not collect it.
  lFields.push_back(aRanking.substr(lStart));
  std::map<std::string, int> lLaps;
  // The id stands four fields after the laps: for the first team the laps are field 3 and the id
  // is field 7. Starting at 4 keeps i - 4 from going below zero.
  for (size_t i = 4; i < lFields.size(); i++)
    if (aTeamOf.count(lFields[i])) lLaps[lFields[i]] = atoi(lFields[i - 4].c_str());
  return lLaps;
}

// True only when both variables are set and this process's network namespace differs from the
// outer one; the variables alone are not enough, as they can be inherited.
inline bool InsidePrivateNamespace() {
  const char* lOuter = getenv("VELKOR_NETNS_OUTER");
  char lMine[128];
  ssize_t n = readlink("/proc/self/ns/net", lMine, sizeof lMine - 1);
  if (!lOuter || n <= 0 || !getenv("VELKOR_NETNS")) return false;
  // readlink writes no terminator, which is why one byte of the buffer was held back.
  lMine[n] = '\0';
  return strcmp(lMine, lOuter) != 0;
}

// Runs this program again inside a private network namespace: its exit status, or 97 when no
// namespace can be made.
inline int RunInNamespace(int argc, char** argv) {
  char lSelf[4096];
  ssize_t n = readlink("/proc/self/exe", lSelf, sizeof lSelf - 1);
  if (n <= 0) return 97;
  lSelf[n] = '\0';
  const std::string lScript = std::string(LAPTIMING_SOURCE_DIR) + "/scripts/netns-run.sh";
  // Flushed before the fork, so that pending output is not held by both processes and printed
  // twice.
  fflush(stdout);
  pid_t lPid = fork();
  if (lPid == 0) {
    // The script receives "--", this program's own path and then the original arguments.
    std::vector<char*> lArgs = {const_cast<char*>(lScript.c_str()), const_cast<char*>("--"), lSelf};
    for (int i = 1; i < argc; i++) lArgs.push_back(argv[i]);
    lArgs.push_back(nullptr);
    execv(lScript.c_str(), lArgs.data());
    _exit(97);
  }
  int lStatus = 0;
  if (lPid < 0 || waitpid(lPid, &lStatus, 0) != lPid) return 97;
  // An end by signal is reported as 1, which keeps it apart from the 97 for a missing namespace.
  return WIFEXITED(lStatus) ? WEXITSTATUS(lStatus) : 1;
}

// Keeps the first three fields, the averages over 1, 5 and 15 minutes.
inline std::string LoadAverage() {
  std::string lText = vtest::ReadFile("/proc/loadavg");
  std::istringstream lFields(lText);
  std::string a, b, c;
  lFields >> a >> b >> c;
  return a + " " + b + " " + c;
}

inline std::string UtcText(int64_t aMs) {
  // Milliseconds are cut off, not rounded: 1999 gives second 1.
  const time_t lSeconds = static_cast<time_t>(aMs / 1000);
  tm lTime;
  gmtime_r(&lSeconds, &lTime);
  char lText[32];
  strftime(lText, sizeof lText, "%Y-%m-%dT%H:%M:%SZ", &lTime);
  return lText;
}

// Counts entries whose names begin with "frame."; a directory that cannot be opened counts as 0.
inline int CountFrameFiles(const std::string& aDirectory) {
  int lCount = 0;
  DIR* lDir = opendir(aDirectory.c_str());
  if (!lDir) return 0;
  while (dirent* lEntry = readdir(lDir))
    if (strncmp(lEntry->d_name, "frame.", 6) == 0) lCount++;
  closedir(lDir);
  return lCount;
}

}  // namespace benchrec
