#include "CXmlNode.h"

#include "CXmlDocument.h"

CXmlDocument QoXMLDocument;

extern "C" const char* QoXML_GetVersion() { return "3.00.2203.148"; }

CXmlNode::CXmlNode(CXmlParser* parser) : cpParentNode(nullptr), cpOwnerDocument(nullptr), cpParser(parser) {}

CXmlNode::CXmlNode(CXmlNode* parent, CXmlDocument* apOwnerDocument, CXmlParser* parser)
    : cpParentNode(parent), cpOwnerDocument(apOwnerDocument), cpParser(parser) {
  VELKOR_ASSERT(apOwnerDocument);
}

CXmlNode::~CXmlNode() {}

// A node that left its parser's document (or whose document left the parser) has no parser any more.
CXmlParser* CXmlNode::GetParser() {
  if (cpOwnerDocument && cpOwnerDocument->cpParser != cpParser) return nullptr;
  return cpParser;
}

CXmlParser* CXmlNode::SetParser(CXmlParser* parser) {
  cpParser = parser;
  return cpParser;
}

void CXmlNode::setName(const char*) { VELKOR_ASSERT_FAILED("0"); }

CXmlNode* CXmlNode::parentNode(CXmlNode* apToSet, bool aibForceNULL) {
  if (!apToSet) {
    VELKOR_ASSERT_TEXT(apToSet || aibForceNULL, "apToSet||aibForceNULL");
    cpParentNode = nullptr;
    return nullptr;
  }
  VELKOR_ASSERT(!aibForceNULL);
  VELKOR_ASSERT_TEXT(cpParentNode == nullptr, "cpParentNode==NULL");
  CXmlDocument* lpNewOwner = apToSet->ownerDocument();
  if (ownerDocument() != lpNewOwner) {
    if (ownerDocument() != &QoXMLDocument) {
      LogSystem("CXmlNode Exception: Set parentNode failed because must call adoptNode() first. Or use QoXMLDocument.");
      VELKOR_ASSERT_FAILED("0");
    }
    // Linked all the same: the whole subtree follows, so that nothing in the tree depends on the
    // old document staying alive (its encoding is read when the text is written).
    if (lpNewOwner) CXmlDocument::setOwnerDeep(this, lpNewOwner);
  }
  cpParentNode = apToSet;
  return apToSet;
}

CXmlNode* CXmlNode::parentNode() const { return cpParentNode; }

CXmlNode* CXmlNode::insertBefore(CXmlNode*, CXmlNode*) {
  VELKOR_ASSERT_FAILED("0");
  return nullptr;
}

infiniteListWithPtr<CXmlNode>* CXmlNode::childNodes() const { return nullptr; }
CXmlNode* CXmlNode::firstChild() const { return nullptr; }
CXmlNode* CXmlNode::lastChild() const { return nullptr; }

CXmlNode* CXmlNode::nextSibling() const {
  CXmlNode* lpParent = parentNode();
  if (!lpParent) return nullptr;
  infiniteListWithPtr<CXmlNode>* lpList = lpParent->childNodes();
  if (!lpList) return nullptr;
  for (auto it = lpList->begin(); it != lpList->end(); it++) {
    if (*it == this) {
      it++;
      return it == lpList->end() ? nullptr : *it;
    }
  }
  return nullptr;
}

CXmlNode* CXmlNode::previousSibling() const {
  CXmlNode* lpParent = parentNode();
  if (!lpParent) return nullptr;
  infiniteListWithPtr<CXmlNode>* lpList = lpParent->childNodes();
  if (!lpList) return nullptr;
  CXmlNode* lpPrevious = nullptr;
  for (auto it = lpList->begin(); it != lpList->end(); it++) {
    if (*it == this) return lpPrevious;
    lpPrevious = *it;
  }
  return nullptr;
}

CXmlDocument* CXmlNode::ownerDocument() const { return cpOwnerDocument; }
