// Binary workbooks filled through the facades: sheets, rows, cells and their values as records, with
// every stored position checked by the oracle after the edits, and the files read by xlrd,
// LibreOffice and ssconvert.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "CCellRecords.h"
#include "CRowBlockRecords.h"
#include "CTypedPropertyValue.h"
#include "CWorkbook.h"
#include "CXlsBinWorkbook.h"
#include "CXlsBinWorksheets.h"
#include "CompoundTestUtil.h"
#include "VelkorTest.h"
#include "WorkbookOracleUtil.h"
#include "XlsBuildUtil.h"

namespace {

// The caller owns the result. If the created workbook is not of the binary class, the failed cast
// would lose the object, so it is deleted through its base pointer and an empty pointer is
// returned.
std::unique_ptr<CXlsBinWorkbook> NewBook() {
  CWorkbook* lpBook = CWorkbook::Create(libOrvo_XlsBinary);
  CXlsBinWorkbook* lpBin = dynamic_cast<CXlsBinWorkbook*>(lpBook);
  EXPECT_NE(lpBin, nullptr);
  if (!lpBin) delete lpBook;
  return std::unique_ptr<CXlsBinWorkbook>(lpBin);
}

// The index counts from 0 in stored order and must be below the number of substreams, because the
// loop does not compare with the end. The facades' Item counts from 1.
CWorksheetSubstream* Sheet(CXlsBinWorkbook& wb, unsigned index = 0) {
  auto it = wb.GetSubstreams()->begin();
  for (unsigned i = 0; i < index; i++) ++it;
  return dynamic_cast<CWorksheetSubstream*>((*it)->cpSubstream);
}

// The worksheet's records from the first after DIMENSIONS to the last before WINDOW2, as short names.
std::vector<std::string> CellTable(CWorksheetSubstream* ws) {
  // Names carry the stored row and column, which count from 0, so the cell that the facades call
  // (1, 1) appears as "RK0:0" when it holds a small integer.
  std::vector<std::string> out;
  bool in = false;
  for (auto it = ws->Find(0); it != ws->end(); ++it) {
    const uint16_t t = (*it)->GetRecordType();
    if (t == RecordType_Window2) break;
    if (in) {
      std::string s;
      switch (t) {
        case RecordType_Row:
          s = "ROW" + std::to_string(static_cast<CRowRecord*>(*it)->rw);
          break;
        case RecordType_DBCell:
          s = "DBCELL";
          break;
        case RecordType_Blank:
          s = "BLANK" + std::to_string(static_cast<CCellRecord*>(*it)->rw) + ":" +
              std::to_string(static_cast<CCellRecord*>(*it)->col);
          break;
        // A run record covers several columns of one row: "MULBLANK0:0-2" stands for three blank
        // cells, in stored columns 0, 1 and 2.
        case RecordType_MulBlank: {
          CMulBlank* m = static_cast<CMulBlank*>(*it);
          s = "MULBLANK" + std::to_string(m->rw) + ":" + std::to_string(m->col) + "-" + std::to_string(m->colLast);
          break;
        }
        case RecordType_MulRk: {
          CMulRk* m = static_cast<CMulRk*>(*it);
          s = "MULRK" + std::to_string(m->rw) + ":" + std::to_string(m->col) + "-" + std::to_string(m->colLast);
          break;
        }
        case RecordType_RK:
          s = "RK" + std::to_string(static_cast<CCellRecord*>(*it)->rw) + ":" +
              std::to_string(static_cast<CCellRecord*>(*it)->col);
          break;
        case RecordType_Number:
          s = "NUMBER" + std::to_string(static_cast<CCellRecord*>(*it)->rw) + ":" +
              std::to_string(static_cast<CCellRecord*>(*it)->col);
          break;
        case RecordType_LabelSst:
          s = "LABELSST" + std::to_string(static_cast<CCellRecord*>(*it)->rw) + ":" +
              std::to_string(static_cast<CCellRecord*>(*it)->col);
          break;
        // An unexpected record type is listed by its number and not dropped, so a stray record in
        // the cell table makes the comparison fail.
        default:
          s = "type" + std::to_string(t);
      }
      out.push_back(s);
    }
    // Set at the end of the loop body, so that the DIMENSIONS record itself stays out of the list.
    if (t == RecordType_Dimensions) in = true;
  }
  return out;
}

// An empty list gives "". The tests rely on this: Positions returning "" means that the oracle
// reported nothing.
std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& e : v) s += (s.empty() ? "" : " ") + e;
  return s;
}

// Every stored position of the written stream, recomputed by the oracle.
std::string Positions(CXlsBinWorkbook& wb) { return Join(xlsoracle::CheckPositions(xlsoracle::WorkbookStream(wb))); }

// Sheets count from 1, and a newly added sheet takes place 1, so after an Add this is the newest
// sheet.
CWorksheet FirstSheet(CWorkbook& wb) { return wb.Sheets().Item(1); }

// Row and column count from 1 here, while CellTable shows stored numbers: a text set at (1, 2) is
// listed as LABELSST0:1.
void SetText(CWorkbook& wb, unsigned row, unsigned col, const char* text) {
  FirstSheet(wb).Cells(row, col).Value(RGBUTF8_AUTO) = text;
}
void SetNumber(CWorkbook& wb, unsigned row, unsigned col, double value) {
  FirstSheet(wb).Cells(row, col).Value(RGBUTF8_AUTO) = value;
}
// Works for number cells too, which read as text with six decimals, 12 giving "12.000000". The
// characters are copied into the returned string before the range r goes out of scope.
std::string GetText(CWorkbook& wb, unsigned row, unsigned col) {
  CRange r = FirstSheet(wb).Cells(row, col);
  return (const char*)r.Item(1).Value(RGBUTF8_AUTO);
}
double GetNumber(CWorkbook& wb, unsigned row, unsigned col) {
  CRange r = FirstSheet(wb).Cells(row, col);
  return (double)r.Item(1).Value(RGBUTF8_AUTO);
}
// Returns the kind of the cell's value as a word, "String" or "Number". A blank cell also answers
// "String".
std::string GetWord(CWorkbook& wb, unsigned row, unsigned col) {
  CRange r = FirstSheet(wb).Cells(row, col);
  return (const char*)r.Item(1).NumberFormat();
}
// Creates the cell without giving it a value.
void Touch(CWorkbook& wb, unsigned row, unsigned col) { FirstSheet(wb).Cells(row, col); }

}  // namespace

