// The workbook object model seen by its callers: property proxies, the workbook and sheet facades,
// and the rows, cells and ranges that Cells() hands out (on an XML Spreadsheet workbook).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "CBuffer.h"
#include "CGlobalsSubstream.h"
#include "CWorkbook.h"
#include "CWorksheetRecords.h"
#include "CWorksheetSubstream.h"
#include "CXmlDocument.h"
#include "CXmlElement.h"
#include "RecordTypeName.h"
#include "CXmlSSWorkbook.h"
#include "VelkorTest.h"
#include "XmlSSTestUtil.h"

using xmlss::Shape;

namespace {

// Remembers every call that reaches it; a text property reads back what was last written.
class Holder : public CPropertiesGetSetInterface {
 public:
  void SetProperty(const char* name, const char* value, int aiEncFlag) override
  {
      calls.push_back(std::string("set ") + name + "=" + value + " flag " + std::to_string(aiEncFlag));
      values[name] = value;
  }
  // Indexing the map adds an empty entry for a name never written, so such a read gives "" and not
  // null. The returned pointer lasts until that same name is written again; writes to other names
  // leave it alone.
  const char* GetProperty(const char* name, int aiEncFlag) override
  {
      calls.push_back(std::string("get ") + name + " flag " + std::to_string(aiEncFlag));
      return values[name].c_str();
  }
  std::vector<std::string> calls;
  std::map<std::string, std::string> values;
};

// Overrides the two double operations that Holder inherits unchanged. One number serves whatever
// name is asked for, and it is kept apart from the texts, so writing a text does not alter the
// number read back.
class DoubleHolder : public Holder {
 public:
  void SetPropertyDouble(const char* name, double value) override
  {
      calls.push_back(std::string("setd ") + name + "=" + libOrvoLimits::NumberText(value));
      number = value;
  }
  double GetPropertyDouble(const char* name) override
  {
      calls.push_back(std::string("getd ") + name);
      return number;
  }
  double number = 0.0;
};

// Proxies are made by the library only; the tests bind them the same way.
struct Proxy : CVBAProperty {
  Proxy(CPropertiesGetSetInterface* apInterface, int aiEncFlag, const char* name) : CVBAProperty(apInterface, aiEncFlag, name) {}
  Proxy() {}
  using CVBAProperty::operator=;
};
// The using-declaration is needed, as in Proxy: the copy assignment that the compiler declares
// here would otherwise hide the base's assignments from a text or a number.
struct Value : CCellValue {
  Value(CPropertiesGetSetInterface* apInterface, int aiEncFlag) : CCellValue(apInterface, aiEncFlag) {}
  using CCellValue::operator=;
};

// The caller owns the workbook. The pointer is null if Create gives null or an object that is not
// a CXmlSSWorkbook.
std::unique_ptr<CXmlSSWorkbook> NewXml()
{
    return std::unique_ptr<CXmlSSWorkbook>(dynamic_cast<CXmlSSWorkbook*>(CWorkbook::Create(libOrvo_XlsXml)));
}

// "row:column" of every cell of a range, in its order.
std::string Positions(CRange& range)
{
    std::string s;
    // Item() counts from 1, so the loop runs up to and including Count(). The space goes before
    // every cell but the first: cells (1,1) and (2,3) give "1:1 2:3".
    for (unsigned k = 1; k <= range.Count(); k++) {
        CCell c = range.Item(k);
        s += (k > 1 ? " " : "") + std::to_string(c.Row()) + ":" + std::to_string(c.Col());
    }
    return s;
}

// The children written under a fresh "Root", serialised without indentation.
struct Target {
  // The document makes the root element and takes it as its document element; root is only a
  // pointer into doc and is not deleted here.
  Target()
  {
      doc.version("1.0");
      root = doc.createElement("Root");
      doc.documentElement(root);
  }
  std::string Xml()
  {
      CBuffer lBuffer;
      root->dump(&lBuffer, false, -1);
      // Built from pointer and length, so the text does not depend on a terminating zero in the
      // buffer.
      return std::string((const char*)lBuffer.GetBuffer(), lBuffer.GetUsefulLength());
  }
  CXmlDocument doc;
  CXmlElement* root;
};

// Lists the rows a range holds, which Positions() cannot show when a row has no cells: Cells(2, 0)
// on an empty row gives "2" here and "" there. The loop needs Rows() to return the same list at
// each call, since begin and end are compared.
std::string RowNumbers(CRange& range)
{
    std::string s;
    for (mylist<CRow>::iterator it = range.Rows()->begin(); it != range.Rows()->end(); ++it)
        s += (s.empty() ? "" : " ") + std::to_string((*it)->Row());
    return s;
}

}  // namespace

