// Shared by the web server's tests: a served site in a temporary directory and an outside HTTP
// client (curl) to talk to it.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <atomic>
#include <string>
#include <thread>

#include "CHTTPServer.h"
#include "VelkorTest.h"

namespace ambreltest {

struct Reply {
  int mStatus = 0;
  std::string mContentType;
  std::string mBody;
  std::string mHeaders;  // raw header block
};

// One request with curl; aExtra are further curl options (already quoted).
inline Reply Curl(const vtest::TempDir& aDir, const std::string& aURL, const std::string& aExtra = "") {
  static std::atomic<int> sCount{0};  // concurrent requests each need their own files
  std::string lBodyFile = aDir.File("curl_body_" + std::to_string(getpid()) + "_" + std::to_string(++sCount));
  std::string lHeaderFile = lBodyFile + ".h";
  int lStatus = 0;
  std::string lOut = vtest::RunCommand("curl -s --max-time 60 --path-as-is -o " + vtest::ShellQuote(lBodyFile) + " -D " +
                                           vtest::ShellQuote(lHeaderFile) + " -w '%{http_code}|%{content_type}' " + aExtra + " " +
                                           vtest::ShellQuote(aURL),
                                       &lStatus);
  Reply lReply;
  size_t lBar = lOut.find('|');
  lReply.mStatus = atoi(lOut.substr(0, lBar).c_str());
  if (lBar != std::string::npos) lReply.mContentType = lOut.substr(lBar + 1);
  lReply.mBody = vtest::ReadFile(lBodyFile);
  lReply.mHeaders = vtest::ReadFile(lHeaderFile);
  std::remove(lBodyFile.c_str());
  std::remove(lHeaderFile.c_str());
  return lReply;
}

inline int CountThreads() {
  int lCount = 0;
  if (DIR* lDir = opendir("/proc/self/task")) {
    while (dirent* lEntry = readdir(lDir))
      if (lEntry->d_name[0] != '.') lCount++;
    closedir(lDir);
  }
  return lCount;
}

// Waits up to aMs for a condition; true when it held.
inline bool WaitFor(const std::function<bool()>& aCondition, int aMs = 10000) {
  return vtest::WaitUntil(aCondition, aMs, 10);
}

// The wrapper's way of ending a server: close, poll every 100 ms while it runs, release.
inline void CloseAndRelease(CHTTPServer* aServer) {
  aServer->Close();
  while (aServer->TaskIsRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  aServer->Release();
}

// A server on a free loopback port serving aRoot, set up as the programs do.
inline CHTTPServer* StartServer(const std::string& aRoot, bool aPHP = true, const HTTPServerLimits* aLimits = nullptr,
                                const char* aAddress = "127.0.0.1") {
  std::string lURI = std::string("tcp://0.0.0.0:0?netinterface=") + aAddress;
  auto* lServer = new CHTTPServer(lURI.c_str());
  if (aLimits) lServer->SetLimits(*aLimits);
  lServer->RegisterMIME("text/csv", "csv", false);
  lServer->SetDocumentRoot(aRoot.c_str());
  if (lServer->Open() != VELKORERR_Success) return lServer;
  if (aPHP) lServer->LoadDefaultPHPHandler();
  lServer->AddDirectoryIndex("index.php");
  return lServer;
}

inline std::string Base(CHTTPServer* aServer) { return "http://127.0.0.1:" + std::to_string(aServer->GetPort()); }

// --- raw connections, for clients no ordinary tool imitates ---

// A connected TCP socket, or -1.
inline int Connect(int aPort, const char* aAddress = "127.0.0.1") {
  int lSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lSocket < 0) return -1;
  sockaddr_in lAddress{};
  lAddress.sin_family = AF_INET;
  lAddress.sin_port = htons(static_cast<uint16_t>(aPort));
  inet_pton(AF_INET, aAddress, &lAddress.sin_addr);
  if (connect(lSocket, reinterpret_cast<sockaddr*>(&lAddress), sizeof(lAddress)) != 0) {
    close(lSocket);
    return -1;
  }
  return lSocket;
}

inline bool SendRaw(int aSocket, const std::string& aText) {
  size_t lDone = 0;
  while (lDone < aText.size()) {
    ssize_t lSent = send(aSocket, aText.data() + lDone, aText.size() - lDone, MSG_NOSIGNAL);
    if (lSent <= 0) return false;
    lDone += static_cast<size_t>(lSent);
  }
  return true;
}

// What arrives until the peer closes, an error, or aTimeoutMs without anything new.
inline std::string ReadUntilClosed(int aSocket, int aTimeoutMs, bool* aClosed = nullptr) {
  std::string lText;
  if (aClosed) *aClosed = false;
  for (;;) {
    pollfd lPoll{aSocket, POLLIN, 0};
    if (poll(&lPoll, 1, aTimeoutMs) <= 0) return lText;
    char lBuffer[65536];
    ssize_t lRead = recv(aSocket, lBuffer, sizeof(lBuffer), 0);
    if (lRead <= 0) {
      if (aClosed) *aClosed = true;
      return lText;
    }
    lText.append(lBuffer, static_cast<size_t>(lRead));
  }
}

// One answer: its head and as many body bytes as its Content-Length says; empty on time-out.
inline std::string ReadAnswer(int aSocket, int aTimeoutMs) {
  std::string lText;
  for (;;) {
    size_t lEnd = lText.find("\r\n\r\n");
    if (lEnd != std::string::npos) {
      size_t lLength = 0;
      size_t lAt = lText.find("Content-Length: ");
      if (lAt != std::string::npos && lAt < lEnd) lLength = std::stoul(lText.substr(lAt + 16));
      if (lText.size() >= lEnd + 4 + lLength) return lText.substr(0, lEnd + 4 + lLength);
    }
    pollfd lPoll{aSocket, POLLIN, 0};
    if (poll(&lPoll, 1, aTimeoutMs) <= 0) return std::string();
    char lBuffer[65536];
    ssize_t lRead = recv(aSocket, lBuffer, sizeof(lBuffer), 0);
    if (lRead <= 0) return lText;
    lText.append(lBuffer, static_cast<size_t>(lRead));
  }
}

// The status of a raw answer, 0 when there is none.
inline int StatusOf(const std::string& aAnswer) {
  if (aAnswer.compare(0, 9, "HTTP/1.1 ") != 0 || aAnswer.size() < 12) return 0;
  return std::stoi(aAnswer.substr(9, 3));
}

// A request with the Host header the server accepts.
inline std::string Request(CHTTPServer* aServer, const std::string& aMethod, const std::string& aPath,
                           const std::string& aHeaders = "") {
  return aMethod + " " + aPath + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(aServer->GetPort()) + "\r\n" +
         aHeaders + "\r\n";
}

// Resident memory of this process, in bytes.
inline long ResidentBytes() {
  std::string lStatus = vtest::ReadFile("/proc/self/status");
  size_t lAt = lStatus.find("VmRSS:");
  return lAt == std::string::npos ? 0 : std::stol(lStatus.substr(lAt + 6)) * 1024;
}

// A site served from cRoot ("www" in a temporary directory): SetUp makes the root, writes its files,
// then calls Serve(); TearDown ends the server.
class SiteTest : public ::testing::Test {
 protected:
  void MakeRoot() {
    cRoot = cDir.File("www");
    mkdir(cRoot.c_str(), 0755);
  }
  void Serve(const HTTPServerLimits* aLimits = nullptr) {
    cServer = StartServer(cRoot, true, aLimits);
    ASSERT_GT(cServer->GetPort(), 0);
    cBase = Base(cServer);
  }
  void TearDown() override {
    if (cServer) CloseAndRelease(cServer);
    cServer = nullptr;
  }

  vtest::TempDir cDir;
  std::string cRoot;
  CHTTPServer* cServer = nullptr;
  std::string cBase;
};

}  // namespace ambreltest
