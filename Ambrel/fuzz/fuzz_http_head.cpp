// Request heads and Range values from arbitrary bytes: no crash, no read outside the input, and a
// parsed head always describes a body it can be read by.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "../sources/AmbrelHttp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  const char* lData = reinterpret_cast<const char*>(aData);
  size_t lScanned = 0;
  // Fed in two steps, as bytes arrive from a socket.
  size_t lEnd = ambrel::FindHeadEnd(lData, aSize / 2, lScanned);
  if (!lEnd) lEnd = ambrel::FindHeadEnd(lData, aSize, lScanned);
  if (lEnd) {
    ambrel::RequestHead lHead;
    if (ambrel::ParseRequestHead(lData, lEnd, 100, lHead) == 0) {
      if (lHead.mChunked && lHead.mHasLength) abort();
      if (lHead.mPath.empty() || lHead.mTarget[0] != '/') abort();
      if (const std::string* lRange = lHead.Find("Range")) {
        uint64_t lFirst = 0, lLast = 0;
        for (uint64_t lSize : {0ull, 1ull, 1000ull}) {
          if (ambrel::ParseRange(*lRange, lSize, lFirst, lLast) == ambrel::RangeAnswer::kPart &&
              (lFirst > lLast || lLast >= lSize))
            abort();
        }
      }
    }
  }
  std::string lDecoded;
  ambrel::PercentDecode(std::string(lData, aSize), lDecoded);
  return 0;
}
