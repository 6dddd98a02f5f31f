// Result of every reader and factory of the decoder protocol codecs (Ceres, CE and AT).
#pragma once

#include <cstdint>

enum DecodeResult : int32_t {
  DecodeResult_Decoded = 0,   // a command was built; the consumed count tells its length
  DecodeResult_NotThis = 1,   // the bytes do not start with this command (or with any, for a factory)
  DecodeResult_NeedMore = 3,  // the bytes hold the beginning of a command; wait for more
};
