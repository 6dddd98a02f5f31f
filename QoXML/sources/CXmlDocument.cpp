#include "CXmlDocument.h"

#include "CBuffer.h"
#include "CW3C.h"
#include "CXmlText.h"
#include "CXmlAttribute.h"
#include "CXmlElement.h"
#include "CXmlTextNode.h"
#include "QoXMLUtil.h"

CXmlDocument::CXmlDocument() : CXmlDocument(static_cast<CXmlParser*>(nullptr)) {}

CXmlDocument::CXmlDocument(CXmlParser* parser)
    : CXmlNode(parser),
      cpTagNameLists(new infiniteListWithPtr<infiniteList<CXmlElement*>>()),
      cpDocumentElement(nullptr),
      cpXmlVersion(nullptr),
      cpXmlEncoding(nullptr),
      cpXmlStandalone(nullptr),
      cpProlog(new infiniteListWithPtr<CXmlNode>()),
      cpEpilog(new infiniteListWithPtr<CXmlNode>()) {}

CXmlDocument::~CXmlDocument() {
  delete cpDocumentElement;
  free(cpXmlVersion);
  free(cpXmlEncoding);
  free(cpXmlStandalone);
  delete cpProlog;
  delete cpEpilog;
  delete cpTagNameLists;
}

const char* CXmlDocument::nodeName() const { return "#document"; }

// Shared by the three declaration values: null reads, "" clears, anything else is copied.
static const char* SetDeclarationValue(char** field, const char* value) {
  if (!value) return *field;
  free(*field);
  *field = nullptr;
  if (!*value) return nullptr;
  *field = QoXmlStrdup(value);
  return *field;
}

const char* CXmlDocument::version(const char* value) { return SetDeclarationValue(&cpXmlVersion, value); }
const char* CXmlDocument::encoding(const char* value) { return SetDeclarationValue(&cpXmlEncoding, value); }
const char* CXmlDocument::standalone(const char* value) { return SetDeclarationValue(&cpXmlStandalone, value); }

CXmlElement* CXmlDocument::createElement(const char* name) { return new CXmlElement(nullptr, this, name); }

CXmlTextNode* CXmlDocument::createTextNode(const char* text) { return new CXmlTextNode(nullptr, this, text); }

CXmlAttribute* CXmlDocument::createAttribute(const char* name) { return new CXmlAttribute(nullptr, this, name); }

CDataSectionNode* CXmlDocument::createCDATASection(const char* data) {
  return new CDataSectionNode(nullptr, this, data);
}

CXmlElement* CXmlDocument::documentElement(CXmlElement* value) {
  if (!value || value == cpDocumentElement) return cpDocumentElement;
  // A root that is still some element's child would be owned twice: it moves here.
  if (CXmlElement* lpParent = dynamic_cast<CXmlElement*>(value->parentNode())) lpParent->removeChild(value);
  CXmlDocument* lpOldOwner = value->ownerDocument();
  if (lpOldOwner && lpOldOwner != this && lpOldOwner->cpDocumentElement == value) {
    lpOldOwner->cpDocumentElement = nullptr;
  }
  // The new root may be a descendant of the old one: take it out before the old tree goes.
  CXmlElement* lpOld = cpDocumentElement;
  cpDocumentElement = value;
  delete lpOld;
  if (value->ownerDocument() == &QoXMLDocument) {
    value->cpOwnerDocument = this;
  } else if (value->ownerDocument() != this) {
    LogSystem("CXmlDocument Exception: Set OwnerDocument failed because must call adoptNode() first. Or use QoXMLDocument.");
    VELKOR_ASSERT_FAILED("0");
  }
  return cpDocumentElement;
}

infiniteList<CXmlElement*>* CXmlDocument::getElementsByTagName(const char* name) {
  infiniteList<CXmlElement*>* lpList = new infiniteList<CXmlElement*>();
  if (cpDocumentElement) {
    if (QoXmlEquals(cpDocumentElement->cpName, name)) lpList->push_back(cpDocumentElement);
    cpDocumentElement->collectElementsByTagName(name, lpList);
  }
  cpTagNameLists->push_back(lpList);
  return lpList;
}

VELKORERR CXmlDocument::releaseGetElementsByTagNameList(infiniteList<CXmlElement*>* list) {
  if (!list || !QoXmlListUnlink(cpTagNameLists, list)) return VELKORERR_Failure;
  delete list;
  return VELKORERR_Success;
}

void CXmlDocument::setOwnerDeep(CXmlNode* node, CXmlDocument* owner) {
  node->cpOwnerDocument = owner;
  CXmlElement* lpElement = dynamic_cast<CXmlElement*>(node);
  if (!lpElement) return;
  for (auto it = lpElement->ciAttributes.begin(); it != lpElement->ciAttributes.end(); it++) (*it)->cpOwnerDocument = owner;
  for (auto it = lpElement->ciMessages.begin(); it != lpElement->ciMessages.end(); it++) setOwnerDeep(*it, owner);
  for (auto it = lpElement->cpChildren->begin(); it != lpElement->cpChildren->end(); it++) setOwnerDeep(*it, owner);
}

