#include "CXmlElement.h"

#include <cstdio>
#include <string>

#include "CBuffer.h"
#include "CW3C.h"
#include "CXmlText.h"
#include "CXmlAttribute.h"
#include "CXmlDocument.h"
#include "CXmlParser.h"
#include "CXmlTextNode.h"
#include "QoXMLUtil.h"

CXmlElement::CXmlElement(CXmlNode* parent, CXmlDocument* owner, CXmlParser* parser)
    : CXmlNode(parent, owner, parser),
      cpTagNameLists(new infiniteListWithPtr<infiniteList<CXmlElement*>>()),
      cpName(nullptr),
      cpChildren(new infiniteListWithPtr<CXmlNode>()) {}

CXmlElement::CXmlElement(CXmlNode* parent, CXmlDocument* owner, const char* name)
    : CXmlNode(parent, owner, static_cast<CXmlParser*>(nullptr)),
      cpTagNameLists(new infiniteListWithPtr<infiniteList<CXmlElement*>>()),
      cpName(QoXmlStrdup(name)),
      cpChildren(new infiniteListWithPtr<CXmlNode>()) {}

CXmlElement::~CXmlElement() {
  delete cpChildren;
  free(cpName);
  delete cpTagNameLists;
  ciAttributes.deleteAll();
  ciMessages.deleteAll();
}

void CXmlElement::setName(const char* name) {
  free(cpName);
  cpName = QoXmlStrdup(name);
}

const char* CXmlElement::nodeName() const {
  VELKOR_ASSERT(cpName);
  return cpName;
}

infiniteListWithPtr<CXmlNode>* CXmlElement::childNodes() const { return cpChildren; }

CXmlNode* CXmlElement::firstChild() const { return cpChildren->count() ? cpChildren->front() : nullptr; }

CXmlNode* CXmlElement::lastChild() const { return cpChildren->count() ? cpChildren->back() : nullptr; }

bool CXmlElement::prepareInsertion(CXmlNode* node) {
  for (const CXmlNode* lpAncestor = this; lpAncestor; lpAncestor = lpAncestor->parentNode()) {
    if (lpAncestor == node) {
      VELKOR_ASSERT_FAILED("node is neither this element nor one of its ancestors");
      return false;
    }
  }
  if (CXmlNode* lpParent = node->parentNode()) {
    CXmlElement* lpParentElement = dynamic_cast<CXmlElement*>(lpParent);
    if (lpParentElement) lpParentElement->removeChild(node);
  }
  CXmlDocument* lpOwner = node->ownerDocument();
  if (lpOwner && lpOwner->cpDocumentElement == node) lpOwner->cpDocumentElement = nullptr;
  return true;
}

CXmlNode* CXmlElement::appendChild(CXmlNode* node) {
  VELKOR_ASSERT(node);
  if (!node || !prepareInsertion(node)) return nullptr;
  node->parentNode(this, false);
  cpChildren->push_back(node);
  return node;
}

void CXmlElement::appendParsedChild(CXmlNode* node) {
  node->cpParentNode = this;
  cpChildren->push_back(node);
}

CXmlNode* CXmlElement::insertBefore(CXmlNode* newNode, CXmlNode* refNode) {
  if (!refNode) return appendChild(newNode);
  VELKOR_ASSERT(newNode);
  if (!newNode) return nullptr;
  auto it = cpChildren->begin();
  while (it != cpChildren->end() && *it != refNode) it++;
  if (it == cpChildren->end()) {
    VELKOR_ASSERT_FAILED("0");
    return nullptr;
  }
  if (newNode == refNode) return newNode;  // already in place
  if (!prepareInsertion(newNode)) return nullptr;
  // Unlinking newNode from this element may have invalidated the position: find it again.
  it = cpChildren->begin();
  while (*it != refNode) it++;
  newNode->parentNode(this, false);
  cpChildren->insert(it, newNode);
  return newNode;
}

CXmlNode* CXmlElement::removeChild(CXmlNode* node) {
  if (!node || !QoXmlListUnlink(cpChildren, node)) return nullptr;
  node->parentNode(nullptr, true);
  return node;
}

infiniteListWithPtr<CXmlAttribute>* CXmlElement::attributes() { return &ciAttributes; }

infiniteListWithPtr<CXmlAttribute>::iterator CXmlElement::findAttribute(const char* name) {
  auto it = ciAttributes.begin();
  while (it != ciAttributes.end() && !QoXmlEqualsIgnoreCase((*it)->cpName, name)) it++;
  return it;
}

const char* CXmlElement::getAttribute(const char* name) {
  auto it = findAttribute(name);
  return it != ciAttributes.end() ? (*it)->cpValue : nullptr;
}

const char* CXmlElement::setAttribute(const char* name, const char* value) {
  auto it = findAttribute(name);
  if (it != ciAttributes.end()) return (*it)->setValue(value);
  CXmlAttribute* lpAttribute = ownerDocument()->createAttribute(name);
  ciAttributes.push_back(lpAttribute);
  return lpAttribute->setValue(value);
}

void CXmlElement::removeAttribute(const char* name) {
  auto it = findAttribute(name);
  if (it == ciAttributes.end()) return;
  CXmlAttribute* lpAttribute = *it;
  ciAttributes.erase(it);
  delete lpAttribute;
}

