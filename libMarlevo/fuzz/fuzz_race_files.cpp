// The race files as another program or a person may leave them: any bytes must read without harm,
// and what is written from them must read back to the same file.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "DataFile.h"
#include "FuzzStorageTree.h"
#include "NamesFile.h"
#include "VelkorLog.h"

namespace {

std::string Directory() {
  static std::string directory;
  if (directory.empty()) {
    char pattern[] = "/tmp/fuzz-race-files-XXXXXX";
    directory = mkdtemp(pattern) ? pattern : "/tmp";
    SetLogSystemEnableConsoleOutput(0);
  }
  return directory;
}

using fuzz_storage::Get;
using fuzz_storage::Put;

void DataFileRoundTrip(const std::string& path, const uint8_t* data, size_t size) {
  Put(path, data, size);
  std::string first;
  {
    CDataFile file(path.c_str());
    if (file.ReadFile() != VELKORERR_Success) return;
    if (file.WriteFile(false) != VELKORERR_Success) abort();
    first = Get(path);
  }
  CDataFile again(path.c_str());
  if (again.ReadFile() != VELKORERR_Success) abort();
  if (again.WriteFile(false) != VELKORERR_Success) abort();
  if (Get(path) != first) abort();
}

void NamesFileRoundTrip(const std::string& path, const uint8_t* data, size_t size) {
  Put(path, data, size);
  std::string first;
  {
    CNamesFile file(path.c_str(), "fuzz");
    if (file.ReadFile() != VELKORERR_Success || !file.IsWritable()) return;
    // Categories and ids that cannot be stored are refused whole.
    if (file.WriteFile(true) != VELKORERR_Success) return;
    first = Get(path);
  }
  CNamesFile again(path.c_str(), "fuzz");
  if (again.ReadFile() != VELKORERR_Success || !again.IsWritable()) abort();
  if (again.WriteFile(true) != VELKORERR_Success) abort();
  if (Get(path) != first) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string directory = Directory();
  if (data[0] & 1)
    NamesFileRoundTrip(directory + "/names.csv", data + 1, size - 1);
  else
    DataFileRoundTrip(directory + "/data.csv", data + 1, size - 1);
  return 0;
}
