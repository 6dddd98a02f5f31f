/*
 * Implements text nodes and CDATA sections, which differ mainly in how dump writes them. Each node
 * holds one unescaped string; escaping and conversion happen only in dump, through a CXmlWriter
 * that looks up the owner document's encoding. A node made with a parser starts without a string,
 * and one must be set before its data is read, cloned or dumped, as the assertions demand.
 */
#include "CXmlTextNode.h"

#include "CBuffer.h"
#include "CXmlDocument.h"
#include "CXmlText.h"
#include "QoXMLUtil.h"

CXmlTextNode::CXmlTextNode(CXmlNode* parent, CXmlDocument* owner, CXmlParser* parser)
    : CXmlNode(parent, owner, parser), cpszString(nullptr) {
  ciNodeKind = KindText;
}

CXmlTextNode::CXmlTextNode(CXmlNode* parent, CXmlDocument* owner, const char* text)
    : CXmlNode(parent, owner, static_cast<CXmlParser*>(nullptr)), cpszString(QoXmlStrdup(text)) {
  ciNodeKind = KindText;
}

CXmlTextNode::~CXmlTextNode() { freeText(cpszString, InlineFirst); }

const char* CXmlTextNode::nodeName() const { return "#text"; }

const char* CXmlTextNode::getData() const {
  VELKOR_ASSERT(cpszString);
  return cpszString;
}

void CXmlTextNode::setData(const char* text) {
  char* lpOld = cpszString;
  // The copy is made before the old string is freed, so text may point into the node's present
  // data.
  cpszString = QoXmlStrdup(text);
  freeText(lpOld, InlineFirst);
  // The new string is a heap copy, so the bit must go, but only after freeText has dealt with the
  // old string under it.
  ciInline = static_cast<uint8_t>(ciInline & ~InlineFirst);
}

void CXmlTextNode::addErrorMessage(const char*) { VELKOR_ASSERT_FAILED("0"); }
void CXmlTextNode::addWarningMessage(const char*) { VELKOR_ASSERT_FAILED("0"); }

XMLERR CXmlTextNode::parseFromString(const char* text, const char** end) {
  VELKOR_ASSERT_FAILED("0");
  // Nothing is consumed: the end is handed back as the start, together with an error.
  if (end) *end = text;
  return XMLERR_Error;
}

CXmlNode* CXmlTextNode::cloneNode(bool) const {
  VELKOR_ASSERT(cpszString);
  // The owner's factory makes the copy, so the node needs an owner document. Without children, the
  // depth argument makes no difference.
  return ownerDocument()->createTextNode(cpszString ? cpszString : "");
}

static bool Windows1252(const CXmlDocument* owner) {
  // Without an owner the answer is false and the output stays UTF-8.
  return owner && QoXmlIsWindows1252(const_cast<CXmlDocument*>(owner)->encoding(nullptr));
}

// The indent is ignored because added white space would become part of the text.
VELKORERR CXmlTextNode::dump(CBuffer* buffer, bool, int) const {
  VELKOR_ASSERT(cpszString);
  CXmlWriter lWriter(buffer);
  lWriter.Text(cpszString, CXmlTextKind::Text, Windows1252(ownerDocument()));
  lWriter.Sync();
  return lWriter.Result();
}

CDataSectionNode::CDataSectionNode(CXmlNode* parent, CXmlDocument* owner, CXmlParser* parser)
    : CXmlNode(parent, owner, parser), cpData(nullptr) {
  ciNodeKind = KindCData;
}

CDataSectionNode::CDataSectionNode(CXmlNode* parent, CXmlDocument* owner, const char* data)
    : CXmlNode(parent, owner, static_cast<CXmlParser*>(nullptr)), cpData(QoXmlStrdup(data)) {
  ciNodeKind = KindCData;
}

CDataSectionNode::~CDataSectionNode() { freeText(cpData, InlineFirst); }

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
  return ownerDocument()->createCDATASection(cpData ? cpData : "");
}

VELKORERR CDataSectionNode::dump(CBuffer* buffer, bool, int) const {
  VELKOR_ASSERT(cpData);
  CXmlWriter lWriter(buffer);
  lWriter.Put("<![CDATA[", 9);
  // The writer splits the content where needed, so the delimiters written around it here always
  // pair up.
  lWriter.Text(cpData, CXmlTextKind::CData, Windows1252(ownerDocument()));
  lWriter.Put("]]>", 3);
  lWriter.Sync();
  return lWriter.Result();
}
