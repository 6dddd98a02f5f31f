// libFuzzer target: a binary workbook file read as CWorkbook::Parse reads it. Input that is not a
// compound file is taken as a Workbook stream and put in one, so that the records are explored.
// A workbook that was read has every sheet's cells listed through the workbook model, is dumped in
// every format (the XML Spreadsheet one lists the cells once more); when it can be written, what it
// writes must read back.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "CBuffer.h"
#include "CCompoundFile.h"
#include "CXlsBinWorkbook.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetLogSystemEnableConsoleOutput(0);
  LogSetFile("/dev/null");
  // The grammar verdicts of every substream read go to the standard output.
  if (!freopen("/dev/null", "w", stdout)) return 0;
  return 0;
}

static void Check(bool condition) {
  if (!condition) abort();
}

static const unsigned char kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  CBuffer file(0);
  if (size >= 8 && memcmp(data, kSignature, 8) == 0) {
    file.Append(data, unsigned(size), true, 4096);
  } else {
    CBuffer stream(0);
    if (size) stream.Append(data, unsigned(size), true, 4096);
    CCompoundFile container;
    Check(container.Open(&file, "wb") == VELKORERR_Success);
    Check(container.WriteStream("/Workbook", &stream) == VELKORERR_Success);
    container.Close();
  }
  CXlsBinWorkbook workbook;
  if (workbook.ParseBuffer(&file) != VELKORERR_Success) return 0;
  Check(workbook.GetGlobalsSubstream() != nullptr);
  CWorksheets sheets = workbook.Sheets();
  const unsigned liSheets = sheets.Count();
  for (unsigned i = 1; i <= liSheets; i++) {
    CWorksheet sheet = sheets.Item(i);
    CRange cells = sheet.Cells(0, 0);
    size_t liChars = 0;
    for (unsigned k = 1; k <= cells.Count(); k++) {
      CCell cell = cells.Item(k);
      const char* lpText = cell.Value(RGBUTF8_AUTO);
      const char* lpType = cell.NumberFormat();
      liChars += (lpText ? strlen(lpText) : 0) + (lpType ? strlen(lpType) : 0);
    }
    Check(liChars < (size_t(1) << 31));
  }
  CBuffer* lpSpreadsheet = nullptr;
  if (CWorkbook::Dump(&workbook, libOrvo_XlsXml, 0, &lpSpreadsheet) == VELKORERR_Success)
    Check(lpSpreadsheet != nullptr);
  delete lpSpreadsheet;
  CBuffer xml(0), hex(0), written(0);
  workbook.DumpToBuffer(&xml, libOrvo_XlsBinaryXmlDump, 1);
  workbook.DumpToBuffer(&hex, libOrvo_XlsBinaryHexDump, 1);
  if (workbook.DumpToBuffer(&written, libOrvo_XlsBinary, 0) == VELKORERR_Success) {
    CXlsBinWorkbook again;
    Check(again.ParseBuffer(&written) == VELKORERR_Success);
    Check(again.GetSubstreams()->count() == workbook.GetSubstreams()->count());
  }
  return 0;
}
