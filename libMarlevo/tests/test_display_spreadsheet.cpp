// The rankings as spreadsheet files: the XML Spreadsheet 2003 and binary workbook exports hold the
// same cells as the CSV export, read back by outside readers (Python's XML parser, xlrd, LibreOffice).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CWorkbook.h"
#include "DisplayFixture.h"
#include "DisplayRanking.h"

namespace {

using namespace display_test;

// The CSV export's rows with the empty field after each row's last ";" dropped.
std::vector<std::string> CsvCells(const std::string& csv) {
  std::vector<std::string> rows = CsvRows(csv);
  for (std::string& row : rows) {
    // At most one tab goes: "a\tb\t" becomes "a\tb", while "a\t\t" keeps one tab, so an empty last
    // cell still counts. An empty row is skipped because back() needs a character.
    if (row.size() >= 1 && row.back() == '\t') row.pop_back();
  }
  return rows;
}

// Cells of the first sheet of an XML Spreadsheet document, as texts ("%g" of numbers).
const char* kXmlSsCells =
    "import sys,xml.etree.ElementTree as ET\n"
    "ns={'ss':'urn:schemas-microsoft-com:office:spreadsheet'}\n"
    "root=ET.parse(sys.argv[1]).getroot()\n"
    "ws=root.find('ss:Worksheet',ns)\n"
    "print('SHEET:'+ws.get('{urn:schemas-microsoft-com:office:spreadsheet}Name'))\n"
    "for row in ws.find('ss:Table',ns).findall('ss:Row',ns):\n"
    "  cells=[]\n"
    "  for c in row.findall('ss:Cell',ns):\n"
    "    i=c.get('{urn:schemas-microsoft-com:office:spreadsheet}Index')\n"
    "    if i: cells += ['']*(int(i)-1-len(cells))\n"
    "    d=c.find('ss:Data',ns)\n"
    "    t=(d.text or '') if d is not None else ''\n"
    "    if d is not None and d.get('{urn:schemas-microsoft-com:office:spreadsheet}Type')=='Number': t='%g'%float(t)\n"
    "    cells.append(t)\n"
    "  print('\\t'.join(c.encode('unicode_escape').decode('ascii') for c in cells))\n";

// xlrd gives numbers as floats, so "%g" turns 12.0 into "12". It also pads rows to the sheet's
// width, hence the popping of empty cells at the end. unicode_escape keeps the output ASCII and
// escapes a tab inside a cell, which then cannot pass for a separator.
const char* kXlsCells =
    "import sys,xlrd\n"
    "book=xlrd.open_workbook(sys.argv[1])\n"
    "sh=book.sheet_by_index(0)\n"
    "print('SHEET:'+sh.name)\n"
    "for r in range(sh.nrows):\n"
    "  cells=[]\n"
    "  for v in sh.row_values(r):\n"
    "    cells.append('%g'%v if isinstance(v,float) else v)\n"
    "  while cells and cells[-1]=='': cells.pop()\n"
    "  print('\\t'.join(c.encode('unicode_escape').decode('ascii') for c in cells))\n";

// Each call dumps into a new buffer, so two exports cannot mix. EXPECT is used because ASSERT does
// not compile in a function that returns a value; after a failed dump the caller still gets the
// buffer's text.
std::string Export(DisplayRace& race, CAffichageClassement& ranking, BufferFormat format, bool chrono) {
  HeadersConfig_t config = AllColumns("Titre");
  CBuffer buffer;
  const VELKORERR result = chrono ? ranking.DumpChrono("Meeting", "Race", race.storage, &buffer, format,
                                                       BufferOrder_Export, &config)
                                  : ranking.Dump("Meeting", "Race", race.storage, &buffer, format, BufferOrder_Export,
                                                 &config);
  EXPECT_EQ(result, VELKORERR_Success);
  return Text(buffer);
}

// The answer comes from trying to create a workbook: null means this build has none. The capture
// takes what a failed try logs, and deleting null does nothing.
bool BinaryWorkbookAvailable() {
  vtest::LogCapture quiet;
  CWorkbook* workbook = CWorkbook::Create(libOrvo_XlsBinary);
  delete workbook;
  return workbook != nullptr;
}

TEST(DisplaySpreadsheet, XmlSpreadsheetHoldsTheCellsOfTheCsvExport) {
  vtest::NoUnexpectedAssertions guard;
  // Allowed only where the binary workbook is absent, so the same assertion still fails the test
  // in a build that has it.
  if (!BinaryWorkbookAvailable()) guard.Allow("CXlsBinWorkbook");
  DisplayRace race(VariantDataText(), FixtureTeams());
  // One object makes the exports of both passes, so the chrono pass runs on a ranking that has
  // already dumped by laps.
  CAffichageClassement ranking;
  for (bool chrono : {false, true}) {
    const std::string file = Export(race, ranking, BufferFormat_XmlSpreadsheet, chrono);
    ASSERT_EQ(XmlLint(file), "");
    std::vector<std::string> cells = RunSystemPython(kXmlSsCells, file);
    ASSERT_FALSE(cells.empty());
    EXPECT_EQ(cells[0], "SHEET:Resultats");
    cells.erase(cells.begin());
    const std::vector<std::string> csv = CsvCells(Export(race, ranking, BufferFormat_CSV, chrono));
    EXPECT_EQ(cells, csv);
    // The fixed row count keeps two equally empty exports from passing as equal, and makes csv[0]
    // valid below.
    ASSERT_EQ(csv.size(), 5u);
    EXPECT_EQ(csv[0], chrono ? "Classement chrono - Meeting Race" : "Classement par tour - Meeting Race");
  }
}

TEST(DisplaySpreadsheet, BinaryWorkbookHoldsTheCellsOfTheCsvExport) {
  if (!BinaryWorkbookAvailable()) GTEST_SKIP() << "the binary workbook is not part of this build";
  vtest::NoUnexpectedAssertions guard;
  DisplayRace race(VariantDataText(), FixtureTeams());
  CAffichageClassement ranking;
  for (bool chrono : {false, true}) {
    const std::string file = Export(race, ranking, BufferFormat_XLS, chrono);
    // Stops here on an empty or very short file, before xlrd is asked to open it.
    ASSERT_GT(file.size(), 512u);
    std::vector<std::string> cells = RunSystemPython(kXlsCells, file);
    ASSERT_FALSE(cells.empty());
    EXPECT_EQ(cells[0], "SHEET:Resultats");
    cells.erase(cells.begin());
    EXPECT_EQ(cells, CsvCells(Export(race, ranking, BufferFormat_CSV, chrono)));
  }
}

// Without the binary workbook an XLS export is refused with nothing appended, not answered empty.
TEST(DisplaySpreadsheet, AnXlsExportThatCannotBeMadeIsAFailure) {
  // The reverse of the previous test's condition, so a given build runs one of the two and skips
  // the other.
  if (BinaryWorkbookAvailable()) GTEST_SKIP() << "the binary workbook is part of this build";
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("CXlsBinWorkbook");
  guard.Allow("err == VELKORERR_Success");
  DisplayRace race;
  CAffichageClassement ranking;
  HeadersConfig_t config = AllColumns();
  CBuffer buffer;
  buffer.AppendString("", true, 16);
  EXPECT_EQ(ranking.Dump("M", "R", race.storage, &buffer, BufferFormat_XLS, BufferOrder_Export, &config),
            VELKORERR_Failure);
  EXPECT_EQ(buffer.GetUsefulLength(), 0u);
}

// LibreOffice reads the XML Spreadsheet export into the same cells.
TEST(DisplaySpreadsheet, LibreOfficeReadsTheXmlSpreadsheetExport) {
  int status = 0;
  // "command -v" exits with a non-zero status when the shell finds no such program, which turns
  // into a skip rather than a failure.
  vtest::RunCommand("command -v soffice >/dev/null", &status);
  if (status != 0) GTEST_SKIP() << "LibreOffice is not installed";
  vtest::NoUnexpectedAssertions guard;
  if (!BinaryWorkbookAvailable()) guard.Allow("CXlsBinWorkbook");
  DisplayRace race(VariantDataText(), FixtureTeams());
  CAffichageClassement ranking;
  vtest::TempDir dir;
  vtest::WriteFile(dir.File("ranking.xml"), Export(race, ranking, BufferFormat_XmlSpreadsheet, false));
  // A profile of its own, so that no other LibreOffice running on the machine is disturbed.
  const std::string command = "cd '" + dir.Path() + "' && timeout 120 soffice -env:UserInstallation=file://" +
                              dir.Path() + "/profile --headless --infilter='MS Excel 2003 XML' " +
                              "--convert-to 'csv:Text - txt - csv (StarCalc):59,34,76,1' ranking.xml >/dev/null 2>&1";
  // The steps are joined by "&&", and timeout exits non-zero after 120 seconds, so a failed cd or
  // a hung conversion shows up in status. In the filter options 59 and 34 are the character codes
  // of ";" and the double quote, the separator and text delimiter of the CSV.
  vtest::RunCommand(command, &status);
  ASSERT_EQ(status, 0);
  std::vector<std::string> office = CsvRows(vtest::ReadFile(dir.File("ranking.csv")));
  std::vector<std::string> csv = CsvCells(Export(race, ranking, BufferFormat_CSV, false));
  // Must hold before the loop, which indexes both lists with the same i.
  ASSERT_EQ(office.size(), csv.size());
  for (size_t i = 0; i < csv.size(); ++i) {
    // A copy is trimmed, so "a\tb\t\t" is compared as "a\tb".
    std::string row = office[i];
    while (!row.empty() && row.back() == '\t') row.pop_back();  // LibreOffice pads to the widest row
    EXPECT_EQ(row, csv[i]);
  }
}

}  // namespace
