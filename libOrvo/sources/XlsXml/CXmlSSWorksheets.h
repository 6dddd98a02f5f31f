// The sheet, row and cell implementations of the XML Spreadsheet workbook: each binds to the facade
// given to SetRef and finds the elements it names in the workbook's document.
#pragma once

#include "CWorkbook.h"

// Declares five classes that share one pattern: SetRef keeps a copy of the facade, then fills in
// the workbook pointer and the element pointers from the sheet down to the class's own level. The
// Get...Node accessors pass those pointers on to the next level's SetRef. The element pointers are
// borrowed from the document and are null until a bind succeeds.
class CXmlSSWorkbook;
class CXmlElement;

class CXmlSSWorksheets : public IWorksheets {
 public:
  CXmlSSWorksheets();
  CWorksheet Add() override;
  unsigned Count() override;
  CWorksheet Item(unsigned index) override;
  void SetRef(CWorksheets& facade) override;
  ~CXmlSSWorksheets() override;
  CXmlSSWorkbook* GetXmlSSWorkbook() { return cpXmlSSWorkbook; }

 private:
  CWorksheets ciWorksheets;
  // Not owned; null when the facade's workbook is not a CXmlSSWorkbook.
  CXmlSSWorkbook* cpXmlSSWorkbook;
};

// Handles one property, the sheet name, through the get/set interface.
class CXmlSSWorksheet : public IWorksheet, public CPropertiesGetSetInterface {
 public:
  CXmlSSWorksheet();
  ~CXmlSSWorksheet() override;
  void Select() override;
  CVBAProperty Name(int aiEncFlag) override;
  void SetRef(CWorksheet& facade) override;
  virtual CXmlSSWorkbook* GetXmlSSWorkbook() { return cpXmlSSWorkbook; }
  virtual CXmlElement* GetWorksheetNode() { return cpWorksheetNode; }
  void SetProperty(const char* name, const char* value, int aiEncFlag) override;
  const char* GetProperty(const char* name, int aiEncFlag) override;

 private:
  CWorksheet ciWorksheet;
  CXmlSSWorkbook* cpXmlSSWorkbook;
  CXmlElement* cpWorksheetNode;
};

class CXmlSSRows : public IRows {
 public:
  CXmlSSRows();
  ~CXmlSSRows() override;
  // Takes a row number, whereas Item takes a position among the rows present; the two differ as
  // soon as there are gaps.
  CRow _Add(unsigned row) override;
  unsigned Count() override;
  CRow Item(unsigned index) override;
  void SetRef(CRows& facade) override;
  virtual CXmlSSWorkbook* GetXmlSSWorkbook() { return cpXmlSSWorkbook; }
  virtual CXmlElement* GetWorksheetNode() { return cpWorksheetNode; }
  virtual CXmlElement* GetTableNode() { return cpTableNode; }

 private:
  CRows ciRows;
  CXmlSSWorkbook* cpXmlSSWorkbook;
  CXmlElement* cpWorksheetNode;
  CXmlElement* cpTableNode;
};

// Implements no interface: it is the step by which CXmlSSCells::SetRef gets from a row facade to
// its Row element.
class CXmlSSRow {
 public:
  CXmlSSRow();
  virtual ~CXmlSSRow();
  virtual void SetRef(CRow& facade);
  virtual CXmlSSWorkbook* GetXmlSSWorkbook() { return cpXmlSSWorkbook; }
  virtual CXmlElement* GetWorksheetNode() { return cpWorksheetNode; }
  virtual CXmlElement* GetTableNode() { return cpTableNode; }
  virtual CXmlElement* GetRowNode() { return cpRowNode; }

 private:
  CRow ciRow;
  CXmlSSWorkbook* cpXmlSSWorkbook;
  CXmlElement* cpWorksheetNode;
  CXmlElement* cpTableNode;
  CXmlElement* cpRowNode;
};

class CXmlSSCells : public ICells {
 public:
  CXmlSSCells();
  ~CXmlSSCells() override;
  // Takes a column number from 1, while Item takes a position among the cells of the row.
  CCell _Add(unsigned column) override;
  CCell Item(unsigned index) override;
  unsigned Count() override;
  void SetRef(CCells& facade) override;
  virtual CXmlSSWorkbook* GetXmlSSWorkbook() { return cpXmlSSWorkbook; }
  virtual CXmlElement* GetWorksheetNode() { return cpWorksheetNode; }
  virtual CXmlElement* GetTableNode() { return cpTableNode; }
  virtual CXmlElement* GetRowNode() { return cpRowNode; }

 private:
  CCells ciCells;
  CXmlSSWorkbook* cpXmlSSWorkbook;
  CXmlElement* cpWorksheetNode;
  // Needed besides the row because _Add keeps the table's column count up to date.
  CXmlElement* cpTableNode;
  CXmlElement* cpRowNode;
};

// Keeps value and type of a cell in its Data element, so nothing has to be saved back after a
// change.
class CXmlSSCell : public ICell, public CPropertiesGetSetInterface {
 public:
  CXmlSSCell();
  ~CXmlSSCell() override;
  CVBAProperty NumberFormat() override;
  CCellValue Value(int aiEncFlag) override;
  void SetRef(CCell& facade) override;
  void SetProperty(const char* name, const char* value, int aiEncFlag) override;
  const char* GetProperty(const char* name, int aiEncFlag) override;
  // "ValueDouble": the number as the cell's data, of type "Number".
  void SetPropertyDouble(const char* name, double value) override;

 private:
  // The cell's "Data" element; made (with ss:Type "String") only when create is set.
  CXmlElement* DataElement(bool create);

  CCell ciCell;
  CXmlSSWorkbook* cpXmlSSWorkbook;
  CXmlElement* cpWorksheetNode;
  CXmlElement* cpTableNode;
  CXmlElement* cpRowNode;
  // Null when the row has no cell with the facade's column number; SetRef does not add one.
  CXmlElement* cpCellNode;
};
