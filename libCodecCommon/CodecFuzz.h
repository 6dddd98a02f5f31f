// What the codec fuzzers share. Included once, by the fuzzer's only source.
#pragma once

#include <cstddef>
#include <cstdint>

#include "CBuffer.h"
#include "DecodeResult.h"
#include "VelkorLog.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Malformed input logs a line per frame: keep those lines off the console and the disk.
  SetLogSystemEnableConsoleOutput(0);
  LogSetFile("/dev/null");
  return 0;
}

namespace codecfuzz {

// Feeds the bytes to a stream parser in reads of aChunk bytes, encodes every decoded command and
// reads the encoding back with aDecodeAny(&command, &consumed, buffer); then the factory reads the
// whole input directly too.
template <class Command, class Parser, class DecodeAny>
void FeedAndReadBack(Parser& aParser, const uint8_t* aData, size_t aSize, size_t aChunk, DecodeAny aDecodeAny) {
  for (size_t lOffset = 0; lOffset < aSize; lOffset += aChunk) {
    size_t lLength = aSize - lOffset < aChunk ? aSize - lOffset : aChunk;
    CBuffer* lRead = new CBuffer(0);
    lRead->Append(aData + lOffset, static_cast<unsigned>(lLength), true, 500);
    aParser.Feed(lRead);
    Command* lCommand = nullptr;
    while (aParser.PopCommand(&lCommand) == VELKORERR_Success) {
      CBuffer* lEncoded = lCommand->Encode();
      Command* lAgain = nullptr;
      uint32_t lConsumed = 0;
      if (aDecodeAny(&lAgain, &lConsumed, lEncoded) == DecodeResult_Decoded) delete lAgain;
      delete lEncoded;
      delete lCommand;
    }
  }
  CBuffer lWhole(0);
  lWhole.Append(aData, static_cast<unsigned>(aSize), true, 500);
  Command* lCommand = nullptr;
  uint32_t lConsumed = 0;
  if (aDecodeAny(&lCommand, &lConsumed, &lWhole) == DecodeResult_Decoded) {
    if (lConsumed > aSize) __builtin_trap();
    delete lCommand;
  }
}

}  // namespace codecfuzz
