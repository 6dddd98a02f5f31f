// Helpers shared by the layers of this library; not part of its interface.
#pragma once

#include <cstdint>

#include "CBuffer.h"
#include "CPhysicalLayer.h"

namespace wirrow {

// Longest wait of a TCP send whose caller passed 0: a peer that stops reading must not hold the
// caller (and the layer's Close) for ever.
constexpr unsigned kDefaultSendTimeoutMS = 4000;

void SleepMS(unsigned ms);
// The first side data of that kind a buffer carries, or null.
CTCPAdditionalData* FindTCPAdditionalData(const CBuffer* buffer);
// Copies at most size-1 characters and always terminates.
void CopyText(char* out, unsigned size, const char* text);
// atoi's reading of a decimal text (blanks, sign, digits up to the first other character), saturated
// to the int range instead of overflowing.
int32_t ParseDecimal(const char* text);

}  // namespace wirrow
