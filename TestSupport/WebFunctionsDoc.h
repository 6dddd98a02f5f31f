// The web functions that docs/web-functions.md lists, as its tables give them, so that each
// dispatcher's tests can check the document against the dispatcher's own table.
#ifndef VTEST_WEB_FUNCTIONS_DOC_H
#define VTEST_WEB_FUNCTIONS_DOC_H

#include <string>
#include <vector>

#include "VelkorTest.h"

namespace vtest {

struct DocumentedWebFunction {
  std::string mName;
  // In the document's order; an optional one is written in brackets and counted in mOptional.
  std::vector<std::string> mArgs;
  unsigned mOptional = 0;
};

// Every table row under the level-2 heading aSection ("## Race core") whose first cell is
// `name(argument, ...)`, in the document's order.
inline std::vector<DocumentedWebFunction> DocumentedWebFunctions(const std::string& aSection) {
  const std::string lText = ReadFile(std::string(LAPTIMING_SOURCE_DIR) + "/docs/web-functions.md");
  std::vector<DocumentedWebFunction> lFunctions;
  bool lInside = false;
  size_t lStart = 0;
  while (lStart < lText.size()) {
    size_t lEnd = lText.find('\n', lStart);
    if (lEnd == std::string::npos) lEnd = lText.size();
    const std::string lLine = lText.substr(lStart, lEnd - lStart);
    lStart = lEnd + 1;
    if (lLine.compare(0, 3, "## ") == 0) {
      lInside = lLine == "## " + aSection;
      continue;
    }
    if (!lInside || lLine.compare(0, 3, "| `") != 0) continue;
    const size_t lClose = lLine.find('`', 3);
    if (lClose == std::string::npos) continue;
    const std::string lCell = lLine.substr(3, lClose - 3);
    const size_t lOpen = lCell.find('(');
    DocumentedWebFunction lFunction;
    lFunction.mName = lCell.substr(0, lOpen);
    if (lOpen != std::string::npos && lCell.back() == ')') {
      std::string lArgs = lCell.substr(lOpen + 1, lCell.size() - lOpen - 2);
      while (!lArgs.empty()) {
        const size_t lComma = lArgs.find(", ");
        std::string lArg = lArgs.substr(0, lComma);
        lArgs = lComma == std::string::npos ? "" : lArgs.substr(lComma + 2);
        if (lArg.size() > 2 && lArg.front() == '[' && lArg.back() == ']') {
          lArg = lArg.substr(1, lArg.size() - 2);
          lFunction.mOptional++;
        }
        lFunction.mArgs.push_back(lArg);
      }
    } else {
      lFunction.mName = lCell;  // not in the form: the test reports it by its whole cell
    }
    lFunctions.push_back(lFunction);
  }
  return lFunctions;
}

}  // namespace vtest

#endif
