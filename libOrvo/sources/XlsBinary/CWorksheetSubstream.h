// A worksheet substream: a new empty sheet's records, and INDEX and DIMENSIONS kept in step with the
// rows and cells after every change.
#pragma once

#include "CSubstream.h"

class CWorksheetSubstream : public CSubstream {
 public:
  CWorksheetSubstream();
  ~CWorksheetSubstream() override;
  // After a record of this type was inserted, erased or changed: ROW recomputes the INDEX row bounds
  // and the DIMENSIONS rows, a cell record the DIMENSIONS columns. Always 0.
  virtual int OnRecordModified(uint16_t aiModifiedRecordType);
  // Appends the 25 records of a new sheet; the substream must be empty.
  virtual void CreateDefault();
};
