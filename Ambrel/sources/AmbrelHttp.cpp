/*
 * Turns the bytes of an HTTP/1.x request into a RequestHead or a refusing status, and a Range
 * value into a span of bytes. FindHeadEnd is called as bytes arrive; the length it returns is the
 * size to hand to ParseRequestHead. That splits the lines, gives the first to ParseRequestLine,
 * collects the headers, then lets ReadFraming settle body length and keep-alive from the full
 * list. Nothing is kept between calls except what the caller holds: aScanned and the RequestHead.
 * A refused head may be partly filled, so its fields count only after a 0.
 */
#include "AmbrelHttp.h"

#include <string.h>
#include <strings.h>

#include <algorithm>
#include <cctype>

namespace ambrel {

namespace {

bool IsTokenChar(unsigned char c) {
  if (isalnum(c)) return true;
  // The test for 0 is needed because strchr also finds the terminating zero of its string.
  return c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Field values may hold visible characters, spaces, tabs and bytes above 0x7f, nothing else.
bool IsValueChar(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

std::string Trim(const std::string& aText) {
  size_t lStart = aText.find_first_not_of(" \t");
  if (lStart == std::string::npos) return std::string();
  size_t lEnd = aText.find_last_not_of(" \t");
  return aText.substr(lStart, lEnd - lStart + 1);
}

// Digits only, at most 19 of them: a value that fits in 63 bits.
bool ParseDecimal(const std::string& aText, uint64_t& aValue) {
  // The largest text accepted, nineteen nines, is below 2^64, so the sum below cannot wrap. aValue
  // is left untouched on failure.
  if (aText.empty() || aText.size() > 19) return false;
  uint64_t lValue = 0;
  for (unsigned char c : aText) {
    if (!isdigit(c)) return false;
    lValue = lValue * 10 + (c - '0');
  }
  aValue = lValue;
  return true;
}

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Comma-separated list members, trimmed and lower-cased, empty members left out.
std::vector<std::string> ListMembers(const std::string& aValue) {
  std::vector<std::string> lMembers;
  size_t lStart = 0;
  // "<=" gives the text after the last comma its turn, even when empty; the start then moves past
  // the size and ends the loop. "a, ,B" yields "a" and "b".
  while (lStart <= aValue.size()) {
    size_t lComma = aValue.find(',', lStart);
    if (lComma == std::string::npos) lComma = aValue.size();
    std::string lMember = LowerCase(Trim(aValue.substr(lStart, lComma - lStart)));
    if (!lMember.empty()) lMembers.push_back(lMember);
    lStart = lComma + 1;
  }
  return lMembers;
}

// "GET /a%20b?x=1 HTTP/1.1" gives the target "/a%20b?x=1", the path "/a b", the query "x=1" and
// minor version 1. Exactly two single spaces must separate the three parts.
int ParseRequestLine(const std::string& aLine, RequestHead& aHead) {
  size_t lFirst = aLine.find(' ');
  if (lFirst == std::string::npos || lFirst == 0) return 400;
  size_t lSecond = aLine.find(' ', lFirst + 1);
  if (lSecond == std::string::npos || lSecond == lFirst + 1) return 400;
  if (aLine.find(' ', lSecond + 1) != std::string::npos) return 400;
  aHead.mMethod = aLine.substr(0, lFirst);
  for (unsigned char c : aHead.mMethod)
    if (!IsTokenChar(c)) return 400;
  aHead.mTarget = aLine.substr(lFirst + 1, lSecond - lFirst - 1);
  // Control characters and bytes from 0x7f up are refused here; a client has to send them
  // percent-encoded.
  for (unsigned char c : aHead.mTarget)
    if (c <= 0x20 || c >= 0x7f) return 400;
  std::string lVersion = aLine.substr(lSecond + 1);
  if (lVersion.size() != 8 || lVersion.compare(0, 5, "HTTP/") != 0 || !isdigit((unsigned char)lVersion[5]) ||
      lVersion[6] != '.' || !isdigit((unsigned char)lVersion[7]))
    return 400;
  // A well-formed version with another major number, such as "HTTP/2.0", gets 505; a malformed one
  // has already got 400.
  if (lVersion[5] != '1') return 505;
  aHead.mMinorVersion = lVersion[7] - '0';
  // Origin form, or the absolute form that HTTP/1.1 servers must accept too: its authority then
  // stands for the Host header. No other scheme, no user information, no "*".
  if (aHead.mTarget[0] != '/') {
    static const char kScheme[] = "http://";
    if (aHead.mTarget.size() <= sizeof(kScheme) - 1 || strncasecmp(aHead.mTarget.c_str(), kScheme, sizeof(kScheme) - 1) != 0)
      return 400;
    size_t lStart = sizeof(kScheme) - 1;
    size_t lEnd = aHead.mTarget.find_first_of("/?#", lStart);
    if (lEnd == std::string::npos) lEnd = aHead.mTarget.size();
    aHead.mAuthority = aHead.mTarget.substr(lStart, lEnd - lStart);
    if (aHead.mAuthority.empty() || aHead.mAuthority.find('@') != std::string::npos) return 400;
    std::string lRest = aHead.mTarget.substr(lEnd);
    if (lRest.empty() || lRest[0] != '/') lRest.insert(0, "/");
    aHead.mTarget = lRest;
  }
  // Split before decoding, so an escaped "?" (%3F) stays part of the path. Without a query, npos
  // makes substr take the whole target.
  size_t lQuery = aHead.mTarget.find('?');
  std::string lRawPath = aHead.mTarget.substr(0, lQuery);
  aHead.mQuery = lQuery == std::string::npos ? std::string() : aHead.mTarget.substr(lQuery + 1);
  if (!PercentDecode(lRawPath, aHead.mPath)) return 400;
  return 0;
}

// How the body is delimited, and the connection's fate; 0 or the refusing status.
int ReadFraming(RequestHead& aHead) {
  bool lSawLength = false;
  for (const auto& lHeader : aHead.mHeaders) {
    if (!EqualNoCase(lHeader.first, "Content-Length")) continue;
    // Repeated values are accepted only when they agree: two lengths would let a proxy and us
    // disagree on where the next request starts.
    for (const std::string& lMember : ListMembers(lHeader.second)) {
      uint64_t lLength;
      if (!ParseDecimal(lMember, lLength)) return 400;
      // "5, 5" passes as 5, while "5, 6" is refused, whether in one header or in two.
      if (lSawLength && lLength != aHead.mContentLength) return 400;
      aHead.mContentLength = lLength;
      lSawLength = true;
    }
    // A blank value yields no list members, so the loop above would let it through unnoticed.
    if (Trim(lHeader.second).empty()) return 400;
  }
  aHead.mHasLength = lSawLength;
  std::vector<std::string> lCodings;
  for (const auto& lHeader : aHead.mHeaders) {
    if (!EqualNoCase(lHeader.first, "Transfer-Encoding")) continue;
    for (const std::string& lMember : ListMembers(lHeader.second)) lCodings.push_back(lMember);
    if (Trim(lHeader.second).empty()) return 400;
  }
  if (!lCodings.empty()) {
    // A body has one delimiter only: chunked beside a length is ambiguous, and HTTP/1.0 has no
    // chunked coding.
    if (lSawLength || aHead.mMinorVersion == 0) return 400;
    if (lCodings.size() != 1 || lCodings[0] != "chunked") return 501;
    aHead.mChunked = true;
  }

  // Persistent by default from HTTP/1.1 on; a 1.0 client has to ask with "keep-alive".
  aHead.mKeepAlive = aHead.mMinorVersion >= 1;
  for (const auto& lHeader : aHead.mHeaders) {
    if (!EqualNoCase(lHeader.first, "Connection")) continue;
    for (const std::string& lMember : ListMembers(lHeader.second)) {
      if (lMember == "close") {
        aHead.mKeepAlive = false;
        // This leaves the whole function, so the framing must be settled before this loop.
        return 0;  // close wins over anything else
      }
      if (lMember == "keep-alive") aHead.mKeepAlive = true;
    }
  }
  return 0;
}

}  // namespace

bool EqualNoCase(const std::string& aLeft, const char* aRight) { return strcasecmp(aLeft.c_str(), aRight) == 0; }

std::string LowerCase(std::string aText) {
  std::transform(aText.begin(), aText.end(), aText.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return aText;
}

// The pointer leads into mHeaders and holds only while that list is unchanged and the head exists.
const std::string* RequestHead::Find(const char* aName) const {
  for (const auto& lHeader : mHeaders)
    if (EqualNoCase(lHeader.first, aName)) return &lHeader.second;
  return nullptr;
}

size_t RequestHead::Count(const char* aName) const {
  size_t lCount = 0;
  for (const auto& lHeader : mHeaders)
    if (EqualNoCase(lHeader.first, aName)) lCount++;
  return lCount;
}

// Each newline is judged by the one or two bytes before it, so an ending split between two reads
// is still found. "GET / HTTP/1.1\r\n\r\n" returns 18. aScanned must start at 0 for each head, and
// the data must begin at the same byte on every call.
size_t FindHeadEnd(const char* aData, size_t aSize, size_t& aScanned) {
  for (size_t i = aScanned; i < aSize; i++) {
    if (aData[i] != '\n') continue;
    if (i >= 1 && aData[i - 1] == '\n') return i + 1;
    if (i >= 2 && aData[i - 1] == '\r' && aData[i - 2] == '\n') return i + 1;
  }
  aScanned = aSize;
  return 0;
}

int ParseRequestHead(const char* aData, size_t aSize, size_t aMaxHeaderCount, RequestHead& aHead) {
  // Clears what an earlier request left, so the caller may reuse one object.
  aHead = RequestHead();
  size_t lPos = 0;
  bool lFirst = true;
  bool lEnded = false;
  while (lPos < aSize) {
    const char* lEndPtr = static_cast<const char*>(memchr(aData + lPos, '\n', aSize - lPos));
    if (!lEndPtr) return 400;  // the head must end with an empty line
    size_t lEnd = static_cast<size_t>(lEndPtr - aData);
    // Lines may end in "\r\n" or a bare "\n". Comparing with lPos keeps the look-back inside the
    // current line.
    size_t lLineEnd = lEnd > lPos && aData[lEnd - 1] == '\r' ? lEnd - 1 : lEnd;
    std::string lLine(aData + lPos, lLineEnd - lPos);
    lPos = lEnd + 1;
    if (lLine.find('\r') != std::string::npos) return 400;
    if (lFirst) {
      int lStatus = ParseRequestLine(lLine, aHead);
      if (lStatus) return lStatus;
      lFirst = false;
      continue;
    }
    if (lLine.empty()) {
      // The empty line must be the last thing in the input: body bytes are not to be passed in.
      if (lPos != aSize) return 400;
      lEnded = true;
      break;
    }
    // A continuation line (obsolete folding) and a space before the colon are refused: both have
    // been used to make two parsers read different headers.
    size_t lColon = lLine.find(':');
    if (lColon == std::string::npos || lColon == 0) return 400;
    // The name is deliberately not trimmed: a space at either end stays in it and fails the token
    // check below, which is how folded lines and "Host : x" are refused.
    std::string lName = lLine.substr(0, lColon);
    for (unsigned char c : lName)
      if (!IsTokenChar(c)) return 400;
    std::string lValue = Trim(lLine.substr(lColon + 1));
    for (unsigned char c : lValue)
      if (!IsValueChar(c)) return 400;
    // Checked before adding, so with a limit of 100 the hundredth header passes and the next gives
    // 431.
    if (aHead.mHeaders.size() >= aMaxHeaderCount) return 431;
    aHead.mHeaders.emplace_back(std::move(lName), std::move(lValue));
  }
  if (!lEnded) return 400;
  // Only now, since the headers that decide the framing may come in any order.
  int lStatus = ReadFraming(aHead);
  if (lStatus) return lStatus;
  if (const std::string* lExpect = aHead.Find("Expect")) {
    if (!EqualNoCase(*lExpect, "100-continue") || aHead.Count("Expect") != 1) return 417;
    // An HTTP/1.0 client does not know the interim answer, so its expectation is checked but not
    // honoured.
    aHead.mExpectContinue = aHead.mMinorVersion >= 1;
  }
  return 0;
}

// The two strings must be distinct, as the output is cleared first. Decoding is done once: "%2541"
// becomes "%41", not "A". After a false, aDecoded holds only the part before the bad escape.
bool PercentDecode(const std::string& aText, std::string& aDecoded) {
  aDecoded.clear();
  aDecoded.reserve(aText.size());
  for (size_t i = 0; i < aText.size(); i++) {
    if (aText[i] != '%') {
      aDecoded += aText[i];
      continue;
    }
    int lHigh = i + 1 < aText.size() ? HexValue(static_cast<unsigned char>(aText[i + 1])) : -1;
    int lLow = i + 2 < aText.size() ? HexValue(static_cast<unsigned char>(aText[i + 2])) : -1;
    if (lHigh < 0 || lLow < 0) return false;
    aDecoded += static_cast<char>(lHigh * 16 + lLow);
    i += 2;
  }
  return true;
}

// Both ends are inclusive and are written only for kPart. For 1000 bytes, "bytes=0-499" gives 0 to
// 499, "bytes=900-" gives 900 to 999, "bytes=-200" gives 800 to 999, and "bytes=1000-" is
// unsatisfiable.
RangeAnswer ParseRange(const std::string& aValue, uint64_t aSize, uint64_t& aFirst, uint64_t& aLast) {
  std::string lValue = Trim(aValue);
  if (lValue.size() < 6 || strncasecmp(lValue.c_str(), "bytes=", 6) != 0) return RangeAnswer::kWhole;
  std::string lRangeSet = Trim(lValue.substr(6));
  // Several ranges would need a multipart answer, and overlapping ones can multiply a file:
  // the whole file is the sound answer to both.
  if (lRangeSet.find(',') != std::string::npos) return RangeAnswer::kWhole;
  size_t lDash = lRangeSet.find('-');
  if (lDash == std::string::npos) return RangeAnswer::kWhole;
  std::string lStart = Trim(lRangeSet.substr(0, lDash));
  std::string lEnd = Trim(lRangeSet.substr(lDash + 1));
  const uint64_t kHuge = UINT64_MAX;
  // Tells a text that is no number, which voids the range, from one that is merely too large,
  // which is still compared with the file size.
  auto lNumber = [&](const std::string& aText, uint64_t& aOut) {
    if (aText.empty() || aText.find_first_not_of("0123456789") != std::string::npos) return false;
    if (!ParseDecimal(aText, aOut)) aOut = kHuge;  // longer than 19 digits: beyond any file
    return true;
  };
  if (lStart.empty()) {  // "-n": the last n bytes
    uint64_t lSuffix;
    if (!lNumber(lEnd, lSuffix)) return RangeAnswer::kWhole;
    if (lSuffix == 0 || aSize == 0) return RangeAnswer::kUnsatisfiable;
    // A suffix longer than the file covers all of it, still as a part: "-5000" of 1000 bytes gives
    // 0 to 999.
    aFirst = lSuffix >= aSize ? 0 : aSize - lSuffix;
    aLast = aSize - 1;
    return RangeAnswer::kPart;
  }
  uint64_t lFirst;
  if (!lNumber(lStart, lFirst)) return RangeAnswer::kWhole;
  uint64_t lLast = kHuge;
  if (!lEnd.empty()) {
    if (!lNumber(lEnd, lLast)) return RangeAnswer::kWhole;
    if (lLast < lFirst) return RangeAnswer::kWhole;  // not a valid range: ignored
  }
  // Also catches an empty file, so aSize - 1 below cannot wrap round.
  if (lFirst >= aSize) return RangeAnswer::kUnsatisfiable;
  aFirst = lFirst;
  // An open or oversized end stops at the last byte: "900-5000" of 1000 bytes ends at 999.
  aLast = std::min(lLast, aSize - 1);
  return RangeAnswer::kPart;
}

}  // namespace ambrel
