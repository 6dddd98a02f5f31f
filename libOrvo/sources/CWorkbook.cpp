/*
 * Implements the part of the workbook model that all file formats share: the sheet facades, the
 * workbook base class and the text limits. A facade knows its parent and number; to reach stored
 * data it finds the workbook, gets the implementation object of its level bound to itself, and
 * calls that object. Since all facades of a workbook share that object, binding must come right
 * before the call. The static Dump and Parse sit on top: they create a workbook for a format, and
 * Dump imports the source into a temporary one when the source cannot write the format itself.
 */
#include "CWorkbook.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CBuffer.h"
#include "CXmlSSWorkbook.h"
#include "FacadeParent.h"

// ---- implementation interfaces

void IWorksheets::SetRef(CWorksheets&) { VELKOR_ASSERT_FAILED("0"); }
void IWorksheet::SetRef(CWorksheet&) { VELKOR_ASSERT_FAILED("0"); }
void IRows::SetRef(CRows&) { VELKOR_ASSERT_FAILED("0"); }
void ICells::SetRef(CCells&) { VELKOR_ASSERT_FAILED("0"); }
void ICell::SetRef(CCell&) { VELKOR_ASSERT_FAILED("0"); }

IWorkbook::IWorkbook()
    : _WorksheetsImpl(nullptr), _WorksheetImpl(nullptr), _RowsImpl(nullptr), _CellsImpl(nullptr), _CellImpl(nullptr)
{
}

// Deleting null is harmless, so the assertions only report a slot that the derived workbook did
// not fill. This runs after the derived destructors and after CWorkbook's members are gone, so an
// implementation's destructor must not reach back into the workbook.
IWorkbook::~IWorkbook()
{
    VELKOR_ASSERT(_WorksheetsImpl);
    delete _WorksheetsImpl;
    VELKOR_ASSERT(_WorksheetImpl);
    delete _WorksheetImpl;
    VELKOR_ASSERT(_RowsImpl);
    delete _RowsImpl;
    VELKOR_ASSERT(_CellsImpl);
    delete _CellsImpl;
    VELKOR_ASSERT(_CellImpl);
    delete _CellImpl;
}

IWorksheets* IWorkbook::WorksheetsImpl(CWorksheets& facade)
{
    if (_WorksheetsImpl) _WorksheetsImpl->SetRef(facade);
    return _WorksheetsImpl;
}
// The same object comes back for every facade. After a call for sheet 1 and another for sheet 2,
// both results are one pointer that was last bound to sheet 2, so use the result before asking
// again.
IWorksheet* IWorkbook::WorksheetImpl(CWorksheet& facade)
{
    if (_WorksheetImpl) _WorksheetImpl->SetRef(facade);
    return _WorksheetImpl;
}
IRows* IWorkbook::RowsImpl(CRows& facade)
{
    if (_RowsImpl) _RowsImpl->SetRef(facade);
    return _RowsImpl;
}
ICells* IWorkbook::CellsImpl(CCells& facade)
{
    if (_CellsImpl) _CellsImpl->SetRef(facade);
    return _CellsImpl;
}
ICell* IWorkbook::CellImpl(CCell& facade)
{
    if (_CellImpl) _CellImpl->SetRef(facade);
    return _CellImpl;
}

// ---- sheet collection

CWorksheets::CWorksheets() : cpInsideWorkbook(nullptr) {}
CWorksheets::CWorksheets(CWorkbook* apWorkbook) : cpInsideWorkbook(apWorkbook) {}
CWorksheets::CWorksheets(const CWorksheets& other) : IWorksheets(), cpInsideWorkbook(other.cpInsideWorkbook) {}
// ciHolders is not assigned: it counts the facades that hold this very object, not a part of its
// value.
CWorksheets& CWorksheets::operator=(const CWorksheets& other)
{
    cpInsideWorkbook = other.cpInsideWorkbook;
    return *this;
}
CWorksheets::~CWorksheets() { cpInsideWorkbook = nullptr; }

