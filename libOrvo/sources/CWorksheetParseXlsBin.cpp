// Page setup of a sheet read from a binary sheet's records.
#include "CWorkbook.h"

VELKORERR CWorksheet::ParseXlsBin(CGlobalsSubstream*, CWorksheetSubstream*)
{
    // The binary substreams are not part of this build yet.
    VELKOR_ASSERT_FAILED("lpSetup");
    return VELKORERR_Failure;
}
