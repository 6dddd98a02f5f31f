/*
 * Keeps an ordered list of records, which it owns, and finds, edits, measures, writes and dumps
 * them. The iterator walks the list under a type filter and tracks a byte offset by adding the
 * full sizes of the records it passes. The editing methods go through NoteEdit, which takes a new
 * stamp and drops the cached first record of the type concerned. GetRecord relies on that cache,
 * so code that changes the list must call NoteEdit too.
 */
#include "CSubstream.h"

#include <atomic>

#include "CSST.h"

// ---------------------------------------------------------------------------------------------
bool CSubstream::RecordAdvancedIterator::Matches() const {
  // Needs a position on a node; the walks test elem before calling. Filter 0 accepts any record.
  CRecord* r = *ciPosition;
  return ciFilter == 0 || (r && r->GetRecordType() == ciFilter);
}

void CSubstream::RecordAdvancedIterator::First() {
  ciPosition = cpSourceList ? cpSourceList->begin() : mylist<CRecord>::iterator();
  ciOffset = 0;
  while (ciPosition.elem && !Matches()) {
    // Skipped records count too: if records of 10 and 20 bytes precede the match, its offset is
    // 30.
    ciOffset += (*ciPosition)->GetFullBinarySize();
    ++ciPosition;
  }
}

CSubstream::RecordAdvancedIterator& CSubstream::RecordAdvancedIterator::Next() {
  VELKOR_ASSERT(ciPosition.elem);
  if (!ciPosition.elem) return *this;
  // Steps at least once, so a current match is left behind. Past the last record, the offset has
  // grown by the sizes of all records passed.
  do {
    ciOffset += (*ciPosition)->GetFullBinarySize();
    ++ciPosition;
  } while (ciPosition.elem && !Matches());
  return *this;
}

CSubstream::RecordAdvancedIterator& CSubstream::RecordAdvancedIterator::Previous() {
  VELKOR_ASSERT(ciPosition.elem);
  if (!ciPosition.elem) return *this;
  while (true) {
    --ciPosition;
    if (!ciPosition.elem) break;
    // Subtracted after the step back, which gives the start of the record now reached: from 30, a
    // 20-byte record starts at 10. Off the front the sum should be 0 again, provided no record
    // changed size during the walk.
    ciOffset -= (*ciPosition)->GetFullBinarySize();
    if (Matches()) return *this;
  }
  VELKOR_ASSERT_TEXT(ciOffset == 0, "relativeOffset==0");
  return *this;
}

// ---------------------------------------------------------------------------------------------
CSubstream::CSubstream() : cpABNF(new CABNFDefinition()) {}

CSubstream::~CSubstream() {
  ciRecords.deleteAll();
  delete cpABNF;
}

namespace {
// Shared by all substreams, so edits in two of them do not get the same stamp. Relaxed order is
// enough, since the number alone matters.
std::atomic<uint64_t> sEditStamps{0};
}

void CSubstream::NoteEdit(CRecord* apRecord) {
  ciEditStamp = sEditStamps.fetch_add(1, std::memory_order_relaxed) + 1;
  // The entry is dropped rather than updated, because an inserted record may stand before the
  // cached one or end a cached miss. Type 0 is harmless for a null record: GetRecord does not
  // cache under it.
  if (!ciFirstOfType.empty()) ciFirstOfType.erase(apRecord ? apRecord->GetRecordType() : 0);
}

int CSubstream::InsertAfter(RecordAdvancedIterator aPosition, CRecord* apRecord) {
  NoteEdit(apRecord);
  ciRecords.insert_after(aPosition.ciPosition, apRecord);
  return 0;
}

int CSubstream::InsertBefore(RecordAdvancedIterator aPosition, CRecord* apRecord) {
  // The list takes ownership of the record. The caller's iterator is a copy, and its offset does
  // not include the new record.
  NoteEdit(apRecord);
  if (aPosition.ciPosition.elem)
    ciRecords.insert_before(aPosition.ciPosition, apRecord);
  else
    ciRecords.push_back(apRecord);
  return 0;
}

int CSubstream::Erase(RecordAdvancedIterator& aPosition) {
  // The type must be read while the node still exists. Afterwards the offset is unchanged and the
  // new position is not tested against the filter.
  NoteEdit(aPosition.ciPosition.elem ? aPosition.ciPosition.elem->e : nullptr);
  aPosition.ciPosition = ciRecords.deleteAt(aPosition.ciPosition);
  return 0;
}

unsigned CSubstream::GetFullBinarySize() {
  unsigned size = 0;
  for (auto it = ciRecords.begin(); it != ciRecords.end(); ++it) size += (*it)->GetFullBinarySize();
  return size;
}

