// Copying a workbook into an XML Spreadsheet workbook (and an XML workbook into another kind):
// sheet order, names, texts, numbers and authors survive, and outside readers (xmllint, Python,
// LibreOffice) read exactly the values written, team names in Polish, Cyrillic and CJK included.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "CWorkbook.h"
#include "CXmlDocument.h"
#include "CXmlElement.h"
#include "CXmlSSWorkbook.h"
#include "CXmlSSWorksheets.h"
#include "CompoundTestUtil.h"
#include "VelkorTest.h"
#include "XmlSSTestUtil.h"

using xmlss::Dumped;
using xmlss::Shape;

namespace {

// A workbook that behaves as the binary one does where copying depends on it: a new sheet goes
// first, and cells keep numbers as numbers (given and read as doubles).
class PrependingSheets : public CXmlSSWorksheets {
 public:
  void SetRef(CWorksheets& facade) override
  {
      CXmlSSWorksheets::SetRef(facade);
      ciMine = facade;
  }
  // Lets the base class append the sheet, then moves its element to the front and returns it as
  // number 1. With Un and Deux present, the base call gives Un, Deux, new and the move gives new,
  // Un, Deux. The older sheets move up by one, so a number noted before the call no longer fits
  // its sheet.
  CWorksheet Add() override
  {
      CWorksheet lNew = CXmlSSWorksheets::Add();
      CXmlElement* lpRoot = GetXmlSSWorkbook()->GetDocument()->documentElement(nullptr);
      CXmlElement* lpFirst = nullptr;
      CXmlElement* lpLast = nullptr;
      // The root also has children that are not sheets, such as DocumentProperties and Styles, so
      // the first and last sheets are picked out by node name.
      for (CXmlNode* c = lpRoot->firstChild(); c; c = c->nextSibling()) {
          CXmlElement* e = dynamic_cast<CXmlElement*>(c);
          if (!e || std::string(e->nodeName()) != "Worksheet") continue;
          if (!lpFirst) lpFirst = e;
          lpLast = e;
      }
      lpRoot->insertBefore(lpLast, lpFirst);
      return CWorksheet(ciMine, 1);
  }

 private:
  CWorksheets ciMine{nullptr};
};

// Adds doubles to the XML cell, which stores a text and a type word. A double is written as its
// text with the type Number and read back by parsing that text.
class DoubleCell : public CXmlSSCell {
 public:
  void SetPropertyDouble(const char* name, double value) override
  {
      ASSERT_STREQ(name, "ValueDouble");
      // The text goes in before the type: writing ValueString sets the type back to String, so the
      // other order would leave the number marked as a text.
      SetProperty("ValueString", libOrvoLimits::NumberText(value).c_str(), RGBUTF8_AUTO);
      SetProperty("NumberFormat", "Number", RGBUTF8_AUTO);
      cnDoubles++;
  }
  double GetPropertyDouble(const char* name) override
  {
      // EXPECT and not ASSERT, because googletest's ASSERT macros return without a value and so
      // cannot stand in a function that returns double.
      EXPECT_STREQ(name, "ValueDouble");
      return strtod(GetProperty("ValueString", RGBUTF8_AUTO), nullptr);
  }
  static int cnDoubles;
};
int DoubleCell::cnDoubles = 0;

class BinaryLikeWorkbook : public CXmlSSWorkbook {
 public:
  BinaryLikeWorkbook()
  {
      // The helpers already held are deleted before their pointers are overwritten, or they would
      // leak.
      delete _WorksheetsImpl;
      _WorksheetsImpl = new PrependingSheets();
      delete _CellImpl;
      _CellImpl = new DoubleCell();
  }

