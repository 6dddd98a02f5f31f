/*
 * Builds and edits an XML Spreadsheet 2003 workbook as one element tree in memory. The constructor
 * makes the fixed skeleton with a first sheet, the sheet, row and cell classes change the same
 * tree through GetDocument, and DumpToBuffer has the document write it out. Author names live only
 * in the DocumentProperties element and are looked up there on each call. Two caches hold the
 * numbered children of the last table and the last row asked for; they point into the tree, so
 * code that changes the numbering or drops the tree must update or clear them.
 */
#include "CXmlSSWorkbook.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "CBuffer.h"
#include "CXmlDocument.h"
#include "CXmlElement.h"
#include "CXmlSSWorksheets.h"
#include "CXmlTextNode.h"

namespace {

// Bound twice in the root, as the default namespace and as ss. XML gives an unprefixed attribute
// no namespace, so ss:Name needs the prefix, while elements such as Worksheet can go without.
const char kSpreadsheetNs[] = "urn:schemas-microsoft-com:office:spreadsheet";
const char kOfficeNs[] = "urn:schemas-microsoft-com:office:office";
const char kExcelNs[] = "urn:schemas-microsoft-com:office:excel";
const char kHtmlNs[] = "http://www.w3.org/TR/REC-html40";

}  // namespace

CXmlSSWorkbook::CXmlSSWorkbook() : cpXmlDocument(new CXmlDocument())
{
    cpXmlDocument->version("1.0");
    cpXmlDocument->encoding("windows-1252");

    CXmlElement* lpWorkbook = cpXmlDocument->createElement("Workbook");
    cpXmlDocument->documentElement(lpWorkbook);
    lpWorkbook->setAttribute("xmlns", kSpreadsheetNs);
    lpWorkbook->setAttribute("xmlns:o", kOfficeNs);
    lpWorkbook->setAttribute("xmlns:x", kExcelNs);
    lpWorkbook->setAttribute("xmlns:ss", kSpreadsheetNs);
    lpWorkbook->setAttribute("xmlns:html", kHtmlNs);

    CXmlElement* lpProps = cpXmlDocument->createElement("DocumentProperties");
    lpWorkbook->appendChild(lpProps);
    // Replaces the default namespace for this subtree, so its unprefixed children belong to the
    // office namespace and not to the spreadsheet one.
    lpProps->setAttribute("xmlns", kOfficeNs);
    // Both setters find the properties element by way of the root, so it must be attached before
    // they run. Neither child exists yet, so each call appends one.
    SetAuthor("Microsoft Corporation", RGBUTF8_AUTO);
    SetLastAuthor("libOrvoUser", RGBUTF8_AUTO);
    AddTextElement(lpProps, "Created", "1996-10-21T11:03:58Z");
    AddTextElement(lpProps, "LastSaved", "2013-04-24T06:23:33Z");
    AddTextElement(lpProps, "Version", "11.9999");

    CXmlElement* lpExcel = cpXmlDocument->createElement("ExcelWorkbook");
    lpWorkbook->appendChild(lpExcel);
    lpExcel->setAttribute("xmlns", kExcelNs);
    AddTextElement(lpExcel, "WindowHeight", "0");
    AddTextElement(lpExcel, "WindowWidth", "0");
    AddTextElement(lpExcel, "WindowTopX", "0");
    AddTextElement(lpExcel, "WindowTopY", "0");
    AddTextElement(lpExcel, "AcceptLabelsInFormulas", "");
    AddTextElement(lpExcel, "ProtectStructure", "False");
    AddTextElement(lpExcel, "ProtectWindows", "False");
    AddTextElement(lpExcel, "DisplayInkNotes", "False");

    CXmlElement* lpStyles = cpXmlDocument->createElement("Styles");
    lpWorkbook->appendChild(lpStyles);
    CXmlElement* lpStyle = cpXmlDocument->createElement("Style");
    lpStyles->appendChild(lpStyle);
    lpStyle->setAttribute("ss:ID", "Default");
    lpStyle->setAttribute("ss:Name", "Normal");
    CXmlElement* lpAlignment = cpXmlDocument->createElement("Alignment");
    lpStyle->appendChild(lpAlignment);
    lpAlignment->setAttribute("ss:Vertical", "Bottom");
    for (const char* lpName : {"Borders", "Font", "Interior", "NumberFormat", "Protection"})
        lpStyle->appendChild(cpXmlDocument->createElement(lpName));

    // The workbook has one sheet from the start, so the first CXmlSSWorksheets::Add names its
    // sheet Feuil2.
    NewWorksheetElement();

    // These objects start unbound: each needs a SetRef with a facade before it can reach an
    // element of the tree.
    _WorksheetsImpl = new CXmlSSWorksheets();
    _WorksheetImpl = new CXmlSSWorksheet();
    _RowsImpl = new CXmlSSRows();
    _CellsImpl = new CXmlSSCells();
    _CellImpl = new CXmlSSCell();
    InitializeCommonValues();
}

