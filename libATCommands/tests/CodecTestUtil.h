// Buffers from texts and back, for the codec tests.
#pragma once

#include <string>

#include "CBuffer.h"

namespace ctest {

inline CBuffer* NewBuffer(const std::string& aBytes) {
  CBuffer* lBuffer = new CBuffer(0);
  if (!aBytes.empty()) {
    lBuffer->Append(reinterpret_cast<const unsigned char*>(aBytes.data()), static_cast<unsigned>(aBytes.size()),
                    true, 500);
  }
  return lBuffer;
}

inline std::string Bytes(const CBuffer* aBuffer) {
  if (aBuffer == nullptr || aBuffer->GetBuffer() == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(aBuffer->GetBuffer()), aBuffer->GetUsefulLength());
}

// Bytes of a buffer that the caller hands over (deleted here).
inline std::string Take(CBuffer* aBuffer) {
  std::string lBytes = Bytes(aBuffer);
  delete aBuffer;
  return lBytes;
}

// Printable form of bytes for failure messages.
inline std::string Show(const std::string& aBytes) {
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

}  // namespace ctest
