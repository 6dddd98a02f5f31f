/*
 * Maps sheets, rows and cells to elements of the workbook's XML tree. Binding runs through SetRef:
 * each class makes a temporary object of its parent level, binds that first and takes over its
 * pointers, so a cell is reached by way of cells, row, rows, sheet and sheet collection. Rows and
 * cells are looked up by number in the lists of CXmlSSWorkbook::Numbered and added through
 * InsertNumbered, which changes tree and list together. The elements belong to the document, so
 * the pointers outlive the temporaries but not the tree. SetRef has to run before the other
 * methods can find anything.
 */
#include "CXmlSSWorksheets.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <string>

#include "CXmlDocument.h"
#include "CXmlElement.h"
#include "CXmlSSWorkbook.h"
#include "CXmlTextNode.h"

namespace {

// Null for a missing workbook as well as for one whose document was dropped, so callers need only
// one test.
CXmlElement* RootOf(CXmlSSWorkbook* apWorkbook)
{
    CXmlDocument* lpDoc = apWorkbook ? apWorkbook->GetDocument() : nullptr;
    return lpDoc ? lpDoc->documentElement(nullptr) : nullptr;
}

bool IsElementNamed(CXmlNode* apNode, const char* name, CXmlElement** appElement)
{
    CXmlElement* e = dynamic_cast<CXmlElement*>(apNode);
    if (!e || strcmp(e->nodeName(), name) != 0) return false;
    *appElement = e;
    return true;
}

// The index-th "Worksheet" element (from 1) and, through apCount, how many there are.
CXmlElement* WorksheetElement(CXmlSSWorkbook* apWorkbook, unsigned index, unsigned* apCount)
{
    // The loop goes on after a match because the count needs every sheet. Counting starts at 1, so
    // index 0 matches none, which Count uses to get the number alone.
    CXmlElement* lpRoot = RootOf(apWorkbook);
    CXmlElement* lpFound = nullptr;
    unsigned n = 0;
    for (CXmlNode* c = lpRoot ? lpRoot->firstChild() : nullptr; c; c = c->nextSibling()) {
        CXmlElement* e = nullptr;
        if (!IsElementNamed(c, "Worksheet", &e)) continue;
        if (++n == index) lpFound = e;
    }
    if (apCount) *apCount = n;
    return lpFound;
}

// Looks at direct children only and accepts a null parent, so a failed sheet lookup carries
// through as null.
CXmlElement* FirstChildNamed(CXmlElement* apParent, const char* name)
{
    for (CXmlNode* c = apParent ? apParent->firstChild() : nullptr; c; c = c->nextSibling()) {
        CXmlElement* e = nullptr;
        if (IsElementNamed(c, name, &e)) return e;
    }
    return nullptr;
}

// First position of the list whose number is above number (the lists are in ascending order).
size_t FirstAbove(const CXmlSSWorkbook::NumberedList& list, unsigned number)
{
    // An equal number counts as not above: for 3 in the list 1, 3, 7 the position is 2, so a
    // duplicate lands behind the element that already has the number.
    return std::upper_bound(list.begin(), list.end(), number,
                            [](unsigned n, const std::pair<CXmlElement*, unsigned>& e) { return n < e.second; }) -
           list.begin();
}

// Finds the exact number or returns null; a gap is no match, so 4 in the list 1, 3, 7 gives null.
// The binary search relies on the ascending order of the list.
CXmlElement* FindNumbered(const CXmlSSWorkbook::NumberedList& list, unsigned number)
{
    auto it = std::lower_bound(list.begin(), list.end(), number,
                               [](const std::pair<CXmlElement*, unsigned>& e, unsigned n) { return e.second < n; });
    return (it != list.end() && it->second == number) ? it->first : nullptr;
}

// Inserts a new child named childName numbered number among the numbered children of parent,
// keeping the ss:Index rule; returns the element and, through apNext, the child it went before.
CXmlElement* InsertNumbered(CXmlSSWorkbook* apWorkbook, CXmlElement* apParent, const char* childName, unsigned number,
                            const char* duplicateText, bool* apLast)
{
    // A reference to the workbook's cache, so the insert at the end updates what later lookups
    // see.
    CXmlSSWorkbook::NumberedList& lList = apWorkbook->Numbered(apParent, childName);
    size_t lPos = FirstAbove(lList, number);
    // Zero stands for no predecessor, so a first child numbered 1 needs no ss:Index, while one
    // numbered 4 does.
    unsigned lPrevious = lPos > 0 ? lList[lPos - 1].second : 0;
    CXmlElement* lpNext = lPos < lList.size() ? lList[lPos].first : nullptr;
    unsigned lNextNumber = lpNext ? lList[lPos].second : 0;

    CXmlElement* lpNew = apWorkbook->GetDocument()->createElement(childName);
    if (lpNext)
        apParent->insertBefore(lpNew, lpNext);
    else
        apParent->appendChild(lpNew);
    bool lbDuplicate = false;
    // An index is written only across a gap. After 1 and 2, the number 3 is implied by position,
    // but 5 gets ss:Index 5.
    if (number > lPrevious + 1) {
        char lsz[16];
        // The largest 32-bit value has ten digits, so it fits with its terminator.
        snprintf(lsz, sizeof(lsz), "%u", number);
        lpNew->setAttribute("ss:Index", lsz);
    } else if (number <= lPrevious) {
        // FirstAbove leaves no predecessor above the number, so this branch means they are equal.
        // The element stays in the tree all the same; duplicateText is just the wording of the
        // assertion.
        VELKOR_ASSERT_FAILED(duplicateText);
        lbDuplicate = true;
    }
    // The follower now comes directly after the new child, so position implies its number: putting
    // 3 between 2 and an indexed 4 makes the index on 4 needless. A follower further on keeps its
    // index, as there is still a gap before it.
    if (lpNext && lNextNumber == number + 1) lpNext->removeAttribute("ss:Index");
    // A duplicate shifts the implied numbers after it: the list is made again when next asked.
    if (lbDuplicate)
        apWorkbook->Forget(apParent);
    else
        lList.insert(lList.begin() + lPos, std::make_pair(lpNew, number));
    *apLast = (lpNext == nullptr);
    // apLast tells the caller that nothing follows the new child, which makes its number the
    // highest under this parent.
    return lpNew;
}

}  // namespace