void* CXmlElement::placeholder1(void*) {
  VELKOR_ASSERT_FAILED("0");
  return nullptr;
}

void* CXmlElement::placeholder2(void*) {
  VELKOR_ASSERT_FAILED("0");
  return nullptr;
}

void* CXmlElement::placeholder3(void*) {
  VELKOR_ASSERT_FAILED("0");
  return nullptr;
}

infiniteList<CXmlElement*>* CXmlElement::getElementsByTagName(const char* name) {
  infiniteList<CXmlElement*>* lpList = new infiniteList<CXmlElement*>();
  collectElementsByTagName(name, lpList);
  cpTagNameLists->push_back(lpList);
  return lpList;
}

void CXmlElement::collectElementsByTagName(const char* name, infiniteList<CXmlElement*>* list) {
  for (auto it = cpChildren->begin(); it != cpChildren->end(); it++) {
    CXmlElement* lpElement = dynamic_cast<CXmlElement*>(*it);
    if (!lpElement) continue;
    if (QoXmlEquals(lpElement->cpName, name)) list->push_back(lpElement);
    lpElement->collectElementsByTagName(name, list);
  }
}

VELKORERR CXmlElement::releaseGetElementsByTagNameList(infiniteList<CXmlElement*>* list) {
  if (!list || !QoXmlListUnlink(cpTagNameLists, list)) return VELKORERR_Failure;
  delete list;
  return VELKORERR_Success;
}

void CXmlElement::addMessage(const char* type, const char* text) {
  VELKOR_ASSERT(cpParser);
  if (cpParser && !cpParser->takeMessageSlot()) return;
  CXmlDocument* lpDocument = ownerDocument();
  if (!lpDocument) return;
  CXmlElement* lpMessage = lpDocument->createElement("message");
  lpMessage->setAttribute("type", type);
  char lLine[16];
  snprintf(lLine, sizeof(lLine), "%d", cpParser ? cpParser->ciLine : 0);
  lpMessage->setAttribute("line", lLine);
  lpMessage->appendChild(lpDocument->createTextNode(text));
  ciMessages.push_back(lpMessage);
}

void CXmlElement::addErrorMessage(const char* text) { addMessage("error", text); }

void CXmlElement::addWarningMessage(const char* text) { addMessage("warning", text); }

XMLERR CXmlElement::parseFromString(const char* text, const char** end) {
  VELKOR_ASSERT(cpParser);
  if (!cpParser || !text) {
    if (end) *end = text;
    return XMLERR_Error;
  }
  return CW3C::element(text, end, this);
}

CXmlNode* CXmlElement::cloneNode(bool deep) const {
  VELKOR_ASSERT(cpName);
  CXmlElement* lpCopy = ownerDocument()->createElement(cpName);
  for (auto it = ciAttributes.begin(); it != ciAttributes.end(); it++) {
    lpCopy->ciAttributes.push_back(static_cast<CXmlAttribute*>((*it)->cloneNode(deep)));
  }
  if (deep) {
    for (auto it = cpChildren->begin(); it != cpChildren->end(); it++) lpCopy->appendChild((*it)->cloneNode(true));
  }
  return lpCopy;
}

VELKORERR CXmlElement::dump(CBuffer* buffer, bool withMessages, int indent) const {
  VELKOR_ASSERT(cpName);
  const char* lpName = cpName ? cpName : "";
  QoXmlAppend(buffer, "<", 1024);
  QoXmlAppend(buffer, lpName, 1024);
  for (auto it = ciAttributes.begin(); it != ciAttributes.end(); it++) {
    QoXmlAppend(buffer, " ", 1024);
    (*it)->dump(buffer, true, -1);
  }
  bool libHasMessages = withMessages && ciMessages.count() > 0;
  if (cpChildren->count() == 0 && !libHasMessages) {
    QoXmlAppend(buffer, "/>", 1024);
  } else {
    QoXmlAppend(buffer, ">", 1024);
    bool libFirstLine = true;
    const int liChildIndent = indent == -1 ? -1 : indent + 1;
    for (auto it = cpChildren->begin(); it != cpChildren->end(); it++) {
      CXmlNode* lpChild = *it;
      if (indent != -1 && dynamic_cast<CXmlElement*>(lpChild)) {
        if (libFirstLine) QoXmlAppend(buffer, "\r\n", 1024);
        libFirstLine = false;
        for (int i = 0; i < liChildIndent; i++) QoXmlAppend(buffer, "  ", 1024);
      }
      lpChild->dump(buffer, withMessages, liChildIndent);
    }
    if (withMessages) {
      for (auto it = ciMessages.begin(); it != ciMessages.end(); it++) (*it)->dump(buffer, false, -1);
    }
    if (!libFirstLine && indent > 0) {
      for (int i = 0; i < indent; i++) QoXmlAppend(buffer, "  ", 1024);
    }
    QoXmlAppend(buffer, "</", 1024);
    QoXmlAppend(buffer, lpName, 1024);
    QoXmlAppend(buffer, ">", 1024);
  }
  if (indent != -1) QoXmlAppend(buffer, "\r\n", 1024);
  return VELKORERR_Success;
}
