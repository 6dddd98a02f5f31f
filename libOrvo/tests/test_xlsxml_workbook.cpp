// The XML Spreadsheet 2003 workbook: its skeleton, authors, sheets, the ss:Index numbering of rows
// and cells, cell data and types, and what outside readers (xmllint, LibreOffice) make of it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CBuffer.h"
#include "CWorkbook.h"
#include "CXmlSSWorkbook.h"
#include "VelkorTest.h"
#include "XmlSSTestUtil.h"

using xmlss::Dumped;
using xmlss::Shape;

namespace {

// The caller owns the workbook through the unique_ptr. Create() returns the base type, and the
// cast is checked here so that another class shows up as a reported failure.
std::unique_ptr<CXmlSSWorkbook> NewXml()
{
    CWorkbook* lpWorkbook = CWorkbook::Create(libOrvo_XlsXml);
    CXmlSSWorkbook* lpXml = dynamic_cast<CXmlSSWorkbook*>(lpWorkbook);
    EXPECT_NE(lpXml, nullptr);
    return std::unique_ptr<CXmlSSWorkbook>(lpXml);
}

// Ends each line, the last one included, with CR LF as the dump does; the byte for byte comparison
// depends on it.
std::string Lines(const std::vector<std::string>& lines)
{
    std::string s;
    for (const std::string& l : lines) s += l + "\r\n";
    return s;
}

const std::vector<std::string> kSheetLines = {
    "    <Table ss:ExpandedColumnCount=\"0\" ss:ExpandedRowCount=\"0\" x:FullColumns=\"1\" x:FullRows=\"1\" "
    "ss:DefaultColumnWidth=\"60\"/>",
    "    <WorksheetOptions xmlns=\"urn:schemas-microsoft-com:office:excel\">",
    "      <PageSetup>",
    "        <Header x:Margin=\"0.4921259845\"/>",
    "        <Footer x:Margin=\"0.4921259845\"/>",
    "        <PageMargins x:Bottom=\"0.984251969\" x:Left=\"0.78740157499999996\" x:Right=\"0.78740157499999996\" "
    "x:Top=\"0.984251969\"/>",
    "      </PageSetup>",
    "      <Selected/>",
    "      <ProtectObjects>False</ProtectObjects>",
    "      <ProtectScenarios>False</ProtectScenarios>",
    "    </WorksheetOptions>",
};

// Builds the whole expected dump of a workbook without cells: the fixed head, one Worksheet block
// per name in the given order, and the closing tag. The names go in unescaped, so they must hold
// no character that XML would escape.
std::vector<std::string> Skeleton(const std::vector<std::string>& sheetNames)
{
    // Created and LastSaved are fixed texts and not the time of the run; otherwise the dump could
    // not be compared with a constant.
    std::vector<std::string> l = {
        "<?xml version=\"1.0\" encoding=\"windows-1252\" ?>",
        "<Workbook xmlns=\"urn:schemas-microsoft-com:office:spreadsheet\" xmlns:o=\"urn:schemas-microsoft-com:office:office\" "
        "xmlns:x=\"urn:schemas-microsoft-com:office:excel\" xmlns:ss=\"urn:schemas-microsoft-com:office:spreadsheet\" "
        "xmlns:html=\"http://www.w3.org/TR/REC-html40\">",
        "  <DocumentProperties xmlns=\"urn:schemas-microsoft-com:office:office\">",
        "    <Author>Microsoft Corporation</Author>",
        "    <LastAuthor>libOrvoUser</LastAuthor>",
        "    <Created>1996-10-21T11:03:58Z</Created>",
        "    <LastSaved>2013-04-24T06:23:33Z</LastSaved>",
        "    <Version>11.9999</Version>",
        "  </DocumentProperties>",
        "  <ExcelWorkbook xmlns=\"urn:schemas-microsoft-com:office:excel\">",
        "    <WindowHeight>0</WindowHeight>",
        "    <WindowWidth>0</WindowWidth>",
        "    <WindowTopX>0</WindowTopX>",
        "    <WindowTopY>0</WindowTopY>",
        "    <AcceptLabelsInFormulas/>",
        "    <ProtectStructure>False</ProtectStructure>",
        "    <ProtectWindows>False</ProtectWindows>",
        "    <DisplayInkNotes>False</DisplayInkNotes>",
        "  </ExcelWorkbook>",
        "  <Styles>",
        "    <Style ss:ID=\"Default\" ss:Name=\"Normal\">",
        "      <Alignment ss:Vertical=\"Bottom\"/>",
        "      <Borders/>",
        "      <Font/>",
        "      <Interior/>",
        "      <NumberFormat/>",
        "      <Protection/>",
        "    </Style>",
        "  </Styles>",
    };
    for (const std::string& lName : sheetNames) {
        l.push_back("  <Worksheet ss:Name=\"" + lName + "\">");
        l.insert(l.end(), kSheetLines.begin(), kSheetLines.end());
        l.push_back("  </Worksheet>");
    }
    l.push_back("</Workbook>");
    return l;
}

}  // namespace

