// Feeds arbitrary bytes to the CE stream parser of either variant, cut into reads at positions
// taken from the input itself, and encodes every decoded command again.
#include <cstddef>
#include <cstdint>

#include "CECommands.h"
#include "CodecFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize == 0) return 0;
  DecoderType lVariant = (aData[0] & 0x80) ? DecoderType_ChronelecRFID2023 : DecoderType_Chronelec2009;
  size_t lChunk = 1 + aData[0] % 48;
  CCECommandParser lParser(lVariant);
  auto lDecodeAny = [lVariant](CCECommand** aCommand, uint32_t* aConsumed, CBuffer* aBuffer) {
    return CCECommand::DecodeAny(lVariant, aCommand, aConsumed, aBuffer);
  };
  codecfuzz::FeedAndReadBack<CCECommand>(lParser, aData + 1, aSize - 1, lChunk, lDecodeAny);
  return 0;
}