TEST(PropertyProxies, ReadsAndWritesGoToTheBoundObjectWithTheNameAndFlag)
{
    // Declared first in each test below, so it is destroyed last and still stands while the
    // holders, facades and workbooks are being destroyed. A test that provokes an assertion first
    // names its expression text with Allow().
    vtest::NoUnexpectedAssertions lGuard;
    DoubleHolder lHolder;
    Proxy lName(&lHolder, RGBUTF8_FORCEUNICODE, "Worksheet.Name");
    lName = "Resultats";
    EXPECT_STREQ((const char*)lName, "Resultats");

    // No name is passed here: the cell value proxy picks "ValueDouble" or "ValueString" itself,
    // from the type being written or read.
    Value lValue(&lHolder, RGBUTF8_AUTO);
    lValue = 12.5;     // a number goes as a number whatever the flag
    lValue = "12.5";   // the same digits as a text go as a text
    EXPECT_EQ((double)lValue, 12.5);
    EXPECT_STREQ((const char*)lValue, "12.5");
    // Six operations give six calls in the same order, so nothing is cached in the proxies. The
    // double calls carry no flag, while the text calls pass on the one given at binding.
    EXPECT_EQ(lHolder.calls, (std::vector<std::string>{"set Worksheet.Name=Resultats flag 2", "get Worksheet.Name flag 2",
                                                       "setd ValueDouble=12.5", "set ValueString=12.5 flag 0",
                                                       "getd ValueDouble", "get ValueString flag 0"}));
}

TEST(PropertyProxies, AssigningAProxyCopiesTheValueAndCopyingAProxyCopiesTheBinding)
{
    vtest::NoUnexpectedAssertions lGuard;
    Holder lA, lB;
    lA.values["Author"] = "Alice";
    Proxy lFromA(&lA, 0, "Author");
    Proxy lToB(&lB, 0, "LastAuthor");
    // Reads "Author" from lA and writes the text to lB under lB's own name. The binding of lToB
    // stays as it was, otherwise "LastAuthor" would not be filled.
    lToB = lFromA;
    EXPECT_EQ(lB.values["LastAuthor"], "Alice");

    Proxy lCopy(lFromA);  // the same binding, no value taken
    // The single call is the read made by the assignment above. Copying the proxy added none; the
    // direct look into lB.values does not count either, as it bypasses GetProperty.
    EXPECT_TRUE(lA.calls.size() == 1u);
    lCopy = "Bob";
    EXPECT_STREQ((const char*)lFromA, "Bob");  // two proxies on one property see one value

    Value lV1(&lA, 0), lV2(&lB, 0);
    lA.values["ValueString"] = "v";
    lV2 = lV1;
    EXPECT_EQ(lB.values["ValueString"], "v");
}