 protected:
  // Calls the CWorkbook version by name, passing over any override in CXmlSSWorkbook, so that
  // numbers arrive as doubles in SetPropertyDouble(), where they are counted.
  void ImportCell(CWorksheet& target, unsigned row, unsigned column, const char* text, const char* typeWord, bool isNumber,
                  double number) override
  {
      CWorkbook::ImportCell(target, row, column, text, typeWord, isNumber, number);
  }
  bool NumbersReadAsText() override { return false; }
};

std::unique_ptr<CXmlSSWorkbook> NewXml()
{
    return std::unique_ptr<CXmlSSWorkbook>(dynamic_cast<CXmlSSWorkbook*>(CWorkbook::Create(libOrvo_XlsXml)));
}

// Gives the cell its text first and its type second, because assigning a text makes the cell a
// String again.
void SetNumber(CWorksheet& sheet, unsigned row, unsigned column, const std::string& text)
{
    sheet.Cells(row, column).Value(0) = text.c_str();
    sheet.Cells(row, column).NumberFormat() = "Number";
}

// Three sheets, texts and numbers, gaps between rows and columns.
void FillThreeSheets(CWorkbook* apWorkbook)
{
    CWorksheets& lSheets = apWorkbook->Sheets();
    // A new workbook already has one sheet, so two more make three. The names are given afterwards
    // by position, so their order does not depend on where Add() puts a sheet.
    lSheets.Add();
    lSheets.Add();
    const char* lapNames[] = {"Un", "Deux", "Trois"};
    for (unsigned i = 1; i <= 3; i++) {
        CWorksheet lSheet = lSheets.Item(i);
        lSheet.Name(0) = lapNames[i - 1];
        lSheet.Cells(1, 1).Value(0) = lapNames[i - 1];
        SetNumber(lSheet, 1, 3, std::to_string(i * 10));
        SetNumber(lSheet, 4, 2, "1.5");
        lSheet.Cells(4, 5).Value(0) = "12";  // digits kept as a text
    }
    apWorkbook->Author() = "Chronom\xC3\xA9trage";
    apWorkbook->LastAuthor() = "Op\xC3\xA9rateur";
}

// Expected shapes: highest row and column, then the rows with their cells. An @ gives the number
// where it does not simply follow the one before: column 3 after column 1 is C@3, row 4 after row
// 1 is R@4, and a row that starts in column 2 begins with C@2.
const char* const kThreeSheetsShape[] = {
    "4/5 R[C(String:Un) C@3(Number:10)] R@4[C@2(Number:1.5) C@5(String:12)]",
    "4/5 R[C(String:Deux) C@3(Number:20)] R@4[C@2(Number:1.5) C@5(String:12)]",
    "4/5 R[C(String:Trois) C@3(Number:30)] R@4[C@2(Number:1.5) C@5(String:12)]",
};

}  // namespace

TEST(XmlSSImport, CopyOfAnXmlWorkbookIsTheSameDocument)
{
    vtest::NoUnexpectedAssertions lGuard;
    auto lpSource = NewXml();
    FillThreeSheets(lpSource.get());
    for (unsigned i = 1; i <= 3; i++) EXPECT_EQ(Shape(lpSource.get(), i), kThreeSheetsShape[i - 1]) << i;

    auto lpCopy = NewXml();
    ASSERT_EQ(lpCopy->Import(lpSource.get()), VELKORERR_Success);
    EXPECT_EQ(Dumped(lpCopy.get()), Dumped(lpSource.get()));
}

TEST(XmlSSImport, SheetOrderAndNumbersHoldInAWorkbookThatPutsNewSheetsFirst)
{
    vtest::NoUnexpectedAssertions lGuard;
    auto lpSource = NewXml();
    FillThreeSheets(lpSource.get());

    BinaryLikeWorkbook lTarget;
    // The counter is shared by all DoubleCell objects, so it has to start from zero here. Each
    // sheet has two numbers, in rows 1 and 4, and one digit text, which makes 3 * 2 = 6 calls.
    DoubleCell::cnDoubles = 0;
    ASSERT_EQ(lTarget.Import(lpSource.get()), VELKORERR_Success);
    ASSERT_EQ(lTarget.Sheets().Count(), 3u);
    for (unsigned i = 1; i <= 3; i++) {
        // Add() puts each new sheet first, so plain copying in source order would turn the order
        // round. Equal names at equal positions show that the import allows for this.
        EXPECT_STREQ((const char*)lTarget.Sheets().Item(i).Name(0), (const char*)lpSource->Sheets().Item(i).Name(0)) << i;
        EXPECT_EQ(Shape(&lTarget, i), kThreeSheetsShape[i - 1]) << i;
    }
    // Every number went over as a number, the digits kept as a text did not.
    EXPECT_EQ(DoubleCell::cnDoubles, 6);
    EXPECT_STREQ(lTarget.GetAuthor(RGBUTF8_AUTO), "Chronom\xC3\xA9trage");
    EXPECT_STREQ(lTarget.GetLastAuthor(RGBUTF8_AUTO), "Op\xC3\xA9rateur");

    // Back into an XML workbook, numbers read as numbers keep the type "Number".
    auto lpBack = NewXml();
    ASSERT_EQ(lpBack->Import(&lTarget), VELKORERR_Success);
    EXPECT_EQ(Dumped(lpBack.get()), Dumped(lpSource.get()));
}

