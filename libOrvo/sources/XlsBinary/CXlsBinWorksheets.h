// The sheet, row and cell implementations of the binary workbook: each binds to the facade given to
// SetRef and finds the records it names. A sheet is its tab id, its BOUNDSHEET8, its substream and
// its DocParts element, at the same position of their sequences.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "CCellRecords.h"
#include "CGlobalsRecords.h"
#include "CRowBlockRecords.h"
#include "CSubstream.h"
#include "CWorkbook.h"

class CXlsBinWorkbook;
class CWorksheetSubstream;

// Where the ROW records of one sheet are, so that a row is found without walking the sheet. Only the
// row code adds rows; the workbook drops the index when anything else inserts or erases a ROW.
class CXlsBinRowIndex {
 public:
  typedef mylist<CRecord>::node Node;
  explicit CXlsBinRowIndex(CWorksheetSubstream* apWS);
  // Rows in ascending order.
  std::vector<std::pair<uint16_t, Node*>> ciRows;
  // The node of the row's ROW record, or null.
  Node* Find(uint16_t rw);
  // Index of the first row at or after rw.
  size_t LowerBound(uint16_t rw);
  void Insert(uint16_t rw, Node* apNode);

 private:
  // Where the last search ended.
  size_t ciLast = 0;
};

class CXlsBinWorksheets : public IWorksheets {
 public:
  CXlsBinWorksheets();
  CWorksheet Add() override;
  unsigned Count() override;
  CWorksheet Item(unsigned index) override;
  void SetRef(CWorksheets& facade) override;
  ~CXlsBinWorksheets() override;
  CXlsBinWorkbook* GetXlsBinWorkbook() { return cpXlsBinWorkbook; }
  CRRTabId* GetRRTabId() { return cpRRTabId; }

 private:
  CWorksheets ciWorksheets;
  CXlsBinWorkbook* cpXlsBinWorkbook;
  CRRTabId* cpRRTabId;
};

class CXlsBinWorksheet : public IWorksheet, public CPropertiesGetSetInterface {
 public:
  CXlsBinWorksheet();
  ~CXlsBinWorksheet() override;
  void Select() override;
  CVBAProperty Name(int aiEncFlag) override;
  void SetRef(CWorksheet& facade) override;
  virtual CXlsBinWorkbook* GetXlsBinWorkbook() { return cpXlsBinWorkbook; }
  virtual CWorksheetSubstream* GetWorksheetSubstream() { return cpWorksheetSubstream; }
  void SetProperty(const char* name, const char* value, int aiEncFlag) override;
  const char* GetProperty(const char* name, int aiEncFlag) override;

 private:
  CWorksheet ciWorksheet;
  CXlsBinWorkbook* cpXlsBinWorkbook;
  CRRTabId* cpRRTabId;
  CWorksheetSubstream* cpWorksheetSubstream;
  uint16_t ciTabIndex;
  CBoundSheet8* cpBoundSheet8;
  CWindow1* cpWindow1;
};

class CXlsBinRows : public IRows {
 public:
  CXlsBinRows();
  ~CXlsBinRows() override;
  CRow _Add(unsigned row) override;
  unsigned Count() override;
  CRow Item(unsigned index) override;
  void SetRef(CRows& facade) override;
  virtual CWorksheetSubstream* GetWorksheetSubstream() { return cpWorksheetSubstream; }
  CXlsBinWorkbook* GetXlsBinWorkbook() { return cpXlsBinWorkbook; }

 private:
  CRows ciRows;
  CXlsBinWorkbook* cpXlsBinWorkbook;
  CWorksheetSubstream* cpWorksheetSubstream;
};

class CXlsBinRow {
 public:
  CXlsBinRow();
  virtual ~CXlsBinRow();
  virtual void SetRef(CRow& facade);
  virtual CRowRecord* GetRowRecord();
  CXlsBinWorkbook* GetXlsBinWorkbook();
  CWorksheetSubstream* GetWorksheetSubstream();
  CXlsBinRowIndex::Node* GetRowNode() { return cpRowNode; }

 private:
  CRow ciRow;
  CXlsBinWorkbook* cpXlsBinWorkbook;
  CWorksheetSubstream* cpWorksheetSubstream;
  CRowRecord* cpRowRecord;
  CXlsBinRowIndex::Node* cpRowNode;
};

