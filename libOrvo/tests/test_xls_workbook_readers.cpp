// Binary workbooks checked by readers we did not write (xlrd, olefile, LibreOffice, gnumeric's
// ssconvert), and workbooks written by others (LibreOffice, xlwt) read by ours.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CCellRecords.h"
#include "CompoundTestUtil.h"
#include "CXlsBinWorkbook.h"
#include "VelkorTest.h"
#include "WorkbookOracleUtil.h"
#include "XlsBuildUtil.h"

namespace {

// Keyed by zero-based (row, column). Comparing two of these maps with == finds missing, extra and
// changed cells in one step.
typedef std::map<std::pair<unsigned, unsigned>, std::string> Cells;

// Lists every sheet and every cell; any warning xlrd gives goes to its log and fails the script.
const char kXlrdCells[] = R"PY(
import io, json, sys
import xlrd
log = io.StringIO()
book = xlrd.open_workbook(sys.argv[1], formatting_info=True, logfile=log, verbosity=0)
for sh in book.sheets():
    print(json.dumps(['sheet', sh.name, sh.nrows, sh.ncols]))
    for r in range(sh.nrows):
        for c in range(sh.ncols):
            cell = sh.cell(r, c)
            if cell.ctype != xlrd.XL_CELL_EMPTY and cell.ctype != xlrd.XL_CELL_BLANK:
                print(json.dumps(['cell', r, c, cell.value]))
if log.getvalue():
    sys.stderr.write(log.getvalue())
    sys.exit(3)
)PY";

// Checks the container at olefile's strictest and lists its streams.
const char kOlefile[] = R"PY(
import sys, olefile
ole = olefile.OleFileIO(sys.argv[1], raise_defects=olefile.DEFECT_INCORRECT)
for entry in sorted(ole.listdir()):
    print('/'.join(entry).replace('\x05', '\\005'), ole.get_size(entry))
print('author', ole.get_metadata().author.decode('latin-1'))
)PY";

