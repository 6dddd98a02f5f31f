// Clients that trickle their bodies, do not read their answers or never finish their request heads:
// however many of them there are, the server goes on answering everyone else, and what they make
// it hold stays bounded.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "AmbrelTestHelpers.h"

// The answers of the memory test are made and dropped by the megabyte: AddressSanitizer's default
// quarantine would keep hundreds of them resident and hide what the server itself holds.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

// ThreadSanitizer's shadow of every byte touched is resident too: the memory bound is not measured
// there.
#if defined(__SANITIZE_THREAD__)
#define SLOW_CLIENTS_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SLOW_CLIENTS_TSAN 1
#endif
#endif

using namespace ambreltest;

namespace {

// A connected socket whose receive buffer is small before the connection is made (the window the
// server sees is then small too), or -1.
int ConnectNotReading(int aPort) {
  int lSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lSocket < 0) return -1;
  int lSmall = 4096;
  setsockopt(lSocket, SOL_SOCKET, SO_RCVBUF, &lSmall, sizeof(lSmall));
  sockaddr_in lAddress{};
  lAddress.sin_family = AF_INET;
  lAddress.sin_port = htons(static_cast<uint16_t>(aPort));
  inet_pton(AF_INET, "127.0.0.1", &lAddress.sin_addr);
  if (connect(lSocket, reinterpret_cast<sockaddr*>(&lAddress), sizeof(lAddress)) != 0) {
    close(lSocket);
    return -1;
  }
  return lSocket;
}

// True when something (data, or the end) waits to be read on the socket.
bool Readable(int aSocket, int aTimeoutMs = 0) {
  pollfd lPoll{aSocket, POLLIN, 0};
  return poll(&lPoll, 1, aTimeoutMs) > 0;
}

// Open descriptors of this process on aPath: the server holds a static file open while it sends it.
int OpenCount(const std::string& aPath) {
  char lWanted[PATH_MAX];
  if (!realpath(aPath.c_str(), lWanted)) return -1;
  int lCount = 0;
  if (DIR* lDir = opendir("/proc/self/fd")) {
    while (dirent* lEntry = readdir(lDir)) {
      char lTarget[PATH_MAX];
      std::string lLink = std::string("/proc/self/fd/") + lEntry->d_name;
      ssize_t lLength = readlink(lLink.c_str(), lTarget, sizeof(lTarget) - 1);
      if (lLength <= 0) continue;
      lTarget[lLength] = '\0';
      if (strcmp(lTarget, lWanted) == 0) lCount++;
    }
    closedir(lDir);
  }
  return lCount;
}

// One answer, head and body, read at the pace of a client that reads everything at once; empty when
// it does not come whole within aTimeoutMs of silence.
std::string ReadWholeAnswer(int aSocket, int aTimeoutMs) {
  std::string lText;
  size_t lHeadEnd = std::string::npos;
  size_t lTotal = 0;
  char lBuffer[65536];
  for (;;) {
    if (lHeadEnd == std::string::npos) {
      lHeadEnd = lText.find("\r\n\r\n");
      if (lHeadEnd != std::string::npos) {
        lHeadEnd += 4;
        size_t lAt = lText.find("Content-Length: ");
        lTotal = lHeadEnd + (lAt < lHeadEnd ? std::stoul(lText.substr(lAt + 16)) : 0);
        lText.reserve(lTotal);
      }
    }
    if (lHeadEnd != std::string::npos && lText.size() >= lTotal) return lText;
    if (!Readable(aSocket, aTimeoutMs)) return std::string();
    ssize_t lRead = recv(aSocket, lBuffer, sizeof(lBuffer), 0);
    if (lRead <= 0) return std::string();
    lText.append(lBuffer, static_cast<size_t>(lRead));
  }
}

