// Feeds arbitrary bytes to the Ceres stream parser, cut into reads at positions taken from the
// input itself, then encodes every decoded command and reads the encoding back.
#include <cstddef>
#include <cstdint>

#include "CBuffer.h"
#include "CCeresCommand.h"
#include "VelkorLog.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Malformed input logs a line per frame: keep those lines off the console and the disk.
  SetLogSystemEnableConsoleOutput(0);
  LogSetFile("/dev/null");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize == 0) return 0;
  // The first byte chooses the size of the reads.
  size_t lChunk = 1 + aData[0] % 64;
  aData++;
  aSize--;
  CCeresCommandParser lParser;
  for (size_t lOffset = 0; lOffset < aSize; lOffset += lChunk) {
    size_t lLength = aSize - lOffset < lChunk ? aSize - lOffset : lChunk;
    CBuffer* lRead = new CBuffer(0);
    lRead->Append(aData + lOffset, static_cast<unsigned>(lLength), true, 500);
    lParser.Feed(lRead);
    CCeresCommand* lCommand = nullptr;
    while (lParser.PopCommand(&lCommand) == VELKORERR_Success) {
      CBuffer* lEncoded = lCommand->Encode();
      CCeresCommand* lAgain = nullptr;
      uint32_t lConsumed = 0;
      if (CCeresCommand::DecodeAny(&lAgain, &lConsumed, lEncoded) == DecodeResult_Decoded) delete lAgain;
      delete lEncoded;
      delete lCommand;
    }
  }
  // A whole buffer read directly by the factory too.
  CBuffer lWhole(0);
  lWhole.Append(aData, static_cast<unsigned>(aSize), true, 500);
  CCeresCommand* lCommand = nullptr;
  uint32_t lConsumed = 0;
  if (CCeresCommand::DecodeAny(&lCommand, &lConsumed, &lWhole) == DecodeResult_Decoded) {
    if (lConsumed > aSize) __builtin_trap();
    delete lCommand;
  }
  return 0;
}