TEST(PropertyProxies, NamesUpTo63CharactersAreKept)
{
    vtest::NoUnexpectedAssertions lGuard;
    Holder lHolder;
    const std::string l63(63, 'n');
    Proxy lProxy(&lHolder, 0, l63.c_str());
    EXPECT_EQ(std::string(lProxy.Name()), l63);
    // Seven characters too many: the name is cut to its first 63, and no assertion is allowed for
    // here, so the cut is silent.
    const std::string l70(70, 'm');
    Proxy lLong(&lHolder, 0, l70.c_str());
    EXPECT_EQ(std::string(lLong.Name()), std::string(63, 'm'));
}

TEST(PropertyProxies, UnboundProxiesAndBaseDoubleOperationsOnlyAssert)
{
    vtest::NoUnexpectedAssertions lGuard;
    lGuard.Allow("cpInterface");
    lGuard.Allow("0");
    Proxy lUnbound;
    EXPECT_STREQ((const char*)lUnbound, "");
    lUnbound = "x";
    // One assertion for the read and one for the write. The unbound read still gives an empty
    // string and not null, so callers can use the result as a text.
    EXPECT_EQ(lGuard.Log().Count("Assertion failed (cpInterface)"), 2u);

    Holder lHolder;  // keeps the base double operations
    Value lValue(&lHolder, 0);
    lValue = 3.0;
    EXPECT_EQ((double)lValue, 0.0);
    // One assertion for the number written and one for the number read. The empty call list below
    // shows that the base versions do not fall back on the text operations.
    EXPECT_EQ(lGuard.Log().Count("Assertion failed (0)"), 2u);
    EXPECT_TRUE(lHolder.calls.empty());
}

TEST(WorkbookFacade, CreateDumpAndParseRefuseWhatCannotBeMade)
{
    vtest::NoUnexpectedAssertions lGuard;
    lGuard.Allow("0");
    lGuard.Allow("apWorkbook && appBuffer");
    EXPECT_EQ(CWorkbook::Create((libOrvo_FileFormat)5), nullptr);
    EXPECT_TRUE(lGuard.Log().HasAssertion("0"));
    // A marker address that is never dereferenced. Starting from a non-null value lets the check
    // below tell "left untouched" from "reset to null".
    CBuffer* lpBuffer = reinterpret_cast<CBuffer*>(8);
    EXPECT_EQ(CWorkbook::Dump(nullptr, libOrvo_XlsXml, 0, &lpBuffer), VELKORERR_Failure);
    EXPECT_EQ(lpBuffer, reinterpret_cast<CBuffer*>(8));
    CWorkbook* lpWorkbook = nullptr;
    EXPECT_EQ(CWorkbook::Parse(nullptr, (libOrvo_FileFormat)50, &lpWorkbook), VELKORERR_Failure);
    EXPECT_EQ(lpWorkbook, nullptr);
}

TEST(WorkbookFacade, AuthorsAreWorkbookPropertiesAndOtherNamesAreRefused)
{
    vtest::NoUnexpectedAssertions lGuard;
    auto lpWb = NewXml();
    CPropertiesGetSetInterface* lpProps = lpWb.get();
    lpProps->SetProperty("Author", "Anne", RGBUTF8_AUTO);
    lpProps->SetProperty("LastAuthor", "Luc", RGBUTF8_AUTO);
    EXPECT_STREQ(lpProps->GetProperty("Author", RGBUTF8_AUTO), "Anne");
    EXPECT_STREQ((const char*)lpWb->LastAuthor(), "Luc");
    lGuard.Allow("0");
    // Names are matched with their case, so "author" is refused although "Author" exists. The
    // refused write and the refused read log one assertion each, and the stored author stays
    // "Anne".
    lpProps->SetProperty("author", "x", RGBUTF8_AUTO);
    EXPECT_EQ(lpProps->GetProperty("Title", RGBUTF8_AUTO), nullptr);
    EXPECT_EQ(lGuard.Log().Count("Assertion failed (0)"), 2u);
    EXPECT_STREQ((const char*)lpWb->Author(), "Anne");
    EXPECT_EQ(lpWb->Sheets().Parent(), lpWb.get());
}