// The sheets of a file as LibreOffice or ssconvert give them: sheet name -> CSV text.
std::string Json(const std::string& text) {
  std::string out = "\"";
  // The loop variable is unsigned because a UTF-8 byte such as 0xC3 would be negative as a signed
  // char, and would then take the control character branch below.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof(buf), "\\u%04x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

// The shell gets the arguments unquoted, so the caller must quote a filter name that holds spaces.
// File names in them are relative to dir, where the converted file also lands.
std::string Soffice(const vtest::TempDir& dir, const std::string& arguments, int* status) {
  // A profile of its own, so that no other LibreOffice of this machine is disturbed or waited for.
  return vtest::RunCommand("cd '" + dir.Path() + "' && HOME='" + dir.Path() + "' timeout 300 soffice -env:UserInstallation=file://" +
                               dir.Path() + "/profile --headless --norestore " + arguments + " 2>&1",
                           status);
}

// The texts of our reading of a file: (row, column) -> text for every LABELSST of the sheet.
Cells OurTextCells(CXlsBinWorkbook& wb, unsigned sheet) {
  Cells cells;
  CSST* sst = wb.GetGlobalsSubstream()->GetSST();
  std::vector<std::string> strings;
  // The texts are gathered in table order, so that a cell's isst can be used directly as an index
  // into the vector.
  for (auto it = sst->ciStrings.begin(); it != sst->ciStrings.end(); ++it) strings.push_back((*it)->GetText(RGBUTF8_AUTO));
  auto entry = wb.GetSubstreams()->begin();
  // The sheet number counts from 0 in the substream list and must be smaller than the length of
  // that list.
  for (unsigned i = 0; i < sheet; i++) ++entry;
  CSubstream* ws = (*entry)->cpSubstream;
  for (auto it = ws->Find(RecordType_LabelSst); it != ws->end(); ++it) {
    CLabelSst* cell = static_cast<CLabelSst*>(*it);
    // An index past the table becomes a marker text, so a damaged cell shows up as a difference in
    // the caller's comparison instead of a read past the vector.
    cells[{cell->rw, cell->col}] = cell->isst < strings.size() ? strings[cell->isst] : "<bad isst>";
  }
  return cells;
}

bool Read(const std::string& file, CXlsBinWorkbook* wb) {
  // The buffer is freed when this function returns, while the callers go on using the workbook.
  // The parsed workbook must therefore not depend on it.
  std::unique_ptr<CBuffer> b(new CBuffer(0));
  b->Append(reinterpret_cast<const unsigned char*>(file.data()), unsigned(file.size()), true, 4096);
  // What the parser prints is dropped. Keep early returns out of the lines between the two calls,
  // since the capture stays on until GetCapturedStdout ends it.
  testing::internal::CaptureStdout();
  const VELKORERR result = wb->ParseBuffer(b.get());
  testing::internal::GetCapturedStdout();
  return result == VELKORERR_Success;
}

bool HasContinueAfterSst(const std::string& stream) {
  // The first SST record decides the answer. An SST that is the last record gives false, and
  // writing the bound as i + 1 < size() keeps an empty list from wrapping around.
  const std::vector<xlsoracle::Rec> recs = xlsoracle::Records(stream);
  for (size_t i = 0; i + 1 < recs.size(); i++)
    if (recs[i].type == 0x00FC) return recs[i + 1].type == 0x003C;
  return false;
}

// Mixed scripts: accented Latin, Cyrillic, CJK, Greek, the "N°" of the rankings; all distinct.
std::string MixedText(unsigned i) {
  // No part holds a comma, a quote or a line break. The tests rely on this when they join the
  // texts into CSV without quoting.
  static const char* const kParts[] = {"\xC3\x89quipe ", "\xD0\x9A\xD0\xBE\xD0\xBC\xD0\xB0\xD0\xBD\xD0\xB4\xD0\xB0 ",
                                       "\xE8\xBD\xA6\xE9\x98\x9F ", "Team ", "N\xC2\xB0 ",
                                       "\xCE\x9F\xCE\xBC\xCE\xAC\xCE\xB4\xCE\xB1 "};
  // The number keeps the texts distinct. For i = 45 the part is 45 % 6 = 3, "Team ", and the
  // padding is 10 + 45 % 40 = 15 letters, giving "Team 45 " and fifteen z.
  std::string text = kParts[i % 6] + std::to_string(i);
  if (i % 5 == 0) text += " " + std::string(10 + i % 40, 'z');
  return text;
}

}  // namespace

TEST(XlsWorkbookReaders, DefaultWorkbookOpensEverywhereAsOneEmptySheet) {
  vtest::TempDir dir;
  CXlsBinWorkbook wb;
  const std::string file = xlsbuild::FileBytes(wb);
  vtest::WriteFile(dir.File("new.xls"), file);

  int status = -1;
  std::string out = ctest::RunReferencePython(kXlrdCells, {dir.File("new.xls")}, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "[\"sheet\", \"Feuil1\", 0, 0]\n");

  out = ctest::RunReferencePython(kOlefile, {dir.File("new.xls")}, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "\\005DocumentSummaryInformation 4096\n\\005SummaryInformation 4096\nWorkbook 4096\n"
                 "author A Default libOrvo Author\n");

  // Our reader splits the written stream back into the same records.
  CXlsBinWorkbook read;
  ASSERT_TRUE(Read(file, &read));
  EXPECT_EQ(xlsoracle::WorkbookStream(read), xlsoracle::WorkbookStream(wb));

  if (ctest::HaveTool("ssconvert")) {
    // With -S, ssconvert writes one file per sheet and puts the sheet name in place of %s, so the
    // listing shows both how many sheets it saw and their names.
    out = vtest::RunCommand("cd '" + dir.Path() + "' && HOME='" + dir.Path() +
                                "' timeout 120 ssconvert -S new.xls 'gn_%s.csv' 2>&1; ls gn_*",
                            &status);
    // Messages from ssconvert may come before the listing, so the comparison starts at the first
    // "gn_".
    EXPECT_EQ(out.substr(out.find("gn_")), "gn_Feuil1.csv\n") << out;
  } else {
    ADD_FAILURE() << "gnumeric (ssconvert) is not installed";
  }
  // GTEST_SKIP leaves the test at once, so this part has to stay last for the other readers to be
  // checked on a machine without LibreOffice.
  if (!ctest::HaveTool("soffice")) GTEST_SKIP() << "LibreOffice (soffice) is not installed";
  out = Soffice(dir, "--convert-to fods new.xls", &status);
  ASSERT_EQ(status, 0) << out;
  const std::string fods = vtest::ReadFile(dir.File("new.fods"));
  EXPECT_NE(fods.find("table:name=\"Feuil1\""), std::string::npos);
  EXPECT_EQ(fods.find("<table:table-cell office:value-type"), std::string::npos);
  size_t tables = 0;
  // The space after the tag name keeps table:table-row, table:table-cell and the like out of the
  // count.
  for (size_t at = fods.find("<table:table "); at != std::string::npos; at = fods.find("<table:table ", at + 1)) tables++;
  EXPECT_EQ(tables, 1u);
}

