// The workbook object model: the workbook, its sheets, rows, cells and ranges. Facades are value
// objects holding their parent (shared between copies, FacadeParent.h) and their own number; every
// operation asks the workbook for the one implementation object of its level, rebound to the facade
// first.
#pragma once

#include <string>

#include "CStyles.h"
#include "CVBAProperty.h"
#include "VelkorLog.h"
#include "libOrvo.h"
#include "mylist.h"

class CBuffer;
class CWorkbook;
class CWorksheets;
class CWorksheet;
class CRows;
class CRow;
class CCells;
class CCell;
class CRange;
class CGlobalsSubstream;
class CWorksheetSubstream;
struct FacadeParent;

// Implementation interfaces, one object of each per workbook.
class IWorksheets {
 public:
  virtual CWorksheet Add() = 0;
  virtual unsigned Count() = 0;
  virtual CWorksheet Item(unsigned index) = 0;
  virtual void SetRef(CWorksheets& facade);
  virtual ~IWorksheets() {}
};

class IWorksheet {
 public:
  virtual ~IWorksheet() {}
  virtual void Select() = 0;
  virtual CVBAProperty Name(int aiEncFlag) = 0;
  virtual void SetRef(CWorksheet& facade);
};

class IRows {
 public:
  virtual ~IRows() {}
  virtual CRow _Add(unsigned row) = 0;
  virtual unsigned Count() = 0;
  virtual CRow Item(unsigned index) = 0;
  virtual void SetRef(CRows& facade);
};

class ICells {
 public:
  virtual ~ICells() {}
  virtual CCell _Add(unsigned column) = 0;
  virtual CCell Item(unsigned index) = 0;
  virtual unsigned Count() = 0;
  virtual void SetRef(CCells& facade);
};

class ICell {
 public:
  virtual ~ICell() {}
  virtual CVBAProperty NumberFormat() = 0;
  virtual CCellValue Value(int aiEncFlag) = 0;
  virtual void SetRef(CCell& facade);
};

class IWorkbook {
 public:
  IWorkbook();
  virtual ~IWorkbook();
  virtual IWorksheets* WorksheetsImpl(CWorksheets& facade);
  virtual IWorksheet* WorksheetImpl(CWorksheet& facade);
  virtual IRows* RowsImpl(CRows& facade);
  virtual ICells* CellsImpl(CCells& facade);
  virtual ICell* CellImpl(CCell& facade);

 protected:
  IWorksheets* _WorksheetsImpl;
  IWorksheet* _WorksheetImpl;
  IRows* _RowsImpl;
  ICells* _CellsImpl;
  ICell* _CellImpl;

 private:
  IWorkbook(const IWorkbook&) = delete;
  IWorkbook& operator=(const IWorkbook&) = delete;
};

// Sheet collection facade.
class CWorksheets : public IWorksheets {
  friend class CXmlSSWorksheets;
  friend class CXlsBinWorksheets;

 public:
  explicit CWorksheets(CWorkbook* apWorkbook);
  CWorksheets(const CWorksheets& other);
  CWorksheets& operator=(const CWorksheets& other);
  CWorksheet Add() override;
  unsigned Count() override;
  CWorksheet Item(unsigned index) override;
  ~CWorksheets() override;
  virtual CWorkbook* Parent();

 protected:
  // Copies of a facade share their parent, counted here (0 for a facade that is no shared parent).
  friend struct FacadeParent;
  unsigned ciHolders = 0;
  CWorksheets();
  CWorkbook* cpInsideWorkbook;
};

// Sheet facade; its number is what the implementation identifies the sheet by.
class CWorksheet {
  friend class CWorksheets;

 public:
  CWorksheet();
  CWorksheet(CWorksheets& parent, unsigned number);
  CWorksheet(const CWorksheet& other);
  CWorksheet& operator=(const CWorksheet& other);
  virtual ~CWorksheet();
  virtual VELKORERR ParseXlsBin(CGlobalsSubstream* apGlobals, CWorksheetSubstream* apSheet);
  virtual CWorksheets* Parent();
  virtual void Select();
  virtual bool ProtectObjects(int value);
  virtual bool ProtectScenarios(int value);
  virtual CRange Cells(unsigned row, unsigned column);
  virtual CWorksheet Activate();
  virtual unsigned Sheet();
  CVBAProperty Name(int aiEncFlag);
  CWorkbook* GetWorkbook();
  // The facade's page setup (an empty one is made when the facade has none yet).
  CPageSetup* PageSetup();
  // The parent collection without the unbound-facade assertion (null when unbound).
  CWorksheets* ParentOrNull() { return cpParentWorksheets; }

