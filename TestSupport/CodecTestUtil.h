// What the codec tests share: running a reader on bytes and keeping everything it did.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "BufferBytes.h"
#include "DecodeResult.h"

namespace vtest {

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
Decoded<T> DecodeWith(const std::string& aBytes, Read aRead) {
  std::unique_ptr<CBuffer> lBuffer(NewBufferOf(aBytes));
  T* lCommand = nullptr;
  uint32_t lConsumed = 99;
  DecodeResult lResult = aRead(&lCommand, &lConsumed, lBuffer.get());
  return Decoded<T>{lResult, std::unique_ptr<T>(lCommand), lConsumed, BytesOf(lBuffer.get())};
}

}  // namespace vtest
