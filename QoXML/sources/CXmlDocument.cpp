#include "CXmlDocument.h"

#include "CBuffer.h"
#include "CW3C.h"
#include "CXmlText.h"
#include "CXmlAttribute.h"
#include "CXmlElement.h"
#include "CXmlTextNode.h"
#include "QoXMLArena.h"
#include "QoXMLUtil.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QOXML_HAS_ASAN 1
#endif
#endif
#ifndef QOXML_HAS_ASAN
#define QOXML_HAS_ASAN 0
#endif

#include <vector>

CXmlDocument::CXmlDocument() : CXmlDocument(static_cast<CXmlParser*>(nullptr)) {}

CXmlDocument::CXmlDocument(CXmlParser* parser)
    : CXmlNode(parser),
      cpTagNameLists(new infiniteListWithPtr<infiniteList<CXmlElement*>>()),
      cpDocumentElement(nullptr),
      cpXmlVersion(nullptr),
      cpXmlEncoding(nullptr),
      cpXmlStandalone(nullptr),
      cpProlog(new infiniteListWithPtr<CXmlNode>()),
      cpEpilog(new infiniteListWithPtr<CXmlNode>()),
      cpArena(nullptr) {
  ciNodeKind = KindDocument;
  // The neutral document lives as long as the process: its nodes go to the heap so that the
  // memory of those deleted comes back. The sanitizers check nodes one by one on the heap too.
#if !defined(__SANITIZE_ADDRESS__) && !QOXML_HAS_ASAN
  if (this != &QoXMLDocument) cpArena = new CXmlArena();
#endif
}

