// Small helpers shared by the codecs: readers look at the received bytes through Bytes, and every
// fixed-width field is filled through CopyText, which reports an over-long text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "DecodeResult.h"
#include "VelkorLog.h"

class CBuffer;

namespace codec {

// The received bytes of a buffer (null and 0 for a missing or empty buffer).
struct Bytes {
  const uint8_t* data;
  uint32_t length;
};
Bytes BytesOf(const CBuffer* aBuffer);

// Offset of the first CR that is immediately followed by LF, at aFrom or later; -1 when none.
int64_t FindCRLF(const Bytes& aBytes, uint32_t aFrom);
// Offset of the first aByte at aFrom or later; -1 when none.
int64_t FindByte(const Bytes& aBytes, uint8_t aByte, uint32_t aFrom);
// Whether the bytes start with the aLength bytes at aPrefix: 0 with aMatched set to aLength; 3 when
// they are a beginning of them (none at all included); else 1 (aMatched 0).
DecodeResult MatchPrefix(const Bytes& aBytes, const uint8_t* aPrefix, uint32_t aLength, uint32_t* aMatched);
// The same for a text without its NUL.
DecodeResult MatchPrefix(const Bytes& aBytes, const char* aPrefix, uint32_t* aMatched);
// Copy of aLength bytes from aFrom (clipped to the data), always terminated.
std::string Text(const Bytes& aBytes, uint32_t aFrom, uint32_t aLength);

// Copies aSource into a field of aSize bytes; an over-long text is truncated and reported with the
// assertion text aAssertText. Returns false when it had to truncate.
bool CopyText(char* aField, size_t aSize, const char* aSource, const char* aAssertText);

// The pieces of aText ended by ";" (a rest without ";" is dropped unless aKeepRest).
std::vector<std::string> SplitPieces(const std::string& aText, bool aKeepRest);

// Text of a printf format, whole: a "%c" of a NUL byte stays in it.
std::string Format(const char* aFormat, ...) __attribute__((format(printf, 1, 2)));
// Decimal reading as the usual conversions do it: leading digits, anything else reads as 0.
int ToInt(const std::string& aText);
uint64_t ToU64(const std::string& aText);

// What an encoder writes for a NUL byte of a field: no byte of a line may cut it short of its end.
constexpr char kNulStandIn = '?';
// A new buffer (owned by the caller) holding aText whole, each NUL byte written as kNulStandIn.
CBuffer* NewTextBuffer(const std::string& aText);
// Drops the first aCount bytes of a buffer (all of them when it holds fewer).
void DropFront(CBuffer* aBuffer, uint32_t aCount);

}  // namespace codec
