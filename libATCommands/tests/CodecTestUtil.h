// Buffers from texts and back, for the codec tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "CBuffer.h"
#include "DecodeResult.h"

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

// The pieces of aStream cut at the offsets aCuts (ascending; the last piece runs to the end), as
// the reads of a stream would bring them.
inline std::vector<std::string> Pieces(const std::string& aStream, const std::vector<size_t>& aCuts) {
  std::vector<std::string> lPieces;
  size_t lStart = 0;
  for (size_t lCut : aCuts) {
    lPieces.push_back(aStream.substr(lStart, lCut - lStart));
    lStart = lCut;
  }
  lPieces.push_back(aStream.substr(lStart));
  return lPieces;
}

// Bytes given by their values.
inline std::string Hex(std::initializer_list<int> aBytes) {
  std::string lBytes;
  for (int b : aBytes) lBytes += static_cast<char>(b);
  return lBytes;
}

// What a reader made of some bytes: its result, the command it built, the count it consumed and
// the buffer as it left it.
template <class T>
struct Decoded {
  DecodeResult result;
  std::unique_ptr<T> command;
  uint32_t consumed;
  std::string bufferAfter;
};

// Runs aRead(&command, &consumed, buffer) on a buffer holding aBytes (consumed starts at 99, so
// that a reader that leaves it alone shows).
template <class T, class Read>
Decoded<T> Decode(const std::string& aBytes, Read aRead) {
  std::unique_ptr<CBuffer> lBuffer(NewBuffer(aBytes));
  T* lCommand = nullptr;
  uint32_t lConsumed = 99;
  DecodeResult lResult = aRead(&lCommand, &lConsumed, lBuffer.get());
  return Decoded<T>{lResult, std::unique_ptr<T>(lCommand), lConsumed, Bytes(lBuffer.get())};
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
