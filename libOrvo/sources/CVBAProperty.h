// Named properties of the workbook model: the interface every value holder implements and the
// proxies through which callers read and assign those values.
#pragma once

#include "RgbUtf8.h"

class CPropertiesGetSetInterface {
 public:
  virtual ~CPropertiesGetSetInterface() {}
  virtual void SetProperty(const char* name, const char* value, int aiEncFlag) = 0;
  // The text stays owned by the object that answers.
  virtual const char* GetProperty(const char* name, int aiEncFlag) = 0;
  virtual void SetPropertyDouble(const char* name, double value);
  virtual double GetPropertyDouble(const char* name);
};

// A property name bound to the object holding it; copying a proxy copies the binding, assigning
// one proxy to another copies the value.
class CVBAProperty {
  friend class CWorkbook;
  friend class CWorksheet;
  friend class CCell;
  friend class CRange;
  friend class CXmlSSWorksheet;
  friend class CXmlSSCell;
  friend class CXlsBinWorksheet;
  friend class CXlsBinCell;

 public:
  CVBAProperty(const CVBAProperty& other);
  virtual ~CVBAProperty();
  virtual operator const char*();
  virtual CVBAProperty& operator=(CVBAProperty& other);
  virtual CVBAProperty& operator=(const char* value);
  const char* Name() const { return ciszName; }

 protected:
  CVBAProperty(CPropertiesGetSetInterface* apInterface, int aiEncFlag, const char* name);
  CVBAProperty();
  void Create(CPropertiesGetSetInterface* apInterface, int aiEncFlag, const char* name);

  char ciszName[64];
  CPropertiesGetSetInterface* cpInterface;
  int aiEncFlag;
};

// The value of a cell or of every cell of a range: "ValueString" as text, "ValueDouble" as number.
class CCellValue : public CVBAProperty {
  friend class CCell;
  friend class CRange;
  friend class CXmlSSCell;
  friend class CXlsBinCell;

 public:
  CCellValue(const CCellValue& other) = default;
  using CVBAProperty::operator=;
  virtual operator double();
  virtual CCellValue& operator=(double value);
  CCellValue& operator=(CCellValue& other);

 protected:
  CCellValue(CPropertiesGetSetInterface* apInterface, int aiEncFlag);
};