TEST(XlsWorkbookReaders, TwoThousandMixedScriptStringsReadBackEverywhere) {
  vtest::TempDir dir;
  CXlsBinWorkbook wb;
  CWorksheetSubstream* ws = static_cast<CWorksheetSubstream*>(wb.GetSubstreams()->front()->cpSubstream);
  std::vector<std::vector<std::string>> rows(200);
  // Text i goes to row i / 10, column i % 10: text 1234 is in row 123, column 4. The expected
  // output below uses the same mapping.
  for (unsigned i = 0; i < 2000; i++) rows[i / 10].push_back(MixedText(i));
  xlsbuild::AppendTextRows(wb, ws, 0, rows);
  // Holds because the 2000 texts differ from one another; a repeated text would share an entry and
  // lower the count.
  ASSERT_EQ(wb.GetGlobalsSubstream()->GetSST()->cstUnique, 2000u);
  const std::string stream = xlsoracle::WorkbookStream(wb);
  std::vector<std::string> errors = xlsoracle::CheckPositions(stream);
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_TRUE(HasContinueAfterSst(stream));
  // A BIFF8 record carries at most 8224 bytes of data, which is why a string table of this size
  // has to go on in Continue records.
  for (const xlsoracle::Rec& r : xlsoracle::Records(stream)) EXPECT_LE(r.payload.size(), 8224u);
  vtest::WriteFile(dir.File("strings.xls"), xlsbuild::FileBytes(wb));

  std::string expected = "[\"sheet\", \"Feuil1\", 200, 10]\n";
  for (unsigned i = 0; i < 2000; i++)
    expected += "[\"cell\", " + std::to_string(i / 10) + ", " + std::to_string(i % 10) + ", " + Json(MixedText(i)) + "]\n";
  int status = -1;
  const std::string out = ctest::RunReferencePython(
      std::string(kXlrdCells).replace(std::string(kXlrdCells).find("json.dumps(['cell'"), 18,
                                      "json.dumps(['cell'"),
      {dir.File("strings.xls")}, &status);
  EXPECT_EQ(status, 0) << out.substr(0, 500);
  // xlrd escapes non-ASCII in JSON; compare decoded texts through Python instead.
  const char kCompare[] = R"PY(
import json, sys
got = [json.loads(l) for l in open(sys.argv[1], encoding='utf-8')]
want = [json.loads(l) for l in open(sys.argv[2], encoding='utf-8')]
print('same' if got == want else 'differ %d %d' % (len(got), len(want)))
)PY";
  vtest::WriteFile(dir.File("got.txt"), out);
  vtest::WriteFile(dir.File("want.txt"), expected);
  EXPECT_EQ(ctest::RunReferencePython(kCompare, {dir.File("got.txt"), dir.File("want.txt")}, &status), "same\n");

  std::string csv;
  for (unsigned r = 0; r < 200; r++) {
    for (unsigned c = 0; c < 10; c++) csv += (c ? "," : "") + MixedText(r * 10 + c);
    csv += "\n";
  }
  if (ctest::HaveTool("ssconvert")) {
    const std::string conv = vtest::RunCommand("cd '" + dir.Path() + "' && HOME='" + dir.Path() +
                                                   "' timeout 120 ssconvert strings.xls gn.csv 2>&1",
                                               &status);
    EXPECT_EQ(status, 0) << conv;
    // Removing the quotes makes the comparison independent of which fields ssconvert chooses to
    // quote. Nothing is lost, as the texts themselves hold none.
    std::string unquoted;
    for (char c : vtest::ReadFile(dir.File("gn.csv")))
      if (c != '"') unquoted += c;
    EXPECT_EQ(unquoted, csv);
  }
  if (!ctest::HaveTool("soffice")) GTEST_SKIP() << "LibreOffice (soffice) is not installed";
  // In the filter options 44 and 34 are the character codes of the comma and the double quote, and
  // 76 selects UTF-8.
  const std::string conv = Soffice(dir, "--convert-to 'csv:Text - txt - csv (StarCalc):44,34,76' strings.xls", &status);
  ASSERT_EQ(status, 0) << conv;
  EXPECT_EQ(vtest::ReadFile(dir.File("strings.csv")), csv);
}