CWorksheet CWorksheets::Add()
{
    VELKOR_ASSERT(cpInsideWorkbook);
    IWorksheets* lpImpl = cpInsideWorkbook ? cpInsideWorkbook->WorksheetsImpl(*this) : nullptr;
    // Failure is reported as an unbound sheet with no parent and number 0, which a caller can
    // detect with ParentOrNull().
    if (!lpImpl) return CWorksheet();
    return lpImpl->Add();
}

unsigned CWorksheets::Count()
{
    VELKOR_ASSERT(cpInsideWorkbook);
    IWorksheets* lpImpl = cpInsideWorkbook ? cpInsideWorkbook->WorksheetsImpl(*this) : nullptr;
    return lpImpl ? lpImpl->Count() : 0;
}

CWorksheet CWorksheets::Item(unsigned index)
{
    VELKOR_ASSERT(cpInsideWorkbook);
    IWorksheets* lpImpl = cpInsideWorkbook ? cpInsideWorkbook->WorksheetsImpl(*this) : nullptr;
    if (!lpImpl) return CWorksheet();
    return lpImpl->Item(index);
}

CWorkbook* CWorksheets::Parent()
{
    VELKOR_ASSERT(cpInsideWorkbook);
    return cpInsideWorkbook;
}

// ---- sheet

// The page setup of a copy starts empty: it is only made when asked for, since facades are copied
// at every step of every cell access.
CWorksheet::CWorksheet()
    : cpParentWorksheets(nullptr), ciSheet(0), cpPageSetup(nullptr), cibProtectObjects(false), cibProtectScenarios(false)
{
}

CPageSetup* CWorksheet::PageSetup()
{
    if (!cpPageSetup) cpPageSetup = new CPageSetup();
    return cpPageSetup;
}

CWorksheet::CWorksheet(CWorksheets& parent, unsigned number)
    : cpParentWorksheets(FacadeParent::Adopt(parent)),
      ciSheet(number),
      cpPageSetup(new CPageSetup()),
      cibProtectObjects(false),
      cibProtectScenarios(false)
{
    cpPageSetup->BottomMargin((char*)"0.984251969");
    cpPageSetup->LeftMargin((char*)"0.78740157499999996");
    cpPageSetup->RightMargin((char*)"0.78740157499999996");
    cpPageSetup->TopMargin((char*)"0.984251969");
}

// Delegating to the default constructor first sets both pointers to null; operator= reads the old
// parent and deletes the old page setup, so it needs them initialized.
CWorksheet::CWorksheet(const CWorksheet& other) : CWorksheet() { *this = other; }

CWorksheet& CWorksheet::operator=(const CWorksheet& other)
{
    if (&other == this) return *this;
    FacadeParent::Assign(cpParentWorksheets, other.cpParentWorksheets);
    ciSheet = other.ciSheet;
    delete cpPageSetup;
    cpPageSetup = nullptr;
    cibProtectObjects = false;
    cibProtectScenarios = false;
    return *this;
}

CWorksheet::~CWorksheet()
{
    FacadeParent::Drop(cpParentWorksheets);
    delete cpPageSetup;
}

CWorksheets* CWorksheet::Parent()
{
    VELKOR_ASSERT(cpParentWorksheets);
    return FacadeParent::Own(cpParentWorksheets);
}

// An unbound sheet gives null here without an assertion, so CWorkbook::Cells can use this to test
// whether a sheet was activated.
CWorkbook* CWorksheet::GetWorkbook() { return cpParentWorksheets ? cpParentWorksheets->Parent() : nullptr; }

CVBAProperty CWorksheet::Name(int aiEncFlag)
{
    VELKOR_ASSERT(cpParentWorksheets);
    CWorkbook* lpWorkbook = GetWorkbook();
    IWorksheet* lpImpl = lpWorkbook ? lpWorkbook->WorksheetImpl(*this) : nullptr;
    // An unbound property still works as an object: reading it asserts and gives "", assigning to
    // it asserts and drops the value.
    if (!lpImpl) return CVBAProperty();
    return lpImpl->Name(aiEncFlag);
}

