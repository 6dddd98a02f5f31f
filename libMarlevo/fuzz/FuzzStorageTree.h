// What the storage's fuzz targets share: a data tree of their own under the temporary directory,
// made once, and whole-file reads and writes.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "VelkorLog.h"

namespace fuzz_storage {

// "<tmp>/fuzz-storage-XXXXXX/" with "data/M/R/" inside, made at the first call.
inline const std::string& Root() {
  static std::string root;
  if (root.empty()) {
    char pattern[] = "/tmp/fuzz-storage-XXXXXX";
    if (!mkdtemp(pattern)) abort();
    root = std::string(pattern) + "/";
    for (const char* sub : {"data/", "data/M/", "data/M/R/"})
      if (mkdir((root + sub).c_str(), 0777) != 0) abort();
    SetLogSystemEnableConsoleOutput(0);
  }
  return root;
}
inline std::string Data() { return Root() + "data/"; }
inline std::string Race() { return Root() + "data/M/R/"; }

inline void Put(const std::string& aPath, const void* apData, size_t aiSize) {
  FILE* f = fopen(aPath.c_str(), "wb");
  if (!f) abort();
  if (aiSize && fwrite(apData, 1, aiSize, f) != aiSize) abort();
  fclose(f);
}
inline void Put(const std::string& aPath, const std::string& aText) { Put(aPath, aText.data(), aText.size()); }

inline std::string Get(const std::string& aPath) {
  std::string out;
  FILE* f = fopen(aPath.c_str(), "rb");
  if (!f) return out;
  char chunk[4096];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, f)) > 0) out.append(chunk, got);
  fclose(f);
  return out;
}

// A small race: the file the journal and the frames are played over.
inline std::string RaceText() {
  std::string text =
      "#MVDFV5\r\n#Index;RealTimeMS;RecordType;DiscontDecTime;Transp;DecIdx0;BclNum;BclQuality;Hits;Batt;"
      "ManuallyAdd;Ignore;Finisher;G3GPSTime;UTCTime;GPSQOrTranspType\r\n"
      "#Current UTC to local time offset is 0 minutes\r\n"
      "1;1700000000000;event;raceStart;2023-11-14T22:13:20Z\r\n";
  for (int i = 2; i <= 6; ++i)
    text += std::to_string(i) + ";" + std::to_string(1700000000000ull + i * 30000ull) +
            ";transponder;1;00000001;0;1;0;5;0;0;0;0;;2023-11-14T22:13:20Z;\r\n";
  return text;
}

}  // namespace fuzz_storage
