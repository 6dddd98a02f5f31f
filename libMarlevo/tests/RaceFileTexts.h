// Texts of race files shared by the race-core tests: file headers, lines split into record fields,
// the time zone the tests run in, and Python's csv module as an outside reader of the files.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstring>
#include <string>
#include <vector>

#include "DataFileElements.h"
#include "VelkorTest.h"

namespace race_test {

// The header of every data file written while local time is UTC.
inline std::string HeaderV5() {
  return "#MVDFV5\r\n"
         "#Index;RealTimeMS;RecordType;DiscontDecTime;Transp;DecIdx0;BclNum;BclQuality;Hits;Batt;ManuallyAdd;"
         "Ignore;Finisher;G3GPSTime;UTCTime;GPSQOrTranspType\r\n"
         "#Current UTC to local time offset is 0 minutes\r\n";
}

// Lines joined with "\r\n" after each.
inline std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// Sets the process's time zone (a POSIX TZ text) while alive.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    const char* old = getenv("TZ");
    cHad = old != nullptr;
    if (old) cOld = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (cHad)
      setenv("TZ", cOld.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool cHad = false;
  std::string cOld;
};

// A line split at ';' into record field slots, as the data file hands them to ParseCSV.
struct SplitFields {
  char fields[CDataFile_V5_MAXFIELDS][CDataFile_FIELD_SIZE];
  unsigned count = 0;
  explicit SplitFields(const std::string& line) {
    memset(fields, 0, sizeof fields);
    size_t start = 0;
    for (;;) {
      const size_t end = line.find(';', start);
      const std::string piece = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (count < CDataFile_V5_MAXFIELDS) snprintf(fields[count], CDataFile_FIELD_SIZE, "%s", piece.c_str());
      ++count;
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
};

// Number of fields Python's csv module finds on each line of the file (';'-separated, no quoting:
// the files quote nothing).
inline std::vector<std::string> CsvFieldCounts(const std::string& fileContent) {
  return vtest::RunPython(
      "import csv, sys\n"
      "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
      "    for row in csv.reader(f, delimiter=';', quoting=csv.QUOTE_NONE, strict=True):\n"
      "        print(len(row))\n",
      fileContent);
}

}  // namespace race_test
