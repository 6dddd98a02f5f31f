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

CXmlElement::CXmlElement(CXmlNode* parent, CXmlDocument* owner, CXmlParser* parser)
    : CXmlNode(parent, owner, parser),
      cpExtras(nullptr),
      cpName(nullptr),
      cpFirstChild(nullptr),
      cpLastChild(nullptr),
      cpFirstAttribute(nullptr),
      cpLastAttribute(nullptr),
      ciChildCount(0),
      ciAttributeCount(0) {
  ciNodeKind = KindElement;
}

CXmlElement::CXmlElement(CXmlNode* parent, CXmlDocument* owner, const char* name)
    : CXmlElement(parent, owner, static_cast<CXmlParser*>(nullptr)) {
  cpName = QoXmlStrdup(name);
}

CXmlElement::~CXmlElement() {
  // Descendants are deleted from a work list chained through their own links, each after its
  // children were spliced into the list: a tree built through the API may be far deeper than the
  // call stack allows.
  CXmlNode* lpPending = cpFirstChild;
  cpFirstChild = cpLastChild = nullptr;
  while (lpPending) {
    CXmlNode* lpNode = lpPending;
    lpPending = lpNode->cpNextSibling;
    if (lpNode->ciNodeKind == KindElement) {
      CXmlElement* lpElement = static_cast<CXmlElement*>(lpNode);
      if (lpElement->cpFirstChild) {
        lpElement->cpLastChild->cpNextSibling = lpPending;
        lpPending = lpElement->cpFirstChild;
        lpElement->cpFirstChild = lpElement->cpLastChild = nullptr;
      }
    }
    delete lpNode;
  }
  for (CXmlNode* lpAttribute = cpFirstAttribute; lpAttribute;) {
    CXmlNode* lpNext = lpAttribute->cpNextSibling;
    delete lpAttribute;
    lpAttribute = lpNext;
  }
  freeText(cpName, InlineFirst);
  delete cpExtras;
}

CXmlElement::Extras::~Extras() {
  // The views hold what the chains own.
  if (childView) {
    while (childView->count()) childView->pop_front();
    delete childView;
  }
  if (attributeView) {
    while (attributeView->count()) attributeView->pop_front();
    delete attributeView;
  }
}

CXmlElement::Extras* CXmlElement::extras() const {
  if (!cpExtras) cpExtras = new Extras();
  return cpExtras;
}

void CXmlElement::setName(const char* name) {
  char* lpOld = cpName;
  const uint8_t liWasInline = ciInline & InlineFirst;
  cpName = QoXmlStrdup(name);
  ciInline = static_cast<uint8_t>(ciInline & ~InlineFirst);
  if (!liWasInline) free(lpOld);
}

void CXmlElement::setNameBytes(const char* name, size_t length) {
  if (cpName) freeText(cpName, InlineFirst);
  cpName = copyText(name, length, InlineFirst);
}

const char* CXmlElement::nodeName() const {
  VELKOR_ASSERT(cpName);
  return cpName;
}

infiniteListWithPtr<CXmlNode>* CXmlElement::childNodes() const {
  Extras* lpExtras = extras();
  if (!lpExtras->childView) {
    lpExtras->childView = new infiniteListWithPtr<CXmlNode>();
    for (CXmlNode* n = cpFirstChild; n; n = n->cpNextSibling) lpExtras->childView->push_back(n);
  }
  return lpExtras->childView;
}

CXmlNode* CXmlElement::firstChild() const { return cpFirstChild; }

CXmlNode* CXmlElement::lastChild() const { return cpLastChild; }

bool CXmlElement::isChild(const CXmlNode* node) const {
  return node && node->cpParentNode == this && (node->ciInline & LinkedChild);
}

void CXmlElement::linkChild(CXmlNode* node, CXmlNode* before) {
  node->cpParentNode = this;
  node->ciInline = static_cast<uint8_t>(node->ciInline | LinkedChild);
  node->cpNextSibling = before;
  node->cpPrevSibling = before ? before->cpPrevSibling : cpLastChild;
  if (node->cpPrevSibling) {
    node->cpPrevSibling->cpNextSibling = node;
  } else {
    cpFirstChild = node;
  }
  if (before) {
    before->cpPrevSibling = node;
  } else {
    cpLastChild = node;
  }
  ciChildCount++;
  if (cpExtras && cpExtras->childView) {
    infiniteListWithPtr<CXmlNode>* lpView = cpExtras->childView;
    auto it = lpView->begin();
    while (before && it != lpView->end() && *it != before) it++;
    if (before && it != lpView->end()) {
      lpView->insert(it, node);
    } else {
      lpView->push_back(node);
    }
  }
}

