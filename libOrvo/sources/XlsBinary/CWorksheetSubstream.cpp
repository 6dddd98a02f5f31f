/*
 * Sets up the grammar and the default records of a worksheet substream, and keeps the bounds in
 * its INDEX and DIMENSIONS records in step with its rows and cells. CreateDefault appends a
 * minimal sheet to an empty substream. OnRecordModified works the bounds out again by walking the
 * list, while OnRecordGrown widens them from one record, relying on flags that an earlier walk has
 * set. Since it can only widen, a removal or a shrink has to go through OnRecordModified.
 */
#include "CWorksheetSubstream.h"

#include <algorithm>

#include "CCellRecords.h"
#include "CGlobalsRecords.h"
#include "CRowBlockRecords.h"
#include "CU16Records.h"
#include "CWorksheetRecords.h"

namespace {

// Each array entry is one ABNF rule: [X] is optional, *X repeats freely, *255X at most 255 times,
// 1*X at least once, and / separates alternatives. Long rules are split into literals that the
// language joins, so each break needs its space inside the quotes, and only a comma ends a rule.
const char* const kWorksheetGrammar[] = {
    "CELL = FORMULA / Blank / MulBlank / RK / MulRk / BoolErr / Number / LabelSst",
    "CELLTABLERowBlock = 1*Row *CELL 1*DBCell",
    "CELLTABLE = 1*CELLTABLERowBlock *EntExU2",
    "COLUMNS = DefColWidth *255ColInfo",
    "PLS_AND_CONTINUE = Pls *Continue",
    "PAGESETUP = Header Footer HCenter VCenter [LeftMargin] [RightMargin] [TopMargin] [BottomMargin] "
    "[PLS_AND_CONTINUE] Setup",
    "GLOBALS = CalcMode CalcCount CalcRefMode CalcIter CalcDelta CalcSaveRecalc PrintRowCol PrintGrid GridSet Guts "
    "DefaultRowHeight WsBool [Sync] [LPr] [HorizontalPageBreaks] [VerticalPageBreaks]",
    "WORKSHEETCONTENT = [Uncalced] Index GLOBALS PAGESETUP [HeaderFooter] [BACKGROUND] *BIGNAME [PROTECTION] "
    "COLUMNS [SCENARIOS] SORTANDFILTER Dimensions [CELLTABLE] OBJECTS *HFPicture *Note *PIVOTVIEW [DCON] "
    "1*WINDOW *CUSTOMVIEW *2SORT [DxGCol] *MergeCells [LRng] *QUERYTABLE [PHONETICINFO] CONDFMTS *HLINK [DVAL] "
    "[CodeName] *WebPub *CellWatch [SheetExt] *FEAT *FEAT11 *RECORD12 EOF",
    "PHONETICINFO = PhoneticInfo *Continue",
    "SORTANDFILTER = [Sort] [SORTDATA12] [FilterMode] [DropDownObjIds] [AUTOFILTER]",
    "GENOBJ = TEXTOBJECT / OBJ",
    "DRAW_AND_OBJ = MSODRAWING *GENOBJ",
    "OBJECTS = *DRAW_AND_OBJ [MsoDrawingSelection]",
    "CONDFMTHEADER = CONDFMT / CONDFMT12",
    "CONDFMTEXT = CFEx [CF12]",
    "CONDFMTS = *CONDFMTHEADER *CONDFMTEXT",
    "WINDOW = Window2 [PLV] [Scl] [Pane] *Selection",
};

template <class T>
T* Defaulted(T* record) {
  record->SetDefault();
  return record;
}

bool IsCellRecordType(uint16_t type) {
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

}  // namespace

CWorksheetSubstream::CWorksheetSubstream() {
  for (const char* rule : kWorksheetGrammar) cpABNF->AddDefString(rule, false);
  cpABNF->AddDefString("WORKSHEET = BOF WORKSHEETCONTENT", true);
}

CWorksheetSubstream::~CWorksheetSubstream() {}

void CWorksheetSubstream::CreateDefault() {
  VELKOR_ASSERT(GetFullBinarySize() == 0);
  // Measured before the first Append, so it is true only when the substream was empty on entry.
  cibLaidOutHere = GetFullBinarySize() == 0;
  CBOF* bof = Defaulted(new CBOF());
  bof->dt = 0x0010;
  Append(bof);
  // The order from here on follows the grammar above: Index, GLOBALS, PAGESETUP, COLUMNS,
  // Dimensions, WINDOW, PHONETICINFO and EOF. Swapping two Append calls would give a sheet that
  // its own rules do not match.
  Append(new CIndex());
  CCalcMode* calcMode = Defaulted(new CCalcMode());
  calcMode->value = 1;
  Append(calcMode);
  CCalcCount* calcCount = Defaulted(new CCalcCount());
  calcCount->value = 100;
  Append(calcCount);
  CCalcRefMode* calcRefMode = Defaulted(new CCalcRefMode());
  calcRefMode->value = 1;
  Append(calcRefMode);
  CCalcIter* calcIter = Defaulted(new CCalcIter());
  calcIter->value = 0;
  Append(calcIter);
  Append(Defaulted(new CCalcDelta()));
  CCalcSaveRecalc* saveRecalc = Defaulted(new CCalcSaveRecalc());
  saveRecalc->value = 1;
  Append(saveRecalc);
  CPrintRowCol* printRowCol = Defaulted(new CPrintRowCol());
  printRowCol->value = 0;
  Append(printRowCol);
  Append(Defaulted(new CPrintGrid()));
  CGridSet* gridSet = Defaulted(new CGridSet());
  gridSet->value = 1;
  Append(gridSet);
  Append(Defaulted(new CGuts()));
  Append(Defaulted(new CDefaultRowHeight()));
  Append(Defaulted(new CWsBool()));
  Append(new CHeader());
  Append(new CFooter());
  CHCenter* hCenter = new CHCenter();
  hCenter->value = 0;
  Append(hCenter);
  CVCenter* vCenter = new CVCenter();
  vCenter->value = 0;
  Append(vCenter);
  Append(new CSetup());
  CDefColWidth* defColWidth = new CDefColWidth();
  defColWidth->value = 10;
  Append(defColWidth);
  Append(new CDimensions());
  CWindow2* window2 = new CWindow2();
  // The OR keeps the default flags: 0x00B6 with bits 9 and 10 (0x0600) becomes 0x06B6.
  window2->Flags1 |= (1u << 9) | (1u << 10);  // fSelected, fPaged
  Append(window2);
  Append(new CSelection());
  Append(new CPhoneticInfo());
  Append(Defaulted(new CXlsEOF()));
}

int CWorksheetSubstream::OnRecordModified(uint16_t aiModifiedRecordType) {
  if (aiModifiedRecordType == RecordType_Row) {
    CIndex* lpIndex = dynamic_cast<CIndex*>(GetRecord(RecordType_Index, 0));
    VELKOR_ASSERT(lpIndex);
    bool anyWithCells = false, anyRow = false;
    // Two ranges are gathered in one walk: rows that hold cells for INDEX, and all rows for
    // DIMENSIONS. With an empty row 3 and filled rows 5 and 9, INDEX gets 5 to 10 and DIMENSIONS 3
    // to 10, the end being one past the last row.
    uint16_t cellsMin = 0, cellsMax = 0, rowsMin = 0, rowsMax = 0;
    for (RecordAdvancedIterator it = Find(RecordType_Row); it != end(); ++it) {
      CRowRecord* lpRowRecord = dynamic_cast<CRowRecord*>(*it);
      VELKOR_ASSERT(lpRowRecord);
      if (!lpRowRecord) continue;
      const uint16_t rw = lpRowRecord->rw;
      // The flag makes the first row set both bounds; without it no row could go below the initial
      // 0.
      if (!anyRow || rw < rowsMin) rowsMin = rw;
      if (!anyRow || rw > rowsMax) rowsMax = rw;
      anyRow = true;
      if (lpRowRecord->colMic != lpRowRecord->colMac) {
        if (!anyWithCells || rw < cellsMin) cellsMin = rw;
        if (!anyWithCells || rw > cellsMax) cellsMax = rw;
        anyWithCells = true;
      }
    }
    cibRowBoundsKnown = lpIndex != nullptr;
    cibAnyRow = anyRow;
    cibAnyRowWithCells = anyWithCells;
    if (lpIndex) {
      lpIndex->rwMic = anyWithCells ? cellsMin : 0;
      // Widened before adding 1, since a last row of 65535 gives 65536, which 16 bits cannot hold.
      // Without filled rows the pair is 0 and 1, while DIMENSIONS without rows gets 0 and 0.
      lpIndex->rwMac = anyWithCells ? uint32_t(cellsMax) + 1 : 1;
    }
    CDimensions* lpDims = dynamic_cast<CDimensions*>(GetRecord(RecordType_Dimensions, 0));
    VELKOR_ASSERT(lpDims);
    if (lpDims) {
      lpDims->rwMic = anyRow ? rowsMin : 0;
      lpDims->rwMac = anyRow ? uint32_t(rowsMax) + 1 : 0;
    }
  } else if (IsCellRecordType(aiModifiedRecordType)) {
    CDimensions* lpDims = dynamic_cast<CDimensions*>(GetRecord(RecordType_Dimensions, 0));
    VELKOR_ASSERT(lpDims);
    if (!lpDims) return 0;
    bool any = false;
    unsigned colMic = 0, colMac = 0;
    // Filter 0 visits every record, since cells come in several types; the cast to CCellRecord
    // picks them out. Finding none leaves both columns at 0.
    for (RecordAdvancedIterator it = Find(0); it != end(); ++it) {
      CCellRecord* cell = dynamic_cast<CCellRecord*>(*it);
      if (!cell) continue;
      if (!any || cell->GetColMic() < colMic) colMic = cell->GetColMic();
      if (!any || cell->GetColMac() > colMac) colMac = cell->GetColMac();
      any = true;
    }
    lpDims->colMic = uint16_t(colMic);
    lpDims->colMac = uint16_t(colMac);
    cibColBoundsKnown = true;
    cibAnyCell = any;
  }
  return 0;
}

// Avoids the walk for a record that was added or got wider: such a change can only move the bounds
// outwards, so comparing them with this one record is enough.
int CWorksheetSubstream::OnRecordGrown(CRecord* apRecord) {
  if (!apRecord) return 0;
  const uint16_t liType = apRecord->GetRecordType();
  if (liType == RecordType_Row) {
    CRowRecord* lpRow = dynamic_cast<CRowRecord*>(apRecord);
    CIndex* lpIndex = dynamic_cast<CIndex*>(GetRecord(RecordType_Index, 0));
    CDimensions* lpDims = dynamic_cast<CDimensions*>(GetRecord(RecordType_Dimensions, 0));
    // Widening is only right on top of bounds from a full walk; without them, or without one of
    // the records needed, the walk is done instead.
    if (!cibRowBoundsKnown || !lpRow || !lpIndex || !lpDims) return OnRecordModified(liType);
    const uint32_t rw = lpRow->rw;
    // With no rows yet the stored 0 is a placeholder that min would keep: a first row 7 must give
    // 7 to 8, not 0 to 8. Row 12 after that gives 7 to 13.
    if (!cibAnyRow) {
      lpDims->rwMic = rw;
      lpDims->rwMac = rw + 1;
    } else {
      lpDims->rwMic = std::min(lpDims->rwMic, rw);
      lpDims->rwMac = std::max(lpDims->rwMac, rw + 1);
    }
    cibAnyRow = true;
    if (lpRow->colMic != lpRow->colMac) {
      // Tracked apart from cibAnyRow, because a sheet may have rows but none with cells, and INDEX
      // then holds the placeholder 0 to 1.
      if (!cibAnyRowWithCells) {
        lpIndex->rwMic = rw;
        lpIndex->rwMac = rw + 1;
      } else {
        lpIndex->rwMic = std::min(lpIndex->rwMic, rw);
        lpIndex->rwMac = std::max(lpIndex->rwMac, rw + 1);
      }
      cibAnyRowWithCells = true;
    }
    return 0;
  }
  if (IsCellRecordType(liType)) {
    CCellRecord* lpCell = dynamic_cast<CCellRecord*>(apRecord);
    CDimensions* lpDims = dynamic_cast<CDimensions*>(GetRecord(RecordType_Dimensions, 0));
    if (!cibColBoundsKnown || !lpCell || !lpDims) return OnRecordModified(liType);
    const unsigned mic = lpCell->GetColMic(), mac = lpCell->GetColMac();
    // As with rows, the first cell replaces the placeholder columns instead of being merged with
    // them.
    if (!cibAnyCell) {
      lpDims->colMic = uint16_t(mic);
      lpDims->colMac = uint16_t(mac);
    } else {
      lpDims->colMic = uint16_t(std::min<unsigned>(lpDims->colMic, mic));
      lpDims->colMac = uint16_t(std::max<unsigned>(lpDims->colMac, mac));
    }
    cibAnyCell = true;
    return 0;
  }
  return OnRecordModified(liType);
}
