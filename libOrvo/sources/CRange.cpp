/*
 * Walks a workbook from a sheet to its rows, the cells of a row and a single cell, and gathers
 * cells in ranges that are written in one go. CRows, CRow, CCells and CCell hold little more than
 * a parent and a position: they climb the parents to the workbook, ask it for the implementation
 * that stands behind them and forward the call. Asking Cells() for a row or column that is not
 * there adds it, so a lookup can change the sheet. A CRange owns its own copies of the cell and
 * row objects, and a value set on it goes to each of its cells.
 */
#include <cstdlib>
#include <cstring>

#include "CWorkbook.h"
#include "FacadeParent.h"

// ---- rows of a sheet

CRows::CRows() : cpParentWorksheet(nullptr) {}
// A parent passed by reference goes through Adopt, a copied one through Share, and the destructor
// calls Drop. The other classes here follow the same pattern, so a new constructor must take its
// parent through one of these helpers too.
CRows::CRows(CWorksheet& parent) : cpParentWorksheet(FacadeParent::Adopt(parent)) {}
CRows::CRows(const CRows& other) : IRows(), cpParentWorksheet(FacadeParent::Share(other.cpParentWorksheet)) {}
CRows& CRows::operator=(const CRows& other)
{
    FacadeParent::Assign(cpParentWorksheet, other.cpParentWorksheet);
    return *this;
}
CRows::~CRows() { FacadeParent::Drop(cpParentWorksheet); }

CWorksheet* CRows::Parent()
{
    VELKOR_ASSERT(cpParentWorksheet);
    return FacadeParent::Own(cpParentWorksheet);
}

CWorkbook* CRows::GetWorkbook()
{
    VELKOR_ASSERT(cpParentWorksheet);
    return cpParentWorksheet ? cpParentWorksheet->GetWorkbook() : nullptr;
}

// The implementation is looked up on each call and not kept. Without a workbook or an
// implementation the result is an unbound row, not an error.
CRow CRows::_Add(unsigned row)
{
    CWorkbook* lpWorkbook = GetWorkbook();
    IRows* lpImpl = lpWorkbook ? lpWorkbook->RowsImpl(*this) : nullptr;
    if (!lpImpl) return CRow::Unbound();
    return lpImpl->_Add(row);
}

// Gives 0 when there is no implementation, so that loops over the rows simply do not run.
unsigned CRows::Count()
{
    CWorkbook* lpWorkbook = GetWorkbook();
    IRows* lpImpl = lpWorkbook ? lpWorkbook->RowsImpl(*this) : nullptr;
    return lpImpl ? lpImpl->Count() : 0;
}

CRow CRows::Item(unsigned index)
{
    CWorkbook* lpWorkbook = GetWorkbook();
    IRows* lpImpl = lpWorkbook ? lpWorkbook->RowsImpl(*this) : nullptr;
    if (!lpImpl) return CRow::Unbound();
    return lpImpl->Item(index);
}

// Row 0 stands for all the rows there are, and column 0, handled further down in CCells::Cells,
// for all the cells of a row. Any other row is looked up, and added when it is missing.
CRange CRows::Cells(unsigned row, unsigned column)
{
    CRange lRange;
    unsigned n = Count();
    if (row == 0) {
        // Positions count from 1. They are places in the list, not row numbers: the first item may
        // well be row 5.
        for (unsigned i = 1; i <= n; i++) lRange.addCells(Item(i), column);
        return lRange;
    }
    // Rows are mostly written in order: the last row, or after it, is the likely place.
    if (n > 0) {
        CRow lLast = Item(n);
        if (lLast.Row() == row) {
            lRange.addCells(lLast, column);
            return lRange;
        }
        // A row past the last one cannot exist yet, so it is added without a search.
        if (lLast.Row() < row) {
            lRange.addCells(_Add(row), column);
            return lRange;
        }
    }
    // Rows come in ascending order: the first position holding this row or a later one.
    unsigned lLow = 1, lHigh = n + 1;
    // Keeps every position below lLow on a smaller row and every position from lHigh on at this
    // row or a later one. With rows 2, 5, 9 and row 5 wanted, the middle goes 2, then 1, and the
    // search ends at position 2.
    while (lLow < lHigh) {
        unsigned lMid = lLow + (lHigh - lLow) / 2;
        if (Item(lMid).Row() < row)
            lLow = lMid + 1;
        else
            lHigh = lMid;
    }
    // The position found may hold a later row: with rows 2, 5, 9 and row 6 wanted, it is position
    // 3, row 9, and the row is added below. With no rows at all this test fails and the row is
    // added as well.
    if (lLow <= n) {
        CRow lFound = Item(lLow);
        if (lFound.Row() == row) {
            lRange.addCells(lFound, column);
            return lRange;
        }
    }
    lRange.addCells(_Add(row), column);
    return lRange;
}