 protected:
  // Copies of a facade share their parent, counted here (0 for a facade that is no shared parent).
  friend struct FacadeParent;
  unsigned ciHolders = 0;
  CWorksheets* cpParentWorksheets;
  unsigned ciSheet;
  CPageSetup* cpPageSetup;
  bool cibProtectObjects;
  bool cibProtectScenarios;
};

class CRows : public IRows {
  friend class CXmlSSRows;
  friend class CXlsBinRows;

 public:
  explicit CRows(CWorksheet& parent);
  CRows(const CRows& other);
  CRows& operator=(const CRows& other);
  ~CRows() override;
  CRow _Add(unsigned row) override;
  unsigned Count() override;
  CRow Item(unsigned index) override;
  virtual CWorksheet* Parent();
  virtual CRange Cells(unsigned row, unsigned column);
  CWorkbook* GetWorkbook();

 protected:
  // Copies of a facade share their parent, counted here (0 for a facade that is no shared parent).
  friend struct FacadeParent;
  unsigned ciHolders = 0;
  CRows();
  CWorksheet* cpParentWorksheet;
};

class CRow {
  friend class CXmlSSRow;
  friend class CXlsBinRow;

 public:
  CRow(CRows& parent, unsigned row);
  CRow(const CRow& other);
  CRow& operator=(const CRow& other);
  virtual ~CRow();
  virtual CRows* Parent();
  virtual CRange Cells(unsigned column);
  unsigned Row() const { return ciRow; }
  CWorkbook* GetWorkbook();
  // An unbound row (no parent, number 0), what an implementation gives for a missing row.
  static CRow Unbound() { return CRow(); }

 protected:
  // Copies of a facade share their parent, counted here (0 for a facade that is no shared parent).
  friend struct FacadeParent;
  unsigned ciHolders = 0;
  CRow();
  CRows* cpParentRows;
  unsigned ciRow;
};

class CCells {
  friend class CRange;
  friend class CXmlSSCells;
  friend class CXlsBinCells;

 public:
  explicit CCells(CRow& parent);
  CCells(const CCells& other);
  CCells& operator=(const CCells& other);
  virtual ~CCells();
  virtual CRow* Parent();
  virtual CRange Cells(unsigned column);
  virtual unsigned Row();
  virtual CCell _Add(unsigned column);
  virtual CCell Item(unsigned index);
  virtual unsigned Count();
  CWorkbook* GetWorkbook();

 protected:
  // Copies of a facade share their parent, counted here (0 for a facade that is no shared parent).
  friend struct FacadeParent;
  unsigned ciHolders = 0;
  CCells();
  CRow* cpParentRow;
};

class CCell : public ICell {
  friend class CRange;
  friend class CXmlSSCell;
  friend class CXlsBinCell;

 public:
  CCell(CCells& parent, unsigned column);
  CCell(const CCell& other);
  CCell& operator=(const CCell& other);
  ~CCell() override;
  CVBAProperty NumberFormat() override;
  CCellValue Value(int aiEncFlag) override;
  virtual CCells* Parent();
  virtual unsigned Col() const { return ciCol; }
  virtual unsigned Row();
  CWorkbook* GetWorkbook();
  static CCell Unbound() { return CCell(); }

 protected:
  CCell();
  CCells* cpParentCells;
  unsigned ciCol;
};

struct CRangeLists {
  CRangeLists() {}
  virtual ~CRangeLists();
  mylist<CCell> ciCells;
  mylist<CRow> ciRows;
  // Where the last Item found its cell (0-based), while the list holds as many cells as then: a
  // range is read from its first cell to its last, which then costs one step per cell.
  mylist<CCell>::node* cpItemNode = nullptr;
  unsigned ciItemIndex = 0;
  unsigned ciItemCount = 0;
};

// Copies of the cell facades a lookup selected; assigning its value writes every cell.
class CRange : public CPropertiesGetSetInterface {
  friend class CRows;
  friend class CCells;

