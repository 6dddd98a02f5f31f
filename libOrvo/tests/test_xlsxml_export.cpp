// A binary workbook exported as an XML Spreadsheet document (the race core's road): the ranking
// sheet is well-formed, keeps texts in any script and numbers as numbers, and LibreOffice reads
// the document exactly as it reads the same workbook's .xls; copies between the two kinds keep
// sheet order and number types, and date cells become numbers of the XML format.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CBuffer.h"
#include "CWorkbook.h"
#include "CXlsBinWorkbook.h"
#include "CXmlSSWorkbook.h"
#include "CompoundTestUtil.h"
#include "VelkorTest.h"
#include "XmlSSTestUtil.h"

namespace {

std::unique_ptr<CWorkbook> NewBook(libOrvo_FileFormat format)
{
    return std::unique_ptr<CWorkbook>(CWorkbook::Create(format));
}

std::string DumpedAs(CWorkbook* apWorkbook, libOrvo_FileFormat format)
{
    return xmlss::Dumped(apWorkbook, format);
}

// One cell of a ranking: a text, or an integer.
struct Value {
  std::string text;
  bool number;
};

const char* const kTeams[] = {
    "\xC5\x81\xC3\xB3\x64\xC5\xBA Rowerowy",                                      // Łódź Rowerowy
    "Za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87 g\xC4\x99\xC5\x9Bl\xC4\x85 ja\xC5\xBA\xC5\x84",  // Zażółć gęślą jaźń
    "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0 \xD0\xA2\xD0\xB8\xD0\xBC",  // Москва Тим
    "\xE6\x9D\xB1\xE4\xBA\xAC\xE3\x83\x81\xE3\x83\xBC\xE3\x83\xA0",              // 東京チーム
    "\xE5\x8C\x97\xE4\xBA\xAC\xE8\xBD\xA6\xE9\x98\x9F",                          // 北京车队
    "\xC3\x89quipe Ren\xC3\xA9 & <Fils>",                                        // Équipe René & <Fils>
    "Team \"42\", \xE2\x82\xAC\xC5\x93",                                         // Team "42", €œ (in Windows-1252)
    "Emoji \xF0\x9F\x8F\x81",                                                     // Emoji 🏁, beyond U+FFFF
};

// The ranking the race core exports: a title row, then one row per team.
std::vector<std::vector<Value>> Ranking(unsigned rows)
{
    std::vector<std::vector<Value>> lTable;
    lTable.push_back({{"N\xC2\xB0", false},
                      {"Dossard", false},
                      {"\xC3\x89quipe", false},
                      {"Cat\xC3\xA9gorie", false},
                      {"Tours", false},
                      {"Temps (ms)", false},
                      {("\xC3\x89" "cart"), false},
                      {"Meilleur tour", false},
                      {"\xD0\x9A\xD0\xBE\xD0\xBC\xD0\xB0\xD0\xBD\xD0\xB4\xD0\xB0", false},  // Команда
                      {"Points", false}});
    const unsigned kTeamCount = sizeof(kTeams) / sizeof(kTeams[0]);
    for (unsigned r = 1; r < rows; r++) {
        lTable.push_back({{std::to_string(r), true},
                          {std::to_string(100 + r), true},
                          {std::string(kTeams[r % kTeamCount]) + " " + std::to_string(r), false},
                          {r % 3 == 0 ? "Senior" : (r % 3 == 1 ? "V\xC3\xA9t\xC3\xA9ran" : "\xD0\x94\xD0\xB5\xD1\x82\xD0\xB8"), false},
                          {std::to_string(500 - r / 3), true},
                          {std::to_string(3600000 + r * 17), true},
                          {r == 1 ? std::string("-") : "+" + std::to_string(r / 3) + " tours", false},
                          {std::to_string(61000 + (r * 7919) % 9000), true},
                          // Digits kept as a text stay a text.
                          {r % 10 == 0 ? "00" + std::to_string(r % 97) : "\xE8\xBD\xA6\xE9\x98\x9F" + std::to_string(r % 97), false},
                          {std::to_string(r % 3 == 0 ? -long(r) : long(r) * 100), true}});
    }
    return lTable;
}

// Written as the race core writes it: left to right, row after row, on the sheet "Resultats".
void WriteRanking(CWorkbook& wb, const std::vector<std::vector<Value>>& table)
{
    CWorksheet lSheet = wb.Sheets().Item(1);
    lSheet.Name(RGBUTF8_AUTO) = "Resultats";
    for (unsigned r = 0; r < table.size(); r++) {
        for (unsigned c = 0; c < table[r].size(); c++) {
            const Value& v = table[r][c];
            if (v.number)
                lSheet.Cells(r + 1, c + 1).Value(RGBUTF8_AUTO) = double(std::stol(v.text));
            else
                lSheet.Cells(r + 1, c + 1).Value(RGBUTF8_AUTO) = v.text.c_str();
        }
    }
}

// The table as CSV with every text quoted and numbers bare, as the readers below write it.
std::vector<std::string> CsvLines(const std::vector<std::vector<Value>>& table)
{
    std::vector<std::string> lLines;
    for (const auto& row : table) {
        std::string s;
        for (size_t c = 0; c < row.size(); c++) {
            if (c) s += ",";
            if (row[c].number) {
                s += row[c].text;
                continue;
            }
            s += "\"";
            for (char ch : row[c].text) s += ch == '"' ? std::string("\"\"") : std::string(1, ch);
            s += "\"";
        }
        lLines.push_back(s);
    }
    return lLines;
}

std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lLines;
    size_t lStart = 0;
    while (lStart < text.size()) {
        size_t lEnd = text.find('\n', lStart);
        if (lEnd == std::string::npos) lEnd = text.size();
        std::string lLine = text.substr(lStart, lEnd - lStart);
        if (!lLine.empty() && lLine.back() == '\r') lLine.pop_back();
        lLines.push_back(lLine);
        lStart = lEnd + 1;
    }
    return lLines;
}

