#include "CXmlElement.h"

#include <cstdio>
#include <vector>

#include "CBuffer.h"
#include "CW3C.h"
#include "CXmlAttribute.h"
#include "CXmlDocument.h"
#include "CXmlParser.h"
#include "CXmlText.h"
#include "CXmlTextNode.h"
#include "QoXMLUtil.h"

namespace {
using ChildLink = infiniteList<CXmlNode*>::element_t;
}

CXmlElement::CXmlElement(CXmlNode* parent, CXmlDocument* owner, CXmlParser* parser)
    : CXmlNode(parent, owner, parser), cpExtras(nullptr), cpName(nullptr), cpAttributes(nullptr), cpChildren(nullptr) {
  ciNodeKind = KindElement;
}

CXmlElement::CXmlElement(CXmlNode* parent, CXmlDocument* owner, const char* name)
    : CXmlNode(parent, owner, static_cast<CXmlParser*>(nullptr)),
      cpExtras(nullptr),
      cpName(QoXmlStrdup(name)),
      cpAttributes(nullptr),
      cpChildren(nullptr) {
  ciNodeKind = KindElement;
}

CXmlElement::~CXmlElement() {
  if (cpChildren) {
    // Descendants are deleted from a work list, each after its own children were taken from it:
    // a tree built through the API may be far deeper than the call stack allows.
    std::vector<CXmlNode*> lPending;
    auto lTake = [&lPending](infiniteListWithPtr<CXmlNode>* aList) {
      for (ChildLink* l = QoXmlHead(aList); l; l = l->next) lPending.push_back(l->value);
      while (aList->count()) aList->pop_front();
    };
    lTake(cpChildren);
    while (!lPending.empty()) {
      CXmlNode* lpNode = lPending.back();
      lPending.pop_back();
      if (lpNode->ciNodeKind == KindElement) {
        CXmlElement* lpElement = static_cast<CXmlElement*>(lpNode);
        if (lpElement->cpChildren) lTake(lpElement->cpChildren);
      }
      delete lpNode;
    }
    delete cpChildren;
  }
  free(cpName);
  delete cpAttributes;
  delete cpExtras;
}

CXmlElement::Extras* CXmlElement::extras() {
  if (!cpExtras) cpExtras = new Extras();
  return cpExtras;
}

infiniteListWithPtr<CXmlNode>* CXmlElement::children() const {
  if (!cpChildren) cpChildren = new infiniteListWithPtr<CXmlNode>();
  return cpChildren;
}

void CXmlElement::setName(const char* name) {
  char* lpOld = cpName;
  cpName = QoXmlStrdup(name);
  free(lpOld);
}

const char* CXmlElement::nodeName() const {
  VELKOR_ASSERT(cpName);
  return cpName;
}

infiniteListWithPtr<CXmlNode>* CXmlElement::childNodes() const { return children(); }

CXmlNode* CXmlElement::firstChild() const {
  ChildLink* l = QoXmlHead(cpChildren);
  return l ? l->value : nullptr;
}

CXmlNode* CXmlElement::lastChild() const { return cpChildren && cpChildren->count() ? cpChildren->back() : nullptr; }

bool CXmlElement::prepareInsertion(CXmlNode* node) {
  if (node->ciNodeKind == KindAttribute || node->ciNodeKind == KindDocument) {
    VELKOR_ASSERT_FAILED("node is an element, a text or a CDATA section");
    return false;
  }
  // Only an element with children can be an ancestor: appending a new node costs no walk.
  bool libMayBeAncestor = node == this;
  if (!libMayBeAncestor && node->ciNodeKind == KindElement) {
    CXmlElement* lpElement = static_cast<CXmlElement*>(node);
    if (lpElement->cpChildren && lpElement->cpChildren->count()) {
      for (const CXmlNode* lpAncestor = cpParentNode; lpAncestor && !libMayBeAncestor; lpAncestor = lpAncestor->cpParentNode) {
        libMayBeAncestor = lpAncestor == node;
      }
    }
  }
  if (libMayBeAncestor) {
    VELKOR_ASSERT_FAILED("node is neither this element nor one of its ancestors");
    return false;
  }
  if (CXmlNode* lpParent = node->parentNode()) {
    if (lpParent->ciNodeKind == KindElement) static_cast<CXmlElement*>(lpParent)->removeChild(node);
  }
  CXmlDocument* lpOwner = node->ownerDocument();
  if (lpOwner && lpOwner->cpDocumentElement == node) lpOwner->cpDocumentElement = nullptr;
  return true;
}

