// A minimal workbook stream made of the library's records, read by xlrd (a reader we did not
// write): the records' bytes must mean to it what they mean to us.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "BiffRecordKit.h"
#include "VelkorTest.h"

namespace {

// Gets the path of the stream as its first argument and prints one labelled line per fact, in the
// same order as the expected list in the test. The XF at index 15 is looked up through its format
// key, which checks the link from cell format to number format. Loading on demand is turned off so
// that both sheets are parsed when the book is opened.
const char kScript[] = R"PY(
import sys
sys.path.append('/usr/lib/python3/dist-packages')
import xlrd
data = open(sys.argv[1], 'rb').read()
book = xlrd.open_workbook(file_contents=data, formatting_info=True, on_demand=False)
print('codepage', book.codepage)
print('user', book.user_name)
print('datemode', book.datemode)
print('sheets', '|'.join(book.sheet_names()))
print('font0', book.font_list[0].name, book.font_list[0].height)
xf = book.xf_list[15]
print('xf15', xf.format_key, book.format_map[xf.format_key].format_str)
sh = book.sheet_by_index(0)
print('size', sh.nrows, sh.ncols)
for r in range(sh.nrows):
    for c in range(sh.ncols):
        cell = sh.cell(r, c)
        print('cell', r, c, cell.ctype, repr(cell.value), sh.cell_xf_index(r, c))
print('colwidth', sh.colinfo_map[0].width, sh.colinfo_map[1].width)
print('second', book.sheet_by_index(1).nrows)
)PY";

// Owns the records and keeps them in the order they were added, which is also their order in the
// stream. Pointers returned by Add stay valid while the Stream lives, because growing the vector
// moves the owners and not the records.
class Stream {
 public:
  // Appends the record (now owned here) and returns its stream position.
  template <class T>
  T* Add(T* record) {
    cRecords.emplace_back(record);
    return record;
  }
  // Adds up the sizes of the records in front of the given one. A size that changes later, for
  // example through a longer sheet name, makes an earlier answer wrong. A record that was not
  // added gives the length of the whole stream.
  unsigned PositionOf(CRecord* record) {
    unsigned pos = 0;
    for (auto& r : cRecords) {
      if (r.get() == record) break;
      // This size has to equal what Bytes writes for the record, header included, or the sheet
      // positions would point between records.
      pos += r->GetFullBinarySize();
    }
    return pos;
  }
  std::string Bytes() {
    std::string out;
    for (auto& r : cRecords) out += biffkit::Written(r.get());
    return out;
  }

 private:
  std::vector<std::unique_ptr<CRecord>> cRecords;
};

