// The workbook-globals substream: the first of the workbook stream, so that positions inside it are
// stream positions. Builds the records of a new one-sheet workbook and keeps EXTSST pointing at the
// shared strings.
#pragma once

#include "CGlobalsRecords.h"
#include "CSST.h"
#include "CSubstream.h"

class CGlobalsSubstream : public CSubstream {
 public:
  CGlobalsSubstream();
  ~CGlobalsSubstream() override;

  // Appends the 59 records of a new workbook; the substream must be empty.
  void CreateDefault();
  // After a record of this type was inserted, erased or resized. BOUNDSHEET8, SST, EXTSST and
  // RRTABID recompute the EXTSST entries; any other type is reported and changes nothing.
  void OnRecordModified(uint16_t aiModifiedRecordType);
  // The n-th XF record, or null.
  CXF* GetXF(unsigned n);

  CSST* GetSST() { return dynamic_cast<CSST*>(GetRecord(RecordType_SST, 0)); }
  CExtSST* GetExtSST() { return dynamic_cast<CExtSST*>(GetRecord(RecordType_ExtSST, 0)); }
};
