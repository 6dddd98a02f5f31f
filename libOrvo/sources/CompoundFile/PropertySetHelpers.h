// Little helpers the property-set reader and writer share: bytes in little-endian order, bytes as
// hexadecimal text, and elements of the XML dumps.
#pragma once

#include <cstdint>
#include <string>

class CXmlElement;

namespace propertyset {

uint32_t GetU32(const unsigned char* p);
// "0x" then two lower-case digits a byte.
std::string HexOf(const unsigned char* apData, unsigned aiLength);
// A new element aiszName as the last child of apParent (of its document, else of the shared one);
// null without a parent.
CXmlElement* AppendElement(CXmlElement* apParent, const char* aiszName);

}  // namespace propertyset
