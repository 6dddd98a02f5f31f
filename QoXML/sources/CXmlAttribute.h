// An attribute of an element.
#pragma once

#include "CXmlNode.h"

class CXmlAttribute : public CXmlNode {
  friend class CXmlDocument;
  friend class CXmlElement;
  friend class CW3C;

 public:
  CXmlAttribute(CXmlNode* apOwnerElement, CXmlDocument* owner, CXmlParser* parser);
  CXmlAttribute(CXmlNode* parent, CXmlDocument* owner, const char* name);
  ~CXmlAttribute() override;

  void addErrorMessage(const char* text) override;
  void addWarningMessage(const char* text) override;
  XMLERR parseFromString(const char* text, const char** end) override;
  VELKORERR dump(CBuffer* buffer, bool withMessages, int indent) const override;
  void setName(const char* name) override;
  const char* nodeName() const override;
  CXmlNode* cloneNode(bool deep) const override;

  virtual const char* name() const;
  virtual const char* setValue(const char* text);
  virtual const char* value() const;
  virtual CXmlNode* setOwnerElement(CXmlNode* element);
  virtual CXmlNode* ownerElement() const;

 private:
  // For the document's factories: no name or value yet, no parent.
  explicit CXmlAttribute(CXmlDocument* owner);

  char* cpName;
  char* cpValue;
};
