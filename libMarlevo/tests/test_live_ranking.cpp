// Results kept up to date as passings and edits come give exactly what computing them again from the
// whole race gives: on generated races, after every passing and every edit, the results brought up
// to date are compared with a full computation, and the displays' texts with those of new displays.
// The passings and transponder-states texts of generated races are held to digests of the texts the
// displays wrote while they walked the race under the storage's semaphore.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "CBuffer.h"
#include "DataFile.h"
#include "DisplayFixture.h"
#include "DisplayLapChart.h"
#include "DisplayPassings.h"
#include "DisplayRanking.h"
#include "DisplayTransponders.h"
#include "ResultsComputing.h"

namespace {

using namespace display_test;

// Everything of the results that a display reads, in ranking order.
std::string Describe(CResultsComputing& results) {
  std::string text;
  char line[512];
  for (CResult* r = results.GetFirstResult(); r; r = results.GetNextResult()) {
    int best = 0, last = 0, walkedBest = 0, walkedLast = 0;
    const unsigned long long bestLap = r->GetLapTimes(&best, false), lastLap = r->GetLapTimes(&last, true);
    const unsigned long long walkedBestLap = r->WalkLapTimes(&walkedBest, false),
                             walkedLastLap = r->WalkLapTimes(&walkedLast, true);
    // The kept lap times are those of a walk over the passages.
    EXPECT_EQ(bestLap, walkedBestLap);
    EXPECT_EQ(best, walkedBest);
    EXPECT_EQ(lastLap, walkedLastLap);
    EXPECT_EQ(last, walkedLast);
    snprintf(line, sizeof line, "team %d %s %s laps %d trend %d viewed %d stop %d rank %d prev %lld/%d first %lld/%d best %llu@%d last %llu@%d ids",
             r->GetTeamNumber(), r->GetTeamName(), r->GetCategory(), r->GetLapCount(), r->GetTrend(), r->GetViewed(),
             r->GetPassedRaceStop(), r->GetRank(), static_cast<long long>(r->GetGapToPrevious()),
             r->GetLapsBehindPrevious(), static_cast<long long>(r->GetGapToLeader()), r->GetLapsBehindLeader(), bestLap,
             best, lastLap, last);
    text += line;
    mylist<char>* ids = r->GetTransponders();
    for (auto it = ids->begin(); it != ids->end(); ++it) text += std::string(" ") + *it;
    text += "\n";
    mylist<CDataFileElement>* passages = r->GetPassages();
    for (auto it = passages->begin(); it != passages->end(); ++it) {
      const CDataFileElement* e = *it;
      const CResultTransponder* p = dynamic_cast<const CResultTransponder*>(e);
      snprintf(line, sizeof line, "  %u %lld %llu %s", e->GetIndex(), static_cast<long long>(e->GetRelativeTimeFromStartMS()),
               static_cast<unsigned long long>(e->GetRealTimeMS()), e->GetUTCTime());
      text += line;
      if (p) {
        snprintf(line, sizeof line, " %s status %d ignore %d finisher %d manual %d antennas %u hits %d",
                 p->GetTransponderName(), p->GetStatus(), p->ciIgnore, p->ciFinisher, p->ciManuallyAdd,
                 p->GetAntennaNumber(), p->ciHits);
        text += line;
      }
      text += "\n";
    }
  }
  return text;
}

// A generated race: a few teams (an id on two teams, ids of no team), passings from two decoders
// (readings a few seconds apart, simultaneous readings), events and every kind of edit, one at a time.
class GeneratedRace {
 public:
  explicit GeneratedRace(unsigned seed, bool writes) : random(seed) {
    const int teamCount = 2 + static_cast<int>(random() % 6);
    for (int t = 0; t < teamCount; ++t) {
      Team team{t + 1, "Team " + std::to_string(t + 1), t % 2 ? "B" : "A", {Id(t * 2), Id(t * 2 + 1)}};
      teams.push_back(team);
    }
    // Sometimes an id held by two teams: its passings count for the first.
    if (random() % 3 == 0) teams.back().ids.push_back(Id(0));
    for (int t = 0; t < teamCount * 2; ++t) ids.push_back(Id(t));
    ids.push_back("99000001");  // no team
    char line[256];
    std::string data = HeaderV5();
    // Both decoders' clocks start at the same moment, a minute before the first passing.
    for (int d = 0; d < 2; ++d) {
      snprintf(line, sizeof line, "%d;%llu;event;decoderStart;%d;2023-11-14T22:13:20Z\r\n", d + 1,
               static_cast<unsigned long long>(kStart), d);
      data += line;
    }
    vtest::WriteFile(tree.Meeting() + "names.csv", NamesText(teams));
    vtest::WriteFile(tree.Race() + "race.conf", "minimumLapTime:" + std::to_string(15 + random() % 10) + "\n");
    vtest::WriteFile(tree.Race() + "data.csv", data);
    storage = new CCourseDataStorage(tree.Data().c_str(), false);
    storage->SetNamesAssociationFile((tree.Meeting() + "names.csv").c_str());
    storage->SetConfigFile((tree.Race() + "race.conf").c_str());
    storage->SetDataFile((tree.Race() + "data.csv").c_str());
    storage->RunOnePass();
    if (!writes) storage->GetDataFile()->EnableWrite(false);
  }
  ~GeneratedRace() { storage->Release(); }
  GeneratedRace(const GeneratedRace&) = delete;
  GeneratedRace& operator=(const GeneratedRace&) = delete;