TEST(XlsWorkbookReaders, WorkbooksWrittenByLibreOfficeAndXlwtAreRead) {
  vtest::TempDir dir;
  const unsigned kRows = 1200;
  // Holds the two text columns but not the number column. OurTextCells collects LABELSST cells, so
  // a number that was stored as a shared string would appear as an extra cell and fail the
  // comparison.
  Cells expected;
  std::string csv;
  for (unsigned r = 0; r < kRows; r++) {
    const std::string name = MixedText(r), code = "C" + std::to_string(r * 7);
    csv += name + "," + code + "," + std::to_string(r) + "\n";
    expected[{r, 0}] = name;
    expected[{r, 1}] = code;
  }
  vtest::WriteFile(dir.File("ranking.csv"), csv);

  const char kXlwt[] = R"PY(
import sys
import xlwt
book = xlwt.Workbook(encoding='utf-8')
sheet = book.add_sheet('Classement')
for r, line in enumerate(open(sys.argv[1], encoding='utf-8')):
    name, code, number = line.rstrip('\n').split(',')
    sheet.write(r, 0, name)
    sheet.write(r, 1, code)
    sheet.write(r, 2, int(number))
book.save(sys.argv[2])
)PY";
  int status = -1;
  std::string out = ctest::RunReferencePython(kXlwt, {dir.File("ranking.csv"), dir.File("xlwt.xls")}, &status);
  // A missing module is told apart from a script that failed, and is recorded without leaving the
  // test, so the LibreOffice half still runs.
  if (status != 0 && out.find("No module named 'xlwt'") != std::string::npos) {
    ADD_FAILURE() << "python3-xlwt is not installed";
  } else {
    ASSERT_EQ(status, 0) << out;
    const std::string file = vtest::ReadFile(dir.File("xlwt.xls"));
    std::string stream;
    ASSERT_TRUE(ctest::ReadContainerStream(file, "/Workbook", &stream));
    EXPECT_TRUE(HasContinueAfterSst(stream));
    CXlsBinWorkbook wb;
    ASSERT_TRUE(Read(file, &wb));
    EXPECT_EQ(OurTextCells(wb, 0), expected);
    // 1200 names and 1200 codes, no two alike, make 2400 table entries.
    EXPECT_EQ(wb.GetGlobalsSubstream()->GetSST()->ciStrings.count(), 2 * kRows);
  }

  if (!ctest::HaveTool("soffice")) GTEST_SKIP() << "LibreOffice (soffice) is not installed";
  // Naming the import filter fixes the separator and UTF-8 for the CSV, so the accented, Cyrillic
  // and CJK names don't depend on LibreOffice's defaults.
  out = Soffice(dir, "--infilter='Text - txt - csv (StarCalc):44,34,76' --convert-to xls ranking.csv", &status);
  ASSERT_EQ(status, 0) << out;
  const std::string file = vtest::ReadFile(dir.File("ranking.xls"));
  ASSERT_FALSE(file.empty()) << out;
  std::string stream;
  ASSERT_TRUE(ctest::ReadContainerStream(file, "/Workbook", &stream));
  EXPECT_TRUE(HasContinueAfterSst(stream));
  CXlsBinWorkbook wb;
  ASSERT_TRUE(Read(file, &wb));
  EXPECT_EQ(OurTextCells(wb, 0), expected);
  // A second reading, taken from the raw stream and not from the parsed workbook, must give the
  // same cells.
  EXPECT_EQ(xlsoracle::TextCells(stream, 0), expected);
}

