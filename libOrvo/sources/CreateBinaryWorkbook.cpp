// The one place where the workbook model makes a binary workbook.
#include "CWorkbook.h"

CWorkbook* CreateBinaryWorkbook()
{
    // The binary workbook is not part of this build yet.
    VELKOR_ASSERT_FAILED("CXlsBinWorkbook");
    return nullptr;
}
