// Builds a race's files for the storage tests: data.csv lines from records given in seconds from the
// race start, names.csv teams and race.conf, all in one race directory of a data tree.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "RaceFileTexts.h"
#include "VelkorTest.h"

namespace race_test {

// Real time of the race start in the built files.
const uint64_t kStart = 1700000000000ull;

struct Rec {
  enum Kind { Passing, Event } kind;
  double seconds;
  std::string id;       // passing: transponder id as stored; event: name
  int hits = 5;
  int ignore = 0;
  int finisher = 0;
  int manual = 0;
  std::string extra;    // event extra data
};

inline Rec P(double seconds, const std::string& id, int hits = 5) {
  Rec r{Rec::Passing, seconds, id, hits, 0, 0, 0, ""};
  return r;
}
inline Rec PI(double seconds, const std::string& id, int ignore) {
  Rec r = P(seconds, id);
  r.ignore = ignore;
  return r;
}
inline Rec PF(double seconds, const std::string& id, int finisher) {
  Rec r = P(seconds, id);
  r.finisher = finisher;
  return r;
}
inline Rec PM(double seconds, const std::string& id) {
  Rec r = P(seconds, id);
  r.manual = 1;
  r.hits = 100;
  return r;
}
inline Rec E(double seconds, const std::string& name, const std::string& extra = "") {
  Rec r{Rec::Event, seconds, name, 0, 0, 0, 0, extra};
  return r;
}

inline uint64_t RealOf(double seconds) { return kStart + static_cast<int64_t>(seconds * 1000); }

// The data file's text; records keep the given order and get indices 1, 2, ...
inline std::string DataText(const std::vector<Rec>& records) {
  std::string text = HeaderV5();
  unsigned index = 1;
  char line[512];
  for (const Rec& r : records) {
    const uint64_t real = RealOf(r.seconds);
    if (r.kind == Rec::Passing) {
      const uint64_t decoder = r.manual ? 0 : static_cast<uint64_t>(r.seconds * 1000 + 1000000);
      snprintf(line, sizeof line, "%u;%llu;transponder;%llu;%s;0;1;0;%d;0;%d;%d;%d;;2023-11-14T22:13:20Z;\r\n", index,
               static_cast<unsigned long long>(real), static_cast<unsigned long long>(decoder), r.id.c_str(), r.hits,
               r.manual, r.ignore, r.finisher);
    } else if (r.extra.empty()) {
      snprintf(line, sizeof line, "%u;%llu;event;%s;2023-11-14T22:13:20Z\r\n", index,
               static_cast<unsigned long long>(real), r.id.c_str());
    } else {
      snprintf(line, sizeof line, "%u;%llu;event;%s;%s;2023-11-14T22:13:20Z\r\n", index,
               static_cast<unsigned long long>(real), r.id.c_str(), r.extra.c_str());
    }
    text += line;
    ++index;
  }
  return text;
}

struct Team {
  int number;
  std::string name;
  std::string category;
  std::vector<std::string> ids;
};

inline std::string NamesText(const std::vector<Team>& teams) {
  std::string text = "#MVNAFV2\r\n#N\xC2\xB0 EQUIPE;NOM D'EQUIPE;CATEGORIE;ID TRANSPONDEUR\r\n";
  for (const Team& team : teams) {
    text += std::to_string(team.number) + ";" + team.name + ";" + team.category + ";";
    for (const std::string& id : team.ids) text += id + ";";
    text += "\r\n";
  }
  return text;
}

// A data tree "data/" with the meeting "M" and its race "R" under a temporary directory.
struct RaceTree {
  vtest::TempDir dir;
  std::string Data() const { return dir.Path() + "/data/"; }
  std::string Meeting() const { return Data() + "M/"; }
  std::string Race(const std::string& name = "R") const { return Meeting() + name + "/"; }
  RaceTree() {
    mkdir((dir.Path() + "/data").c_str(), 0755);
    mkdir(Meeting().c_str(), 0755);
    mkdir(Race().c_str(), 0755);
  }
  void AddRace(const std::string& name) const { mkdir(Race(name).c_str(), 0755); }
};

}  // namespace race_test