TEST(XmlSSWorkbook, FreshWorkbookDumpsTheSkeletonByteForByte)
{
    vtest::NoUnexpectedAssertions lGuard;
    auto lpWb = NewXml();
    const std::string lDump = Dumped(lpWb.get());
    EXPECT_EQ(lDump, Lines(Skeleton({"Feuil1"})));
    EXPECT_EQ(xmlss::XmllintProblems(lDump), "");
    // Dumping changes nothing: a second dump is the same.
    EXPECT_EQ(Dumped(lpWb.get()), lDump);
    // A sheet added is appended with its own number and the same default content.
    lpWb->Sheets().Add();
    EXPECT_EQ(Dumped(lpWb.get()), Lines(Skeleton({"Feuil1", "Feuil2"})));
}

TEST(XmlSSWorkbook, AuthorsAreReplacedInPlaceAndComeOutInWindows1252)
{
    vtest::NoUnexpectedAssertions lGuard;
    auto lpWb = NewXml();
    EXPECT_STREQ((const char*)lpWb->Author(), "Microsoft Corporation");
    EXPECT_STREQ((const char*)lpWb->LastAuthor(), "libOrvoUser");
    // Two writes in a row tell replacing from adding: B must stand directly before LastAuthor, and
    // A must be gone from the dump.
    lpWb->Author() = "A";
    lpWb->Author() = "B";
    EXPECT_STREQ(lpWb->GetAuthor(RGBUTF8_AUTO), "B");
    EXPECT_STREQ(lpWb->GetLastAuthor(RGBUTF8_AUTO), "libOrvoUser");
    std::string lDump = Dumped(lpWb.get());
    EXPECT_NE(lDump.find("<DocumentProperties xmlns=\"urn:schemas-microsoft-com:office:office\">\r\n    <Author>B</Author>\r\n"
                         "    <LastAuthor>libOrvoUser</LastAuthor>"),
              std::string::npos);
    EXPECT_EQ(lDump.find("<Author>A</Author>"), std::string::npos);

    // The empty text keeps the element.
    lpWb->SetLastAuthor("", RGBUTF8_AUTO);
    // The emptied element is written with an opening and a closing tag, unlike the childless
    // Borders element of the skeleton, which is a single tag.
    EXPECT_STREQ(lpWb->GetLastAuthor(RGBUTF8_AUTO), "");
    EXPECT_NE(Dumped(lpWb.get()).find("<LastAuthor></LastAuthor>"), std::string::npos);

    // Accented UTF-8 in, one Windows-1252 byte per character out.
    lpWb->Author() = "\xC3\x89quipe Ren\xC3\xA9";
    // The getter still gives UTF-8; the change to Windows-1252 shows in the dump, where the two
    // bytes C3 A9 become the single byte E9.
    EXPECT_STREQ(lpWb->GetAuthor(RGBUTF8_AUTO), "\xC3\x89quipe Ren\xC3\xA9");
    EXPECT_NE(Dumped(lpWb.get()).find("<Author>\xC9quipe Ren\xE9</Author>"), std::string::npos);
}

TEST(XmlSSWorkbook, AuthorWithAnotherFlagIsAssertedAndStillAnswered)
{
    vtest::NoUnexpectedAssertions lGuard;
    // Allow() takes the text of the asserted expression and merely permits it, so HasAssertion()
    // below is needed to show that the assertion was really raised.
    lGuard.Allow("aiEncFlag==RGBUTF8_AUTO");
    auto lpWb = NewXml();
    EXPECT_STREQ(lpWb->GetAuthor(RGBUTF8_FORCEANSI), "Microsoft Corporation");
    EXPECT_TRUE(lGuard.Log().HasAssertion("aiEncFlag==RGBUTF8_AUTO"));
}