// ---------------------------------------------------------------------------------------------
TEST(XlsCells, FacadeMakesABinaryWorkbookWhoseSheetIsNamed) {
  vtest::NoUnexpectedAssertions guard;
  std::unique_ptr<CXlsBinWorkbook> wb = NewBook();
  ASSERT_TRUE(wb);
  EXPECT_EQ(wb->Sheets().Count(), 1u);
  CWorksheet sheet = FirstSheet(*wb);
  EXPECT_EQ(sheet.Sheet(), 1u);
  EXPECT_STREQ((const char*)sheet.Name(RGBUTF8_AUTO), "Feuil1");
  sheet.Name(RGBUTF8_AUTO) = "Resultats";
  // The name is read through a new facade, which shows that it was stored in the workbook and not
  // just in the local sheet object.
  EXPECT_STREQ((const char*)FirstSheet(*wb).Name(RGBUTF8_AUTO), "Resultats");
  // Property 13 of the document summary repeats the sheet names, so a rename has to reach it as
  // well as the sheet itself.
  CTypedPropertyValue* parts = dynamic_cast<CTypedPropertyValue*>(
      wb->GetDocumentSummaryInformation()->PropertySet0->FindProperty(13));
  ASSERT_NE(parts, nullptr);
  EXPECT_STREQ(parts->GetString(0), "Resultats");
  EXPECT_EQ(Positions(*wb), "");
}

TEST(XlsCells, AddingSheetsPutsEachNewOneFirst) {
  vtest::NoUnexpectedAssertions guard;
  std::unique_ptr<CXlsBinWorkbook> wb = NewBook();
  CWorksheet second = wb->Sheets().Add();
  CWorksheet third = wb->Sheets().Add();
  // Sheet() gives the number received at creation, not the place in the workbook: the third sheet
  // made answers 3 although it stands at Item(1).
  EXPECT_EQ(second.Sheet(), 2u);
  EXPECT_EQ(third.Sheet(), 3u);
  ASSERT_EQ(wb->Sheets().Count(), 3u);
  const char* const kNames[] = {"Feuil3", "Feuil2", "Feuil1"};
  CTypedPropertyValue* parts = dynamic_cast<CTypedPropertyValue*>(
      wb->GetDocumentSummaryInformation()->PropertySet0->FindProperty(13));
  // Property 12 holds the number of sheets next to its heading, and must grow with each Add
  // together with the name list in property 13.
  CTypedPropertyValue* headings = dynamic_cast<CTypedPropertyValue*>(
      wb->GetDocumentSummaryInformation()->PropertySet0->FindProperty(12));
  for (unsigned i = 1; i <= 3; i++) {
    EXPECT_STREQ((const char*)wb->Sheets().Item(i).Name(RGBUTF8_AUTO), kNames[i - 1]);
    EXPECT_STREQ(parts->GetString(i - 1), kNames[i - 1]);
  }
  EXPECT_EQ(headings->GetVariantInt(VT_I4, 1), 3);
  // Each sheet keeps its own cells.
  wb->Sheets().Item(1).Cells(1, 1).Value(0) = "three";
  // Item(3) is the first sheet made, "Feuil1". Its single number at (2, 2) makes xlrd return a
  // grid of two rows by two columns, padded with empty texts.
  wb->Sheets().Item(3).Cells(2, 2).Value(0) = 1.0;
  EXPECT_EQ(Positions(*wb), "");

  vtest::TempDir dir;
  vtest::WriteFile(dir.File("three.xls"), xlsbuild::FileBytes(*wb));
  int status = -1;
  const std::string out = ctest::RunReferencePython(
      "import sys, xlrd\nb = xlrd.open_workbook(sys.argv[1])\nfor s in b.sheets():\n"
      "    print(s.name, [[c.value for c in s.row(r)] for r in range(s.nrows)])\n",
      {dir.File("three.xls")}, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "Feuil3 [['three']]\nFeuil2 []\nFeuil1 [['', ''], ['', 1.0]]\n");

  // Asking for a sheet past the last one raises the assertion "0" and returns a facade whose sheet
  // number is 0.
  guard.Allow("0");
  EXPECT_EQ(wb->Sheets().Item(4).Sheet(), 0u);
}

TEST(XlsCells, SelectingASheetSetsTheActiveTab) {
  std::unique_ptr<CXlsBinWorkbook> wb = NewBook();
  wb->Sheets().Add();
  // Item counts from 1 and the stored tab index from 0, so selecting Item(2) must give itabCur 1,
  // with one tab selected.
  wb->Sheets().Item(2).Select();
  CWindow1* w = dynamic_cast<CWindow1*>(wb->GetGlobalsSubstream()->GetRecord(RecordType_Window1, 0));
  EXPECT_EQ(w->itabCur, 1);
  EXPECT_EQ(w->ctabSel, 1);
}

TEST(XlsCells, SheetNamesAreCutOrRefusedAsTheRecordsRequire) {
  std::unique_ptr<CXlsBinWorkbook> wb = NewBook();
  vtest::LogCapture log;
  // The cut is made by characters, not bytes: the name that remains has 31 characters but 32
  // bytes, because the accented letter takes two bytes in UTF-8.
  FirstSheet(*wb).Name(0) = "R\xC3\xA9sultats de la course du dimanche matin";  // 41 characters
  EXPECT_STREQ((const char*)FirstSheet(*wb).Name(0), "R\xC3\xA9sultats de la course du diman");
  // A name with one of these characters is refused as a whole, so the earlier name must still be
  // there after each try.
  for (const char* bad : {"a:b", "a/b", "a\\b", "a?b", "a*b", "a[b", "a]b"}) {
    FirstSheet(*wb).Name(0) = bad;
    EXPECT_STREQ((const char*)FirstSheet(*wb).Name(0), "R\xC3\xA9sultats de la course du diman") << bad;
  }
  EXPECT_TRUE(log.HasAssertion("libOrvoLimits::SheetNameAllowed(value)"));
  EXPECT_EQ(Positions(*wb), "");
}

// ---------------------------------------------------------------------------------------------
// Rows

