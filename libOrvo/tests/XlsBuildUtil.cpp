/*
 * Fills a binary workbook by inserting records one by one and reporting the growth of records
 * changed in place. AddSheet returns the substream that AppendTextRows extends; the latter ends by
 * calling UpdateDBCells, because offsets can be worked out only once the records stand in their
 * final places. FileBytes then turns the workbook into file bytes.
 */
#include "XlsBuildUtil.h"

#include "CCellRecords.h"
#include "CRowBlockRecords.h"
#include "CXlsBinWorkbook.h"

namespace xlsbuild {

CWorksheetSubstream* AddSheet(CXlsBinWorkbook& aWorkbook, const char* aiszName) {
  CGlobalsSubstream* globals = aWorkbook.GetGlobalsSubstream();
  CWorksheetSubstream* ws = aWorkbook.AddWorksheetSubstream();
  CRRTabId* tabs = dynamic_cast<CRRTabId*>(globals->GetRecord(RecordType_RRTabId, 0));
  int growth = int(tabs->AddTabIdFirst(tabs->NewTabId()));
  // The tab id record grows in place, with no insertion to account for it, so the workbook is told
  // its growth separately.
  aWorkbook.OnGlobalsResized(growth, RecordType_RRTabId);
  CBoundSheet8* sheet = new CBoundSheet8();
  sheet->SetName(aiszName, RGBUTF8_AUTO);
  aWorkbook.InsertRecordBefore(globals->Find(RecordType_BoundSheet8), sheet);
  return ws;
}

void AppendTextRows(CXlsBinWorkbook& aWorkbook, CWorksheetSubstream* apWS, unsigned aiFirstRow,
                    const std::vector<std::vector<std::string>>& aiRows) {
  size_t next = 0;
  while (next < aiRows.size()) {
    // The insertion point is the last DBCELL, or the Dimensions record while the sheet has no row
    // block.
    CSubstream::RecordAdvancedIterator it = apWS->Find(RecordType_Dimensions);
    for (CSubstream::RecordAdvancedIterator db = apWS->Find(RecordType_DBCell); db != apWS->end(); ++db) it = db;
    // Without a filter, ++it reaches the record just inserted, whatever its type.
    it.SetFilter(0);
    // Blocks end at multiples of 32, not 32 rows after the first one appended. Example: starting
    // at row 30 gives (30 / 32 + 1) * 32 = 32, so rows 30 and 31 form a block and row 32 opens the
    // next.
    const unsigned blockEnd = ((aiFirstRow + unsigned(next)) / 32 + 1) * 32;
    std::vector<size_t> rows;
    for (; next < aiRows.size() && aiFirstRow + next < blockEnd; next++) rows.push_back(next);
    for (size_t r : rows) {
      CRowRecord* row = new CRowRecord();
      row->rw = uint16_t(aiFirstRow + r);
      row->SetColumns(0, uint16_t(aiRows[r].size()));
      aWorkbook.InsertRecordAfter(it, row);
      // Stepping onto the new record keeps the order; without it the rows would come out reversed.
      ++it;
    }
    for (size_t r : rows) {
      for (size_t c = 0; c < aiRows[r].size(); c++) {
        CLabelSst* cell = new CLabelSst();
        cell->rw = uint16_t(aiFirstRow + r);
        cell->col = uint16_t(c);
        aWorkbook.AddSharedString(aiRows[r][c].c_str(), RGBUTF8_AUTO, &cell->isst);
        aWorkbook.InsertRecordAfter(it, cell);
        ++it;
      }
    }
    CDBCell* db = new CDBCell();
    // One slot for each row, added before the insertion so that the record has its full size by
    // then; UpdateDBCells fills in the values.
    for (size_t i = 0; i < rows.size(); i++) db->rgdb.push_back(new uint16_t(0));
    aWorkbook.InsertRecordAfter(it, db);
    CIndex* index = dynamic_cast<CIndex*>(apWS->GetRecord(RecordType_Index, 0));
    index->rgibRgDBCell.push_back(new uint32_t(0));
    // The 4 is the size of the position just added to the INDEX.
    aWorkbook.OnWorksheetResized(apWS, 4, RecordType_Index);
  }
  UpdateDBCells(apWS);
}

void UpdateDBCells(CWorksheetSubstream* apWS) {
  std::vector<CRecord*> recs;
  std::vector<unsigned> pos;
  // Offsets are gathered once up front. They stay valid because the loop below changes values but
  // no record's size, and only their differences are used.
  for (CSubstream::RecordAdvancedIterator it = apWS->Find(0); it != apWS->end(); ++it) {
    recs.push_back(*it);
    pos.push_back(it.GetOffset());
  }
  for (size_t d = 0; d < recs.size(); d++) {
    CDBCell* db = dynamic_cast<CDBCell*>(recs[d]);
    if (!db) continue;
    size_t start = d;
    while (start > 0 && (recs[start - 1]->GetRecordType() == RecordType_Row || dynamic_cast<CCellRecord*>(recs[start - 1])))
      start--;
    std::vector<size_t> rows;
    for (size_t i = start; i < d; i++)
      if (recs[i]->GetRecordType() == RecordType_Row) rows.push_back(i);
    if (rows.empty()) continue;
    db->dbRtrw = pos[d] - pos[rows[0]];
    unsigned previous = pos[rows[0]] + recs[rows[0]]->GetFullBinarySize();
    auto entry = db->rgdb.begin();
    for (size_t r = 0; r < rows.size() && entry != db->rgdb.end(); r++, ++entry) {
      const unsigned rw = static_cast<CRowRecord*>(recs[rows[r]])->rw;
      size_t first = 0;
      for (size_t i = start; i < d && !first; i++) {
        CCellRecord* cell = dynamic_cast<CCellRecord*>(recs[i]);
        if (cell && cell->GetRow() == rw) first = i;
      }
      // An empty row stores 0 and leaves previous alone, so the next row with cells counts from
      // the last first cell found.
      if (!first) {
        **entry = 0;
        continue;
      }
      **entry = uint16_t(pos[first] - previous);
      previous = pos[first];
    }
  }
}

std::string FileBytes(CXlsBinWorkbook& aWorkbook) {
  CBuffer buffer(0);
  if (aWorkbook.DumpToBuffer(&buffer, libOrvo_XlsBinary, 0) != VELKORERR_Success) return std::string();
  return std::string(reinterpret_cast<const char*>(buffer.GetBuffer()), buffer.GetUsefulLength());
}

}  // namespace xlsbuild