// The sheet names of the document summary (DocParts, Windows-1252 strings): a character the code
// page lacks is written "?", never its low byte (which gave a control character for Ж).
TEST(XlsWorkbookReaders, SheetNamesInTheDocumentSummaryHoldNoLowBytesOfOtherCharacters) {
  // Walks the property set by hand: the section start is read at byte 44, its property count 4
  // bytes further on, then come pairs of id and offset, the offsets counted from the section
  // start. Strings are printed in hex so that terminators and control bytes stay visible.
  const char kDocParts[] = R"PY(
import struct, sys, olefile
ole = olefile.OleFileIO(sys.argv[1], raise_defects=olefile.DEFECT_INCORRECT)
data = ole.openstream('\x05DocumentSummaryInformation').read()
start = struct.unpack_from('<I', data, 44)[0]
count = struct.unpack_from('<I', data, start + 4)[0]
for i in range(count):
    pid, offset = struct.unpack_from('<II', data, start + 8 + 8 * i)
    if pid != 13:
        continue
    at = start + offset
    vtype, n = struct.unpack_from('<HxxI', data, at)
    at += 8
    for k in range(n):
        size = struct.unpack_from('<I', data, at)[0]
        print(vtype, data[at + 4:at + 4 + size].hex())
        at += 4 + size
)PY";
  // In the second case ó exists in Windows-1252 and stays f3, while Ł, ź and Ж each become 3f. The
  // emoji, beyond U+FFFF, must give a single 3f, not one for each UTF-16 half.
  struct Case {
    const char* name;
    const char* hex;  // the stored characters and their terminator
  } kCases[] = {
      {"Resultats", "526573756c7461747300"},
      {"Textes \xC5\x81\xC3\xB3"
       "d\xC5\xBA \xD0\x96",
       "546578746573203ff3643f203f00"},                    // Textes Łódź Ж
      {"\xE2\x82\xAC \xC5\x93 \xC3\xA9", "80209c20e900"},  // € œ é
      {"Emoji \xF0\x9F\x8F\x81", "456d6f6a69203f00"},      // Emoji 🏁
  };
  vtest::TempDir dir;
  for (const Case& c : kCases) {
    CXlsBinWorkbook wb;
    CWorksheet sheet = wb.Sheets().Item(1);
    sheet.Name(RGBUTF8_AUTO) = c.name;
    // The sheet's own name must keep every character; the replacement by "?" belongs to the
    // summary alone.
    EXPECT_STREQ((const char*)sheet.Name(RGBUTF8_AUTO), c.name);
    vtest::WriteFile(dir.File("names.xls"), xlsbuild::FileBytes(wb));
    int status = -1;
    const std::string out = ctest::RunReferencePython(kDocParts, {dir.File("names.xls")}, &status);
    EXPECT_EQ(status, 0) << out;
    // 4126 is 0x101E, the property type for a vector (0x1000) of code page strings (0x1E).
    // Comparing the whole output also proves that the list holds exactly one name.
    EXPECT_EQ(out, std::string("4126 ") + c.hex + "\n") << c.name;
  }
}