TEST(WorkbookFacade, DeletedThroughEitherBaseReleasesEverything)
{
    // Nothing is compared here: the test relies on the deletes themselves, and a leak or a wrong
    // release shows up in a sanitizer build. Both bases need a virtual destructor for these
    // deletes to be valid.
    vtest::NoUnexpectedAssertions lGuard;
    CPropertiesGetSetInterface* lpAsProperties = CWorkbook::Create(libOrvo_XlsXml);
    // Puts a sheet, a row and a cell with a text in the workbook, so that the delete has nested
    // objects to release.
    static_cast<CWorkbook*>(lpAsProperties)->Sheets().Item(1).Cells(2, 2).Value(0) = "x";
    delete lpAsProperties;
    IWorkbook* lpAsModel = CWorkbook::Create(libOrvo_XlsXml);
    delete lpAsModel;
}

TEST(WorksheetFacade, PageSetupAndProtectionBelongToTheFacadeOnly)
{
    vtest::NoUnexpectedAssertions lGuard;
    auto lpWb = NewXml();
    // Assigned as the race core does: nothing of the returned facade's page setup is taken.
    CWorksheet lSheet;
    lSheet = lpWb->Sheets().Item(1);
    EXPECT_EQ(lSheet.PageSetup()->TopMargin(nullptr), nullptr);
    // Initialised directly from Add(), and so it has the default margins. Declaring the facade
    // first and assigning afterwards, as with lSheet above, would leave them null.
    CWorksheet lFresh = lpWb->Sheets().Add();
    CPageSetup* lpSetup = lFresh.PageSetup();
    // Passing nullptr reads a setting without changing it. The margins are kept as text and
    // compared digit by digit, so 0.787401575 would not match the longer form expected below.
    EXPECT_STREQ(lpSetup->BottomMargin(nullptr), "0.984251969");
    EXPECT_STREQ(lpSetup->LeftMargin(nullptr), "0.78740157499999996");
    EXPECT_STREQ(lpSetup->RightMargin(nullptr), "0.78740157499999996");
    EXPECT_STREQ(lpSetup->TopMargin(nullptr), "0.984251969");
    EXPECT_EQ(lpSetup->HeaderMargin(nullptr), nullptr);

    // An argument of -1 only asks for the current state; 5 and 1 switch the protection on, and the
    // new state is returned.
    EXPECT_FALSE(lFresh.ProtectObjects(-1));
    EXPECT_TRUE(lFresh.ProtectObjects(5));
    EXPECT_TRUE(lFresh.ProtectObjects(-1));
    EXPECT_TRUE(lFresh.ProtectScenarios(1));
    // The copy points at the same sheet, hence number 2 and the same name, but starts with both
    // protections off.
    CWorksheet lCopy(lFresh);
    EXPECT_FALSE(lCopy.ProtectObjects(-1));
    EXPECT_FALSE(lCopy.ProtectScenarios(-1));
    EXPECT_EQ(lCopy.Sheet(), 2u);
    EXPECT_STREQ((const char*)lCopy.Name(0), "Feuil2");
}

TEST(WorksheetFacade, WorkbookCellsAreThoseOfTheSheetActivatedLast)
{
    vtest::NoUnexpectedAssertions lGuard;
    auto lpWb = NewXml();
    lGuard.Allow("cpParentWorksheets");
    // No sheet has been activated yet, so the workbook has none to take cells from: it asserts and
    // gives an empty range.
    EXPECT_EQ(lpWb->Cells().Count(), 0u);
    EXPECT_TRUE(lGuard.Log().HasAssertion("cpParentWorksheets"));

    CWorksheet lFirst = lpWb->Sheets().Item(1);
    CWorksheet lSecond = lpWb->Sheets().Add();
    lFirst.Cells(1, 1).Value(0) = "a";
    lSecond.Cells(1, 1).Value(0) = "b";
    lSecond.Cells(2, 3).Value(0) = "c";
    lFirst.Activate();
    EXPECT_EQ(lpWb->Cells().Count(), 1u);
    CWorksheet lActive = lSecond.Activate();
    EXPECT_EQ(lActive.Sheet(), 2u);
    CRange lAll = lpWb->Cells();
    // The positions identify the sheet: 2:3 exists only in the second one, so the later Activate()
    // replaced the earlier choice.
    EXPECT_EQ(Positions(lAll), "1:1 2:3");
}

