// Feeds arbitrary bytes to the Ceres stream parser, cut into reads at positions taken from the
// input itself, then encodes every decoded command and reads the encoding back.
#include <cstddef>
#include <cstdint>

#include "CCeresCommand.h"
#include "CodecFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize == 0) return 0;
  // The first byte chooses the size of the reads.
  size_t lChunk = 1 + aData[0] % 64;
  CCeresCommandParser lParser;
  codecfuzz::FeedAndReadBack<CCeresCommand>(lParser, aData + 1, aSize - 1, lChunk, &CCeresCommand::DecodeAny);
  return 0;
}