TEST(XmlSSWorkbook, OnlyFormat17IsDumpedAndNothingIsParsed)
{
    vtest::NoUnexpectedAssertions lGuard;
    lGuard.Allow("0");
    lGuard.Allow("CXlsBinWorkbook");
    auto lpWb = NewXml();
    // This asks what the workbook can write by itself. Format 0 is refused here and yet dumped
    // further down, because Dump() then goes through a converted copy.
    for (int lFormat : {0, 50, 51}) EXPECT_FALSE(lpWb->SupportsFormat((libOrvo_FileFormat)lFormat)) << lFormat;
    EXPECT_TRUE(lpWb->SupportsFormat(libOrvo_XlsXml));

    // No converter can be made for 50 or 51: the caller's pointer is kept.
    for (int lFormat : {50, 51}) {
        CBuffer lKeep;
        CBuffer* lpBuffer = &lKeep;
        EXPECT_EQ(CWorkbook::Dump(lpWb.get(), (libOrvo_FileFormat)lFormat, 0, &lpBuffer), VELKORERR_Failure) << lFormat;
        EXPECT_EQ(lpBuffer, &lKeep) << lFormat;
    }
    // Format 0 goes through a binary copy (naming its sheet "Feuil1" again changes no size).
    lGuard.Allow("aiOffset && (aiModifiedRecordType != RecordType_WRONG)");
    // On success Dump() stores a buffer in the pointer, and the caller has to delete it. The
    // ASSERT keeps the length check from using a null pointer.
    CBuffer* lpBinary = nullptr;
    EXPECT_EQ(CWorkbook::Dump(lpWb.get(), libOrvo_XlsBinary, 0, &lpBinary), VELKORERR_Success);
    ASSERT_NE(lpBinary, nullptr);
    EXPECT_GT(lpBinary->GetUsefulLength(), 0u);
    delete lpBinary;

    CBuffer lInput;
    lInput.AppendString("<Workbook/>", true, 16);
    // A made-up address that is never followed: with it, a null afterwards can only have been
    // written by Parse(). The value 2 serves the same purpose for Dump() below, where a failed
    // dump in the workbook's own format sets the pointer to null, while the refused formats 50 and
    // 51 leave it alone.
    CWorkbook* lpParsed = reinterpret_cast<CWorkbook*>(1);
    EXPECT_EQ(CWorkbook::Parse(&lInput, libOrvo_XlsXml, &lpParsed), VELKORERR_Failure);
    EXPECT_EQ(lpParsed, nullptr);

    // After ParseBuffer the workbook has no document and dumps nothing.
    EXPECT_EQ(lpWb->ParseBuffer(&lInput), VELKORERR_Failure);
    CBuffer* lpBuffer = reinterpret_cast<CBuffer*>(2);
    EXPECT_EQ(CWorkbook::Dump(lpWb.get(), libOrvo_XlsXml, 0, &lpBuffer), VELKORERR_Failure);
    EXPECT_EQ(lpBuffer, nullptr);
}

TEST(XmlSSWorkbook, SheetsAreAppendedAndCountedFromOne)
{
    vtest::NoUnexpectedAssertions lGuard;
    auto lpWb = NewXml();
    CWorksheets& lSheets = lpWb->Sheets();
    EXPECT_EQ(lSheets.Count(), 1u);
    CWorksheet lSecond = lSheets.Add();
    CWorksheet lThird = lSheets.Add();
    EXPECT_EQ(lSheets.Count(), 3u);
    EXPECT_EQ(lSecond.Sheet(), 2u);
    EXPECT_STREQ((const char*)lSecond.Name(0), "Feuil2");
    EXPECT_STREQ((const char*)lThird.Name(0), "Feuil3");
    EXPECT_STREQ((const char*)lSheets.Item(1).Name(0), "Feuil1");
    lSheets.Item(2).Name(0) = "Resultats";
    EXPECT_STREQ((const char*)lSheets.Item(2).Name(0), "Resultats");
    EXPECT_STREQ((const char*)lSheets.Item(3).Name(0), "Feuil3");

    lGuard.Allow("0");
    // One past the last of three sheets. The result is a worksheet with number 0 and no parent,
    // which a caller can test for.
    CWorksheet lNone = lSheets.Item(4);
    EXPECT_TRUE(lGuard.Log().HasAssertion("0"));
    EXPECT_EQ(lNone.Sheet(), 0u);
    EXPECT_EQ(lNone.ParentOrNull(), nullptr);
    // Selecting is not supported here; every sheet stays "Selected".
    lSheets.Item(1).Select();
}

