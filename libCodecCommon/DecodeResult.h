// Result of every reader and factory of the decoder protocol codecs (Ceres, CE and AT).
#pragma once

#include <cstdint>

class CBuffer;

enum DecodeResult : int32_t {
  DecodeResult_Decoded = 0,   // a command was built; the consumed count tells its length
  DecodeResult_NotThis = 1,   // the bytes do not start with this command (or with any, for a factory)
  DecodeResult_NeedMore = 3,  // the bytes hold the beginning of a command; wait for more
};

namespace codec {

// One step of a factory that offers the bytes to its readers in turn: what a reader decoded goes to
// the factory's pointer of the base class, and a reader that saw the beginning of its command is
// remembered, so that the factory asks for more bytes when none decodes.
template <class Base, class T>
DecodeResult KeepDecoded(DecodeResult aResult, T* aDecoded, Base** aCommand, bool* aSawNeedMore) {
  if (aResult == DecodeResult_Decoded) *aCommand = aDecoded;
  if (aResult == DecodeResult_NeedMore) *aSawNeedMore = true;
  return aResult;
}

template <class Base, class T>
DecodeResult TryReader(DecodeResult (*aReader)(CBuffer*, T**, uint32_t*), CBuffer* aBuffer, Base** aCommand,
                       uint32_t* aConsumed, bool* aSawNeedMore) {
  T* lDecoded = nullptr;
  DecodeResult lResult = aReader(aBuffer, &lDecoded, aConsumed);
  return KeepDecoded(lResult, lDecoded, aCommand, aSawNeedMore);
}

// The same for a reader that also takes the protocol variant.
template <class Variant, class Base, class T>
DecodeResult TryReader(DecodeResult (*aReader)(Variant, CBuffer*, T**, uint32_t*), Variant aVariant, CBuffer* aBuffer,
                       Base** aCommand, uint32_t* aConsumed, bool* aSawNeedMore) {
  T* lDecoded = nullptr;
  DecodeResult lResult = aReader(aVariant, aBuffer, &lDecoded, aConsumed);
  return KeepDecoded(lResult, lDecoded, aCommand, aSawNeedMore);
}

}  // namespace codec