CXmlSSWorkbook::~CXmlSSWorkbook()
{
    delete cpXmlDocument;
    cpXmlDocument = nullptr;
}

// Appends without looking for a child of the same name; a caller that wants just one has to search
// first, as SetDocumentProperty does.
VELKORERR CXmlSSWorkbook::AddTextElement(CXmlElement* apParent, const char* name, const char* text)
{
    VELKOR_ASSERT(apParent);
    if (!apParent || !cpXmlDocument) return VELKORERR_Failure;
    CXmlElement* lpElement = cpXmlDocument->createElement(name);
    // A null or empty text leaves the element without any text child, as for
    // AcceptLabelsInFormulas.
    if (text && *text) lpElement->appendChild(cpXmlDocument->createTextNode(text));
    apParent->appendChild(lpElement);
    return VELKORERR_Success;
}

// The sheet goes after the root's other children, so the numbers of earlier sheets, which are
// their positions, do not change. Returns null when the document is gone.
CXmlElement* CXmlSSWorkbook::NewWorksheetElement()
{
    CXmlElement* lpRoot = cpXmlDocument ? cpXmlDocument->documentElement(nullptr) : nullptr;
    VELKOR_ASSERT(lpRoot);
    if (!lpRoot) return nullptr;
    CXmlElement* lpSheet = cpXmlDocument->createElement("Worksheet");
    lpRoot->appendChild(lpSheet);
    lpSheet->setAttribute("ss:Name", "Feuil1");

    CXmlElement* lpTable = cpXmlDocument->createElement("Table");
    lpSheet->appendChild(lpTable);
    // Both counts start at 0 and are raised by CXmlSSRows::_Add and CXmlSSCells::_Add as rows and
    // cells come in.
    lpTable->setAttribute("ss:ExpandedColumnCount", "0");
    lpTable->setAttribute("ss:ExpandedRowCount", "0");
    lpTable->setAttribute("x:FullColumns", "1");
    lpTable->setAttribute("x:FullRows", "1");
    lpTable->setAttribute("ss:DefaultColumnWidth", "60");

    CXmlElement* lpOptions = cpXmlDocument->createElement("WorksheetOptions");
    lpSheet->appendChild(lpOptions);
    lpOptions->setAttribute("xmlns", kExcelNs);
    CXmlElement* lpPageSetup = cpXmlDocument->createElement("PageSetup");
    lpOptions->appendChild(lpPageSetup);
    CXmlElement* lpHeader = cpXmlDocument->createElement("Header");
    lpPageSetup->appendChild(lpHeader);
    lpHeader->setAttribute("x:Margin", "0.4921259845");
    CXmlElement* lpFooter = cpXmlDocument->createElement("Footer");
    lpPageSetup->appendChild(lpFooter);
    lpFooter->setAttribute("x:Margin", "0.4921259845");
    CXmlElement* lpMargins = cpXmlDocument->createElement("PageMargins");
    lpPageSetup->appendChild(lpMargins);
    lpMargins->setAttribute("x:Bottom", "0.984251969");
    lpMargins->setAttribute("x:Left", "0.78740157499999996");
    lpMargins->setAttribute("x:Right", "0.78740157499999996");
    lpMargins->setAttribute("x:Top", "0.984251969");
    lpOptions->appendChild(cpXmlDocument->createElement("Selected"));
    AddTextElement(lpOptions, "ProtectObjects", "False");
    AddTextElement(lpOptions, "ProtectScenarios", "False");
    return lpSheet;
}