TEST(WorksheetFacade, UnboundFacadesAssertAndGiveNothing)
{
    vtest::NoUnexpectedAssertions lGuard;
    lGuard.Allow("cpParentWorksheets");
    lGuard.Allow("cpInterface");
    lGuard.Allow("lpWorkbook");
    lGuard.Allow("cpParentRows");
    CWorksheet lSheet;
    EXPECT_EQ(lSheet.Parent(), nullptr);
    EXPECT_STREQ((const char*)lSheet.Name(0), "");
    lSheet.Name(0) = "x";
    lSheet.Select();
    EXPECT_EQ(lSheet.Cells(1, 1).Count(), 0u);
    EXPECT_EQ(lSheet.GetWorkbook(), nullptr);
    // Checks only that something was logged; which of the allowed assertions each call raises is
    // left open.
    EXPECT_FALSE(lGuard.Log().Assertions().empty());
}

TEST(Ranges, CellsCreatesWhatIsMissingAndOnlyThat)
{
    vtest::NoUnexpectedAssertions lGuard;
    auto lpWb = NewXml();
    CWorksheet lSheet = lpWb->Sheets().Item(1);

    // Zero stands for "all". Cells(r, c) makes the row and the cell if missing, Cells(r, 0) makes
    // the row but no cell, Cells(0, c) makes a cell in each row that exists, and Cells(0, 0) makes
    // nothing, hence the empty result on a new sheet.
    CRange lNone = lSheet.Cells(0, 0);
    EXPECT_EQ(lNone.Count(), 0u);
    EXPECT_EQ(lNone.Rows()->count(), 0u);

    CRange lOne = lSheet.Cells(3, 2);
    EXPECT_EQ(Positions(lOne), "3:2");
    EXPECT_EQ(RowNumbers(lOne), "3");
    // Asking for row 3 does not fill in rows 1 and 2.
    EXPECT_EQ(CRows(lSheet).Count(), 1u);

    CRange lEmptyRow = lSheet.Cells(2, 0);
    EXPECT_EQ(lEmptyRow.Count(), 0u);
    EXPECT_EQ(RowNumbers(lEmptyRow), "2");
    // Shape starts with the highest row and column in use, here 3 and 2. "@" gives a position only
    // where it does not follow on from the one before: row 2 needs it because row 1 is absent, row
    // 3 does not, and the cell in row 3 needs it because column 1 is empty.
    EXPECT_EQ(Shape(lpWb.get()), "3/2 R@2[] R[C@2]");

    // Called for its effect alone: it creates row 1 with a cell in column 1, so that the next call
    // finds three rows.
    lSheet.Cells(1, 1);
    CRange lColumn = lSheet.Cells(0, 2);  // rows 1, 2 and 3 get a cell in column 2 where missing
    EXPECT_EQ(Positions(lColumn), "1:2 2:2 3:2");
    EXPECT_EQ(RowNumbers(lColumn), "1 2 3");
    EXPECT_EQ(Shape(lpWb.get()), "3/2 R[C C] R[C@2] R[C@2]");

    CRange lRow1 = lSheet.Cells(1, 0);
    EXPECT_EQ(Positions(lRow1), "1:1 1:2");
    EXPECT_EQ(RowNumbers(lRow1), "1");

    CRange lAll = lSheet.Cells(0, 0);
    EXPECT_EQ(Positions(lAll), "1:1 1:2 2:2 3:2");
    EXPECT_EQ(RowNumbers(lAll), "1 2 3");
    // Writing through a range writes to each of its cells, here all four.
    lAll.Value(0) = "same";
    EXPECT_EQ(Shape(lpWb.get()), "3/2 R[C(String:same) C(String:same)] R[C@2(String:same)] R[C@2(String:same)]");
    // The format changes the type of the cells from String to Number and leaves their text as it
    // is.
    lAll.NumberFormat() = "Number";
    EXPECT_EQ(Shape(lpWb.get()), "3/2 R[C(Number:same) C(Number:same)] R[C@2(Number:same)] R[C@2(Number:same)]");
}

