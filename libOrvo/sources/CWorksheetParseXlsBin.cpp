// Page setup of a sheet facade read from a binary sheet's SETUP record.
#include <cstdio>

#include "CGlobalsSubstream.h"
#include "CWorkbook.h"
#include "CWorksheetRecords.h"
#include "CWorksheetSubstream.h"
#include "RecordTypeName.h"

// Copies the margins, and the printer values where they are valid, from the first SETUP record
// into the sheet's page setup. A null sheet, or a missing record, ends in failure before any
// setter is called.
VELKORERR CWorksheet::ParseXlsBin(CGlobalsSubstream* apGlobals, CWorksheetSubstream* apSheet)
{
    CSetup* lpSetup = apSheet ? dynamic_cast<CSetup*>(apSheet->GetRecord(RecordType_Setup, 0)) : nullptr;
    VELKOR_ASSERT(lpSetup);
    if (!lpSetup) return VELKORERR_Failure;  // nothing to read
    CPageSetup* lpPageSetup = PageSetup();
    char lsz[64];
    snprintf(lsz, sizeof(lsz), "%.10Lf", (long double)lpSetup->numHdr);
    lpPageSetup->HeaderMargin(lsz);
    snprintf(lsz, sizeof(lsz), "%.10Lf", (long double)lpSetup->numFtr);
    lpPageSetup->FooterMargin(lsz);
    // The paper size and both resolutions are passed over together when this bit is set, so the
    // page setup keeps what it had. The margins are taken in either case.
    const bool lbNoPrinterSettings = (lpSetup->Flags1 & 0x0004) != 0;  // fNoPls
    if (!lbNoPrinterSettings) {
        snprintf(lsz, sizeof(lsz), "%d", (int)lpSetup->iPaperSize);
        lpPageSetup->PaperSize(lsz);
        char lszVertical[16];
        snprintf(lsz, sizeof(lsz), "%d", (int)lpSetup->iRes);
        snprintf(lszVertical, sizeof(lszVertical), "%d", (int)lpSetup->iVRes);
        lpPageSetup->PrintQuality(lsz, lszVertical);
    }
    CRecord* lpSST = apGlobals ? apGlobals->GetRecord(RecordType_SST, 0) : nullptr;
    VELKOR_ASSERT(lpSST);
    return VELKORERR_Success;
}