TEST(XlsCells, RowsGoInBlocksOfThirtyTwoInRowOrder) {
  vtest::NoUnexpectedAssertions guard;
  struct Case {
    const char* name;
    std::vector<unsigned> rows;  // created in this order, 1-based
    const char* table;
    unsigned indexEntries;
  };
  // Blocks start at multiples of 32 in stored numbers. Rows 40 and 70 are stored as 39 and 69; 39
  // / 32 = 1 and 69 / 32 = 2, so they get a block and a DBCELL each, although they are less than
  // 32 rows apart. Block 0 has no row and gets no DBCELL and no INDEX entry.
  const Case kCases[] = {
      {"rows 1-3", {1, 2, 3}, "ROW0 ROW1 ROW2 DBCELL", 1},
      {"row 40 before row 70", {70, 40}, "ROW39 DBCELL ROW69 DBCELL", 2},
      {"row 5 between 3 and 7", {3, 7, 5}, "ROW2 ROW4 ROW6 DBCELL", 1},
      {"row 1 before 3", {3, 1}, "ROW0 ROW2 DBCELL", 1},
  };
  for (const Case& c : kCases) {
    std::unique_ptr<CXlsBinWorkbook> wb = NewBook();
    // Column 0 names the whole row: the call creates the row without any cell, which is why the
    // expected tables hold no cell records.
    for (unsigned r : c.rows) FirstSheet(*wb).Cells(r, 0);
    EXPECT_EQ(Join(CellTable(Sheet(*wb))), c.table) << c.name;
    CIndex* index = dynamic_cast<CIndex*>(Sheet(*wb)->GetRecord(RecordType_Index, 0));
    EXPECT_EQ(index->rgibRgDBCell.count(), c.indexEntries) << c.name;
    EXPECT_EQ(Positions(*wb), "") << c.name;
    CRows rows(*std::unique_ptr<CWorksheet>(new CWorksheet(FirstSheet(*wb))));
    // Item must follow row order whatever the order of creation, so the expectation is sorted:
    // {70, 40} has to read back as 40, 70.
    std::vector<unsigned> sorted = c.rows;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(rows.Count(), sorted.size()) << c.name;
    for (unsigned i = 1; i <= rows.Count(); i++) EXPECT_EQ(rows.Item(i).Row(), sorted[i - 1]) << c.name;
  }
}

TEST(XlsCells, RowThirtyThreeOpensASecondBlock) {
  vtest::NoUnexpectedAssertions guard;
  std::unique_ptr<CXlsBinWorkbook> wb = NewBook();
  // Row 33 is stored as 32, and 32 / 32 = 1 puts it into the second block. The numbers sit in one
  // column, so none of them can join a neighbour in a MULRK.
  for (unsigned r = 1; r <= 33; r++) SetNumber(*wb, r, 1, r);
  std::vector<std::string> table = CellTable(Sheet(*wb));
  // Block 0: 32 ROWs, their 32 cells, its DBCELL; then ROW 32, its cell, the second DBCELL.
  ASSERT_EQ(table.size(), 32u + 32u + 1u + 3u);
  EXPECT_EQ(table[31], "ROW31");
  EXPECT_EQ(table[64], "DBCELL");
  EXPECT_EQ(table[65], "ROW32");
  EXPECT_EQ(table[66], "RK32:0");
  EXPECT_EQ(table[67], "DBCELL");
  CIndex* index = dynamic_cast<CIndex*>(Sheet(*wb)->GetRecord(RecordType_Index, 0));
  EXPECT_EQ(index->rgibRgDBCell.count(), 2u);
  EXPECT_EQ(index->rwMic, 0u);
  // rwMac is one past the last stored row: the last is 32, so it holds 33.
  EXPECT_EQ(index->rwMac, 33u);
  EXPECT_EQ(Positions(*wb), "");
}

TEST(XlsCells, EmptyRowsKeepOneDBCellEntryEach) {
  vtest::NoUnexpectedAssertions guard;
  std::unique_ptr<CXlsBinWorkbook> wb = NewBook();
  // Row 2 starts empty and gets its cell last, after row 3 is filled. That cell must still be
  // placed between those of rows 1 and 3.
  FirstSheet(*wb).Cells(2, 0);  // a row without cells
  SetText(*wb, 1, 1, "a");
  FirstSheet(*wb).Cells(4, 0);
  SetText(*wb, 3, 2, "b");
  SetText(*wb, 3, 3, "c");
  SetText(*wb, 2, 1, "d");
  // Within a block all ROW records come first, then the cells by row and column, then the DBCELL,
  // regardless of the order of the edits.
  EXPECT_EQ(Join(CellTable(Sheet(*wb))), "ROW0 ROW1 ROW2 ROW3 LABELSST0:0 LABELSST1:0 LABELSST2:1 LABELSST2:2 DBCELL");
  CDBCell* db = dynamic_cast<CDBCell*>(Sheet(*wb)->GetRecord(RecordType_DBCell, 0));
  // The DBCELL keeps one entry for each ROW of its block, cells or not. Dropping the entry of an
  // empty row would shift the entries of the rows behind it.
  ASSERT_EQ(db->rgdb.count(), 4u);
  EXPECT_EQ(*db->rgdb.at(3), 0);  // row 4 has no cell
  EXPECT_EQ(Positions(*wb), "");
}

// ---------------------------------------------------------------------------------------------
// Cells

TEST(XlsCells, BlankCellsMergeIntoRunsLeftAndRight) {
  vtest::NoUnexpectedAssertions guard;
  struct Case {
    const char* name;
    std::vector<unsigned> columns;  // created in this order on row 1
    const char* table;
  };
  // A new blank joins the run on its left first. With columns 1 and 3 present, column 2 gives
  // MULBLANK0:0-1, and the blank in stored column 2 stays a record of its own, not merged into one
  // run of three.
  const Case kCases[] = {
      {"first cell in column 3", {3}, "ROW0 BLANK0:2"},
      {"right of a blank", {1, 2}, "ROW0 MULBLANK0:0-1"},
      {"three in a row", {1, 2, 3}, "ROW0 MULBLANK0:0-2"},
      {"left of a blank", {3, 2}, "ROW0 MULBLANK0:1-2"},
      {"left of a run", {3, 4, 2}, "ROW0 MULBLANK0:1-3"},
      {"between two runs joins the left", {1, 3, 2}, "ROW0 MULBLANK0:0-1 BLANK0:2"},
      {"apart", {1, 5, 3}, "ROW0 BLANK0:0 BLANK0:2 BLANK0:4"},
  };
  for (const Case& c : kCases) {
    std::unique_ptr<CXlsBinWorkbook> wb = NewBook();
    for (unsigned col : c.columns) Touch(*wb, 1, col);
    EXPECT_EQ(Join(CellTable(Sheet(*wb))), std::string(c.table) + " DBCELL") << c.name;
    CRowRecord* row = dynamic_cast<CRowRecord*>(Sheet(*wb)->GetRecord(RecordType_Row, 0));
    // colMic is the first used column counted from 0, colMac is one past the last. For columns 3,
    // 4, 2 that gives 1 and 4, so colMac equals the highest column in the facades' counting.
    EXPECT_EQ(row->colMic, *std::min_element(c.columns.begin(), c.columns.end()) - 1) << c.name;
    EXPECT_EQ(row->colMac, *std::max_element(c.columns.begin(), c.columns.end())) << c.name;
    EXPECT_EQ(Positions(*wb), "") << c.name;
  }
}

