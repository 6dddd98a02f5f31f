#include "CXmlTextNode.h"

#include "CBuffer.h"
#include "CXmlDocument.h"
#include "CXmlText.h"
#include "QoXMLUtil.h"

CXmlTextNode::CXmlTextNode(CXmlNode* parent, CXmlDocument* owner, CXmlParser* parser)
    : CXmlNode(parent, owner, parser), cpszString(nullptr) {}

CXmlTextNode::CXmlTextNode(CXmlNode* parent, CXmlDocument* owner, const char* text)
    : CXmlNode(parent, owner, static_cast<CXmlParser*>(nullptr)), cpszString(QoXmlStrdup(text)) {}

CXmlTextNode::~CXmlTextNode() { free(cpszString); }

const char* CXmlTextNode::nodeName() const { return "#text"; }

const char* CXmlTextNode::getData() const {
  VELKOR_ASSERT(cpszString);
  return cpszString;
}

void CXmlTextNode::setData(const char* text) {
  free(cpszString);
  cpszString = QoXmlStrdup(text);
}

void CXmlTextNode::addErrorMessage(const char*) { VELKOR_ASSERT_FAILED("0"); }
void CXmlTextNode::addWarningMessage(const char*) { VELKOR_ASSERT_FAILED("0"); }

XMLERR CXmlTextNode::parseFromString(const char* text, const char** end) {
  VELKOR_ASSERT_FAILED("0");
  if (end) *end = text;
  return XMLERR_Error;
}

CXmlNode* CXmlTextNode::cloneNode(bool) const {
  VELKOR_ASSERT(cpszString);
  return new CXmlTextNode(nullptr, ownerDocument(), cpszString ? cpszString : "");
}

VELKORERR CXmlTextNode::dump(CBuffer* buffer, bool, int) const {
  VELKOR_ASSERT(cpszString);
  return QoXmlAppendText(buffer, cpszString, ownerDocument(), CXmlTextKind::Escaped, 1024);
}

CDataSectionNode::CDataSectionNode(CXmlNode* parent, CXmlDocument* owner, CXmlParser* parser)
    : CXmlNode(parent, owner, parser), cpData(nullptr) {}

CDataSectionNode::CDataSectionNode(CXmlNode* parent, CXmlDocument* owner, const char* data)
    : CXmlNode(parent, owner, static_cast<CXmlParser*>(nullptr)), cpData(QoXmlStrdup(data)) {}

CDataSectionNode::~CDataSectionNode() { free(cpData); }

const char* CDataSectionNode::nodeName() const { return "#cdata-section"; }

void CDataSectionNode::addErrorMessage(const char*) { VELKOR_ASSERT_FAILED("0"); }
void CDataSectionNode::addWarningMessage(const char*) { VELKOR_ASSERT_FAILED("0"); }

XMLERR CDataSectionNode::parseFromString(const char* text, const char** end) {
  VELKOR_ASSERT_FAILED("0");
  if (end) *end = text;
  return XMLERR_Error;
}

CXmlNode* CDataSectionNode::cloneNode(bool) const {
  VELKOR_ASSERT(cpData);
  return new CDataSectionNode(nullptr, ownerDocument(), cpData ? cpData : "");
}

VELKORERR CDataSectionNode::dump(CBuffer* buffer, bool, int) const {
  VELKOR_ASSERT(cpData);
  QoXmlAppend(buffer, "<![CDATA[", 500);
  VELKORERR lResult =
      QoXmlAppendText(buffer, cpData, ownerDocument(), CXmlTextKind::CData, 1024);
  QoXmlAppend(buffer, "]]>", 500);
  return lResult;
}
