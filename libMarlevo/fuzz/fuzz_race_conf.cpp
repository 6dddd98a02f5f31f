// "race.conf" as a person or another program may leave it: read by the storage's pass, any bytes
// give a minimum lap time and the statuses of the race without harm.
#include "CourseDataStorage.h"
#include "FuzzStorageTree.h"

using namespace fuzz_storage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CCourseDataStorage* storage = nullptr;
  if (!storage) {
    Put(Race() + "data.csv", RaceText());
    Put(Data() + "M/names.csv", "#MVNAFV2\r\n#N\r\n1;One;A;00000001;\r\n");
    storage = new CCourseDataStorage(Data().c_str(), false);
    storage->SetNamesAssociationFile((Data() + "M/names.csv").c_str());
    storage->SetDataFile((Race() + "data.csv").c_str());
  }
  Put(Race() + "race.conf", data, size);
  storage->SetConfigFile((Race() + "race.conf").c_str());
  storage->RunOnePass();
  storage->ObtainExternalAccessSemaphore(false, 2000);
  volatile int minimum = storage->GetMinimumLapTime();
  (void)minimum;
  storage->ReleaseExternalAccessSemaphore();
  return 0;
}