// Empty when the lines are the same; else the count of differing lines and the first few.
std::string Differences(const std::vector<std::string>& have, const std::vector<std::string>& want)
{
    std::string lOut;
    size_t lCount = 0;
    for (size_t i = 0; i < std::max(have.size(), want.size()); i++) {
        const std::string lHave = i < have.size() ? have[i] : "<none>";
        const std::string lWant = i < want.size() ? want[i] : "<none>";
        if (lHave == lWant) continue;
        if (++lCount <= 3) lOut += "line " + std::to_string(i + 1) + ": " + lHave + "\n   wanted: " + lWant + "\n";
    }
    if (have.size() != want.size()) lOut += std::to_string(have.size()) + " lines, wanted " + std::to_string(want.size()) + "\n";
    return lCount || have.size() != want.size() ? std::to_string(lCount) + " lines differ\n" + lOut : "";
}

// Python's XML parser: the first sheet's name, then its rows as CSV (texts quoted, numbers bare).
const char kXmlRows[] = R"PY(
import sys, xml.etree.ElementTree as ET
SS = '{urn:schemas-microsoft-com:office:spreadsheet}'
root = ET.parse(sys.argv[1]).getroot()
sheet = root.find(SS + 'Worksheet')
out = [sheet.get(SS + 'Name')]
for row in sheet.find(SS + 'Table').findall(SS + 'Row'):
    cells = []
    for cell in row.findall(SS + 'Cell'):
        d = cell.find(SS + 'Data')
        t, v = d.get(SS + 'Type'), d.text or ''
        cells.append(v if t == 'Number' else ('"' + v.replace('"', '""') + '"' if t == 'String' else t + ':' + v))
    out.append(','.join(cells))
sys.stdout.buffer.write(('\n'.join(out) + '\n').encode('utf-8'))
)PY";

// Converts each file with the import filter named after it to CSV (UTF-8, every text quoted) beside
// it, all in one LibreOffice run of a profile of its own. Exits 3 without the UNO bridge.
const char kLibreOfficeCsv[] = R"PY(
import os, subprocess, sys, time
try:
    import uno
    from com.sun.star.beans import PropertyValue
    from com.sun.star.connection import NoConnectException
except ImportError:
    print('no uno')
    sys.exit(3)