  static std::string Id(int n) {
    char id[16];
    snprintf(id, sizeof id, "%08d", 101 + n);
    return id;
  }

  // One change of the race, then the storage's pass; the name of what was done.
  std::string Step() {
    CDataFile* file = storage->GetDataFile();
    const unsigned kind = random() % 100;
    std::string done;
    const int64_t relative = static_cast<int64_t>(kStart + clock - file->GetRelativeTimesReference());
    if (kind < 70 || passings.empty()) {
      // A passing a few to forty seconds after the last one; sometimes the other decoder reads it too.
      clock += 1000 * (1 + random() % 40);
      const std::string& id = ids[random() % ids.size()];
      const uint8_t hits = static_cast<uint8_t>(1 + random() % 9);
      file->AddTransponder(clock, id.c_str(), 0, "1", 0, hits, 0, "", false, "");
      passings.push_back({kStart + clock, id});
      if (random() % 10 == 0) file->AddTransponder(clock, id.c_str(), 1, "1", 0, hits, 0, "", false, "");
      done = "passing " + id;
    } else if (kind < 74) {
      file->AddEventRaceStart(relative);
      done = "raceStart";
    } else if (kind < 76) {
      file->AddEventLastLap(relative);
      done = "lastLap";
    } else if (kind < 77) {
      file->AddEventRaceStop(relative);
      done = "raceStop";
    } else if (kind < 80) {
      file->AddEventComment(relative, (std::to_string(1 + random() % teams.size()) + " note").c_str());
      done = "comment";
    } else if (kind < 82) {
      file->AddPassage(relative, ids[random() % ids.size()].c_str(), 0);
      done = "manual passing";
    } else if (kind < 84) {
      file->AddStand(relative, std::to_string(1 + random() % teams.size()).c_str());
      done = "stand";
    } else {
      // An edit of an earlier passing.
      const auto& target = passings[random() % passings.size()];
      const unsigned edit = random() % 7;
      const char* names[] = {"ignore", "ignore from", "unignore", "force", "finisher", "unset finisher", "remove"};
      switch (edit) {
        case 0: file->ModifyTransponderSetIgnored(target.first, target.second.c_str()); break;
        case 1: file->ModifyTransponderSetIgnoredFrom(target.first, target.second.c_str()); break;
        case 2: file->ModifyTransponderUnsetIgnored(target.first, target.second.c_str()); break;
        case 3: file->ModifyTransponderSetUnignored(target.first, target.second.c_str()); break;
        case 4: file->ModifyTransponderSetFinisher(target.first, target.second.c_str()); break;
        case 5: file->ModifyTransponderUnsetFinisher(target.first, target.second.c_str()); break;
        default: file->RemovePassage(target.first, target.second.c_str()); break;
      }
      done = std::string(names[edit]) + " " + target.second;
    }
    storage->RunOnePass();
    return done;
  }

