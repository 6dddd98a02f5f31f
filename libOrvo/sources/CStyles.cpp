/*
 * Keeps styles, fonts, fills, number formats, page settings and document properties as C strings
 * of their own, and writes some of them as XML elements. The text accessors both set and read: a
 * text replaces the stored copy, null leaves it alone, and the stored pointer comes back, valid
 * until the next set or the end of the object. The Dump methods append their element under the
 * given parent and add just the attributes that hold something. The collections at the end append
 * with Add and read back by an index from 0.
 */
#include "CStyles.h"

#include <cstdlib>
#include <cstring>

#include "CXmlDocument.h"
#include "CXmlElement.h"
#include "CXmlTextNode.h"

namespace {

// Replaces the owned copy when a text is given; returns what is stored.
char* SetWhenGiven(char** apStored, const char* apToSet)
{
    // Null means read, so a stored text can be replaced, even by "", but not taken back to null.
    // The copy comes before the free, so that the stored pointer itself may be passed in.
    if (apToSet) {
        char* lpCopy = strdup(apToSet);
        free(*apStored);
        *apStored = lpCopy;
    }
    return *apStored;
}

// The same, and a read of nothing stored stores "" first.
char* SetOrEmpty(char** apStored, const char* apToSet)
{
    // Callers thus get a string they can read even when nothing was ever set. The price is that a
    // mere read changes the field from null to "", which is why the Dump methods of these classes
    // test with IsSet and not for null.
    if (!apToSet && !*apStored) *apStored = strdup("");
    return SetWhenGiven(apStored, apToSet);
}

// Treats null and "" alike, so that a field filled by a read is not written as an empty attribute.
bool IsSet(const char* text) { return text && *text; }

// The new element comes from the parent's own document and is already in the tree when it is
// returned; callers then add attributes or children to it. Gives null without a parent or a
// document.
CXmlElement* AppendElement(CXmlElement* apParent, const char* name)
{
    if (!apParent) return nullptr;
    CXmlDocument* lpDoc = apParent->ownerDocument();
    VELKOR_ASSERT(lpDoc);
    if (!lpDoc) return nullptr;
    CXmlElement* lpElement = lpDoc->createElement(name);
    apParent->appendChild(lpElement);
    return lpElement;
}

}  // namespace

CInterior::CInterior() : cpszPattern(nullptr), cpszColor(nullptr) {}
CInterior::~CInterior()
{
    free(cpszPattern);
    free(cpszColor);
}
char* CInterior::Pattern(char* apToSet) { return SetWhenGiven(&cpszPattern, apToSet); }
char* CInterior::Color(char* apToSet) { return SetWhenGiven(&cpszColor, apToSet); }

// Without a parent there is nothing to write, and that counts as success. The element itself is
// appended even when it has no attributes.
VELKORERR CInterior::Dump(CXmlElement* apParent)
{
    CXmlElement* lpElement = AppendElement(apParent, "Interior");
    if (!lpElement) return VELKORERR_Success;
    // A null test is enough here, because reading a color or pattern does not store "". An empty
    // text that was set on purpose is written.
    if (cpszColor) lpElement->setAttribute("ss:Color", cpszColor);
    if (cpszPattern) lpElement->setAttribute("ss:Pattern", cpszPattern);
    return VELKORERR_Success;
}

// The id is copied, so the caller keeps its own; a null id becomes "". The other fields stay null
// until they are set, which is how an absent one is told apart.
CStyle::CStyle(char* id) : cpszID(strdup(id ? id : "")), cpszNumberFormatID(nullptr), cpszFontID(nullptr), cpInterior(nullptr)
{
}
CStyle::~CStyle()
{
    free(cpszID);
    free(cpszNumberFormatID);
    free(cpszFontID);
    delete cpInterior;
}
char* CStyle::ID(char* apToSet) { return SetWhenGiven(&cpszID, apToSet); }

// With onlyIfPresent and nothing stored, the answer is null and nothing is created; passing a text
// in that case logs an assertion and the text is not kept. Once a text is stored, the flag makes
// no difference.
static char* OptionalText(char** apStored, char* apToSet, bool onlyIfPresent)
{
    if (!*apStored && onlyIfPresent) {
        VELKOR_ASSERT_TEXT(apToSet == nullptr, "apToSet==NULL");
        return nullptr;
    }
    return SetWhenGiven(apStored, apToSet);
}

char* CStyle::NumberFormatID(char* apToSet, bool onlyIfPresent) { return OptionalText(&cpszNumberFormatID, apToSet, onlyIfPresent); }
char* CStyle::FontID(char* apToSet, bool onlyIfPresent) { return OptionalText(&cpszFontID, apToSet, onlyIfPresent); }

// Made at the first call that does not ask for onlyIfPresent, then the same object each time. The
// style owns it, so callers must not delete it.
CInterior* CStyle::Interior(bool onlyIfPresent)
{
    if (!cpInterior && !onlyIfPresent) cpInterior = new CInterior();
    return cpInterior;
}

