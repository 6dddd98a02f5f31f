// The PHP interpreter of the web server. The Debian build is not thread-safe, so every PHP request
// of the process runs on one dedicated thread; HTTP threads hand their request over and wait.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace ambrel {

struct PHPRequest {
  std::string mMethod;
  std::string mTarget;        // request target as received (path and query, still encoded)
  std::string mQuery;         // encoded query, without "?"
  std::string mScriptName;    // URL path of the script
  std::string mScriptFile;    // resolved file name of the script
  std::string mDocumentRoot;  // resolved document root
  std::string mContentType;
  std::string mBody;
  std::vector<std::pair<std::string, std::string>> mHeaders;
  std::string mRemoteAddr;
  int mRemotePort = 0;
  std::string mServerAddr;
  int mServerPort = 0;
};

struct PHPResponse {
  int mStatus = 500;
  std::vector<std::pair<std::string, std::string>> mHeaders;
  std::string mBody;
};

// Users hold the interpreter thread with Acquire/Release: it runs while at least one is held. The
// interpreter itself starts once per process, on the first thread, and stays loaded.
bool PHPEngineAcquire();
void PHPEngineRelease();
// Runs one request on the PHP thread and waits for it; false when PHP is not available.
bool PHPEngineExecute(const PHPRequest& aRequest, PHPResponse& aResponse);
// Number of held references, and of requests waiting for the PHP thread (tests).
int PHPEngineUsers();
int PHPEngineQueued();

}  // namespace ambrel