// ---- sheet collection

CXmlSSWorksheets::CXmlSSWorksheets() : ciWorksheets(nullptr), cpXmlSSWorkbook(nullptr) {}
CXmlSSWorksheets::~CXmlSSWorksheets() {}

void CXmlSSWorksheets::SetRef(CWorksheets& facade)
{
    ciWorksheets = facade;
    // The cast gives null for a workbook of another class, and Count then answers 0.
    cpXmlSSWorkbook = dynamic_cast<CXmlSSWorkbook*>(facade.cpInsideWorkbook);
    VELKOR_ASSERT(cpXmlSSWorkbook);
}

unsigned CXmlSSWorksheets::Count()
{
    unsigned n = 0;
    WorksheetElement(cpXmlSSWorkbook, 0, &n);
    return n;
}

// Appends a sheet and returns a facade with its number, or an empty facade when there is no
// workbook or document.
CWorksheet CXmlSSWorksheets::Add()
{
    VELKOR_ASSERT(cpXmlSSWorkbook);
    if (!cpXmlSSWorkbook) return CWorksheet();
    // Counted before the new element exists: with one sheet present n is 1, and the new sheet is
    // number 2 and named Feuil2.
    unsigned n = Count();
    CXmlElement* lpSheet = cpXmlSSWorkbook->NewWorksheetElement();
    if (!lpSheet) return CWorksheet();
    char lsz[32];
    snprintf(lsz, sizeof(lsz), "Feuil%u", n + 1);
    // Replaces the fixed name that NewWorksheetElement gives each sheet.
    lpSheet->setAttribute("ss:Name", lsz);
    return CWorksheet(ciWorksheets, n + 1);
}

CWorksheet CXmlSSWorksheets::Item(unsigned index)
{
    if (index > Count()) {
        VELKOR_ASSERT_FAILED("0");
        return CWorksheet();
    }
    return CWorksheet(ciWorksheets, index);
}

