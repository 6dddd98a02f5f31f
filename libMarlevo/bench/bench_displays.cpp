// The ranking of a race of 600 teams and 100,000 passings written in each output format (results
// computed from the whole race, as after an edit, then written again), against one linear scan over
// the passings measured in the same run; the ranking text after one new passing against the scan of
// the same round; and the load of a race with its first status pass at 250,000 passings against
// 100,000 ("load" as argument: that one only).
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "CBuffer.h"
#include "CWorkbook.h"
#include "CXmlDocument.h"
#include "CourseDataStorage.h"
#include "DataFile.h"
#include "DisplayRanking.h"
#include "ResultsComputing.h"
#include "VelkorLog.h"

namespace {

using Clock = std::chrono::steady_clock;
const uint64_t kStart = 1700000000000ull;
const int kTeams = 600;
const int kPassings = 100000;

double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

std::string Id(int team) {
  char id[16];
  snprintf(id, sizeof id, "%08d", team + 1);
  return id;
}

void WriteRace(const std::string& dir, int aiPassings = kPassings) {
  FILE* f = fopen((dir + "names.csv").c_str(), "wb");
  fputs("#MVNAFV2\r\n#N\xC2\xB0 EQUIPE;NOM D'EQUIPE;CATEGORIE;ID TRANSPONDEUR\r\n", f);
  for (int t = 0; t < kTeams; ++t) fprintf(f, "%d;Team %d;%c;%s;\r\n", t + 1, t + 1, 'A' + t % 3, Id(t).c_str());
  fclose(f);
  f = fopen((dir + "data.csv").c_str(), "wb");
  fputs("#MVDFV5\r\n#Index;RealTimeMS;RecordType;DiscontDecTime;Transp;DecIdx0;BclNum;BclQuality;Hits;Batt;"
        "ManuallyAdd;Ignore;Finisher;G3GPSTime;UTCTime;GPSQOrTranspType\r\n"
        "#Current UTC to local time offset is 0 minutes\r\n",
        f);
  fprintf(f, "1;%llu;event;raceStart;2023-11-14T22:13:20Z\r\n", static_cast<unsigned long long>(kStart));
  for (int k = 0; k < aiPassings; ++k) {
    const int team = k % kTeams;
    const int lap = k / kTeams;
    // 120 s laps, teams spread over the lap, the slower teams a little slower.
    const uint64_t ms = 30000 + static_cast<uint64_t>(lap) * 120000 + static_cast<uint64_t>(team) * 190 +
                        static_cast<uint64_t>(lap % 7) * (team % 5);
    fprintf(f, "%d;%llu;transponder;%llu;%s;0;1;0;5;0;0;0;0;;2023-11-14T22:13:20Z;\r\n", k + 2,
            static_cast<unsigned long long>(kStart + ms), static_cast<unsigned long long>(ms + 1000000),
            Id(team).c_str());
  }
  fclose(f);
}

}  // namespace

// Load of a race by a new storage and its first status pass, in ms.
double LoadMs(const std::string& aData, const std::string& aRace) {
  const Clock::time_point start = Clock::now();
  CCourseDataStorage* storage = new CCourseDataStorage(aData.c_str(), false);
  storage->SetNamesAssociationFile((aRace + "names.csv").c_str());
  storage->SetConfigFile((aRace + "race.conf").c_str());
  storage->SetDataFile((aRace + "data.csv").c_str());
  storage->RunOnePass();
  const double ms = Ms(start, Clock::now());
  storage->Release();
  return ms;
}

// Load and first status pass of a race of 250,000 passings against one of 100,000, interleaved.
void LoadRatio(const std::string& aRoot) {
  const std::string data = aRoot + "load/";
  mkdir(data.c_str(), 0755);
  mkdir((data + "M/").c_str(), 0755);
  const std::string small = data + "M/S/", large = data + "M/L/";
  mkdir(small.c_str(), 0755);
  mkdir(large.c_str(), 0755);
  WriteRace(small, 100000);
  WriteRace(large, 250000);
  std::vector<double> ratios, smallMs, largeMs;
  for (int round = 0; round < 5; ++round) {
    const double s = LoadMs(data, small), l = LoadMs(data, large);
    smallMs.push_back(s);
    largeMs.push_back(l);
    ratios.push_back(l / s);
  }
  std::sort(ratios.begin(), ratios.end());
  std::sort(smallMs.begin(), smallMs.end());
  std::sort(largeMs.begin(), largeMs.end());
  printf("load + first status pass: 100,000 passings median %.0f ms, 250,000 median %.0f ms; ratio median %.2f "
         "[min %.2f - max %.2f, 5 rounds] (linear: 2.5)\n",
         smallMs[2], largeMs[2], ratios[2], ratios[0], ratios[4]);
}

