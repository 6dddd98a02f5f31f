// Reads one record (type, payload size, payload) with the class of its type, as a workbook reader
// would, then writes it, dumps it and reads what it wrote again: a record must write exactly the
// size it announces, and writing what it read twice must give the same bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "../tests/BiffRecordKit.h"
#include "CXLUnicodeString.h"
#include "VelkorLog.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Malformed records log assertion lines: keep them off the console and the disk.
  SetLogSystemEnableConsoleOutput(0);
  LogSetFile("/dev/null");
  return 0;
}

namespace {

template <class T>
void Exercise(T* object) {
  CBuffer written(0);
  object->Write(&written);
  if (written.GetUsefulLength() != object->GetFullBinarySize()) __builtin_trap();
  CXmlDocument doc;
  CXmlElement* root = doc.createElement("Fuzz");
  doc.documentElement(root);
  object->DumpXml(root, 0);
  object->DumpXml(root, 3);
  CBuffer xml(0);
  doc.dump(&xml, false, 0);
}

std::string Bytes(CBuffer& b) { return std::string(reinterpret_cast<const char*>(b.GetBuffer()), b.GetUsefulLength()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize < 4) return 0;
  const uint16_t type = uint16_t(aData[0] | (aData[1] << 8));
  const unsigned size = unsigned(aData[2] | (aData[3] << 8));
  if (size > aSize - 4) return 0;
  // The payload in a block of its own size, so that any read past it is seen.
  std::string payload(reinterpret_cast<const char*>(aData + 4), size);

  if (type == RecordType_SST) {
    // No record class of its own here: its entries are the rich strings.
    CXLUnicodeRichExtendedString entry;
    if (biffkit::ParseExact(&entry, payload) == 0) {
      Exercise(&entry);
      entry.GetText(RGBUTF8_FORCEANSI);
    }
    return 0;
  }

  std::unique_ptr<CRecord> record(biffkit::NewRecord(type));
  if (biffkit::ParseExact(record.get(), payload) != 0) return 0;
  Exercise(record.get());
  CBuffer hex(0);
  record->DumpHex(&hex, 0);

  CBuffer first(0);
  record->Write(&first);
  std::unique_ptr<CRecord> again(biffkit::NewRecord(type));
  if (biffkit::ParseExact(again.get(), Bytes(first).substr(4)) != 0) __builtin_trap();
  CBuffer second(0);
  again->Write(&second);
  if (Bytes(first) != Bytes(second)) __builtin_trap();
  return 0;
}