TEST(XmlSSImport, NumbersReadAsDoublesAreWrittenExactly)
{
    vtest::NoUnexpectedAssertions lGuard;
    BinaryLikeWorkbook lSource;
    CWorksheet lSheet = lSource.Sheets().Item(1);
    // The sum at the end is not exactly 0.3: it needs 17 significant digits, 0.30000000000000004,
    // to read back as the same double. 1e-7 covers the exponent form.
    const double lValues[] = {12, -1.5, 0.001, 1e-7, 123456789.125, 0.1 + 0.2};
    unsigned lCol = 1;
    for (double v : lValues) lSheet.Cells(1, lCol++).Value(0) = v;

    auto lpXml = NewXml();
    ASSERT_EQ(lpXml->Import(&lSource), VELKORERR_Success);
    EXPECT_EQ(Shape(lpXml.get()),
              "1/6 R[C(Number:12) C(Number:-1.5) C(Number:0.001) C(Number:1e-07) C(Number:123456789.125) "
              "C(Number:0.30000000000000004)]");
}

namespace {

// The names hold what the formats must escape: letters outside Windows-1252 and the signs & and <
// for XML, quotes for CSV. In the first name d is written \x64, since a plain d after \xB3 would
// be read as one more hex digit.
const char* const kTeams[] = {
    "\xC5\x81\xC3\xB3\x64\xC5\xBA Rowerowy",                        // Łódź Rowerowy
    "Za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87 g\xC4\x99\xC5\x9Bl\xC4\x85", // Zażółć gęślą
    "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0 \xD0\xA2\xD0\xB8\xD0\xBC",  // Москва Тим
    "\xE6\x9D\xB1\xE4\xBA\xAC\xE3\x83\x81\xE3\x83\xBC\xE3\x83\xA0",  // 東京チーム
    "\xC3\x89quipe Ren\xC3\xA9 & <Fils>",                            // Équipe René & <Fils>
    "Team \"42\"",
};

// The ranking of the race core's export: a title row, then one row per team.
std::vector<std::vector<std::string>> Ranking(unsigned rows)
{
    std::vector<std::vector<std::string>> lTable;
    lTable.push_back({"N\xC2\xB0", "Dossard", "\xC3\x89quipe", "Cat\xC3\xA9gorie", "Tours", "Temps", "Ecart", "Meilleur tour",
                      "Moyenne", "Points"});
    // The title counts as a row, so Ranking(1000) has teams 1 to 999. Row 7, for example, gets
    // Dossard 107, the team kTeams[7 % 6] = kTeams[1] followed by 7, Senior, Tours 500 - 7 / 3 =
    // 498 and Points 49.
    for (unsigned r = 1; r < rows; r++) {
        lTable.push_back({std::to_string(r), std::to_string(100 + r), std::string(kTeams[r % 6]) + " " + std::to_string(r),
                          r % 2 ? "Senior" : "V\xC3\xA9t\xC3\xA9ran", std::to_string(500 - r / 3), std::to_string(3600000 + r * 17),
                          std::to_string(r * 17), std::to_string(61000 + r), std::to_string(-r), std::to_string(r * r)});
    }
    return lTable;
}

// Looks at the characters alone to decide whether a table text is stored as a number. The test
// works out the expected type with the same function, so both sides follow one rule. A team name
// that ends in digits has other characters too and stays a text.
bool IsInteger(const std::string& s) { return !s.empty() && s.find_first_not_of("-0123456789") == std::string::npos; }

std::unique_ptr<CXmlSSWorkbook> RankingWorkbook(const std::vector<std::vector<std::string>>& table)
{
    auto lpWb = NewXml();
    CWorksheet lSheet = lpWb->Sheets().Item(1);
    lSheet.Name(0) = "Resultats";
    for (unsigned r = 0; r < table.size(); r++) {
        for (unsigned c = 0; c < table[r].size(); c++) {
            if (IsInteger(table[r][c]))
                SetNumber(lSheet, r + 1, c + 1, table[r][c]);
            else
                lSheet.Cells(r + 1, c + 1).Value(0) = table[r][c].c_str();
        }
    }
    return lpWb;
}

// Builds the CSV text expected from LibreOffice. A field is quoted when it holds a comma or a
// quote, and quotes inside it are doubled: Team "42" 5 becomes "Team ""42"" 5".
std::string Csv(const std::vector<std::vector<std::string>>& table)
{
    std::string s;
    for (const auto& row : table) {
        for (size_t c = 0; c < row.size(); c++) {
            if (c) s += ",";
            const std::string& v = row[c];
            if (v.find_first_of(",\"") != std::string::npos) {
                s += "\"";
                for (char ch : v) s += (ch == '"') ? std::string("\"\"") : std::string(1, ch);
                s += "\"";
            } else {
                s += v;
            }
        }
        s += "\n";
    }
    return s;
}

}  // namespace

