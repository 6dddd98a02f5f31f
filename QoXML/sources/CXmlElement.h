// An XML element: name, attributes, children and the parse messages recorded on it.
#pragma once

#include "CXmlNode.h"

class CXmlAttribute;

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
  // inserted here; false when node is this element or one of its ancestors.
  bool prepareInsertion(CXmlNode* node);
  // The attribute named name (the case is ignored), or the end of the list.
  infiniteListWithPtr<CXmlAttribute>::iterator findAttribute(const char* name);

  infiniteListWithPtr<infiniteList<CXmlElement*>>* cpTagNameLists;
  mutable infiniteListWithPtr<CXmlNode> ciMessages;
  char* cpName;
  mutable infiniteListWithPtr<CXmlAttribute> ciAttributes;
  infiniteListWithPtr<CXmlNode>* cpChildren;
};