TEST(XlsCells, CountAndItemWalkTheColumnsOfBlankRuns) {
  std::unique_ptr<CXlsBinWorkbook> wb = NewBook();
  // Columns 1 to 4 share one MULBLANK record and column 7 has its own BLANK, so two records must
  // be counted as five cells.
  for (unsigned col : {1, 2, 3, 4, 7}) Touch(*wb, 1, col);
  EXPECT_EQ(Join(CellTable(Sheet(*wb))), "ROW0 MULBLANK0:0-3 BLANK0:6 DBCELL");
  // Column 0 selects every cell of row 1.
  CRange all = FirstSheet(*wb).Cells(1, 0);
  ASSERT_EQ(all.Count(), 5u);
  const unsigned kColumns[] = {1, 2, 3, 4, 7};
  for (unsigned i = 1; i <= 5; i++) EXPECT_EQ(all.Item(i).Col(), kColumns[i - 1]);
  CRow row = CRows(*std::unique_ptr<CWorksheet>(new CWorksheet(FirstSheet(*wb)))).Item(1);
  CCells cells(row);
  EXPECT_EQ(cells.Count(), 5u);
  // Item(4) is the last column inside the run and Item(5) the first after it, which tests the step
  // from one record to the next across the gap at columns 5 and 6.
  EXPECT_EQ(cells.Item(4).Col(), 4u);
  EXPECT_EQ(cells.Item(5).Col(), 7u);
  // Places count from 1, so both 6 and 0 lie outside the five cells; each returns a cell whose
  // column is 0.
  vtest::LogCapture log;
  EXPECT_EQ(cells.Item(6).Col(), 0u);
  EXPECT_EQ(cells.Item(0).Col(), 0u);
  EXPECT_TRUE(log.HasAssertion("0"));
}

TEST(XlsCells, ValuesChooseTheirRecords) {
  vtest::NoUnexpectedAssertions guard;
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, double>> values;  // text, or number when the text is null
    const char* table;
  };
  // Neighbouring RK numbers are joined into a MULRK, while a text or a NUMBER between them breaks
  // the run. An empty text is stored as a blank, without a shared string, and follows the merging
  // of blanks.
  const Case kCases[] = {
      {"numbers 1 and 12 then a text", {{nullptr, 1}, {nullptr, 12}, {"A", 0}}, "MULRK0:0-1 LABELSST0:2"},
      {"empty text then a text", {{"", 0}, {"B", 0}}, "BLANK0:0 LABELSST0:1"},
      {"two empty texts then a text", {{"", 0}, {"", 0}, {"C", 0}}, "MULBLANK0:0-1 LABELSST0:2"},
      {"empty text then a number", {{"", 0}, {nullptr, 3}}, "BLANK0:0 RK0:1"},
      {"number, text, number", {{nullptr, 1}, {"x", 0}, {nullptr, 2}}, "RK0:0 LABELSST0:1 RK0:2"},
      {"three RK numbers", {{nullptr, 1}, {nullptr, 1.5}, {nullptr, 1e8}}, "MULRK0:0-2"},
      {"a NUMBER between RKs", {{nullptr, 1}, {nullptr, 0.07}, {nullptr, 2}}, "RK0:0 NUMBER0:1 RK0:2"},
  };
  for (const Case& c : kCases) {
    std::unique_ptr<CXlsBinWorkbook> wb = NewBook();
    unsigned col = 1;
    for (const auto& v : c.values) {
      if (v.first)
        SetText(*wb, 1, col, v.first);
      else
        SetNumber(*wb, 1, col, v.second);
      col++;
      // Checked after each value and not just at the end, because a later edit could hide a wrong
      // position left by an earlier one.
      EXPECT_EQ(Positions(*wb), "") << c.name;
    }
    EXPECT_EQ(Join(CellTable(Sheet(*wb))), "ROW0 " + std::string(c.table) + " DBCELL") << c.name;
    col = 1;
    for (const auto& v : c.values) {
      if (v.first) {
        EXPECT_EQ(GetText(*wb, 1, col), v.first) << c.name;
        // Holds for the empty texts as well, although they are stored as blanks.
        EXPECT_EQ(GetWord(*wb, 1, col), "String") << c.name;
      } else {
        EXPECT_EQ(GetNumber(*wb, 1, col), v.second) << c.name;
        EXPECT_EQ(GetWord(*wb, 1, col), "Number") << c.name;
      }
      col++;
    }
  }
}

TEST(XlsCells, NumbersUseRkOnlyWhenItGivesThemBackExactly) {
  struct Case {
    double value;
    bool rk;
    uint32_t bits;  // checked when rk
    const char* text;
  };
  // The two low bits of an RK tell its form: 1 means divided by 100, 2 means integer. So 12 is 12
  // x 4 + 2 = 0x32, and 1.5 is 150 x 4 + 3 = 0x25B. The integer forms end where value x 100
  // reaches 2^29 = 536870912: 5368709 fits, 5368709.12 does not. Beyond that, the top 30 bits of
  // the double must be enough, which holds for 1e8 but not for 3e8.
  const Case kCases[] = {
      {12, true, 0x00000032, "12.000000"},
      {1.5, true, 0x0000025B, "1.500000"},
      {-1.5, true, 0xFFFFFDAB, "-1.500000"},
      {123.45, true, (12345u << 2) | 3u, "123.450000"},
      {0.07, false, 0, "0.070000"},
      {1e8, true, 0x4197D784, "100000000.000000"},
      {3e8, false, 0, "300000000.000000"},
      {5368709.12, false, 0, "5368709.120000"},
      {5368709, true, (5368709u << 2) | 2u, "5368709.000000"},
      {-5368709, true, uint32_t(-5368709 * 4) | 2u, "-5368709.000000"},
      {536870911, false, 0, "536870911.000000"},   // x 100 leaves the 32-bit range
      {-536870912, true, 0xC1C00000, "-536870912.000000"},  // a power of two: floating RK
      {0.1, true, (10u << 2) | 3u, "0.100000"},          // 10 / 100 gives 0.1 back
      {-0.0, true, 0x80000000, "-0.000000"},             // the sign survives as a floating RK
      {6.140000000000001, false, 0, "6.140000"},          // x 100 rounds to 614, which gives 6.14 back
      {1e300, false, 0, "1e+300"},
  };
  for (const Case& c : kCases) {
    RkNumber rk{0};
    EXPECT_EQ(xlsbin::EncodeRk(c.value, &rk), c.rk) << c.value;
    if (c.rk) {
      EXPECT_EQ(rk.rk, c.bits) << c.value;
      // The decoded value must equal the input exactly, without tolerance. For -0.0 this
      // comparison cannot see the sign, since -0.0 == 0.0; the bits and the text do.
      EXPECT_EQ(rk.GetValue(), c.value) << c.value;
    }
    std::unique_ptr<CXlsBinWorkbook> wb = NewBook();
    SetNumber(*wb, 1, 1, c.value);
    EXPECT_EQ(GetNumber(*wb, 1, 1), c.value);
    EXPECT_EQ(GetText(*wb, 1, 1), c.text);
    // The stored cell has to follow the same choice as EncodeRk: an RK record where it succeeds, a
    // NUMBER where it fails.
    EXPECT_EQ(Join(CellTable(Sheet(*wb))), std::string("ROW0 ") + (c.rk ? "RK0:0" : "NUMBER0:0") + " DBCELL") << c.value;
  }
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    RkNumber rk{0};
    EXPECT_FALSE(xlsbin::EncodeRk(bad, &rk));
    std::unique_ptr<CXlsBinWorkbook> wb = NewBook();
    // The cell gets a valid 7 first, so the test can show that a refused value leaves the old one
    // in place.
    SetNumber(*wb, 1, 1, 7);
    vtest::LogCapture log;
    SetNumber(*wb, 1, 1, bad);
    EXPECT_TRUE(log.HasAssertion("std::isfinite(value)"));
    EXPECT_EQ(GetNumber(*wb, 1, 1), 7);
  }
}

