// The journal of a race's data file as a crash, a power cut or a person may leave it: played by
// the first read, it never makes the file larger than its records, and the race read then writes.
#include <unistd.h>

#include "DataFile.h"
#include "FuzzStorageTree.h"

using namespace fuzz_storage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string race = Race() + "data.csv";
  const std::string original = RaceText();
  Put(race, original);
  Put(race + ".journal", data + 1, size - 1);
  // The first byte: written since the machine started (its mark trusted), or before.
  DataFileJournalSetBootId((data[0] & 1) ? "fuzz: a later start" : "fuzz: this start");
  {
    CDataFile file(race.c_str());
    file.ReadFile();
    if (Get(race).size() > original.size() + size) abort();
    if (file.GetHasReadFileAtLeastOnce() && file.AddEventComment(-1, "after") != VELKORERR_Success) abort();
  }
  DataFileJournalSetBootId("");
  unlink((race + ".journal").c_str());
  return 0;
}
