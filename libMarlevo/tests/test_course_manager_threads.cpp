// Web threads asking for results and making edits while another selects and unselects races and the
// monitor applies commands: every call returns (no lock taken out of order) and the race stays
// readable.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "CourseManagerFixture.h"
#include "RaceBuilder.h"
#include "VelkorTest.h"

namespace {

using cm_test::ManagerOnTempRoot;
using namespace race_test;

// One manager is shared by three threads: the first paces the run, and the other two repeat their
// calls until it sets stop. A deadlock shows as a join that never returns, not as a failed
// expectation.
TEST(CourseManagerThreads, ResultsEditsAndSelectionsTogether) {
  ManagerOnTempRoot t;
  CCourseManagerMain* m = t.manager.get();
  mkdir(t.Data().c_str(), 0755);
  mkdir((t.Data() + "M").c_str(), 0755);
  for (const char* race : {"A", "B"}) {
    mkdir((t.Data() + "M/" + race).c_str(), 0755);
    vtest::WriteFile(t.DataFile("M", race), DataText({E(0, "raceStart"), P(30, "00000001")}));
  }
  vtest::WriteFile(t.Data() + "M/names.csv", NamesText({{1, "One", "A", {"00000001"}}}));
  m->selectPlateau("M");
  m->selectActiveCourse("A");

  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      // Even i picks B and odd i picks A, so the first pass already leaves the A selected above,
      // and the last (i = 19) ends on A.
      m->selectActiveCourse(i % 2 ? "A" : "B");
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    stop = true;
  });
  threads.emplace_back([&] {
    while (!stop) {
      char* out = nullptr;
      // Both loops increment calls, so the flag does not strictly alternate from one round to the
      // next.
      m->getClassement(&out, calls % 2 == 0);
      free(out);
      m->getTransponders(&out);
      free(out);
      m->getPassages(&out, 50);
      free(out);
      m->getChronogramme(&out);
      free(out);
      ++calls;
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      m->AddParticipant(-1, "1", "", 1, false);
      m->AddComment(-1, "c");
      char* out = nullptr;
      if (m->GetManualEditFrom(0, &out)[0] == 0) free(out);
      m->GetRaceStartedOrUnknown();
      if (m->GetRaceTimeHuman(&out) == VELKORERR_Success || out) free(out);
      ++calls;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  for (std::thread& thread : threads) thread.join();
  // The sum of both loops' rounds: at least three are needed, whichever thread made them.
  EXPECT_GT(calls.load(), 2);
  m->unselectPlateau();
  // Timing decides which race receives an edit, so only the two records each file began with are
  // required.
  for (const char* race : {"A", "B"}) {
    const auto records = cm_test::Records(t.DataFile("M", race));
    EXPECT_GE(records.size(), 2u) << race;
  }
}

}  // namespace