TEST(Ranges, ItemCountsFromOneAndARangeIsAValue)
{
    vtest::NoUnexpectedAssertions lGuard;
    auto lpWb = NewXml();
    CWorksheet lSheet = lpWb->Sheets().Item(1);
    lSheet.Cells(1, 2);
    lSheet.Cells(1, 4);
    // Kept on the heap so that it can be destroyed before the copies are used: they must not
    // depend on the range they came from.
    std::unique_ptr<CRange> lpAll(new CRange(lSheet.Cells(1, 0)));
    CRange lCopy(*lpAll);
    CRange lAssigned;
    lAssigned = *lpAll;
    lpAll.reset();
    EXPECT_EQ(Positions(lCopy), "1:2 1:4");
    EXPECT_EQ(Positions(lAssigned), "1:2 1:4");
    // Copies of a range have their own list but refer to the same cells, so a value written
    // through one is read through the other.
    lCopy.Value(0) = "still bound";
    EXPECT_STREQ((const char*)lAssigned.Item(2).Value(0), "still bound");

    lGuard.Allow("ainAbsoluteIndex1!=0");
    lGuard.Allow("0");
    // Index 0 and an index past the end, 3 for two cells, both assert and give a cell with column
    // 0 that belongs to no place in the sheet.
    EXPECT_EQ(lCopy.Item(0).Col(), 0u);
    EXPECT_TRUE(lGuard.Log().HasAssertion("ainAbsoluteIndex1!=0"));
    EXPECT_EQ(lCopy.Item(3).Col(), 0u);
    EXPECT_TRUE(lGuard.Log().HasAssertion("0"));
}

// Copies of a facade hold the same parents until one hands its parent out: a change made through
// that parent reaches no other copy, in either format.
TEST(Ranges, AParentChangedThroughOneCopyLeavesTheOtherCopiesAsTheyWere)
{
    vtest::NoUnexpectedAssertions lGuard;
    for (libOrvo_FileFormat lFormat : {libOrvo_XlsBinary, libOrvo_XlsXml}) {
        SCOPED_TRACE(int(lFormat));
        std::unique_ptr<CWorkbook> lpWb(CWorkbook::Create(lFormat));
        CWorksheet lSheet = lpWb->Sheets().Item(1);
        lSheet.Cells(2, 1).Value(0) = "row 2";
        lSheet.Cells(5, 1).Value(0) = "row 5";
        CCell lCell = lSheet.Cells(2, 1).Item(1);
        CCell lCopy(lCell);
        CCell lAssigned = lSheet.Cells(5, 1).Item(1);
        // lAssigned stood on row 5 and now takes row 2 from lCell, so the checks below cover
        // assignment over an existing parent as well as copy construction.
        lAssigned = lCell;
        // Copied by value because the temporary range and cell that lead to this row are gone at
        // the end of the statement.
        const CRow lOther(*lSheet.Cells(5, 1).Item(1).Parent()->Parent());

        *lCell.Parent()->Parent() = lOther;
        // A cell finds its place and value through its parent row, so replacing that row moves
        // lCell from row 2 to row 5 while its column stays 1.
        EXPECT_EQ(lCell.Row(), 5u);
        EXPECT_STREQ((const char*)lCell.Value(0), "row 5");
        for (CCell* lpKept : {&lCopy, &lAssigned}) {
            EXPECT_EQ(lpKept->Row(), 2u);
            EXPECT_STREQ((const char*)lpKept->Value(0), "row 2");
        }
        // A copy made after the change shares the changed parent.
        CCell lLater(lCell);
        EXPECT_EQ(lLater.Row(), 5u);
    }
}