def props(**kw):
    out = []
    for k, v in kw.items():
        p = PropertyValue()
        p.Name, p.Value = k, v
        out.append(p)
    return tuple(out)

work = os.path.abspath(sys.argv[1])
jobs = [(os.path.abspath(sys.argv[i]), sys.argv[i + 1]) for i in range(2, len(sys.argv), 2)]
pipe = 'orvo%d' % os.getpid()
office = subprocess.Popen(['soffice', '-env:UserInstallation=' + uno.systemPathToFileUrl(os.path.join(work, 'profile')),
                           '--headless', '--norestore', '--nologo', '--nodefault', '--accept=pipe,name=%s;urp;' % pipe],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=dict(os.environ, HOME=work))
local = uno.getComponentContext()
resolver = local.ServiceManager.createInstanceWithContext('com.sun.star.bridge.UnoUrlResolver', local)
ctx = None
deadline = time.time() + 120
while ctx is None and time.time() < deadline and office.poll() is None:
    try:
        ctx = resolver.resolve('uno:pipe,name=%s;urp;StarOffice.ComponentContext' % pipe)
    except NoConnectException:
        time.sleep(0.05)
if ctx is None:
    office.kill()
    print('LibreOffice did not answer')
    sys.exit(2)
status = 0
try:
    desktop = ctx.ServiceManager.createInstanceWithContext('com.sun.star.frame.Desktop', ctx)
    for path, name in jobs:
        doc = desktop.loadComponentFromURL(uno.systemPathToFileUrl(path), '_blank', 0, props(Hidden=True, FilterName=name))
        if doc is None:
            print('not loaded:', os.path.basename(path))
            status = 1
            continue
        doc.storeToURL(uno.systemPathToFileUrl(path + '.csv'),
                       props(FilterName='Text - txt - csv (StarCalc)', FilterOptions='44,34,76,1,,0,true,true,true'))
        doc.close(True)
    desktop.terminate()
except Exception as e:
    if 'DisposedException' not in type(e).__name__:
        print('error:', e)
        status = 1
try:
    office.wait(60)
except subprocess.TimeoutExpired:
    office.kill()
sys.exit(status)
)PY";

}  // namespace