CXmlNode* CXmlElement::appendChild(CXmlNode* node) {
  VELKOR_ASSERT(node);
  if (!node || !prepareInsertion(node)) return nullptr;
  node->parentNode(this, false);
  children()->push_back(node);
  return node;
}

void CXmlElement::appendParsedChild(CXmlNode* node) {
  node->cpParentNode = this;
  children()->push_back(node);
}

CXmlNode* CXmlElement::insertBefore(CXmlNode* newNode, CXmlNode* refNode) {
  if (!refNode) return appendChild(newNode);
  VELKOR_ASSERT(newNode);
  if (!newNode) return nullptr;
  infiniteListWithPtr<CXmlNode>* lpChildren = children();
  auto it = lpChildren->begin();
  while (it != lpChildren->end() && *it != refNode) it++;
  if (it == lpChildren->end()) {
    VELKOR_ASSERT_FAILED("0");
    return nullptr;
  }
  if (newNode == refNode) return newNode;  // already in place
  if (!prepareInsertion(newNode)) return nullptr;
  // Unlinking newNode from this element may have invalidated the position: find it again.
  it = lpChildren->begin();
  while (*it != refNode) it++;
  newNode->parentNode(this, false);
  lpChildren->insert(it, newNode);
  return newNode;
}

CXmlNode* CXmlElement::removeChild(CXmlNode* node) {
  if (!node || !cpChildren || !QoXmlListUnlink(cpChildren, node)) return nullptr;
  node->parentNode(nullptr, true);
  return node;
}

infiniteListWithPtr<CXmlAttribute>* CXmlElement::attributes() {
  if (!cpAttributes) cpAttributes = new infiniteListWithPtr<CXmlAttribute>();
  return cpAttributes;
}

CXmlAttribute* CXmlElement::findAttribute(const char* name) const {
  for (auto* l = QoXmlHead(cpAttributes); l; l = l->next) {
    if (QoXmlEqualsIgnoreCase(l->value->cpName, name)) return l->value;
  }
  return nullptr;
}

const char* CXmlElement::getAttribute(const char* name) {
  CXmlAttribute* lpAttribute = findAttribute(name);
  return lpAttribute ? lpAttribute->cpValue : nullptr;
}

const char* CXmlElement::setAttribute(const char* name, const char* value) {
  CXmlAttribute* lpAttribute = findAttribute(name);
  if (lpAttribute) return lpAttribute->setValue(value);
  lpAttribute = ownerDocument()->createAttribute(name);
  attributes()->push_back(lpAttribute);
  return lpAttribute->setValue(value);
}

void CXmlElement::removeAttribute(const char* name) {
  CXmlAttribute* lpAttribute = findAttribute(name);
  if (!lpAttribute) return;
  QoXmlListUnlink(cpAttributes, lpAttribute);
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
  extras()->tagNameLists.push_back(lpList);
  return lpList;
}

void CXmlElement::collectElementsByTagName(const char* name, infiniteList<CXmlElement*>* list) { collect(name, list); }

void CXmlElement::collect(const char* name, infiniteList<CXmlElement*>* list) const {
  // Depth first with an explicit stack of positions, parent before its descendants.
  std::vector<ChildLink*> lStack;
  lStack.push_back(QoXmlHead(cpChildren));
  while (!lStack.empty()) {
    ChildLink* lpLink = lStack.back();
    if (!lpLink) {
      lStack.pop_back();
      continue;
    }
    lStack.back() = lpLink->next;
    if (lpLink->value->ciNodeKind != KindElement) continue;
    CXmlElement* lpElement = static_cast<CXmlElement*>(lpLink->value);
    if (!name || QoXmlEquals(lpElement->cpName, name)) list->push_back(lpElement);
    if (lpElement->cpChildren) lStack.push_back(QoXmlHead(lpElement->cpChildren));
  }
}

