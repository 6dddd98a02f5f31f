// A worksheet substream: a new empty sheet's records, and INDEX and DIMENSIONS kept in step with the
// rows and cells after every change.
#pragma once

#include "CSubstream.h"

class CWorksheetSubstream : public CSubstream {
 public:
  CWorksheetSubstream();
  ~CWorksheetSubstream() override;
  CWorksheetSubstream* AsWorksheet() override { return this; }
  // After a record of this type was inserted, erased or changed: ROW recomputes the INDEX row bounds
  // and the DIMENSIONS rows, a cell record the DIMENSIONS columns. Always 0.
  virtual int OnRecordModified(uint16_t aiModifiedRecordType);
  // After a ROW or cell record was inserted or grew while no column or row lost its record: widens
  // INDEX and DIMENSIONS by that record alone once they were computed whole; else OnRecordModified.
  int OnRecordGrown(CRecord* apRecord);
  // Appends the 25 records of a new sheet; the substream must be empty.
  virtual void CreateDefault();
  // Made by CreateDefault and edited only by the row and cell code since: every row block is its ROW
  // records, their cells in row and column order and one DBCELL, blocks in row order.
  bool IsLaidOutHere() const { return cibLaidOutHere; }

 private:
  bool cibLaidOutHere = false;
  bool cibRowBoundsKnown = false;
  bool cibColBoundsKnown = false;
  bool cibAnyRow = false;
  bool cibAnyRowWithCells = false;
  bool cibAnyCell = false;
};
