// The PHP interpreter of the web server. The Debian build is not thread-safe, so every PHP request
// of the process runs on one dedicated thread; HTTP threads hand their request over and wait, for a
// bounded time.
#pragma once

#include <stdint.h>

#include <atomic>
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
  bool mTooLarge = false;  // the page's output went beyond the limit: it was ended, the body is dropped
};

struct PHPLimits {
  // A page's run time, as PHP's max_execution_time (0: none); the page may change its own with
  // set_time_limit() or ini_set(). A page over its time ends with PHP's fatal error.
  unsigned mExecutionSeconds = 30;
  // How long a page stuck beyond its time (in a call PHP cannot interrupt) is waited for; also what
  // a request may wait in the queue beyond one page's time.
  unsigned mAnswerGraceMs = 5000;
  // Output a page may produce (0: no limit); beyond it the page is ended as if its client had left.
  uint64_t mMaxAnswerBytes = 0;
};

enum class PHPOutcome {
  kAnswered,     // the response is filled in
  kUnavailable,  // not run: PHP is not running, is stuck in an earlier page, or the wait was cancelled
  kTimedOut,     // the page ran over its time: it was ended, or abandoned when it could not be
};

// Users hold the interpreter thread with Acquire/Release: it runs while at least one is held. The
// interpreter itself starts once per process, on the first thread, and stays loaded. Release waits
// a short while for a page still running, then leaves it to finish on its own.
bool PHPEngineAcquire();
void PHPEngineRelease();

// Runs one request on the PHP thread and waits within the limits. aOwner tags the request for
// PHPEngineAbandon; when *aCancel becomes true (then PHPEngineAbandon is called) the wait ends.
PHPOutcome PHPEngineExecute(PHPRequest&& aRequest, const PHPLimits& aLimits, const void* aOwner,
                            const std::atomic<bool>* aCancel, PHPResponse& aResponse);
// Ends the waits whose cancel flag is set and interrupts aOwner's running page.
void PHPEngineAbandon(const void* aOwner);

// Number of held references, and of requests waiting for the PHP thread (tests).
int PHPEngineUsers();
int PHPEngineQueued();

}  // namespace ambrel