// ---- one row

CRow::CRow() : cpParentRows(nullptr), ciRow(0) {}
CRow::CRow(CRows& parent, unsigned row) : cpParentRows(FacadeParent::Adopt(parent)), ciRow(row) {}
CRow::CRow(const CRow& other) : cpParentRows(FacadeParent::Share(other.cpParentRows)), ciRow(other.ciRow) {}
CRow& CRow::operator=(const CRow& other)
{
    FacadeParent::Assign(cpParentRows, other.cpParentRows);
    ciRow = other.ciRow;
    return *this;
}
CRow::~CRow() { FacadeParent::Drop(cpParentRows); }

CRows* CRow::Parent()
{
    VELKOR_ASSERT(cpParentRows);
    return FacadeParent::Own(cpParentRows);
}

CWorkbook* CRow::GetWorkbook()
{
    VELKOR_ASSERT(cpParentRows);
    return cpParentRows ? cpParentRows->GetWorkbook() : nullptr;
}

// Goes through a temporary CCells, which does the lookup; a row without a parent gives an empty
// range.
CRange CRow::Cells(unsigned column)
{
    if (!cpParentRows) {
        VELKOR_ASSERT(cpParentRows);
        return CRange();
    }
    CCells lCells(*this);
    return lCells.Cells(column);
}

// ---- cells of a row

CCells::CCells() : cpParentRow(nullptr) {}
CCells::CCells(CRow& parent) : cpParentRow(FacadeParent::Adopt(parent)) {}
CCells::CCells(const CCells& other) : cpParentRow(FacadeParent::Share(other.cpParentRow)) {}
CCells& CCells::operator=(const CCells& other)
{
    FacadeParent::Assign(cpParentRow, other.cpParentRow);
    return *this;
}
CCells::~CCells() { FacadeParent::Drop(cpParentRow); }

CRow* CCells::Parent()
{
    VELKOR_ASSERT(cpParentRow);
    return FacadeParent::Own(cpParentRow);
}

// The row number is kept only in CRow; cells ask upwards for it, and get 0 when they have no
// parent.
unsigned CCells::Row() { return cpParentRow ? cpParentRow->Row() : 0; }

CWorkbook* CCells::GetWorkbook()
{
    VELKOR_ASSERT(cpParentRow);
    return cpParentRow ? cpParentRow->GetWorkbook() : nullptr;
}

CCell CCells::_Add(unsigned column)
{
    CWorkbook* lpWorkbook = GetWorkbook();
    ICells* lpImpl = lpWorkbook ? lpWorkbook->CellsImpl(*this) : nullptr;
    if (!lpImpl) return CCell::Unbound();
    return lpImpl->_Add(column);
}

CCell CCells::Item(unsigned index)
{
    CWorkbook* lpWorkbook = GetWorkbook();
    ICells* lpImpl = lpWorkbook ? lpWorkbook->CellsImpl(*this) : nullptr;
    if (!lpImpl) return CCell::Unbound();
    return lpImpl->Item(index);
}

unsigned CCells::Count()
{
    CWorkbook* lpWorkbook = GetWorkbook();
    ICells* lpImpl = lpWorkbook ? lpWorkbook->CellsImpl(*this) : nullptr;
    return lpImpl ? lpImpl->Count() : 0;
}

// The same lookup as CRows::Cells, one level down: column 0 lists the cells there are and adds
// none, any other column gives exactly one cell, added if needed.
CRange CCells::Cells(unsigned column)
{
    CRange lRange;
    unsigned n = Count();
    if (column == 0) {
        for (unsigned i = 1; i <= n; i++) lRange.addCell(Item(i));
        return lRange;
    }
    // Cells are mostly written left to right: the last cell, or after it, is the likely place.
    if (n > 0) {
        CCell lLast = Item(n);
        if (lLast.Col() == column) {
            lRange.addCell(lLast);
            return lRange;
        }
        if (lLast.Col() < column) {
            lRange.addCell(_Add(column));
            return lRange;
        }
    }
    // Needs the cells in ascending column order. With columns 1, 3, 4 and column 2 wanted, the
    // search stops at position 2, which holds column 3, so column 2 is added.
    unsigned lLow = 1, lHigh = n + 1;
    while (lLow < lHigh) {
        unsigned lMid = lLow + (lHigh - lLow) / 2;
        if (Item(lMid).Col() < column)
            lLow = lMid + 1;
        else
            lHigh = lMid;
    }
    if (lLow <= n) {
        CCell lFound = Item(lLow);
        if (lFound.Col() == column) {
            lRange.addCell(lFound);
            return lRange;
        }
    }
    lRange.addCell(_Add(column));
    return lRange;
}

