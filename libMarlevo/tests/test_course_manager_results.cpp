// Results through the course manager: the cached texts and when they are computed again, the edits
// reaching the ranking, the XML ranking's attributes and the exports.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "CourseManagerFixture.h"
#include "RaceBuilder.h"
#include "VelkorTest.h"

namespace {

using cm_test::ManagerOnTempRoot;
using namespace race_test;

class EventHost : public CIniFileCourseManagerHost {
 public:
  using CIniFileCourseManagerHost::CIniFileCourseManagerHost;
  const char* GetEventName() override { return "Finale <&>"; }
};

struct FinishedRace : ManagerOnTempRoot {
  EventHost eventHost{ini.c_str()};
  std::string data = DataFile("M", "R");
  FinishedRace() {
    manager.reset(new CCourseManagerMain(&eventHost, Data().c_str(), true));
    mkdir(Data().c_str(), 0755);
    mkdir((Data() + "M").c_str(), 0755);
    mkdir((Data() + "M/R").c_str(), 0755);
    vtest::WriteFile(Data() + "M/names.csv",
                     NamesText({{1, "Alpha", "A", {"00000001"}}, {2, "Bravo", "B", {"00000002"}}}));
    vtest::WriteFile(data, DataText({E(0, "raceStart"), P(30, "00000001"), P(35, "00000002"), P(60, "00000001"),
                                     E(100, "raceStop")}));
    manager->selectPlateau("M");
    manager->selectActiveCourse("R");
    EXPECT_TRUE(WaitForStorage(5));
  }
  std::string Get(void (CCourseManagerMain::*aGet)(char**, bool), bool aXml) {
    char* out = nullptr;
    (manager.get()->*aGet)(&out, aXml);
    std::string text = out ? out : "<null>";
    free(out);
    return text;
  }
};

TEST(CourseManagerResults, RankingIsCachedUntilAnEditChangesIt) {
  FinishedRace t;
  // The generation time heads the text: a second answer in a later second is the cached one. The
  // storage's notice of the load may still reach the manager after the first answer and rightly drop
  // it, so the pair is asked again until the notices are over; without a cache no pair ever matches.
  std::string first;
  EXPECT_TRUE(vtest::WaitUntil(
      [&] {
        first = t.Get(&CCourseManagerMain::getClassement, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        return t.Get(&CCourseManagerMain::getClassement, false) == first;
      },
      20000, 0))
      << "the ranking is computed again at every call";
  EXPECT_NE(first.find("Alpha"), std::string::npos) << first;
  EXPECT_NE(first.find("Bravo"), std::string::npos) << first;

  // Bravo passes twice more by hand: the monitor applies it, the cache goes, Bravo leads.
  EXPECT_STREQ(t.manager->AddPassage(65000, "00000002", 1, false), "");
  EXPECT_STREQ(t.manager->AddPassage(90000, "00000002", 1, false), "");
  ASSERT_TRUE(vtest::WaitUntil(
      [&] {
        const std::string now = t.Get(&CCourseManagerMain::getClassement, false);
        return now != first && now.find("Bravo") < now.find("Alpha");
      },
      5000, 50))
      << t.Get(&CCourseManagerMain::getClassement, false);
}

TEST(CourseManagerResults, XmlRankingCarriesTheRaceAndTheEvent) {
  FinishedRace t;
  for (auto get : {&CCourseManagerMain::getClassement, &CCourseManagerMain::getChrono}) {
    const std::string xml = t.Get(get, true);
    EXPECT_NE(xml.find("<mvXmlData"), std::string::npos) << xml;
    EXPECT_NE(xml.find("eventName=\"Finale &lt;&amp;&gt;\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("race=\"R\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("plateau=\"M\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("timegen=\""), std::string::npos) << xml;
  }
}

TEST(CourseManagerResults, PassingsCountAndOtherResults) {
  FinishedRace t;
  char* out = nullptr;
  t.manager->getMaxPassages(&out);
  EXPECT_STREQ(out, "350");
  free(out);
  t.manager->getPassages(&out, 350);
  EXPECT_EQ(std::string(out).rfind("timeGen|", 0), 0u) << out;
  free(out);
  t.manager->getPassages(&out, 100);
  free(out);
  t.manager->getMaxPassages(&out);
  EXPECT_STREQ(out, "100");
  free(out);

  t.manager->getTransponders(&out);
  EXPECT_NE(std::string(out).find("00000001"), std::string::npos) << out;
  free(out);
  t.manager->getChronogramme(&out);
  EXPECT_NE(std::string(out).find("chronogramme"), std::string::npos) << out;
  free(out);
}

TEST(CourseManagerResults, ExportsByKind) {
  FinishedRace t;
  HeadersConfig_t config;
  memset(&config, 0, sizeof config);
  config.mbTeamName = config.mbNbTours = true;
  for (int kind : {0, 1, 2}) {
    config.miKind = kind;
    CBuffer* out = nullptr;
    ASSERT_EQ(t.manager->exportResults(BufferFormat_CSV, BufferOrder_Export, &config, &out), VELKORERR_Success) << kind;
    const std::string text = cm_test::BufferText(out);
    EXPECT_NE(text.find("Alpha"), std::string::npos) << kind << text;
  }
  config.miKind = 7;
  CBuffer* out = nullptr;
  EXPECT_EQ(t.manager->exportResults(BufferFormat_CSV, BufferOrder_Export, &config, &out), VELKORERR_Failure);
  EXPECT_EQ(out, nullptr);
}

TEST(CourseManagerResults, WithoutRaceTheAnswersAreEmptyResults) {
  ManagerOnTempRoot t;
  char* out = nullptr;
  t.manager->getClassement(&out, false);
  ASSERT_NE(out, nullptr);
  free(out);
  t.manager->getChronogramme(&out);
  ASSERT_NE(out, nullptr);
  free(out);
}

}  // namespace