TEST(Ranges, RangesCannotBeReadAndRefuseUnknownNames)
{
    vtest::NoUnexpectedAssertions lGuard;
    lGuard.Allow("0");
    auto lpWb = NewXml();
    CWorksheet lSheet = lpWb->Sheets().Item(1);
    lSheet.Cells(1, 1).Value(0) = "kept";
    lSheet.Cells(1, 2).Value(0) = "kept";
    CRange lRange = lSheet.Cells(1, 0);
    EXPECT_EQ(lRange.GetProperty("ValueString", 0), nullptr);
    EXPECT_EQ(lRange.GetPropertyDouble("ValueDouble"), 0.0);
    lRange.SetProperty("Formula", "=1", 0);
    lRange.SetPropertyDouble("Width", 3.0);
    // One assertion for each of the four calls and not for each cell: with two cells in the range,
    // a refusal cell by cell would log more.
    EXPECT_EQ(lGuard.Log().Count("Assertion failed (0)"), 4u);
    EXPECT_EQ(Shape(lpWb.get()), "1/2 R[C(String:kept) C(String:kept)]");
}

TEST(Ranges, CellsMadeInAnyOrderReadBackInPlace)
{
    vtest::NoUnexpectedAssertions lGuard;
    auto lpWb = NewXml();
    CWorksheet lSheet = lpWb->Sheets().Item(1);
    std::vector<std::pair<unsigned, unsigned>> lPlaces;
    // Rows 1, 4, 7 up to 40. Odd rows step by 2 and get columns 1, 3 up to 11; even rows step by 1
    // and get all 12. That is 7 x 6 + 7 x 12 = 126 places, with gaps in both rows and columns.
    for (unsigned r = 1; r <= 40; r += 3)
        for (unsigned c = 1; c <= 12; c += (r % 2) + 1) lPlaces.push_back({r, c});
    // A fixed seed, so that a failure can be repeated.
    std::mt19937 lRandom(20);
    std::shuffle(lPlaces.begin(), lPlaces.end(), lRandom);
    // First every cell is made, then each gets its value, both in random order.
    for (auto p : lPlaces) lSheet.Cells(p.first, p.second);
    std::shuffle(lPlaces.begin(), lPlaces.end(), lRandom);
    for (auto p : lPlaces) {
        std::string v = "r" + std::to_string(p.first) + "c" + std::to_string(p.second);
        // Cells() must find the cell made earlier and not add a second one, otherwise the count
        // below would exceed the number of places.
        lSheet.Cells(p.first, p.second).Value(0) = v.c_str();
    }
    // Pairs sort by row and then by column, the order in which a whole-sheet range lists its
    // cells, so item k matches place k - 1.
    std::sort(lPlaces.begin(), lPlaces.end());
    CRange lAll = lSheet.Cells(0, 0);
    // Stops the test on a mismatch, because the loop below uses the cell count to index lPlaces.
    ASSERT_EQ(lAll.Count(), lPlaces.size());
    for (unsigned k = 1; k <= lAll.Count(); k++) {
        CCell c = lAll.Item(k);
        EXPECT_EQ(c.Row(), lPlaces[k - 1].first);
        EXPECT_EQ(c.Col(), lPlaces[k - 1].second);
        EXPECT_EQ(std::string((const char*)c.Value(0)), "r" + std::to_string(c.Row()) + "c" + std::to_string(c.Col()));
    }
    EXPECT_EQ(xmlss::XmllintProblems(xmlss::Dumped(lpWb.get())), "");
}

