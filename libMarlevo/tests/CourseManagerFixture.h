// A course manager on a temporary root: "<root>/data/" as its working directory and "<root>/Test.ini"
// as its INI file, with helpers to read the race files and to take a snapshot of the whole tree.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CBuffer.h"
#include "CourseManagerMain.h"
#include "DataFile.h"
#include "PlatformProfile.h"
#include "VelkorTest.h"

namespace cm_test {

// Every entry under a directory, links not followed: path -> "d", "l:<target>" or "f:<hash>".
inline void SnapshotInto(const std::string& aRoot, const std::string& aRelative, std::map<std::string, std::string>* aoOut) {
  DIR* dir = opendir((aRoot + aRelative).c_str());
  if (!dir) return;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string relative = aRelative + "/" + name;
    const std::string full = aRoot + relative;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char target[512];
      const ssize_t n = readlink(full.c_str(), target, sizeof target - 1);
      (*aoOut)[relative] = "l:" + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    } else if (S_ISDIR(st.st_mode)) {
      (*aoOut)[relative] = "d";
      SnapshotInto(aRoot, relative, aoOut);
    } else {
      (*aoOut)[relative] = "f:" + std::to_string(std::hash<std::string>()(vtest::ReadFile(full)));
    }
  }
  closedir(dir);
}

inline std::map<std::string, std::string> Snapshot(const std::string& aRoot) {
  std::map<std::string, std::string> out;
  SnapshotInto(aRoot, "", &out);
  return out;
}

inline std::string BufferText(CBuffer* apBuffer) {
  std::string text(reinterpret_cast<const char*>(apBuffer->GetBuffer() ? apBuffer->GetBuffer() : (const unsigned char*)""),
                   apBuffer->GetUsefulLength());
  delete apBuffer;
  return text;
}

// Records of a data file as a fresh reader sees them: "<event>:<extra>@<relative ms>" or
// "<id>@<relative ms>" (manual passings with "m", an ignore value after "!").
inline std::vector<std::string> Records(const std::string& aPath) {
  CDataFile file(aPath.c_str());
  file.ReadFile();
  std::vector<std::string> out;
  for (auto it = file.GetElements()->begin(); it != file.GetElements()->end(); ++it) {
    const std::string at = "@" + std::to_string((*it)->GetRelativeTimeFromStartMS());
    if (CCourseEvent* event = dynamic_cast<CCourseEvent*>(*it))
      out.push_back(std::string(event->GetEventName()) + ":" + event->GetExtraData() + at);
    else if (CTransponderInfo* info = dynamic_cast<CTransponderInfo*>(*it))
      out.push_back(std::string(info->GetTransponderName()) + (info->ciManuallyAdd ? "m" : "") +
                    (info->ciIgnore ? "!" + std::to_string(info->ciIgnore) : "") + at);
    else if (CStandEntering* stand = dynamic_cast<CStandEntering*>(*it))
      out.push_back("stand" + std::to_string(stand->GetTeamNumber()) + at);
  }
  return out;
}

struct ManagerOnTempRoot {
  vtest::TempDir root;
  std::string ini = root.Path() + "/Test.ini";
  CIniFileCourseManagerHost host{ini.c_str()};
  std::unique_ptr<CCourseManagerMain> manager;

  explicit ManagerOnTempRoot(bool aReplay = true) { Start(aReplay); }
  void Start(bool aReplay = true) { manager.reset(new CCourseManagerMain(&host, (root.Path() + "/data/").c_str(), aReplay)); }
  void Stop() { manager.reset(); }
  std::string Data() const { return root.Path() + "/data/"; }
  std::string Ini(const char* aKey) const {
    char value[300];
    CProfile::GetString("Course", aKey, "<none>", value, sizeof value, ini.c_str());
    return value;
  }
  std::string DataFile(const std::string& aMeeting, const std::string& aRace) const {
    return Data() + aMeeting + "/" + aRace + "/data.csv";
  }
  // Waits until the race's data file holds the records (the monitor applies the queue).
  bool WaitForRecords(const std::string& aPath, const std::function<bool(const std::vector<std::string>&)>& aTest,
                      int aTimeoutMs = 5000) {
    return vtest::WaitUntil([&] { return aTest(Records(aPath)); }, aTimeoutMs, 20);
  }
  // Waits until the storage holds the selected race's file with that many records.
  bool WaitForStorage(size_t aCount, int aTimeoutMs = 5000) {
    return vtest::WaitUntil(
        [&] {
          CCourseDataStorage* storage = manager->GetCourseDataStorage();
          storage->ObtainExternalAccessSemaphore(false, 2000);
          CDataFile* file = storage->GetDataFile();
          const bool ok = file && file->GetHasReadFileAtLeastOnce() && file->GetElements()->count() == aCount;
          storage->ReleaseExternalAccessSemaphore();
          return ok;
        },
        aTimeoutMs, 20);
  }
};

}  // namespace cm_test
