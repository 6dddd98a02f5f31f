/*
 * Turns workbooks and their XML into strings that tests can compare. Dumped serialises a workbook
 * in a given format, Shape walks the XML tree and writes its rows and cells in a compact notation,
 * and XmllintProblems lets the xmllint tool judge whether bytes are well-formed. The three do not
 * depend on each other.
 */
#include "XmlSSTestUtil.h"

#include <gtest/gtest.h>

#include <cstring>

#include "CBuffer.h"
#include "CWorkbook.h"
#include "CXmlDocument.h"
#include "CXmlElement.h"
#include "CXmlSSWorkbook.h"
#include "CXmlTextNode.h"
#include "VelkorTest.h"

namespace xmlss {

std::string Dumped(CWorkbook* apWorkbook, int format)
{
    CBuffer* lpBuffer = nullptr;
    VELKORERR lRes = CWorkbook::Dump(apWorkbook, (libOrvo_FileFormat)format, 0, &lpBuffer);
    // A failed expectation does not stop the function, so the null check after it is still needed.
    EXPECT_EQ(lRes, VELKORERR_Success);
    if (!lpBuffer) return std::string();
    std::string lText((const char*)lpBuffer->GetBuffer(), lpBuffer->GetUsefulLength());
    delete lpBuffer;
    return lText;
}

namespace {

std::string Attr(CXmlElement* e, const char* name)
{
    const char* v = e->getAttribute(name);
    return v ? v : "";
}

// The index is added only when the attribute is there, so "C@3" and a plain "C" stay distinct.
std::string Marked(const char* kind, CXmlElement* e)
{
    std::string s = kind;
    const char* lpIndex = e->getAttribute("ss:Index");
    if (lpIndex) s += std::string("@") + lpIndex;
    return s;
}

}  // namespace

// Example: "4/3 R[C(String:a) C@3(Number:5)] R@4[]" is a table of 4 rows and 3 columns with two
// cells in the first row and an empty row at index 4.
std::string Shape(CXmlSSWorkbook* apWorkbook, unsigned sheet)
{
    CXmlElement* lpRoot = apWorkbook->GetDocument()->documentElement(nullptr);
    unsigned n = 0;
    CXmlElement* lpSheet = nullptr;
    for (CXmlNode* c = lpRoot->firstChild(); c; c = c->nextSibling()) {
        CXmlElement* e = dynamic_cast<CXmlElement*>(c);
        // Sheets count from 1, and n rises only on Worksheet elements, so 0 gives "no sheet".
        if (e && strcmp(e->nodeName(), "Worksheet") == 0 && ++n == sheet) lpSheet = e;
    }
    if (!lpSheet) return "no sheet";
    // The table has to be the first child of the sheet, with only row elements in it and only cell
    // elements in those.
    CXmlElement* lpTable = dynamic_cast<CXmlElement*>(lpSheet->firstChild());
    std::string s = Attr(lpTable, "ss:ExpandedRowCount") + "/" + Attr(lpTable, "ss:ExpandedColumnCount");
    for (CXmlNode* r = lpTable->firstChild(); r; r = r->nextSibling()) {
        CXmlElement* lpRow = dynamic_cast<CXmlElement*>(r);
        s += " " + Marked("R", lpRow) + "[";
        bool lbFirst = true;
        for (CXmlNode* c = lpRow->firstChild(); c; c = c->nextSibling()) {
            CXmlElement* lpCell = dynamic_cast<CXmlElement*>(c);
            if (!lbFirst) s += " ";
            lbFirst = false;
            s += Marked("C", lpCell);
            CXmlElement* lpData = dynamic_cast<CXmlElement*>(lpCell->firstChild());
            if (lpData) {
                CXmlTextNode* lpText = dynamic_cast<CXmlTextNode*>(lpData->firstChild());
                s += "(" + Attr(lpData, "ss:Type") + ":" + (lpText && lpText->getData() ? lpText->getData() : "") + ")";
            }
        }
        s += "]";
    }
    return s;
}

std::string XmllintProblems(const std::string& bytes)
{
    vtest::TempDir lDir;
    vtest::WriteFile(lDir.File("w.xml"), bytes);
    int lStatus = -1;
    std::string lOut = vtest::RunCommand("xmllint --noout '" + lDir.File("w.xml") + "' 2>&1", &lStatus);
    // A failure without output still gives a text, so an empty result means that xmllint accepted
    // the bytes.
    return lStatus == 0 ? std::string() : (lOut.empty() ? std::string("xmllint failed") : lOut);
}

}  // namespace xmlss