VELKORERR CXmlElement::releaseGetElementsByTagNameList(infiniteList<CXmlElement*>* list) {
  if (!list || !cpExtras || !QoXmlListUnlink(&cpExtras->tagNameLists, list)) return VELKORERR_Failure;
  delete list;
  return VELKORERR_Success;
}

void CXmlElement::addMessage(const char* type, const char* text) {
  CXmlParser* lpParser = GetParser();
  VELKOR_ASSERT_TEXT(lpParser, "cpParser");
  if (lpParser) {
    switch (lpParser->takeMessageSlot()) {
      case CXmlParser::MessageSlot::Full:
        return;
      case CXmlParser::MessageSlot::Last:
        type = "error";
        text = "too many messages";
        break;
      case CXmlParser::MessageSlot::Free:
        break;
    }
  }
  CXmlDocument* lpDocument = ownerDocument();
  if (!lpDocument) return;
  CXmlElement* lpMessage = lpDocument->createElement("message");
  lpMessage->setAttribute("type", type);
  char lLine[16];
  snprintf(lLine, sizeof(lLine), "%d", lpParser ? lpParser->ciLine : 0);
  lpMessage->setAttribute("line", lLine);
  lpMessage->appendChild(lpDocument->createTextNode(text));
  extras()->messages.push_back(lpMessage);
}

void CXmlElement::addErrorMessage(const char* text) { addMessage("error", text); }

void CXmlElement::addWarningMessage(const char* text) { addMessage("warning", text); }

XMLERR CXmlElement::parseFromString(const char* text, const char** end) {
  CXmlParser* lpParser = GetParser();
  VELKOR_ASSERT_TEXT(lpParser, "cpParser");
  if (!lpParser || !text) {
    if (end) *end = text;
    return XMLERR_Error;
  }
  return CW3C::element(text, end, this);
}

CXmlElement* CXmlElement::shallowCopy() const {
  VELKOR_ASSERT(cpName);
  CXmlElement* lpCopy = ownerDocument()->createElement(cpName);
  for (auto* l = QoXmlHead(cpAttributes); l; l = l->next) {
    lpCopy->attributes()->push_back(static_cast<CXmlAttribute*>(l->value->cloneNode(false)));
  }
  return lpCopy;
}

CXmlNode* CXmlElement::cloneNode(bool deep) const {
  CXmlElement* lpCopy = shallowCopy();
  if (!deep) return lpCopy;
  // Pairs of (next child to copy, copy that receives it), as a stack instead of recursion.
  std::vector<std::pair<ChildLink*, CXmlElement*>> lStack;
  lStack.emplace_back(QoXmlHead(cpChildren), lpCopy);
  while (!lStack.empty()) {
    ChildLink* lpLink = lStack.back().first;
    CXmlElement* lpTarget = lStack.back().second;
    if (!lpLink) {
      lStack.pop_back();
      continue;
    }
    lStack.back().first = lpLink->next;
    CXmlNode* lpChild = lpLink->value;
    if (lpChild->ciNodeKind == KindElement) {
      const CXmlElement* lpElement = static_cast<const CXmlElement*>(lpChild);
      CXmlElement* lpElementCopy = lpElement->shallowCopy();
      lpTarget->appendChild(lpElementCopy);
      if (lpElement->cpChildren) lStack.emplace_back(QoXmlHead(lpElement->cpChildren), lpElementCopy);
    } else {
      lpTarget->appendChild(lpChild->cloneNode(true));
    }
  }
  return lpCopy;
}