TEST(XlsCells, ChangingACellsTypeReplacesItsRecord) {
  vtest::NoUnexpectedAssertions guard;
  std::unique_ptr<CXlsBinWorkbook> wb = NewBook();
  for (unsigned col = 1; col <= 4; col++) SetNumber(*wb, 1, col, col);
  EXPECT_EQ(Join(CellTable(Sheet(*wb))), "ROW0 MULRK0:0-3 DBCELL");
  // Taking stored column 1 out of the run 0-3 leaves one number on the left, which becomes a plain
  // RK, and two on the right, which stay a MULRK.
  SetText(*wb, 1, 2, "inside");      // a cell inside a MULRK becomes a text
  EXPECT_EQ(Join(CellTable(Sheet(*wb))), "ROW0 RK0:0 LABELSST0:1 MULRK0:2-3 DBCELL");
  EXPECT_EQ(Positions(*wb), "");
  // Column 4 closes the run 2-3, so this change leaves column 3 as its one remaining RK.
  SetNumber(*wb, 1, 4, 0.07);        // an RK inside a MULRK to a NUMBER
  SetNumber(*wb, 1, 3, 33);          // same kind: the entry takes the number
  SetNumber(*wb, 1, 1, 2.5);         // RK stays RK
  SetNumber(*wb, 1, 2, 9);           // text to number
  SetText(*wb, 1, 1, "now text");    // number to text
  SetText(*wb, 1, 3, "");            // number to blank
  // The number in column 2 has a text on one side and a blank on the other, so it stands as a
  // single RK.
  EXPECT_EQ(Join(CellTable(Sheet(*wb))), "ROW0 LABELSST0:0 RK0:1 BLANK0:2 NUMBER0:3 DBCELL");
  EXPECT_EQ(GetText(*wb, 1, 1), "now text");
  EXPECT_EQ(GetNumber(*wb, 1, 2), 9);
  EXPECT_EQ(GetText(*wb, 1, 3), "");
  EXPECT_EQ(GetNumber(*wb, 1, 4), 0.07);
  EXPECT_EQ(Positions(*wb), "");
}

TEST(XlsCells, AValueInsideABlankRunSplitsTheRun) {
  vtest::NoUnexpectedAssertions guard;
  std::unique_ptr<CXlsBinWorkbook> wb = NewBook();
  // The two blanks form the run 1-2. The text then takes its first column, so nothing is left
  // before it, and the single column behind it turns from MULBLANK into BLANK.
  Touch(*wb, 1, 3);
  Touch(*wb, 1, 2);
  SetText(*wb, 1, 2, "B1");
  EXPECT_EQ(Join(CellTable(Sheet(*wb))), "ROW0 LABELSST0:1 BLANK0:2 DBCELL");
  // Here the value falls in the middle: run 3-7 is split at stored column 5 into 3-4 and 6-7, both
  // long enough to stay MULBLANK records.
  for (unsigned col = 4; col <= 8; col++) Touch(*wb, 2, col);
  SetNumber(*wb, 2, 6, 6);
  EXPECT_EQ(Join(CellTable(Sheet(*wb))),
            "ROW0 ROW1 LABELSST0:1 BLANK0:2 MULBLANK1:3-4 RK1:5 MULBLANK1:6-7 DBCELL");
  EXPECT_EQ(GetText(*wb, 1, 2), "B1");
  EXPECT_EQ(GetNumber(*wb, 2, 6), 6);
  EXPECT_EQ(Positions(*wb), "");
}

