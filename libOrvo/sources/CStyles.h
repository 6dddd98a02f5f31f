// Formatting settings named after the XML Spreadsheet attributes: styles, fonts, number formats,
// interiors, page setup and document properties, with the workbook's three collections.
#pragma once

#include "VelkorLog.h"
#include "mylist.h"

class CXmlElement;

// The texts are kept as raw char*, so copying is deleted: a member-wise copy would leave two
// interiors holding the same pointers.
class CInterior {
 public:
  CInterior();
  virtual ~CInterior();
  virtual char* Pattern(char* apToSet);
  virtual char* Color(char* apToSet);
  VELKORERR Dump(CXmlElement* apParent);

 private:
  CInterior(const CInterior&) = delete;
  CInterior& operator=(const CInterior&) = delete;
  char* cpszPattern;
  char* cpszColor;
};

class CStyle {
 public:
  explicit CStyle(char* id);
  virtual ~CStyle();
  virtual char* ID(char* apToSet);
  virtual char* NumberFormatID(char* apToSet, bool onlyIfPresent);
  // CWorkbook's constructor passes onlyIfPresent as false here, in NumberFormatID and in Interior
  // when it sets up its "Default" style.
  virtual char* FontID(char* apToSet, bool onlyIfPresent);
  virtual CInterior* Interior(bool onlyIfPresent);

 private:
  CStyle(const CStyle&) = delete;
  CStyle& operator=(const CStyle&) = delete;
  char* cpszID;
  char* cpszNumberFormatID;
  char* cpszFontID;
  // A style refers to its font and number format by ID text but holds its interior as an object
  // pointer, which is why CInterior has no ID.
  CInterior* cpInterior;
};

namespace libOrvo {
// Unlike the other types here, this class lives in namespace libOrvo, so the global CFontsLists
// and CFonts must write libOrvo::CFont.
class CFont {
 public:
  explicit CFont(char* id);
  virtual ~CFont();
  virtual char* Family(char* apToSet);
  virtual char* Bold(char* apToSet);
  virtual char* Color(char* apToSet);
  virtual char* ID(char* apToSet);
  VELKORERR Dump(CXmlElement* apParent);

 private:
  CFont(const CFont&) = delete;
  CFont& operator=(const CFont&) = delete;
  char* cpszID;
  char* cpszFamily;
  char* cpszBold;
  char* cpszColor;
};
}  // namespace libOrvo

class CNumberFormat {
 public:
  explicit CNumberFormat(char* id);
  virtual ~CNumberFormat();
  virtual char* Value(char* apToSet);
  virtual char* ID(char* apToSet);
  VELKORERR Dump(CXmlElement* apParent);

 private:
  CNumberFormat(const CNumberFormat&) = delete;
  CNumberFormat& operator=(const CNumberFormat&) = delete;
  char* cpszID;
  char* cpszValue;
};

// Margins travel as text, for example "0.984251969" from the CWorksheet constructor. Each
// CWorksheet deletes the page setup it points to, so two sheets must not share one object.
class CPageSetup {
 public:
  CPageSetup();
  virtual ~CPageSetup();
  virtual char* HeaderMargin(char* apToSet);
  virtual char* FooterMargin(char* apToSet);
  virtual char* TopMargin(char* apToSet);
  virtual char* LeftMargin(char* apToSet);
  virtual char* BottomMargin(char* apToSet);
  virtual char* RightMargin(char* apToSet);
  virtual char* PaperSize(char* apToSet);
  // Horizontal and vertical resolution; returns the horizontal one.
  virtual char* PrintQuality(char* apHorizontal, char* apVertical);
  // Virtual, unlike Dump in CInterior, CFont and CNumberFormat, so a derived page setup can
  // replace it behind a CPageSetup pointer.
  virtual VELKORERR Dump(CXmlElement* apParent);

 private:
  CPageSetup(const CPageSetup&) = delete;
  CPageSetup& operator=(const CPageSetup&) = delete;
  char* cpszHeaderMargin;
  char* cpszFooterMargin;
  char* cpszTopMargin;
  char* cpszLeftMargin;
  char* cpszBottomMargin;
  char* cpszRightMargin;
  char* cpszPaperSize;
  char* cpszHorizontalResolution;
  char* cpszVerticalResolution;
};

class CDocumentProperty {
 public:
  CDocumentProperty(char* name, char* value);
  virtual ~CDocumentProperty();
  virtual char* Name(char* apToSet);
  virtual char* Value(char* apToSet);

 private:
  CDocumentProperty(const CDocumentProperty&) = delete;
  CDocumentProperty& operator=(const CDocumentProperty&) = delete;
  char* cpszName;
  char* cpszValue;
};

struct CStylesLists {
  // A destructor body runs before the members are destroyed, so deleteAll still works on a live
  // list.
  virtual ~CStylesLists() { ciStyles.deleteAll(); }
  mylist<CStyle> ciStyles;
};
struct CFontsLists {
  virtual ~CFontsLists() { ciFonts.deleteAll(); }
  mylist<libOrvo::CFont> ciFonts;
};
struct CNumberFormatsLists {
  virtual ~CNumberFormatsLists() { ciNumberFormats.deleteAll(); }
  mylist<CNumberFormat> ciNumberFormats;
};

// Items are counted from 0.
class CStyles {
 public:
  CStyles();
  virtual ~CStyles();
  // CWorkbook's constructor uses the returned pointer without a test, so a null result for
  // "Default" would break the making of a workbook.
  CStyle* Add(char* id);
  // With three styles the valid indexes are 0 to 2; sheets differ, as CWorkbook::Import asks for
  // them from 1.
  CStyle* Item(unsigned ainIndex);
  unsigned Count();

 private:
  CStyles(const CStyles&) = delete;
  CStyles& operator=(const CStyles&) = delete;
  CStylesLists* cpLists;
};

class CFonts {
 public:
  CFonts();
  virtual ~CFonts();
  libOrvo::CFont* Add(char* id);
  libOrvo::CFont* Item(unsigned ainIndex);
  unsigned Count();

 private:
  CFonts(const CFonts&) = delete;
  CFonts& operator=(const CFonts&) = delete;
  CFontsLists* cpLists;
};

class CNumberFormats {
 public:
  CNumberFormats();
  virtual ~CNumberFormats();
  CNumberFormat* Add(char* id);
  CNumberFormat* Item(unsigned ainIndex);
  unsigned Count();

 private:
  CNumberFormats(const CNumberFormats&) = delete;
  CNumberFormats& operator=(const CNumberFormats&) = delete;
  CNumberFormatsLists* cpLists;
};
