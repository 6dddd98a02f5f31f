// What one page or one client may make the web server wait for or hold.
#pragma once

#include <stdint.h>

struct HTTPServerLimits {
  // Run time of a PHP page, as PHP's max_execution_time (0: none); a page may change its own with
  // set_time_limit(). A page over its time is ended and answered 503.
  unsigned mExecutionSeconds = 30;
  // How long a page stuck beyond its time (in a call PHP cannot interrupt) is still waited for
  // before its client gets 503; later pages are refused with 503 while it stays stuck.
  unsigned mAnswerGraceMs = 5000;
  // Largest request body (an uploaded names file fits); larger ones get 413 before being read.
  uint64_t mMaxBodyBytes = 64ull * 1024 * 1024;
  // Request line and header lines together (431 beyond), and the number of header lines (431).
  unsigned mMaxHeaderBytes = 64 * 1024;
  unsigned mMaxHeaderCount = 100;
  // From a request's first byte to the end of its header (408 beyond); also the longest pause
  // between two pieces of a request body.
  unsigned mHeaderTimeoutMs = 10000;
  // From the end of a request's header to the end of its body (408 beyond), however steadily the
  // body trickles in.
  unsigned mBodyTimeoutMs = 30000;
  // A connection waiting for its next request is closed after this.
  unsigned mIdleTimeoutMs = 5000;
  // A client that takes nothing of its answer for this long is dropped. Meanwhile it holds no
  // worker: the rest of its answer waits beside the connections between requests.
  unsigned mSendTimeoutMs = 30000;
  // Largest answer of a PHP page (503 beyond: the page is ended).
  uint64_t mMaxAnswerBytes = 64ull * 1024 * 1024;
  // What large answers held until their clients take them may hold together; a page whose answer
  // does not fit beside the others is answered 503 instead.
  uint64_t mMaxHeldAnswerBytes = 256ull * 1024 * 1024;
  // After Close, requests in flight get this long to be answered; then they are cut off.
  unsigned mCloseGraceMs = 2000;
};