TEST(XlsCells, CellsCreatedInRandomOrderThenFilledReadBack) {
  vtest::NoUnexpectedAssertions guard;
  // The fixed seed makes a failure repeatable with the same standard library.
  std::mt19937 rng(20261217);
  std::unique_ptr<CXlsBinWorkbook> wb = NewBook();
  std::vector<std::pair<unsigned, unsigned>> cells;
  // 40 rows by 8 columns give 320 cells in two row blocks, stored rows 0-31 and 32-39.
  for (unsigned r = 1; r <= 40; r++)
    for (unsigned c = 1; c <= 8; c++) cells.emplace_back(r, c);
  std::shuffle(cells.begin(), cells.end(), rng);
  for (size_t i = 0; i < cells.size(); i++) {
    Touch(*wb, cells[i].first, cells[i].second);
    // Samples the positions while the sheet grows: with 320 cells this runs at i = 0, 37 and so on
    // up to 296, nine times.
    if (i % 37 == 0) {
      EXPECT_EQ(Positions(*wb), "") << i;
    }
  }
  EXPECT_EQ(Positions(*wb), "");
  // Two passes of values in random order: the second changes types.
  std::map<std::pair<unsigned, unsigned>, std::pair<std::string, double>> expected;
  for (int pass = 0; pass < 2; pass++) {
    std::shuffle(cells.begin(), cells.end(), rng);
    for (size_t i = 0; i < cells.size(); i++) {
      // The four kinds cover the record types: 0 is a text from a pool of 50, so shared strings
      // repeat; 1 is an integer; 2 has up to three decimals, so many values need a NUMBER; 3 is an
      // empty text, stored as a blank.
      const unsigned kind = rng() % 4;
      const auto& rc = cells[i];
      if (kind == 0) {
        const std::string text = "t" + std::to_string(rng() % 50) + "\xC3\xA9";
        SetText(*wb, rc.first, rc.second, text.c_str());
        expected[rc] = {text, 0};
      } else if (kind == 1) {
        // The cast to int comes before the subtraction; in unsigned arithmetic the values below
        // 1000 would wrap round and not become negative.
        const double v = double(int(rng() % 2000) - 1000);
        SetNumber(*wb, rc.first, rc.second, v);
        expected[rc] = {"", v};
      } else if (kind == 2) {
        const double v = double(rng() % 100000) / 1000.0;
        SetNumber(*wb, rc.first, rc.second, v);
        expected[rc] = {"", v};
      } else {
        SetText(*wb, rc.first, rc.second, "");
        // NaN marks a cell that must be empty. It cannot be mistaken for a written number, since
        // kinds 1 and 2 produce finite values.
        expected[rc] = {"", std::nan("")};
      }
      if (i % 29 == 0) {
        EXPECT_EQ(Positions(*wb), "") << pass << " " << i;
      }
    }
  }
  EXPECT_EQ(Positions(*wb), "");
  for (const auto& e : expected) {
    const auto& rc = e.first;
    // The text is tested first because text entries also carry the number 0. What is left is
    // either the NaN mark or a real number.
    if (!e.second.first.empty()) {
      EXPECT_EQ(GetText(*wb, rc.first, rc.second), e.second.first);
    } else if (std::isnan(e.second.second)) {
      EXPECT_EQ(GetText(*wb, rc.first, rc.second), "");
    } else {
      EXPECT_EQ(GetNumber(*wb, rc.first, rc.second), e.second.second);
    }
  }
  // Every cell is covered once: the sheet holds exactly the cells made.
  EXPECT_EQ(FirstSheet(*wb).Cells(0, 0).Count(), 40u * 8u);
}

TEST(XlsCells, SharedStringsAreCountedAndLongTextsCut) {
  vtest::NoUnexpectedAssertions guard;
  std::unique_ptr<CXlsBinWorkbook> wb = NewBook();
  SetText(*wb, 1, 1, "A");
  SetText(*wb, 1, 2, "A");
  SetText(*wb, 1, 3, "Equipe");
  SetText(*wb, 1, 4, "\xC3\x89quipe");
  CSST* sst = wb->GetGlobalsSubstream()->GetSST();
  // cstTotal counts uses and cstUnique distinct texts: "A" is used twice, so four cells share
  // three strings. The accented and the plain spelling of the team word count as two.
  EXPECT_EQ(sst->cstTotal, 4u);
  EXPECT_EQ(sst->cstUnique, 3u);
  // 40000 characters are cut to 32767. The text is ASCII, so its size in bytes is also its number
  // of characters.
  std::string longText(40000, 'x');
  SetText(*wb, 2, 1, longText.c_str());
  EXPECT_EQ(GetText(*wb, 2, 1).size(), 32767u);
  EXPECT_EQ(Positions(*wb), "");
}

TEST(XlsCells, DumpLeavesTheWorkbookAndWritesXmlThroughACopy) {
  vtest::NoUnexpectedAssertions guard;
  std::unique_ptr<CXlsBinWorkbook> wb = NewBook();
  FirstSheet(*wb).Name(0) = "Resultats";
  SetText(*wb, 1, 1, "N\xC2\xB0");
  SetNumber(*wb, 2, 1, 1);
  SetNumber(*wb, 2, 2, 2.25);
  CBuffer* out = nullptr;
  // Dump hands the buffer over to the caller, who copies what is needed and deletes it.
  ASSERT_EQ(CWorkbook::Dump(wb.get(), libOrvo_XlsBinary, 0, &out), VELKORERR_Success);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(ctest::ToString(out), xlsbuild::FileBytes(*wb));
  delete out;
  // Reset so that the check for null after the next Dump proves that a new buffer was returned,
  // not the deleted one.
  out = nullptr;
  ASSERT_EQ(CWorkbook::Dump(wb.get(), libOrvo_XlsXml, 0, &out), VELKORERR_Success);
  ASSERT_NE(out, nullptr);
  const std::string xml = ctest::ToString(out);
  delete out;
  EXPECT_NE(xml.find("ss:Name=\"Resultats\""), std::string::npos) << xml;
  // The document is written in windows-1252.
  EXPECT_NE(xml.find(">N\xB0</Data>"), std::string::npos) << xml;
  EXPECT_NE(xml.find(">2.25<"), std::string::npos) << xml;
  // The binary workbook reads its own file back.
  CWorkbook* read = nullptr;
  CBuffer* file = ctest::ToBuffer(xlsbuild::FileBytes(*wb));
  // Catches what Parse prints, to keep it out of the test output. The captured text is dropped.
  testing::internal::CaptureStdout();
  ASSERT_EQ(CWorkbook::Parse(file, libOrvo_XlsBinary, &read), VELKORERR_Success);
  testing::internal::GetCapturedStdout();
  // The input is freed before any cell is read, so the parsed workbook must not depend on that
  // buffer.
  delete file;
  EXPECT_EQ(GetText(*read, 1, 1), "N\xC2\xB0");
  EXPECT_EQ(GetNumber(*read, 2, 2), 2.25);
  // A parsed workbook has to accept edits like a new one: this adds a third row and a new shared
  // string, then checks the positions.
  SetText(*read, 3, 1, "more");
  EXPECT_EQ(Positions(*dynamic_cast<CXlsBinWorkbook*>(read)), "");
  delete read;
}

// ---------------------------------------------------------------------------------------------
// The race core's road: a named sheet of 1,000 rows x 10 columns of texts and integers, written
// left to right, row after row.

