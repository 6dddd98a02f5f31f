// HTTP/1.x request heads and byte ranges, parsed without any I/O (the server feeds them bytes).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace ambrel {

struct RequestHead {
  std::string mMethod;
  std::string mTarget;  // path and query, still encoded (an absolute-form target without its authority)
  std::string mAuthority;  // of an absolute-form target ("http://host:port/path"); empty otherwise
  std::string mPath;    // decoded path
  std::string mQuery;   // encoded query, without "?"
  int mMinorVersion = 1;
  std::vector<std::pair<std::string, std::string>> mHeaders;  // names as sent
  bool mKeepAlive = true;
  bool mChunked = false;
  bool mHasLength = false;
  uint64_t mContentLength = 0;
  bool mExpectContinue = false;

  // First value of a header (names compared without case); empty when absent.
  const std::string* Find(const char* aName) const;
  size_t Count(const char* aName) const;
  bool HasBody() const { return mChunked || mContentLength > 0; }
};

// Length of the head at the start of aData (request line, header lines and the empty line), or 0
// while it is not complete. aScanned carries the search over between calls as bytes arrive.
size_t FindHeadEnd(const char* aData, size_t aSize, size_t& aScanned);

// Parses a complete head. The target is in origin form ("/path?query") or in absolute form with the
// "http" scheme. 0, or the HTTP status that refuses it: 400 (malformed, or ambiguous body
// length), 417 (an expectation other than 100-continue), 431 (more than aMaxHeaderCount header
// lines), 501 (a transfer coding other than chunked) or 505 (not HTTP/1.x).
int ParseRequestHead(const char* aData, size_t aSize, size_t aMaxHeaderCount, RequestHead& aHead);

// Decodes %XX escapes; false on a malformed escape. "+" stays "+" (a path, not a form).
bool PercentDecode(const std::string& aText, std::string& aDecoded);

enum class RangeAnswer {
  kWhole,          // no usable range: the whole file (200)
  kPart,           // one satisfiable range (206)
  kUnsatisfiable,  // 416
};
// A "Range" header value against a file of aSize bytes. Only a single range is served as such;
// several ranges, or a value we do not read, get the whole file.
RangeAnswer ParseRange(const std::string& aValue, uint64_t aSize, uint64_t& aFirst, uint64_t& aLast);

bool EqualNoCase(const std::string& aLeft, const char* aRight);
std::string LowerCase(std::string aText);

}  // namespace ambrel
