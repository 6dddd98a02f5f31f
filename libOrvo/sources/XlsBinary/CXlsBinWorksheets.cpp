/*
 * Reads and edits a binary Excel workbook in place, as lists of records, behind facade objects for
 * sheets, rows and cells. Below the sheet collection, each wrapper's SetRef binds its parent's
 * wrapper first and copies the pointers found there, so it must run before the other methods. Rows
 * are found through a sorted index and grouped in blocks of 32, each closed by a DBCELL record
 * that edits only mark as stale. Cells are found by listing one row's records, and a record may
 * cover several columns. Inserts, erasures and size changes go through the workbook.
 */
#include "CXlsBinWorksheets.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <typeinfo>

#include "CTypedPropertyValue.h"
#include "CWorksheetSubstream.h"
#include "CXlsBinWorkbook.h"

namespace {

typedef CXlsBinRowIndex::Node Node;

// Format index of a blank made from nothing in _Add or put in place of a value by
// ChangeCellRecordType. A blank run that grows or is split keeps using the indexes of the run.
const uint16_t kDefaultIxfe = 15;
const uint32_t kPidDocParts = 13;
const uint32_t kPidHeadingPairs = 12;

// The walks to and from a DBCELL step over these types as cells. A type left out ends such a walk,
// unless IsPassedOver accepts the record, so a new cell record class has to be added here too.
bool IsCellType(uint16_t type) {
  switch (type) {
    case RecordType_Formula:
    case RecordType_Blank:
    case RecordType_MulBlank:
    case RecordType_RK:
    case RecordType_MulRk:
    case RecordType_LabelSst:
    case RecordType_Number:
      return true;
    default:
      return false;
  }
}

uint16_t TypeOf(Node* apNode) { return (apNode && apNode->e) ? apNode->e->GetRecordType() : 0; }

CCellRecord* CellOf(Node* apNode) { return (apNode && apNode->e) ? apNode->e->AsCellRecord() : nullptr; }

// A record of the cell table kept unread (a boolean or error cell, another writer's text cell, a
// run refused as malformed ...): the walks over a row pass over it, as they pass over other rows.
bool IsPassedOver(Node* apNode) {
  // A DBCELL is excluded even where it was kept unread: it has to end the walk over its block, or
  // the walk would run on into the rows of the next one.
  return apNode && apNode->e && apNode->e->GetRecordType() != RecordType_DBCell &&
         dynamic_cast<CUnknownRecord*>(apNode->e) != nullptr;
}

// The node right after apNode once a record was inserted after it.
Node* NextOf(Node* apNode) { return apNode ? apNode->next : nullptr; }

// Gives null when the workbook, the stream, its first property set or the property is absent, or
// when the property is of another class. Add then leaves that property alone.
CTypedPropertyValue* DocSummaryProperty(CXlsBinWorkbook* apWorkbook, uint32_t aiId) {
  CPropertySetStream* lpStream = apWorkbook ? apWorkbook->GetDocumentSummaryInformation() : nullptr;
  CPropertySet* lpSet = lpStream ? lpStream->PropertySet0 : nullptr;
  return lpSet ? dynamic_cast<CTypedPropertyValue*>(lpSet->FindProperty(aiId)) : nullptr;
}

// A text cut to what a record can hold: UTF-16 units for UTF-8 texts, bytes for ANSI ones.
std::string CutText(const char* aiszText, unsigned aiMax, int aiEncFlag) {
  if (!aiszText) return std::string();
  if (aiEncFlag == RGBUTF8_FORCEANSI) return std::string(aiszText, std::min<size_t>(strlen(aiszText), aiMax));
  return libOrvoLimits::CutUtf8(aiszText, aiMax);
}

// The cell code only erases records whose columns other records cover from then on.
class CoverageKept {
 public:
  explicit CoverageKept(CXlsBinWorkbook* apWorkbook) : cpWorkbook(apWorkbook) {
    if (cpWorkbook) cpWorkbook->SetCoverageKept(true);
  }
  ~CoverageKept() {
    // The flag goes back to false and not to its former value, so two of these must not be nested
    // on one workbook: the inner one would end the outer one's promise early.
    if (cpWorkbook) cpWorkbook->SetCoverageKept(false);
  }