// ---- one cell

CCell::CCell() : cpParentCells(nullptr), ciCol(0) {}
CCell::CCell(CCells& parent, unsigned column) : cpParentCells(FacadeParent::Adopt(parent)), ciCol(column) {}
CCell::CCell(const CCell& other) : ICell(), cpParentCells(FacadeParent::Share(other.cpParentCells)), ciCol(other.ciCol) {}
CCell& CCell::operator=(const CCell& other)
{
    FacadeParent::Assign(cpParentCells, other.cpParentCells);
    ciCol = other.ciCol;
    return *this;
}
CCell::~CCell() { FacadeParent::Drop(cpParentCells); }

CCells* CCell::Parent()
{
    VELKOR_ASSERT(cpParentCells);
    return FacadeParent::Own(cpParentCells);
}

unsigned CCell::Row() { return cpParentCells ? cpParentCells->Row() : 0; }

CWorkbook* CCell::GetWorkbook() { return cpParentCells ? cpParentCells->GetWorkbook() : nullptr; }

// Without an implementation the caller gets a default property, so the result can still be used as
// an object.
CVBAProperty CCell::NumberFormat()
{
    VELKOR_ASSERT(cpParentCells);
    CWorkbook* lpWorkbook = GetWorkbook();
    ICell* lpImpl = lpWorkbook ? lpWorkbook->CellImpl(*this) : nullptr;
    if (!lpImpl) return CVBAProperty();
    return lpImpl->NumberFormat();
}

CCellValue CCell::Value(int aiEncFlag)
{
    VELKOR_ASSERT(cpParentCells);
    CWorkbook* lpWorkbook = GetWorkbook();
    ICell* lpImpl = lpWorkbook ? lpWorkbook->CellImpl(*this) : nullptr;
    if (!lpImpl) return CCellValue(nullptr, aiEncFlag);
    return lpImpl->Value(aiEncFlag);
}

// ---- range

CRangeLists::~CRangeLists()
{
    // The lists hold pointers to objects made with new for this range alone, so they are deleted
    // along with it.
    ciCells.deleteAll();
    ciRows.deleteAll();
}

CRange::CRange() : cpLists(new CRangeLists()) {}

// The lists are made first because the assignment deletes the ones it finds.
CRange::CRange(const CRange& other) : CPropertiesGetSetInterface(), cpLists(new CRangeLists()) { *this = other; }

CRange& CRange::operator=(const CRange& other)
{
    if (&other == this) return *this;
    // The copy is built in full before the old lists go. The cursor used by Item() is not taken
    // over: it points at a node of the other range's list.
    CRangeLists* lpLists = new CRangeLists();
    for (mylist<CCell>::iterator it = other.cpLists->ciCells.begin(); it != other.cpLists->ciCells.end(); ++it)
        lpLists->ciCells.push_back(new CCell(**it));
    for (mylist<CRow>::iterator it = other.cpLists->ciRows.begin(); it != other.cpLists->ciRows.end(); ++it)
        lpLists->ciRows.push_back(new CRow(**it));
    delete cpLists;
    cpLists = lpLists;
    return *this;
}

CRange::~CRange() { delete cpLists; }

void CRange::addCell(const CCell& cell)
{
    cpLists->ciCells.push_back(new CCell(cell));
    // The parents are read, not handed out: the cell keeps sharing them.
    CCells* lpCells = cell.Col() ? cell.cpParentCells : nullptr;
    CRow* lpRow = lpCells ? lpCells->cpParentRow : nullptr;
    // A cell with column 0 or without parents stays in the cell list but brings no row.
    if (!lpRow) return;
    // Cells mostly come row by row: the last row is the likely one.
    CRow* lpLast = cpLists->ciRows.back();
    // Each row is listed once, however many of its cells are added. Cells of rows 1, 1, 2 leave
    // rows 1 and 2; another cell of row 1 then misses the last row and is caught by the scan.
    if (lpLast && lpLast->Row() == lpRow->Row()) return;
    for (mylist<CRow>::iterator it = cpLists->ciRows.begin(); it != cpLists->ciRows.end(); ++it)
        if ((*it)->Row() == lpRow->Row()) return;
    cpLists->ciRows.push_back(new CRow(*lpRow));
}

