// Reads one record (type, payload size, payload) with the class of its type, as a workbook reader
// would, then writes it, dumps it and reads what it wrote again: a record must write exactly the
// size it announces, and writing what it read twice must give the same bytes.
#include <cstddef>
#include <cstdint>

#include "../tests/BiffRecordKit.h"
#include "VelkorLog.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Malformed records log assertion lines: keep them off the console and the disk.
  SetLogSystemEnableConsoleOutput(0);
  LogSetFile("/dev/null");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (!biffkit::CheckRecordInput(aData, aSize)) __builtin_trap();
  return 0;
}
