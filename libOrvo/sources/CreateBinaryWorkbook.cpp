// The one place where the workbook model makes a binary workbook.
#include "CWorkbook.h"
#include "CXlsBinWorkbook.h"

CWorkbook* CreateBinaryWorkbook() { return new CXlsBinWorkbook(); }