namespace {

const unsigned kRoadRows = 1000;
const unsigned kRoadColumns = 10;

// A text, or an integer when the text is empty.
struct RoadValue {
  // Empty for numbers, but also for the one empty text cell of the road, which callers must
  // recognise by its row and column.
  std::string text;
  long number;
};

RoadValue RoadCell(unsigned row, unsigned col) {
  // The sixth heading is written as two literals because a hex escape takes in every hex digit
  // that follows: the "ca" of "cart" would otherwise become part of \x89.
  static const char* const kHeader[kRoadColumns] = {
      "N\xC2\xB0",        "\xC3\x89quipe",   "Cat\xC3\xA9gorie", "Tours",      "Temps",
      ("\xC3\x89" "cart"), "Meilleur tour", "\xD0\x9A\xD0\xBE\xD0\xBC\xD0\xB0\xD0\xBD\xD0\xB4\xD0\xB0", "\xE8\xBD\xA6\xE9\x98\x9F", "Pts"};
  if (row == 1) return {kHeader[col - 1], 0};
  // Data rows are numbered from 1, so n runs from 1 to 999.
  const unsigned n = row - 1;
  switch (col) {
    case 1: return {"", long(n)};
    // Teams repeat every 337 rows, so the same shared string is used from places far apart in the
    // sheet.
    case 2: return {"\xC3\x89quipe " + std::to_string(n % 337) + " l\xC3\xA9gende", 0};
    case 3: return {n % 3 == 0 ? "Senior" : (n % 3 == 1 ? "V\xC3\xA9t\xC3\xA9ran" : "\xD0\x94\xD0\xB5\xD1\x82\xD0\xB8"), 0};
    // Integer division: the value falls by one every three rows, from 400 at n = 1 to 400 - 333 =
    // 67 at n = 999.
    case 4: return {"", long(400 - n / 3)};
    case 5: return {std::to_string(1 + n / 60) + ":" + std::to_string(10 + n % 50) + ":07.125", 0};
    // For n = 1, in row 2, the text is empty. This is the single blank cell in the road.
    case 6: return {n == 1 ? "" : "+" + std::to_string(n) + " tours", 0};
    case 7: return {"", long(61000 + (n * 7919) % 9000)};
    // The remainder keeps the values from 61000 to 69999; n = 1 gives 61000 + 7919 = 68919.
    case 8: return {"\xD0\x9A\xD0\xBE\xD0\xBC\xD0\xB0\xD0\xBD\xD0\xB4\xD0\xB0 \xE2\x84\x96" + std::to_string(n), 0};
    case 9: return {"\xE8\xBD\xA6\xE9\x98\x9F" + std::to_string(n % 97), 0};
    default: return {"", long(n % 3 == 0 ? -n : n * 100)};
  }
}

// Writes the road's cells; the oracle checks every edit of the first three row blocks and the
// end of every block after them.
void WriteRoad(CWorkbook& wb, CXlsBinWorkbook* apCheck) {
  // apCheck is the same workbook seen as its binary class, or null to write without checks. A
  // failed ASSERT leaves just this function, so the calling test has to look for a fatal failure
  // itself.
  CWorksheet sheet = wb.Sheets().Item(1);
  sheet.Name(RGBUTF8_AUTO) = "Resultats";
  for (unsigned r = 1; r <= kRoadRows; r++) {
    for (unsigned c = 1; c <= kRoadColumns; c++) {
      const RoadValue v = RoadCell(r, c);
      // Without this case the empty text in row 2, column 6 would fall into the number branch
      // below and be stored as 0.
      if (v.text.empty() && v.number == 0 && r == 2 && c == 6)
        sheet.Cells(r, c).Value(RGBUTF8_AUTO) = "";
      else if (v.text.empty())
        sheet.Cells(r, c).Value(RGBUTF8_AUTO) = double(v.number);
      else
        sheet.Cells(r, c).Value(RGBUTF8_AUTO) = v.text.c_str();
      if (apCheck && r <= 96) {
        ASSERT_EQ(Positions(*apCheck), "") << "row " << r << " column " << c;
      }
    }
    // 1000 is not a multiple of 32: the last full block ends at row 992, so the final short block
    // needs its own condition.
    if (apCheck && (r % 32 == 0 || r == kRoadRows)) {
      ASSERT_EQ(Positions(*apCheck), "") << "row " << r;
    }
  }
}

// The expected sheet as JSON rows: texts as strings, integers as numbers, the empty cell as "".
std::string RoadJson() {
  std::string out = "[";
  for (unsigned r = 1; r <= kRoadRows; r++) {
    out += r == 1 ? "[" : ",[";
    for (unsigned c = 1; c <= kRoadColumns; c++) {
      const RoadValue v = RoadCell(r, c);
      if (c > 1) out += ",";
      // Repeats the exception for row 2, column 6 made in WriteRoad; the two must agree, or the
      // readers would be compared with 0 where the sheet holds an empty cell.
      if (!v.text.empty() || (r == 2 && c == 6)) {
        out += "\"";
        for (char ch : v.text) {
          // Quotes and backslashes are escaped; other bytes, including UTF-8 sequences, go out as
          // they are, and the script opens the file as UTF-8.
          if (ch == '"' || ch == '\\') out += '\\';
          out += ch;
        }
        out += "\"";
      } else {
        out += std::to_string(v.number);
      }
    }
    out += "]";
  }
  return out + "]";
}

// Compares a reader's rows (xlrd values, or CSV texts) with the expected ones; prints the count of
// differences and the first few.
const char kCompare[] = R"PY(
import csv, json, sys
expected = json.load(open(sys.argv[1], encoding='utf-8'))
kind, path = sys.argv[2], sys.argv[3]
if kind == 'xlrd':
    import xlrd
    book = xlrd.open_workbook(path)
    sh = book.sheet_by_index(0)
    print('sheet', sh.name, sh.nrows, sh.ncols)
    got = [[sh.cell_value(r, c) for c in range(sh.ncols)] for r in range(sh.nrows)]
    types = [[sh.cell_type(r, c) for c in range(sh.ncols)] for r in range(sh.nrows)]
else:
    with open(path, encoding='utf-8', newline='') as f:
        got = list(csv.reader(f))
    types = None
bad = []
if len(got) != len(expected):
    bad.append('rows %d' % len(got))
for r, row in enumerate(expected):
    for c, want in enumerate(row):
        have = got[r][c] if r < len(got) and c < len(got[r]) else None
        if kind == 'xlrd':
            ok = have == want and (isinstance(want, str) == (types[r][c] in (xlrd.XL_CELL_TEXT, xlrd.XL_CELL_BLANK, xlrd.XL_CELL_EMPTY)))
        else:
            ok = have == (want if isinstance(want, str) else str(want))
        if not ok:
            bad.append('%d,%d %r != %r' % (r, c, have, want))
print('differences', len(bad))
for b in bad[:5]:
    print(b)
)PY";

}  // namespace

