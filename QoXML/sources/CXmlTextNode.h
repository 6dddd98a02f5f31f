// Character data and CDATA sections.
#pragma once

#include "CXmlNode.h"

// A run of character data, kept unescaped; dump turns special characters into references. The
// constructors are protected, so nodes come from the friends or from derived classes.
class CXmlTextNode : public CXmlNode {
  friend class CXmlDocument;
  friend class CXmlElement;
  friend class CW3C;

 protected:
  CXmlTextNode(CXmlNode* parent, CXmlDocument* owner, CXmlParser* parser);
  CXmlTextNode(CXmlNode* parent, CXmlDocument* owner, const char* text);

 public:
  ~CXmlTextNode() override;

  void addErrorMessage(const char* text) override;
  void addWarningMessage(const char* text) override;
  XMLERR parseFromString(const char* text, const char** end) override;
  VELKORERR dump(CBuffer* buffer, bool withMessages, int indent) const override;
  const char* nodeName() const override;
  CXmlNode* cloneNode(bool deep) const override;

  virtual const char* getData() const;
  virtual void setData(const char* text);

 private:
  // Owned, NUL-terminated UTF-8, released with freeText under the InlineFirst bit. Null after the
  // parser constructor or setData(null), which getData asserts against.
  char* cpszString;
};

// A CDATA section. Unlike CXmlTextNode, its constructors are public, its getData may return null
// without an assertion, and there is no setData.
class CDataSectionNode : public CXmlNode {
  friend class CXmlDocument;
  friend class CXmlElement;
  friend class CW3C;

 public:
  CDataSectionNode(CXmlNode* parent, CXmlDocument* owner, CXmlParser* parser);
  CDataSectionNode(CXmlNode* parent, CXmlDocument* owner, const char* data);
  ~CDataSectionNode() override;

  void addErrorMessage(const char* text) override;
  void addWarningMessage(const char* text) override;
  XMLERR parseFromString(const char* text, const char** end) override;
  VELKORERR dump(CBuffer* buffer, bool withMessages, int indent) const override;
  const char* nodeName() const override;
  CXmlNode* cloneNode(bool deep) const override;

  // The section's content, unescaped (null when unset).
  const char* getData() const { return cpData; }

 private:
  // Owned by the node and released in the destructor through freeText, as in CXmlTextNode.
  char* cpData;
};
