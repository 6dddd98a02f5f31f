// An XML element: name, attributes, children and the parse messages recorded on it.
#pragma once

#include "CXmlNode.h"

class CXmlAttribute;
class CXmlWriter;

class CXmlElement : public CXmlNode {
  friend class CXmlDocument;
  friend class CW3C;

 public:
  CXmlElement(CXmlNode* parent, CXmlDocument* owner, CXmlParser* parser);
  CXmlElement(CXmlNode* parent, CXmlDocument* owner, const char* name);
  ~CXmlElement() override;

  void addErrorMessage(const char* text) override;
  void addWarningMessage(const char* text) override;
  XMLERR parseFromString(const char* text, const char** end) override;
  VELKORERR dump(CBuffer* buffer, bool withMessages, int indent) const override;
  void setName(const char* name) override;
  const char* nodeName() const override;
  CXmlNode* cloneNode(bool deep) const override;
  CXmlNode* insertBefore(CXmlNode* newNode, CXmlNode* refNode) override;
  // The children (attributes() below: the attributes) as a list made on the first call and kept in
  // step by the element's own operations; the element owns the nodes, which are changed through
  // appendChild, insertBefore, removeChild and the attribute operations, not through the list.
  infiniteListWithPtr<CXmlNode>* childNodes() const override;
  CXmlNode* firstChild() const override;
  CXmlNode* lastChild() const override;

  virtual infiniteList<CXmlElement*>* getElementsByTagName(const char* name);
  virtual void collectElementsByTagName(const char* name, infiniteList<CXmlElement*>* list);
  virtual CXmlNode* appendChild(CXmlNode* node);
  virtual CXmlNode* removeChild(CXmlNode* node);
  virtual infiniteListWithPtr<CXmlAttribute>* attributes();
  virtual const char* getAttribute(const char* name);
  virtual const char* setAttribute(const char* name, const char* value);
  virtual void removeAttribute(const char* name);
  virtual void* placeholder1(void* unused);
  virtual void* placeholder2(void* unused);
  virtual void* placeholder3(void* unused);
  virtual VELKORERR releaseGetElementsByTagNameList(infiniteList<CXmlElement*>* list);

 private:
  // Appends a node that the parser has just made (no parent yet, same owner document).
  void appendParsedChild(CXmlNode* node);
  void addMessage(const char* type, const char* text);
  // Unlinks node from wherever it is held (another parent, a document's root) so that it can be
  // inserted here; false (after an assertion) when node cannot be a child here: this element, one
  // of its ancestors, an attribute or a document.
  bool prepareInsertion(CXmlNode* node);
  // Chains node among the children before before (at the end for null), with this as parent.
  void linkChild(CXmlNode* node, CXmlNode* before);
  void unlinkChild(CXmlNode* node);
  void linkAttribute(CXmlAttribute* attribute);
  void unlinkAttribute(CXmlAttribute* attribute);
  bool isChild(const CXmlNode* node) const;
  // The attribute named name (the case is ignored), or null.
  CXmlAttribute* findAttribute(const char* name) const;
  // A copy of the name and attributes, without children.
  CXmlElement* shallowCopy() const;
  // Writes the element and its subtree with an explicit stack, whatever the depth.
  static void write(CXmlWriter* writer, CBuffer* buffer, const CXmlElement* element, bool withMessages, int indent);
  // Appends every descendant named name in document order.
  void collect(const char* name, infiniteList<CXmlElement*>* list) const;
  void setNameBytes(const char* name, size_t length);

  // What few elements need is made when first used: the lists handed out, the recorded parse
  // messages, and the lists through which childNodes() and attributes() show the chains.
  struct Extras {
    ~Extras();
    infiniteListWithPtr<infiniteList<CXmlElement*>> tagNameLists;
    infiniteListWithPtr<CXmlNode> messages;
    infiniteListWithPtr<CXmlNode>* childView = nullptr;
    infiniteListWithPtr<CXmlAttribute>* attributeView = nullptr;
  };
  Extras* extras() const;

  mutable Extras* cpExtras;
  char* cpName;
  CXmlNode* cpFirstChild;
  CXmlNode* cpLastChild;
  CXmlAttribute* cpFirstAttribute;
  CXmlAttribute* cpLastAttribute;
  int32_t ciChildCount;
  int32_t ciAttributeCount;
};
