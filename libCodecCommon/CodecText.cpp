/*
 * Looks at received bytes through a pointer-and-length view and turns text back into new buffers.
 * BytesOf makes the view, the search and prefix functions read it without copying, and Text copies
 * a part out as a string. The view borrows the buffer's memory and its length does not follow
 * later changes, so take it again after the buffer was appended to or shifted.
 */
#include "CodecText.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "CBuffer.h"

namespace codec {

Bytes BytesOf(const CBuffer* aBuffer) {
  if (aBuffer == nullptr || aBuffer->GetBuffer() == nullptr) return Bytes{nullptr, 0};
  return Bytes{aBuffer->GetBuffer(), aBuffer->GetUsefulLength()};
}

int64_t FindCRLF(const Bytes& aBytes, uint32_t aFrom) {
  // Testing i + 1 rather than length - 1 keeps an empty view from wrapping around. A CR that is
  // the last byte is not reported, since its LF may still come.
  for (uint32_t i = aFrom; i + 1 < aBytes.length; ++i) {
    if (aBytes.data[i] == '\r' && aBytes.data[i + 1] == '\n') return i;
  }
  return -1;
}

int64_t FindByte(const Bytes& aBytes, uint8_t aByte, uint32_t aFrom) {
  for (uint32_t i = aFrom; i < aBytes.length; ++i) {
    if (aBytes.data[i] == aByte) return i;
  }
  return -1;
}

DecodeResult MatchPrefix(const Bytes& aBytes, const uint8_t* aPrefix, uint32_t aLength, uint32_t* aMatched) {
  *aMatched = 0;
  uint32_t lCompared = aBytes.length < aLength ? aBytes.length : aLength;
  // The common part decides first: for the prefix "ABC", "AX" is NotThis although it is short,
  // while "AB" goes on to NeedMore. With nothing to compare, memcmp is skipped because data may be
  // null.
  if (lCompared > 0 && memcmp(aBytes.data, aPrefix, lCompared) != 0) return DecodeResult_NotThis;
  if (aBytes.length < aLength) return DecodeResult_NeedMore;
  *aMatched = aLength;
  return DecodeResult_Decoded;
}

DecodeResult MatchPrefix(const Bytes& aBytes, const char* aPrefix, uint32_t* aMatched) {
  return MatchPrefix(aBytes, reinterpret_cast<const uint8_t*>(aPrefix), static_cast<uint32_t>(strlen(aPrefix)),
                     aMatched);
}

std::string Text(const Bytes& aBytes, uint32_t aFrom, uint32_t aLength) {
  if (aFrom >= aBytes.length) return std::string();
  // Subtracting cannot wrap, where aFrom + aLength could: 10 bytes, aFrom 8 and aLength 5 give 2.
  if (aLength > aBytes.length - aFrom) aLength = aBytes.length - aFrom;
  return std::string(reinterpret_cast<const char*>(aBytes.data) + aFrom, aLength);
}

bool CopyText(char* aField, size_t aSize, const char* aSource, const char* aAssertText) {
  if (aSize == 0) return false;
  if (aSource == nullptr) aSource = "";
  size_t length = strlen(aSource);
  bool fits = length < aSize;
  if (!fits) {
    VELKOR_ASSERT_FAILED(aAssertText);
    // One byte stays for the NUL: a field of 8 keeps 7 characters.
    length = aSize - 1;
  }
  memcpy(aField, aSource, length);
  aField[length] = '\0';
  return fits;
}

std::vector<std::string> SplitPieces(const std::string& aText, bool aKeepRest) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t end = aText.find(';', start);
    if (end == std::string::npos) break;
    pieces.push_back(aText.substr(start, end - start));
    start = end + 1;
  }
  // "a;b;c" gives a and b, plus c with aKeepRest; "a;" gives no empty last piece.
  if (aKeepRest && start < aText.size()) pieces.push_back(aText.substr(start));
  return pieces;
}

std::string Format(const char* aFormat, ...) {
  va_list lArgs;
  va_start(lArgs, aFormat);
  va_list lAgain;
  // The measuring call uses up lArgs, so the writing call needs its own copy.
  va_copy(lAgain, lArgs);
  int lLength = vsnprintf(nullptr, 0, aFormat, lArgs);
  va_end(lArgs);
  std::string lText(lLength > 0 ? static_cast<size_t>(lLength) : 0, '\0');
  if (lLength > 0) vsnprintf(&lText[0], lText.size() + 1, aFormat, lAgain);
  va_end(lAgain);
  return lText;
}

int ToInt(const std::string& aText) { return static_cast<int>(strtol(aText.c_str(), nullptr, 10)); }
uint64_t ToU64(const std::string& aText) { return strtoull(aText.c_str(), nullptr, 10); }

CBuffer* NewTextBuffer(const std::string& aText) {
  std::string lText = aText;
  for (char& c : lText) {
    if (c == '\0') c = kNulStandIn;
  }
  CBuffer* lBuffer = new CBuffer(0);
  if (!lText.empty()) {
    lBuffer->Append(reinterpret_cast<const uint8_t*>(lText.data()), static_cast<uint32_t>(lText.size()), true, 500);
  }
  return lBuffer;
}

void DropFront(CBuffer* aBuffer, uint32_t aCount) {
  if (aCount > aBuffer->GetUsefulLength()) aCount = aBuffer->GetUsefulLength();
  if (aCount > 0) aBuffer->shiftLeft(aCount);
}

}  // namespace codec