TEST(XmlSSWorkbook, RowAndColumnNumberingFollowsTheIndexRule)
{
    // A row or cell carries an ss:Index when it does not directly follow the one before, shown as
    // @ in the shape. Inserting can therefore change the index of a neighbour. In the second case
    // row 3 is made first and needs its index; row 2 then goes in before it with an index of its
    // own, and row 3, now following on, loses its own: R@2[C] R[C]. The numbers in front are the
    // highest row and column, here 3/1.
    struct Case {
        const char* name;
        std::vector<std::pair<unsigned, unsigned>> cells;  // (row, column) created in this order
        const char* shape;
    } lCases[] = {
        {"rows 1 and 3", {{1, 1}, {3, 1}}, "3/1 R[C] R@3[C]"},
        {"rows 3 then 2", {{3, 1}, {2, 1}}, "3/1 R@2[C] R[C]"},
        {"columns 2, 5 then 3", {{1, 2}, {1, 5}, {2, 3}}, "2/5 R[C@2 C@5] R[C@3]"},
        {"column between two", {{1, 1}, {1, 3}, {1, 2}}, "1/3 R[C C C]"},
        {"row before the first", {{5, 1}, {1, 1}}, "5/1 R[C] R@5[C]"},
        {"left to right", {{1, 1}, {1, 2}, {2, 1}, {2, 2}}, "2/2 R[C C] R[C C]"},
    };
    for (const Case& c : lCases) {
        vtest::NoUnexpectedAssertions lGuard;
        auto lpWb = NewXml();
        CWorksheet lSheet = lpWb->Sheets().Item(1);
        // Called for its effect alone: Cells() creates the row and the cell when they are missing.
        // A cell made this way has no data and shows as a bare C.
        for (auto rc : c.cells) lSheet.Cells(rc.first, rc.second);
        EXPECT_EQ(Shape(lpWb.get()), c.shape) << c.name;
        // Looking the cells up again finds them and creates nothing.
        for (auto rc : c.cells) {
            CRange lRange = lSheet.Cells(rc.first, rc.second);
            ASSERT_EQ(lRange.Count(), 1u) << c.name;
            EXPECT_EQ(lRange.Item(1).Row(), rc.first) << c.name;
            EXPECT_EQ(lRange.Item(1).Col(), rc.second) << c.name;
        }
        EXPECT_EQ(Shape(lpWb.get()), c.shape) << c.name;
        EXPECT_EQ(xmlss::XmllintProblems(Dumped(lpWb.get())), "") << c.name;
    }
}

TEST(XmlSSWorkbook, ItemGivesTheNumbersBehindGaps)
{
    vtest::NoUnexpectedAssertions lGuard;
    auto lpWb = NewXml();
    CWorksheet lSheet = lpWb->Sheets().Item(1);
    lSheet.Cells(2, 3);
    lSheet.Cells(4, 1);
    lSheet.Cells(4, 6);
    // Count() and Item() go by the rows and cells that exist, while Row() and Col() give their
    // numbers in the sheet. With rows 2 and 4 present, Item(1) is row 2 and Item(2) is row 4; in
    // row 4 the second cell is column 6.
    CRows lRows(lSheet);
    ASSERT_EQ(lRows.Count(), 2u);
    EXPECT_EQ(lRows.Item(1).Row(), 2u);
    EXPECT_EQ(lRows.Item(2).Row(), 4u);
    CRow lRow4 = lRows.Item(2);
    CCells lCells(lRow4);
    ASSERT_EQ(lCells.Count(), 2u);
    EXPECT_EQ(lCells.Item(1).Col(), 1u);
    EXPECT_EQ(lCells.Item(2).Col(), 6u);

    lGuard.Allow("0");
    // Items count from 1, so 0 is out of range just as 3 is with two present. Each of the three
    // calls raises one assertion and answers with number 0.
    EXPECT_EQ(lRows.Item(3).Row(), 0u);
    EXPECT_EQ(lRows.Item(0).Row(), 0u);
    EXPECT_EQ(lCells.Item(3).Col(), 0u);
    EXPECT_EQ(lGuard.Log().Count("Assertion failed (0)"), 3u);
}