// Builds the workbook globals first, then two sheets, and finally stores the sheet positions in
// the globals. Many records are added with their defaults only, so their default bytes are under
// test too.
TEST(XlrdReadsOurRecords, GlobalsSheetsCellsAndFormats) {
  vtest::NoUnexpectedAssertions guard;
  Stream s;
  s.Add(new CBOF())->dt = 0x0005;
  s.Add(new CInterfaceHdr());
  s.Add(new CMms());
  s.Add(new CInterfaceEnd());
  s.Add(new CWriteAccess())->SetUserName("Zo\xC3\xAB", RGBUTF8_AUTO);
  s.Add(new CCodePage());
  s.Add(new CDSF());
  s.Add(new CExcel9File());
  CRRTabId* tabs = s.Add(new CRRTabId());
  // One tab id for each of the two sheets.
  tabs->AddTabIdLast(tabs->NewTabId());
  tabs->AddTabIdLast(tabs->NewTabId());
  s.Add(new CWindow1());
  s.Add(new CBackup());
  s.Add(new CHideObj());
  s.Add(new CDate1904());
  s.Add(new CCalcPrecision());
  s.Add(new CRefreshAll());
  s.Add(new CBookBool());
  for (int i = 0; i < 5; i++) s.Add(new CFontRecord());
  s.Add(new CFormat())->Set(164, "0.00", RGBUTF8_AUTO);
  // These take indexes 0 to 14, so the cell format added next gets index 15, the number the cells
  // use.
  for (int i = 0; i < 15; i++) s.Add(new CXF());
  CXF* cellXF = s.Add(new CXF());
  cellXF->SetCellXF(new CCellXF());
  // Must match the number given to the "0.00" format above; the script prints both on its xf15
  // line.
  cellXF->ifmt = 164;
  s.Add(new CStyleRecord());
  CBoundSheet8* sheet1 = s.Add(new CBoundSheet8());
  sheet1->SetName("R\xC3\xA9sultats", RGBUTF8_AUTO);
  CBoundSheet8* sheet2 = s.Add(new CBoundSheet8());
  sheet2->SetName("Tours", RGBUTF8_FORCEANSI);
  s.Add(new CCountry());
  s.Add(new CRecalcId());
  s.Add(new CBookExt());
  s.Add(new CXlsEOF());

  // Kept because the position of this record becomes the position of the first sheet.
  CBOF* bof1 = s.Add(new CBOF());
  bof1->dt = 0x0010;
  s.Add(new CIndex());
  s.Add(new CCalcMode());
  s.Add(new CCalcCount());
  s.Add(new CCalcRefMode());
  s.Add(new CCalcIter());
  s.Add(new CCalcDelta());
  s.Add(new CCalcSaveRecalc());
  s.Add(new CPrintRowCol());
  s.Add(new CPrintGrid());
  s.Add(new CGridSet());
  s.Add(new CGuts());
  s.Add(new CDefaultRowHeight());
  s.Add(new CWsBool());
  s.Add(new CHeader());
  s.Add(new CFooter());
  s.Add(new CHCenter());
  s.Add(new CVCenter());
  s.Add(new CSetup());
  s.Add(new CDefColWidth());
  CColInfo* cols = s.Add(new CColInfo());
  // Covers columns 0 and 1 with one record, so xlrd must report width 2304 for both.
  cols->SetColLast(1);
  cols->SetColdx(2304);
  cols->SetIxfe(15);
  CDimensions* dims = s.Add(new CDimensions());
  // The upper bound is one past the last used row: 0 to 3 means rows 0, 1 and 2, read back as size
  // 3.
  dims->SetRows(0, 3);
  dims->SetColumns(0, 3);
  for (uint16_t r = 0; r < 3; r++) {
    CRowRecord* row = s.Add(new CRowRecord());
    row->rw = r;
    row->SetColumns(0, 3);
  }
  CNumber* number = s.Add(new CNumber());
  // Row, column and format are not set, so the defaults must put this number at row 0, column 0
  // with format 15.
  number->num = 2.5;
  CRK* rk = s.Add(new CRK());
  rk->col = 1;
  // The second argument stores the integer as hundredths: 150 is read back as 1.5.
  rk->rk.SetInt(150, true);
  CMulRk* mulrk = s.Add(new CMulRk());
  mulrk->rw = 1;
  // The second value holds the upper half of the double 1.5, whose 64 bits are 3FF80000 00000000.
  // Its two lowest bits are clear, so it is neither an integer nor divided by 100. The first value
  // is only a placeholder until it is set to 12 on the next line.
  RkRec twelve{15, {0}}, oneAndHalf{15, {0x3FF80000}};
  twelve.rk.SetInt(12, false);
  mulrk->AddRkRec(twelve);
  mulrk->AddRkRec(oneAndHalf);
  // Two values starting at column 0, so the last column is 1; it has to agree with the number of
  // values added.
  mulrk->colLast = 1;
  CBlank* blank = s.Add(new CBlank());
  blank->rw = 1;
  blank->col = 2;
  blank->ixfe = 15;
  CMulBlank* mulblank = s.Add(new CMulBlank());
  mulblank->rw = 2;
  mulblank->AddIxfe(15);
  mulblank->AddIxfe(15);
  mulblank->colLast = 1;
  // Parsed from bytes: row 2, column 2, format 15, the stored result 4.0 as a double, then eleven
  // token bytes for a sum of two references. The unique_ptr keeps the record from leaking if the
  // parse check ends the test early.
  std::unique_ptr<CRecord> formula(biffkit::NewRecord(RecordType_Formula));
  ASSERT_EQ(biffkit::ParseExact(formula.get(),
                                biffkit::FromHex("0200 0200 0F00 0000000000001040 0000 84007FFC 0B00 24000000C0 "
                                                 "24000001C0 03")),
            0);
  // Ownership passes from the local pointer to the stream.
  s.Add(formula.release());
  s.Add(new CDBCell());
  s.Add(new CWindow2());
  s.Add(new CPhoneticInfo());
  s.Add(new CSelection());
  s.Add(new CXlsEOF());

  CBOF* bof2 = s.Add(new CBOF());
  bof2->dt = 0x0010;
  s.Add(new CDimensions());
  s.Add(new CWindow2());
  s.Add(new CXlsEOF());
  // Done last, when the records in front have their final sizes. Storing the position does not
  // move anything, since the field has a fixed width.
  sheet1->lbPlyPos = s.PositionOf(bof1);
  sheet2->lbPlyPos = s.PositionOf(bof2);

  std::vector<std::string> lines = vtest::RunPython(kScript, s.Bytes());
  // A cell line holds row, column, cell type, value and format index. Type 2 is a number, 6 a
  // blank cell that has a record, and 0 a cell without any record, such as row 0, column 2. The
  // formula cell shows 4.0 because xlrd returns the stored result and does not calculate.
  const std::vector<std::string> expected = {
      "codepage 1200",
      "user Zo\xC3\xAB",
      "datemode 0",
      "sheets R\xC3\xA9sultats|Tours",
      "font0 Arial 200",
      "xf15 164 0.00",
      "size 3 3",
      "cell 0 0 2 2.5 15",
      "cell 0 1 2 1.5 15",
      "cell 0 2 0 '' 15",
      "cell 1 0 2 12.0 15",
      "cell 1 1 2 1.5 15",
      "cell 1 2 6 '' 15",
      "cell 2 0 6 '' 15",
      "cell 2 1 6 '' 15",
      "cell 2 2 2 4.0 15",
      "colwidth 2304 2304",
      "second 0",
  };
  EXPECT_EQ(lines, expected);
}

}  // namespace
