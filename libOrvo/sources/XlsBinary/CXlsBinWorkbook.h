// The binary XLS workbook: the records of a BIFF8 workbook stream split into the workbook-globals
// substream and one substream per sheet, and the SummaryInformation and DocumentSummaryInformation
// property-set streams. Every record edit goes through the workbook, which repairs at once every
// stream position stored in records (BOUNDSHEET8, INDEX, EXTSST), so writing only serialises.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "CBuffer.h"
#include "CGlobalsSubstream.h"
#include "CPropertySetStream.h"
#include "CWorkbook.h"
#include "CWorksheetSubstream.h"
#include "VelkorLog.h"
#include "libOrvo.h"
#include "mylist.h"

class CXlsBinRowIndex;
class CRRTabId;

class CXlsBinWorkbook : public CWorkbook {
 public:
  // One substream after the globals: a CWorksheetSubstream, or a COpaqueSubstream for a sheet of
  // another kind read from a file.
  struct SubStreamInfo_t {
    SubStreamInfo_t() : cpSubstream(nullptr), ciStreamOffset(0) {}
    SubStreamInfo_t(const SubStreamInfo_t&) = delete;
    SubStreamInfo_t& operator=(const SubStreamInfo_t&) = delete;
    virtual ~SubStreamInfo_t() { delete cpSubstream; }

    CSubstream* cpSubstream;
    // Position of the substream's BOF from the start of the workbook stream.
    uint32_t ciStreamOffset;
  };

  // One sheet "Feuil1" and both property sets with their default properties.
  CXlsBinWorkbook();
  CXlsBinWorkbook(const CXlsBinWorkbook&) = delete;
  CXlsBinWorkbook& operator=(const CXlsBinWorkbook&) = delete;
  ~CXlsBinWorkbook() override;

  // 0: a compound file with the three streams; 50: an XML dump; 51: a text dump with every record's
  // bytes. flags (50, 51): bit 0 shows stream positions.
  VELKORERR DumpToBuffer(CBuffer* apBuffer, libOrvo_FileFormat aiFormat, int aiFlags) override;
  // Replaces the content by the file's; on failure the workbook keeps what it held.
  VELKORERR ParseBuffer(CBuffer* apBuffer) override;
  bool SupportsFormat(libOrvo_FileFormat aiFormat) override;

  // Author (4) and LastAuthor (8) of the SummaryInformation; texts in UTF-8 (RGBUTF8_AUTO only).
  VELKORERR SetAuthor(const char* aiszText, int aiEncFlag) override;
  VELKORERR SetLastAuthor(const char* aiszText, int aiEncFlag) override;
  const char* GetAuthor(int aiEncFlag) override;
  const char* GetLastAuthor(int aiEncFlag) override;

  virtual void UpdateBoundSheetPositions();
  virtual void UpdateIndexOffsets(CWorksheetSubstream* apWS, unsigned aiSubstreamPosition, bool aibCheckCount);
  virtual VELKORERR ParseSummaryInformation(CBuffer* apBuffer);
  virtual VELKORERR WriteSummaryInformation(CBuffer* apBuffer);
  virtual VELKORERR ParseDocumentSummaryInformation(CBuffer* apBuffer);
  virtual VELKORERR WriteDocumentSummaryInformation(CBuffer* apBuffer);
  // Builds the substreams from a workbook stream; the workbook must hold none. Nothing is kept when
  // the stream is malformed or ends before its last substream (1).
  virtual VELKORERR ParseWorkbookStream(CBuffer* apBuffer);
  // Appends the workbook stream, without padding. 1 when there is nothing to write, no sheet, or a
  // record too large for the format.
  virtual VELKORERR WriteWorkbookStream(CBuffer* apBuffer);
  // Element index (sheet order) of the DocParts vector.
  virtual VELKORERR SetDocPartName(unsigned aiIndex, const char* aiszText, int aiEncFlag);
  virtual VELKORERR InitSummaryInformation();
  virtual VELKORERR InitDocumentSummaryInformation();

