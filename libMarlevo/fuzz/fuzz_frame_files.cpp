// Pending-command frames left in the data directory: any bytes, under the frame's own name or as a
// companion of an earlier crash-safe write, are replayed only when they are a command this system
// writes, and never harm the race.
#include <unistd.h>

#include <cstring>

#include "CFileSystem.h"
#include "CourseDataStorage.h"
#include "FuzzStorageTree.h"

using namespace fuzz_storage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  CDataStorageCommand command;
  if (CCourseDataStorage::ParseFrame(data + 1, size - 1, 1, &command)) {
    // What a parse lets through is what the replay applies: a bool that is one, ended texts.
    unsigned char check;
    memcpy(&check, &command.mbCheckReplay, 1);
    if (check > 1 || !memchr(command.mszText, 0, sizeof command.mszText)) abort();
  }
  const char* const names[] = {"frame.1", "frame.1.A.tmp", "frame.1.lock", "frame.1.B.old"};
  Put(Data() + names[data[0] % 4], data + 1, size - 1);
  Put(Race() + "data.csv", RaceText());
  Put(Data() + "M/names.csv", "#MVNAFV2\r\n#N\r\n1;One;A;00000001;\r\n");
  CCourseDataStorage* storage = new CCourseDataStorage(Data().c_str(), true);
  storage->SetNamesAssociationFile((Data() + "M/names.csv").c_str());
  storage->SetDataFile((Race() + "data.csv").c_str());
  storage->RunOnePass();
  storage->Release();
  CFileSystem::DirFlush(Data().c_str());
  for (const char* sub : {"M/", "M/R/"}) CFileSystem::DirCreate((Data() + sub).c_str());
  return 0;
}