TEST(XmlSSExport, RankingWrittenAsBinaryReadsTheSameFromItsXmlAndItsXls)
{
    vtest::NoUnexpectedAssertions lGuard;
    const auto lTable = Ranking(1000);
    std::unique_ptr<CWorkbook> lpBook = NewBook(libOrvo_XlsBinary);
    ASSERT_TRUE(lpBook);
    WriteRanking(*lpBook, lTable);

    const std::string lXml = DumpedAs(lpBook.get(), libOrvo_XlsXml);
    const std::string lXls = DumpedAs(lpBook.get(), libOrvo_XlsBinary);
    ASSERT_FALSE(lXml.empty());
    ASSERT_FALSE(lXls.empty());
    EXPECT_EQ(xmlss::XmllintProblems(lXml), "");

    // Windows-1252 as bytes, the rest as character references, and only the types of the format.
    EXPECT_LT(lXml.find("encoding=\"windows-1252\""), lXml.find('\n')) << lXml.substr(0, 80);
    EXPECT_NE(lXml.find(">N\xB0</Data>"), std::string::npos);
    EXPECT_NE(lXml.find(", \x80\x9C"), std::string::npos);  // €œ
    EXPECT_NE(lXml.find("&#321;"), std::string::npos);      // Ł
    EXPECT_NE(lXml.find("&#26481;"), std::string::npos);    // 東
    EXPECT_NE(lXml.find("Emoji &#127937;"), std::string::npos);  // 🏁, not "?"
    EXPECT_EQ(lXml.find("DateAndTime"), std::string::npos);
    size_t lnNumbers = 0;
    for (size_t p = lXml.find("ss:Type=\"Number\""); p != std::string::npos; p = lXml.find("ss:Type=\"Number\"", p + 1)) lnNumbers++;
    EXPECT_EQ(lnNumbers, 999u * 6u);

    const std::vector<std::string> lWanted = CsvLines(lTable);
    vtest::TempDir lDir;
    vtest::WriteFile(lDir.File("ranking.xml"), lXml);
    vtest::WriteFile(lDir.File("ranking.xls"), lXls);
    vtest::WriteFile(lDir.File("rows.py"), kXmlRows);
    int lStatus = -1;
    std::string lOut = vtest::RunCommand(ctest::ReferencePython() + " '" + lDir.File("rows.py") + "' '" + lDir.File("ranking.xml") + "' 2>&1", &lStatus);
    ASSERT_EQ(lStatus, 0) << lOut;
    std::vector<std::string> lRows = SplitLines(lOut);
    ASSERT_FALSE(lRows.empty());
    EXPECT_EQ(lRows.front(), "Resultats");
    lRows.erase(lRows.begin());
    EXPECT_EQ(Differences(lRows, lWanted), "");

    // LibreOffice's XML Spreadsheet 2003 filter is named: the reader it picks by default misreads
    // character references in a Windows-1252 document (it takes their UTF-8 bytes as Windows-1252).
    if (!ctest::HaveTool("soffice")) GTEST_SKIP() << "LibreOffice (soffice) is not installed";
    vtest::WriteFile(lDir.File("office.py"), kLibreOfficeCsv);
    lOut = vtest::RunCommand("cd '" + lDir.Path() + "' && timeout 240 " + ctest::ReferencePython() + " office.py '" + lDir.Path() +
                                 "' ranking.xml 'MS Excel 2003 XML' ranking.xls 'MS Excel 97' 2>&1",
                             &lStatus);
    if (lStatus == 3) {
        ADD_FAILURE() << "python3-uno is not installed";
        return;
    }
    ASSERT_EQ(lStatus, 0) << lOut;
    const std::vector<std::string> lFromXml = SplitLines(vtest::ReadFile(lDir.File("ranking.xml.csv")));
    const std::vector<std::string> lFromXls = SplitLines(vtest::ReadFile(lDir.File("ranking.xls.csv")));
    EXPECT_EQ(Differences(lFromXml, lFromXls), "");
    EXPECT_EQ(Differences(lFromXml, lWanted), "");
}

// ---------------------------------------------------------------------------------------------
// Copies between the two kinds of workbook, read back by outside readers.

namespace {

// Every sheet of a .xls (xlrd) or XML Spreadsheet (Python's XML parser) file, in order, as
// "<name>|<row>,<column>:<N or S>:<value> ..." with numbers in their shortest exact form.
const char kSheets[] = R"PY(
import sys
kind, path = sys.argv[1], sys.argv[2]
def num(v):
    return '%.17g' % float(v)
out = []
if kind == 'xls':
    import xlrd
    book = xlrd.open_workbook(path)
    for sh in book.sheets():
        cells = []
        for r in range(sh.nrows):
            for c in range(sh.ncols):
                t, v = sh.cell_type(r, c), sh.cell_value(r, c)
                if t == xlrd.XL_CELL_NUMBER or t == xlrd.XL_CELL_DATE:
                    cells.append('%d,%d:N:%s' % (r + 1, c + 1, num(v)))
                elif t == xlrd.XL_CELL_TEXT:
                    cells.append('%d,%d:S:%s' % (r + 1, c + 1, v))
                elif t not in (xlrd.XL_CELL_EMPTY, xlrd.XL_CELL_BLANK):
                    cells.append('%d,%d:?%d:%r' % (r + 1, c + 1, t, v))
        out.append(sh.name + '|' + ' '.join(cells))
else:
    import xml.etree.ElementTree as ET
    SS = '{urn:schemas-microsoft-com:office:spreadsheet}'
    for sh in ET.parse(path).getroot().findall(SS + 'Worksheet'):
        cells, r = [], 0
        for row in sh.find(SS + 'Table').findall(SS + 'Row'):
            r = int(row.get(SS + 'Index', r + 1))
            c = 0
            for cell in row.findall(SS + 'Cell'):
                c = int(cell.get(SS + 'Index', c + 1))
                d = cell.find(SS + 'Data')
                if d is None:
                    continue
                t, v = d.get(SS + 'Type'), d.text or ''
                if t == 'Number':
                    cells.append('%d,%d:N:%s' % (r, c, num(v)))
                elif t == 'String':
                    cells.append('%d,%d:S:%s' % (r, c, v))
                else:
                    cells.append('%d,%d:%s:%s' % (r, c, t, v))
        out.append(sh.get(SS + 'Name') + '|' + ' '.join(cells))
sys.stdout.buffer.write(('\n'.join(out) + '\n').encode('utf-8'))
)PY";