// The format and the flags have no effect on the output.
VELKORERR CXmlSSWorkbook::DumpToBuffer(CBuffer* apBuffer, libOrvo_FileFormat, int)
{
    if (!cpXmlDocument || !apBuffer) return VELKORERR_Failure;
    return cpXmlDocument->dump(apBuffer, false, 0);
}

// Drops the tree and reports failure whatever the buffer holds. From then on cpXmlDocument is
// null, which is why the other methods test it.
VELKORERR CXmlSSWorkbook::ParseBuffer(CBuffer*)
{
    delete cpXmlDocument;
    cpXmlDocument = nullptr;
    // The lists point into the deleted tree, and a later element could get the address of a cached
    // parent and be taken for it, so both caches are emptied too.
    ciRowCache = NumberedCache();
    ciCellCache = NumberedCache();
    VELKOR_ASSERT_FAILED("0");
    return VELKORERR_Failure;
}

bool CXmlSSWorkbook::SupportsFormat(libOrvo_FileFormat format) { return format == libOrvo_XlsXml; }

// Returns null when there is no document or no such child. Exactly one is expected; with several,
// the assertion fails and the first is used.
CXmlElement* CXmlSSWorkbook::DocumentProperties()
{
    CXmlElement* lpRoot = cpXmlDocument ? cpXmlDocument->documentElement(nullptr) : nullptr;
    unsigned lnFound = 0;
    CXmlElement* lpFirst = nullptr;
    for (CXmlNode* n = lpRoot ? lpRoot->firstChild() : nullptr; n; n = n->nextSibling()) {
        CXmlElement* e = dynamic_cast<CXmlElement*>(n);
        if (e && strcmp(e->nodeName(), "DocumentProperties") == 0) {
            if (!lpFirst) lpFirst = e;
            lnFound++;
        }
    }
    VELKOR_ASSERT_TEXT(lnFound == 1, "lpDocProps && lpDocProps->size()==1");
    return lpFirst;
}

// Replaces the text of the first child with this name, or appends the child when there is none.
// The encoding flag is only asserted, never used to convert the value.
VELKORERR CXmlSSWorkbook::SetDocumentProperty(const char* name, const char* value, int aiEncFlag)
{
    VELKOR_ASSERT_TEXT(aiEncFlag == RGBUTF8_AUTO, "aiEncFlag==RGBUTF8_AUTO");
    // Copied first: the value may be the element's own text, which is replaced below.
    const std::string lValue = value ? value : "";
    CXmlElement* lpProps = DocumentProperties();
    if (!lpProps) return VELKORERR_Failure;
    unsigned lnFound = 0;
    CXmlElement* lpFirst = nullptr;
    for (CXmlNode* n = lpProps->firstChild(); n; n = n->nextSibling()) {
        CXmlElement* e = dynamic_cast<CXmlElement*>(n);
        if (e && strcmp(e->nodeName(), name) == 0) {
            if (!lpFirst) lpFirst = e;
            lnFound++;
        }
    }
    if (!lpFirst) return AddTextElement(lpProps, name, lValue.c_str());
    VELKOR_ASSERT_TEXT(lnFound == 1, "lpPrevAuths->size()==1");
    while (CXmlNode* lpChild = lpFirst->lastChild()) delete lpFirst->removeChild(lpChild);
    // Unlike AddTextElement, this adds a text node for an empty value as well.
    lpFirst->appendChild(cpXmlDocument->createTextNode(lValue.c_str()));
    return VELKORERR_Success;
}

// Gives an empty string, not null, when the property or its text is absent. SetDocumentProperty
// deletes the text node this reads from, so copy the result before setting the same property.
const char* CXmlSSWorkbook::GetDocumentProperty(const char* name, int aiEncFlag)
{
    VELKOR_ASSERT_TEXT(aiEncFlag == RGBUTF8_AUTO, "aiEncFlag==RGBUTF8_AUTO");
    CXmlElement* lpProps = DocumentProperties();
    unsigned lnFound = 0;
    CXmlElement* lpFirst = nullptr;
    for (CXmlNode* n = lpProps ? lpProps->firstChild() : nullptr; n; n = n->nextSibling()) {
        CXmlElement* e = dynamic_cast<CXmlElement*>(n);
        if (e && strcmp(e->nodeName(), name) == 0) {
            if (!lpFirst) lpFirst = e;
            lnFound++;
        }
    }
    VELKOR_ASSERT_TEXT(lnFound == 1, "lpPrevAuths && lpPrevAuths->size()==1");
    CXmlTextNode* lpText = lpFirst ? dynamic_cast<CXmlTextNode*>(lpFirst->firstChild()) : nullptr;
    const char* lpValue = lpText ? lpText->getData() : nullptr;
    return lpValue ? lpValue : "";
}