TEST(XlsCellsRoad, ResultsSheetKeepsEveryPositionRightAndReadsBackEverywhere) {
  vtest::NoUnexpectedAssertions guard;
  std::unique_ptr<CXlsBinWorkbook> wb = NewBook();
  WriteRoad(*wb, wb.get());
  // A fatal failure inside WriteRoad does not end this test, so it stops here and does not go on
  // with a half-written sheet.
  if (HasFatalFailure()) return;
  // Row 0 with column 0 selects every cell of the sheet, the empty one included: 1000 x 10 =
  // 10000.
  EXPECT_EQ(FirstSheet(*wb).Cells(0, 0).Count(), kRoadRows * kRoadColumns);
  EXPECT_EQ(GetText(*wb, 1, 1), "N\xC2\xB0");
  EXPECT_EQ(GetNumber(*wb, 1000, 4), double(400 - 999 / 3));

  vtest::TempDir dir;
  CBuffer* out = nullptr;
  ASSERT_EQ(CWorkbook::Dump(wb.get(), libOrvo_XlsBinary, 0, &out), VELKORERR_Success);
  vtest::WriteFile(dir.File("road.xls"), ctest::ToString(out));
  delete out;
  vtest::WriteFile(dir.File("expected.json"), RoadJson());
  vtest::WriteFile(dir.File("compare.py"), kCompare);

  int status = -1;
  std::string res = ctest::RunReferencePython(kCompare, {dir.File("expected.json"), "xlrd", dir.File("road.xls")}, &status);
  EXPECT_EQ(status, 0) << res;
  // The line with name and size is printed for xlrd alone; the CSV runs below answer with just the
  // count of differences.
  EXPECT_EQ(res, "sheet Resultats 1000 10\ndifferences 0\n");

  if (ctest::HaveTool("ssconvert")) {
    // HOME points to the temporary directory, so the tool's settings do not touch the user's. The
    // command's result is not examined: if no CSV appears, the comparison script fails to open it
    // and the expected text does not come back.
    vtest::RunCommand("cd '" + dir.Path() + "' && HOME='" + dir.Path() +
                      "' timeout 120 ssconvert road.xls gn.csv > /dev/null 2>&1");
    // In CSV mode numbers are compared as text, so 400 must be written as "400" and not as
    // "400.0".
    res = ctest::RunReferencePython(kCompare, {dir.File("expected.json"), "csv", dir.File("gn.csv")}, &status);
    EXPECT_EQ(res, "differences 0\n");
  } else {
    ADD_FAILURE() << "gnumeric (ssconvert) is not installed";
  }
  // GTEST_SKIP returns from the test at this point, after the xlrd and ssconvert comparisons have
  // already run.
  if (!ctest::HaveTool("soffice")) GTEST_SKIP() << "LibreOffice (soffice) is not installed";
  // The profile lies in the temporary directory too. The output goes to the folder "lo" and takes
  // its name from road.xls, hence lo/road.csv below.
  vtest::RunCommand("cd '" + dir.Path() + "' && HOME='" + dir.Path() + "' timeout 300 soffice -env:UserInstallation=file://" +
                    dir.Path() + "/profile --headless --norestore --convert-to 'csv:Text - txt - csv (StarCalc):44,34,76' "
                    "--outdir lo road.xls > /dev/null 2>&1");
  res = ctest::RunReferencePython(kCompare, {dir.File("expected.json"), "csv", dir.File("lo/road.csv")}, &status);
  EXPECT_EQ(res, "differences 0\n");
}

TEST(XlsCellsRoad, ResultsSheetCopiesIntoXmlSpreadsheet) {
  vtest::NoUnexpectedAssertions guard;
  std::unique_ptr<CXlsBinWorkbook> wb = NewBook();
  // Null turns the oracle off: this test is about the copy into XML, and the positions of the same
  // sheet are checked in the test above.
  WriteRoad(*wb, nullptr);
  CBuffer* out = nullptr;
  ASSERT_EQ(CWorkbook::Dump(wb.get(), libOrvo_XlsXml, 0, &out), VELKORERR_Success);
  ASSERT_NE(out, nullptr);
  const std::string xml = ctest::ToString(out);
  delete out;
  // Every integer went through as a number, every text as a string.
  size_t numbers = 0, strings = 0;
  // Each search starts one character after the last hit, so no cell is counted twice and the loop
  // moves forward.
  for (size_t p = xml.find("ss:Type=\"Number\""); p != std::string::npos; p = xml.find("ss:Type=\"Number\"", p + 1)) numbers++;
  for (size_t p = xml.find("ss:Type=\"String\""); p != std::string::npos; p = xml.find("ss:Type=\"String\"", p + 1)) strings++;
  // Columns 1, 4, 7 and 10 hold integers in the 999 rows under the heading, which makes 3996
  // numbers.
  EXPECT_EQ(numbers, 999u * 4u);
  // The other 6004 cells are strings: 10 headings and 999 x 6 texts, with the empty cell among
  // them.
  EXPECT_EQ(numbers + strings, kRoadRows * kRoadColumns);
}

// Each new row block gives its DBCELL an INDEX entry in block order and moves every position behind
// the grown INDEX, in its own sheet and in the sheets after it.
TEST(XlsCells, NewRowBlocksBeforeBetweenAndAfterOthersKeepEveryPositionInTwoSheets) {
  vtest::NoUnexpectedAssertions guard;
  std::unique_ptr<CXlsBinWorkbook> wb = NewBook();
  wb->Sheets().Add();
  // By (row - 1) / 32 these rows fall into blocks 6, 0, 3, 9, 1, 8, 0, 1, 1, 2 and 62, so new
  // blocks open before, between and after existing ones, and some rows land in a block that is
  // already there.
  const unsigned kRows[] = {200, 5, 100, 300, 40, 260, 1, 33, 64, 65, 2000};
  for (unsigned i = 0; i < sizeof(kRows) / sizeof(kRows[0]); i++) {
    // Both sheets are edited in turn, so a block added to the first sheet moves the second one
    // while that already holds blocks of its own.
    for (unsigned sheet = 1; sheet <= 2; sheet++) {
      CWorksheet s = wb->Sheets().Item(sheet);
      s.Cells(kRows[i], 2).Value(RGBUTF8_AUTO) = "text";
      s.Cells(kRows[i], 3).Value(RGBUTF8_AUTO) = double(kRows[i]);
      ASSERT_EQ(Positions(*wb), "") << "row " << kRows[i] << " sheet " << sheet;
    }
  }
  for (unsigned sheet = 1; sheet <= 2; sheet++) {
    CRange all = wb->Sheets().Item(sheet).Cells(0, 0);
    // Two cells in each of the 11 rows make 22, whatever the order in which the rows were created.
    EXPECT_EQ(all.Count(), 2u * (sizeof(kRows) / sizeof(kRows[0])));
    EXPECT_EQ(all.Item(all.Count()).Row(), 2000u);
    // In sheet order the second cell is column 3 of row 1, which holds the row number 1 and reads
    // as text with six decimals.
    EXPECT_STREQ((const char*)all.Item(2).Value(RGBUTF8_AUTO), "1.000000");
  }
}