void CWorksheet::Select()
{
    CWorkbook* lpWorkbook = GetWorkbook();
    VELKOR_ASSERT(lpWorkbook);
    IWorksheet* lpImpl = lpWorkbook ? lpWorkbook->WorksheetImpl(*this) : nullptr;
    if (lpImpl) lpImpl->Select();
}

bool CWorksheet::ProtectObjects(int value)
{
    // -1 only asks for the current state; 0 clears the flag and any other value, such as 5, sets
    // it.
    if (value != -1) cibProtectObjects = (value != 0);
    return cibProtectObjects;
}

bool CWorksheet::ProtectScenarios(int value)
{
    if (value != -1) cibProtectScenarios = (value != 0);
    return cibProtectScenarios;
}

CRange CWorksheet::Cells(unsigned row, unsigned column)
{
    CRows lRows(*this);
    return lRows.Cells(row, column);
}

CWorksheet CWorksheet::Activate()
{
    VELKOR_ASSERT(cpParentWorksheets);
    CWorkbook* lpWorkbook = GetWorkbook();
    if (lpWorkbook) lpWorkbook->ciActiveWorksheet = *this;
    return *this;
}

unsigned CWorksheet::Sheet() { return ciSheet; }

// ---- workbook

CWorkbook::CWorkbook()
    : ciWorksheets(this),
      cpStyles(new CStyles()),
      cpFonts(new CFonts()),
      cpNumberFormats(new CNumberFormats()),
      ciAuthor(this, RGBUTF8_AUTO, "Author"),
      ciLastAuthor(this, RGBUTF8_AUTO, "LastAuthor")
{
    CStyle* lpDefault = cpStyles->Add((char*)"Default");
    lpDefault->FontID((char*)"", false);
    lpDefault->NumberFormatID((char*)"", false);
    lpDefault->Interior(false);
}

CWorkbook::~CWorkbook()
{
    delete cpStyles;
    delete cpFonts;
    delete cpNumberFormats;
}

void CWorkbook::InitializeCommonValues() {}

// The caller owns the result. Null comes back for a format not listed here or when the binary
// workbook cannot be made, so Dump and Parse both test for it.
CWorkbook* CWorkbook::Create(libOrvo_FileFormat format)
{
    switch (format) {
        case libOrvo_XlsBinary:
            return CreateBinaryWorkbook();
        case libOrvo_XlsXml:
            return new CXmlSSWorkbook();
        default:
            VELKOR_ASSERT_FAILED("0");
            return nullptr;
    }
}

// On success the caller owns the new buffer. A failed import or write leaves *appBuffer null,
// while null arguments return before it is touched.
VELKORERR CWorkbook::Dump(CWorkbook* apWorkbook, libOrvo_FileFormat format, int flags, CBuffer** appBuffer)
{
    VELKOR_ASSERT(apWorkbook && appBuffer);
    if (!apWorkbook || !appBuffer) return VELKORERR_Failure;
    VELKORERR lRes;
    if (apWorkbook->SupportsFormat(format)) {
        *appBuffer = new CBuffer();
        lRes = apWorkbook->DumpToBuffer(*appBuffer, format, flags);
    } else {
        CWorkbook* lpConverter = Create(format);
        if (!lpConverter) return VELKORERR_Failure;  // the caller's pointer stays as it was
        lRes = lpConverter->Import(apWorkbook);
        *appBuffer = new CBuffer();
        // The buffer exists even after a failed import, so the cleanup below serves both branches.
        if (lRes == VELKORERR_Success) lRes = lpConverter->DumpToBuffer(*appBuffer, format, flags);
        delete lpConverter;
    }
    if (lRes != VELKORERR_Success) {
        delete *appBuffer;
        *appBuffer = nullptr;
    }
    return lRes;
}

VELKORERR CWorkbook::Parse(CBuffer* apBuffer, libOrvo_FileFormat format, CWorkbook** appWorkbook)
{
    VELKOR_ASSERT(appWorkbook);
    if (!appWorkbook) return VELKORERR_Failure;
    *appWorkbook = Create(format);
    if (!*appWorkbook) return VELKORERR_Failure;
    VELKORERR lRes = (*appWorkbook)->ParseBuffer(apBuffer);
    // A partly parsed workbook is deleted, so the caller gets either a fully parsed one or null.
    if (lRes != VELKORERR_Success) {
        delete *appWorkbook;
        *appWorkbook = nullptr;
    }
    return lRes;
}

