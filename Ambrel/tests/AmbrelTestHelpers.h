// Shared by the web server's tests: a served site in a temporary directory and an outside HTTP
// client (curl) to talk to it.
#pragma once

#include <dirent.h>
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
inline CHTTPServer* StartServer(const std::string& aRoot, bool aPHP = true) {
  auto* lServer = new CHTTPServer("tcp://0.0.0.0:0?netinterface=127.0.0.1");
  lServer->RegisterMIME("text/csv", "csv", false);
  lServer->SetDocumentRoot(aRoot.c_str());
  if (lServer->Open() != VELKORERR_Success) return lServer;
  if (aPHP) lServer->LoadDefaultPHPHandler();
  lServer->AddDirectoryIndex("index.php");
  return lServer;
}

inline std::string Base(CHTTPServer* aServer) { return "http://127.0.0.1:" + std::to_string(aServer->GetPort()); }

// A site served from cRoot ("www" in a temporary directory): SetUp makes the root, writes its files,
// then calls Serve(); TearDown ends the server.
class SiteTest : public ::testing::Test {
 protected:
  void MakeRoot() {
    cRoot = cDir.File("www");
    mkdir(cRoot.c_str(), 0755);
  }
  void Serve() {
    cServer = StartServer(cRoot);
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