void CXmlElement::unlinkChild(CXmlNode* node) {
  if (node->cpPrevSibling) {
    node->cpPrevSibling->cpNextSibling = node->cpNextSibling;
  } else {
    cpFirstChild = node->cpNextSibling;
  }
  if (node->cpNextSibling) {
    node->cpNextSibling->cpPrevSibling = node->cpPrevSibling;
  } else {
    cpLastChild = node->cpPrevSibling;
  }
  node->cpPrevSibling = node->cpNextSibling = nullptr;
  node->ciInline = static_cast<uint8_t>(node->ciInline & ~LinkedChild);
  ciChildCount--;
  if (cpExtras && cpExtras->childView) QoXmlListUnlink(cpExtras->childView, node);
}

void CXmlElement::linkAttribute(CXmlAttribute* attribute) {
  attribute->ciInline = static_cast<uint8_t>(attribute->ciInline | LinkedAttribute);
  attribute->cpNextSibling = nullptr;
  attribute->cpPrevSibling = cpLastAttribute;
  if (cpLastAttribute) {
    cpLastAttribute->cpNextSibling = attribute;
  } else {
    cpFirstAttribute = attribute;
  }
  cpLastAttribute = attribute;
  ciAttributeCount++;
  if (cpExtras && cpExtras->attributeView) cpExtras->attributeView->push_back(attribute);
}

void CXmlElement::unlinkAttribute(CXmlAttribute* attribute) {
  if (attribute->cpPrevSibling) {
    attribute->cpPrevSibling->cpNextSibling = attribute->cpNextSibling;
  } else {
    cpFirstAttribute = static_cast<CXmlAttribute*>(attribute->cpNextSibling);
  }
  if (attribute->cpNextSibling) {
    attribute->cpNextSibling->cpPrevSibling = attribute->cpPrevSibling;
  } else {
    cpLastAttribute = static_cast<CXmlAttribute*>(attribute->cpPrevSibling);
  }
  attribute->cpPrevSibling = attribute->cpNextSibling = nullptr;
  attribute->ciInline = static_cast<uint8_t>(attribute->ciInline & ~LinkedAttribute);
  ciAttributeCount--;
  if (cpExtras && cpExtras->attributeView) QoXmlListUnlink(cpExtras->attributeView, attribute);
}

