// A whole XML document: declaration values, root element, prolog and epilog, node factories.
#pragma once

#include "CXmlNode.h"

class CXmlTextNode;
class CXmlAttribute;
class CDataSectionNode;

class CXmlDocument : public CXmlNode {
  friend class CXmlNode;
  friend class CXmlAttribute;
  friend class CXmlParser;
  friend class CXmlElement;
  friend class CW3C;

 public:
  CXmlDocument();
  ~CXmlDocument() override;

  void addErrorMessage(const char* text) override;
  void addWarningMessage(const char* text) override;
  XMLERR parseFromString(const char* text, const char** end) override;
  VELKORERR dump(CBuffer* buffer, bool withMessages, int indent) const override;
  const char* nodeName() const override;
  CXmlNode* cloneNode(bool deep) const override;

  virtual const char* version(const char* value);
  virtual const char* encoding(const char* value);
  virtual const char* standalone(const char* value);
  virtual CXmlElement* createElement(const char* name);
  virtual CXmlTextNode* createTextNode(const char* text);
  virtual CXmlAttribute* createAttribute(const char* name);
  virtual CDataSectionNode* createCDATASection(const char* data);
  virtual CXmlElement* documentElement(CXmlElement* value);
  virtual infiniteList<CXmlElement*>* getElementsByTagName(const char* name);
  virtual VELKORERR releaseGetElementsByTagNameList(infiniteList<CXmlElement*>* list);
  virtual CXmlNode* adoptNode(CXmlNode* node);

 protected:
  explicit CXmlDocument(CXmlParser* parser);

 private:
  // An attribute holding copies of name and value, made in this document's arena.
  CXmlAttribute* newAttribute(const char* name, const char* value);
  // Gives node and everything below it (children, attributes, messages) the owner document owner
  // and that document's parser.
  static void setOwnerDeep(CXmlNode* node, CXmlDocument* owner);
  // Forgets the parser in the document and in every node it holds.
  void detachParser();
  // A comment, processing instruction or white space that may stand as it is outside the root.
  static bool IsMarkup(const char* text);
  // The element that records the parse messages: the root, or a stand-in while there is none yet.
  CXmlElement* messageElement();

  infiniteListWithPtr<infiniteList<CXmlElement*>>* cpTagNameLists;
  CXmlElement* cpDocumentElement;
  char* cpXmlVersion;
  char* cpXmlEncoding;
  char* cpXmlStandalone;
  infiniteListWithPtr<CXmlNode>* cpProlog;
  infiniteListWithPtr<CXmlNode>* cpEpilog;
  CXmlArena* cpArena;  // where the factories make the nodes (null: on the heap)
};
