/*
 * Gives the codecs byte views of a CBuffer, searches in them, and text copies limited to the bytes
 * or room there is. A view points into the buffer's own memory, so it is usable only while that
 * memory stays in place.
 */
#include "CodecText.h"

#include "CBuffer.h"

namespace codec {

Bytes BytesOf(const CBuffer* aBuffer) {
  if (aBuffer == nullptr || aBuffer->GetBuffer() == nullptr) return Bytes{nullptr, 0};
  return Bytes{aBuffer->GetBuffer(), aBuffer->GetUsefulLength()};
}

int64_t FindCRLF(const Bytes& aBytes, uint32_t aFrom) {
  // Written as i + 1 < length because length - 1 would wrap on an empty view. A CR as the last
  // byte is no match.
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

std::string Text(const Bytes& aBytes, uint32_t aFrom, uint32_t aLength) {
  if (aFrom >= aBytes.length) return std::string();
  // Compared with what remains, since aFrom + aLength could overflow.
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
  // "a;b;c" gives a and b, and c only with aKeepRest. "a;;" keeps its empty second piece, but
  // nothing is added after the final semicolon.
  if (aKeepRest && start < aText.size()) pieces.push_back(aText.substr(start));
  return pieces;
}

void AppendText(CBuffer* aBuffer, const std::string& aText) {
  aBuffer->Append(reinterpret_cast<const unsigned char*>(aText.data()),
                  static_cast<unsigned>(aText.size()), true, 500);
}

}  // namespace codec