VELKORERR CXmlSSWorkbook::SetAuthor(const char* value, int aiEncFlag) { return SetDocumentProperty("Author", value, aiEncFlag); }
VELKORERR CXmlSSWorkbook::SetLastAuthor(const char* value, int aiEncFlag)
{
    return SetDocumentProperty("LastAuthor", value, aiEncFlag);
}
const char* CXmlSSWorkbook::GetAuthor(int aiEncFlag) { return GetDocumentProperty("Author", aiEncFlag); }
const char* CXmlSSWorkbook::GetLastAuthor(int aiEncFlag) { return GetDocumentProperty("LastAuthor", aiEncFlag); }

// Returns the cached list itself, not a copy: InsertNumbered adds to it to keep it in step with
// the tree. Asking for the same child name under another parent refills the list, so a reference
// held across such a call then shows the other parent's children.
CXmlSSWorkbook::NumberedList& CXmlSSWorkbook::Numbered(CXmlElement* apParent, const char* childName)
{
    const bool lbRows = strcmp(childName, "Row") == 0;
    // Rows and cells have separate slots, so going through the cells of one row after another does
    // not throw away the row list of the table.
    NumberedCache& lCache = lbRows ? ciRowCache : ciCellCache;
    // A null parent never counts as a hit; it falls through and gets an empty list.
    if (lCache.cpParent == apParent && apParent) return lCache.ciList;
    lCache.ciList.clear();
    lCache.cpParent = apParent;
    unsigned lNumber = 0;
    for (CXmlNode* n = apParent ? apParent->firstChild() : nullptr; n; n = n->nextSibling()) {
        CXmlElement* e = dynamic_cast<CXmlElement*>(n);
        if (!e || strcmp(e->nodeName(), childName) != 0) continue;
        const char* lpIndex = e->getAttribute("ss:Index");
        // An ss:Index sets the number, and a child without one follows its predecessor. Three
        // children of which only the second has an index, 5, are numbered 1, 5 and 6.
        lNumber = lpIndex ? (unsigned)strtoul(lpIndex, nullptr, 10) : lNumber + 1;
        lCache.ciList.push_back(std::make_pair(e, lNumber));
    }
    return lCache.ciList;
}

// Clears only the slots that hold this parent; the next Numbered call for it reads the children
// again.
void CXmlSSWorkbook::Forget(CXmlElement* apParent)
{
    if (ciRowCache.cpParent == apParent) ciRowCache = NumberedCache();
    if (ciCellCache.cpParent == apParent) ciCellCache = NumberedCache();
}

// Goes with ImportCell, which takes a number from its text and ignores the double.
bool CXmlSSWorkbook::NumbersReadAsText() { return true; }

// Stores a cell taken over from elsewhere as a text plus a type word. A number wins over typeWord,
// so a cell marked DateTime that is also flagged as a number becomes Number.
void CXmlSSWorkbook::ImportCell(CWorksheet& target, unsigned row, unsigned column, const char* text, const char* typeWord,
                                bool isNumber, double)
{
    CRange lRange = target.Cells(row, column);
    lRange.Value(RGBUTF8_AUTO) = text;
    // A number keeps its type; any other cell is a text unless it came with a type of this format.
    const char* lpType = "String";
    if (isNumber)
        lpType = "Number";
    else if (typeWord && (strcmp(typeWord, "DateTime") == 0 || strcmp(typeWord, "Boolean") == 0 || strcmp(typeWord, "Error") == 0))
        lpType = typeWord;
    // Has to come after the value: storing a text in a CXmlSSCell sets ss:Type back to String,
    // which would wipe out a type set earlier.
    lRange.NumberFormat() = lpType;
}
