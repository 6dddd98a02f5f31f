// Helpers shared by the XML library's tests.
#pragma once

#include <string>
#include <vector>

#include "QoXML.h"
#include "VelkorTest.h"

namespace xtest {

// The bytes a node writes with dump.
std::string Dump(const CXmlNode* node, bool withMessages = false, int indent = 0);

// The parse messages a document holds, in the order dump writes them.
struct Message {
  std::string type;
  int line;
  std::string text;
};
std::vector<Message> Messages(const CXmlDocument* document);
bool HasMessage(const CXmlDocument* document, const std::string& type, const std::string& text);

// Checks with xmllint (an outside parser) that each text is a well-formed XML document.
void ExpectWellFormed(const std::vector<std::string>& documents);

using vtest::Hex;

}  // namespace xtest
