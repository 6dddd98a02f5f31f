// A meeting's participant list replaced whole by one text of 40,000 teams (1 MB, what a page may
// send), against the same lines sent as eight texts of 5,000 teams, measured interleaved in the same
// run: a cost that grows with the lines alone keeps the ratio near 1, one that looks every earlier
// team up for each line makes it near 8.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "CourseManagerMain.h"
#include "VelkorLog.h"

namespace {

using Clock = std::chrono::steady_clock;
const int kTeams = 40000;
const int kSlices = 8;
const int kRounds = 15;

double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

std::string Parts(int aFirst, int aCount) {
  std::string text;
  char line[96];
  for (int t = aFirst; t < aFirst + aCount; ++t) {
    snprintf(line, sizeof line, "%d|Team %d|%c|%08d\r\n", t + 1, t + 1, 'A' + t % 3, t + 1);
    text += line;
  }
  return text;
}

double SetParts(CCourseManagerMain& aManager, const std::vector<std::string>& aTexts) {
  const Clock::time_point start = Clock::now();
  for (const std::string& text : aTexts) {
    char* answer = nullptr;
    if (aManager.setParts("Bench", text.c_str(), &answer) != VELKORERR_Success) {
      fprintf(stderr, "setParts refused: %s\n", answer ? answer : "");
      exit(1);
    }
    free(answer);
  }
  return Ms(start, Clock::now());
}

}  // namespace

int main() {
  char root[] = "/tmp/bench-parts-XXXXXX";
  if (!mkdtemp(root)) return 1;
  LogSetFile((std::string(root) + "/bench.log").c_str());
  const std::string ini = std::string(root) + "/Bench.ini";
  {
    CIniFileCourseManagerHost host(ini.c_str());
    CCourseManagerMain manager(&host, (std::string(root) + "/data/").c_str(), false);
    manager.AddNewPlateau("Bench");
    const std::vector<std::string> whole = {Parts(0, kTeams)};
    std::vector<std::string> slices;
    for (int s = 0; s < kSlices; ++s) slices.push_back(Parts(s * kTeams / kSlices, kTeams / kSlices));

    std::vector<double> wholeMs, slicesMs, ratios;
    for (int round = 0; round < kRounds; ++round) {
      slicesMs.push_back(SetParts(manager, slices));
      wholeMs.push_back(SetParts(manager, whole));
      ratios.push_back(wholeMs.back() / slicesMs.back());
    }
    std::sort(wholeMs.begin(), wholeMs.end());
    std::sort(slicesMs.begin(), slicesMs.end());
    std::sort(ratios.begin(), ratios.end());
    printf("setParts %d teams (%zu bytes) in one text: median %.1f ms; as %d texts of %d: median %.1f ms\n", kTeams,
           whole[0].size(), wholeMs[kRounds / 2], kSlices, kTeams / kSlices, slicesMs[kRounds / 2]);
    printf("one text / %d texts: median %.2fx (spread %.2fx to %.2fx over %d rounds)\n", kSlices, ratios[kRounds / 2],
           ratios.front(), ratios.back(), kRounds);
  }
  std::string command = std::string("rm -rf '") + root + "'";
  return system(command.c_str()) == 0 ? 0 : 1;
}