// The row is listed even when it yields no cell, and without a look at the rows already in the
// list.
void CRange::addCells(CRow row, int column)
{
    CRange lCells = row.Cells(column);
    cpLists->ciRows.push_back(new CRow(row));
    // The cells of the row's range are handed over, not copied.
    while (CCell* lpCell = lCells.cpLists->ciCells.pop_front()) cpLists->ciCells.push_back(lpCell);
}

// Index counts from 1; 0 or an index past the end logs an assertion and gives an unbound cell.
CCell CRange::Item(unsigned index)
{
    VELKOR_ASSERT_TEXT(index != 0, "ainAbsoluteIndex1!=0");
    if (index == 0) return CCell::Unbound();
    const unsigned n = cpLists->ciCells.count();
    if (index > n) {
        VELKOR_ASSERT_FAILED("0");
        return CCell::Unbound();
    }
    mylist<CCell>::node* lpNode = cpLists->ciCells.begin().elem;
    unsigned i = 0;
    // Resumes at the node of the last call, so that a loop from 1 to Count() does not walk the
    // list anew each time. After Item(4) the cursor stands at 3: Item(5) takes one step, while
    // Item(2) starts from the front. A changed count also drops the cursor.
    if (cpLists->cpItemNode && cpLists->ciItemCount == n && cpLists->ciItemIndex <= index - 1) {
        lpNode = cpLists->cpItemNode;
        i = cpLists->ciItemIndex;
    }
    for (; lpNode && i < index - 1; i++) lpNode = lpNode->next;
    if (!lpNode || !lpNode->e) {
        VELKOR_ASSERT_FAILED("0");
        return CCell::Unbound();
    }
    cpLists->cpItemNode = lpNode;
    cpLists->ciItemIndex = i;
    cpLists->ciItemCount = n;
    return *lpNode->e;
}

unsigned CRange::Count() { return cpLists->ciCells.count(); }
mylist<CRow>* CRange::Rows() { return &cpLists->ciRows; }
mylist<CCell>* CRange::Cells() { return &cpLists->ciCells; }

CCellValue CRange::Value(int aiEncFlag) { return CCellValue(this, aiEncFlag); }
// The name passed here must stay the one that SetProperty compares with.
CVBAProperty CRange::NumberFormat() { return CVBAProperty(this, RGBUTF8_FORCEANSI, "NumberFormat"); }

// Passes the text to each cell in turn; an unknown or null name changes no cell, and an empty
// range is left as it is.
void CRange::SetProperty(const char* name, const char* value, int aiEncFlag)
{
    const bool lbValue = name && strcmp(name, "ValueString") == 0;
    const bool lbFormat = !lbValue && name && strcmp(name, "NumberFormat") == 0;
    if (!lbValue && !lbFormat) {
        VELKOR_ASSERT_FAILED("0");
        return;
    }
    for (mylist<CCell>::iterator it = cpLists->ciCells.begin(); it != cpLists->ciCells.end(); ++it) {
        if (lbValue)
            (*it)->Value(aiEncFlag) = value;
        else
            (*it)->NumberFormat() = value;
    }
}

// A range can be written but not read as a whole: there is no single value to return for several
// cells.
const char* CRange::GetProperty(const char*, int)
{
    VELKOR_ASSERT_FAILED("0");
    return nullptr;
}

void CRange::SetPropertyDouble(const char* name, double value)
{
    if (!name || strcmp(name, "ValueDouble") != 0) {
        VELKOR_ASSERT_FAILED("0");
        return;
    }
    for (mylist<CCell>::iterator it = cpLists->ciCells.begin(); it != cpLists->ciCells.end(); ++it)
        (*it)->Value(RGBUTF8_FORCEANSI) = value;
}

double CRange::GetPropertyDouble(const char*)
{
    VELKOR_ASSERT_FAILED("0");
    return 0.0;
}

// ---- column width holder

CColumn::CColumn(unsigned column) : ciszWidth(nullptr), ciColumn(column) {}
CColumn::~CColumn() { free(ciszWidth); }

// Null only reads. The returned pointer is the stored copy, good until the next width is set or
// the column is destroyed.
char* CColumn::Width(char* text)
{
    if (text) {
        if (text[0] == '=') VELKOR_ASSERT_FAILED("0");
        // Copied before the old text is freed, so a caller may pass back the pointer it got from
        // here.
        char* lpCopy = strdup(text);
        free(ciszWidth);
        ciszWidth = lpCopy;
    }
    return ciszWidth;
}
