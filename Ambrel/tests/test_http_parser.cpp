// Request heads and byte ranges as the web server reads them, without any socket.
#include <string>

#include "AmbrelHttp.h"
#include "VelkorTest.h"

using namespace ambrel;

namespace {

// Passes pointer and length, so the parser has to stop at aHead.size() and not at a terminating
// NUL. The result is 0 for a head that was read, otherwise the HTTP status to refuse it with.
int Parse(const std::string& aHead, RequestHead& aOut, size_t aMaxHeaders = 100) {
  return ParseRequestHead(aHead.data(), aHead.size(), aMaxHeaders, aOut);
}

TEST(HttpHead, FindsTheEndOfAHeadAsItArrives) {
  const std::string lHead = "GET / HTTP/1.1\r\nHost: a\r\n\r\nBODY";
  // Fed one byte at a time, the end is found exactly once, at the empty line.
  size_t lScanned = 0;
  size_t lFound = 0;
  // lScanned is carried from call to call while the same buffer grows; it has to go back to 0 for
  // a new buffer, as below.
  for (size_t lSize = 1; lSize <= lHead.size() && !lFound; lSize++) lFound = FindHeadEnd(lHead.data(), lSize, lScanned);
  EXPECT_EQ(lHead.size() - 4, lFound);
  lScanned = 0;
  EXPECT_EQ(std::string("GET / HTTP/1.0\n\n").size(), FindHeadEnd("GET / HTTP/1.0\n\nX", 17, lScanned));  // bare LF
  lScanned = 0;
  // These 25 bytes end right after the Host line, so the empty line that would close the head is
  // still to come.
  EXPECT_EQ(0u, FindHeadEnd("GET / HTTP/1.1\r\nHost: a\r\n", 25, lScanned));
}

TEST(HttpHead, ReadsTheRequestLineHeadersAndBodyFraming) {
  RequestHead lHead;
  // The target is kept as sent. The path is percent-decoded, but the query stays encoded for
  // whoever reads it: %20 becomes a space while x=%41 does not become x=A.
  ASSERT_EQ(0, Parse("POST /a%20b/c.php?x=%41&y HTTP/1.1\r\nHost: h:1\r\nContent-Length: 12\r\n"
                     "X-Empty:\r\nX-Spaced: \t v  w \t\r\n\r\n",
                     lHead));
  EXPECT_EQ("POST", lHead.mMethod);
  EXPECT_EQ("/a%20b/c.php?x=%41&y", lHead.mTarget);
  EXPECT_EQ("/a b/c.php", lHead.mPath);
  EXPECT_EQ("x=%41&y", lHead.mQuery);
  EXPECT_EQ(1, lHead.mMinorVersion);
  EXPECT_TRUE(lHead.mKeepAlive);
  EXPECT_TRUE(lHead.mHasLength);
  EXPECT_EQ(12u, lHead.mContentLength);
  ASSERT_NE(nullptr, lHead.Find("x-spaced"));
  // Spaces and tabs around a value are dropped; the two spaces inside it stay.
  EXPECT_EQ("v  w", *lHead.Find("x-spaced"));
  // A header without a value is still found and gives an empty string. Names match whatever their
  // case.
  EXPECT_EQ("", *lHead.Find("X-EMPTY"));

  // HTTP/1.0 closes unless asked to keep alive, HTTP/1.1 keeps alive unless told to close, and
  // "close" wins when both are listed. Repeated lengths pass only when they agree, so "7, 7" gives
  // 7.
  struct Case {
    const char* mHead;
    bool mKeepAlive, mChunked, mExpect;
    uint64_t mLength;
  } lCases[] = {
      {"GET / HTTP/1.0\r\n\r\n", false, false, false, 0},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true, false, false, 0},
      {"GET / HTTP/1.1\r\nConnection: keep-alive, close\r\n\r\n", false, false, false, 0},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n", true, true, false, 0},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", true, false, false, 5},  // agreeing
      {"POST / HTTP/1.1\r\nContent-Length: 7, 7\r\n\r\n", true, false, false, 7},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\nExpect: 100-Continue\r\n\r\n", true, false, true, 3},
  };
  // lHead is reused and still holds the POST above with its length of 12, so the parser has to
  // reset these fields itself; otherwise the first row would report 12 instead of 0.
  for (const auto& lCase : lCases) {
    ASSERT_EQ(0, Parse(lCase.mHead, lHead)) << lCase.mHead;
    EXPECT_EQ(lCase.mKeepAlive, lHead.mKeepAlive) << lCase.mHead;
    EXPECT_EQ(lCase.mChunked, lHead.mChunked) << lCase.mHead;
    EXPECT_EQ(lCase.mExpect, lHead.mExpectContinue) << lCase.mHead;
    EXPECT_EQ(lCase.mLength, lHead.mContentLength) << lCase.mHead;
  }
}