std::string Pattern(size_t aSize) {
  std::string lData(aSize, '\0');
  for (size_t i = 0; i < aSize; i++) lData[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return lData;
}

class SlowClientsTest : public SiteTest {
 protected:
  void SetUp() override {
    MakeRoot();
    Page("index.php", "<?php echo 'home';");
    Page("input.php", "<?php echo strlen(file_get_contents('php://input'));");
    Page("page.html", "<html>page</html>");
  }
  void Page(const std::string& aName, const std::string& aText) { vtest::WriteFile(cRoot + "/" + aName, aText); }
  void Start(const HTTPServerLimits& aLimits) {
    cLimits = aLimits;
    Serve(&cLimits);
  }
  // Served while the slow clients hold their connections.
  void ExpectOthersServed() { EXPECT_EQ("<html>page</html>", Curl(cDir, cBase + "/page.html", "--max-time 20").mBody); }

  HTTPServerLimits cLimits;
};

TEST_F(SlowClientsTest, TricklingBodiesLeaveWorkersToOthersAndRunOutOfTime) {
  // More clients than workers post to a page and send their bodies a byte at a time, each piece
  // well within the pause allowed between two pieces.
  HTTPServerLimits lLimits;
  lLimits.mHeaderTimeoutMs = 3000;
  lLimits.mBodyTimeoutMs = 4000;
  Start(lLimits);
  constexpr int kClients = 64;
  std::vector<int> lSockets;
  for (int i = 0; i < kClients; i++) {
    int lSocket = Connect(cServer->GetPort());
    ASSERT_GE(lSocket, 0);
    ASSERT_TRUE(SendRaw(lSocket, Request(cServer, "POST", "/input.php", "Content-Length: 1000000\r\n") + "x"));
    lSockets.push_back(lSocket);
  }
  std::mutex lMutex;
  std::vector<bool> lAnswered(kClients, false);
  std::atomic<bool> lStop{false};
  std::thread lTrickle([&] {
    while (!lStop) {
      for (int i = 0; i < kClients; i++) {
        std::lock_guard<std::mutex> lLock(lMutex);
        if (!lAnswered[i]) SendRaw(lSockets[i], "x");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  std::vector<std::string> lAnswers(kClients);
  auto lCount = [&](int aStatus) {
    int lCount = 0;
    for (int i = 0; i < kClients; i++) {
      if (lAnswers[i].empty() && Readable(lSockets[i])) {
        lAnswers[i] = ReadAnswer(lSockets[i], 5000);
        std::lock_guard<std::mutex> lLock(lMutex);
        lAnswered[i] = true;
      }
      if (StatusOf(lAnswers[i]) == aStatus) lCount++;
    }
    return lCount;
  };
  // 48 pages may wait for the PHP thread at once, their bodies included: the others are refused
  // at once and leave their workers to everyone else, who are answered while the bodies trickle.
  EXPECT_TRUE(WaitFor([&] { return lCount(503) > 0; }, 30000));
  ExpectOthersServed();
  // However steadily they trickle, the bodies run out of time.
  EXPECT_TRUE(WaitFor([&] { return lCount(503) + lCount(408) == kClients; }, 60000));
  EXPECT_GE(lCount(408), 1);
  lStop = true;
  lTrickle.join();
  for (int lSocket : lSockets) close(lSocket);
  EXPECT_EQ("home", Curl(cDir, cBase + "/index.php").mBody);
  // A body that arrives in time still reaches its page.
  vtest::WriteFile(cDir.File("body.bin"), std::string(100000, 'b'));
  EXPECT_EQ("100000",
            Curl(cDir, cBase + "/input.php", "--data-binary @" + vtest::ShellQuote(cDir.File("body.bin"))).mBody);
}

TEST_F(SlowClientsTest, ClientsThatDoNotReadHoldNoWorker) {
  HTTPServerLimits lLimits;
  lLimits.mSendTimeoutMs = 120000;  // they hold their connections for the whole test
  lLimits.mIdleTimeoutMs = 120000;
  Start(lLimits);
  const std::string lData = Pattern(16 * 1024 * 1024);
  const std::string lFile = cRoot + "/big.bin1";
  vtest::WriteFile(lFile, lData);
  constexpr int kClients = 64;
  std::vector<int> lSockets;
  for (int i = 0; i < kClients; i++) {
    int lSocket = ConnectNotReading(cServer->GetPort());
    ASSERT_GE(lSocket, 0);
    ASSERT_TRUE(SendRaw(lSocket, Request(cServer, "GET", "/big.bin1")));
    lSockets.push_back(lSocket);
  }
  // Every answer has begun, and none of them can be sent whole.
  for (int lSocket : lSockets) EXPECT_TRUE(Readable(lSocket, 30000));
  EXPECT_TRUE(WaitFor([&] { return OpenCount(lFile) == kClients; }, 30000)) << OpenCount(lFile);
  ExpectOthersServed();
  EXPECT_EQ("home", Curl(cDir, cBase + "/", "--max-time 20").mBody);
  EXPECT_EQ(kClients, OpenCount(lFile));  // still held: answered beside them, not after them

  // A client that reads at last gets its whole answer, and its connection serves it on.
  std::string lAnswer = ReadWholeAnswer(lSockets[0], 20000);
  ASSERT_EQ(200, StatusOf(lAnswer));
  size_t lBodyStart = lAnswer.find("\r\n\r\n") + 4;
  EXPECT_TRUE(lAnswer.compare(lBodyStart, std::string::npos, lData) == 0);
  ASSERT_TRUE(SendRaw(lSockets[0], Request(cServer, "GET", "/page.html")));
  lAnswer = ReadAnswer(lSockets[0], 20000);
  EXPECT_EQ(200, StatusOf(lAnswer));
  EXPECT_NE(std::string::npos, lAnswer.find("<html>page</html>"));
  for (int lSocket : lSockets) close(lSocket);
  EXPECT_TRUE(WaitFor([&] { return OpenCount(lFile) == 0; }, 20000));
}

TEST_F(SlowClientsTest, AClientThatTakesNothingForTheSendTimeIsDropped) {
  HTTPServerLimits lLimits;
  lLimits.mSendTimeoutMs = 500;
  Start(lLimits);
  const std::string lFile = cRoot + "/big.bin1";
  vtest::WriteFile(lFile, Pattern(16 * 1024 * 1024));
  int lSocket = ConnectNotReading(cServer->GetPort());
  ASSERT_GE(lSocket, 0);
  ASSERT_TRUE(SendRaw(lSocket, Request(cServer, "GET", "/big.bin1")));
  EXPECT_TRUE(WaitFor([&] { return OpenCount(lFile) == 1; }, 20000));
  // Dropped: the file is let go, and the client gets what was under way, then the end.
  EXPECT_TRUE(WaitFor([&] { return OpenCount(lFile) == 0; }, 20000));
  std::string lReceived = ReadUntilClosed(lSocket, 20000);
  EXPECT_EQ(200, StatusOf(lReceived));
  EXPECT_LT(lReceived.size(), 16u * 1024 * 1024);
  close(lSocket);
  ExpectOthersServed();
}

TEST_F(SlowClientsTest, WhatSilentClientsOfLargePagesHoldIsBounded) {
  HTTPServerLimits lLimits;
  lLimits.mSendTimeoutMs = 120000;  // they hold their answers for the whole test
  lLimits.mMaxAnswerBytes = 12 * 1024 * 1024;
  lLimits.mMaxHeldAnswerBytes = 32 * 1024 * 1024;
  Start(lLimits);
  constexpr size_t kAnswer = 8 * 1024 * 1024;
  Page("large.php", "<?php echo str_repeat('L', 8 * 1024 * 1024);");
  Page("huge.php", "<?php for ($i = 0; $i < 20; $i++) echo str_repeat('H', 1024 * 1024);");
  // Beyond the cap a page is ended and answered 503, and says so in the log.
  {
    vtest::LogCapture lLog;
    EXPECT_EQ(503, Curl(cDir, cBase + "/huge.php").mStatus);
    EXPECT_TRUE(lLog.Contains("/huge.php answered more than 12582912 bytes; answered 503"));
  }
  EXPECT_EQ(kAnswer, Curl(cDir, cBase + "/large.php").mBody.size());  // the server's warm-up too

  long lBefore = ResidentBytes();
  constexpr int kClients = 40;  // each answer whole: 320 MB
  std::vector<int> lSockets;
  for (int i = 0; i < kClients; i++) {
    int lSocket = ConnectNotReading(cServer->GetPort());
    ASSERT_GE(lSocket, 0);
    ASSERT_TRUE(SendRaw(lSocket, Request(cServer, "GET", "/large.php")));
    lSockets.push_back(lSocket);
  }
  // Every page has run and its answer begun: the answers that fit together are held for their
  // clients, the others refused whole (never cut short).
  int lHeld = 0, lRefused = 0;
  for (int lSocket : lSockets) {
    ASSERT_TRUE(Readable(lSocket, 60000));
    char lStart[12];
    std::string lAnswer(lStart, std::max<ssize_t>(0, recv(lSocket, lStart, sizeof(lStart), MSG_WAITALL)));
    if (StatusOf(lAnswer + "...") == 200) lHeld++;
    if (StatusOf(lAnswer + "...") == 503) lRefused++;
  }
  EXPECT_LE(lHeld, 4);
  EXPECT_EQ(kClients, lHeld + lRefused);
#ifndef SLOW_CLIENTS_TSAN
  long lGrowth = ResidentBytes() - lBefore;
  EXPECT_LT(lGrowth, 128L * 1024 * 1024) << "held: " << lGrowth / (1024 * 1024) << " MB";
#else
  (void)lBefore;
#endif
  ExpectOthersServed();
  // Once the silent clients are gone, what they held is free again.
  for (int lSocket : lSockets) close(lSocket);
  EXPECT_TRUE(
      WaitFor([&] { return Curl(cDir, cBase + "/large.php", "--max-time 30").mBody.size() == kAnswer; }, 30000));
}

TEST_F(SlowClientsTest, UnfinishedHeadsDoNotLockNewcomersOut) {
  // More half-sent heads than the server keeps connections: the oldest makes room for a newcomer.
  constexpr int kClients = 600;
  rlimit lFiles;
  getrlimit(RLIMIT_NOFILE, &lFiles);
  if (lFiles.rlim_cur < 2 * kClients) {
    lFiles.rlim_cur = std::min<rlim_t>(lFiles.rlim_max, 4 * kClients);
    setrlimit(RLIMIT_NOFILE, &lFiles);
  }
  if (lFiles.rlim_cur < 2 * kClients) GTEST_SKIP() << "too few descriptors allowed";
  HTTPServerLimits lLimits;
  lLimits.mHeaderTimeoutMs = 120000;  // none of them runs out of time during the test
  Start(lLimits);
  std::vector<int> lSockets;
  for (int i = 0; i < kClients; i++) {
    int lSocket = Connect(cServer->GetPort());
    ASSERT_GE(lSocket, 0);
    ASSERT_TRUE(
        SendRaw(lSocket, "GET /page.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(cServer->GetPort()) + "\r\n"));
    lSockets.push_back(lSocket);
  }
  ExpectOthersServed();
  // The oldest heads went, without an answer; the newest are still waited for.
  bool lClosed = false;
  EXPECT_EQ("", ReadUntilClosed(lSockets.front(), 20000, &lClosed));
  EXPECT_TRUE(lClosed);
  EXPECT_FALSE(Readable(lSockets.back()));
  // The newest can still finish its request.
  ASSERT_TRUE(SendRaw(lSockets.back(), "\r\n"));
  EXPECT_EQ(200, StatusOf(ReadAnswer(lSockets.back(), 20000)));
  for (int lSocket : lSockets) close(lSocket);
}

}  // namespace