 private:
  CXlsBinWorkbook* cpWorkbook;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Row index

CXlsBinRowIndex::CXlsBinRowIndex(CWorksheetSubstream* apWS) {
  if (!apWS) return;
  mylist<CRecord>* lpRecords = apWS->GetRecords();
  for (mylist<CRecord>::iterator it = lpRecords->begin(); it != lpRecords->end(); ++it) {
    CRowRecord* lpRow = (*it && (*it)->GetRecordType() == RecordType_Row) ? dynamic_cast<CRowRecord*>(*it) : nullptr;
    // The entry keeps the list node, so an insert next to the row needs no walk through the
    // records. It is valid as long as that ROW record stays in the list.
    if (lpRow) ciRows.emplace_back(lpRow->rw, it.elem);
  }
  // A file read may list its rows out of order; the first ROW of a row number is the one used.
  std::stable_sort(ciRows.begin(), ciRows.end(),
                   [](const std::pair<uint16_t, Node*>& a, const std::pair<uint16_t, Node*>& b) { return a.first < b.first; });
}

size_t CXlsBinRowIndex::LowerBound(uint16_t rw) {
  // Rows are mostly written in order and each is asked for several times in a row: after the last
  // row, or where the last search ended, is the usual answer.
  const size_t n = ciRows.size();
  if (n == 0 || ciRows[n - 1].first < rw) return n;
  // The remembered position is checked before use, so an insert that moved the entries costs no
  // more than a new search. The entry before it must be lower, which keeps the answer the first of
  // several equal numbers. With rows 0, 1 and 5, asking for 3 gives 2, and asking for 6 gives 3,
  // the size.
  if (ciLast < n && ciRows[ciLast].first == rw && (ciLast == 0 || ciRows[ciLast - 1].first < rw)) return ciLast;
  ciLast = std::lower_bound(ciRows.begin(), ciRows.end(), rw,
                            [](const std::pair<uint16_t, Node*>& a, uint16_t v) { return a.first < v; }) -
           ciRows.begin();
  return ciLast;
}

Node* CXlsBinRowIndex::Find(uint16_t rw) {
  size_t i = LowerBound(rw);
  return (i < ciRows.size() && ciRows[i].first == rw) ? ciRows[i].second : nullptr;
}

void CXlsBinRowIndex::Insert(uint16_t rw, Node* apNode) {
  ciRows.insert(ciRows.begin() + LowerBound(rw), std::make_pair(rw, apNode));
}

// ---------------------------------------------------------------------------------------------
// Sheets

CXlsBinWorksheets::CXlsBinWorksheets() : cpXlsBinWorkbook(nullptr), cpRRTabId(nullptr) {}
CXlsBinWorksheets::~CXlsBinWorksheets() {}

void CXlsBinWorksheets::SetRef(CWorksheets& facade) {
  ciWorksheets = facade;
  // Asked at every facade call: the exact type spares the cast's walk.
  CWorkbook* lpWorkbook = facade.cpInsideWorkbook;
  // typeid throws on the target of a null pointer, hence the test before it. A class derived from
  // CXlsBinWorkbook fails the exact comparison and is still found by the dynamic_cast.
  cpXlsBinWorkbook = lpWorkbook && typeid(*lpWorkbook) == typeid(CXlsBinWorkbook)
                         ? static_cast<CXlsBinWorkbook*>(lpWorkbook)
                         : dynamic_cast<CXlsBinWorkbook*>(lpWorkbook);
  VELKOR_ASSERT(cpXlsBinWorkbook);
  cpRRTabId = cpXlsBinWorkbook ? cpXlsBinWorkbook->GetRRTabId() : nullptr;
  VELKOR_ASSERT(cpRRTabId);
}

unsigned CXlsBinWorksheets::Count() {
  CGlobalsSubstream* lpGlobals = cpXlsBinWorkbook ? cpXlsBinWorkbook->GetGlobalsSubstream() : nullptr;
  if (!lpGlobals) return 0;
  unsigned n = 0;
  for (auto it = lpGlobals->Find(RecordType_BoundSheet8); it != lpGlobals->end(); ++it) n++;
  return n;
}

CWorksheet CXlsBinWorksheets::Item(unsigned index) {
  CRRTabId* lpRRTabId = cpRRTabId;
  VELKOR_ASSERT(lpRRTabId);
  // The index counts from 1 and follows the order of the tab ids, not their values: with tab ids
  // 3, 1, 2, Item(1) is the sheet with tab id 3.
  if (!lpRRTabId || index == 0 || index > lpRRTabId->ciTabIds.count()) {
    VELKOR_ASSERT_FAILED("0");
    return CWorksheet();
  }
  return CWorksheet(ciWorksheets, *lpRRTabId->ciTabIds.at(index - 1));
}

CWorksheet CXlsBinWorksheets::Add() {
  VELKOR_ASSERT(cpXlsBinWorkbook && cpRRTabId);
  if (!cpXlsBinWorkbook || !cpRRTabId) return CWorksheet();
  CGlobalsSubstream* lpGlobals = cpXlsBinWorkbook->GetGlobalsSubstream();
  // A sheet has to be there already, since the new BoundSheet8 goes right before the first one.
  // The check comes ahead of the changes, so a refusal leaves the workbook as it was.
  CSubstream::RecordAdvancedIterator itFirstSheet = lpGlobals->Find(RecordType_BoundSheet8);
  if (itFirstSheet == lpGlobals->end()) {
    VELKOR_ASSERT_FAILED("lpBoundSheet8");
    return CWorksheet();
  }
  cpXlsBinWorkbook->AddWorksheetSubstream();
  // The new id goes first in the id list, and the new BoundSheet8 goes first among its kind
  // further down. CXlsBinWorksheet::SetRef matches the two by position, so both have to change
  // together.
  const uint16_t liTabId = cpRRTabId->NewTabId();
  cpXlsBinWorkbook->OnGlobalsResized(int(cpRRTabId->AddTabIdFirst(liTabId)), RecordType_RRTabId);

  char lszName[32];
  snprintf(lszName, sizeof(lszName), "Feuil%u", unsigned(liTabId));
  CBoundSheet8* lpBoundSheet = new CBoundSheet8();
  lpBoundSheet->SetName(lszName, RGBUTF8_FORCEANSI);
  cpXlsBinWorkbook->InsertRecordBefore(lpGlobals->Find(RecordType_BoundSheet8), lpBoundSheet);

  // Sheet names move one place back and the new one goes first.
  CTypedPropertyValue* lpParts = DocSummaryProperty(cpXlsBinWorkbook, kPidDocParts);
  VELKOR_ASSERT_TEXT(lpParts, "lpTProp");
  if (lpParts) {
    const unsigned n = cpRRTabId->ciTabIds.count();
    int liChange = 0;
    // Runs from the last slot down so that a name is read before it is overwritten: with 3 sheets,
    // slot 2 takes slot 1 and slot 1 takes slot 0. The test of n guards the unsigned n - 1. The
    // name is copied first because SetString changes the very property that GetString's pointer
    // came from.
    for (unsigned i = n - 1; n >= 2 && i >= 1; i--) {
      const char* lpPrev = lpParts->GetString(i - 1);
      std::string lText = lpPrev ? lpPrev : "";
      liChange += lpParts->SetString(lText.c_str(), 0, i, true);
    }
    liChange += lpParts->SetString(lszName, 0, 0, true);
    cpXlsBinWorkbook->OnDocumentSummaryPropertyResized(0, liChange, lpParts);
  }
  CTypedPropertyValue* lpHeadings = DocSummaryProperty(cpXlsBinWorkbook, kPidHeadingPairs);
  VELKOR_ASSERT_TEXT(lpHeadings, "lpTProp");
  // Element 1 is the number of parts under the first heading. Without the increment it would
  // disagree with the list of sheet names.
  if (lpHeadings) lpHeadings->SetVariantInt(VT_I4, lpHeadings->GetVariantInt(VT_I4, 1) + 1, 1, false);
  return CWorksheet(ciWorksheets, liTabId);
}

CXlsBinWorksheet::CXlsBinWorksheet()
    : cpXlsBinWorkbook(nullptr),
      cpRRTabId(nullptr),
      cpWorksheetSubstream(nullptr),
      ciTabIndex(0),
      cpBoundSheet8(nullptr),
      cpWindow1(nullptr) {}

CXlsBinWorksheet::~CXlsBinWorksheet() {}

// A failed binding leaves null pointers, which the other methods test for. Everything is cleared
// first so that an object bound a second time can't keep pointers to its former sheet; the other
// SetRef methods below do the same.
void CXlsBinWorksheet::SetRef(CWorksheet& facade) {
  ciWorksheet = facade;
  cpXlsBinWorkbook = nullptr;
  cpRRTabId = nullptr;
  cpWorksheetSubstream = nullptr;
  cpBoundSheet8 = nullptr;
  cpWindow1 = nullptr;
  ciTabIndex = 0;
  CWorksheets* lpParent = facade.ParentOrNull();
  VELKOR_ASSERT(lpParent);
  if (!lpParent) return;
  CXlsBinWorksheets lSheets;
  lSheets.SetRef(*lpParent);
  cpXlsBinWorkbook = lSheets.GetXlsBinWorkbook();
  cpRRTabId = lSheets.GetRRTabId();
  if (!cpXlsBinWorkbook || !cpRRTabId) return;
  // Every facade call binds a sheet: what its tab id leads to is kept until the sheets change.
  std::map<unsigned, CXlsBinWorkbook::SheetBinding>& lBindings = cpXlsBinWorkbook->GetSheetBindings();
  auto found = lBindings.find(facade.Sheet());
  if (found != lBindings.end()) {
    ciTabIndex = found->second.ciTabIndex;
    cpBoundSheet8 = found->second.cpBoundSheet8;
    cpWorksheetSubstream = found->second.cpWorksheetSubstream;
    cpWindow1 = found->second.cpWindow1;
    return;
  }
  // The position of the tab id is the key to the rest: it numbers the BoundSheet8, whose lbPlyPos
  // then leads to the sheet's substream. An id that is not listed leaves the count of ids as the
  // position.
  for (auto it = cpRRTabId->ciTabIds.begin(); it != cpRRTabId->ciTabIds.end() && **it != facade.Sheet(); ++it)
    ciTabIndex++;
  CGlobalsSubstream* lpGlobals = cpXlsBinWorkbook->GetGlobalsSubstream();
  cpBoundSheet8 = dynamic_cast<CBoundSheet8*>(lpGlobals->GetRecord(RecordType_BoundSheet8, ciTabIndex));
  VELKOR_ASSERT(cpBoundSheet8);
  if (cpBoundSheet8) cpWorksheetSubstream = cpXlsBinWorkbook->FindWorksheetSubstream(cpBoundSheet8->lbPlyPos);
  VELKOR_ASSERT(cpWorksheetSubstream);
  cpWindow1 = dynamic_cast<CWindow1*>(lpGlobals->GetRecord(RecordType_Window1, 0));
  VELKOR_ASSERT(cpWindow1);
  // A binding is stored when it is complete, so a sheet that failed to resolve is looked up again
  // at the next call.
  if (cpBoundSheet8 && cpWorksheetSubstream && cpWindow1)
    lBindings[facade.Sheet()] = CXlsBinWorkbook::SheetBinding{ciTabIndex, cpBoundSheet8, cpWorksheetSubstream, cpWindow1};
}

void CXlsBinWorksheet::Select() {
  if (!cpWindow1) return;
  cpWindow1->itabCur = ciTabIndex;
  cpWindow1->ctabSel = 1;
}

CVBAProperty CXlsBinWorksheet::Name(int aiEncFlag) { return CVBAProperty(this, aiEncFlag, "Worksheet.Name"); }

void CXlsBinWorksheet::SetProperty(const char* name, const char* value, int aiEncFlag) {
  if (!name || strcmp(name, "Worksheet.Name") != 0) {
    VELKOR_ASSERT_FAILED("0");
    return;
  }
  if (!cpBoundSheet8 || !cpXlsBinWorkbook) return;
  // Readers refuse these characters in a sheet name: the name stays as it was.
  if (!libOrvoLimits::SheetNameAllowed(value)) {
    VELKOR_ASSERT_FAILED("libOrvoLimits::SheetNameAllowed(value)");
    return;
  }
  const std::string lName = CutText(value, libOrvoLimits::kSheetNameMaxChars, aiEncFlag);
  // The size has to be taken before SetName, because the workbook is told the difference, which is
  // negative for a shorter name. The document summary gets the same cut text, so both places hold
  // one name.
  const int liBefore = int(cpBoundSheet8->GetFullBinarySize());
  cpBoundSheet8->SetName(lName.c_str(), aiEncFlag);
  cpXlsBinWorkbook->OnGlobalsResized(int(cpBoundSheet8->GetFullBinarySize()) - liBefore, RecordType_BoundSheet8);
  cpXlsBinWorkbook->SetDocPartName(ciTabIndex, lName.c_str(), aiEncFlag);
}

const char* CXlsBinWorksheet::GetProperty(const char* name, int aiEncFlag) {
  if (!name || strcmp(name, "Worksheet.Name") != 0) {
    VELKOR_ASSERT_FAILED("0");
    return "";
  }
  if (!cpBoundSheet8) return "";
  const char* lpName = cpBoundSheet8->GetName(aiEncFlag);
  return lpName ? lpName : "";
}

// ---------------------------------------------------------------------------------------------
// Rows

CXlsBinRows::CXlsBinRows() : cpXlsBinWorkbook(nullptr), cpWorksheetSubstream(nullptr) {}
CXlsBinRows::~CXlsBinRows() {}

void CXlsBinRows::SetRef(CRows& facade) {
  ciRows = facade;
  cpXlsBinWorkbook = nullptr;
  cpWorksheetSubstream = nullptr;
  VELKOR_ASSERT(facade.cpParentWorksheet);
  if (!facade.cpParentWorksheet) return;
  CXlsBinWorksheet lSheet;
  lSheet.SetRef(*facade.cpParentWorksheet);
  cpXlsBinWorkbook = lSheet.GetXlsBinWorkbook();
  cpWorksheetSubstream = lSheet.GetWorksheetSubstream();
}

unsigned CXlsBinRows::Count() {
  VELKOR_ASSERT(cpWorksheetSubstream);
  CXlsBinRowIndex* lpIndex = cpXlsBinWorkbook ? cpXlsBinWorkbook->GetRowIndex(cpWorksheetSubstream) : nullptr;
  return lpIndex ? unsigned(lpIndex->ciRows.size()) : 0;
}

// Counts the ROW records present and not the row numbers of the sheet: with rows 1 and 5 in use,
// Item(2) is row 5. The index holds numbers from 0, hence the + 1.
CRow CXlsBinRows::Item(unsigned index) {
  CXlsBinRowIndex* lpIndex = cpXlsBinWorkbook ? cpXlsBinWorkbook->GetRowIndex(cpWorksheetSubstream) : nullptr;
  if (!lpIndex || index == 0 || index > lpIndex->ciRows.size()) {
    VELKOR_ASSERT_FAILED("0");
    return CRow::Unbound();
  }
  return CRow(ciRows, unsigned(lpIndex->ciRows[index - 1].first) + 1);
}

// Creates the ROW record for a row counted from 1 and its entry in a DBCELL, or returns the row
// that exists. Row 33 has r = 32 and falls in block 1. A row of a block already in use joins that
// block; the first row of a block brings a DBCELL of its own.
CRow CXlsBinRows::_Add(unsigned row) {
  VELKOR_ASSERT(cpWorksheetSubstream && cpXlsBinWorkbook);
  if (!cpWorksheetSubstream || !cpXlsBinWorkbook || row == 0 || row > 65536) return CRow::Unbound();
  CXlsBinRowIndex* lpIndex = cpXlsBinWorkbook->GetRowIndex(cpWorksheetSubstream);
  const uint16_t r = uint16_t(row - 1);
  const unsigned b = r / 32;
  if (lpIndex->Find(r)) return CRow(ciRows, row);  // already there

  // Find failed, so lPos is the nearest higher row and lPos - 1 the nearest lower one. As the
  // index is sorted, these two are enough to tell whether the block has a row yet.
  const size_t lPos = lpIndex->LowerBound(r);
  Node* lpBefore = lPos > 0 ? lpIndex->ciRows[lPos - 1].second : nullptr;
  const bool lbBeforeInBlock = lpBefore && lpIndex->ciRows[lPos - 1].first / 32 == b;
  Node* lpAfter = lPos < lpIndex->ciRows.size() ? lpIndex->ciRows[lPos].second : nullptr;
  const bool lbAfterInBlock = lpAfter && lpIndex->ciRows[lPos].first / 32 == b;

  CRowRecord* lpRow = new CRowRecord();
  lpRow->rw = r;
  Node* lpNew = nullptr;
  Node* lpDBCellNode = nullptr;
  // Holds the row index across the inserts, because lpIndex is used again below, where the new row
  // is entered by hand. Each way out from here on has to reset the flag, the failing one included.
  cpXlsBinWorkbook->SetRowIndexKept(true);
  if (lbBeforeInBlock || lbAfterInBlock) {
    // The ROW records of a block stand in row order ahead of its cells, so the new one goes right
    // behind the nearest lower row or, if the block has none, right before the nearest higher one.
    if (lbBeforeInBlock) {
      cpXlsBinWorkbook->InsertRecordAfter(cpWorksheetSubstream->At(lpBefore), lpRow);
      lpNew = NextOf(lpBefore);
    } else {
      cpXlsBinWorkbook->InsertRecordBefore(cpWorksheetSubstream->At(lpAfter), lpRow);
      lpNew = lpAfter->prev;
    }
    // One DBCELL entry per ROW record of the block; an empty row's entry is 0.
    for (Node* n = lpNew; n; n = n->next) {
      if (TypeOf(n) == RecordType_DBCell) {
        lpDBCellNode = n;
        break;
      }
    }
    CDBCell* lpDBCell = lpDBCellNode ? dynamic_cast<CDBCell*>(lpDBCellNode->e) : nullptr;
    VELKOR_ASSERT_TEXT(lpDBCell, "lpDBCellOfRowBlock");
    if (lpDBCell) {
      // The entry is added at the end whatever the row's place in the block. That will do, since
      // the DBCELL is marked stale below and UpdateDBCell writes each entry anew in row order;
      // what counts now is the growth by 2 bytes.
      lpDBCell->rgdb.push_back(new uint16_t(0));
      cpXlsBinWorkbook->OnWorksheetNodeResized(cpWorksheetSubstream, 2, lpDBCellNode);
    }
  } else {
    // A new block: after the DBCELL of the highest earlier block, or after DIMENSIONS.
    Node* lpAfterThis = nullptr;
    if (lpBefore) {
      for (Node* n = lpBefore; n; n = n->next) {
        if (TypeOf(n) == RecordType_DBCell) {
          lpAfterThis = n;
          break;
        }
      }
    } else {
      CSubstream::RecordAdvancedIterator itDimensions = cpWorksheetSubstream->Find(RecordType_Dimensions);
      VELKOR_ASSERT(itDimensions != cpWorksheetSubstream->end());
      if (itDimensions != cpWorksheetSubstream->end()) {
        mylist<CRecord>* lpRecords = cpWorksheetSubstream->GetRecords();
        for (auto it = lpRecords->begin(); it != lpRecords->end(); ++it)
          if (*it == *itDimensions) lpAfterThis = it.elem;
      }
    }
    VELKOR_ASSERT_TEXT(lpAfterThis, "lpDimensions");
    CIndex* lpIndexRecord = dynamic_cast<CIndex*>(cpWorksheetSubstream->GetRecord(RecordType_Index, 0));
    VELKOR_ASSERT(lpIndexRecord);
    if (!lpAfterThis || !lpIndexRecord) {
      cpXlsBinWorkbook->SetRowIndexKept(false);
      // The ROW record is in no list yet, so it has to be deleted here.
      delete lpRow;
      return CRow::Unbound();
    }
    cpXlsBinWorkbook->InsertRecordAfter(cpWorksheetSubstream->At(lpAfterThis), lpRow);
    lpNew = NextOf(lpAfterThis);
    // The DBCELL goes right behind its ROW and has to be in the list before AddIndexEntry, which
    // takes its node to make the block known in the INDEX record.
    CDBCell* lpDBCell = new CDBCell();
    lpDBCell->rgdb.push_back(new uint16_t(0));
    cpXlsBinWorkbook->InsertRecordAfter(cpWorksheetSubstream->At(lpNew), lpDBCell);
    lpDBCellNode = NextOf(lpNew);
    cpXlsBinWorkbook->AddIndexEntry(cpWorksheetSubstream, lpDBCellNode);
  }
  cpXlsBinWorkbook->SetRowIndexKept(false);
  lpIndex->Insert(r, lpNew);

  // Its offsets are recomputed once before the workbook is written, as after a cell edit.
  CDBCell* lpDBCell = lpDBCellNode ? dynamic_cast<CDBCell*>(lpDBCellNode->e) : nullptr;
  if (lpDBCell) {
    lpDBCell->cibStale = true;
    cpXlsBinWorkbook->OnDBCellStale();
  }
  return CRow(ciRows, row);
}

CXlsBinRow::CXlsBinRow()
    : cpXlsBinWorkbook(nullptr), cpWorksheetSubstream(nullptr), cpRowRecord(nullptr), cpRowNode(nullptr) {}
CXlsBinRow::~CXlsBinRow() {}

void CXlsBinRow::SetRef(CRow& facade) {
  ciRow = facade;
  cpXlsBinWorkbook = nullptr;
  cpWorksheetSubstream = nullptr;
  cpRowRecord = nullptr;
  cpRowNode = nullptr;
  VELKOR_ASSERT(facade.cpParentRows);
  if (!facade.cpParentRows) return;
  CXlsBinRows lRows;
  lRows.SetRef(*facade.cpParentRows);
  cpXlsBinWorkbook = lRows.GetXlsBinWorkbook();
  cpWorksheetSubstream = lRows.GetWorksheetSubstream();
  CXlsBinRowIndex* lpIndex = cpXlsBinWorkbook ? cpXlsBinWorkbook->GetRowIndex(cpWorksheetSubstream) : nullptr;
  // Numbers outside 1 to 65536 are refused before the cast: 65537 - 1 would turn into 0 as a
  // uint16_t and bind the first row.
  if (lpIndex && facade.Row() >= 1 && facade.Row() <= 65536) cpRowNode = lpIndex->Find(uint16_t(facade.Row() - 1));
  cpRowRecord = cpRowNode ? dynamic_cast<CRowRecord*>(cpRowNode->e) : nullptr;
  VELKOR_ASSERT(cpRowRecord);
}

CRowRecord* CXlsBinRow::GetRowRecord() {
  VELKOR_ASSERT(cpRowRecord);
  return cpRowRecord;
}
CXlsBinWorkbook* CXlsBinRow::GetXlsBinWorkbook() {
  VELKOR_ASSERT(cpXlsBinWorkbook);
  return cpXlsBinWorkbook;
}
CWorksheetSubstream* CXlsBinRow::GetWorksheetSubstream() {
  VELKOR_ASSERT(cpWorksheetSubstream);
  return cpWorksheetSubstream;
}

// ---------------------------------------------------------------------------------------------
// Cells of a row

CXlsBinCells::CXlsBinCells()
    : cpXlsBinWorkbook(nullptr), cpWorksheetSubstream(nullptr), cpRowRecord(nullptr), cpRowNode(nullptr) {}
CXlsBinCells::~CXlsBinCells() {}

void CXlsBinCells::SetRef(CCells& facade) {
  ciCells = facade;
  cpXlsBinWorkbook = nullptr;
  cpWorksheetSubstream = nullptr;
  cpRowRecord = nullptr;
  cpRowNode = nullptr;
  VELKOR_ASSERT(facade.cpParentRow);
  if (!facade.cpParentRow) return;
  CXlsBinRow lRow;
  lRow.SetRef(*facade.cpParentRow);
  cpXlsBinWorkbook = lRow.GetXlsBinWorkbook();
  cpWorksheetSubstream = lRow.GetWorksheetSubstream();
  cpRowRecord = lRow.GetRowRecord();
  cpRowNode = lRow.GetRowNode();
}

// Finds the block's DBCELL without walking over its cells. The first row of the next used block
// comes right after it, so the index gives the place: for rw 40 the next block starts at 64, and
// the record before the first row at or above 64 is the one wanted. On null the caller has to walk
// from the row itself.
Node* CXlsBinCells::LaidOutDBCellNode() {
  if (!cpWorksheetSubstream || !cpWorksheetSubstream->IsLaidOutHere() || !cpRowRecord || !cpXlsBinWorkbook)
    return nullptr;
  CXlsBinRowIndex* lpIndex = cpXlsBinWorkbook->GetRowIndex(cpWorksheetSubstream);
  if (!lpIndex) return nullptr;
  const unsigned liNextBlock = (unsigned(cpRowRecord->rw) / 32 + 1) * 32;
  // For the highest block the next start is 65536, which the cast would turn into 0. The size then
  // stands for no later row.
  const size_t i = liNextBlock > 0xFFFF ? lpIndex->ciRows.size() : lpIndex->LowerBound(uint16_t(liNextBlock));
  Node* n = nullptr;
  if (i < lpIndex->ciRows.size()) {
    n = lpIndex->ciRows[i].second ? lpIndex->ciRows[i].second->prev : nullptr;
  } else {
    // The last block: its DBCELL comes before the few records that end the sheet.
    n = cpWorksheetSubstream->GetRecords()->rbegin().elem;
    // The step count keeps this search short. If it meets no DBCELL, the type test below gives
    // null and the caller falls back on its forward walk.
    for (unsigned k = 0; n && k < 16 && TypeOf(n) != RecordType_DBCell; k++) n = n->prev;
  }
  return TypeOf(n) == RecordType_DBCell ? n : nullptr;
}

// Collects the row's cells by walking back from the DBCELL, which is quick for a row near the end
// of its block. aoBefore receives the record right ahead of them, a cell of a lower row or the
// last ROW; it is set for a row without cells too, where the first cell would go. On false,
// aoCells may hold part of the cells.
bool CXlsBinCells::LaidOutRowCells(Node** aoBefore, std::vector<Node*>* aoCells) {
  Node* lpDBCell = LaidOutDBCellNode();
  if (!lpDBCell) return false;
  const unsigned rw = cpRowRecord->rw;
  aoCells->clear();
  Node* n = lpDBCell->prev;
  for (; n; n = n->prev) {
    if (TypeOf(n) == RecordType_Row) break;
    CCellRecord* lpCell = CellOf(n);
    // A record that is not a cell makes the backward walk give up. The forward walk in
    // ListRowCells can pass over the unread ones.
    if (!lpCell) return false;
    if (lpCell->GetRow() > rw) continue;
    if (lpCell->GetRow() < rw) break;
    aoCells->push_back(n);
  }
  if (!n) return false;
  // The walk met the cells from right to left, and the callers count on rising columns.
  std::reverse(aoCells->begin(), aoCells->end());
  *aoBefore = n;
  return true;
}

const std::vector<Node*>& CXlsBinCells::RowCellNodes() {
  Node* lpBefore = nullptr;
  return ListRowCells(&lpBefore);
}

// Lists the nodes of the row's cell records and keeps the list in the workbook, so that further
// calls for an unchanged row need no walk. The returned vector is that shared one: a call for
// another row refills it, so it must not be held across such a call. aoLaidOutBefore gets the
// record ahead of the cells, or null if they came from the forward walk.
const std::vector<Node*>& CXlsBinCells::ListRowCells(Node** aoLaidOutBefore) {
  static const std::vector<Node*> kNone;
  *aoLaidOutBefore = nullptr;
  if (!cpRowRecord || !cpRowNode || !cpXlsBinWorkbook || !cpWorksheetSubstream) return kNone;
  CXlsBinWorkbook::RowCells& lMemo = cpXlsBinWorkbook->GetRowCells();
  if (lMemo.Holds(cpWorksheetSubstream, cpRowNode)) {
    *aoLaidOutBefore = lMemo.cpLaidOutBefore;
    return lMemo.ciNodes;
  }
  lMemo.cpWS = cpWorksheetSubstream;
  lMemo.cpRowNode = cpRowNode;
  lMemo.ciStamp = cpWorksheetSubstream->EditStamp();
  lMemo.cpLaidOutBefore = nullptr;
  std::vector<Node*>& lNodes = lMemo.ciNodes;
  lNodes.clear();
  Node* lpBefore = nullptr;
  if (LaidOutRowCells(&lpBefore, &lNodes)) {
    lMemo.cpLaidOutBefore = lpBefore;
    *aoLaidOutBefore = lpBefore;
    return lNodes;
  }
  // The backward walk may have left some cells here before it gave up.
  lNodes.clear();
  const unsigned rw = cpRowRecord->rw;
  for (Node* n = cpRowNode->next; n; n = n->next) {
    const uint16_t t = TypeOf(n);
    if (t == RecordType_Row) continue;
    CCellRecord* lpCell = CellOf(n);
    if (!lpCell) {
      if (IsPassedOver(n)) continue;
      break;  // the DBCELL, or the end of the cell table
    }
    // The cells of a block come in row order, so the first cell of a higher row ends the search.
    if (lpCell->GetRow() > rw) break;
    if (lpCell->GetRow() == rw) lNodes.push_back(n);
  }
  return lNodes;
}

Node* CXlsBinCells::BlockDBCellNode() {
  if (Node* lpLaidOut = LaidOutDBCellNode()) return lpLaidOut;
  for (Node* n = cpRowNode; n; n = n->next) {
    const uint16_t t = TypeOf(n);
    if (t == RecordType_DBCell) return n;
    // Stops at the first record that belongs to no block, so a search that meets no DBCELL ends
    // with the cell table and gives null.
    if (t != RecordType_Row && !IsCellType(t) && !IsPassedOver(n)) break;
  }
  return nullptr;
}

unsigned CXlsBinCells::Count() {
  VELKOR_ASSERT(cpRowRecord);
  unsigned n = 0;
  for (Node* lpNode : RowCellNodes()) {
    CCellRecord* c = CellOf(lpNode);
    // GetColMac is one past the last column: a run over columns 2 to 5 has 2 and 6 and adds 4, a
    // single cell adds 1.
    n += c->GetColMac() - c->GetColMic();
  }
  return n;
}

CCell CXlsBinCells::Item(unsigned index) {
  unsigned n = 0;
  for (Node* lpNode : RowCellNodes()) {
    CCellRecord* c = CellOf(lpNode);
    const unsigned w = c->GetColMac() - c->GetColMic();
    // n is the number of columns in the records before this one. With a cell in column 0 and a run
    // over columns 3 to 5, Item(3) meets the run with n = 1 and w = 3 and gives 3 + (3 - 1) = 5,
    // which counts from 1 and so means the run's middle column.
    if (index >= n + 1 && index <= n + w) return CCell(ciCells, c->GetColMic() + (index - n));
    n += w;
  }
  VELKOR_ASSERT_FAILED("0");
  return CCell::Unbound();
}

// Works out the row's column bounds afresh from its cells instead of widening the old ones. A row
// without cells gets 0 and 0. The ROW record keeps its size, yet the change is reported to the
// workbook, with 0 bytes.
void CXlsBinCells::UpdateRowColumns() {
  if (!cpRowRecord) return;
  bool any = false;
  unsigned lMic = 0, lMac = 0;
  for (Node* lpNode : RowCellNodes()) {
    CCellRecord* c = CellOf(lpNode);
    if (!any || c->GetColMic() < lMic) lMic = c->GetColMic();
    if (!any || c->GetColMac() > lMac) lMac = c->GetColMac();
    any = true;
  }
  cpRowRecord->SetColumns(uint16_t(lMic), uint16_t(lMac));
  cpXlsBinWorkbook->OnWorksheetNodeResized(cpWorksheetSubstream, 0, cpRowNode);
}

// Makes a cell for a column counted from 1; a column that a cell record covers already is returned
// as it is. The new cell is empty: it widens a blank cell or run that touches it on the left, or
// else on the right, and if neither is there it becomes a BLANK of its own in column order.
CCell CXlsBinCells::_Add(unsigned column) {
  VELKOR_ASSERT(cpXlsBinWorkbook && cpWorksheetSubstream && cpRowRecord);
  if (!cpXlsBinWorkbook || !cpWorksheetSubstream || !cpRowRecord || !cpRowNode || column == 0 || column > 256)
    return CCell::Unbound();
  CoverageKept lKept(cpXlsBinWorkbook);
  const unsigned c = column - 1;
  const unsigned r = cpRowRecord->rw;
  Node* lpInsertAfter = nullptr;
  bool lbGrown = false;
  // In a sheet laid out here the walk starts right before the row's own cells.
  Node* lpFrom = cpRowNode;
  Node* lpBefore = nullptr;
  ListRowCells(&lpBefore);
  if (lpBefore) {
    // Set before the walk starts, so that a row still without cells gets its first one behind this
    // record.
    lpInsertAfter = lpBefore;
    lpFrom = lpBefore->next;
  }
  for (Node* n = lpFrom; n && !lbGrown; n = n->next) {
    const uint16_t t = TypeOf(n);
    if (t == RecordType_Row) {
      lpInsertAfter = n;
      continue;
    }
    CCellRecord* lpCell = CellOf(n);
    if (!lpCell) {
      if (IsPassedOver(n)) continue;
      VELKOR_ASSERT_TEXT(t == RecordType_DBCell, "lpCellRecord");
      break;
    }
    if (lpCell->GetRow() < r) {
      // Cells of lower rows carry the insert point along, so the first cell of an empty row lands
      // behind them and the block stays sorted by row.
      lpInsertAfter = n;
      continue;
    }
    if (lpCell->GetRow() > r) break;
    if (lpCell->GetColMic() <= c && c < lpCell->GetColMac()) return CCell(ciCells, column);  // already there
    if (lpCell->GetColMac() < c) {
      lpInsertAfter = n;
    } else if (lpCell->GetColMac() == c) {
      // Left neighbour: a blank run grows to the right.
      if (t == RecordType_Blank) {
        CBlank* lpBlank = static_cast<CBlank*>(lpCell);
        // With a blank in column 1 and c = 2, the single record becomes a run with col 1 and
        // colLast 2. A run needs one format index for each column, so the blank's own index is
        // added twice.
        CMulBlank* lpMul = new CMulBlank();
        lpMul->rw = uint16_t(r);
        lpMul->col = lpBlank->col;
        lpMul->colLast = uint16_t(c);
        lpMul->AddIxfe(lpBlank->ixfe);
        lpMul->AddIxfe(lpBlank->ixfe);
        CSubstream::RecordAdvancedIterator it = cpWorksheetSubstream->At(n);
        cpXlsBinWorkbook->ReplaceRecord(it, lpMul);
        lbGrown = true;
      } else if (t == RecordType_MulBlank) {
        CMulBlank* lpMul = static_cast<CMulBlank*>(lpCell);
        lpMul->colLast = uint16_t(c);
        lpMul->AddIxfe(lpMul->GetIxfe(0));
        cpXlsBinWorkbook->OnWorksheetNodeResized(cpWorksheetSubstream, 2, n);
        lbGrown = true;
      } else {
        // A left neighbour with a value can't grow. The walk goes on, because the next record may
        // be a blank that can take the column in on its left side.
        lpInsertAfter = n;
      }
    } else if (lpCell->GetColMic() == c + 1) {
      // Right neighbour: a blank run grows to the left.
      if (t == RecordType_Blank) {
        CBlank* lpBlank = static_cast<CBlank*>(lpCell);
        CMulBlank* lpMul = new CMulBlank();
        lpMul->rw = uint16_t(r);
        lpMul->col = uint16_t(c);
        lpMul->colLast = lpBlank->col;
        lpMul->AddIxfe(lpBlank->ixfe);
        lpMul->AddIxfe(lpBlank->ixfe);
        CSubstream::RecordAdvancedIterator it = cpWorksheetSubstream->At(n);
        cpXlsBinWorkbook->ReplaceRecord(it, lpMul);
        lbGrown = true;
      } else if (t == RecordType_MulBlank) {
        CMulBlank* lpMul = static_cast<CMulBlank*>(lpCell);
        lpMul->col = uint16_t(c);
        // The entries stand in column order, so a column gained on the left needs its entry in
        // front. Together with the lower col this keeps the other entries on their columns.
        lpMul->ciRgixfe.push_front(new uint16_t(lpMul->GetIxfe(0)));
        cpXlsBinWorkbook->OnWorksheetNodeResized(cpWorksheetSubstream, 2, n);
        lbGrown = true;
      }
      if (!lbGrown) break;  // the new cell goes before this one
    } else {
      break;  // further right: the new cell goes before it
    }
  }
  if (!lbGrown) {
    VELKOR_ASSERT_TEXT(lpInsertAfter, "lpPreviousRecordBeforeCell");
    if (!lpInsertAfter) return CCell::Unbound();
    CBlank* lpBlank = new CBlank();
    lpBlank->rw = uint16_t(r);
    lpBlank->col = uint16_t(c);
    lpBlank->ixfe = kDefaultIxfe;
    cpXlsBinWorkbook->InsertRecordAfter(cpWorksheetSubstream->At(lpInsertAfter), lpBlank);
  }
  // Has to follow the insert or the growth, since it reads the row's cells again to find the new
  // bounds.
  UpdateRowColumns();
  UpdateDBCellOfRow();
  return CCell(ciCells, column);
}

void CXlsBinCells::UpdateDBCellOfRow() {
  Node* lpNode = BlockDBCellNode();
  CDBCell* lpDBCell = lpNode ? dynamic_cast<CDBCell*>(lpNode->e) : nullptr;
  VELKOR_ASSERT(lpDBCell);
  // A cell edit leaves the block's rows as they are, so the DBCELL keeps its size: only its offsets
  // change, and they are recomputed once, before the workbook is written, not after every cell.
  if (lpDBCell && cpXlsBinWorkbook) {
    lpDBCell->cibStale = true;
    cpXlsBinWorkbook->OnDBCellStale();
  }
}

void CXlsBinCells::UpdateDBCell(CDBCell* apDBCell, Node* apNode) {
  UpdateDBCell(cpXlsBinWorkbook, cpWorksheetSubstream, apDBCell, apNode);
}

// Recomputes the offsets and the number of entries from the records as they stand, walking back to
// the block's first ROW and then forward to the DBCELL. Without a node the DBCELL is first
// searched from the start of the sheet, so passing the node spares that walk.
void CXlsBinCells::UpdateDBCell(CXlsBinWorkbook* apWorkbook, CWorksheetSubstream* apWS,
                                CDBCell* apDBCell, Node* apNode) {
  if (!apDBCell || !apWorkbook || !apWS) return;
  apDBCell->cibStale = false;
  if (!apNode) {
    mylist<CRecord>* lpRecords = apWS->GetRecords();
    for (auto it = lpRecords->begin(); it != lpRecords->end() && !apNode; ++it)
      if (*it == apDBCell) apNode = it.elem;
    VELKOR_ASSERT_TEXT(apNode, "it != cpWorksheetSubstream->end()");
    if (!apNode) return;
  }
  // Back to the block's first ROW record.
  Node* lpFirst = apNode;
  while (lpFirst->prev &&
         (TypeOf(lpFirst->prev) == RecordType_Row || IsCellType(TypeOf(lpFirst->prev)) || IsPassedOver(lpFirst->prev)))
    lpFirst = lpFirst->prev;
  if (TypeOf(lpFirst) != RecordType_Row) {
    VELKOR_ASSERT_FAILED("lpFirstRowRecord");
    return;
  }
  // Offsets from the start of the first ROW record.
  std::vector<std::pair<unsigned, Node*>> lRows;
  std::vector<std::pair<unsigned, unsigned>> lFirstCellOfRow;  // rw, offset; cells come in row order
  unsigned lOffset = 0;
  for (Node* n = lpFirst; n != apNode; n = n->next) {
    if (TypeOf(n) == RecordType_Row) {
      CRowRecord* lpRow = dynamic_cast<CRowRecord*>(n->e);
      lRows.emplace_back(lpRow ? lpRow->rw : 0xFFFFFFFFu, n);
    } else if (CCellRecord* c = CellOf(n)) {
      // Notes the offset of a row's first cell and skips the others by comparing with the last
      // entry, which relies on the cells of one row standing together.
      if (lFirstCellOfRow.empty() || lFirstCellOfRow.back().first != c->GetRow())
        lFirstCellOfRow.emplace_back(c->GetRow(), lOffset);
    }
    lOffset += n->e->GetFullBinarySize();
  }
  // The sum has now run over the whole block, so it is the distance from the DBCELL back to the
  // first ROW record.
  apDBCell->dbRtrw = lOffset;
  // One entry per ROW record: the distance from the previous row's first cell (from the end of the
  // first ROW record for the first row) to this row's first cell; 0 for a row without cells.
  int liChange = 0;
  while (apDBCell->rgdb.count() < lRows.size()) {
    apDBCell->rgdb.push_back(new uint16_t(0));
    liChange += 2;
  }
  while (apDBCell->rgdb.count() > lRows.size()) {
    // rgdb holds pointers, so an entry taken out has to be deleted. Each is a uint16_t, hence the
    // 2 bytes counted in liChange.
    delete apDBCell->rgdb.pop_back();
    liChange -= 2;
  }
  // Take two ROW records of 20 bytes and cells of 14, two in the first row and one in the second.
  // The first cells lie at 40 and 68, and dbRtrw is 82. The entries become 40 - 20 = 20 and 68 -
  // 40 = 28.
  unsigned lPrevious = lRows.empty() ? 0 : lRows[0].second->e->GetFullBinarySize();
  auto itEntry = apDBCell->rgdb.begin();
  for (size_t i = 0; i < lRows.size(); i++, ++itEntry) {
    auto found = std::find_if(lFirstCellOfRow.begin(), lFirstCellOfRow.end(),
                              [&](const std::pair<unsigned, unsigned>& e) { return e.first == lRows[i].first; });
    if (found == lFirstCellOfRow.end()) {
      **itEntry = 0;
      // lPrevious stays as it is, so the next row with cells is measured from the last one that
      // had any.
      continue;
    }
    **itEntry = uint16_t(found->second - lPrevious);
    lPrevious = found->second;
  }
  if (liChange) apWorkbook->OnWorksheetNodeResized(apWS, liChange, apNode);
}

// ---------------------------------------------------------------------------------------------
// One cell

namespace xlsbin {

// Packs a number into the 4 byte RK form if nothing is lost, and returns false otherwise so that
// the caller stores the full double. An integer is tried first, with a flag to divide it by 100,
// then the upper bits of the double. 7 becomes 7, 12.34 becomes 1234 with the flag, and 0.001 fits
// neither.
bool EncodeRk(double value, RkNumber* aoRk) {
  if (!std::isfinite(value)) return false;
  RkNumber lRk;
  auto exact = [&](const RkNumber& rk) {
    const double d = rk.GetValue();
    // Zero and minus zero compare equal, so the sign is compared as well; otherwise -0.0 would be
    // taken as the integer 0 and lose its sign.
    return d == value && std::signbit(d) == std::signbit(value);
  };
  const double t = value * 100.0;
  if (t >= -2147483648.0 && t <= 2147483647.0 && std::trunc(t) == t) {
    const bool lbFraction = std::trunc(value) != value;
    const double lCandidate = lbFraction ? t : std::trunc(value);
    // An RK integer has 30 bits with its sign, so it runs from -2^29 to 2^29 - 1. The range is not
    // enough: value * 100 is rounded, so the packed number has to decode to the very same double.
    if (lCandidate >= -536870912.0 && lCandidate <= 536870911.0) {
      lRk.SetInt(int32_t(lCandidate), lbFraction);
      if (exact(lRk)) {
        *aoRk = lRk;
        return true;
      }
    }
  }
  uint64_t lBits;
  memcpy(&lBits, &value, sizeof(lBits));
  // RK keeps the upper 30 bits of the double and uses the 2 bits below them as flags, so the low
  // 34 bits must be 0. 2^40 passes here, though it is too large for the integer form.
  if ((lBits & 0x3FFFFFFFFull) == 0) {
    lRk.rk = uint32_t(lBits >> 32);
    if (exact(lRk)) {
      *aoRk = lRk;
      return true;
    }
  }
  return false;
}

}  // namespace xlsbin

CXlsBinCell::CXlsBinCell()
    : cpXlsBinWorkbook(nullptr),
      cpGlobalsSubstream(nullptr),
      cpWorksheetSubstream(nullptr),
      cpRowRecord(nullptr),
      cpCellRecord(nullptr),
      cpCellNode(nullptr) {
  // GetProperty returns a pointer into this buffer for numbers, so such a text lasts until the
  // next number is read as text through this object, and no longer than the object.
  ciszNumberText[0] = 0;
}

CXlsBinCell::~CXlsBinCell() {}

void CXlsBinCell::SetRef(CCell& facade) {
  ciCell = facade;
  cpXlsBinWorkbook = nullptr;
  cpGlobalsSubstream = nullptr;
  cpWorksheetSubstream = nullptr;
  cpRowRecord = nullptr;
  cpCellRecord = nullptr;
  cpCellNode = nullptr;
  VELKOR_ASSERT(facade.cpParentCells);
  if (!facade.cpParentCells) return;
  CXlsBinCells lCells;
  lCells.SetRef(*facade.cpParentCells);
  cpXlsBinWorkbook = lCells.GetXlsBinWorkbook();
  cpWorksheetSubstream = lCells.GetWorksheetSubstream();
  cpRowRecord = lCells.GetRowRecord();
  cpGlobalsSubstream = cpXlsBinWorkbook ? cpXlsBinWorkbook->GetGlobalsSubstream() : nullptr;
  VELKOR_ASSERT(cpGlobalsSubstream);
  const unsigned c = facade.Col() - 1;
  // The record found may be a run over more columns than this cell. Methods that touch its entries
  // work out the index from the cell's column less the first column of the run.
  for (Node* n : lCells.RowCellNodes()) {
    CCellRecord* lpCell = CellOf(n);
    if (lpCell->GetColMic() <= c && c < lpCell->GetColMac()) {
      cpCellRecord = lpCell;
      cpCellNode = n;
      break;
    }
  }
  VELKOR_ASSERT(cpCellRecord);
}

CVBAProperty CXlsBinCell::NumberFormat() { return CVBAProperty(this, RGBUTF8_FORCEANSI, "NumberFormat"); }
CCellValue CXlsBinCell::Value(int aiEncFlag) { return CCellValue(this, aiEncFlag); }

uint16_t CXlsBinCell::CellType() { return cpCellRecord ? cpCellRecord->GetRecordType() : 0; }

// Makes a record at this cell's row and column for the four types the setters ask for. It is in no
// list yet, so the caller has to insert it, and the setters fill in its value afterwards.
CCellRecord* CXlsBinCell::CreateCellRecord(uint16_t aiType) {
  CCellRecord* lpRecord = nullptr;
  switch (aiType) {
    case RecordType_Blank: {
      CBlank* b = new CBlank();
      b->ixfe = kDefaultIxfe;
      lpRecord = b;
      break;
    }
    case RecordType_LabelSst:
      lpRecord = new CLabelSst();
      break;
    case RecordType_Number:
      lpRecord = new CNumber();
      break;
    case RecordType_RK:
      lpRecord = new CRK();
      break;
    default:
      VELKOR_ASSERT_FAILED("0");
      return nullptr;
  }
  lpRecord->rw = cpRowRecord->rw;
  lpRecord->col = uint16_t(ciCell.Col() - 1);
  return lpRecord;
}

// Gives the cell a record of the asked type and points cpCellRecord and cpCellNode at it; the
// value is left to the caller. True also means that the record would do already: asked for an RK,
// a cell inside a MULRK keeps the run, so the caller has to handle both kinds.
bool CXlsBinCell::ChangeCellRecordType(uint16_t aiNewType) {
  VELKOR_ASSERT(aiNewType != RecordType_MulBlank);
  VELKOR_ASSERT(aiNewType != RecordType_MulRk);
  if (!cpCellRecord || !cpCellNode || !cpXlsBinWorkbook || !cpRowRecord) return false;
  const uint16_t liType = CellType();
  if (liType == aiNewType) return true;
  if (liType == RecordType_MulBlank && aiNewType == RecordType_Blank) return true;
  if (liType == RecordType_MulRk && aiNewType == RecordType_RK) return true;  // its entry takes the number

  CCellRecord* lpNew = CreateCellRecord(aiNewType);
  if (!lpNew) return false;
  Node* lpOld = cpCellNode;
  if (liType == RecordType_MulBlank || liType == RecordType_MulRk) {
    // The run is split around the cell: the columns before and after it stay as they were.
    const unsigned lFirst = cpCellRecord->GetColMic();
    const unsigned lLast = cpCellRecord->GetColMac() - 1;
    const unsigned c = ciCell.Col() - 1;
    // Copies the columns from..to of the old run with their formats and numbers, into a single
    // cell record if one column is left. For a run over columns 2 to 6 split at 3, the left part
    // is one cell in 2 and the right part a run over 4 to 6.
    auto makePart = [&](unsigned from, unsigned to) -> CCellRecord* {
      if (from > to) return nullptr;
      if (liType == RecordType_MulBlank) {
        CMulBlank* lpMul = static_cast<CMulBlank*>(cpCellRecord);
        if (from == to) {
          CBlank* b = new CBlank();
          b->rw = cpRowRecord->rw;
          b->col = uint16_t(from);
          b->ixfe = lpMul->GetIxfe(from - lFirst);
          return b;
        }
        CMulBlank* m = new CMulBlank();
        m->rw = cpRowRecord->rw;
        m->col = uint16_t(from);
        m->colLast = uint16_t(to);
        for (unsigned k = from; k <= to; k++) m->AddIxfe(lpMul->GetIxfe(k - lFirst));
        return m;
      }
      CMulRk* lpMul = static_cast<CMulRk*>(cpCellRecord);
      if (from == to) {
        CRK* k = new CRK();
        k->rw = cpRowRecord->rw;
        k->col = uint16_t(from);
        const RkRec e = lpMul->GetRkRec(from - lFirst);
        k->ixfe = e.ixfe;
        k->rk = e.rk;
        return k;
      }
      CMulRk* m = new CMulRk();
      m->rw = cpRowRecord->rw;
      m->col = uint16_t(from);
      m->colLast = uint16_t(to);
      for (unsigned k = from; k <= to; k++) m->AddRkRec(lpMul->GetRkRec(k - lFirst));
      return m;
    };
    // The test keeps the unsigned c - 1 from wrapping in column 0. At the other end, c + 1 lies
    // past lLast for the last column, and makePart returns null.
    CCellRecord* lpLeft = c > lFirst ? makePart(lFirst, c - 1) : nullptr;
    CCellRecord* lpRight = makePart(c + 1, lLast);
    // Left part, new cell and right part go in behind the old run, which is erased last because it
    // anchors the inserts. By then the new records cover all its columns, as CoverageKept
    // promises.
    Node* lpAt = lpOld;
    if (lpLeft) {
      cpXlsBinWorkbook->InsertRecordAfter(cpWorksheetSubstream->At(lpAt), lpLeft);
      lpAt = NextOf(lpAt);
    }
    cpXlsBinWorkbook->InsertRecordAfter(cpWorksheetSubstream->At(lpAt), lpNew);
    lpAt = NextOf(lpAt);
    Node* lpNewNode = lpAt;
    if (lpRight) cpXlsBinWorkbook->InsertRecordAfter(cpWorksheetSubstream->At(lpAt), lpRight);
    CSubstream::RecordAdvancedIterator it = cpWorksheetSubstream->At(lpOld);
    cpXlsBinWorkbook->EraseRecord(it);
    cpCellNode = lpNewNode;
  } else {
    // A record of another kind gives way to the new one, in its node: the bounds stay, the columns
    // being the same.
    cpXlsBinWorkbook->ReplaceCellRecordInPlace(cpWorksheetSubstream, lpOld, lpNew);
    cpCellNode = lpOld;
  }
  cpCellRecord = lpNew;
  OnBlockEdited();
  return true;
}

// Puts off OnBlockEdited while a setter runs, as storing one number may both change the record and
// merge it into a run. The setters declare it after CoverageKept, so it is destroyed first and the
// pending update runs while that flag is still set.
class CXlsBinCell::DBCellOnce {
 public:
  explicit DBCellOnce(CXlsBinCell* apCell) : cpCell(apCell) {
    cpCell->cibDBCellDeferred = true;
    cpCell->cibDBCellDue = false;
  }
  ~DBCellOnce() {
    // Cleared before the call below, or OnBlockEdited would just note the update as due once more.
    cpCell->cibDBCellDeferred = false;
    if (cpCell->cibDBCellDue) {
      cpCell->cibDBCellDue = false;
      cpCell->OnBlockEdited();
    }
  }
  DBCellOnce(const DBCellOnce&) = delete;
  DBCellOnce& operator=(const DBCellOnce&) = delete;