TEST(HttpHead, AbsoluteFormTargetsGiveTheirAuthorityAndAnOriginFormTarget) {
  struct Case {
    const char* mLine;
    const char* mAuthority;
    const char* mTarget;
    const char* mPath;
    const char* mQuery;
  } lCases[] = {
      {"GET http://127.0.0.1:5134/x%20y?a=%41 HTTP/1.1", "127.0.0.1:5134", "/x%20y?a=%41", "/x y", "a=%41"},
      {"GET HTTP://LocalHost:5134 HTTP/1.1", "LocalHost:5134", "/", "/", ""},
      {"GET http://h:1?q=1 HTTP/1.1", "h:1", "/?q=1", "/", "q=1"},
      {"GET /a?b HTTP/1.1", "", "/a?b", "/a", "b"},  // origin form: no authority
  };
  for (const auto& lCase : lCases) {
    RequestHead lHead;
    // The same Host header goes into each head, which shows that mAuthority comes from the target
    // alone and stays empty for origin form.
    ASSERT_EQ(0, Parse(std::string(lCase.mLine) + "\r\nHost: other:2\r\n\r\n", lHead)) << lCase.mLine;
    EXPECT_EQ(lCase.mAuthority, lHead.mAuthority) << lCase.mLine;
    EXPECT_EQ(lCase.mTarget, lHead.mTarget) << lCase.mLine;
    EXPECT_EQ(lCase.mPath, lHead.mPath) << lCase.mLine;
    EXPECT_EQ(lCase.mQuery, lHead.mQuery) << lCase.mLine;
  }
}

TEST(HttpHead, RefusesMalformedAndAmbiguousHeads) {
  // Contradictory framing is refused, not resolved: if two readers disagree on where a body ends,
  // leftover body bytes can pass for a new request. 99999999999999999999 is refused because it
  // does not fit in 64 bits. A transfer coding other than plain chunked gives 501, not 400.
  struct Case {
    const char* mHead;
    int mStatus;
  } lCases[] = {
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", 400},  // which one?
      {"POST / HTTP/1.1\r\nContent-Length: 3, 4\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 3x\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: \r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n", 501},
      {"GET / HTTP/1.1\r\nExpect: something\r\n\r\n", 417},
      {"GET / HTTP/2.0\r\n\r\n", 505},
      {"GET / HTTP/1.1 extra\r\n\r\n", 400},
      {"GET  / HTTP/1.1\r\n\r\n", 400},
      {"GET / http/1.1\r\n\r\n", 400},
      {"GET https://h:1/ HTTP/1.1\r\n\r\n", 400},  // absolute form of another scheme
      {"GET ftp://h:1/ HTTP/1.1\r\n\r\n", 400},
      {"GET http:// HTTP/1.1\r\n\r\n", 400},  // no authority
      {"GET http:///x HTTP/1.1\r\n\r\n", 400},
      {"GET http://user@h:1/ HTTP/1.1\r\n\r\n", 400},  // user information
      {"GET h:1/x HTTP/1.1\r\n\r\n", 400},
      {"OPTIONS * HTTP/1.1\r\n\r\n", 400},
      {"GET /a%zz HTTP/1.1\r\n\r\n", 400},
      {"GET /a% HTTP/1.1\r\n\r\n", 400},
      {"GET /\x01 HTTP/1.1\r\n\r\n", 400},
      {"G(T / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost : a\r\n\r\n", 400},  // space before the colon
      {"GET / HTTP/1.1\r\nX-A: 1\r\n folded\r\n\r\n", 400},  // obsolete line folding
      {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n: value\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nX-A: a\rb\r\n\r\n", 400},  // a bare CR
      {"GET / HTTP/1.1\r\nX-A: a\x7f\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n", 400},  // no empty line
  };
  for (const auto& lCase : lCases) {
    RequestHead lHead;
    EXPECT_EQ(lCase.mStatus, Parse(lCase.mHead, lHead)) << lCase.mHead;
  }
  // Header lines are counted.
  std::string lMany = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 5; i++) lMany += "X-" + std::to_string(i) + ": v\r\n";
  RequestHead lHead;
  // The limit is inclusive: five lines pass with a limit of 5 and the sixth gives 431. The request
  // line and the closing empty line do not count.
  EXPECT_EQ(0, Parse(lMany + "\r\n", lHead, 5));
  EXPECT_EQ(431, Parse(lMany + "X-6: v\r\n\r\n", lHead, 5));
}

