// XML object model: the parse-message interface and the node base with its tree links.
#pragma once

#include <cstddef>
#include <cstdint>

#include "VelkorLog.h"
#include "infiniteList.h"

class CBuffer;
class CXmlParser;
class CXmlDocument;
class CXmlElement;
class CW3C;
class CXmlArena;

// Result of every parse operation.
enum XMLERR : int32_t {
  XMLERR_Error = -2,
  XMLERR_NotMatched = -1,
  XMLERR_Ok = 0,
  XMLERR_Warning = 1,
};

// Receives the messages of a parse and gives access to the parser's line counter.
class CXmlParseContext {
 public:
  virtual void addErrorMessage(const char* text) = 0;
  virtual void addWarningMessage(const char* text) = 0;
  virtual CXmlParser* GetParser() = 0;
};

class CXmlNode : public CXmlParseContext {
  friend class CXmlDocument;
  friend class CXmlElement;
  friend class CW3C;
  friend class CXmlParser;

 public:
  void addErrorMessage(const char* text) override = 0;
  void addWarningMessage(const char* text) override = 0;

 protected:
  CXmlParser* GetParser() override;
  virtual CXmlParser* SetParser(CXmlParser* parser);

 public:
  virtual ~CXmlNode();
  // Nodes live in their document's arena (documents themselves and the nodes of the neutral
  // document on the heap); a word before each node tells which. Plain new uses the heap.
  static void* operator new(size_t size);
  static void* operator new(size_t size, CXmlArena* arena, size_t extra);
  static void operator delete(void* p);
  static void operator delete(void* p, CXmlArena* arena, size_t extra);

  virtual XMLERR parseFromString(const char* text, const char** end) = 0;
  virtual VELKORERR dump(CBuffer* buffer, bool withMessages, int indent) const = 0;
  virtual void setName(const char* name);
  virtual const char* nodeName() const = 0;
  virtual CXmlNode* parentNode(CXmlNode* apToSet, bool aibForceNULL);
  virtual CXmlNode* parentNode() const;
  virtual CXmlNode* cloneNode(bool deep) const = 0;
  virtual CXmlNode* insertBefore(CXmlNode* newNode, CXmlNode* refNode);
  virtual infiniteListWithPtr<CXmlNode>* childNodes() const;
  virtual CXmlNode* firstChild() const;
  virtual CXmlNode* lastChild() const;
  virtual CXmlNode* nextSibling() const;
  virtual CXmlNode* previousSibling() const;
  virtual CXmlDocument* ownerDocument() const;

 protected:
  explicit CXmlNode(CXmlParser* parser);
  CXmlNode(CXmlNode* parent, CXmlDocument* apOwnerDocument, CXmlParser* parser);

  // The concrete class, told without a dynamic cast on the paths that visit every node.
  enum NodeKind : uint8_t { KindOther, KindDocument, KindElement, KindAttribute, KindText, KindCData };

  CXmlNode* cpParentNode;
  CXmlDocument* cpOwnerDocument;
  CXmlParser* cpParser;
  NodeKind ciNodeKind = KindOther;
  // Which texts of the node sit in its own allocation (not to be freed on their own).
  // LinkedChild and LinkedAttribute tell that the node is in its parent's chain of children or attributes.
  enum : uint8_t { InlineFirst = 1, InlineSecond = 2, LinkedChild = 4, LinkedAttribute = 8 };
  uint8_t ciInline = 0;
  // Links among the children (or attributes) of the parent element.
  CXmlNode* cpPrevSibling = nullptr;
  CXmlNode* cpNextSibling = nullptr;

  // Copies text behind the object of objectSize bytes (allocated with room for it) and marks it.
  char* inlineText(size_t objectSize, size_t offset, const char* text, size_t length, uint8_t which);
  // Frees a text unless it sits in the node (or in the node's arena).
  void freeText(char* text, uint8_t which) const;
  // A copy of length bytes of text (and a NUL) for the node: in the node's arena when it has one
  // (marked as not to be freed), else on the heap (marked as to be freed).
  char* copyText(const char* text, size_t length, uint8_t which);
  // The arena the node lives in, or null.
  CXmlArena* arena() const;

 private:
  CXmlNode(const CXmlNode&) = delete;
  CXmlNode& operator=(const CXmlNode&) = delete;
};

// Neutral owner: nodes made by its factories may be inserted into any document.
extern CXmlDocument QoXMLDocument;

extern "C" const char* QoXML_GetVersion();
