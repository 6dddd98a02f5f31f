/*
 * Holds a binary Excel workbook in memory as one globals substream, a list of sheet substreams in
 * stream order and two property sets, and edits, reads and writes it. Record edits find the owning
 * substream, change it and then report the size difference to OnGlobalsResized or
 * OnWorksheetResized. These move the stored stream offsets of the sheets behind, the sheet
 * positions in BoundSheet8, the DBCELL positions in INDEX and, for the globals, ExtSST. Hints set
 * just before a report let it touch only what moved. Reading builds new content beside the current
 * one and swaps it in only on full success; writing first brings stale DBCELL records up to date.
 */
#include "CXlsBinWorkbook.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CCompoundFile.h"
#include "CRecordParser.h"
#include "CRowBlockRecords.h"
#include "CU16Records.h"
#include "CXlsBinWorksheets.h"
#include "QoXML.h"
#include "VelkorTime.h"

namespace {

// Gives null for a null substream and for a sheet that is not a worksheet, so callers test one
// result for both cases.
CWorksheetSubstream* WorksheetOf(CSubstream* apSubstream) { return apSubstream ? apSubstream->AsWorksheet() : nullptr; }

}  // namespace

namespace {

// The ids belong to two separate property sets, each with its own numbering. That is why 12, 13
// and 19 occur twice: 13 is the last saved time in the summary set and the part names in the
// document summary set. An id must only be looked up in the set it was written for.
const uint32_t kPidAuthor = 4;
const uint32_t kPidLastAuthor = 8;
const uint32_t kPidAppName = 18;
const uint32_t kPidCreated = 12;
const uint32_t kPidLastSaved = 13;
const uint32_t kPidDocSecurity = 19;
const uint32_t kPidCompany = 15;
const uint32_t kPidVersion = 23;
const uint32_t kPidScale = 11;
const uint32_t kPidLinksDirty = 16;
const uint32_t kPidSharedDoc = 19;
const uint32_t kPidHyperlinksChanged = 22;
const uint32_t kPidDocParts = 13;
const uint32_t kPidHeadingPairs = 12;

const unsigned kPropertyStreamSize = 4096;
// In a compound file, streams shorter than 4096 bytes go to the mini stream and longer ones to
// regular sectors. DumpToBuffer fills a shorter Workbook stream with zeros up to this size.
const unsigned kMinWorkbookStreamSize = 4096;

// Values of the dt field of a BOF record, by which ParseWorkbookStream picks the class of the
// substream that the BOF opens.
const uint16_t kSubstreamGlobals = 0x0005;
const uint16_t kSubstreamWorksheet = 0x0010;
const uint16_t kSubstreamChart = 0x0020;

// Takes the code page from the set the value is meant for, so the value should be added to that
// same set. The caller holds the new object until it passes it to AddProperty.
CTypedPropertyValue* NewTyped(CPropertySet* apSet, uint32_t aiId, unsigned short aiType) {
  CTypedPropertyValue* v = new CTypedPropertyValue(uint16_t(apSet->GetCodePage()), aiId);
  v->SetType(aiType);
  return v;
}

CTypedPropertyValue* NewText(CPropertySet* apSet, uint32_t aiId, const char* aiszText, unsigned aiExtra) {
  CTypedPropertyValue* v = NewTyped(apSet, aiId, VT_LPSTR);
  v->SetString(aiszText, aiExtra, 0, false);
  return v;
}

// Console messages of the file writer, without line end.
void Console(const char* aiszText) {
  // Flushed at once, so the message shows even when stdout is buffered and the program ends soon
  // after.
  printf("%s", aiszText);
  fflush(stdout);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
CXlsBinWorkbook::CXlsBinWorkbook()
    : cpSummaryInformationSet(new CPropertySetStream(SummaryInformationIDToString)),
      cpDocumentSummaryInformationSet(new CPropertySetStream(DocumentSummaryInformationIDToString)),
      cpGlobalsSubstream(new CGlobalsSubstream()),
      cibRowIndexKept(false),
      cibSharedStringIndexBuilt(false) {
  // The globals need their default records before the first sheet is added: AddWorksheetSubstream
  // takes their full size as the stream position of that sheet.
  cpGlobalsSubstream->CreateDefault();
  AddWorksheetSubstream();
  _WorksheetsImpl = new CXlsBinWorksheets();
  _WorksheetImpl = new CXlsBinWorksheet();
  _RowsImpl = new CXlsBinRows();
  _CellsImpl = new CXlsBinCells();
  _CellImpl = new CXlsBinCell();
  InitializeCommonValues();
  InitSummaryInformation();
  InitDocumentSummaryInformation();
}

CXlsBinWorkbook::~CXlsBinWorkbook() { DeleteContent(); }

// The record is searched once and then remembered. A failed search is not remembered, so a record
// added later is still found.
CRRTabId* CXlsBinWorkbook::GetRRTabId() {
  if (!cpRRTabId && cpGlobalsSubstream)
    cpRRTabId = dynamic_cast<CRRTabId*>(cpGlobalsSubstream->GetRecord(RecordType_RRTabId, 0));
  return cpRRTabId;
}

// Forgets what was derived from the content: row indexes, known INDEX positions and both forms of
// the shared string lookup. The maps are keyed by substream address, so an entry left after its
// substream is freed could be taken for that of a new substream at the same address. ParseBuffer
// and DeleteContent therefore call this before they free any substream.
void CXlsBinWorkbook::DropIndexes() {
  DropSheetBindings();
  ciRowCells = RowCells();
  ciIndexKnown.clear();
  for (auto& entry : ciRowIndexes) delete entry.second;
  ciRowIndexes.clear();
  ciSharedStringIndex.clear();
  cibSharedStringIndexBuilt = false;
  ciSharedStrings.clear();
}

// Keeps the list of strings as an array too, so that a cell's string number is a direct lookup
// instead of a walk. The result is null without an SST or when the number is past the end: with 3
// strings, 0 to 2 are valid. The string still belongs to the SST.
CXLUnicodeRichExtendedString* CXlsBinWorkbook::SharedString(uint32_t aiIsst) {
  CSST* lpSST = cpGlobalsSubstream ? cpGlobalsSubstream->GetSST() : nullptr;
  if (!lpSST) return nullptr;
  // Strings are only ever appended: a table of another length is read again.
  if (ciSharedStrings.size() != lpSST->ciStrings.count()) {
    ciSharedStrings.clear();
    ciSharedStrings.reserve(lpSST->ciStrings.count());
    for (auto it = lpSST->ciStrings.begin(); it != lpSST->ciStrings.end(); ++it) ciSharedStrings.push_back(*it);
  }
  return aiIsst < ciSharedStrings.size() ? ciSharedStrings[aiIsst] : nullptr;
}

// Built at the first request and owned by the map. The pointer holds until DropIndexes runs or
// OnRowRecordEdited discards the index, so it should not be kept across edits of ROW records.
CXlsBinRowIndex* CXlsBinWorkbook::GetRowIndex(CWorksheetSubstream* apWS) {
  if (!apWS) return nullptr;
  auto it = ciRowIndexes.find(apWS);
  if (it != ciRowIndexes.end()) return it->second;
  CXlsBinRowIndex* lpIndex = new CXlsBinRowIndex(apWS);
  ciRowIndexes[apWS] = lpIndex;
  return lpIndex;
}

// Must run while the record is alive, since it reads its type: after an insertion, but before an
// erasure. It discards only what the edit makes outdated, and the next request builds it again.
void CXlsBinWorkbook::OnRowRecordEdited(CSubstream* apOwner, CRecord* apRecord) {
  if (apRecord && apOwner == cpGlobalsSubstream) {
    const uint16_t liType = apRecord->GetRecordType();
    if (liType == RecordType_BoundSheet8 || liType == RecordType_RRTabId || liType == RecordType_Window1)
      DropSheetBindings();
  }
  // With cibRowIndexKept set, the row index survives edits of ROW records, so whoever sets the
  // flag has to bring the index into step. Cell records do not discard the index in either case.
  if (cibRowIndexKept || !apRecord || apRecord->GetRecordType() != RecordType_Row) return;
  auto it = ciRowIndexes.find(static_cast<CWorksheetSubstream*>(apOwner));
  if (it == ciRowIndexes.end()) return;
  delete it->second;
  ciRowIndexes.erase(it);
}

// Each pointer is cleared after its delete, so a second call does nothing harmful and ParseBuffer
// can put the former content back into the members afterwards. The row indexes go first, as they
// were built on the substreams freed next.
void CXlsBinWorkbook::DeleteContent() {
  DropIndexes();
  ciDialogOrWorksheetSubstreams.deleteAll();
  delete cpGlobalsSubstream;
  cpGlobalsSubstream = nullptr;
  delete cpSummaryInformationSet;
  cpSummaryInformationSet = nullptr;
  delete cpDocumentSummaryInformationSet;
  cpDocumentSummaryInformationSet = nullptr;
}

// The same three formats that DumpToBuffer handles; with any other it asserts and fails.
bool CXlsBinWorkbook::SupportsFormat(libOrvo_FileFormat aiFormat) {
  return aiFormat == libOrvo_XlsBinary || aiFormat == libOrvo_XlsBinaryXmlDump ||
         aiFormat == libOrvo_XlsBinaryHexDump;
}

// ---------------------------------------------------------------------------------------------
// Properties

VELKORERR CXlsBinWorkbook::InitSummaryInformation() {
  VELKOR_ASSERT(cpSummaryInformationSet);
  if (!cpSummaryInformationSet) return VELKORERR_Success;
  // Has to come before SetAuthor, which goes through SetSummaryText and fails when PropertySet0
  // does not exist.
  cpSummaryInformationSet->CreateDefault(FMTID_SummaryInformation);
  SetAuthor("A Default libOrvo Author", RGBUTF8_AUTO);
  CPropertySet* lpSet = cpSummaryInformationSet->PropertySet0;
  if (lpSet) {
    lpSet->AddProperty(NewText(lpSet, kPidLastAuthor, CWriteAccess::EnvironmentUserName(), 0));
    char lszAppName[64];
    snprintf(lszAppName, sizeof(lszAppName), "libOrvo %s", libOrvo_GetVersion());
    // Cuts the version at its last dot: a version text 1.2.3 gives "libOrvo 1.2". A version
    // without a dot stays whole.
    char* lpDot = strrchr(lszAppName, '.');
    if (lpDot) *lpDot = 0;
    lpSet->AddProperty(NewText(lpSet, kPidAppName, lszAppName, 0));
    // FILETIME counts units of 100 ns since 1601, and one millisecond is 10000 of them. The value
    // is read once, so the created and last saved times of a new workbook are exactly equal.
    const uint64_t liNow = GetTimeInMillisec1601() * 10000ull;
    CTypedPropertyValue* lpCreated = NewTyped(lpSet, kPidCreated, VT_FILETIME);
    lpCreated->SetInt64(liNow);
    lpSet->AddProperty(lpCreated);
    CTypedPropertyValue* lpSaved = NewTyped(lpSet, kPidLastSaved, VT_FILETIME);
    lpSaved->SetInt64(liNow);
    lpSet->AddProperty(lpSaved);
    CTypedPropertyValue* lpSecurity = NewTyped(lpSet, kPidDocSecurity, VT_I4);
    lpSecurity->SetInt32(0);
    lpSet->AddProperty(lpSecurity);
  }
  // Padded last, when all properties are in and the length of the stream is settled.
  cpSummaryInformationSet->PadToSize(kPropertyStreamSize);
  return VELKORERR_Success;
}

VELKORERR CXlsBinWorkbook::InitDocumentSummaryInformation() {
  VELKOR_ASSERT(cpDocumentSummaryInformationSet);
  if (!cpDocumentSummaryInformationSet) return VELKORERR_Success;
  cpDocumentSummaryInformationSet->CreateDefault(FMTID_DocSummaryInformation);
  CPropertySet* lpSet = cpDocumentSummaryInformationSet->PropertySet0;
  if (lpSet) {
    lpSet->AddProperty(NewText(lpSet, kPidCompany, "", 3));
    CTypedPropertyValue* lpVersion = NewTyped(lpSet, kPidVersion, VT_I4);
    lpVersion->SetInt32(0x000B270F);
    lpSet->AddProperty(lpVersion);
    // The four flags all start as false; they differ only in their id.
    for (uint32_t liId : {kPidScale, kPidLinksDirty, kPidSharedDoc, kPidHyperlinksChanged}) {
      CTypedPropertyValue* lpFlag = NewTyped(lpSet, liId, VT_BOOL);
      lpFlag->SetInt8(0);
      lpSet->AddProperty(lpFlag);
    }
    // The part names are a vector of texts, here with the single element 0. SetDocPartName later
    // replaces an element by its index.
    CTypedPropertyValue* lpParts = NewTyped(lpSet, kPidDocParts, VT_VECTOR | VT_LPSTR);
    lpParts->SetString("Feuil1", 0, 0, true);
    lpSet->AddProperty(lpParts);
    // A heading takes two elements of the variant vector: its text at index 0 and the number of
    // parts under it at index 1. The 1 stands for the single name "Feuil1" added above, so the two
    // properties have to be changed together.
    CTypedPropertyValue* lpHeadings = NewTyped(lpSet, kPidHeadingPairs, VT_VECTOR | VT_VARIANT);
    lpHeadings->SetVariantString(VT_LPSTR, "Feuilles de calcul", 0, true);
    lpHeadings->SetVariantInt(VT_I4, 1, 1, true);
    lpSet->AddProperty(lpHeadings);
  }
  cpDocumentSummaryInformationSet->PadToSize(kPropertyStreamSize);
  return VELKORERR_Success;
}

// An existing property is changed in place and the difference in size reported, so that the set
// can adjust and the stream is padded again. A property not yet there is added instead. A null
// text counts as an empty one, and a property of another class than CTypedPropertyValue is a
// failure.
VELKORERR CXlsBinWorkbook::SetSummaryText(uint32_t aiId, const char* aiszText, int aiEncFlag) {
  VELKOR_ASSERT(aiEncFlag == RGBUTF8_AUTO);
  VELKOR_ASSERT(cpSummaryInformationSet);
  if (!cpSummaryInformationSet) return VELKORERR_Failure;
  CPropertySet* lpPropertySet0 = cpSummaryInformationSet->PropertySet0;
  VELKOR_ASSERT(lpPropertySet0);
  if (!lpPropertySet0) return VELKORERR_Failure;
  if (!aiszText) aiszText = "";
  CProperty* lpProp = lpPropertySet0->FindProperty(aiId);
  if (lpProp) {
    CTypedPropertyValue* lpTProp = dynamic_cast<CTypedPropertyValue*>(lpProp);
    VELKOR_ASSERT(lpTProp);
    if (!lpTProp) return VELKORERR_Failure;
    const int liChange = lpTProp->SetString(aiszText, 0, 0, false);
    return OnSummaryPropertyResized(0, liChange, lpTProp);
  }
  lpPropertySet0->AddProperty(NewText(lpPropertySet0, aiId, aiszText, 0));
  return VELKORERR_Success;
}

// Never returns null: a missing set, property or text gives "". Debug asserts still point out the
// missing set or property, so this is not a way to test whether a property exists.
const char* CXlsBinWorkbook::GetSummaryText(uint32_t aiId, int aiEncFlag) {
  VELKOR_ASSERT(aiEncFlag == RGBUTF8_AUTO);
  VELKOR_ASSERT(cpSummaryInformationSet);
  if (!cpSummaryInformationSet) return "";
  CPropertySet* lpPropertySet0 = cpSummaryInformationSet->PropertySet0;
  VELKOR_ASSERT(lpPropertySet0);
  if (!lpPropertySet0) return "";
  CTypedPropertyValue* lpTProp = dynamic_cast<CTypedPropertyValue*>(lpPropertySet0->FindProperty(aiId));
  VELKOR_ASSERT(lpTProp);
  if (!lpTProp) return "";
  const char* lpText = lpTProp->GetString(0);
  return lpText ? lpText : "";
}

VELKORERR CXlsBinWorkbook::SetAuthor(const char* aiszText, int aiEncFlag) {
  return SetSummaryText(kPidAuthor, aiszText, aiEncFlag);
}
VELKORERR CXlsBinWorkbook::SetLastAuthor(const char* aiszText, int aiEncFlag) {
  return SetSummaryText(kPidLastAuthor, aiszText, aiEncFlag);
}
const char* CXlsBinWorkbook::GetAuthor(int aiEncFlag) { return GetSummaryText(kPidAuthor, aiEncFlag); }
const char* CXlsBinWorkbook::GetLastAuthor(int aiEncFlag) { return GetSummaryText(kPidLastAuthor, aiEncFlag); }

// aiIndex is the element in the vector of part names, 0 for the first. Unlike SetSummaryText, this
// adds nothing when the property is missing, but fails.
VELKORERR CXlsBinWorkbook::SetDocPartName(unsigned aiIndex, const char* aiszText, int aiEncFlag) {
  VELKOR_ASSERT(aiEncFlag == RGBUTF8_AUTO);
  VELKOR_ASSERT(cpDocumentSummaryInformationSet);
  if (!cpDocumentSummaryInformationSet) return VELKORERR_Failure;
  CPropertySet* lpPropertySet0 = cpDocumentSummaryInformationSet->PropertySet0;
  VELKOR_ASSERT(lpPropertySet0);
  if (!lpPropertySet0) return VELKORERR_Failure;
  CTypedPropertyValue* lpTProp = dynamic_cast<CTypedPropertyValue*>(lpPropertySet0->FindProperty(kPidDocParts));
  VELKOR_ASSERT(lpTProp);
  if (!lpTProp) return VELKORERR_Failure;
  const int liChange = lpTProp->SetString(aiszText ? aiszText : "", 0, aiIndex, false);
  return OnDocumentSummaryPropertyResized(0, liChange, lpTProp);
}

// Common part of both property streams. The set learns of the change first, and only then is the
// stream padded to 4096 bytes again, because the padding depends on the new length. Set index 0 or
// 1 is accepted, and a set that does not exist is a failure.
static VELKORERR OnPropertyResizedIn(CPropertySetStream* apStream, unsigned aiSetIndex, int aiChange,
                                     CProperty* apProperty) {
  if (!apStream) return VELKORERR_Failure;
  CPropertySet* lpSet;
  if (aiSetIndex == 0) {
    lpSet = apStream->PropertySet0;
  } else if (aiSetIndex == 1) {
    lpSet = apStream->PropertySet1;
  } else {
    VELKOR_ASSERT_FAILED("0");
    return VELKORERR_Failure;
  }
  if (!lpSet) return VELKORERR_Failure;
  VELKORERR lResult = lpSet->OnPropertyResized(aiChange, apProperty);
  apStream->PadToSize(kPropertyStreamSize);
  return lResult;
}

VELKORERR CXlsBinWorkbook::OnSummaryPropertyResized(unsigned aiSetIndex, int aiChange, CProperty* apProperty) {
  return OnPropertyResizedIn(cpSummaryInformationSet, aiSetIndex, aiChange, apProperty);
}

VELKORERR CXlsBinWorkbook::OnDocumentSummaryPropertyResized(unsigned aiSetIndex, int aiChange,
                                                            CProperty* apProperty) {
  return OnPropertyResizedIn(cpDocumentSummaryInformationSet, aiSetIndex, aiChange, apProperty);
}

// ---------------------------------------------------------------------------------------------
// Record edits and stream positions

CSubstream* CXlsBinWorkbook::OwnerOf(const CSubstream::RecordAdvancedIterator& aiIt, SubStreamInfo_t** aoEntry) {
  // Cleared first, so aoEntry stays null when the owner is the globals substream, which has no
  // list entry, or when no owner is found.
  if (aoEntry) *aoEntry = nullptr;
  if (!aiIt.IsBound()) {
    VELKOR_ASSERT_TEXT(false, "it.cpSourceList");
    return nullptr;
  }
  if (cpGlobalsSubstream && cpGlobalsSubstream->Owns(aiIt)) return cpGlobalsSubstream;
  // Asks the sheets one after another, so the cost grows with their number. Code that already
  // knows its worksheet and node avoids this search through OnWorksheetNodeResized.
  for (auto it = ciDialogOrWorksheetSubstreams.begin(); it != ciDialogOrWorksheetSubstreams.end(); ++it) {
    if ((*it)->cpSubstream && (*it)->cpSubstream->Owns(aiIt)) {
      if (aoEntry) *aoEntry = *it;
      return (*it)->cpSubstream;
    }
  }
  return nullptr;
}

// Sends a size change to the code for the kind of substream. The edit must already be done, since
// the INDEX and ExtSST updates read the records as they now stand.
VELKORERR CXlsBinWorkbook::OnOwnerResized(CSubstream* apOwner, int aiOffset, uint16_t aiModifiedRecordType) {
  if (apOwner == cpGlobalsSubstream) return OnGlobalsResized(aiOffset, aiModifiedRecordType);
  CWorksheetSubstream* lpWS = WorksheetOf(apOwner);
  if (lpWS) return OnWorksheetResized(lpWS, aiOffset, aiModifiedRecordType);
  // A sheet of another kind: only the positions behind it move.
  if (aiOffset) ShiftAfter(apOwner, aiOffset);
  return VELKORERR_Success;
}

namespace {

// The types for which edits may hand over hints in place of a walk over the sheet. With any type
// missing from this list, the bounds are recomputed by OnRecordModified.
bool IsRowOrCell(uint16_t aiType) {
  switch (aiType) {
    case RecordType_Row:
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

// Leaves three notes for the next OnWorksheetResized: the node behind which records moved, the
// record that may widen the row and column bounds, and whether those bounds can do without a full
// recomputation. That report takes and clears them. Callers clear them again afterwards, as a
// report for another kind of substream does not read them.
void CXlsBinWorkbook::HintEdit(mylist<CRecord>::node* apNode, CRecord* apGrown, bool aibSummaryKnown) {
  cpEditNode = apNode;
  cpGrownRecord = apGrown;
  cibSummaryHint = aibSummaryKnown;
}

// For a record that changed its size while its node stayed in the list. A ROW or cell record only
// widens the bounds. A DBCELL record leaves them alone, as it holds no cells. Any other type goes
// without hints, with the full walk.
VELKORERR CXlsBinWorkbook::OnWorksheetNodeResized(CWorksheetSubstream* apWS, int aiOffset,
                                                  mylist<CRecord>::node* apNode) {
  if (!apNode || !apNode->e) return VELKORERR_Failure;
  const uint16_t liType = apNode->e->GetRecordType();
  const bool lbKnown = IsRowOrCell(liType) || liType == RecordType_DBCell;
  if (lbKnown) HintEdit(apNode, IsRowOrCell(liType) ? apNode->e : nullptr, true);
  const VELKORERR lResult = OnWorksheetResized(apWS, aiOffset, liType);
  HintEdit(nullptr, nullptr, false);
  return lResult;
}

// Puts the record behind the iterator's one, then reports its whole size as growth. On failure the
// record is neither stored nor freed, so it remains with the caller.
VELKORERR CXlsBinWorkbook::InsertRecordAfter(CSubstream::RecordAdvancedIterator aiIt, CRecord* apRecord) {
  CSubstream* lpOwner = OwnerOf(aiIt, nullptr);
  if (!lpOwner || !apRecord) {
    VELKOR_ASSERT_FAILED("0");
    return VELKORERR_Failure;
  }
  lpOwner->InsertAfter(aiIt, apRecord);
  OnRowRecordEdited(lpOwner, apRecord);
  const uint16_t liType = apRecord->GetRecordType();
  if ((IsRowOrCell(liType) || liType == RecordType_DBCell) && WorksheetOf(lpOwner)) {
    // The iterator still stands on its old record, so the new node is the next one. An iterator
    // without a node is at the end of the list, and then the new record is the last.
    mylist<CRecord>::node* lpNode = aiIt.GetNode() ? aiIt.GetNode()->next : lpOwner->GetRecords()->rbegin().elem;
    HintEdit(lpNode, IsRowOrCell(liType) ? apRecord : nullptr, true);
  }
  const VELKORERR lResult = OnOwnerResized(lpOwner, int(apRecord->GetFullBinarySize()), apRecord->GetRecordType());
  HintEdit(nullptr, nullptr, false);
  return lResult;
}

// Works like InsertRecordAfter, except that a DBCELL record gets no hint here: its insertion is
// reported with the walk over the whole sheet, which gives the same positions at a higher cost.
VELKORERR CXlsBinWorkbook::InsertRecordBefore(CSubstream::RecordAdvancedIterator aiIt, CRecord* apRecord) {
  CSubstream* lpOwner = OwnerOf(aiIt, nullptr);
  if (!lpOwner || !apRecord) {
    VELKOR_ASSERT_FAILED("0");
    return VELKORERR_Failure;
  }
  // Right in front of the iterator's record, whatever the type of the record before it; in front of
  // the first record too.
  lpOwner->InsertBefore(aiIt, apRecord);
  OnRowRecordEdited(lpOwner, apRecord);
  if (IsRowOrCell(apRecord->GetRecordType()) && WorksheetOf(lpOwner)) {
    // Mirrors InsertRecordAfter: the new node is in front of the iterator's node, or the last of
    // the list when the iterator is at the end.
    mylist<CRecord>::node* lpNode = aiIt.GetNode() ? aiIt.GetNode()->prev : lpOwner->GetRecords()->rbegin().elem;
    HintEdit(lpNode, apRecord, true);
  }
  const VELKORERR lResult = OnOwnerResized(lpOwner, int(apRecord->GetFullBinarySize()), apRecord->GetRecordType());
  HintEdit(nullptr, nullptr, false);
  return lResult;
}

VELKORERR CXlsBinWorkbook::EraseRecord(CSubstream::RecordAdvancedIterator& aioIt) {
  CSubstream* lpOwner = OwnerOf(aioIt, nullptr);
  CRecord* lpRecord = *aioIt;
  if (!lpOwner || !lpRecord) {
    VELKOR_ASSERT_FAILED("0");
    return VELKORERR_Failure;
  }
  // Size and type are read, and the indexes told, before the record leaves the list. The size goes
  // in as a negative change: a record of 14 bytes in full moves what follows by -14.
  const int liChange = -int(lpRecord->GetFullBinarySize());
  const uint16_t liType = lpRecord->GetRecordType();
  OnRowRecordEdited(lpOwner, lpRecord);
  // The node of the erased record cannot mark the place any more, so its predecessor does: what
  // follows the predecessor now is exactly what moved. The first record of a list has none and
  // takes the full walk. So does a ROW record, whose loss can shrink the row bounds.
  // cibCoverageKept says whether other records still cover the columns; if not, the bounds are
  // recomputed.
  mylist<CRecord>::node* lpPrevious = aioIt.GetNode() ? aioIt.GetNode()->prev : nullptr;
  lpOwner->Erase(aioIt);
  // Only what followed the record moves; the bounds stay when its columns are covered by others.
  if (lpPrevious && IsRowOrCell(liType) && liType != RecordType_Row && WorksheetOf(lpOwner))
    HintEdit(lpPrevious, nullptr, cibCoverageKept);
  const VELKORERR lResult = OnOwnerResized(lpOwner, liChange, liType);
  HintEdit(nullptr, nullptr, false);
  return lResult;
}

// Made of two edits with two reports: replacing 14 bytes by 18 moves the followers by +18 and then
// by -14, 4 in all. The new record is inserted first because the old one marks the place. The
// checks in front keep the old record from being erased when the new one cannot be inserted.
VELKORERR CXlsBinWorkbook::ReplaceRecord(CSubstream::RecordAdvancedIterator& aioIt, CRecord* apRecord) {
  if (!OwnerOf(aioIt, nullptr) || !*aioIt || !apRecord) {
    VELKOR_ASSERT_FAILED("0");
    return VELKORERR_Failure;
  }
  InsertRecordAfter(aioIt, apRecord);
  return EraseRecord(aioIt);
}

// Keeps the node and exchanges only its record, so node pointers held elsewhere stay valid, and
// the followers move once by the difference. The new record has to cover the columns of the old
// one, because the bounds are only widened, never narrowed. The old record is deleted, which is
// why its size is read first.
VELKORERR CXlsBinWorkbook::ReplaceCellRecordInPlace(CWorksheetSubstream* apWS, mylist<CRecord>::node* apNode,
                                                    CCellRecord* apRecord) {
  if (!apWS || !apNode || !apNode->e || !apRecord) {
    VELKOR_ASSERT_FAILED("0");
    return VELKORERR_Failure;
  }
  const int liChange = int(apRecord->GetFullBinarySize()) - int(apNode->e->GetFullBinarySize());
  delete apWS->Swap(apNode, apRecord);
  return OnWorksheetNodeResized(apWS, liChange, apNode);
}

// The full way, for a change at an unknown place in the sheet. Sheets behind it move, then the
// INDEX of every worksheet is computed again from its records. With sheets at 1000, 3000 and 5000,
// growth of 20 in the first gives 1000, 3020 and 5020. The test follows the shift in the loop, so
// the changed sheet itself keeps its start.
void CXlsBinWorkbook::ShiftAfter(CSubstream* apSubstream, int aiOffset) {
  bool lbFound = false;
  for (auto it = ciDialogOrWorksheetSubstreams.begin(); it != ciDialogOrWorksheetSubstreams.end(); ++it) {
    if (lbFound) (*it)->ciStreamOffset = uint32_t(int64_t((*it)->ciStreamOffset) + aiOffset);
    if ((*it)->cpSubstream == apSubstream) lbFound = true;
  }
  VELKOR_ASSERT_TEXT(lbFound, "liMyNotModifiedOffset != 0");
  UpdateBoundSheetPositions();
  for (auto it = ciDialogOrWorksheetSubstreams.begin(); it != ciDialogOrWorksheetSubstreams.end(); ++it) {
    CWorksheetSubstream* lpWS = WorksheetOf((*it)->cpSubstream);
    if (lpWS) UpdateIndexOffsets(lpWS, (*it)->ciStreamOffset, false);
  }
}

// The globals come first in the stream, so a change of their size moves every sheet by the same
// amount. The offsets of all sheets are set before the INDEX records and BoundSheet8 positions
// that are derived from them.
VELKORERR CXlsBinWorkbook::OnGlobalsResized(int aiOffset, uint16_t aiModifiedRecordType) {
  VELKOR_ASSERT_TEXT(aiOffset && (aiModifiedRecordType != RecordType_WRONG),
                     "aiOffset && (aiModifiedRecordType != RecordType_WRONG)");
  for (auto it = ciDialogOrWorksheetSubstreams.begin(); it != ciDialogOrWorksheetSubstreams.end(); ++it) {
    (*it)->ciStreamOffset = uint32_t(int64_t((*it)->ciStreamOffset) + aiOffset);
  }
  for (auto it = ciDialogOrWorksheetSubstreams.begin(); it != ciDialogOrWorksheetSubstreams.end(); ++it) {
    CWorksheetSubstream* lpWS = WorksheetOf((*it)->cpSubstream);
    if (lpWS) ShiftIndex(lpWS, (*it)->ciStreamOffset, aiOffset);
  }
  UpdateBoundSheetPositions();
  // Any record before the shared strings moves them: their index follows whatever the type.
  if (aiOffset) RecomputeExtSST();
  // Told last, when the sheet positions and ExtSST are already in step with the new size.
  if (cpGlobalsSubstream) cpGlobalsSubstream->OnRecordModified(aiModifiedRecordType);
  return VELKORERR_Success;
}

VELKORERR CXlsBinWorkbook::OnWorksheetResized(CWorksheetSubstream* apWS, int aiOffset,
                                              uint16_t aiModifiedRecordType) {
  VELKOR_ASSERT(aiModifiedRecordType != RecordType_WRONG);
  // The hints of an edit made through the node of a ROW, cell or DBCELL record spare the walks
  // over the whole substream; they hold for this report only.
  mylist<CRecord>::node* lpNode = cpEditNode;
  CRecord* lpGrown = cpGrownRecord;
  const bool lbSummaryHint = cibSummaryHint;
  // Cleared before any work, so that the hints cannot reach a later report about another record.
  HintEdit(nullptr, nullptr, false);
  // A replacement of equal size moves nothing, but the bounds below may still change with it.
  if (aiOffset) {
    if (lpNode)
      ShiftAfterNode(apWS, aiOffset, lpNode);
    else
      ShiftAfter(apWS, aiOffset);
  }
  // Three cases: without the summary hint the bounds are computed whole, with a grown record they
  // are widened by that record, and with the hint alone they stay as they are, as for a DBCELL
  // record or an erased cell whose columns others cover.
  if (apWS) {
    if (!lbSummaryHint)
      apWS->OnRecordModified(aiModifiedRecordType);
    else if (lpGrown)
      apWS->OnRecordGrown(lpGrown);
  }
  return VELKORERR_Success;
}

// The caller has already moved the offset of the sheet: aiSubstreamPosition is the new start and
// aiOffset the way it moved. With known positions only additions are needed; otherwise they are
// computed from the new start, and the offset must not be added on top. A sheet not seen before
// reads as not known.
void CXlsBinWorkbook::ShiftIndex(CWorksheetSubstream* apWS, unsigned aiSubstreamPosition, int aiOffset) {
  // A sheet moves as one; its positions are recomputed whole the first time (a file read may hold
  // wrong ones) and whenever they are not known right.
  if (!ciIndexKnown[apWS]) {
    UpdateIndexOffsets(apWS, aiSubstreamPosition, true);
    return;
  }
  CIndex* lpIndex = dynamic_cast<CIndex*>(apWS->GetRecord(RecordType_Index, 0));
  if (!lpIndex) return;
  lpIndex->ibXF = uint32_t(int64_t(lpIndex->ibXF) + aiOffset);
  for (auto e = lpIndex->rgibRgDBCell.begin(); e != lpIndex->rgibRgDBCell.end(); ++e)
    **e = uint32_t(int64_t(**e) + aiOffset);
}

// The short way, for a change at a known node. The sheets behind move whole. In the sheet itself
// ibXF is left as it is, so the node has to lie behind the DEFCOLWIDTH record that ibXF points to,
// as ROW, cell and DBCELL records do.
void CXlsBinWorkbook::ShiftAfterNode(CWorksheetSubstream* apWS, int aiOffset, mylist<CRecord>::node* apNode) {
  bool lbFound = false;
  for (auto it = ciDialogOrWorksheetSubstreams.begin(); it != ciDialogOrWorksheetSubstreams.end(); ++it) {
    if (lbFound) {
      (*it)->ciStreamOffset = uint32_t(int64_t((*it)->ciStreamOffset) + aiOffset);
      CWorksheetSubstream* lpWS = WorksheetOf((*it)->cpSubstream);
      if (lpWS) ShiftIndex(lpWS, (*it)->ciStreamOffset, aiOffset);
    }
    if ((*it)->cpSubstream == apWS) lbFound = true;
  }
  VELKOR_ASSERT_TEXT(lbFound, "liMyNotModifiedOffset != 0");
  UpdateBoundSheetPositions();
  // In the sheet itself only the DBCELL records after the node move: the last entries of INDEX.
  CIndex* lpIndex = apWS ? dynamic_cast<CIndex*>(apWS->GetRecord(RecordType_Index, 0)) : nullptr;
  if (!lpIndex) return;
  // Counting the DBCELL records behind the node tells how many entries at the end of INDEX move.
  // With 5 blocks and a change in a cell of the third, the DBCELL records of blocks 3, 4 and 5
  // follow, so the last 3 entries are shifted.
  unsigned liAfter = 0;
  for (mylist<CRecord>::node* n = apNode->next; n; n = n->next)
    if (n->e && n->e->GetRecordType() == RecordType_DBCell) liAfter++;
  const unsigned liCount = lpIndex->rgibRgDBCell.count();
  // More DBCELL records than entries, or positions not known right, leave nothing to add the
  // offset to. They are computed whole from the start of the sheet, which has not moved.
  if (liAfter > liCount || !ciIndexKnown[apWS]) {
    for (auto it = ciDialogOrWorksheetSubstreams.begin(); it != ciDialogOrWorksheetSubstreams.end(); ++it)
      if ((*it)->cpSubstream == apWS) UpdateIndexOffsets(apWS, (*it)->ciStreamOffset, false);
    return;
  }
  // The last liAfter entries, walked from the end: an edit near the end of a long sheet stays cheap.
  mylist<uint32_t>::node* e = lpIndex->rgibRgDBCell.rbegin().elem;
  for (unsigned k = 0; k < liAfter && e; k++, e = e->prev) *e->e = uint32_t(int64_t(*e->e) + aiOffset);
}

// Call this once the DBCELL record is in the list and its own size has been reported. Only the 4
// bytes by which the new entry lengthens INDEX are accounted for here. Entries have to be in the
// order of the DBCELL records, so the new one is inserted at its place and not simply appended.
VELKORERR CXlsBinWorkbook::AddIndexEntry(CWorksheetSubstream* apWS, mylist<CRecord>::node* apDBCellNode) {
  CIndex* lpIndex = apWS ? dynamic_cast<CIndex*>(apWS->GetRecord(RecordType_Index, 0)) : nullptr;
  SubStreamInfo_t* lpOwn = nullptr;
  for (auto it = ciDialogOrWorksheetSubstreams.begin(); it != ciDialogOrWorksheetSubstreams.end(); ++it)
    if ((*it)->cpSubstream == apWS) lpOwn = *it;
  if (!lpIndex || !lpOwn || !apDBCellNode) {
    VELKOR_ASSERT_FAILED("lpIndex");
    return VELKORERR_Failure;
  }
  mylist<uint32_t>* lpEntries = &lpIndex->rgibRgDBCell;
  // The DBCELL records after the new one (none when the block is the last), and so its place.
  unsigned liAfter = 0;
  for (mylist<CRecord>::node* n = apDBCellNode->next; n; n = n->next)
    if (n->e && n->e->GetRecordType() == RecordType_DBCell) liAfter++;
  if (!ciIndexKnown[apWS] || liAfter > lpEntries->count()) {
    // The place and value of this entry do not matter: ShiftAfter writes all entries again in the
    // order of the DBCELL records.
    lpEntries->push_back(new uint32_t(0));
    ShiftAfter(apWS, 4);
    return VELKORERR_Success;
  }
  // Its position: from the DBCELL before it, whose position is known, or from the substream's start.
  mylist<uint32_t>::iterator itNext = lpEntries->end();
  // Finds the entry of the first DBCELL record behind the new one, counting from the end. With 5
  // entries and liAfter 2, one step back from the last gives the fourth, and the new entry goes in
  // front of it.
  if (liAfter) {
    itNext = lpEntries->rbegin();
    for (unsigned i = 1; i < liAfter; i++) --itNext;
  }
  unsigned liPosition = 0;
  mylist<CRecord>::node* n = apDBCellNode->prev;
  unsigned liBetween = 0;
  // Walks back only over the records of the new block, so the cost does not grow with the length
  // of the sheet. It stops at the DBCELL record of the block before or at the start of the list.
  while (n && n->e && n->e->GetRecordType() != RecordType_DBCell) {
    liBetween += n->e->GetFullBinarySize();
    n = n->prev;
  }
  if (n && n->e) {
    // The entry of the DBCELL record before is the one in front of itNext, or the last one when
    // the new block is the last. Example: that record at 5000 with a full size of 20, and 300
    // bytes of records between, put the new one at 5320. The shift by 4 further down makes it
    // 5324.
    mylist<uint32_t>::iterator itPrevious = liAfter ? itNext : lpEntries->rbegin();
    if (liAfter) --itPrevious;
    liPosition = (itPrevious.elem ? **itPrevious : 0) + n->e->GetFullBinarySize() + liBetween;
  } else {
    // For the first block, liBetween covers everything from the BOF record on. INDEX is counted in
    // it still without the new entry, and the shift by 4 below makes up for that.
    liPosition = lpOwn->ciStreamOffset + liBetween;
  }
  if (liAfter)
    lpEntries->insert_before(itNext, new uint32_t(liPosition));
  else
    lpEntries->push_back(new uint32_t(liPosition));
  // INDEX lies before every other record with a stored position: all of them move.
  bool lbBehind = false;
  for (auto it = ciDialogOrWorksheetSubstreams.begin(); it != ciDialogOrWorksheetSubstreams.end(); ++it) {
    if (lbBehind) {
      (*it)->ciStreamOffset += 4;
      CWorksheetSubstream* lpWS = WorksheetOf((*it)->cpSubstream);
      if (lpWS) ShiftIndex(lpWS, (*it)->ciStreamOffset, 4);
    }
    if (*it == lpOwn) lbBehind = true;
  }
  // The sheet keeps its start, but ibXF and every entry, the new one included, lie behind INDEX
  // and move by 4.
  ShiftIndex(apWS, lpOwn->ciStreamOffset, 4);
  UpdateBoundSheetPositions();
  return VELKORERR_Success;
}

// ExtSST depends on where the strings lie, so it has to be computed again after anything in the
// globals moved. Without both records there is nothing to do.
void CXlsBinWorkbook::RecomputeExtSST() {
  if (!cpGlobalsSubstream || !cpGlobalsSubstream->GetSST() || !cpGlobalsSubstream->GetExtSST()) return;
  cpGlobalsSubstream->OnRecordModified(RecordType_ExtSST);
}

// Computes the INDEX positions from the records themselves: ibXF gets the position of DEFCOLWIDTH,
// and entry k that of the k-th DBCELL record. A sheet at 3000 with a DBCELL record at offset 700
// gives 3700. The number of entries is not changed here. aibCheckCount asserts that it matches,
// for callers that do not expect a difference.
void CXlsBinWorkbook::UpdateIndexOffsets(CWorksheetSubstream* apWS, unsigned aiSubstreamPosition,
                                         bool aibCheckCount) {
  VELKOR_ASSERT(apWS);
  if (!apWS) return;
  CIndex* lpIndex = dynamic_cast<CIndex*>(apWS->GetRecord(RecordType_Index, 0));
  VELKOR_ASSERT(lpIndex);
  if (!lpIndex) return;
  CSubstream::RecordAdvancedIterator itDefcolWidth = apWS->Find(RecordType_DefColWidth);
  VELKOR_ASSERT(itDefcolWidth != apWS->end());
  if (itDefcolWidth != apWS->end()) lpIndex->ibXF = aiSubstreamPosition + itDefcolWidth.GetOffset();
  mylist<uint32_t>* lpINTS = &lpIndex->rgibRgDBCell;
  unsigned dbCellCount = 0;
  auto itEntry = lpINTS->begin();
  for (CSubstream::RecordAdvancedIterator it = apWS->Find(RecordType_DBCell); it != apWS->end(); ++it) {
    dbCellCount++;
    if (itEntry != lpINTS->end()) {
      **itEntry = aiSubstreamPosition + it.GetOffset();
      ++itEntry;
    }
  }
  if (aibCheckCount) VELKOR_ASSERT(dbCellCount == lpINTS->count());
  // The positions count as known only when each DBCELL record has its entry and ibXF could be set.
  // Otherwise the next shift computes them again instead of adding to wrong values.
  ciIndexKnown[apWS] = dbCellCount == lpINTS->count() && itDefcolWidth != apWS->end();
}

// Pairs the k-th BoundSheet8 record with the k-th sheet of the list, by order alone, so both must
// be kept in the same order. It has to run after each change of a sheet's stream offset.
void CXlsBinWorkbook::UpdateBoundSheetPositions() {
  if (!cpGlobalsSubstream) return;
  if (!cibBoundSheetsKnown) {
    // Positions of the records are not needed here: the list is walked as it is.
    ciBoundSheets.clear();
    mylist<CRecord>* lpRecords = cpGlobalsSubstream->GetRecords();
    for (auto it = lpRecords->begin(); it != lpRecords->end(); ++it) {
      if (!*it || (*it)->GetRecordType() != RecordType_BoundSheet8) continue;
      // A record that is not of the class is kept as null instead of being skipped, so the ones
      // behind it stay paired with their own sheets.
      ciBoundSheets.push_back(dynamic_cast<CBoundSheet8*>(*it));
    }
    cibBoundSheetsKnown = true;
  }
  auto itEntry = ciDialogOrWorksheetSubstreams.begin();
  for (CBoundSheet8* lpBoundSheet8 : ciBoundSheets) {
    if (itEntry == ciDialogOrWorksheetSubstreams.end()) {
      VELKOR_ASSERT_FAILED("0");
      return;
    }
    VELKOR_ASSERT(lpBoundSheet8);
    if (lpBoundSheet8) lpBoundSheet8->lbPlyPos = (*itEntry)->ciStreamOffset;
    ++itEntry;
  }
}

// The new sheet goes in front of the others, directly behind the globals, and the report with its
// full size then moves the rest. With globals of 2000 bytes and a new sheet of 1500, the new one
// starts at 2000 and the former first moves from 2000 to 3500. The workbook owns the sheet
// returned.
CWorksheetSubstream* CXlsBinWorkbook::AddWorksheetSubstream() {
  SubStreamInfo_t* lpInfo = new SubStreamInfo_t();
  lpInfo->ciStreamOffset = cpGlobalsSubstream ? cpGlobalsSubstream->GetFullBinarySize() : 0;
  CWorksheetSubstream* lpWS = new CWorksheetSubstream();
  lpWS->CreateDefault();
  lpInfo->cpSubstream = lpWS;
  ciDialogOrWorksheetSubstreams.push_front(lpInfo);
  DropSheetBindings();
  OnWorksheetResized(lpWS, int(lpWS->GetFullBinarySize()), RecordType_BOF);
  return lpWS;
}

// Compares with the exact start of each sheet, the value that UpdateBoundSheetPositions stores in
// lbPlyPos. A position where a sheet of another kind starts gives null, as does one without a
// sheet.
CWorksheetSubstream* CXlsBinWorkbook::FindWorksheetSubstream(unsigned aiStreamPosition) {
  for (auto it = ciDialogOrWorksheetSubstreams.begin(); it != ciDialogOrWorksheetSubstreams.end(); ++it) {
    CSubstream* lpWorksheetSubstream = (*it)->cpSubstream;
    VELKOR_ASSERT(lpWorksheetSubstream);
    if ((*it)->ciStreamOffset == aiStreamPosition) return WorksheetOf(lpWorksheetSubstream);
  }
  return nullptr;
}

// Gives the number of the text in the SST, adding it only when it is new. Each call counts as one
// more use in cstTotal, while cstUnique grows only for a new text, so a caller should ask once per
// cell that refers to it. A null text is stored as an empty one.
VELKORERR CXlsBinWorkbook::AddSharedString(const char* aiszText, int aiEncFlag, uint32_t* aoIsst) {
  CSST* lpSST = cpGlobalsSubstream ? cpGlobalsSubstream->GetSST() : nullptr;
  CExtSST* lpExtSST = cpGlobalsSubstream ? cpGlobalsSubstream->GetExtSST() : nullptr;
  VELKOR_ASSERT(lpSST && lpExtSST);
  if (!lpSST || !lpExtSST) return VELKORERR_Failure;
  if (!aiszText) aiszText = "";
  uint32_t liIndex = 0;
  if (aiEncFlag == RGBUTF8_AUTO) {
    // Texts in UTF-8 are looked up by hash; the first string that reads back as the text wins.
    if (!cibSharedStringIndexBuilt) {
      // Filled at the first search. emplace does not replace an existing key, so of equal strings
      // at 2 and 7 the number 2 is kept, as the walk from the start in the other branch would
      // find.
      ciSharedStringIndex.clear();
      uint32_t i = 0;
      for (auto it = lpSST->ciStrings.begin(); it != lpSST->ciStrings.end(); ++it, ++i)
        ciSharedStringIndex.emplace((*it)->GetText(RGBUTF8_AUTO), i);
      cibSharedStringIndexBuilt = true;
    }
    ciSharedStringKey.assign(aiszText);
    auto found = ciSharedStringIndex.find(ciSharedStringKey);
    if (found != ciSharedStringIndex.end()) {
      lpSST->cstTotal++;
      if (aoIsst) *aoIsst = found->second;
      return VELKORERR_Success;
    }
    liIndex = lpSST->ciStrings.count();
  } else {
    // For other encodings each string is converted and compared in turn. When nothing matches,
    // liIndex has reached the number of strings, which is the number the new one will get.
    for (auto it = lpSST->ciStrings.begin(); it != lpSST->ciStrings.end(); ++it, ++liIndex) {
      if (strcmp((*it)->GetText(aiEncFlag), aiszText) == 0) {
        lpSST->cstTotal++;
        if (aoIsst) *aoIsst = liIndex;
        return VELKORERR_Success;
      }
    }
  }
  // Taken before the string is added, since the difference in the size of the whole SST record is
  // what moves the sheets behind it.
  const unsigned liBefore = lpSST->GetFullBinarySize();
  CXLUnicodeRichExtendedString* lpString = new CXLUnicodeRichExtendedString();
  lpString->SetText(aiszText, aiEncFlag);
  lpSST->ciStrings.push_back(lpString);
  // Strings added in another encoding are entered too, under their UTF-8 text, so a built index
  // stays complete. One not built yet will read them from the SST.
  if (cibSharedStringIndexBuilt) ciSharedStringIndex.emplace(lpString->GetText(RGBUTF8_AUTO), liIndex);
  lpSST->cstUnique++;
  lpSST->cstTotal++;
  if (aoIsst) *aoIsst = liIndex;
  OnGlobalsResized(int(lpSST->GetFullBinarySize()) - int(liBefore), RecordType_SST);

  // One index entry per dsst strings, at most 128 entries.
  const unsigned liDsst = std::max(8u, lpSST->cstUnique / 128 + 1);
  // Rounded up, so a last group that is not full has an entry as well. 1000 strings give 1000 /
  // 128 + 1 = 8 strings per entry and 125 entries; 2000 give 16 per entry and again 125. At 1023
  // strings the limit of 128 entries is just reached.
  const unsigned liEntries = (lpSST->cstUnique + liDsst - 1) / liDsst;
  const bool lbDsstChanged = lpExtSST->dsst != liDsst;
  lpExtSST->dsst = uint16_t(liDsst);
  int liChange = 0;
  // Entries are added or removed until the number fits, and each counts as 8 bytes in the record.
  // The zeros are placeholders until ExtSST is computed again.
  while (lpExtSST->rgISSTInf.count() < liEntries) {
    lpExtSST->rgISSTInf.push_back(new ISSTInf{0, 0, 0});
    liChange += 8;
  }
  while (lpExtSST->rgISSTInf.count() > liEntries) {
    delete lpExtSST->rgISSTInf.pop_back();
    liChange -= 8;
  }
  // Another number of entries changes the size of the globals, so the sheets move once more. When
  // only dsst changed, nothing moves but the entries stand for other strings and are computed
  // again. When neither changed, the report for the SST above has already renewed them.
  if (liChange)
    OnGlobalsResized(liChange, RecordType_ExtSST);
  else if (lbDsstChanged)
    cpGlobalsSubstream->OnRecordModified(RecordType_ExtSST);
  return VELKORERR_Success;
}

// ---------------------------------------------------------------------------------------------
// Streams

VELKORERR CXlsBinWorkbook::WriteSummaryInformation(CBuffer* apBuffer) {
  if (!cpSummaryInformationSet) return VELKORERR_Failure;
  return cpSummaryInformationSet->Write(apBuffer);
}

VELKORERR CXlsBinWorkbook::WriteDocumentSummaryInformation(CBuffer* apBuffer) {
  if (!cpDocumentSummaryInformationSet) return VELKORERR_Failure;
  return cpDocumentSummaryInformationSet->Write(apBuffer);
}

VELKORERR CXlsBinWorkbook::ParseSummaryInformation(CBuffer* apBuffer) {
  // ParseBuffer clears the member beforehand, so a set still present here is unexpected; it is
  // freed all the same.
  VELKOR_ASSERT(cpSummaryInformationSet == NULL);
  delete cpSummaryInformationSet;
  cpSummaryInformationSet = new CPropertySetStream(SummaryInformationIDToString);
  return cpSummaryInformationSet->Parse(apBuffer->GetBuffer(), apBuffer->GetUsefulLength());
}

VELKORERR CXlsBinWorkbook::ParseDocumentSummaryInformation(CBuffer* apBuffer) {
  VELKOR_ASSERT(cpDocumentSummaryInformationSet == NULL);
  delete cpDocumentSummaryInformationSet;
  cpDocumentSummaryInformationSet = new CPropertySetStream(DocumentSummaryInformationIDToString);
  return cpDocumentSummaryInformationSet->Parse(apBuffer->GetBuffer(), apBuffer->GetUsefulLength());
}

// Edits may only mark a DBCELL record as stale, and the marked ones are computed here in one pass
// before output. The workbook flag spares the walk when none is marked, so a second call in the
// same dump costs nothing.
void CXlsBinWorkbook::FlushDBCells() {
  if (!cibDBCellsStale) return;
  cibDBCellsStale = false;
  for (auto it = ciDialogOrWorksheetSubstreams.begin(); it != ciDialogOrWorksheetSubstreams.end(); ++it) {
    CWorksheetSubstream* lpWS = WorksheetOf((*it)->cpSubstream);
    if (!lpWS) continue;
    for (mylist<CRecord>::node* n = lpWS->GetRecords()->begin().elem; n; n = n->next) {
      if (!n->e || n->e->GetRecordType() != RecordType_DBCell) continue;
      CDBCell* lpDBCell = dynamic_cast<CDBCell*>(n->e);
      if (lpDBCell && lpDBCell->cibStale) CXlsBinCells::UpdateDBCell(this, lpWS, lpDBCell, n);
    }
  }
}

// Writes the globals and then the sheets in list order, the order on which the stored stream
// offsets rest. A workbook without sheets is a failure. Stale DBCELL records are updated before
// the sizes are added up.
VELKORERR CXlsBinWorkbook::WriteWorkbookStream(CBuffer* apBuffer) {
  if (!cpGlobalsSubstream) return VELKORERR_Failure;
  FlushDBCells();
  // One allocation for the whole stream rather than a step at every few records.
  uint64_t liTotal = uint64_t(apBuffer->GetUsefulLength()) + cpGlobalsSubstream->GetFullBinarySize();
  for (auto it = ciDialogOrWorksheetSubstreams.begin(); it != ciDialogOrWorksheetSubstreams.end(); ++it)
    liTotal += (*it)->cpSubstream->GetFullBinarySize();
  // The sum is kept in 64 bits so that it cannot wrap. A total beyond 32 bits is not reserved in
  // advance.
  if (liTotal > apBuffer->GetBufferLength() && liTotal <= UINT32_MAX) apBuffer->Reallocate(unsigned(liTotal), 0);
  unsigned liOffset = 0;
  if (cpGlobalsSubstream->Write(apBuffer, &liOffset) != 0) return VELKORERR_Failure;
  if (ciDialogOrWorksheetSubstreams.count() == 0) return VELKORERR_Failure;
  for (auto it = ciDialogOrWorksheetSubstreams.begin(); it != ciDialogOrWorksheetSubstreams.end(); ++it) {
    if ((*it)->cpSubstream->Write(apBuffer, &liOffset) != 0) return VELKORERR_Failure;
  }
  return VELKORERR_Success;
}

// Works in three steps: read all records, distribute them over substreams, then hand these to the
// workbook. Until the last step everything is held in local variables, so a failure leaves the
// members empty. It starts only from an empty workbook; ParseBuffer sees to that.
VELKORERR CXlsBinWorkbook::ParseWorkbookStream(CBuffer* apBuffer) {
  VELKOR_ASSERT(cpGlobalsSubstream == NULL);
  VELKOR_ASSERT(ciDialogOrWorksheetSubstreams.count() == 0);
  if (cpGlobalsSubstream || ciDialogOrWorksheetSubstreams.count() || !apBuffer) return VELKORERR_Failure;
  const unsigned char* lpData = apBuffer->GetBuffer();
  const unsigned liSize = apBuffer->GetUsefulLength();

  // Every record, in stream order with its position; the reading advances by the headers' lengths.
  struct ReadRecord {
    std::unique_ptr<CRecord> record;
    unsigned position;
  };
  std::vector<ReadRecord> lRecords;
  CRecordParser lParser;
  unsigned liPos = 0;
  while (true) {
    CRecord* lpRecord = nullptr;
    unsigned liLength = 0;
    // Result 0 is a record that was read. Any other result together with a record means that only
    // the payload could not be read. Without a record, 3 ends the reading normally, and other
    // values mean a header that makes no sense.
    const int liResult = lParser.Parse(lpData + liPos, liSize - liPos, &lpRecord, &liLength);
    if (liResult == 0) {
      lRecords.push_back(ReadRecord{std::unique_ptr<CRecord>(lpRecord), liPos});
      liPos += liLength;
      continue;
    }
    if (lpRecord) {
      // A payload its class cannot read (cut, or written otherwise by another program) is kept as
      // it stands, and the reading goes on after it: nothing behind it is lost.
      const uint16_t liType = lpRecord->GetRecordType();
      // Bytes 2 and 3 of a record's header hold the length of its payload. It is taken from the
      // stream because the failed reading may not have set liLength.
      const unsigned liPayload = biff::U16(lpData + liPos + 2);
      delete lpRecord;
      LogSystem("CWorkbook::Parse record type %d at stream position %u kept unread", liType, liPos);
      CUnknownRecord* lpRaw = new CUnknownRecord(liType);
      lpRaw->Parse(lpData + liPos + CRecord::HeaderSize, liPayload);
      lRecords.push_back(ReadRecord{std::unique_ptr<CRecord>(lpRaw), liPos});
      liPos += CRecord::HeaderSize + liPayload;
      continue;
    }
    if (liResult == 3) break;
    // A header that cannot be right: what follows cannot be trusted, and nothing is kept.
    LogSystem("CWorkbook::Parse malformed record at stream position %u", liPos);
    return VELKORERR_Failure;
  }

  // Distribution by BOF and EOF.
  std::unique_ptr<CGlobalsSubstream> lpGlobals;
  std::vector<std::unique_ptr<SubStreamInfo_t>> lEntries;
  CSubstream* lpCurrentOpenSubstream = nullptr;
  unsigned liNested = 0;
  // Logs the reason and returns failure, so that each check below is a single statement.
  auto fail = [](const char* aiszWhy, unsigned aiPosition) {
    LogSystem("CWorkbook::Parse %s at stream position %u", aiszWhy, aiPosition);
    return VELKORERR_Failure;
  };
  // A BOF record opens a substream and the matching EOF closes it; the records between are
  // appended to the open one. release() passes each record from the list to its substream.
  for (ReadRecord& r : lRecords) {
    const uint16_t liType = r.record->GetRecordType();
    if (liType == RecordType_BOF) {
      CBOF* lpBOF = dynamic_cast<CBOF*>(r.record.get());
      if (!lpBOF) return fail("unreadable BOF", r.position);
      const uint16_t dt = lpBOF->dt;
      if (lpCurrentOpenSubstream) {
        // Only a chart may sit inside a sheet (an embedded chart); it stays with its sheet's records.
        if (dt != kSubstreamChart || liNested >= 8) return fail("unexpected BOF inside a substream", r.position);
        liNested++;
        lpCurrentOpenSubstream->Append(r.record.release());
        continue;
      }
      if (dt == kSubstreamGlobals) {
        if (lpGlobals) return fail("second workbook globals substream", r.position);
        lpGlobals.reset(new CGlobalsSubstream());
        lpCurrentOpenSubstream = lpGlobals.get();
      } else {
        // BoundSheet8 records and stream offsets assume the globals in front, so a sheet may not
        // come before them.
        if (!lpGlobals) return fail("sheet before the workbook globals", r.position);
        SubStreamInfo_t* lpInfo = new SubStreamInfo_t();
        // The offset is the position found in the file, not a sum of record sizes.
        lpInfo->ciStreamOffset = r.position;
        if (dt == kSubstreamWorksheet)
          lpInfo->cpSubstream = new CWorksheetSubstream();
        else
          lpInfo->cpSubstream = new COpaqueSubstream(dt);
        lEntries.emplace_back(lpInfo);
        lpCurrentOpenSubstream = lpInfo->cpSubstream;
      }
      lpCurrentOpenSubstream->Append(r.record.release());
      continue;
    }
    if (!lpCurrentOpenSubstream) continue;  // outside every substream: dropped
    CSubstream* lpSubstream = lpCurrentOpenSubstream;
    VELKORERR err = VELKORERR(lpSubstream->Append(r.record.release()));
    VELKOR_ASSERT(err == VELKORERR_Success);
    if (liType == RecordType_EOF) {
      // An EOF closes the innermost BOF. For a sheet with one chart inside, the first EOF takes
      // liNested from 1 to 0 and the second closes the sheet. CheckABNF runs at that point, when
      // the substream is complete.
      if (liNested) {
        liNested--;
      } else {
        lpCurrentOpenSubstream = nullptr;
        lpSubstream->CheckABNF();
      }
    }
  }
  if (lpCurrentOpenSubstream) return fail("stream ends inside a substream", liSize);
  if (!lpGlobals) {
    VELKOR_ASSERT_FAILED("cpGlobalsSubstream");
    return fail("no workbook globals substream", 0);
  }
  // The numbers must agree because sheets and BoundSheet8 records are matched by order alone in
  // UpdateBoundSheetPositions.
  unsigned liBoundSheets = 0;
  for (auto it = lpGlobals->Find(RecordType_BoundSheet8); it != lpGlobals->end(); ++it) liBoundSheets++;
  if (liBoundSheets != lEntries.size()) return fail("sheet count differs from the BOUNDSHEET8 count", liSize);
  // A missing Window1 or WriteAccess record is only asserted; the file is still accepted.
  VELKOR_ASSERT_TEXT(lpGlobals->GetRecord(RecordType_Window1, 0), "cpWindow1");
  VELKOR_ASSERT_TEXT(lpGlobals->GetRecord(RecordType_WriteAccess, 0), "cpWriteAccess");

  cpGlobalsSubstream = lpGlobals.release();
  for (auto& lpEntry : lEntries) ciDialogOrWorksheetSubstreams.push_back(lpEntry.release());
  return VELKORERR_Success;
}

VELKORERR CXlsBinWorkbook::ParseBuffer(CBuffer* apBuffer) {
  // The content read replaces the current one only when the whole file was read.
  CPropertySetStream* lpOldSummary = cpSummaryInformationSet;
  CPropertySetStream* lpOldDocSummary = cpDocumentSummaryInformationSet;
  CGlobalsSubstream* lpOldGlobals = cpGlobalsSubstream;
  mylist<SubStreamInfo_t> lOldEntries;
  while (SubStreamInfo_t* e = ciDialogOrWorksheetSubstreams.pop_front()) lOldEntries.push_back(e);
  // The parse methods expect empty members, so the current content is set aside in local variables
  // and the members are cleared.
  cpSummaryInformationSet = nullptr;
  cpDocumentSummaryInformationSet = nullptr;
  cpGlobalsSubstream = nullptr;

  VELKORERR lResult = VELKORERR_Success;
  CCompoundFile* lpFile = new CCompoundFile();
  const VELKORERR lOpen = apBuffer ? lpFile->Open(apBuffer, "rb") : VELKORERR_Failure;
  if (lOpen != VELKORERR_Success) {
    LogSystem("CWorkbook::Parse Error opening compound file");
    lResult = lOpen;
  } else {
    struct Step {
      const char* path;
      const char* name;
      VELKORERR (CXlsBinWorkbook::*parse)(CBuffer*);
      // The property sets are optional in a workbook file (some writers leave them out): a new
      // workbook's stand in for them.
      CPropertySetStream* CXlsBinWorkbook::*member;
      VELKORERR (CXlsBinWorkbook::*init)();
      IDToStringFunction names;
    };
    // The Workbook stream comes first and has no member or init, which marks it as required. The
    // two property sets name both, so that a default can take their place.
    const Step kSteps[] = {
        {"/Workbook", "Workbook", &CXlsBinWorkbook::ParseWorkbookStream, nullptr, nullptr, nullptr},
        {SUMMARYINFORMATION_STREAM_PATH, "SummaryInformation", &CXlsBinWorkbook::ParseSummaryInformation,
         &CXlsBinWorkbook::cpSummaryInformationSet, &CXlsBinWorkbook::InitSummaryInformation,
         SummaryInformationIDToString},
        {DOCUMENTSUMMARYINFORMATION_STREAM_PATH, "DocumentSummaryInformation",
         &CXlsBinWorkbook::ParseDocumentSummaryInformation, &CXlsBinWorkbook::cpDocumentSummaryInformationSet,
         &CXlsBinWorkbook::InitDocumentSummaryInformation, DocumentSummaryInformationIDToString},
    };
    for (const Step& s : kSteps) {
      CBuffer* lpStream = nullptr;
      if (lpFile->ReadStream(s.path, &lpStream) != VELKORERR_Success || !lpStream) {
        delete lpStream;
        LogSystem("CWorkbook::Parse Error Cannot find %s stream inside compound file", s.name);
        // Only a missing stream is replaced by a default. A property stream that is there but
        // cannot be parsed makes the whole reading fail.
        if (s.member) {
          this->*s.member = new CPropertySetStream(s.names);
          (this->*s.init)();
          continue;
        }
        lResult = VELKORERR_Failure;
        break;
      }
      const VELKORERR lParsed = (this->*s.parse)(lpStream);
      delete lpStream;
      if (lParsed != VELKORERR_Success) {
        LogSystem("CWorkbook::Parse %s Parse Error", s.name);
        lResult = VELKORERR_Failure;
        break;
      }
    }
    const VELKORERR lClose = lpFile->Close();
    // An error on closing counts only when nothing failed before, so the first error is the one
    // returned.
    if (lResult == VELKORERR_Success) lResult = lClose;
  }
  delete lpFile;

  if (lResult != VELKORERR_Success) {
    // Frees whatever was read so far and leaves the members empty, so the former content can go
    // back in. The indexes are dropped with it and built again from the restored sheets when next
    // needed.
    DeleteContent();
    cpSummaryInformationSet = lpOldSummary;
    cpDocumentSummaryInformationSet = lpOldDocSummary;
    cpGlobalsSubstream = lpOldGlobals;
    while (SubStreamInfo_t* e = lOldEntries.pop_front()) ciDialogOrWorksheetSubstreams.push_back(e);
    return lResult;
  }
  // Has to come before the old sheets are deleted, as the indexes are keyed by them.
  DropIndexes();
  lOldEntries.deleteAll();
  delete lpOldGlobals;
  delete lpOldSummary;
  delete lpOldDocSummary;
  return lResult;
}

// Writes the workbook in one of three formats: the compound file itself, or a readable dump as XML
// or hex. DBCELL records are updated first, so that the dumps show the same records as the file.
VELKORERR CXlsBinWorkbook::DumpToBuffer(CBuffer* apBuffer, libOrvo_FileFormat aiFormat, int aiFlags) {
  if (!apBuffer) return VELKORERR_Failure;
  FlushDBCells();
  const unsigned liFlags = unsigned(aiFlags);
  if (aiFormat == libOrvo_XlsBinary) {
    CCompoundFile* lpFile = new CCompoundFile();
    VELKORERR lResult = lpFile->Open(apBuffer, "wb");
    if (lResult != VELKORERR_Success) {
      LogSystem("CWorkbook::Dump Error opening compound file");
      delete lpFile;
      return lResult;
    }
    struct Step {
      const char* path;
      VELKORERR (CXlsBinWorkbook::*write)(CBuffer*);
      const char* dumpError;
      const char* writeError;
      bool pad;
    };
    const Step kSteps[] = {
        {"/Workbook", &CXlsBinWorkbook::WriteWorkbookStream, "Dump Workbook Error, cannot continue",
         "CompoundFile Write Workbook Error, cannot continue", true},
        {SUMMARYINFORMATION_STREAM_PATH, &CXlsBinWorkbook::WriteSummaryInformation,
         "Dump SummaryInformation Error, cannot continue", "CompoundFile Write SummaryInformation Error, cannot continue",
         false},
        {DOCUMENTSUMMARYINFORMATION_STREAM_PATH, &CXlsBinWorkbook::WriteDocumentSummaryInformation,
         "Dump DocumentSummaryInformation Error, cannot continue",
         "CompoundFile Write DocumentSummaryInformation Error, cannot continue", false},
    };
    for (const Step& s : kSteps) {
      // Each stream is built completely in memory before it goes into the compound file, so an
      // error while building it leaves no partial stream there.
      CBuffer* lpStream = new CBuffer(0);
      lResult = (this->*s.write)(lpStream);
      if (lResult != VELKORERR_Success) {
        Console(s.dumpError);
        delete lpStream;
        break;
      }
      const unsigned liLength = lpStream->GetUsefulLength();
      // Only the Workbook stream needs this, as the property streams are padded by PadToSize. A
      // stream of 3000 bytes gets 1096 zero bytes, written explicitly here after the last record.
      if (s.pad && liLength < kMinWorkbookStreamSize) {
        lpStream->Reallocate(kMinWorkbookStreamSize, kMinWorkbookStreamSize);
        memset(lpStream->GetBuffer() + liLength, 0, kMinWorkbookStreamSize - liLength);
        lpStream->SetUsefulLength(kMinWorkbookStreamSize);
      }
      lResult = lpFile->WriteStream(s.path, lpStream);
      delete lpStream;
      if (lResult != VELKORERR_Success) {
        Console(s.writeError);
        break;
      }
    }
    // The file is closed after a failed step too. The error of that step is returned, and that of
    // closing only when all steps went well.
    const VELKORERR lClose = lpFile->Close();
    delete lpFile;
    return lResult != VELKORERR_Success ? lResult : lClose;
  }

  if (aiFormat == libOrvo_XlsBinaryXmlDump) {
    CXmlDocument* lpDoc = new CXmlDocument();
    lpDoc->version("1.0");
    lpDoc->encoding("utf-8");
    CXmlElement* lpRoot = lpDoc->createElement("CompoundFile");
    lpDoc->documentElement(lpRoot);
    CXmlElement* lpSummary = lpDoc->createElement("SummaryInformation");
    lpRoot->appendChild(lpSummary);
    if (cpSummaryInformationSet) cpSummaryInformationSet->DumpXml(lpSummary, aiFlags);
    CXmlElement* lpDocSummary = lpDoc->createElement("DocumentSummaryInformation");
    lpRoot->appendChild(lpDocSummary);
    if (cpDocumentSummaryInformationSet) cpDocumentSummaryInformationSet->DumpXml(lpDocSummary, aiFlags);
    CXmlElement* lpStream = lpDoc->createElement("WorkbookStream");
    lpRoot->appendChild(lpStream);
    // The globals are dumped with position 0, the sheets with their stream offsets, so the
    // positions shown are those in the Workbook stream.
    if (cpGlobalsSubstream) {
      CXmlElement* lpGlobals = lpDoc->createElement("GlobalsSubstream");
      lpStream->appendChild(lpGlobals);
      cpGlobalsSubstream->DumpXml(lpGlobals, 0, liFlags);
    }
    for (auto it = ciDialogOrWorksheetSubstreams.begin(); it != ciDialogOrWorksheetSubstreams.end(); ++it) {
      // A sheet of another kind, such as a chart sheet, appears under the plain name "Substream".
      const bool lbWorksheet = WorksheetOf((*it)->cpSubstream) != nullptr;
      CXmlElement* lpSub = lpDoc->createElement(lbWorksheet ? "WorksheetSubstream" : "Substream");
      lpStream->appendChild(lpSub);
      (*it)->cpSubstream->DumpXml(lpSub, (*it)->ciStreamOffset, liFlags);
    }
    const VELKORERR lResult = lpDoc->dump(apBuffer, false, 0);
    delete lpDoc;
    return lResult;
  }

  if (aiFormat == libOrvo_XlsBinaryHexDump) {
    apBuffer->AppendString("--SummaryInformationSet--:\n", true, biff::kGrowStep);
    if (cpSummaryInformationSet) cpSummaryInformationSet->DumpHex(apBuffer, aiFlags);
    apBuffer->AppendString("--DocumentSummaryInformationSet--:\n", true, biff::kGrowStep);
    if (cpDocumentSummaryInformationSet) cpDocumentSummaryInformationSet->DumpHex(apBuffer, aiFlags);
    apBuffer->AppendString("--WorkbookStream--:\n", true, biff::kGrowStep);
    if (cpGlobalsSubstream) {
      apBuffer->AppendString("  GlobalsSubstream:\n", true, biff::kGrowStep);
      cpGlobalsSubstream->DumpHex(apBuffer, 0, liFlags);
    }
    // Follows the same order and uses the same positions as the XML dump, so the two can be
    // compared record by record.
    for (auto it = ciDialogOrWorksheetSubstreams.begin(); it != ciDialogOrWorksheetSubstreams.end(); ++it) {
      const bool lbWorksheet = WorksheetOf((*it)->cpSubstream) != nullptr;
      apBuffer->AppendString(lbWorksheet ? "  WorksheetSubstream:\n" : "  Substream:\n", true, biff::kGrowStep);
      (*it)->cpSubstream->DumpHex(apBuffer, (*it)->ciStreamOffset, liFlags);
    }
    return VELKORERR_Success;
  }

  VELKOR_ASSERT_FAILED("0");
  return VELKORERR_Failure;
}