  std::mt19937 random;
  RaceTree tree;
  std::vector<Team> teams;
  std::vector<std::string> ids;
  std::vector<std::pair<uint64_t, std::string>> passings;
  uint64_t clock = 60000;
  CCourseDataStorage* storage;
};

// Three hundred races, the results brought up to date after every change against a full computation,
// for the rankings (ignored passings left out) and for the lap chart (kept).
TEST(LiveRanking, ResultsBroughtUpToDateEqualAFullComputationAfterEveryChange) {
  unsigned incremental = 0, steps = 0;
  for (unsigned seed = 1; seed <= 300; ++seed) {
    GeneratedRace race(seed, false);
    // In one step, and in two: copies taken from the race, then worked out.
    CResultsComputing live[2], split[2];
    for (int step = 0; step < 60; ++step) {
      const std::string done = race.Step();
      for (int keep = 0; keep < 2; ++keep) {
        const bool full = live[keep].Update(race.storage, keep == 1);
        CResultsComputing::Snapshot snapshot;
        split[keep].Take(race.storage, keep == 1, &snapshot);
        EXPECT_EQ(split[keep].Apply(&snapshot), full);
        if (!full) ++incremental;
        ++steps;
        CResultsComputing again;
        again.ComputeAll(race.storage, keep == 1);
        const std::string expected = Describe(again);
        ASSERT_EQ(Describe(live[keep]), expected) << "race " << seed << " step " << step << " (" << done << ")"
                                                  << (keep ? " ignored kept" : "");
        ASSERT_EQ(Describe(split[keep]), expected) << "race " << seed << " step " << step << " (" << done << ")"
                                                   << (keep ? " ignored kept" : "") << " in two steps";
      }
    }
  }
  // Most changes are passings at the end: they are taken in alone.
  EXPECT_GT(incremental, steps / 2);
}

// Through the storage's real passes and writes: the ranking texts (by laps and by best lap, in every
// text format) and the lap chart of displays kept for the whole race equal those of new displays.
TEST(LiveRanking, DisplaysKeptForTheWholeRaceWriteWhatNewDisplaysWrite) {
  const BufferFormat formats[] = {BufferFormat_Pipe, BufferFormat_CSV, BufferFormat_HTML};
  for (unsigned seed = 1001; seed <= 1012; ++seed) {
    GeneratedRace race(seed, true);
    CAffichageClassement ranking;
    CAffichageChronogramme lapChart;
    HeadersConfig_t config = AllColumns("Live");
    for (int step = 0; step < 40; ++step) {
      const std::string done = race.Step();
      race.storage->RunOnePass();  // sees its own write and tells the displays
      CAffichageClassement newRanking;
      for (BufferFormat format : formats) {
        for (int chrono = 0; chrono < 2; ++chrono) {
          CBuffer kept(0), fresh(0);
          auto dump = chrono ? &CAffichageClassement::DumpChrono : &CAffichageClassement::Dump;
          (ranking.*dump)("M", "R", race.storage, &kept, format, BufferOrder_Display, &config);
          (newRanking.*dump)("M", "R", race.storage, &fresh, format, BufferOrder_Display, &config);
          ASSERT_EQ(Text(kept), Text(fresh)) << "race " << seed << " step " << step << " (" << done << ") format "
                                             << format << (chrono ? " chrono" : "");
        }
      }
      CAffichageChronogramme newLapChart;
      CBuffer kept(0), fresh(0);
      ASSERT_EQ(lapChart.Dump(race.storage, "t", &kept), VELKORERR_Success);
      ASSERT_EQ(newLapChart.Dump(race.storage, "t", &fresh), VELKORERR_Success);
      ASSERT_EQ(Text(kept), Text(fresh)) << "race " << seed << " step " << step << " (" << done << ")";
    }
  }
}

// FNV-1a: the same digest on every platform and library.
uint64_t Digest(uint64_t hash, const std::string& text) {
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// The passings (every text format, with and without a team filter and a row limit) and transponder
// states of generated races after every change, each race's texts as one digest, against the digests
// in display_golden/generated_passings_transponders.txt (LAPTIMING_UPDATE_GOLDEN=1 writes them). Every
// step dumps five times: the passings' team and stand caches in the records go through their cycles.
TEST(LiveRanking, PassingsAndTransponderStatesOfGeneratedRacesKeepTheirTexts) {
  const std::string golden =
      std::string(LAPTIMING_SOURCE_DIR) + "/libMarlevo/tests/display_golden/generated_passings_transponders.txt";
  std::string digests;
  for (unsigned seed = 2001; seed <= 2150; ++seed) {
    GeneratedRace race(seed, false);
    CAffichagePassages passings;
    CAffichageTranspondeurs transponders;
    HeadersConfig_t all = AllColumns("");
    HeadersConfig_t filtered = AllColumns("1,3");
    uint64_t hash = 14695981039346656037ull;
    for (int step = 0; step < 50; ++step) {
      race.Step();
      for (BufferFormat format : {BufferFormat_Pipe, BufferFormat_CSV, BufferFormat_HTML}) {
        CBuffer out(0);
        hash = Digest(hash, std::to_string(passings.Dump(race.storage, &out, format, BufferOrder_Display, &all, 0)));
        hash = Digest(hash, Text(out));
      }
      CBuffer limited(0);
      hash = Digest(hash, std::to_string(passings.Dump(race.storage, &limited, BufferFormat_Pipe,
                                                       BufferOrder_Display, &filtered, 7)));
      hash = Digest(hash, Text(limited));
      CBuffer states(0);
      EXPECT_EQ(transponders.Dump(race.storage, &states, false), VELKORERR_Success);
      hash = Digest(hash, Text(states));
    }
    char line[64];
    snprintf(line, sizeof line, "%u %016llx\n", seed, static_cast<unsigned long long>(hash));
    digests += line;
  }
  if (getenv("LAPTIMING_UPDATE_GOLDEN")) {
    vtest::WriteFile(golden, digests);
    return;
  }
  EXPECT_EQ(digests, vtest::ReadFile(golden));
}

}  // namespace