int CSubstream::Write(CBuffer* apBuffer, unsigned* aoOffset) {
  for (auto it = ciRecords.begin(); it != ciRecords.end(); ++it) {
    CRecord* r = *it;
    // The shared string table splits itself into CONTINUE records; no other record may be larger
    // than one record's payload, nor can its header say a larger size.
    CSST* sst = dynamic_cast<CSST*>(r);
    const unsigned payload = sst ? sst->GetLargestPayload() : r->GetFullBinarySize() - CRecord::HeaderSize;
    // 8224 bytes pass, 8225 do not. The test comes before the record is written, but records
    // before it are already in the buffer when 1 is returned.
    if (payload > CSST::MaxPayload) {
      LogSystem("XLS Binary record type %d too large to write (%u bytes)", r->GetRecordType(), payload);
      return 1;
    }
    r->Write(apBuffer);
    // Added to the caller's value, not assigned, so one offset can run on over several calls.
    if (aoOffset) *aoOffset += r->GetFullBinarySize();
  }
  return 0;
}

void CSubstream::DumpXml(CXmlElement* apParent, unsigned aiBaseOffset, unsigned aiFlags) {
  unsigned offset = 0;
  for (auto it = ciRecords.begin(); it != ciRecords.end(); ++it) {
    (*it)->DumpXml(apParent, aiFlags);
    if (aiFlags & 1) {
      // Relies on the record having just appended its element to apParent.
      CXmlNode* last = apParent->lastChild();
      CXmlElement* lpElement = dynamic_cast<CXmlElement*>(last);
      VELKOR_ASSERT(lpElement);
      if (lpElement) lpElement->setAttribute("BinOffset", biff::Format("%u", aiBaseOffset + offset).c_str());
    }
    // Summed whether or not offsets are shown, and after use, so each record gets its start and
    // not its end.
    offset += (*it)->GetFullBinarySize();
  }
}

void CSubstream::DumpHex(CBuffer* apOut, unsigned aiBaseOffset, unsigned aiFlags) {
  unsigned offset = 0;
  for (auto it = ciRecords.begin(); it != ciRecords.end(); ++it) {
    std::string prefix = "    ";
    // Offset 42 shows as "@000042 ".
    if (aiFlags & 1) prefix += biff::Format("@%06u ", aiBaseOffset + offset);
    apOut->AppendString(prefix.c_str(), true, biff::kGrowStep);
    (*it)->DumpHex(apOut, aiFlags);
    offset += (*it)->GetFullBinarySize();
  }
}

CRecord* CSubstream::Swap(mylist<CRecord>::node* apNode, CRecord* apRecord) {
  CRecord* lpOld = apNode->e;
  NoteEdit(lpOld);
  // Both types are noted, as they may differ: the old type may lose its first record and the new
  // one gain an earlier one. The old record is returned and is then the caller's to free.
  NoteEdit(apRecord);
  apNode->e = apRecord;
  return lpOld;
}

int CSubstream::Append(CRecord* apRecord) {
  NoteEdit(apRecord);
  ciRecords.push_back(apRecord);
  return 0;
}

bool CSubstream::CheckABNF() { return cpABNF->Check(&ciRecords); }

CSubstream::RecordAdvancedIterator CSubstream::Find(uint16_t aType) {
  RecordAdvancedIterator it;
  it.cpSourceList = &ciRecords;
  it.ciFilter = aType;
  it.First();
  return it;
}

CSubstream::RecordAdvancedIterator CSubstream::end() {
  RecordAdvancedIterator it;
  it.cpSourceList = &ciRecords;
  it.ciFilter = 0xFFFF;
  return it;
}

// Makes no walk, so the iterator's offset does not count the records before the node.
CSubstream::RecordAdvancedIterator CSubstream::At(mylist<CRecord>::node* apNode) {
  RecordAdvancedIterator it;
  it.cpSourceList = &ciRecords;
  it.ciPosition = mylist<CRecord>::iterator(apNode);
  return it;
}

CRecord* CSubstream::GetRecord(uint16_t aType, unsigned n) {
  const bool lbFirst = aType != 0 && n == 0;
  if (lbFirst) {
    auto found = ciFirstOfType.find(aType);
    if (found != ciFirstOfType.end()) return found->second;
  }
  // Only the record is wanted, not its offset: the walk sums no sizes.
  CRecord* lpFound = nullptr;
  unsigned i = 0;
  for (mylist<CRecord>::node* lpNode = ciRecords.begin().elem; lpNode; lpNode = lpNode->next) {
    CRecord* r = lpNode->e;
    if (aType != 0 && (!r || r->GetRecordType() != aType)) continue;
    // n counts from 0 among the matches: n = 2 gives the third. With type 0 every list entry
    // counts.
    if (i++ == n) {
      lpFound = r;
      break;
    }
  }
  // A miss is cached as null too, so asking again for an absent type needs no walk until such a
  // record is added.
  if (lbFirst) ciFirstOfType[aType] = lpFound;
  return lpFound;
}

bool CSubstream::Owns(RecordAdvancedIterator aPosition) {
  VELKOR_ASSERT_TEXT(aPosition.cpSourceList, "it.cpSourceList");
  // Compares the list's address, so an iterator from another substream is refused even when its
  // records look alike.
  return aPosition.cpSourceList && aPosition.cpSourceList == &ciRecords;
}