// The sheets of the bytes as kSheets reads them (kind "xls" or "xml"), one line each.
std::string ReadSheets(const std::string& kind, const std::string& bytes)
{
    vtest::TempDir lDir;
    vtest::WriteFile(lDir.File("book." + kind), bytes);
    vtest::WriteFile(lDir.File("sheets.py"), kSheets);
    int lStatus = -1;
    const std::string lOut = vtest::RunCommand(ctest::ReferencePython() + " '" + lDir.File("sheets.py") + "' " + kind + " '" +
                                                   lDir.File("book." + kind) + "' 2>&1",
                                               &lStatus);
    EXPECT_EQ(lStatus, 0) << lOut;
    return lOut;
}

const char* const kSheetNames[] = {"Classement", "\xC3\x89tapes", "\xD0\x9A\xD1\x80\xD1\x83\xD0\xB3\xD0\xB8"};

// Three sheets named in tab order, with texts, numbers and digits kept as a text, gaps between
// rows and columns.
void FillThreeSheets(CWorkbook& wb, bool xml)
{
    CWorksheets& lSheets = wb.Sheets();
    lSheets.Add();
    lSheets.Add();
    ASSERT_EQ(lSheets.Count(), 3u);
    for (unsigned i = 1; i <= 3; i++) {
        CWorksheet lSheet = lSheets.Item(i);
        lSheet.Name(RGBUTF8_AUTO) = kSheetNames[i - 1];
        lSheet.Cells(1, 1).Value(RGBUTF8_AUTO) = kSheetNames[i - 1];
        const std::pair<unsigned, unsigned> lNumberCells[] = {{1, 3}, {4, 2}, {4, 6}};
        const double lNumbers[] = {double(i * 10), 1.5, -61234.125};
        for (unsigned n = 0; n < 3; n++) {
            CRange lCell = lSheet.Cells(lNumberCells[n].first, lNumberCells[n].second);
            if (xml) {
                // The XML workbook takes a number as its text and its type.
                lCell.Value(RGBUTF8_AUTO) = libOrvoLimits::NumberText(lNumbers[n]).c_str();
                lCell.NumberFormat() = "Number";
            } else {
                lCell.Value(RGBUTF8_AUTO) = lNumbers[n];
            }
        }
        lSheet.Cells(4, 5).Value(RGBUTF8_AUTO) = "0012";
    }
}

std::string ThreeSheetsRead()
{
    std::string lOut;
    for (unsigned i = 1; i <= 3; i++)
        lOut += std::string(kSheetNames[i - 1]) + "|1,1:S:" + kSheetNames[i - 1] + " 1,3:N:" + std::to_string(i * 10) +
                " 4,2:N:1.5 4,5:S:0012 4,6:N:-61234.125\n";
    return lOut;
}

}  // namespace

TEST(XmlSSExport, SheetOrderAndNumberTypesHoldOnEveryRoad)
{
    vtest::NoUnexpectedAssertions lGuard;
    const std::string lWanted = ThreeSheetsRead();

    // A binary workbook puts each new sheet first; its tab order is what every copy keeps.
    std::unique_ptr<CWorkbook> lpBinary = NewBook(libOrvo_XlsBinary);
    FillThreeSheets(*lpBinary, false);
    if (HasFatalFailure()) return;
    EXPECT_EQ(ReadSheets("xls", DumpedAs(lpBinary.get(), libOrvo_XlsBinary)), lWanted);

    const std::string lXml = DumpedAs(lpBinary.get(), libOrvo_XlsXml);
    EXPECT_EQ(xmlss::XmllintProblems(lXml), "");
    EXPECT_EQ(ReadSheets("xml", lXml), lWanted) << "binary exported as XML";

    std::unique_ptr<CWorkbook> lpBinaryCopy = NewBook(libOrvo_XlsBinary);
    ASSERT_EQ(lpBinaryCopy->Import(lpBinary.get()), VELKORERR_Success);
    EXPECT_EQ(ReadSheets("xls", DumpedAs(lpBinaryCopy.get(), libOrvo_XlsBinary)), lWanted) << "binary copied into binary";

    std::unique_ptr<CWorkbook> lpXml = NewBook(libOrvo_XlsXml);
    FillThreeSheets(*lpXml, true);
    if (HasFatalFailure()) return;
    EXPECT_EQ(ReadSheets("xml", DumpedAs(lpXml.get(), libOrvo_XlsXml)), lWanted);
    EXPECT_EQ(ReadSheets("xls", DumpedAs(lpXml.get(), libOrvo_XlsBinary)), lWanted) << "XML exported as binary";
}