  // Record edits. Each returns 1 when the iterator walks no substream of the workbook.
  virtual VELKORERR InsertRecordAfter(CSubstream::RecordAdvancedIterator aiIt, CRecord* apRecord);
  virtual VELKORERR InsertRecordBefore(CSubstream::RecordAdvancedIterator aiIt, CRecord* apRecord);
  virtual VELKORERR EraseRecord(CSubstream::RecordAdvancedIterator& aioIt);
  virtual VELKORERR ReplaceRecord(CSubstream::RecordAdvancedIterator& aioIt, CRecord* apRecord);
  // A cell record of a sheet changed for another of the same columns in its node (the old one is
  // deleted): what follows moves by the size difference, DIMENSIONS stays. Same result as inserting
  // the new record after the old one and erasing the old one, with one position update.
  VELKORERR ReplaceCellRecordInPlace(CWorksheetSubstream* apWS, mylist<CRecord>::node* apNode, CCellRecord* apRecord);
  // After the globals substream grew or shrank by aiOffset bytes through a record of that type.
  virtual VELKORERR OnGlobalsResized(int aiOffset, uint16_t aiModifiedRecordType);
  // The same for a worksheet substream; 0 bytes only lets it recompute INDEX and DIMENSIONS.
  virtual VELKORERR OnWorksheetResized(CWorksheetSubstream* apWS, int aiOffset, uint16_t aiModifiedRecordType);
  virtual VELKORERR OnDocumentSummaryPropertyResized(unsigned aiSetIndex, int aiChange, CProperty* apProperty);
  virtual VELKORERR OnSummaryPropertyResized(unsigned aiSetIndex, int aiChange, CProperty* apProperty);
  // A default worksheet substream put first.
  virtual CWorksheetSubstream* AddWorksheetSubstream();
  CWorksheetSubstream* FindWorksheetSubstream(unsigned aiStreamPosition);

  // Gives a cell text its shared string: the index of the string that reads back as the text (in
  // aiEncFlag's encoding), appended when there is none; the SST, EXTSST and every position follow.
  VELKORERR AddSharedString(const char* aiszText, int aiEncFlag, uint32_t* aoIsst);

  // Where the ROW records of a sheet are (built on first use, dropped when the content changes).
  CXlsBinRowIndex* GetRowIndex(CWorksheetSubstream* apWS);
  // Set while the row code inserts ROW records it enters in the index itself.
  void SetRowIndexKept(bool aibKept) { cibRowIndexKept = aibKept; }
  // What a sheet facade's tab id leads to, kept until a sheet is added or the content replaced.
  struct SheetBinding {
    uint16_t ciTabIndex;
    CBoundSheet8* cpBoundSheet8;
    CWorksheetSubstream* cpWorksheetSubstream;
    CWindow1* cpWindow1;
  };
  std::map<unsigned, SheetBinding>& GetSheetBindings() { return ciSheetBindings; }
  // The globals' RRTABID (null when none), kept as long as the sheet bindings.
  CRRTabId* GetRRTabId();
  // Set while the cell code erases records whose columns other records cover from then on.
  void SetCoverageKept(bool aibKept) { cibCoverageKept = aibKept; }
  // OnWorksheetResized for a ROW, cell or DBCELL record of that node that changed in place: only
  // what lies after it moves.
  VELKORERR OnWorksheetNodeResized(CWorksheetSubstream* apWS, int aiOffset, mylist<CRecord>::node* apNode);

  // The cell records of one row as last listed: every cell call lists its row several times.
  struct RowCells {
    CWorksheetSubstream* cpWS = nullptr;
    mylist<CRecord>::node* cpRowNode = nullptr;
    uint64_t ciStamp = 0;
    // In a sheet laid out here: the record after which the row's cells begin.
    mylist<CRecord>::node* cpLaidOutBefore = nullptr;
    std::vector<mylist<CRecord>::node*> ciNodes;
    bool Holds(CWorksheetSubstream* apWS, mylist<CRecord>::node* apRowNode) const {
      return apWS && cpWS == apWS && cpRowNode == apRowNode && ciStamp == apWS->EditStamp();
    }
  };
  RowCells& GetRowCells() { return ciRowCells; }

  // A DBCELL was marked stale; FlushDBCells recomputes it.
  void OnDBCellStale() { cibDBCellsStale = true; }
  // Recomputes every DBCELL marked stale (and repairs the positions behind any that changed size).
  void FlushDBCells();