TEST(XmlSSWorkbook, CellDataTakesTheTextAndTheTypeWord)
{
    vtest::NoUnexpectedAssertions lGuard;
    auto lpWb = NewXml();
    CWorksheet lSheet = lpWb->Sheets().Item(1);
    lSheet.Cells(1, 1).Value(0) = "abc";
    // The type word is stored without a look at the text, which is why abc can be a Number.
    // Assigning a text again sets the type back to String, so a type has to be given after its
    // value.
    lSheet.Cells(1, 1).NumberFormat() = "Number";
    EXPECT_EQ(Shape(lpWb.get()), "1/1 R[C(Number:abc)]");
    lSheet.Cells(1, 1).Value(0) = "abd";
    EXPECT_EQ(Shape(lpWb.get()), "1/1 R[C(String:abd)]");
    lSheet.Cells(1, 2).Value(0) = "";
    EXPECT_EQ(Shape(lpWb.get()), "1/2 R[C(String:abd) C(String:)]");

    // The binary cells' date word is no type of this format: the number stays a number.
    lSheet.Cells(1, 3).Value(0) = "45000";
    lSheet.Cells(1, 3).NumberFormat() = "DateAndTime";
    EXPECT_EQ(Shape(lpWb.get()), "1/3 R[C(String:abd) C(String:) C(Number:45000)]");

    CCell lCell = lSheet.Cells(1, 3).Item(1);
    EXPECT_STREQ((const char*)lCell.Value(0), "45000");
    EXPECT_STREQ((const char*)lCell.NumberFormat(), "Number");

    // A cell that never got a value reads as an empty text, and reading adds nothing to it.
    lGuard.Allow("lpText");
    // Cells(2, 1) creates row 2 with a cell that has no data, so the shape grows from 1/3 to 2/3
    // although the reads add nothing.
    CCell lBlank = lSheet.Cells(2, 1).Item(1);
    EXPECT_STREQ((const char*)lBlank.Value(0), "");
    EXPECT_STREQ((const char*)lBlank.NumberFormat(), "String");
    EXPECT_EQ(Shape(lpWb.get()), "2/3 R[C(String:abd) C(String:) C(Number:45000)] R[C]");

    // A number given to a cell is stored as a number, also over a text; it is not read as a double.
    lGuard.Allow("0");
    lSheet.Cells(2, 1).Value(0) = 12.5;
    // lBlank was taken before the write but stands for the same cell. This read gives 0.0 and
    // raises the one assertion counted at the end of the test; the writes of doubles raise none.
    EXPECT_EQ((double)lBlank.Value(0), 0.0);
    EXPECT_EQ(Shape(lpWb.get()), "2/3 R[C(String:abd) C(String:) C(Number:45000)] R[C(Number:12.5)]");
    lSheet.Cells(1, 1).Value(0) = -0.1;
    lSheet.Cells(1, 2).Value(0) = 1e300;
    EXPECT_EQ(Shape(lpWb.get()), "2/3 R[C(Number:-0.1) C(Number:1e+300) C(Number:45000)] R[C(Number:12.5)]");
    EXPECT_STREQ((const char*)lSheet.Cells(1, 1).Item(1).NumberFormat(), "Number");
    EXPECT_EQ(lGuard.Log().Count("Assertion failed (0)"), 1u);
}