// ---- one sheet

CXmlSSWorksheet::CXmlSSWorksheet() : cpXmlSSWorkbook(nullptr), cpWorksheetNode(nullptr) {}
CXmlSSWorksheet::~CXmlSSWorksheet() {}

void CXmlSSWorksheet::SetRef(CWorksheet& facade)
{
    ciWorksheet = facade;
    // Cleared before the checks, so a bind that fails leaves no pointers from an earlier one.
    cpXmlSSWorkbook = nullptr;
    cpWorksheetNode = nullptr;
    CWorksheets* lpParent = facade.ParentOrNull();
    if (!lpParent) {
        VELKOR_ASSERT_FAILED("cpXmlSSWorkbook");
        return;
    }
    CXmlSSWorksheets lSheets;
    lSheets.SetRef(*lpParent);
    cpXmlSSWorkbook = lSheets.GetXmlSSWorkbook();
    unsigned n = 0;
    // A number beyond the last sheet leaves the node null; name reads then give an empty string
    // and name changes are dropped.
    cpWorksheetNode = WorksheetElement(cpXmlSSWorkbook, facade.Sheet(), &n);
    VELKOR_ASSERT_TEXT(facade.Sheet() <= n, "liIndex1 <= lpWorksheets->size()");
}

void CXmlSSWorksheet::Select() { VELKOR_ASSERT_FAILED("0"); }

// The word must stay the same as the one SetProperty and GetProperty compare with, or they reject
// the access.
CVBAProperty CXmlSSWorksheet::Name(int aiEncFlag) { return CVBAProperty(this, aiEncFlag, "Worksheet.Name"); }

void CXmlSSWorksheet::SetProperty(const char* name, const char* value, int aiEncFlag)
{
    if (!name || strcmp(name, "Worksheet.Name") != 0) {
        VELKOR_ASSERT_FAILED("0");
        return;
    }
    VELKOR_ASSERT(aiEncFlag != RGBUTF8_FORCEANSI);
    VELKOR_ASSERT(cpWorksheetNode);
    if (!cpWorksheetNode) return;
    // Readers refuse these characters in a sheet name: the name stays as it was.
    if (!libOrvoLimits::SheetNameAllowed(value)) {
        VELKOR_ASSERT_FAILED("libOrvoLimits::SheetNameAllowed(value)");
        return;
    }
    // The whole name is checked before it is cut, so a refused character beyond the length limit
    // also keeps the old name.
    std::string lName = libOrvoLimits::CutUtf8(value, libOrvoLimits::kSheetNameMaxChars);
    cpWorksheetNode->setAttribute("ss:Name", lName.c_str());
}

const char* CXmlSSWorksheet::GetProperty(const char* name, int aiEncFlag)
{
    if (!name || strcmp(name, "Worksheet.Name") != 0) {
        VELKOR_ASSERT_FAILED("0");
        return "";
    }
    VELKOR_ASSERT(aiEncFlag != RGBUTF8_FORCEANSI);
    VELKOR_ASSERT(cpWorksheetNode);
    const char* lpName = cpWorksheetNode ? cpWorksheetNode->getAttribute("ss:Name") : nullptr;
    return lpName ? lpName : "";
}

// ---- rows of a sheet

CXmlSSRows::CXmlSSRows() : cpXmlSSWorkbook(nullptr), cpWorksheetNode(nullptr), cpTableNode(nullptr) {}
CXmlSSRows::~CXmlSSRows() {}

// Without a parent sheet or a Table element cpTableNode stays null, and the methods below then
// answer 0 or an unbound row.
void CXmlSSRows::SetRef(CRows& facade)
{
    ciRows = facade;
    cpXmlSSWorkbook = nullptr;
    cpWorksheetNode = nullptr;
    cpTableNode = nullptr;
    if (!facade.cpParentWorksheet) {
        VELKOR_ASSERT_FAILED("cpTableNode");
        return;
    }
    CXmlSSWorksheet lSheet;
    lSheet.SetRef(*facade.cpParentWorksheet);
    cpXmlSSWorkbook = lSheet.GetXmlSSWorkbook();
    cpWorksheetNode = lSheet.GetWorksheetNode();
    cpTableNode = FirstChildNamed(cpWorksheetNode, "Table");
    VELKOR_ASSERT(cpTableNode);
}