  // Gives the DBCELL of that node, just inserted as the end of a new row block, its INDEX entry, and
  // moves every position behind the grown INDEX.
  VELKORERR AddIndexEntry(CWorksheetSubstream* apWS, mylist<CRecord>::node* apDBCellNode);
  // The shared string of that index (null when none), without walking the table.
  CXLUnicodeRichExtendedString* SharedString(uint32_t aiIsst);

  CGlobalsSubstream* GetGlobalsSubstream() { return cpGlobalsSubstream; }
  mylist<SubStreamInfo_t>* GetSubstreams() { return &ciDialogOrWorksheetSubstreams; }
  CPropertySetStream* GetSummaryInformation() { return cpSummaryInformationSet; }
  CPropertySetStream* GetDocumentSummaryInformation() { return cpDocumentSummaryInformationSet; }

 protected:
  CPropertySetStream* cpSummaryInformationSet;
  CPropertySetStream* cpDocumentSummaryInformationSet;
  CGlobalsSubstream* cpGlobalsSubstream;
  mylist<SubStreamInfo_t> ciDialogOrWorksheetSubstreams;

 private:
  VELKORERR SetSummaryText(uint32_t aiId, const char* aiszText, int aiEncFlag);
  const char* GetSummaryText(uint32_t aiId, int aiEncFlag);
  // The substream walked by the iterator (null when none) and, for a sheet, its entry.
  CSubstream* OwnerOf(const CSubstream::RecordAdvancedIterator& aiIt, SubStreamInfo_t** aoEntry);
  VELKORERR OnOwnerResized(CSubstream* apOwner, int aiOffset, uint16_t aiModifiedRecordType);
  // Moves the entries behind apSubstream and rewrites BOUNDSHEET8 and INDEX positions.
  void ShiftAfter(CSubstream* apSubstream, int aiOffset);
  void RecomputeExtSST();
  void DeleteContent();
  void DropIndexes();
  // A ROW record went in or out of the substream behind the index's back.
  void OnRowRecordEdited(CSubstream* apOwner, CRecord* apRecord);

  // Moves what lies behind apWS, and in apWS the DBCELL positions after the node.
  void ShiftAfterNode(CWorksheetSubstream* apWS, int aiOffset, mylist<CRecord>::node* apNode);
  // Sets the edit hints for the next OnWorksheetResized.
  void HintEdit(mylist<CRecord>::node* apNode, CRecord* apGrown, bool aibSummaryKnown);

  // Moves a sheet's INDEX positions by the change when they are known right, else recomputes them.
  void ShiftIndex(CWorksheetSubstream* apWS, unsigned aiSubstreamPosition, int aiOffset);

  std::map<CWorksheetSubstream*, CXlsBinRowIndex*> ciRowIndexes;
  RowCells ciRowCells;
  std::map<unsigned, SheetBinding> ciSheetBindings;
  CRRTabId* cpRRTabId = nullptr;
  // The BOUNDSHEET8 records in globals order, so that stream positions are written without a walk.
  std::vector<CBoundSheet8*> ciBoundSheets;
  bool cibBoundSheetsKnown = false;
  void DropSheetBindings() {
    ciSheetBindings.clear();
    cpRRTabId = nullptr;
    ciBoundSheets.clear();
    cibBoundSheetsKnown = false;
  }
  // Sheets whose INDEX positions were computed whole since they were made or read.
  std::map<CWorksheetSubstream*, bool> ciIndexKnown;
  bool cibCoverageKept = false;
  bool cibDBCellsStale = false;
  // Where the edit reported next took place, and by which record INDEX and DIMENSIONS only widen.
  mylist<CRecord>::node* cpEditNode = nullptr;
  CRecord* cpGrownRecord = nullptr;
  bool cibSummaryHint = false;
  bool cibRowIndexKept;
  // Index of each shared string by its UTF-8 text, filled once from the SST then kept in step.
  std::unordered_map<std::string, uint32_t> ciSharedStringIndex;
  // The text looked up, kept so that its buffer is reused from one lookup to the next.
  std::string ciSharedStringKey;
  bool cibSharedStringIndexBuilt;
  // The shared strings in table order, rebuilt whenever the table no longer has as many.
  std::vector<CXLUnicodeRichExtendedString*> ciSharedStrings;
};
