// "frames.race", the record of which race each range of frame numbers belongs to, as a crash or a
// person may leave it: left-over frames go to a race of the tree or wait, and nothing breaks.
#include <cstring>

#include "CFileSystem.h"
#include "CourseDataStorage.h"
#include "FuzzStorageTree.h"

using namespace fuzz_storage;

namespace {

std::string Frame(uint32_t aiNumber, const char* aiszComment) {
  CDataStorageCommand command;
  memset(&command, 0, sizeof command);
  command.miId = aiNumber;
  command.miCommand = DataStorageCmd_AddEventComment;
  command.mi64Time = -1;
  snprintf(command.mszText, sizeof command.mszText, "%s", aiszComment);
  return std::string(reinterpret_cast<const char*>(&command), sizeof command);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Put(Data() + "frames.race", data, size);
  Put(Data() + "frame.3", Frame(3, "three"));
  Put(Data() + "frame.7", Frame(7, "seven"));
  Put(Race() + "data.csv", RaceText());
  CFileSystem::DirCreate((Data() + "M/S/").c_str());
  Put(Data() + "M/names.csv", "#MVNAFV2\r\n#N\r\n");
  CCourseDataStorage* storage = new CCourseDataStorage(Data().c_str(), true);
  storage->SetNamesAssociationFile((Data() + "M/names.csv").c_str());
  storage->SetDataFile((Race() + "data.csv").c_str());
  storage->RunOnePass();
  storage->PushDataFile(CDataStorageCommand(), false);
  storage->SetDataFile((Data() + "M/S/data.csv").c_str());
  storage->RunOnePass();
  storage->Release();
  CFileSystem::DirFlush(Data().c_str());
  for (const char* sub : {"M/", "M/R/"}) CFileSystem::DirCreate((Data() + sub).c_str());
  return 0;
}