CWorksheets& CWorkbook::Sheets() { return ciWorksheets; }
CStyles* CWorkbook::Styles() { return cpStyles; }
CFonts* CWorkbook::Fonts() { return cpFonts; }
CNumberFormats* CWorkbook::NumberFormats() { return cpNumberFormats; }

CRange CWorkbook::Cells()
{
    // Before any sheet was activated there is nothing to give.
    VELKOR_ASSERT_TEXT(ciActiveWorksheet.GetWorkbook(), "cpParentWorksheets");
    if (!ciActiveWorksheet.GetWorkbook()) return CRange();
    return ciActiveWorksheet.Cells(0, 0);
}

// The ciAuthor and ciLastAuthor proxies end up here: Author() = "x" calls SetProperty with
// "Author" and "x", which goes on to SetAuthor. Names must match exactly, including case.
void CWorkbook::SetProperty(const char* name, const char* value, int aiEncFlag)
{
    if (name && strcmp(name, "Author") == 0)
        SetAuthor(value, aiEncFlag);
    else if (name && strcmp(name, "LastAuthor") == 0)
        SetLastAuthor(value, aiEncFlag);
    else
        VELKOR_ASSERT_FAILED("0");
}

const char* CWorkbook::GetProperty(const char* name, int aiEncFlag)
{
    if (name && strcmp(name, "Author") == 0) return GetAuthor(aiEncFlag);
    if (name && strcmp(name, "LastAuthor") == 0) return GetLastAuthor(aiEncFlag);
    VELKOR_ASSERT_FAILED("0");
    return nullptr;
}

bool CWorkbook::NumbersReadAsText() { return false; }

namespace {

bool IsNumberWord(const std::string& word) { return word == "Number" || word == "DateAndTime"; }

// A whole text that reads as a finite number.
bool ReadNumber(const char* text, double* apValue)
{
    if (!text || !*text) return false;
    char* lpEnd = nullptr;
    double lValue = strtod(text, &lpEnd);
    // The end pointer must reach the terminator: "12.5" passes, "12.5 kg" stops at the blank and
    // is refused. "1e999" overflows to infinity and fails the finite test, as do "inf" and "nan".
    if (lpEnd == text || *lpEnd != 0 || !std::isfinite(lValue)) return false;
    *apValue = lValue;
    return true;
}

}  // namespace

void CWorkbook::ImportCell(CWorksheet& target, unsigned row, unsigned column, const char* text, const char*, bool isNumber,
                           double number)
{
    CRange lRange = target.Cells(row, column);
    if (isNumber)
        lRange.Value(RGBUTF8_AUTO) = number;
    else
        lRange.Value(RGBUTF8_AUTO) = text;
}

