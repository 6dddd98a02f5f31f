/*
 * Lets tests look at documents through their serialised form. Dump returns the bytes a node
 * writes; Messages dumps a document with its messages and picks them out of that text again, and
 * HasMessage searches the result. ExpectWellFormed passes finished documents to xmllint for a
 * second opinion.
 */
#include "XmlTestUtil.h"

#include <cstring>

#include "CBuffer.h"
#include "VelkorTest.h"

namespace xtest {

std::string Dump(const CXmlNode* node, bool withMessages, int indent) {
  CBuffer lBuffer(0);
  node->dump(&lBuffer, withMessages, indent);
  return std::string(reinterpret_cast<const char*>(lBuffer.GetBuffer()), lBuffer.GetUsefulLength());
}

static std::string Unescape(const std::string& text) {
  // "&amp;" must come last: "&amp;lt;" then ends as "&lt;", whereas replacing it first would go on
  // to yield "<".
  static const std::pair<const char*, const char*> lEntities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&apos;", "'"}, {"&quot;", "\""}, {"&amp;", "&"}};
  std::string lOut = text;
  for (const auto& e : lEntities) {
    for (size_t at = lOut.find(e.first); at != std::string::npos; at = lOut.find(e.first, at + 1)) {
      lOut.replace(at, strlen(e.first), e.second);
    }
  }
  return lOut;
}

std::vector<Message> Messages(const CXmlDocument* document) {
  std::vector<Message> lMessages;
  // Each message is written as <message type="..." line="...">text</message>.
  const std::string lText = Dump(document, true, -1);
  const std::string lStart = "<message type=\"", lLine = "\" line=\"", lEnd = "</message>";
  for (size_t at = lText.find(lStart); at != std::string::npos; at = lText.find(lStart, at + 1)) {
    size_t lType = at + lStart.size();
    size_t lLineAt = lText.find(lLine, lType);
    // A failed find gives npos, and a search from npos fails as well, so one check after the three
    // searches is enough.
    size_t lClose = lText.find("\">", lLineAt);
    size_t lEndAt = lText.find(lEnd, lClose);
    if (lLineAt == std::string::npos || lClose == std::string::npos || lEndAt == std::string::npos) break;
    lMessages.push_back({lText.substr(lType, lLineAt - lType),
                         std::stoi(lText.substr(lLineAt + lLine.size(), lClose - lLineAt - lLine.size())),
                         Unescape(lText.substr(lClose + 2, lEndAt - lClose - 2))});
  }
  return lMessages;
}

bool HasMessage(const CXmlDocument* document, const std::string& type, const std::string& text) {
  for (const auto& m : Messages(document)) {
    if (m.type == type && m.text == text) return true;
  }
  return false;
}

void ExpectWellFormed(const std::vector<std::string>& documents) {
  // With no documents there would be no file names to give xmllint.
  if (documents.empty()) return;
  vtest::TempDir dir;
  std::string files;
  for (size_t i = 0; i < documents.size(); i++) {
    std::string path = dir.File("doc" + std::to_string(i) + ".xml");
    vtest::WriteFile(path, documents[i]);
    files += " " + vtest::ShellQuote(path);
  }
  // Starts as a failure, so the check below cannot pass unless the command sets it to 0.
  int status = -1;
  // One run covers all the files, and its error output is captured so that a failure shows which
  // document was refused.
  std::string out = vtest::RunCommand("xmllint --noout" + files + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
}

}  // namespace xtest