// Counts the Row elements present, not the highest row number: rows 1, 5 and 6 make 3.
unsigned CXmlSSRows::Count()
{
    if (!cpXmlSSWorkbook || !cpTableNode) return 0;
    return (unsigned)cpXmlSSWorkbook->Numbered(cpTableNode, "Row").size();
}

// The index is a position from 1 among the rows present, while the facade returned carries the
// row's own number. With rows 1, 5 and 6, Item(2) gives row 5.
CRow CXmlSSRows::Item(unsigned index)
{
    if (!cpXmlSSWorkbook || !cpTableNode || index == 0 || index > Count()) {
        VELKOR_ASSERT_FAILED("0");
        return CRow::Unbound();
    }
    return CRow(ciRows, cpXmlSSWorkbook->Numbered(cpTableNode, "Row")[index - 1].second);
}

// Rows may be added in any order; InsertNumbered puts each in its place. Row 0 is refused, since
// numbers start at 1.
CRow CXmlSSRows::_Add(unsigned row)
{
    VELKOR_ASSERT(cpTableNode);
    if (!cpXmlSSWorkbook || !cpTableNode || row == 0) return CRow::Unbound();
    bool lbLast = false;
    InsertNumbered(cpXmlSSWorkbook, cpTableNode, "Row", row, "rowIndex1 == liPrevRowIndex1+1", &lbLast);
    // Only a row placed last can raise the extent of the table. Adding row 3 before an existing
    // row 7 leaves ss:ExpandedRowCount at 7.
    if (lbLast) {
        char lsz[16];
        snprintf(lsz, sizeof(lsz), "%u", row);
        cpTableNode->setAttribute("ss:ExpandedRowCount", lsz);
    }
    return CRow(ciRows, row);
}

// ---- one row

CXmlSSRow::CXmlSSRow() : cpXmlSSWorkbook(nullptr), cpWorksheetNode(nullptr), cpTableNode(nullptr), cpRowNode(nullptr) {}
CXmlSSRow::~CXmlSSRow() {}

// Binds only to a row that exists. A missing number fails the assertion and leaves cpRowNode null;
// it does not create the row.
void CXmlSSRow::SetRef(CRow& facade)
{
    ciRow = facade;
    cpXmlSSWorkbook = nullptr;
    cpWorksheetNode = nullptr;
    cpTableNode = nullptr;
    cpRowNode = nullptr;
    if (facade.cpParentRows) {
        CXmlSSRows lRows;
        lRows.SetRef(*facade.cpParentRows);
        cpXmlSSWorkbook = lRows.GetXmlSSWorkbook();
        cpWorksheetNode = lRows.GetWorksheetNode();
        cpTableNode = lRows.GetTableNode();
    }
    VELKOR_ASSERT(cpXmlSSWorkbook);
    VELKOR_ASSERT(cpWorksheetNode);
    VELKOR_ASSERT(cpTableNode);
    if (cpXmlSSWorkbook && cpTableNode)
        cpRowNode = FindNumbered(cpXmlSSWorkbook->Numbered(cpTableNode, "Row"), facade.Row());
    VELKOR_ASSERT(cpRowNode);
}

// ---- cells of a row

CXmlSSCells::CXmlSSCells() : cpXmlSSWorkbook(nullptr), cpWorksheetNode(nullptr), cpTableNode(nullptr), cpRowNode(nullptr) {}
CXmlSSCells::~CXmlSSCells() {}

