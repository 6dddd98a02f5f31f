// Feeds arbitrary bytes to the CE stream parser of either variant, cut into reads at positions
// taken from the input itself, and encodes every decoded command again.
#include <cstddef>
#include <cstdint>

#include "CBuffer.h"
#include "CECommands.h"
#include "VelkorLog.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Malformed input logs a line per frame: keep those lines off the console and the disk.
  SetLogSystemEnableConsoleOutput(0);
  LogSetFile("/dev/null");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize == 0) return 0;
  DecoderType lVariant = (aData[0] & 0x80) ? DecoderType_ChronelecRFID2023 : DecoderType_Chronelec2009;
  size_t lChunk = 1 + aData[0] % 48;
  aData++;
  aSize--;
  CCECommandParser lParser(lVariant);
  for (size_t lOffset = 0; lOffset < aSize; lOffset += lChunk) {
    size_t lLength = aSize - lOffset < lChunk ? aSize - lOffset : lChunk;
    CBuffer* lRead = new CBuffer(0);
    lRead->Append(aData + lOffset, static_cast<unsigned>(lLength), true, 500);
    lParser.Feed(lRead);
    CCECommand* lCommand = nullptr;
    while (lParser.PopCommand(&lCommand) == VELKORERR_Success) {
      CBuffer* lEncoded = lCommand->Encode();
      CCECommand* lAgain = nullptr;
      uint32_t lConsumed = 0;
      if (CCECommand::DecodeAny(lVariant, &lAgain, &lConsumed, lEncoded) == DecodeResult_Decoded) delete lAgain;
      delete lEncoded;
      delete lCommand;
    }
  }
  CBuffer lWhole(0);
  lWhole.Append(aData, static_cast<unsigned>(aSize), true, 500);
  CCECommand* lCommand = nullptr;
  uint32_t lConsumed = 0;
  if (CCECommand::DecodeAny(lVariant, &lCommand, &lConsumed, &lWhole) == DecodeResult_Decoded) {
    if (lConsumed > aSize) __builtin_trap();
    delete lCommand;
  }
  return 0;
}
