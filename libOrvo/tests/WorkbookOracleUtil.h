// A test oracle for binary workbook streams, written apart from the library: it cuts the bytes into
// records by their headers and recomputes every stream position that records store (BOUNDSHEET8
// lbPlyPos, INDEX ibXF and DBCELL positions, DBCELL offsets, EXTSST entries), and the texts of the
// shared strings and of the text cells.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

class CXlsBinWorkbook;

namespace xlsoracle {

struct Rec {
  uint16_t type;
  unsigned pos;
  std::string payload;
};

// Records up to the end of the bytes or the zero padding after them.
std::vector<Rec> Records(const std::string& stream);
// Every discrepancy found, in words; empty when every stored position is right.
std::vector<std::string> CheckPositions(const std::string& stream);
// The shared strings in UTF-8, read across CONTINUE records.
std::vector<std::string> SharedStrings(const std::string& stream);
// The LABELSST cells of the sheet (0-based, in stream order) as (row, column) -> text.
std::map<std::pair<unsigned, unsigned>, std::string> TextCells(const std::string& stream, unsigned sheet);
// The workbook stream the workbook writes.
std::string WorkbookStream(CXlsBinWorkbook& workbook);

}  // namespace xlsoracle