void CXmlSSCells::SetRef(CCells& facade)
{
    ciCells = facade;
    cpXmlSSWorkbook = nullptr;
    cpWorksheetNode = nullptr;
    cpTableNode = nullptr;
    cpRowNode = nullptr;
    if (!facade.cpParentRow) {
        VELKOR_ASSERT_FAILED("cpRowNode");
        return;
    }
    // Only pointers are taken from this temporary, and they lead into the document, so they stay
    // good after it is gone.
    CXmlSSRow lRow;
    lRow.SetRef(*facade.cpParentRow);
    cpXmlSSWorkbook = lRow.GetXmlSSWorkbook();
    cpWorksheetNode = lRow.GetWorksheetNode();
    cpTableNode = lRow.GetTableNode();
    cpRowNode = lRow.GetRowNode();
}

unsigned CXmlSSCells::Count()
{
    if (!cpXmlSSWorkbook || !cpRowNode) return 0;
    return (unsigned)cpXmlSSWorkbook->Numbered(cpRowNode, "Cell").size();
}

// As with rows, takes a position and returns a facade with the column number: cells in columns 2
// and 4 give column 4 for Item(2).
CCell CXmlSSCells::Item(unsigned index)
{
    if (!cpXmlSSWorkbook || !cpRowNode || index == 0 || index > Count()) {
        VELKOR_ASSERT_FAILED("0");
        return CCell::Unbound();
    }
    return CCell(ciCells, cpXmlSSWorkbook->Numbered(cpRowNode, "Cell")[index - 1].second);
}

CCell CXmlSSCells::_Add(unsigned column)
{
    VELKOR_ASSERT(cpRowNode);
    if (!cpXmlSSWorkbook || !cpRowNode || column == 0) return CCell::Unbound();
    // Passed only because InsertNumbered asks for it. Being last in this row says nothing about
    // wider rows elsewhere in the table.
    bool lbLast = false;
    InsertNumbered(cpXmlSSWorkbook, cpRowNode, "Cell", column, "columnIndex1 == liPrevCellIndex1+1", &lbLast);
    if (cpTableNode) {
        const char* lpCount = cpTableNode->getAttribute("ss:ExpandedColumnCount");
        unsigned long lCount = lpCount ? strtoul(lpCount, nullptr, 10) : 0;
        // The count covers all rows of the table, so it only ever grows: with 5 stored, a cell in
        // column 3 leaves it and one in column 8 makes it 8.
        if (column > lCount) {
            char lsz[16];
            snprintf(lsz, sizeof(lsz), "%u", column);
            cpTableNode->setAttribute("ss:ExpandedColumnCount", lsz);
        }
    }
    return CCell(ciCells, column);
}

// ---- one cell

CXmlSSCell::CXmlSSCell()
    : cpXmlSSWorkbook(nullptr), cpWorksheetNode(nullptr), cpTableNode(nullptr), cpRowNode(nullptr), cpCellNode(nullptr)
{
}
CXmlSSCell::~CXmlSSCell() {}

// Goes through all the parent levels on each bind. Row and cell numbers come from the workbook's
// cached lists, so repeated binds within one row do not read its children again.
void CXmlSSCell::SetRef(CCell& facade)
{
    ciCell = facade;
    cpXmlSSWorkbook = nullptr;
    cpWorksheetNode = nullptr;
    cpTableNode = nullptr;
    cpRowNode = nullptr;
    cpCellNode = nullptr;
    if (facade.cpParentCells) {
        CXmlSSCells lCells;
        lCells.SetRef(*facade.cpParentCells);
        cpXmlSSWorkbook = lCells.GetXmlSSWorkbook();
        cpWorksheetNode = lCells.GetWorksheetNode();
        cpTableNode = lCells.GetTableNode();
        cpRowNode = lCells.GetRowNode();
    }
    VELKOR_ASSERT(cpXmlSSWorkbook);
    VELKOR_ASSERT(cpWorksheetNode);
    VELKOR_ASSERT(cpRowNode);
    if (cpXmlSSWorkbook && cpRowNode) cpCellNode = FindNumbered(cpXmlSSWorkbook->Numbered(cpRowNode, "Cell"), facade.Col());
    VELKOR_ASSERT(cpCellNode);
}

CVBAProperty CXmlSSCell::NumberFormat() { return CVBAProperty(this, RGBUTF8_FORCEANSI, "NumberFormat"); }
CCellValue CXmlSSCell::Value(int aiEncFlag) { return CCellValue(this, aiEncFlag); }