 public:
  CRange();
  CRange(const CRange& other);
  CRange& operator=(const CRange& other);
  ~CRange() override;
  void SetProperty(const char* name, const char* value, int aiEncFlag) override;
  const char* GetProperty(const char* name, int aiEncFlag) override;
  void SetPropertyDouble(const char* name, double value) override;
  double GetPropertyDouble(const char* name) override;
  virtual CCell Item(unsigned index);
  virtual unsigned Count();
  virtual mylist<CRow>* Rows();
  virtual mylist<CCell>* Cells();
  CCellValue Value(int aiEncFlag);
  CVBAProperty NumberFormat();

 protected:
  void addCell(const CCell& cell);
  void addCells(CRow row, int column);
  CRangeLists* cpLists;
};

class CColumn {
 public:
  explicit CColumn(unsigned column);
  virtual ~CColumn();
  char* Width(char* text);
  unsigned Column() const { return ciColumn; }

 private:
  CColumn(const CColumn&) = delete;
  CColumn& operator=(const CColumn&) = delete;
  char* ciszWidth;
  unsigned ciColumn;
};

class CWorkbook : public IWorkbook, public CPropertiesGetSetInterface {
 public:
  static CWorkbook* Create(libOrvo_FileFormat format);
  static VELKORERR Dump(CWorkbook* apWorkbook, libOrvo_FileFormat format, int flags, CBuffer** appBuffer);
  static VELKORERR Parse(CBuffer* apBuffer, libOrvo_FileFormat format, CWorkbook** appWorkbook);

  ~CWorkbook() override;
  virtual void InitializeCommonValues();
  virtual VELKORERR DumpToBuffer(CBuffer* apBuffer, libOrvo_FileFormat format, int flags) = 0;
  virtual VELKORERR ParseBuffer(CBuffer* apBuffer) = 0;
  virtual bool SupportsFormat(libOrvo_FileFormat format) = 0;
  virtual VELKORERR Import(CWorkbook* apSource);
  virtual VELKORERR SetAuthor(const char* value, int aiEncFlag) = 0;
  virtual VELKORERR SetLastAuthor(const char* value, int aiEncFlag) = 0;
  virtual const char* GetAuthor(int aiEncFlag) = 0;
  virtual const char* GetLastAuthor(int aiEncFlag) = 0;
  virtual CWorksheets& Sheets();
  virtual CStyles* Styles();
  virtual CFonts* Fonts();
  virtual CNumberFormats* NumberFormats();
  virtual CRange Cells();

  CVBAProperty& Author() { return ciAuthor; }
  CVBAProperty& LastAuthor() { return ciLastAuthor; }

  void SetProperty(const char* name, const char* value, int aiEncFlag) override;
  const char* GetProperty(const char* name, int aiEncFlag) override;

 protected:
  friend class CWorksheet;
  CWorkbook();
  // Writes one imported cell: numbers (isNumber, with the value) as numbers, others as texts.
  // A workbook that keeps types beside its texts overrides it.
  virtual void ImportCell(CWorksheet& target, unsigned row, unsigned column, const char* text, const char* typeWord,
                          bool isNumber, double number);
  // Whether the texts this workbook gives for its numbers are exact (else numbers are read as such).
  virtual bool NumbersReadAsText();

  CWorksheets ciWorksheets;
  CWorksheet ciActiveWorksheet;
  CStyles* cpStyles;
  CFonts* cpFonts;
  CNumberFormats* cpNumberFormats;
  CVBAProperty ciAuthor;
  CVBAProperty ciLastAuthor;
};

// The binary workbook, made in its own unit so that the workbook model does not depend on it;
// null when it cannot be made.
CWorkbook* CreateBinaryWorkbook();

// Limits every format shares (the binary records cannot hold more).
namespace libOrvoLimits {
const unsigned kSheetNameMaxChars = 31;   // UTF-16 code units
const unsigned kCellTextMaxChars = 32767; // UTF-16 code units
// Whether a sheet name may be stored: none of : \ / ? * [ ].
bool SheetNameAllowed(const char* name);
// The text cut to at most maxUnits UTF-16 code units, never inside a character.
std::string CutUtf8(const char* text, unsigned maxUnits);
// Shortest text that reads back as the same double ("%.17g" at most).
std::string NumberText(double value);
}  // namespace libOrvoLimits