bool CXmlElement::prepareInsertion(CXmlNode* node) {
  if (node->ciNodeKind == KindAttribute || node->ciNodeKind == KindDocument) {
    VELKOR_ASSERT_FAILED("node is an element, a text or a CDATA section");
    return false;
  }
  // Only an element with children can be an ancestor: appending a new node costs no walk.
  bool libMayBeAncestor = node == this;
  if (!libMayBeAncestor && node->ciNodeKind == KindElement && static_cast<CXmlElement*>(node)->cpFirstChild) {
    for (const CXmlNode* lpAncestor = cpParentNode; lpAncestor && !libMayBeAncestor; lpAncestor = lpAncestor->cpParentNode) {
      libMayBeAncestor = lpAncestor == node;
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
  linkChild(node, nullptr);
  return node;
}

void CXmlElement::appendParsedChild(CXmlNode* node) { linkChild(node, nullptr); }

CXmlNode* CXmlElement::insertBefore(CXmlNode* newNode, CXmlNode* refNode) {
  if (!refNode) return appendChild(newNode);
  VELKOR_ASSERT(newNode);
  if (!newNode) return nullptr;
  if (!isChild(refNode)) {
    VELKOR_ASSERT_FAILED("0");
    return nullptr;
  }
  if (newNode == refNode) return newNode;  // already in place
  if (!prepareInsertion(newNode)) return nullptr;
  newNode->parentNode(this, false);
  linkChild(newNode, refNode);
  return newNode;
}

CXmlNode* CXmlElement::removeChild(CXmlNode* node) {
  if (!isChild(node)) return nullptr;
  unlinkChild(node);
  node->parentNode(nullptr, true);
  return node;
}

infiniteListWithPtr<CXmlAttribute>* CXmlElement::attributes() {
  Extras* lpExtras = extras();
  if (!lpExtras->attributeView) {
    lpExtras->attributeView = new infiniteListWithPtr<CXmlAttribute>();
    for (CXmlNode* a = cpFirstAttribute; a; a = a->cpNextSibling) {
      lpExtras->attributeView->push_back(static_cast<CXmlAttribute*>(a));
    }
  }
  return lpExtras->attributeView;
}

CXmlAttribute* CXmlElement::findAttribute(const char* name) const {
  for (CXmlNode* a = cpFirstAttribute; a; a = a->cpNextSibling) {
    CXmlAttribute* lpAttribute = static_cast<CXmlAttribute*>(a);
    if (QoXmlEqualsIgnoreCase(lpAttribute->cpName, name)) return lpAttribute;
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
  VELKOR_ASSERT_TEXT(value, "apToSet");
  lpAttribute = ownerDocument()->newAttribute(name, value ? value : "");
  linkAttribute(lpAttribute);
  return lpAttribute->cpValue;
}

void CXmlElement::removeAttribute(const char* name) {
  CXmlAttribute* lpAttribute = findAttribute(name);
  if (!lpAttribute) return;
  unlinkAttribute(lpAttribute);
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
  // Depth first through the links (down to the first child, on to the next sibling, up to the
  // parent), parent before its descendants, without recursion.
  const CXmlNode* n = cpFirstChild;
  while (n) {
    if (n->ciNodeKind == KindElement) {
      const CXmlElement* e = static_cast<const CXmlElement*>(n);
      if (QoXmlEquals(e->cpName, name)) list->push_back(const_cast<CXmlElement*>(e));
      if (e->cpFirstChild) {
        n = e->cpFirstChild;
        continue;
      }
    }
    while (n != this && !n->cpNextSibling) n = n->cpParentNode;
    if (n == this) break;
    n = n->cpNextSibling;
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
  for (CXmlNode* a = cpFirstAttribute; a; a = a->cpNextSibling) {
    const CXmlAttribute* lpAttribute = static_cast<const CXmlAttribute*>(a);
    lpCopy->linkAttribute(ownerDocument()->newAttribute(lpAttribute->cpName, lpAttribute->cpValue ? lpAttribute->cpValue : ""));
  }
  return lpCopy;
}

CXmlNode* CXmlElement::cloneNode(bool deep) const {
  CXmlElement* lpCopy = shallowCopy();
  if (!deep) return lpCopy;
  // Walks the original through its links and keeps the copy of the current parent alongside.
  const CXmlNode* lpSource = cpFirstChild;
  CXmlElement* lpTarget = lpCopy;
  while (lpSource) {
    if (lpSource->ciNodeKind == KindElement) {
      const CXmlElement* lpElement = static_cast<const CXmlElement*>(lpSource);
      CXmlElement* lpElementCopy = lpElement->shallowCopy();
      lpTarget->appendChild(lpElementCopy);
      if (lpElement->cpFirstChild) {
        lpSource = lpElement->cpFirstChild;
        lpTarget = lpElementCopy;
        continue;
      }
    } else {
      lpTarget->appendChild(lpSource->cloneNode(true));
    }
    while (lpSource != this && !lpSource->cpNextSibling) {
      lpSource = lpSource->cpParentNode;
      lpTarget = static_cast<CXmlElement*>(lpTarget->cpParentNode);
    }
    if (lpSource == this) break;
    lpSource = lpSource->cpNextSibling;
  }
  return lpCopy;
}

void CXmlElement::write(CXmlWriter* w, CBuffer* buffer, const CXmlElement* element, bool withMessages, int indent) {
  struct Frame {
    const CXmlElement* element;
    const CXmlNode* next;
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
  // Start tag; a frame is pushed when the element has content to write.
  auto lStart = [&](const CXmlElement* e, int aIndent) {
    VELKOR_ASSERT(e->cpName);
    w->Put('<');
    w->Put(e->cpName ? e->cpName : "");
    for (const CXmlNode* n = e->cpFirstAttribute; n; n = n->cpNextSibling) {
      const CXmlAttribute* a = static_cast<const CXmlAttribute*>(n);
      w->Put(' ');
      w->Put(a->cpName ? a->cpName : "");
      w->Put("=\"", 2);
      w->Text(a->cpValue, CXmlTextKind::Attribute, lConvert(a));
      w->Put('"');
    }
    const bool libHasMessages = withMessages && e->cpExtras && e->cpExtras->messages.count() > 0;
    if (!e->cpFirstChild && !libHasMessages) {
      w->Put("/>", 2);
      if (aIndent != -1) w->Put("\r\n", 2);
      return;
    }
    w->Put('>');
    lStack.push_back({e, e->cpFirstChild, aIndent, true});
  };
  lStart(element, indent);
  while (!lStack.empty()) {
    Frame& f = lStack.back();
    if (f.next) {
      const CXmlNode* lpChild = f.next;
      f.next = lpChild->cpNextSibling;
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