// Takes the cell's first child as its data, without checking the element name. Returns null when
// the cell is unbound, or when there is no data and create is false.
CXmlElement* CXmlSSCell::DataElement(bool create)
{
    if (!cpCellNode) return nullptr;
    CXmlElement* lpData = dynamic_cast<CXmlElement*>(cpCellNode->firstChild());
    if (lpData || !create) return lpData;
    lpData = cpXmlSSWorkbook->GetDocument()->createElement("Data");
    cpCellNode->appendChild(lpData);
    lpData->setAttribute("ss:Type", "String");
    return lpData;
}

void CXmlSSCell::SetProperty(const char* name, const char* value, int)
{
    VELKOR_ASSERT(cpCellNode);
    CXmlElement* lpData = DataElement(true);
    if (!lpData) return;
    if (name && strcmp(name, "ValueString") == 0) {
        // Copied first: the value may be this cell's own text, which goes below.
        std::string lText = libOrvoLimits::CutUtf8(value ? value : "", libOrvoLimits::kCellTextMaxChars);
        // A text always resets the type, so a caller that wants another type sets NumberFormat
        // after the value.
        lpData->setAttribute("ss:Type", "String");
        while (CXmlNode* lpChild = lpData->lastChild()) delete lpData->removeChild(lpChild);
        lpData->appendChild(cpXmlSSWorkbook->GetDocument()->createTextNode(lText.c_str()));
    } else if (name && strcmp(name, "NumberFormat") == 0) {
        // The binary cells' word for dates is no type of this format; their value is a number.
        std::string lType = !value ? "String" : (strcmp(value, "DateAndTime") == 0 ? "Number" : value);
        // Changes the type alone and leaves the text as it is. Words other than DateAndTime are
        // stored as given; null gives String.
        lpData->setAttribute("ss:Type", lType.c_str());
    } else {
        VELKOR_ASSERT_FAILED("0");
    }
}

// Type and text are replaced together, so the cell does not keep an earlier String type next to a
// number.
void CXmlSSCell::SetPropertyDouble(const char* name, double value)
{
    if (!name || strcmp(name, "ValueDouble") != 0) {
        VELKOR_ASSERT_FAILED("0");
        return;
    }
    VELKOR_ASSERT(cpCellNode);
    // Tested before DataElement(true), so a refused value does not leave an empty Data element in
    // a blank cell.
    if (!std::isfinite(value)) {
        // No reader takes these as numbers: the cell keeps its value.
        VELKOR_ASSERT_FAILED("std::isfinite(value)");
        return;
    }
    CXmlElement* lpData = DataElement(true);
    if (!lpData) return;
    // The shortest text that reads back as the same double.
    const std::string lText = libOrvoLimits::NumberText(value);
    lpData->setAttribute("ss:Type", "Number");
    while (CXmlNode* lpChild = lpData->lastChild()) delete lpData->removeChild(lpChild);
    lpData->appendChild(cpXmlSSWorkbook->GetDocument()->createTextNode(lText.c_str()));
}

// Numbers come back as their stored text too, since the ValueString branch does not look at
// ss:Type.
const char* CXmlSSCell::GetProperty(const char* name, int)
{
    // A read never adds to the document.
    CXmlElement* lpData = DataElement(false);
    if (name && strcmp(name, "ValueString") == 0) {
        CXmlTextNode* lpText = lpData ? dynamic_cast<CXmlTextNode*>(lpData->firstChild()) : nullptr;
        VELKOR_ASSERT(lpText);
        const char* lpValue = lpText ? lpText->getData() : nullptr;
        return lpValue ? lpValue : "";
    }
    if (name && strcmp(name, "NumberFormat") == 0) {
        // The data type, so that a copy of the workbook keeps its numbers.
        const char* lpType = lpData ? lpData->getAttribute("ss:Type") : nullptr;
        // The same default as DataElement writes, so a cell without data reads as a text cell.
        return lpType ? lpType : "String";
    }
    VELKOR_ASSERT_FAILED("0");
    return "";
}