namespace libOrvo {
CFont::CFont(char* id) : cpszID(strdup(id ? id : "")), cpszFamily(nullptr), cpszBold(nullptr), cpszColor(nullptr) {}
CFont::~CFont()
{
    free(cpszID);
    free(cpszFamily);
    free(cpszBold);
    free(cpszColor);
}
// Family, Bold and Color give "" when unset, while ID needs no such step since the constructor
// stores one.
char* CFont::Family(char* apToSet) { return SetOrEmpty(&cpszFamily, apToSet); }
char* CFont::Bold(char* apToSet) { return SetOrEmpty(&cpszBold, apToSet); }
char* CFont::Color(char* apToSet) { return SetOrEmpty(&cpszColor, apToSet); }
char* CFont::ID(char* apToSet) { return SetWhenGiven(&cpszID, apToSet); }

VELKORERR CFont::Dump(CXmlElement* apParent)
{
    CXmlElement* lpElement = AppendElement(apParent, "Font");
    if (!lpElement) return VELKORERR_Success;
    if (IsSet(cpszFamily)) lpElement->setAttribute("x:Family", cpszFamily);
    if (IsSet(cpszBold)) lpElement->setAttribute("ss:Bold", cpszBold);
    if (IsSet(cpszColor)) lpElement->setAttribute("ss:Color", cpszColor);
    return VELKORERR_Success;
}
}  // namespace libOrvo

CNumberFormat::CNumberFormat(char* id) : cpszID(strdup(id ? id : "")), cpszValue(nullptr) {}
CNumberFormat::~CNumberFormat()
{
    free(cpszID);
    free(cpszValue);
}
char* CNumberFormat::Value(char* apToSet) { return SetOrEmpty(&cpszValue, apToSet); }
char* CNumberFormat::ID(char* apToSet) { return SetWhenGiven(&cpszID, apToSet); }

// An unset or empty format still leaves a bare NumberFormat element behind.
VELKORERR CNumberFormat::Dump(CXmlElement* apParent)
{
    CXmlElement* lpElement = AppendElement(apParent, "NumberFormat");
    if (lpElement && IsSet(cpszValue)) lpElement->setAttribute("ss:Format", cpszValue);
    return VELKORERR_Success;
}

CPageSetup::CPageSetup()
    : cpszHeaderMargin(nullptr),
      cpszFooterMargin(nullptr),
      cpszTopMargin(nullptr),
      cpszLeftMargin(nullptr),
      cpszBottomMargin(nullptr),
      cpszRightMargin(nullptr),
      cpszPaperSize(nullptr),
      cpszHorizontalResolution(nullptr),
      cpszVerticalResolution(nullptr)
{
}
CPageSetup::~CPageSetup()
{
    free(cpszHeaderMargin);
    free(cpszFooterMargin);
    free(cpszTopMargin);
    free(cpszLeftMargin);
    free(cpszBottomMargin);
    free(cpszRightMargin);
    free(cpszPaperSize);
    free(cpszHorizontalResolution);
    free(cpszVerticalResolution);
}
char* CPageSetup::HeaderMargin(char* apToSet) { return SetWhenGiven(&cpszHeaderMargin, apToSet); }
char* CPageSetup::FooterMargin(char* apToSet) { return SetWhenGiven(&cpszFooterMargin, apToSet); }
char* CPageSetup::TopMargin(char* apToSet) { return SetWhenGiven(&cpszTopMargin, apToSet); }
char* CPageSetup::LeftMargin(char* apToSet) { return SetWhenGiven(&cpszLeftMargin, apToSet); }
char* CPageSetup::BottomMargin(char* apToSet) { return SetWhenGiven(&cpszBottomMargin, apToSet); }
char* CPageSetup::RightMargin(char* apToSet) { return SetWhenGiven(&cpszRightMargin, apToSet); }
char* CPageSetup::PaperSize(char* apToSet) { return SetWhenGiven(&cpszPaperSize, apToSet); }
// Sets both resolutions but returns just the horizontal one; the vertical one is seen only in what
// Dump writes. Either may be null to leave it unchanged.
char* CPageSetup::PrintQuality(char* apHorizontal, char* apVertical)
{
    SetWhenGiven(&cpszVerticalResolution, apVertical);
    return SetWhenGiven(&cpszHorizontalResolution, apHorizontal);
}