CXmlDocument::~CXmlDocument() {
  delete cpDocumentElement;
  free(cpXmlVersion);
  free(cpXmlEncoding);
  free(cpXmlStandalone);
  delete cpProlog;
  delete cpEpilog;
  delete cpTagNameLists;
  if (cpArena) cpArena->Release();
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

CXmlElement* CXmlDocument::createElement(const char* name) {
  const size_t liLength = name ? strlen(name) : 0;
  CXmlElement* lpElement = new (cpArena, liLength + 1) CXmlElement(nullptr, this, static_cast<CXmlParser*>(nullptr));
  if (name) lpElement->cpName = lpElement->inlineText(sizeof(CXmlElement), 0, name, liLength, InlineFirst);
  return lpElement;
}

CXmlTextNode* CXmlDocument::createTextNode(const char* text) {
  const size_t liLength = text ? strlen(text) : 0;
  CXmlTextNode* lpText = new (cpArena, liLength + 1) CXmlTextNode(nullptr, this, static_cast<CXmlParser*>(nullptr));
  if (text) lpText->cpszString = lpText->inlineText(sizeof(CXmlTextNode), 0, text, liLength, InlineFirst);
  return lpText;
}

CXmlAttribute* CXmlDocument::createAttribute(const char* name) { return newAttribute(name, ""); }

CXmlAttribute* CXmlDocument::newAttribute(const char* name, const char* value) {
  const size_t liName = name ? strlen(name) : 0, liValue = strlen(value);
  CXmlAttribute* lpAttribute = new (cpArena, liName + liValue + 2) CXmlAttribute(this);
  if (name) lpAttribute->cpName = lpAttribute->inlineText(sizeof(CXmlAttribute), 0, name, liName, InlineFirst);
  lpAttribute->cpValue = lpAttribute->inlineText(sizeof(CXmlAttribute), liName + 1, value, liValue, InlineSecond);
  return lpAttribute;
}

CDataSectionNode* CXmlDocument::createCDATASection(const char* data) {
  const size_t liLength = data ? strlen(data) : 0;
  CDataSectionNode* lpSection = new (cpArena, liLength + 1) CDataSectionNode(nullptr, this, static_cast<CXmlParser*>(nullptr));
  if (data) lpSection->cpData = lpSection->inlineText(sizeof(CDataSectionNode), 0, data, liLength, InlineFirst);
  return lpSection;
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
  if (value->ownerDocument() != this) {
    if (value->ownerDocument() != &QoXMLDocument) {
      LogSystem("CXmlDocument Exception: Set OwnerDocument failed because must call adoptNode() first. Or use QoXMLDocument.");
      VELKOR_ASSERT_FAILED("0");
    }
    // The root stays all the same: its whole subtree must not depend on the old document any more.
    setOwnerDeep(value, this);
  }
  return cpDocumentElement;
}

infiniteList<CXmlElement*>* CXmlDocument::getElementsByTagName(const char* name) {
  infiniteList<CXmlElement*>* lpList = new infiniteList<CXmlElement*>();
  if (cpDocumentElement) {
    if (QoXmlEquals(cpDocumentElement->cpName, name)) lpList->push_back(cpDocumentElement);
    cpDocumentElement->collect(name, lpList);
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
  CXmlParser* lpParser = owner ? owner->cpParser : nullptr;
  std::vector<CXmlNode*> lPending(1, node);
  while (!lPending.empty()) {
    CXmlNode* lpNode = lPending.back();
    lPending.pop_back();
    lpNode->cpOwnerDocument = owner;
    lpNode->cpParser = lpParser;
    if (lpNode->ciNodeKind != KindElement) continue;
    CXmlElement* lpElement = static_cast<CXmlElement*>(lpNode);
    for (CXmlNode* a = lpElement->cpFirstAttribute; a; a = a->cpNextSibling) {
      a->cpOwnerDocument = owner;
      a->cpParser = lpParser;
    }
    if (lpElement->cpExtras) {
      for (auto* l = QoXmlHead(&lpElement->cpExtras->messages); l; l = l->next) lPending.push_back(l->value);
    }
    for (CXmlNode* c = lpElement->cpFirstChild; c; c = c->cpNextSibling) lPending.push_back(c);
  }
}

void CXmlDocument::detachParser() {
  cpParser = nullptr;
  for (auto* l = QoXmlHead(cpProlog); l; l = l->next) setOwnerDeep(l->value, this);
  if (cpDocumentElement) setOwnerDeep(cpDocumentElement, this);
  for (auto* l = QoXmlHead(cpEpilog); l; l = l->next) setOwnerDeep(l->value, this);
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
  CXmlWriter lWriter(buffer);
  if (cpXmlVersion || cpXmlEncoding || cpXmlStandalone) {
    lWriter.Put("<?xml ", 6);
    const struct {
      const char* name;
      const char* value;
    } lValues[] = {{"version=\"", cpXmlVersion}, {"encoding=\"", cpXmlEncoding}, {"standalone=\"", cpXmlStandalone}};
    for (const auto& v : lValues) {
      if (!v.value) continue;
      lWriter.Put(v.name);
      lWriter.Put(v.value);
      lWriter.Put("\" ", 2);
    }
    lWriter.Put("?>", 2);
    if (indent != -1) lWriter.Put("\r\n", 2);
  }
  // Comments, instructions and white space around the root are kept as text nodes; they are
  // written as the markup they are (escaped, no reader would take them before the root).
  const bool libWindows1252 = QoXmlIsWindows1252(cpXmlEncoding);
  auto lMisc = [&](infiniteListWithPtr<CXmlNode>* aList) {
    for (auto* l = QoXmlHead(aList); l; l = l->next) {
      CXmlNode* lpNode = l->value;
      if (lpNode->ciNodeKind == KindText && IsMarkup(static_cast<CXmlTextNode*>(lpNode)->cpszString)) {
        lWriter.Text(static_cast<CXmlTextNode*>(lpNode)->cpszString, CXmlTextKind::Markup, libWindows1252);
      } else {
        lWriter.Sync();
        lpNode->dump(buffer, withMessages, -1);
        lWriter.Reload();
      }
    }
  };
  lMisc(cpProlog);
  VELKORERR lResult = VELKORERR_Failure;
  if (cpDocumentElement) {
    CXmlElement::write(&lWriter, buffer, cpDocumentElement, withMessages, indent);
    lResult = VELKORERR_Success;
  }
  lMisc(cpEpilog);
  lWriter.Sync();
  return lWriter.Result() == VELKORERR_Success ? lResult : VELKORERR_Failure;
}

bool CXmlDocument::IsMarkup(const char* text) {
  if (!text) return false;
  const size_t liLength = strlen(text);
  auto lEndsWith = [&](const char* aEnd) {
    const size_t n = strlen(aEnd);
    return liLength >= n && memcmp(text + liLength - n, aEnd, n) == 0;
  };
  if (strncmp(text, "<!--", 4) == 0) {
    // A reader refuses "--" inside a comment: such a piece stays escaped text.
    const char* lpDashes = strstr(text + 4, "--");
    return liLength >= 7 && lEndsWith("-->") && lpDashes == text + liLength - 3;
  }
  if (strncmp(text, "<?", 2) == 0) return liLength >= 4 && lEndsWith("?>");
  for (const char* p = text; *p; p++) {
    if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') return false;
  }
  return true;
}
