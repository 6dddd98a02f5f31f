// XML Spreadsheet 2003 workbook: the whole document as an XML tree, written out by DumpToBuffer.
#pragma once

#include <utility>
#include <vector>

#include "CWorkbook.h"

class CXmlDocument;
class CXmlElement;

class CXmlSSWorkbook : public CWorkbook {
 public:
  CXmlSSWorkbook();
  ~CXmlSSWorkbook() override;
  VELKORERR DumpToBuffer(CBuffer* apBuffer, libOrvo_FileFormat format, int flags) override;
  VELKORERR ParseBuffer(CBuffer* apBuffer) override;
  bool SupportsFormat(libOrvo_FileFormat format) override;
  VELKORERR SetAuthor(const char* value, int aiEncFlag) override;
  VELKORERR SetLastAuthor(const char* value, int aiEncFlag) override;
  const char* GetAuthor(int aiEncFlag) override;
  const char* GetLastAuthor(int aiEncFlag) override;

  // Appends a default "Worksheet" element named "Feuil1" and returns it.
  virtual CXmlElement* NewWorksheetElement();
  VELKORERR AddTextElement(CXmlElement* apParent, const char* name, const char* text);
  CXmlDocument* GetDocument() { return cpXmlDocument; }

  // The "Row" children of a table or the "Cell" children of a row with their numbers (the
  // ss:Index rule), kept for the last parent asked until an element is added under it.
  typedef std::vector<std::pair<CXmlElement*, unsigned>> NumberedList;
  NumberedList& Numbered(CXmlElement* apParent, const char* childName);
  void Forget(CXmlElement* apParent);

 protected:
  void ImportCell(CWorksheet& target, unsigned row, unsigned column, const char* text, const char* typeWord, bool isNumber,
                  double number) override;
  bool NumbersReadAsText() override;

 private:
  VELKORERR SetDocumentProperty(const char* name, const char* value, int aiEncFlag);
  const char* GetDocumentProperty(const char* name, int aiEncFlag);
  CXmlElement* DocumentProperties();

  CXmlDocument* cpXmlDocument;
  struct NumberedCache {
    CXmlElement* cpParent = nullptr;
    NumberedList ciList;
  };
  NumberedCache ciRowCache;
  NumberedCache ciCellCache;
};
