// Helpers of the workbook tests: dumps as text and the shape of an XML workbook's table.
#pragma once

#include <string>

class CWorkbook;
class CXmlSSWorkbook;

namespace xmlss {

// The workbook dumped in the format (fails the test when the dump fails).
std::string Dumped(CWorkbook* apWorkbook, int format = 17);
// The rows and cells of the sheet-th "Worksheet" (from 1): "ExpandedRowCount/ExpandedColumnCount"
// then, per row, "R" or "R@<ss:Index>" followed by its cells "C" or "C@<ss:Index>" and, in
// parentheses, "<ss:Type>:<text>" of a cell holding data. Example: "3/5 R[C@2 C@5] R@3[C]".
std::string Shape(CXmlSSWorkbook* apWorkbook, unsigned sheet = 1);
// Runs xmllint on the bytes; empty when they are well-formed, else its messages.
std::string XmllintProblems(const std::string& bytes);

}  // namespace xmlss
