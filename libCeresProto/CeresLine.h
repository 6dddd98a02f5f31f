// Reading of Ceres lines shared by the readers (internal to the Ceres library).
#pragma once

#include <cstdint>
#include <string>

#include "CodecText.h"
#include "DecodeResult.h"

class CBuffer;

namespace ceres {

// A line that starts with a keyword of aKeywordLength characters (already checked) and ends with
// CR LF. Nothing after the keyword gives 3; with aSemicolon the byte after the keyword is expected
// to be ";" (another byte logs "*dataStart == ';'" and reading goes on as if it were). Without
// CR LF the result is 3. On 0: aBody is the text after the keyword (and its ";") up to the CR, and
// aConsumed counts the line through its LF.
DecodeResult ReadLine(CBuffer* aBuffer, uint32_t aKeywordLength, bool aSemicolon, std::string* aBody,
                      uint32_t* aConsumed);

}  // namespace ceres
