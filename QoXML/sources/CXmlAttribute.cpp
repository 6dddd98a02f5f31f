#include "CXmlAttribute.h"

#include <string>

#include "CBuffer.h"
#include "CW3C.h"
#include "CXmlDocument.h"
#include "CXmlText.h"
#include "QoXMLUtil.h"

CXmlAttribute::CXmlAttribute(CXmlNode* apOwnerElement, CXmlDocument* owner, CXmlParser* parser)
    : CXmlNode(apOwnerElement, owner, parser), cpName(nullptr), cpValue(nullptr) {
  ciNodeKind = KindAttribute;
  VELKOR_ASSERT(apOwnerElement);
}

CXmlAttribute::CXmlAttribute(CXmlNode* parent, CXmlDocument* owner, const char* name)
    : CXmlNode(parent, owner, static_cast<CXmlParser*>(nullptr)), cpName(QoXmlStrdup(name)), cpValue(strdup("")) {
  ciNodeKind = KindAttribute;
}

CXmlAttribute::CXmlAttribute(CXmlDocument* owner)
    : CXmlNode(nullptr, owner, static_cast<CXmlParser*>(nullptr)), cpName(nullptr), cpValue(nullptr) {
  ciNodeKind = KindAttribute;
}

CXmlAttribute::~CXmlAttribute() {
  freeText(cpName, InlineFirst);
  freeText(cpValue, InlineSecond);
}

const char* CXmlAttribute::name() const {
  VELKOR_ASSERT(cpName);
  return cpName;
}

const char* CXmlAttribute::nodeName() const { return name(); }

void CXmlAttribute::setName(const char* name) {
  char* lpOld = cpName;
  cpName = QoXmlStrdup(name);
  freeText(lpOld, InlineFirst);
  ciInline = static_cast<uint8_t>(ciInline & ~InlineFirst);
}

const char* CXmlAttribute::value() const {
  VELKOR_ASSERT(cpValue);
  return cpValue;
}

const char* CXmlAttribute::setValue(const char* text) {
  VELKOR_ASSERT_TEXT(text, "apToSet");
  // A null value is kept as an empty one, so that the attribute stays writable.
  char* lpOld = cpValue;
  cpValue = strdup(text ? text : "");
  freeText(lpOld, InlineSecond);
  ciInline = static_cast<uint8_t>(ciInline & ~InlineSecond);
  VELKOR_ASSERT(cpValue);
  return cpValue;
}

CXmlNode* CXmlAttribute::setOwnerElement(CXmlNode* element) {
  parentNode(element, false);
  VELKOR_ASSERT_TEXT(parentNode(), "parentNode()");
  return parentNode();
}

CXmlNode* CXmlAttribute::ownerElement() const {
  VELKOR_ASSERT_TEXT(parentNode(), "parentNode()");
  return parentNode();
}

void CXmlAttribute::addErrorMessage(const char* text) {
  CXmlNode* lpElement = ownerElement();
  if (lpElement) lpElement->addErrorMessage(text);
}

void CXmlAttribute::addWarningMessage(const char* text) {
  CXmlNode* lpElement = ownerElement();
  if (lpElement) lpElement->addWarningMessage(text);
}

XMLERR CXmlAttribute::parseFromString(const char* text, const char** end) {
  VELKOR_ASSERT(cpParser);
  VELKOR_ASSERT_TEXT(cpName == nullptr, "cpName == NULL");
  if (!cpParser || !text) {
    if (end) *end = text;
    return XMLERR_Error;
  }
  return CW3C::Attribute(text, end, this);
}

CXmlNode* CXmlAttribute::cloneNode(bool) const { return ownerDocument()->newAttribute(cpName, cpValue ? cpValue : ""); }

VELKORERR CXmlAttribute::dump(CBuffer* buffer, bool, int) const {
  CXmlWriter lWriter(buffer);
  lWriter.Put(cpName ? cpName : "");
  lWriter.Put("=\"", 2);
  lWriter.Text(cpValue, CXmlTextKind::Attribute, cpOwnerDocument && QoXmlIsWindows1252(cpOwnerDocument->encoding(nullptr)));
  lWriter.Put('"');
  return VELKORERR_Success;
}
