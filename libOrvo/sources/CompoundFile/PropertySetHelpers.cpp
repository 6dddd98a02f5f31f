/*
 * Builds numbers, hexadecimal text and XML nodes for the property-set code; the functions keep no
 * state of their own.
 */
#include "PropertySetHelpers.h"

#include <cstdio>

#include "QoXML.h"

namespace propertyset {

uint32_t GetU32(const unsigned char* p) {
  // Each byte is widened before its shift, so a top byte of 0x80 or more never reaches the sign
  // bit of an int.
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

std::string HexOf(const unsigned char* apData, unsigned aiLength) {
  std::string lText = "0x";
  char lByte[4];
  for (unsigned i = 0; i < aiLength; i++) {
    snprintf(lByte, sizeof(lByte), "%02x", apData[i]);
    lText += lByte;
  }
  return lText;
}

CXmlElement* AppendElement(CXmlElement* apParent, const char* aiszName) {
  if (!apParent) return nullptr;
  CXmlDocument* lDocument = apParent->ownerDocument();
  CXmlElement* lElement = lDocument ? lDocument->createElement(aiszName) : QoXMLDocument.createElement(aiszName);
  apParent->appendChild(lElement);
  return lElement;
}

}  // namespace propertyset