int main(int argc, char** argv) {
  char dirTemplate[] = "/tmp/bench-displays-XXXXXX";
  const std::string root = std::string(mkdtemp(dirTemplate)) + "/";
  if (argc > 1 && !strcmp(argv[1], "load")) {
    LoadRatio(root);
    return system(("rm -rf '" + root + "'").c_str()) == 0 ? 0 : 1;
  }
  const std::string data = root + "data/";
  const std::string race = data + "M/R/";
  mkdir(data.c_str(), 0755);
  mkdir((data + "M/").c_str(), 0755);
  mkdir(race.c_str(), 0755);
  WriteRace(race);
  CCourseDataStorage* storage = new CCourseDataStorage(data.c_str(), false);
  storage->SetNamesAssociationFile((race + "names.csv").c_str());
  storage->SetConfigFile((race + "race.conf").c_str());
  storage->SetDataFile((race + "data.csv").c_str());
  storage->RunOnePass();

  // Reference: one walk over the passings, reading each one's fields.
  const int kScanRounds = 20;
  uint64_t checksum = 0;
  const Clock::time_point scanStart = Clock::now();
  for (int round = 0; round < kScanRounds; ++round) {
    mylist<CDataFileElement>* elements = storage->GetDataFile()->GetElements();
    for (auto it = elements->begin(); it != elements->end(); ++it) {
      if (CTransponderInfo* info = dynamic_cast<CTransponderInfo*>(*it))
        checksum += info->TakenIntoAccount() + info->GetRealTimeMS() + info->GetTransponderName()[7];
    }
  }
  const double scanMs = Ms(scanStart, Clock::now()) / kScanRounds;
  printf("race: %d teams, %d passings; linear scan %.2f ms (checksum %llu)\n", kTeams, kPassings, scanMs,
         static_cast<unsigned long long>(checksum % 1000));

  // The results computation every format starts with after a change of the race.
  std::vector<double> computeTimes;
  for (int round = 0; round < 3; ++round) {
    CResultsComputing results;
    const Clock::time_point start = Clock::now();
    storage->ObtainExternalAccessSemaphore(false, 2000);
    results.ComputeAll(storage, false);
    storage->ReleaseExternalAccessSemaphore();
    computeTimes.push_back(Ms(start, Clock::now()));
  }
  std::sort(computeTimes.begin(), computeTimes.end());
  const double computeMs = computeTimes[1];
  printf("results computation alone %.2f ms  %.1fx the linear scan\n", computeMs, computeMs / scanMs);

  HeadersConfig_t config{};
  config.miKind = 0;
  config.mbRank = config.mbTeamNumber = config.mbTeamName = config.mbTeamCategory = true;
  config.mbBestTime = config.mbNbTours = config.mbEcartPrev = config.mbEcartPremier = true;
  config.mbViewedTransponder = config.mbPassedRaceStop = true;
  snprintf(config.mszTitle, sizeof config.mszTitle, "Bench");
  struct Format {
    const char* name;
    BufferFormat format;
  } formats[] = {{"pipe", BufferFormat_Pipe}, {"csv", BufferFormat_CSV},
                 {"html", BufferFormat_HTML}, {"xml", BufferFormat_XML},
                 {"xml spreadsheet", BufferFormat_XmlSpreadsheet}, {"xls", BufferFormat_XLS}};
  const int kRounds = 5;
  auto dumpOnce = [&](CAffichageClassement& ranking, BufferFormat format, size_t* bytes) {
    if (format == BufferFormat_XML) {
      CXmlDocument document;
      const VELKORERR result = ranking.Dump("M", "R", storage, &document, format, BufferOrder_Export, &config);
      CBuffer text;
      document.dump(&text, false, 0);
      *bytes = text.GetUsefulLength();
      return result;
    }
    CBuffer out;
    const VELKORERR result = ranking.Dump("M", "R", storage, &out, format, BufferOrder_Export, &config);
    *bytes = out.GetUsefulLength();
    return result;
  };
  for (const Format& format : formats) {
    size_t bytes = 0;
    // After a change: a new display recomputes its results.
    CAffichageClassement ranking;
    Clock::time_point start = Clock::now();
    const VELKORERR result = dumpOnce(ranking, format.format, &bytes);
    const double firstMs = Ms(start, Clock::now());
    if (result != VELKORERR_Success) {
      printf("ranking %-16s not available in this build\n", format.name);
      continue;
    }
    // Without a change: the same display writes its results again.
    std::vector<double> times;
    for (int round = 0; round < kRounds; ++round) {
      start = Clock::now();
      dumpOnce(ranking, format.format, &bytes);
      times.push_back(Ms(start, Clock::now()));
    }
    std::sort(times.begin(), times.end());
    const double median = times[times.size() / 2];
    printf("ranking %-16s after a change %8.2f ms (%6.1fx the scan); written again %7.2f ms (%5.2fx the scan); %zu bytes\n",
           format.name, firstMs, firstMs / scanMs, median, median / scanMs, bytes);
  }
  // One new passing, then the ranking text as a page gets it after the change (pipe, the web
  // columns), against one linear scan measured in the same round; the display kept for the whole
  // race brings its results up to date, a new display computes them from the whole race.
  {
    HeadersConfig_t web = config;
    web.mbViewedTransponder = false;
    snprintf(web.mszTitle, sizeof web.mszTitle, "%s", "");
    CAffichageClassement kept;
    CBuffer warm;
    kept.Dump("M", "R", storage, &warm, BufferFormat_Pipe, BufferOrder_Display, &web);
    CDataFile* file = storage->GetDataFile();
    std::vector<double> keptRatios, freshRatios;
    uint64_t decoderTime = 2000000000ull;
    const int kChangeRounds = 31;
    for (int round = 0; round < kChangeRounds; ++round) {
      file->AddTransponder(decoderTime, Id(round % kTeams).c_str(), 0, "1", 0, 5, 0, "", false, "");
      decoderTime += 190;
      storage->RunOnePass();  // status of the new passing, and the change told
      Clock::time_point start = Clock::now();
      uint64_t sum = 0;
      mylist<CDataFileElement>* elements = file->GetElements();
      for (auto it = elements->begin(); it != elements->end(); ++it)
        if (CTransponderInfo* info = dynamic_cast<CTransponderInfo*>(*it))
          sum += info->TakenIntoAccount() + info->GetRealTimeMS() + info->GetTransponderName()[7];
      const double scan = Ms(start, Clock::now());
      checksum += sum;
      start = Clock::now();
      CBuffer keptText;
      kept.Dump("M", "R", storage, &keptText, BufferFormat_Pipe, BufferOrder_Display, &web);
      const double keptMs = Ms(start, Clock::now());
      double freshMs = 0;
      if (round % 5 == 0) {
        CAffichageClassement fresh;
        start = Clock::now();
        CBuffer freshText;
        fresh.Dump("M", "R", storage, &freshText, BufferFormat_Pipe, BufferOrder_Display, &web);
        freshMs = Ms(start, Clock::now());
        freshRatios.push_back(freshMs / scan);
      }
      keptRatios.push_back(keptMs / scan);
    }
    auto report = [](const char* what, std::vector<double> ratios) {
      std::sort(ratios.begin(), ratios.end());
      printf("%s: median %.2fx the linear scan [p10 %.2f - p90 %.2f, %zu rounds]\n", what, ratios[ratios.size() / 2],
             ratios[ratios.size() / 10], ratios[ratios.size() * 9 / 10], ratios.size());
    };
    report("ranking text after one new passing, display kept up to date", keptRatios);
    report("ranking text after one new passing, computed from the whole race", freshRatios);
  }

  storage->Release();
  LoadRatio(root);
  std::string command = "rm -rf '" + root + "'";
  if (system(command.c_str()) != 0) return 1;
  return 0;
}