VELKORERR CPageSetup::Dump(CXmlElement* apParent)
{
    CXmlElement* lpPageSetup = AppendElement(apParent, "PageSetup");
    if (!lpPageSetup) return VELKORERR_Success;
    if (cpszHeaderMargin) AppendElement(lpPageSetup, "Header")->setAttribute("x:Margin", cpszHeaderMargin);
    if (cpszFooterMargin) AppendElement(lpPageSetup, "Footer")->setAttribute("x:Margin", cpszFooterMargin);
    // One margin is enough to create the element; those that are null are left out of it.
    if (cpszTopMargin || cpszLeftMargin || cpszBottomMargin || cpszRightMargin) {
        CXmlElement* lpMargins = AppendElement(lpPageSetup, "PageMargins");
        if (cpszBottomMargin) lpMargins->setAttribute("x:Bottom", cpszBottomMargin);
        if (cpszLeftMargin) lpMargins->setAttribute("x:Left", cpszLeftMargin);
        if (cpszRightMargin) lpMargins->setAttribute("x:Right", cpszRightMargin);
        if (cpszTopMargin) lpMargins->setAttribute("x:Top", cpszTopMargin);
    }
    if (cpszPaperSize || cpszHorizontalResolution || cpszVerticalResolution) {
        // Print goes under apParent, next to PageSetup and not inside it.
        CXmlElement* lpPrint = AppendElement(apParent, "Print");
        CXmlDocument* lpDoc = apParent->ownerDocument();
        const char* lapNames[] = {"PaperSizeIndex", "HorizontalResolution", "VerticalResolution"};
        // Runs parallel to lapNames, so both must keep the same order. With only a paper size of
        // "9" set, Print gets a single child, PaperSizeIndex, holding the text 9.
        const char* lapValues[] = {cpszPaperSize, cpszHorizontalResolution, cpszVerticalResolution};
        for (int i = 0; i < 3; i++) {
            if (!lapValues[i]) continue;
            AppendElement(lpPrint, lapNames[i])->appendChild(lpDoc->createTextNode(lapValues[i]));
        }
    }
    return VELKORERR_Success;
}

// A null name becomes "", but a null value stays null, so a property without a value differs from
// one with an empty value.
CDocumentProperty::CDocumentProperty(char* name, char* value)
    : cpszName(strdup(name ? name : "")), cpszValue(value ? strdup(value) : nullptr)
{
}
CDocumentProperty::~CDocumentProperty()
{
    free(cpszName);
    free(cpszValue);
}
char* CDocumentProperty::Name(char* apToSet) { return SetWhenGiven(&cpszName, apToSet); }
char* CDocumentProperty::Value(char* apToSet) { return SetWhenGiven(&cpszValue, apToSet); }

CStyles::CStyles() : cpLists(new CStylesLists()) {}
CStyles::~CStyles() { delete cpLists; }
// The list keeps the same pointer that is returned, so changes made through it show up in Item.
// The id is not compared with those already there: adding it twice gives two styles.
CStyle* CStyles::Add(char* id)
{
    CStyle* lpStyle = new CStyle(id);
    cpLists->ciStyles.push_back(lpStyle);
    return lpStyle;
}
CStyle* CStyles::Item(unsigned ainIndex)
{
    // Valid indexes run from 0 to Count() - 1: with three styles, 2 is the last and 3 gives null.
    // This differs from CRange::Item, which counts from 1.
    VELKOR_ASSERT(ainIndex < cpLists->ciStyles.count());
    if (ainIndex >= cpLists->ciStyles.count()) return nullptr;
    return cpLists->ciStyles.at(ainIndex);
}
unsigned CStyles::Count() { return cpLists->ciStyles.count(); }

CFonts::CFonts() : cpLists(new CFontsLists()) {}
CFonts::~CFonts() { delete cpLists; }
// Fonts are kept in the order they are added, and that order is their index in Item.
libOrvo::CFont* CFonts::Add(char* id)
{
    libOrvo::CFont* lpFont = new libOrvo::CFont(id);
    cpLists->ciFonts.push_back(lpFont);
    return lpFont;
}
libOrvo::CFont* CFonts::Item(unsigned ainIndex)
{
    VELKOR_ASSERT(ainIndex < cpLists->ciFonts.count());
    if (ainIndex >= cpLists->ciFonts.count()) return nullptr;
    return cpLists->ciFonts.at(ainIndex);
}
unsigned CFonts::Count() { return cpLists->ciFonts.count(); }

CNumberFormats::CNumberFormats() : cpLists(new CNumberFormatsLists()) {}
CNumberFormats::~CNumberFormats() { delete cpLists; }
CNumberFormat* CNumberFormats::Add(char* id)
{
    CNumberFormat* lpFormat = new CNumberFormat(id);
    cpLists->ciNumberFormats.push_back(lpFormat);
    return lpFormat;
}
CNumberFormat* CNumberFormats::Item(unsigned ainIndex)
{
    // The assertion reports a bad index and the test after it still returns null, so callers must
    // be ready for null.
    VELKOR_ASSERT(ainIndex < cpLists->ciNumberFormats.count());
    if (ainIndex >= cpLists->ciNumberFormats.count()) return nullptr;
    return cpLists->ciNumberFormats.at(ainIndex);
}
unsigned CNumberFormats::Count() { return cpLists->ciNumberFormats.count(); }