TEST(XmlSSWorkbook, SheetNamesOutsideWhatReadersTakeAreRefusedOrCut)
{
    vtest::NoUnexpectedAssertions lGuard;
    lGuard.Allow("libOrvoLimits::SheetNameAllowed(value)");
    lGuard.Allow("aiEncFlag != RGBUTF8_FORCEANSI");
    auto lpWb = NewXml();
    CWorksheet lSheet = lpWb->Sheets().Item(1);
    for (const char* lpBad : {"a:b", "a\\b", "a/b", "a?b", "a*b", "a[b", "a]b"}) {
        // A refused name leaves the old one in place, so each round starts and ends with Feuil1.
        // Seven names with one forbidden character each make the seven assertions counted below.
        lSheet.Name(0) = lpBad;
        EXPECT_STREQ((const char*)lSheet.Name(0), "Feuil1") << lpBad;
    }
    EXPECT_EQ(lGuard.Log().Count("Assertion failed (libOrvoLimits::SheetNameAllowed(value))"), 7u);

    // A name that is too long is cut, not refused: of 40 digits the first 31 stay.
    lSheet.Name(0) = "0123456789012345678901234567890123456789";
    EXPECT_STREQ((const char*)lSheet.Name(0), "0123456789012345678901234567890");
    // 31 characters, not bytes: 30 'e' and two accented letters leave 30 'e' and one of them.
    std::string lAccents = std::string(30, 'e') + "\xC3\xA9\xC3\xA9";
    // 32 characters in 34 bytes become 31 characters in 32 bytes. A limit of 31 bytes would cut
    // the first accented letter in half.
    lSheet.Name(0) = lAccents.c_str();
    EXPECT_EQ(std::string((const char*)lSheet.Name(0)), std::string(30, 'e') + "\xC3\xA9");
    // A character outside the basic plane counts twice and is never split.
    std::string lWide = std::string(30, 'e') + "\xF0\x9F\x8F\x81";
    // The wide character is two UTF-16 units, so the length is 30 + 2 = 32, one over the limit. It
    // is left out whole, which gives 30 although 31 would be allowed.
    lSheet.Name(0) = lWide.c_str();
    EXPECT_EQ(std::string((const char*)lSheet.Name(0)), std::string(30, 'e'));

    lSheet.Name(RGBUTF8_FORCEANSI) = "Ansi";
    EXPECT_TRUE(lGuard.Log().HasAssertion("aiEncFlag != RGBUTF8_FORCEANSI"));
    EXPECT_STREQ((const char*)lSheet.Name(0), "Ansi");
}

TEST(XmlSSWorkbook, CellTextsAreCutAtTheLimitOfTheFormat)
{
    vtest::NoUnexpectedAssertions lGuard;
    auto lpWb = NewXml();
    CWorksheet lSheet = lpWb->Sheets().Item(1);
    const std::string lLong(40000, 'x');
    lSheet.Cells(1, 1).Value(0) = lLong.c_str();
    EXPECT_EQ(std::string((const char*)lSheet.Cells(1, 1).Item(1).Value(0)), std::string(32767, 'x'));
    std::string lExact(32766, 'y');
    lExact += "\xC3\xA9";  // the 32,767th character, two bytes
    // 32,766 + 1 characters are just at the limit but take 32,768 bytes, so the text comes back
    // whole only if characters are counted and not bytes.
    lSheet.Cells(1, 2).Value(0) = lExact.c_str();
    EXPECT_EQ(std::string((const char*)lSheet.Cells(1, 2).Item(1).Value(0)), lExact);
}

TEST(XmlSSWorkbook, ValuesReadFromTheSameElementCanBeWrittenBack)
{
    vtest::NoUnexpectedAssertions lGuard;
    auto lpWb = NewXml();
    CWorksheet lSheet = lpWb->Sheets().Item(1);
    lSheet.Cells(1, 1).Value(0) = "same text";
    // The cell starts as a Number so that the order of the two write-backs shows: writing its own
    // text back makes it a String, and the type read after that is already String. The setters
    // must take over the new text before they drop the old element, or they would read freed
    // memory.
    lSheet.Cells(1, 1).NumberFormat() = "Number";
    CCell lCell = lSheet.Cells(1, 1).Item(1);
    // The text handed out belongs to the element that the write replaces.
    lCell.Value(0) = (const char*)lCell.Value(0);
    lCell.NumberFormat() = (const char*)lCell.NumberFormat();
    EXPECT_EQ(Shape(lpWb.get()), "1/1 R[C(String:same text)]");
    // The author and the sheet name are written back from their own text as well, so their setters
    // have to keep to the same order.
    lpWb->Author() = (const char*)lpWb->Author();
    EXPECT_STREQ((const char*)lpWb->Author(), "Microsoft Corporation");
    lSheet.Name(0) = (const char*)lSheet.Name(0);
    EXPECT_STREQ((const char*)lSheet.Name(0), "Feuil1");
}