TEST(HttpRange, OneRangeIsServedAnythingElseGetsTheWholeFile) {
  // Both ends are inclusive. A last byte beyond the file is cut to size - 1, so 990-5000 of 1000
  // gives 990 to 999, and a suffix counts from the end, so -100 gives 900 to 999. A well-formed
  // range that covers no byte is unsatisfiable; a malformed one, or a list, is ignored and the
  // whole file is sent.
  struct Case {
    const char* mValue;
    uint64_t mSize;
    RangeAnswer mAnswer;
    uint64_t mFirst, mLast;
  } lCases[] = {
      {"bytes=0-99", 1000, RangeAnswer::kPart, 0, 99},
      {"bytes=10-", 1000, RangeAnswer::kPart, 10, 999},
      {"bytes=990-5000", 1000, RangeAnswer::kPart, 990, 999},
      {"bytes=-100", 1000, RangeAnswer::kPart, 900, 999},
      {"bytes=-5000", 1000, RangeAnswer::kPart, 0, 999},
      {"Bytes=5-5", 1000, RangeAnswer::kPart, 5, 5},
      {"bytes=999-99999999999999999999999", 1000, RangeAnswer::kPart, 999, 999},
      {"bytes=1000-", 1000, RangeAnswer::kUnsatisfiable, 0, 0},
      {"bytes=99999999999999999999999-", 1000, RangeAnswer::kUnsatisfiable, 0, 0},
      {"bytes=-0", 1000, RangeAnswer::kUnsatisfiable, 0, 0},
      {"bytes=0-", 0, RangeAnswer::kUnsatisfiable, 0, 0},
      {"bytes=0-,0-,0-", 1000, RangeAnswer::kWhole, 0, 0},  // several (here overlapping) ranges
      {"bytes=0-1,5-6", 1000, RangeAnswer::kWhole, 0, 0},
      {"bytes=5-1", 1000, RangeAnswer::kWhole, 0, 0},
      {"bytes=a-b", 1000, RangeAnswer::kWhole, 0, 0},
      {"bytes=-", 1000, RangeAnswer::kWhole, 0, 0},
      {"items=0-1", 1000, RangeAnswer::kWhole, 0, 0},
      {"", 1000, RangeAnswer::kWhole, 0, 0},
  };
  for (const auto& lCase : lCases) {
    uint64_t lFirst = 0, lLast = 0;
    RangeAnswer lAnswer = ParseRange(lCase.mValue, lCase.mSize, lFirst, lLast);
    EXPECT_EQ(static_cast<int>(lCase.mAnswer), static_cast<int>(lAnswer)) << lCase.mValue;
    // First and last are compared for kPart only; the zeros in the other rows are fillers and make
    // no promise about what ParseRange leaves there.
    if (lAnswer == RangeAnswer::kPart) {
      EXPECT_EQ(lCase.mFirst, lFirst) << lCase.mValue;
      EXPECT_EQ(lCase.mLast, lLast) << lCase.mValue;
    }
  }
}

}  // namespace