class CXlsBinCells : public ICells {
 public:
  CXlsBinCells();
  ~CXlsBinCells() override;
  CCell _Add(unsigned column) override;
  CCell Item(unsigned index) override;
  unsigned Count() override;
  void SetRef(CCells& facade) override;
  // Marks the DBCELL of the bound row's block for recomputing before the workbook is written.
  void UpdateDBCellOfRow();
  // Recomputes one DBCELL from the records of its block; its node, when known, spares the search.
  void UpdateDBCell(CDBCell* apDBCell, CXlsBinRowIndex::Node* apNode = nullptr);
  // The same for any sheet of the workbook.
  static void UpdateDBCell(CXlsBinWorkbook* apWorkbook, CWorksheetSubstream* apWS, CDBCell* apDBCell,
                           CXlsBinRowIndex::Node* apNode);
  CXlsBinWorkbook* GetXlsBinWorkbook() { return cpXlsBinWorkbook; }
  CWorksheetSubstream* GetWorksheetSubstream() { return cpWorksheetSubstream; }
  CRowRecord* GetRowRecord() { return cpRowRecord; }
  CXlsBinRowIndex::Node* GetRowNode() { return cpRowNode; }
  // The cell records of the bound row, in record order, with their nodes; valid until the next
  // edit of the sheet or the next listing of another row.
  const std::vector<CXlsBinRowIndex::Node*>& RowCellNodes();
  // The DBCELL node that ends the bound row's block (null when none).
  CXlsBinRowIndex::Node* BlockDBCellNode();
  // Sets the ROW record's columns from its cells and reports it.
  void UpdateRowColumns();

 private:
  // In a sheet laid out here: the DBCELL of the bound row's block, found through the row index (the
  // next block starts right after it) or at the end of the cell table; null elsewhere.
  CXlsBinRowIndex::Node* LaidOutDBCellNode();
  // In a sheet laid out here: the record after which the bound row's cells begin (the last ROW
  // record of the block, or the last cell of an earlier row), with the row's cells in column order;
  // false when the walk back from the DBCELL meets anything else.
  bool LaidOutRowCells(CXlsBinRowIndex::Node** aoBefore, std::vector<CXlsBinRowIndex::Node*>* aoCells);
  // RowCellNodes, and in a sheet laid out here the record after which they begin (else null).
  const std::vector<CXlsBinRowIndex::Node*>& ListRowCells(CXlsBinRowIndex::Node** aoLaidOutBefore);

  CCells ciCells;
  CXlsBinWorkbook* cpXlsBinWorkbook;
  CWorksheetSubstream* cpWorksheetSubstream;
  CRowRecord* cpRowRecord;
  CXlsBinRowIndex::Node* cpRowNode;
};

class CXlsBinCell : public ICell, public CPropertiesGetSetInterface {
 public:
  CXlsBinCell();
  ~CXlsBinCell() override;
  CVBAProperty NumberFormat() override;
  CCellValue Value(int aiEncFlag) override;
  void SetRef(CCell& facade) override;
  void SetProperty(const char* name, const char* value, int aiEncFlag) override;
  const char* GetProperty(const char* name, int aiEncFlag) override;
  void SetPropertyDouble(const char* name, double value) override;
  double GetPropertyDouble(const char* name) override;

 private:
  // Gives the bound cell a record of that kind (BLANK, LABELSST, RK or NUMBER) of its own, taking
  // it out of a MULBLANK or MULRK, or replacing a record of another kind. True when it has one.
  bool ChangeCellRecordType(uint16_t aiNewType);
  CCellRecord* CreateCellRecord(uint16_t aiType);
  void MergeRkIntoMulRk();
  // The bound cell's record kind; MULRK for a cell inside one.
  uint16_t CellType();
  // The bound cell's number (false when its record holds none).
  bool ReadNumber(double* aoValue);
  void SetRk(const RkNumber& aiRk);
  // The row's DBCELL after an edit of its block: recomputed at once, or once at the end of the
  // value being set.
  void OnBlockEdited();

  // While one lives, the DBCELL is recomputed once, when it ends.
  class DBCellOnce;
  bool cibDBCellDeferred = false;
  bool cibDBCellDue = false;

  CCell ciCell;
  char ciszNumberText[52];
  CXlsBinWorkbook* cpXlsBinWorkbook;
  CGlobalsSubstream* cpGlobalsSubstream;
  CWorksheetSubstream* cpWorksheetSubstream;
  CRowRecord* cpRowRecord;
  CCellRecord* cpCellRecord;
  CXlsBinRowIndex::Node* cpCellNode;
};

namespace xlsbin {
// The RK number that decodes exactly to the value; false when the value needs a NUMBER (NaN and
// infinities included).
bool EncodeRk(double value, RkNumber* aoRk);
}  // namespace xlsbin