void CXmlElement::write(CXmlWriter* w, CBuffer* buffer, const CXmlElement* element, bool withMessages, int indent) {
  struct Frame {
    const CXmlElement* element;
    ChildLink* next;
    int indent;
    bool firstLine;
  };
  std::vector<Frame> lStack;
  const CXmlDocument* lpOwner = nullptr;
  bool libWindows1252 = false;
  auto lConvert = [&](const CXmlNode* aNode) {
    if (aNode->cpOwnerDocument != lpOwner) {
      lpOwner = aNode->cpOwnerDocument;
      libWindows1252 = lpOwner && QoXmlIsWindows1252(lpOwner->cpXmlEncoding);
    }
    return libWindows1252;
  };
  // Start tag; true when the element has content to write (a frame was pushed).
  auto lStart = [&](const CXmlElement* e, int aIndent) {
    VELKOR_ASSERT(e->cpName);
    const char* lpName = e->cpName ? e->cpName : "";
    w->Put('<');
    w->Put(lpName);
    for (auto* l = QoXmlHead(e->cpAttributes); l; l = l->next) {
      const CXmlAttribute* a = l->value;
      w->Put(' ');
      w->Put(a->cpName ? a->cpName : "");
      w->Put("=\"", 2);
      w->Text(a->cpValue, CXmlTextKind::Attribute, lConvert(a));
      w->Put('"');
    }
    const bool libHasMessages = withMessages && e->cpExtras && e->cpExtras->messages.count() > 0;
    if ((!e->cpChildren || e->cpChildren->count() == 0) && !libHasMessages) {
      w->Put("/>", 2);
      if (aIndent != -1) w->Put("\r\n", 2);
      return;
    }
    w->Put('>');
    lStack.push_back({e, QoXmlHead(e->cpChildren), aIndent, true});
  };
  lStart(element, indent);
  while (!lStack.empty()) {
    Frame& f = lStack.back();
    if (f.next) {
      const CXmlNode* lpChild = f.next->value;
      f.next = f.next->next;
      const int liChildIndent = f.indent == -1 ? -1 : f.indent + 1;
      switch (lpChild->ciNodeKind) {
        case KindElement:
          if (f.indent != -1) {
            if (f.firstLine) w->Put("\r\n", 2);
            f.firstLine = false;
            w->Spaces(2 * static_cast<size_t>(liChildIndent));
          }
          lStart(static_cast<const CXmlElement*>(lpChild), liChildIndent);  // f may move
          break;
        case KindText: {
          const CXmlTextNode* t = static_cast<const CXmlTextNode*>(lpChild);
          VELKOR_ASSERT_TEXT(t->cpszString, "cpszString");
          w->Text(t->cpszString, CXmlTextKind::Text, lConvert(t));
          break;
        }
        case KindCData: {
          const CDataSectionNode* c = static_cast<const CDataSectionNode*>(lpChild);
          VELKOR_ASSERT_TEXT(c->cpData, "cpData");
          w->Put("<![CDATA[", 9);
          w->Text(c->cpData, CXmlTextKind::CData, lConvert(c));
          w->Put("]]>", 3);
          break;
        }
        default:
          w->Sync();
          lpChild->dump(buffer, withMessages, liChildIndent);
          w->Reload();
          break;
      }
      continue;
    }
    const Frame lDone = f;
    lStack.pop_back();
    if (withMessages && lDone.element->cpExtras) {
      w->Sync();
      for (auto* l = QoXmlHead(&lDone.element->cpExtras->messages); l; l = l->next) l->value->dump(buffer, false, -1);
      w->Reload();
    }
    if (!lDone.firstLine && lDone.indent > 0) w->Spaces(2 * static_cast<size_t>(lDone.indent));
    w->Put("</", 2);
    w->Put(lDone.element->cpName ? lDone.element->cpName : "");
    w->Put('>');
    if (lDone.indent != -1) w->Put("\r\n", 2);
  }
}

VELKORERR CXmlElement::dump(CBuffer* buffer, bool withMessages, int indent) const {
  CXmlWriter lWriter(buffer);
  write(&lWriter, buffer, this, withMessages, indent);
  return VELKORERR_Success;
}