CXmlNode* CXmlDocument::adoptNode(CXmlNode* node) {
  if (!node) return nullptr;
  if (node->parentNode()) {
    CXmlElement* lpParentElement = dynamic_cast<CXmlElement*>(node->parentNode());
    VELKOR_ASSERT(lpParentElement);
    if (lpParentElement) lpParentElement->removeChild(node);
  }
  // The root of another document leaves it, or both documents would delete it.
  CXmlDocument* lpOldOwner = node->ownerDocument();
  if (lpOldOwner && lpOldOwner != this && lpOldOwner->cpDocumentElement == node) lpOldOwner->cpDocumentElement = nullptr;
  setOwnerDeep(node, this);
  return node;
}

CXmlElement* CXmlDocument::messageElement() {
  VELKOR_ASSERT(cpParser);
  if (!cpDocumentElement) {
    cpDocumentElement = createElement("noDocumentElementNodeError");
    cpDocumentElement->SetParser(cpParser);
  }
  return cpDocumentElement;
}

void CXmlDocument::addErrorMessage(const char* text) { messageElement()->addErrorMessage(text); }

void CXmlDocument::addWarningMessage(const char* text) { messageElement()->addWarningMessage(text); }

XMLERR CXmlDocument::parseFromString(const char* text, const char** end) {
  VELKOR_ASSERT(cpParser);
  VELKOR_ASSERT_TEXT(cpDocumentElement == nullptr, "cpDocumentElement==NULL");
  VELKOR_ASSERT_TEXT(cpXmlVersion == nullptr, "cpXmlVersion==NULL");
  VELKOR_ASSERT_TEXT(cpXmlEncoding == nullptr, "cpXmlEncoding==NULL");
  VELKOR_ASSERT_TEXT(cpXmlStandalone == nullptr, "cpXmlStandalone==NULL");
  if (end) *end = text;
  // Messages carry the parser's line: without a parser nothing is parsed.
  if (!cpParser || !text) return XMLERR_Error;
  return CW3C::document(text, end, this);
}

CXmlNode* CXmlDocument::cloneNode(bool deep) const {
  CXmlDocument* lpDocument = new CXmlDocument();
  lpDocument->version(cpXmlVersion);
  lpDocument->encoding(cpXmlEncoding);
  lpDocument->standalone(cpXmlStandalone);
  for (auto it = cpProlog->begin(); it != cpProlog->end(); it++) {
    CXmlNode* lpCopy = (*it)->cloneNode(deep);
    setOwnerDeep(lpCopy, lpDocument);
    lpDocument->cpProlog->push_back(lpCopy);
  }
  if (cpDocumentElement) {
    CXmlNode* lpCopy = cpDocumentElement->cloneNode(deep);
    lpDocument->cpDocumentElement = dynamic_cast<CXmlElement*>(lpCopy);
    VELKOR_ASSERT(lpDocument->cpDocumentElement);
    if (lpDocument->cpDocumentElement) {
      setOwnerDeep(lpCopy, lpDocument);
    } else {
      delete lpCopy;
    }
  }
  for (auto it = cpEpilog->begin(); it != cpEpilog->end(); it++) {
    CXmlNode* lpCopy = (*it)->cloneNode(deep);
    setOwnerDeep(lpCopy, lpDocument);
    lpDocument->cpEpilog->push_back(lpCopy);
  }
  return lpDocument;
}

VELKORERR CXmlDocument::dump(CBuffer* buffer, bool withMessages, int indent) const {
  VELKOR_ASSERT(cpDocumentElement);
  if (cpXmlVersion || cpXmlEncoding || cpXmlStandalone) {
    QoXmlAppend(buffer, "<?xml ", 1024);
    if (cpXmlVersion) {
      QoXmlAppend(buffer, "version=\"", 1024);
      QoXmlAppend(buffer, cpXmlVersion, 1024);
      QoXmlAppend(buffer, "\" ", 1024);
    }
    if (cpXmlEncoding) {
      QoXmlAppend(buffer, "encoding=\"", 1024);
      QoXmlAppend(buffer, cpXmlEncoding, 1024);
      QoXmlAppend(buffer, "\" ", 1024);
    }
    if (cpXmlStandalone) {
      QoXmlAppend(buffer, "standalone=\"", 1024);
      QoXmlAppend(buffer, cpXmlStandalone, 1024);
      QoXmlAppend(buffer, "\" ", 1024);
    }
    QoXmlAppend(buffer, "?>", 1024);
    if (indent != -1) QoXmlAppend(buffer, "\r\n", 1024);
  }
  for (auto it = cpProlog->begin(); it != cpProlog->end(); it++) (*it)->dump(buffer, withMessages, -1);
  VELKORERR lResult = VELKORERR_Failure;
  if (cpDocumentElement) lResult = cpDocumentElement->dump(buffer, withMessages, indent);
  for (auto it = cpEpilog->begin(); it != cpEpilog->end(); it++) (*it)->dump(buffer, withMessages, -1);
  return lResult;
}
