// One substream of a BIFF8 workbook stream (BOF ... EOF): its records in stream order, owned, and the
// grammar they should follow. Offsets are never stored: an iterator sums the sizes of the records
// before its position, so an edit anywhere cannot leave a stale offset behind.
#pragma once

#include "CABNFDefinition.h"
#include "CRecord.h"
#include "mylist.h"

#include <unordered_map>

class CWorksheetSubstream;

class CSubstream {
 public:
  class RecordAdvancedIterator {
    friend class CSubstream;

   public:
    RecordAdvancedIterator() : cpSourceList(nullptr), ciPosition(), ciOffset(0), ciFilter(0) {}
    virtual ~RecordAdvancedIterator() {}

    // Only records of this type are stood on (0: every record); the position does not change.
    void SetFilter(uint16_t aType) { ciFilter = aType; }
    // The first record of the filter type, with its offset.
    void First();
    RecordAdvancedIterator& Next();
    RecordAdvancedIterator& Previous();
    RecordAdvancedIterator& operator++() { return Next(); }
    RecordAdvancedIterator& operator--() { return Previous(); }
    // Null at the end.
    CRecord* operator*() const { return *ciPosition; }
    // Positions only: any two iterators at the end are equal.
    bool operator==(const RecordAdvancedIterator& other) const { return ciPosition == other.ciPosition; }
    bool operator!=(const RecordAdvancedIterator& other) const { return ciPosition != other.ciPosition; }
    // The sizes of every record before the current one, from the start of the substream.
    unsigned GetOffset() const { return ciOffset; }
    uint16_t GetFilter() const { return ciFilter; }
    // Whether a substream made it (a default-constructed iterator walks nothing).
    bool IsBound() const { return cpSourceList != nullptr; }
    // The list node of the current record (null at the end).
    mylist<CRecord>::node* GetNode() const { return ciPosition.elem; }

   private:
    bool Matches() const;

    mylist<CRecord>* cpSourceList;
    mylist<CRecord>::iterator ciPosition;
    unsigned ciOffset;
    uint16_t ciFilter;
  };

  CSubstream();
  CSubstream(const CSubstream&) = delete;
  CSubstream& operator=(const CSubstream&) = delete;
  virtual ~CSubstream();
  // The substream owns the record from then on. At the end position the record is appended.
  virtual int InsertAfter(RecordAdvancedIterator aPosition, CRecord* apRecord);
  // Right before the record at the position (at the end position the record is appended).
  int InsertBefore(RecordAdvancedIterator aPosition, CRecord* apRecord);
  // Deletes the record; the iterator moves to the record before it (after it when it was the first,
  // the end when none is left); its offset is not changed.
  virtual int Erase(RecordAdvancedIterator& aPosition);
  virtual unsigned GetFullBinarySize();
  // Writes every record in order; the full size of each is added to *aoOffset when given. 1 when a
  // record is larger than a record of the workbook stream may be (nothing more is written then).
  virtual int Write(CBuffer* apBuffer, unsigned* aoOffset);
  // Bit 0 of flags: each record's element gets "BinOffset" (base offset + its offset).
  virtual void DumpXml(CXmlElement* apParent, unsigned aiBaseOffset, unsigned aiFlags);
  // One line per record; bit 0 of flags: "@%06u " with base offset + its offset.
  virtual void DumpHex(CBuffer* apOut, unsigned aiBaseOffset, unsigned aiFlags);
  virtual int Append(CRecord* apRecord);
  // Changes at every insertion, removal or swap of a record, and differs between substreams that
  // were ever edited: what was found by walking the list holds while it stays the same.
  uint64_t EditStamp() const { return ciEditStamp; }
  // Puts the record in the node of this substream's list and hands the one it held back.
  CRecord* Swap(mylist<CRecord>::node* apNode, CRecord* apRecord);
  virtual bool CheckABNF();
  // This substream as a worksheet, null for any other kind (edits ask at every record).
  virtual CWorksheetSubstream* AsWorksheet() { return nullptr; }

  // On the first record of the type (of all for 0), filtering on it; end() when there is none.
  RecordAdvancedIterator Find(uint16_t aType);
  RecordAdvancedIterator end();
  // On the record of that node of this substream's list, with no filter. Its offset is not known
  // (0): good for edits, not for positions.
  RecordAdvancedIterator At(mylist<CRecord>::node* apNode);
  // The n-th record (0-based) of the type (among all records for 0), or null. The first of each
  // type is kept until a record of that type is inserted or erased: edits ask for INDEX,
  // DIMENSIONS or SST at every step.
  CRecord* GetRecord(uint16_t aType, unsigned n);
  bool Owns(RecordAdvancedIterator aPosition);
  unsigned GetRecordCount() { return ciRecords.count(); }
  mylist<CRecord>* GetRecords() { return &ciRecords; }

 protected:
  mylist<CRecord> ciRecords;
  CABNFDefinition* cpABNF;

 private:
  void NoteEdit(CRecord* apRecord);
  // Type -> first record of that type (null: none), for the types asked for so far.
  std::unordered_map<uint16_t, CRecord*> ciFirstOfType;
  uint64_t ciEditStamp = 0;
};

// A substream kept as read: a chart, macro or module sheet, or any other kind the library does not
// build, so that the sheets after it stay paired with their BOUNDSHEET8 records.
class COpaqueSubstream : public CSubstream {
 public:
  explicit COpaqueSubstream(uint16_t aiSubstreamType) : ciSubstreamType(aiSubstreamType) {}
  // No grammar to check its records against.
  bool CheckABNF() override { return true; }
  // The dt of its BOF.
  uint16_t GetSubstreamType() const { return ciSubstreamType; }

 private:
  uint16_t ciSubstreamType;
};