TEST(Ranges, ColumnWidthTextIsKeptEvenWhenItLooksLikeAFormula)
{
    vtest::NoUnexpectedAssertions lGuard;
    lGuard.Allow("0");
    CColumn lColumn(3);
    EXPECT_EQ(lColumn.Width(nullptr), nullptr);
    // Width() stores the text it is given and returns the stored one; nullptr only reads. The cast
    // is there because the parameter is not const.
    EXPECT_STREQ(lColumn.Width((char*)"42"), "42");
    EXPECT_STREQ(lColumn.Width((char*)"=A1"), "=A1");
    // The leading "=" raises an assertion, but only as a notice: the text is stored all the same,
    // as the next read shows.
    EXPECT_TRUE(lGuard.Log().HasAssertion("0"));
    EXPECT_STREQ(lColumn.Width(nullptr), "=A1");
}

TEST(WorksheetFacade, PageSetupIsReadFromABinarySheetsSetupRecord)
{
    vtest::NoUnexpectedAssertions lGuard;
    CGlobalsSubstream lGlobals;
    lGlobals.CreateDefault();
    CWorksheetSubstream lSheetRecords;
    lSheetRecords.CreateDefault();
    // Points at the record inside lSheetRecords, so the fields changed here are what the later
    // ParseXlsBin calls read.
    CSetup* lpSetup = dynamic_cast<CSetup*>(lSheetRecords.GetRecord(RecordType_Setup, 0));
    ASSERT_NE(lpSetup, nullptr);
    lpSetup->numHdr = 0.5;
    lpSetup->numFtr = 0.25;

    // The default record says its printer fields are not to be used.
    CWorksheet lSheet;
    EXPECT_EQ(lSheet.ParseXlsBin(&lGlobals, &lSheetRecords), VELKORERR_Success);
    // The margins are taken even while the printer fields are ignored, and are turned into text
    // with ten decimals: 0.5 becomes "0.5000000000".
    EXPECT_STREQ(lSheet.PageSetup()->HeaderMargin(nullptr), "0.5000000000");
    EXPECT_STREQ(lSheet.PageSetup()->FooterMargin(nullptr), "0.2500000000");
    EXPECT_EQ(lSheet.PageSetup()->PaperSize(nullptr), nullptr);

    // Clears the bit that marks the printer fields as unused, so the second parse into the same
    // facade also takes paper size and resolutions.
    lpSetup->Flags1 &= ~0x0004;
    lpSetup->iPaperSize = 9;
    lpSetup->iRes = 600;
    lpSetup->iVRes = 300;
    EXPECT_EQ(lSheet.ParseXlsBin(&lGlobals, &lSheetRecords), VELKORERR_Success);
    EXPECT_STREQ(lSheet.PageSetup()->PaperSize(nullptr), "9");
    EXPECT_STREQ(lSheet.PageSetup()->PrintQuality(nullptr, nullptr), "600");
    Target lTarget;
    lSheet.PageSetup()->Dump(lTarget.root);
    // PrintQuality gave only the horizontal 600, so the vertical resolution is checked in the
    // dumped XML.
    EXPECT_NE(lTarget.Xml().find("<VerticalResolution>300</VerticalResolution>"), std::string::npos);

    // A sheet without SETUP record leaves the page setup alone.
    lGuard.Allow("lpSetup");
    // CreateDefault() is not called on this one, so it holds no SETUP record.
    CWorksheetSubstream lEmpty;
    EXPECT_EQ(lSheet.ParseXlsBin(&lGlobals, &lEmpty), VELKORERR_Failure);
    EXPECT_TRUE(lGuard.Log().HasAssertion("lpSetup"));
    // The value from the earlier parse survives the failed one.
    EXPECT_STREQ(lSheet.PageSetup()->HeaderMargin(nullptr), "0.5000000000");
}