TEST(XmlSSExport, DateCellsOfABinaryFileBecomeNumbersOfTheXmlFormat)
{
    vtest::NoUnexpectedAssertions lGuard;
    // Cells whose formats are the built-in date and time ones (14, 21 and 22), beside a plain number.
    const char kXlwt[] = R"PY(
import datetime, sys
import xlwt
book = xlwt.Workbook(encoding='utf-8')
sheet = book.add_sheet('Resultats')
sheet.write(0, 0, 'Date')
sheet.write(0, 1, datetime.date(2026, 12, 17), xlwt.easyxf(num_format_str='M/D/YY'))
sheet.write(0, 2, datetime.time(12, 0, 0), xlwt.easyxf(num_format_str='h:mm:ss'))
sheet.write(0, 3, datetime.datetime(2026, 12, 17, 18, 0), xlwt.easyxf(num_format_str='M/D/YY h:mm'))
sheet.write(0, 4, 3.5)
book.save(sys.argv[1])
)PY";
    vtest::TempDir lDir;
    int lStatus = -1;
    const std::string lOut = ctest::RunReferencePython(kXlwt, {lDir.File("dates.xls")}, &lStatus);
    if (lStatus != 0 && lOut.find("No module named 'xlwt'") != std::string::npos) {
        ADD_FAILURE() << "python3-xlwt is not installed";
        return;
    }
    ASSERT_EQ(lStatus, 0) << lOut;

    CBuffer* lpFile = ctest::ToBuffer(vtest::ReadFile(lDir.File("dates.xls")));
    CWorkbook* lpRead = nullptr;
    testing::internal::CaptureStdout();
    const VELKORERR lRes = CWorkbook::Parse(lpFile, libOrvo_XlsBinary, &lpRead);
    testing::internal::GetCapturedStdout();
    delete lpFile;
    ASSERT_EQ(lRes, VELKORERR_Success);
    std::unique_ptr<CWorkbook> lpBook(lpRead);
    CWorksheet lSheet = lpBook->Sheets().Item(1);
    const char* const kWords[] = {"String", "DateAndTime", "DateAndTime", "DateAndTime", "Number"};
    for (unsigned c = 1; c <= 5; c++) {
        CRange lCell = lSheet.Cells(1, c);
        EXPECT_STREQ((const char*)lCell.Item(1).NumberFormat(), kWords[c - 1]) << "column " << c;
    }

    const std::string lWanted = "Resultats|1,1:S:Date 1,2:N:46373 1,3:N:0.5 1,4:N:46373.75 1,5:N:3.5\n";
    const std::string lXml = DumpedAs(lpBook.get(), libOrvo_XlsXml);
    EXPECT_EQ(xmlss::XmllintProblems(lXml), "");
    EXPECT_EQ(lXml.find("DateAndTime"), std::string::npos);
    EXPECT_EQ(ReadSheets("xml", lXml), lWanted);

    // Copied into a new binary workbook the values stay numbers (the formats stay behind).
    std::unique_ptr<CWorkbook> lpCopy = NewBook(libOrvo_XlsBinary);
    ASSERT_EQ(lpCopy->Import(lpBook.get()), VELKORERR_Success);
    EXPECT_EQ(ReadSheets("xls", DumpedAs(lpCopy.get(), libOrvo_XlsBinary)), lWanted);
}
