// Test helpers for the simulator: the program run as a child process with its console captured, and
// scripted peers on plain sockets that speak to it as the Recorder would.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QuilletNetwork.h"
#include "VelkorTest.h"

namespace qtest {

inline void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The address the simulator listens on, as the simulator itself finds it.
inline std::string Interface0() {
  NetworkInterfaceInformation info;
  if (QuilletGetInterface0(&info) != VELKORERR_Success) return "";
  char text[32];
  CNetwork::BytesToIPV4String(info.miIP, text);
  return text;
}

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\n') {
      lines.push_back(text.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  return lines;
}

// The G2 passing line of a frame file (without its line end): "$P;" loop, name, hits, battery, time
// and the inverted XOR of the first 30 characters.
inline std::string G2Line(unsigned loop, const char* name, unsigned hits, unsigned battery, long long time) {
  char text[64];
  snprintf(text, sizeof text, "$P;%02u;%8s;%02u;%01u;%09lld;", loop, name, hits, battery, time);
  unsigned char check = 0;
  for (int i = 0; i < 30; i++) check ^= static_cast<unsigned char>(text[i]);
  char full[80];
  snprintf(full, sizeof full, "%s%03d", text, static_cast<unsigned char>(~check));
  return full;
}

// The simulator program, started in a directory with extra environment; stdin is a pipe.
class QuilletProcess {
 public:
  QuilletProcess(const std::vector<std::string>& args, const std::string& dir,
                 const std::vector<std::string>& env = {}) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    fflush(stdout);
    cPid = fork();
    if (cPid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      if (chdir(dir.c_str()) != 0) _exit(120);
      for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
      std::string program = std::string(LAPTIMING_BINARY_DIR) + "/bin/Quillet";
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(program.c_str()));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(121);
    }
    close(in[0]);
    close(out[1]);
    cStdin = in[1];
    cStdout = out[0];
    cReader = std::thread([this]() {
      char buffer[4096];
      for (;;) {
        ssize_t n = read(cStdout, buffer, sizeof buffer);
        if (n <= 0) break;
        std::lock_guard<std::mutex> lock(cMutex);
        cOutput.append(buffer, static_cast<size_t>(n));
      }
    });
  }
  ~QuilletProcess() {
    if (cPid > 0 && !cExited) {
      kill(cPid, SIGKILL);
      waitpid(cPid, nullptr, 0);
    }
    if (cStdin >= 0) close(cStdin);
    if (cReader.joinable()) cReader.join();
    if (cStdout >= 0) close(cStdout);
  }
  QuilletProcess(const QuilletProcess&) = delete;
  QuilletProcess& operator=(const QuilletProcess&) = delete;

  std::string Output() const {
    std::lock_guard<std::mutex> lock(cMutex);
    return cOutput;
  }
  std::vector<std::string> Lines() const { return SplitLines(Output()); }
  size_t Count(const std::string& fragment) const {
    std::string out = Output();
    size_t n = 0;
    for (size_t p = out.find(fragment); p != std::string::npos; p = out.find(fragment, p + fragment.size())) n++;
    return n;
  }
  // Waits until the console holds the fragment at least `times` times.
  bool WaitFor(const std::string& fragment, int timeoutMs, size_t times = 1) const {
    return vtest::WaitUntil([&]() { return Count(fragment) >= times; }, timeoutMs, 10);
  }
  // The console's whole lines (each with its "\n") that start with the prefix.
  std::vector<std::string> LinesStartingWith(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const std::string& l : Lines())
      if (l.compare(0, prefix.size(), prefix) == 0) found.push_back(l);
    return found;
  }
  // True when the lines appear in this order as whole console lines (others may come between).
  bool HasLinesInOrder(const std::vector<std::string>& expected) const {
    size_t next = 0;
    for (const std::string& l : Lines()) {
      if (next < expected.size() && l == expected[next]) next++;
    }
    return next == expected.size();
  }

  void PressKey() {
    if (write(cStdin, "q", 1) != 1) perror("write");
  }
  void Signal(int sig) { kill(cPid, sig); }
  void CloseInput() {
    close(cStdin);
    cStdin = -1;
  }
  // The exit status, or -1 when it did not end within the time (it is then killed).
  int WaitExit(int timeoutMs) {
    auto start = std::chrono::steady_clock::now();
    for (;;) {
      int status = 0;
      pid_t done = waitpid(cPid, &status, WNOHANG);
      if (done == cPid) {
        cExited = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
      }
      if (vtest::MsSince(start) > timeoutMs) return -1;
      SleepMs(10);
    }
  }
  // Asks the program to quit with a key and checks that it ends cleanly.
  void Quit() {
    PressKey();
    EXPECT_EQ(WaitExit(10000), 0);
  }

 private:
  pid_t cPid = -1;
  bool cExited = false;
  int cStdin = -1;
  int cStdout = -1;
  std::thread cReader;
  mutable std::mutex cMutex;
  std::string cOutput;
};