VELKORERR CWorkbook::Import(CWorkbook* apSource)
{
    VELKOR_ASSERT(apSource);
    if (!apSource || apSource == this) return VELKORERR_Failure;
    CWorksheets& lSourceSheets = apSource->Sheets();
    unsigned lnSheets = lSourceSheets.Count();
    // Every sheet is made first and then filled by position, so the order holds whether this
    // workbook puts a new sheet first or last.
    while (ciWorksheets.Count() < lnSheets) {
        unsigned lnBefore = ciWorksheets.Count();
        ciWorksheets.Add();
        // Without this test an Add that fails to add a sheet would keep the loop running forever.
        if (ciWorksheets.Count() <= lnBefore) return VELKORERR_Failure;
    }
    const bool lbSourceTexts = apSource->NumbersReadAsText();
    // Sheet positions start at 1. The source count is read again each round, so Item is not asked
    // for a position beyond it.
    for (unsigned i = 1; i <= lnSheets && i <= lSourceSheets.Count(); i++) {
        CWorksheet lSource = lSourceSheets.Item(i);
        CWorksheet lTarget = ciWorksheets.Item(i);
        // The text belongs to the object that answers, so it is copied before the target sheet is
        // touched.
        std::string lName = (const char*)lSource.Name(RGBUTF8_AUTO);
        lTarget.Name(RGBUTF8_AUTO) = lName.c_str();

        CRange lCells = lSource.Cells(0, 0);
        mylist<CCell>* lpCells = lCells.Cells();
        for (mylist<CCell>::iterator it = lpCells->begin(); it != lpCells->end(); ++it) {
            CCell* lpCell = *it;
            std::string lText = (const char*)lpCell->Value(RGBUTF8_AUTO);
            std::string lWord = (const char*)lpCell->NumberFormat();
            bool lbNumber = false;
            double lNumber = 0.0;
            // A cell marked as a number but without a finite value falls through as text. With
            // exact texts, "1.50" becomes the number 1.5 and its text is rewritten as "1.5", while
            // "abc" stays "abc".
            if (IsNumberWord(lWord)) {
                if (lbSourceTexts) {
                    lbNumber = ReadNumber(lText.c_str(), &lNumber);
                } else {
                    lNumber = (double)lpCell->Value(RGBUTF8_AUTO);
                    lbNumber = std::isfinite(lNumber);
                }
                if (lbNumber) lText = libOrvoLimits::NumberText(lNumber);
            }
            ImportCell(lTarget, lpCell->Row(), lpCell->Col(), lText.c_str(), lWord.c_str(), lbNumber, lNumber);
        }
    }
    // GetAuthor may give null, which std::string must not be built from.
    std::string lAuthor = apSource->GetAuthor(RGBUTF8_AUTO) ? apSource->GetAuthor(RGBUTF8_AUTO) : "";
    SetAuthor(lAuthor.c_str(), RGBUTF8_AUTO);
    std::string lLastAuthor = apSource->GetLastAuthor(RGBUTF8_AUTO) ? apSource->GetLastAuthor(RGBUTF8_AUTO) : "";
    SetLastAuthor(lLastAuthor.c_str(), RGBUTF8_AUTO);
    return VELKORERR_Success;
}

// ---- limits

namespace libOrvoLimits {

// Checks characters only: null is refused, an empty name passes, and the length limit
// kSheetNameMaxChars has to be applied separately.
bool SheetNameAllowed(const char* name)
{
    if (!name) return false;
    return strpbrk(name, ":\\/?*[]") == nullptr;
}

std::string CutUtf8(const char* text, unsigned maxUnits)
{
    if (!text) return std::string();
    const unsigned char* p = (const unsigned char*)text;
    unsigned lnUnits = 0;
    size_t i = 0;
    while (p[i]) {
        size_t lLen = 1;
        // The tests run from the highest lead byte down because the ranges overlap: 0xF0 is also
        // at least 0xC0. A stray continuation byte counts as one byte and one unit.
        if (p[i] >= 0xF0)
            lLen = 4;
        else if (p[i] >= 0xE0)
            lLen = 3;
        else if (p[i] >= 0xC0)
            lLen = 2;
        // A four-byte sequence needs a surrogate pair in UTF-16. With maxUnits 3, a text of one-,
        // two- and four-byte characters counts 1, then 2, and the last would make 4, so the cut
        // falls after 3 bytes.
        unsigned lUnits = (lLen == 4) ? 2 : 1;
        if (lnUnits + lUnits > maxUnits) break;
        size_t k = 1;
        while (k < lLen && p[i + k]) k++;  // a sequence cut by the end of the text stays as it is
        i += k;
        lnUnits += lUnits;
    }
    return std::string(text, i);
}

std::string NumberText(double value)
{
    char lsz[40];
    // 17 digits are enough for every finite double. 0.1 reads back at 15 digits, one third needs
    // 16, and 0.1 + 0.2 needs 17, giving "0.30000000000000004". NaN never equals itself, so it
    // runs through all three rounds and keeps the last text.
    for (int lPrecision = 15; lPrecision <= 17; lPrecision++) {
        snprintf(lsz, sizeof(lsz), "%.*g", lPrecision, value);
        if (strtod(lsz, nullptr) == value) break;
    }
    return lsz;
}

}  // namespace libOrvoLimits