TEST(XmlSSImport, RankingOf1000RowsIsReadBackExactlyByOutsideReaders)
{
    vtest::NoUnexpectedAssertions lGuard;
    const auto lTable = Ranking(1000);
    auto lpSource = RankingWorkbook(lTable);
    auto lpCopy = NewXml();
    ASSERT_EQ(lpCopy->Import(lpSource.get()), VELKORERR_Success);
    const std::string lXml = Dumped(lpCopy.get());
    EXPECT_EQ(lXml, Dumped(lpSource.get()));
    EXPECT_EQ(xmlss::XmllintProblems(lXml), "");

    vtest::TempDir lDir;
    vtest::WriteFile(lDir.File("ranking.xml"), lXml);

    // Python's own XML parser: every cell's type and text, in Windows-1252 turned back into text.
    const char* kScript = R"PY(
import sys, xml.etree.ElementTree as ET
ns = {'ss': 'urn:schemas-microsoft-com:office:spreadsheet'}
root = ET.parse(sys.argv[1]).getroot()
sheets = root.findall('ss:Worksheet', ns)
print(len(sheets), sheets[0].get('{urn:schemas-microsoft-com:office:spreadsheet}Name'))
for row in sheets[0].find('ss:Table', ns).findall('ss:Row', ns):
    cells = []
    for cell in row.findall('ss:Cell', ns):
        d = cell.find('ss:Data', ns)
        cells.append(d.get('{urn:schemas-microsoft-com:office:spreadsheet}Type')[0] + d.text)
    print('\t'.join(cells).encode('utf-8').hex())
)PY";
    // The script prints the sheet count and name, then one line per row, hence the table size plus
    // one. Rows come as the hex of their UTF-8 bytes, so the console encoding cannot change them.
    std::vector<std::string> lLines = vtest::RunPython(kScript, lXml);
    ASSERT_EQ(lLines.size(), lTable.size() + 1);
    EXPECT_EQ(lLines[0], "1 Resultats");
    for (size_t r = 0; r < lTable.size(); r++) {
        std::string lExpected;
        for (size_t c = 0; c < lTable[r].size(); c++)
            lExpected += (c ? "\t" : "") + std::string(IsInteger(lTable[r][c]) ? "N" : "S") + lTable[r][c];
        ASSERT_EQ(lLines[r + 1], vtest::Hex(lExpected)) << "row " << r + 1;
    }

    // LibreOffice's XML Spreadsheet 2003 filter named explicitly: its other reader of the format
    // (the one it guesses by default) misreads character references in a Windows-1252 document.
    if (!ctest::HaveTool("soffice")) GTEST_SKIP() << "LibreOffice (soffice) is not installed";
    // HOME and the LibreOffice profile both lie in the temporary directory, so the run does not
    // depend on the user's own settings, and timeout ends a hung conversion after 180 seconds. In
    // the filter options 44 and 34 are the character codes of the comma and the double quote, the
    // same signs that Csv() writes.
    const std::string lCommand = "cd '" + lDir.Path() + "' && HOME='" + lDir.Path() +
                                 "' timeout 180 soffice -env:UserInstallation=file://" + lDir.Path() +
                                 "/profile --headless --norestore --infilter='MS Excel 2003 XML' "
                                 "--convert-to 'csv:Text - txt - csv (StarCalc):44,34,76' --outdir '" +
                                 lDir.Path() + "' ranking.xml 2>&1";
    int lStatus = -1;
    const std::string lOut = vtest::RunCommand(lCommand, &lStatus);
    ASSERT_EQ(lStatus, 0) << lOut;
    EXPECT_EQ(vtest::ReadFile(lDir.File("ranking.csv")), Csv(lTable)) << lOut;
}