// A TCP client of the simulator's Ceres port, as the Recorder's BeChronized driver is.
class TcpPeer {
 public:
  TcpPeer() = default;
  ~TcpPeer() {
    if (cFd >= 0) close(cFd);
  }
  TcpPeer(const TcpPeer&) = delete;
  TcpPeer& operator=(const TcpPeer&) = delete;

  bool Connect(const std::string& ip, int port, int timeoutMs = 5000) {
    auto start = std::chrono::steady_clock::now();
    while (vtest::MsSince(start) < timeoutMs) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to = {};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
      if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        cFd = fd;
        return true;
      }
      close(fd);
      SleepMs(50);
    }
    return false;
  }
  void Send(const std::string& bytes) {
    if (send(cFd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) perror("send");
  }
  // Everything received so far (read for up to waitMs more).
  const std::string& Receive(int waitMs) {
    auto start = std::chrono::steady_clock::now();
    do {
      pollfd p = {cFd, POLLIN, 0};
      if (poll(&p, 1, 10) > 0) {
        char buffer[4096];
        ssize_t n = recv(cFd, buffer, sizeof buffer, 0);
        if (n > 0) cReceived.append(buffer, static_cast<size_t>(n));
        else break;
      }
    } while (vtest::MsSince(start) < waitMs);
    return cReceived;
  }
  // Waits until the received bytes hold the fragment (after `from`); its position or npos.
  size_t WaitFor(const std::string& fragment, int timeoutMs, size_t from = 0) {
    auto start = std::chrono::steady_clock::now();
    for (;;) {
      size_t p = cReceived.find(fragment, from);
      if (p != std::string::npos) return p;
      if (vtest::MsSince(start) > timeoutMs) return std::string::npos;
      Receive(20);
    }
  }
  // The received bytes from `from` on, forgotten afterwards.
  std::string Take() {
    std::string all = cReceived;
    cReceived.clear();
    return all;
  }

 private:
  int cFd = -1;
  std::string cReceived;
};

// A UDP peer bound to a port of its own (0: any), sending to the simulator.
class UdpPeer {
 public:
  explicit UdpPeer(int localPort = 0) {
    cFd = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    setsockopt(cFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(localPort));
    if (bind(cFd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) perror("bind");
  }
  ~UdpPeer() { close(cFd); }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  void SendTo(const std::string& ip, int port, const std::string& bytes) {
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
    if (sendto(cFd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) perror("sendto");
  }
  // One datagram, or false after the time-out.
  bool Receive(std::string* bytes, int timeoutMs, std::string* sender = nullptr, int* senderPort = nullptr) {
    pollfd p = {cFd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char buffer[2048];
    sockaddr_in from = {};
    socklen_t length = sizeof from;
    ssize_t n = recvfrom(cFd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return false;
    bytes->assign(buffer, static_cast<size_t>(n));
    char text[32];
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    if (sender) *sender = text;
    if (senderPort) *senderPort = ntohs(from.sin_port);
    return true;
  }
  // The first request to a layer that may still be opening: sent again every 500 ms until answered;
  // answers to the repeats are read and dropped.
  std::string AskUntilAnswered(const std::string& ip, int port, const std::string& bytes, int timeoutMs = 5000) {
    auto start = std::chrono::steady_clock::now();
    std::string answer;
    while (vtest::MsSince(start) < timeoutMs) {
      SendTo(ip, port, bytes);
      if (Receive(&answer, 500)) {
        std::string extra;
        while (Receive(&extra, 300)) {
        }
        return answer;
      }
    }
    return std::string();
  }
  // Sends the request and returns the first answer ("" without one within the time-out).
  std::string Ask(const std::string& ip, int port, const std::string& bytes, int timeoutMs = 3000) {
    SendTo(ip, port, bytes);
    std::string answer;
    return Receive(&answer, timeoutMs) ? answer : std::string();
  }

 private:
  int cFd = -1;
};

}  // namespace qtest
