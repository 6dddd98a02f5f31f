// Test bytes and the buffers that carry them: buffers made from bytes and read back, bytes given by
// their values, a stream cut into reads, a printable form for failure messages, and query values for URLs.
#pragma once

#include <ctype.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

#include "CBuffer.h"

namespace vtest {

// A new buffer (owned by the caller) holding the bytes.
inline CBuffer* NewBufferOf(const std::string& aBytes) {
  CBuffer* lBuffer = new CBuffer(0);
  if (!aBytes.empty()) {
    lBuffer->Append(reinterpret_cast<const unsigned char*>(aBytes.data()), static_cast<unsigned>(aBytes.size()), true,
                    500);
  }
  return lBuffer;
}

// The useful bytes of a buffer ("" for none).
inline std::string BytesOf(const CBuffer* aBuffer) {
  if (aBuffer == nullptr || aBuffer->GetBuffer() == nullptr || aBuffer->GetUsefulLength() == 0) return std::string();
  return std::string(reinterpret_cast<const char*>(aBuffer->GetBuffer()), aBuffer->GetUsefulLength());
}

// The bytes of a buffer that the caller hands over (deleted here).
inline std::string TakeBytes(CBuffer* aBuffer) {
  std::string lBytes = BytesOf(aBuffer);
  delete aBuffer;
  return lBytes;
}

// Bytes given by their values: BytesOfValues({0x1B, 0x05}).
inline std::string BytesOfValues(std::initializer_list<int> aValues) {
  std::string lBytes;
  for (int lValue : aValues) lBytes += static_cast<char>(lValue);
  return lBytes;
}

// The pieces of aStream cut at the offsets aCuts (ascending; the last piece runs to the end), as the
// reads of a stream would bring them.
inline std::vector<std::string> CutAt(const std::string& aStream, const std::vector<size_t>& aCuts) {
  std::vector<std::string> lPieces;
  size_t lStart = 0;
  for (size_t lCut : aCuts) {
    lPieces.push_back(aStream.substr(lStart, lCut - lStart));
    lStart = lCut;
  }
  lPieces.push_back(aStream.substr(lStart));
  return lPieces;
}

// Printable ASCII as it is, any other byte (and the backslash) as \xHH.
inline std::string Printable(const std::string& aBytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string lOut;
  for (unsigned char c : aBytes) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      lOut += static_cast<char>(c);
    } else {
      lOut += "\\x";
      lOut += kHex[c >> 4];
      lOut += kHex[c & 15];
    }
  }
  return lOut;
}

// A query value for a URL: letters, digits and ".-_" as they are, every other byte as %HH.
inline std::string PercentEncoded(const std::string& aText) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string lOut;
  for (unsigned char c : aText) {
    if (isalnum(c) || c == '.' || c == '-' || c == '_') {
      lOut += static_cast<char>(c);
    } else {
      lOut += '%';
      lOut += kHex[c >> 4];
      lOut += kHex[c & 15];
    }
  }
  return lOut;
}

}  // namespace vtest