 private:
  CXlsBinCell* cpCell;
};

void CXlsBinCell::OnBlockEdited() {
  if (cibDBCellDeferred) {
    cibDBCellDue = true;
    return;
  }
  CCells* lpCells = ciCell.cpParentCells;
  if (lpCells) {
    CXlsBinCells lCells;
    lCells.SetRef(*lpCells);
    lCells.UpdateDBCellOfRow();
  }
}

void CXlsBinCell::SetRk(const RkNumber& aiRk) {
  if (CellType() == RecordType_MulRk) {
    CMulRk* lpMul = static_cast<CMulRk*>(cpCellRecord);
    const unsigned lIndex = ciCell.Col() - 1 - lpMul->GetColMic();
    // The entry is overwritten in place. Neither the size of the run nor the columns it covers
    // change, so nothing is reported and no merge is tried.
    if (lIndex < lpMul->ciRgrkrec.count()) lpMul->ciRgrkrec.at(lIndex)->rk = aiRk;
    return;
  }
  CRK* lpRK = dynamic_cast<CRK*>(cpCellRecord);
  VELKOR_ASSERT(lpRK);
  if (!lpRK) return;
  lpRK->rk = aiRk;
  MergeRkIntoMulRk();
}

// Joins the cell's RK to an RK or MULRK that ends right before it in the same row, so numbers
// written from left to right gather in one run: cells 1 and 2 become a MULRK over 1 to 2, and cell
// 3 is then added to it. The neighbour on the right is not looked at.
void CXlsBinCell::MergeRkIntoMulRk() {
  CRK* lpRK = dynamic_cast<CRK*>(cpCellRecord);
  if (!lpRK || !cpCellNode) return;
  Node* lpPrevNode = cpCellNode->prev;
  CCellRecord* lpPrev = CellOf(lpPrevNode);
  if (!lpPrev || lpPrev->GetRow() != lpRK->GetRow() || lpPrev->GetColMac() != lpRK->GetColMic()) return;
  CMulRk* lpMul = nullptr;
  if (lpPrev->GetRecordType() == RecordType_RK) {
    CRK* lpPrevRK = static_cast<CRK*>(lpPrev);
    // The run starts with the neighbour's column alone. The shared steps below then add this cell,
    // just as they do for a run that was there before.
    lpMul = new CMulRk();
    lpMul->rw = lpPrevRK->rw;
    lpMul->col = lpPrevRK->col;
    lpMul->colLast = lpPrevRK->col;
    lpMul->AddRkRec(RkRec{lpPrevRK->ixfe, lpPrevRK->rk});
    CSubstream::RecordAdvancedIterator it = cpWorksheetSubstream->At(lpPrevNode);
    cpXlsBinWorkbook->InsertRecordAfter(it, lpMul);
    Node* lpMulNode = NextOf(lpPrevNode);
    cpXlsBinWorkbook->EraseRecord(it);
    lpPrevNode = lpMulNode;
  } else if (lpPrev->GetRecordType() == RecordType_MulRk) {
    lpMul = static_cast<CMulRk*>(lpPrev);
  } else {
    return;
  }
  // lpRK has to be read before its record is erased below. The entry adds 6 bytes, 2 for the
  // format index and 4 for the number.
  lpMul->AddRkRec(RkRec{lpRK->ixfe, lpRK->rk});
  lpMul->colLast = lpRK->col;
  cpXlsBinWorkbook->OnWorksheetNodeResized(cpWorksheetSubstream, 6, lpPrevNode);
  CSubstream::RecordAdvancedIterator it = cpWorksheetSubstream->At(cpCellNode);
  cpXlsBinWorkbook->EraseRecord(it);
  // From here on the cell is an entry of the run. ReadNumber and SetRk find it by the cell's
  // column, which has not changed.
  cpCellRecord = lpMul;
  cpCellNode = lpPrevNode;
  OnBlockEdited();
}

void CXlsBinCell::SetProperty(const char* name, const char* value, int aiEncFlag) {
  if (name && strcmp(name, "ValueString") == 0) {
    if (!cpCellRecord) return;
    CoverageKept lKept(cpXlsBinWorkbook);
    DBCellOnce lOnce(this);
    // Null and empty text both make the cell blank, so neither reaches the shared strings.
    if (!value || !*value) {
      ChangeCellRecordType(RecordType_Blank);
      return;
    }
    ChangeCellRecordType(RecordType_LabelSst);
    CLabelSst* lpLabel = dynamic_cast<CLabelSst*>(cpCellRecord);
    VELKOR_ASSERT(lpLabel);
    if (!lpLabel) return;
    // A text of no more bytes than the limit holds no more UTF-16 units either: it needs no cut.
    std::string lCut;
    const char* lpText = value;
    if (strnlen(value, libOrvoLimits::kCellTextMaxChars + 1) > libOrvoLimits::kCellTextMaxChars) {
      lCut = CutText(value, libOrvoLimits::kCellTextMaxChars, aiEncFlag);
      lpText = lCut.c_str();
    }
    // The text goes to the workbook's shared strings, and the cell record holds just the index
    // handed back.
    uint32_t liIsst = 0;
    if (cpXlsBinWorkbook->AddSharedString(lpText, aiEncFlag, &liIsst) == VELKORERR_Success)
      lpLabel->isst = liIsst;
    return;
  }
  if (name && strcmp(name, "NumberFormat") == 0) {
    // The type of a binary cell follows from its value.
    VELKOR_ASSERT_FAILED("0");
    return;
  }
  printf("XlsBinCell TODO SetProperty(%s, %s)\n", name ? name : "", value ? value : "");
}

void CXlsBinCell::SetPropertyDouble(const char* name, double value) {
  if (!name || strcmp(name, "ValueDouble") != 0) {
    VELKOR_ASSERT_FAILED("0");
    return;
  }
  if (!cpCellRecord) return;
  if (!std::isfinite(value)) {
    // No reader shows these: the cell keeps its value.
    VELKOR_ASSERT_FAILED("std::isfinite(value)");
    return;
  }
  CoverageKept lKept(cpXlsBinWorkbook);
  DBCellOnce lOnce(this);
  RkNumber lRk;
  // RK is tried first, as it is shorter and can be merged into runs. A number that would not
  // survive it, such as 0.001, goes into a NUMBER record as a full double.
  if (xlsbin::EncodeRk(value, &lRk)) {
    ChangeCellRecordType(RecordType_RK);
    VELKOR_ASSERT_TEXT(CellType() == RecordType_RK || CellType() == RecordType_MulRk, "lpRK");
    if (CellType() == RecordType_RK || CellType() == RecordType_MulRk) SetRk(lRk);
    return;
  }
  ChangeCellRecordType(RecordType_Number);
  CNumber* lpNumber = dynamic_cast<CNumber*>(cpCellRecord);
  VELKOR_ASSERT(lpNumber);
  if (lpNumber) lpNumber->num = value;
}

bool CXlsBinCell::ReadNumber(double* aoValue) {
  *aoValue = 0.0;
  switch (CellType()) {
    case RecordType_RK:
      *aoValue = static_cast<CRK*>(cpCellRecord)->rk.GetValue();
      return true;
    case RecordType_MulRk: {
      CMulRk* lpMul = static_cast<CMulRk*>(cpCellRecord);
      *aoValue = lpMul->GetRkRec(ciCell.Col() - 1 - lpMul->GetColMic()).rk.GetValue();
      return true;
    }
    case RecordType_Number:
      *aoValue = static_cast<CNumber*>(cpCellRecord)->num;
      return true;
    default:
      return false;
  }
}

const char* CXlsBinCell::GetProperty(const char* name, int aiEncFlag) {
  if (name && strcmp(name, "NumberFormat") == 0) {
    uint16_t liIxfe = 0;
    switch (CellType()) {
      case 0:
      case RecordType_Blank:
      case RecordType_MulBlank:
      case RecordType_LabelSst:
        return "String";
      case RecordType_RK:
        liIxfe = static_cast<CRK*>(cpCellRecord)->ixfe;
        break;
      case RecordType_Number:
        liIxfe = static_cast<CNumber*>(cpCellRecord)->ixfe;
        break;
      case RecordType_Formula:
        liIxfe = static_cast<CFormula*>(cpCellRecord)->ixfe;
        break;
      case RecordType_MulRk: {
        CMulRk* lpMul = static_cast<CMulRk*>(cpCellRecord);
        liIxfe = lpMul->GetRkRec(ciCell.Col() - 1 - lpMul->GetColMic()).ixfe;
        break;
      }
      default:
        VELKOR_ASSERT_FAILED("0");
        return "String";
    }
    CXF* lpXF = cpGlobalsSubstream ? cpGlobalsSubstream->GetXF(liIxfe) : nullptr;
    VELKOR_ASSERT(lpXF);
    // The format numbers 14 to 22 are the built-in date and time formats; any other gives Number.
    if (lpXF && lpXF->ifmt >= 14 && lpXF->ifmt <= 22) return "DateAndTime";
    return "Number";
  }
  if (name && strcmp(name, "ValueString") == 0) {
    VELKOR_ASSERT(aiEncFlag == RGBUTF8_AUTO);
    switch (CellType()) {
      case 0:
      case RecordType_Blank:
      case RecordType_MulBlank:
        return "";
      case RecordType_LabelSst: {
        CSST* lpSST = cpGlobalsSubstream ? cpGlobalsSubstream->GetSST() : nullptr;
        VELKOR_ASSERT(lpSST);
        const uint32_t liIsst = static_cast<CLabelSst*>(cpCellRecord)->isst;
        CXLUnicodeRichExtendedString* lpString = lpSST ? cpXlsBinWorkbook->SharedString(liIsst) : nullptr;
        if (!lpString) {
          VELKOR_ASSERT_FAILED("0");
          return "";
        }
        const char* lpText = lpString->GetText(RGBUTF8_AUTO);
        return lpText ? lpText : "";
      }
      default:
        break;
    }
    double lValue = 0.0;
    const bool lbNumber = ReadNumber(&lValue);
    VELKOR_ASSERT_TEXT(lbNumber, "lpNumber");
    // %lf writes six decimals, so 2.5 reads as 2.500000. snprintf returns the length the whole
    // text needs, which shows when a very large number was cut; it is then written again in the
    // form NumberText gives.
    const int n = snprintf(ciszNumberText, sizeof(ciszNumberText), "%lf", lValue);
    if (n < 0 || size_t(n) >= sizeof(ciszNumberText))
      snprintf(ciszNumberText, sizeof(ciszNumberText), "%s", libOrvoLimits::NumberText(lValue).c_str());
    return ciszNumberText;
  }
  printf("XlsBinCell TODO GetProperty(%s)\n", name ? name : "");
  return "";
}

// A blank or text cell gives 0.0, the value ReadNumber sets before it looks at the type.
double CXlsBinCell::GetPropertyDouble(const char* name) {
  if (!name || strcmp(name, "ValueDouble") != 0) {
    VELKOR_ASSERT_FAILED("0");
    return 0.0;
  }
  double lValue = 0.0;
  const bool lbNumber = ReadNumber(&lValue);
  VELKOR_ASSERT_TEXT(lbNumber, "lpNumber");
  return lValue;
}
