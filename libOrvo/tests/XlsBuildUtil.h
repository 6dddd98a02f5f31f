// Test helpers that fill a binary workbook through its editing operations, the way the sheet, row
// and cell code does: new sheets, row blocks of text cells, and the DBCELL offsets.
#pragma once

#include <string>
#include <vector>

class CXlsBinWorkbook;
class CWorksheetSubstream;

namespace xlsbuild {

// A new first sheet with that name (tab id, BOUNDSHEET8, substream).
CWorksheetSubstream* AddSheet(CXlsBinWorkbook& aWorkbook, const char* aiszName);
// Rows of text cells appended after the sheet's last row block, from row firstRow (0-based), in
// blocks of 32 rows; every text goes through the shared string table.
void AppendTextRows(CXlsBinWorkbook& aWorkbook, CWorksheetSubstream* apWS, unsigned aiFirstRow,
                    const std::vector<std::vector<std::string>>& aiRows);
// Recomputes every DBCELL of the sheet from the records around it.
void UpdateDBCells(CWorksheetSubstream* apWS);
// The file bytes of a dump in format 0.
std::string FileBytes(CXlsBinWorkbook& aWorkbook);

}  // namespace xlsbuild
