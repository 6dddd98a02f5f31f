// A meeting's "plateau.conf" as a person may leave it: read for the pages, and a category added to
// it keeps every byte that the reader gave (a byte-order mark is not part of the text).
#include "CBuffer.h"
#include "CourseManagerMain.h"
#include "FuzzStorageTree.h"

using namespace fuzz_storage;

namespace {

std::string Text(CBuffer* apBuffer) {
  std::string text(reinterpret_cast<const char*>(apBuffer->GetBuffer() ? apBuffer->GetBuffer() : (const unsigned char*)""),
                   apBuffer->GetUsefulLength());
  delete apBuffer;
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CIniFileCourseManagerHost* host = nullptr;
  static CCourseManagerMain* manager = nullptr;
  if (!manager) {
    host = new CIniFileCourseManagerHost((Root() + "Fuzz.ini").c_str());
    manager = new CCourseManagerMain(host, Data().c_str(), false);
  }
  Put(Data() + "M/plateau.conf", data, size);
  CBuffer* content = nullptr;
  if (manager->getPlateauConf("M", &content) != VELKORERR_Success) abort();
  const std::string before = Text(content);
  if (manager->QuickAddCategory("M", "Fuzz") != VELKORERR_Success) abort();
  content = nullptr;
  if (manager->getPlateauConf("M", &content) != VELKORERR_Success) abort();
  if (Text(content) != before + "categoryColor:Fuzz;black;white;\r\n") abort();
  return 0;
}
