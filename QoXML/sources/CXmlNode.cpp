/*
 * Supplies nodes with memory, text storage and parent links, plus defaults for nodes without
 * children. Operator new stores one word before the object, the arena or null for the heap, and
 * operator delete and arena() read it back to learn where the memory belongs. The ciInline bits do
 * the same for texts: inlineText and copyText update them, and freeText obeys them. Arena blocks
 * form a chain that the arena's destructor walks to free them.
 */
#include "CXmlNode.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "CXmlDocument.h"
#include "QoXMLArena.h"

CXmlDocument QoXMLDocument;

extern "C" const char* QoXML_GetVersion() { return "3.00.2203.148"; }

CXmlNode::CXmlNode(CXmlParser* parser) : cpParentNode(nullptr), cpOwnerDocument(nullptr), cpParser(parser) {}

CXmlNode::CXmlNode(CXmlNode* parent, CXmlDocument* apOwnerDocument, CXmlParser* parser)
    : cpParentNode(parent), cpOwnerDocument(apOwnerDocument), cpParser(parser) {
  VELKOR_ASSERT(apOwnerDocument);
}

CXmlNode::~CXmlNode() {}

namespace {
// The word before each node: its arena, or null for the heap.
constexpr size_t kHeader = sizeof(void*);
}  // namespace

void* CXmlNode::operator new(size_t size) { return operator new(size, nullptr, 0); }

// The caller gets the address just past the header word, with extra bytes left behind the object
// for inlineText. With 8-byte pointers, size 80 and extra 6 request 94 bytes and the object starts
// at byte 8.
void* CXmlNode::operator new(size_t size, CXmlArena* arena, size_t extra) {
  void* p = arena ? arena->Allocate(kHeader + size + extra) : malloc(kHeader + size + extra);
  if (!p) throw std::bad_alloc();
  *static_cast<CXmlArena**>(p) = arena;
  return static_cast<char*>(p) + kHeader;
}

void CXmlNode::operator delete(void* p) {
  if (!p) return;
  void* lpBlock = static_cast<char*>(p) - kHeader;
  // The word lies outside the object, so it is still readable after the destructor has run.
  CXmlArena* lpArena = *static_cast<CXmlArena**>(lpBlock);
  if (lpArena) {
    lpArena->Release();
  } else {
    free(lpBlock);
  }
}

// Called by the language when a constructor throws after the matching placement new.
void CXmlNode::operator delete(void* p, CXmlArena*, size_t) { operator delete(p); }

// The extra passed to operator new must cover offset + length + 1 bytes, the last one for the NUL.
char* CXmlNode::inlineText(size_t objectSize, size_t offset, const char* text, size_t length, uint8_t which) {
  char* lpText = reinterpret_cast<char*>(this) + objectSize + offset;
  memcpy(lpText, text, length);
  lpText[length] = 0;
  ciInline = static_cast<uint8_t>(ciInline | which);
  return lpText;
}

void CXmlNode::freeText(char* text, uint8_t which) const {
  if (!(ciInline & which)) free(text);
}

CXmlArena* CXmlNode::arena() const {
  return *reinterpret_cast<CXmlArena* const*>(reinterpret_cast<const char*>(this) - kHeader);
}

char* CXmlNode::copyText(const char* text, size_t length, uint8_t which) {
  // A document can be a static object such as QoXMLDocument, which has no header word in front of
  // it, so arena() must not be called on it.
  CXmlArena* lpArena = ciNodeKind == KindDocument ? nullptr : arena();
  char* lpText = static_cast<char*>(lpArena ? lpArena->AllocateText(length + 1) : malloc(length + 1));
  if (!lpText) return nullptr;
  memcpy(lpText, text, length);
  lpText[length] = 0;
  // The bit must follow the new text's storage: a stale one would make freeText leak a heap copy
  // or free arena memory.
  ciInline = static_cast<uint8_t>(lpArena ? ciInline | which : ciInline & ~which);
  return lpText;
}

CXmlArena::~CXmlArena() {
  while (cpBlocks) {
    // The first word of a block links to the one before it and must be read before the block is
    // freed.
    void* lpPrevious = *static_cast<void**>(cpBlocks);
    free(cpBlocks);
    cpBlocks = lpPrevious;
  }
}

bool CXmlArena::NewBlock(size_t size) {
  size_t liSize = ciNextBlock;
  // An oversized request gets a block of its own size: with ciNextBlock 4096 and 8-byte pointers,
  // size 5000 allocates 5008 bytes, and the next block size becomes 8192.
  if (liSize < size + sizeof(void*)) liSize = size + sizeof(void*);
  if (ciNextBlock < (1u << 20)) ciNextBlock *= 2;
  char* lpBlock = static_cast<char*>(malloc(liSize));
  if (!lpBlock) return false;
  *reinterpret_cast<void**>(lpBlock) = cpBlocks;
  cpBlocks = lpBlock;
  cpCursor = lpBlock + sizeof(void*);
  cpEnd = lpBlock + liSize;
  return true;
}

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
  // A node that already has a parent must first be detached with parentNode(nullptr, true).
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

// Only children are siblings: an attribute, a message or a node outside any element has none.
CXmlNode* CXmlNode::nextSibling() const {
  if (!cpParentNode || ciNodeKind == KindAttribute || cpParentNode->ciNodeKind != KindElement) return nullptr;
  return cpNextSibling;
}

CXmlNode* CXmlNode::previousSibling() const {
  if (!cpParentNode || ciNodeKind == KindAttribute || cpParentNode->ciNodeKind != KindElement) return nullptr;
  return cpPrevSibling;
}

CXmlDocument* CXmlNode::ownerDocument() const { return cpOwnerDocument; }
