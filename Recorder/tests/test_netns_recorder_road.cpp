// The operator's road through the Recorder program's web pages, the decoder simulator playing a G2
// decoder: a meeting and its teams, a race, the decoder set up and started, the passings recorded and
// ranked, the decoder stopped and the ranking exported.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cmd_P.h"
#include "RecorderProgramFixture.h"
#include "RecorderTestSupport.h"
#include "VelkorNetns.h"
#include "VelkorTest.h"

namespace {

using namespace recorder_program;


// The simulator's frame file: each team crosses the line aLaps times, teams aGapMs apart. A lap lasts
// 11 s: closer crossings of one team count as one.
std::string FrameFile(int aTeams, int aLaps, uint64_t aGapMs) {
  std::string lText;
  for (int lLap = 0; lLap < aLaps; lLap++) {
    for (int lTeam = 1; lTeam <= aTeams; lTeam++) {
      char lName[16];
      snprintf(lName, sizeof lName, "%08d", lTeam);
      const uint64_t lAt = static_cast<uint64_t>(lLap) * 11000 + static_cast<uint64_t>(lTeam) * aGapMs;
      std::string lLine = rtest::Encoded(cmd_P::NewG2(1, lName, 20, 2, lAt, false));
      while (!lLine.empty() && (lLine.back() == '\n' || lLine.back() == '\r')) lLine.pop_back();
      lText += lLine + "\n";
    }
  }
  return lText;
}

std::vector<std::string> PassingLines(const std::string& aData) {
  std::vector<std::string> lOut;
  for (const std::string& lLine : SplitLines(aData))
    if (lLine.find(";0000000") != std::string::npos) lOut.push_back(lLine);
  return lOut;
}

TEST_F(RecorderRoot, TheOperatorsRoadWithAG2Decoder) {
  VTEST_REQUIRE_NETNS();
  ASSERT_TRUE(rtest::QuilletChild::Available());
  vtest::WriteFile(cRoot + "sim/QuilletFrames.txt", FrameFile(3, 2, 150));
  rtest::QuilletChild lQuillet({"--G2"}, cRoot + "sim");
  const std::string lAddress = rtest::FirstInterfaceAddress();
  ASSERT_FALSE(lAddress.empty());
  pid_t lPid = Start();
  const std::string lPort = PortOf(WaitForPage());
  ASSERT_FALSE(lPort.empty());
  cBase = "http://127.0.0.1:" + lPort + "/";

  EXPECT_EQ("", Call("newPlateau", {"Coupe"}));
  EXPECT_EQ("", Call("selectPlateau", {"Coupe"}));
  EXPECT_EQ("", Call("setParts", {"Coupe", "1|Alpha|A|00000001\r\n2|Beta|B|00000002\r\n3|Gamma|A|00000003\r\n"}));
  EXPECT_EQ("", Call("newCourse", {"Finale"}));
  EXPECT_EQ("", Call("selectCourse", {"Finale"}));
  EXPECT_EQ("Finale", Call("getActiveCourse"));
  // Laps a few tenths of a second long: no minimum lap time.
  EXPECT_EQ("", Call("setRaceConf", {"Finale", "minimumLapTime:0\r\n"}));
  EXPECT_EQ("", Call("raceStart", {"now"}));

  EXPECT_EQ("", Call("setDecoderParams", {"0", lAddress, "4001", "G2", "2008"}));
  ASSERT_TRUE(WaitForAnswer("getDecoderState", {"0"}, "0")) << Call("getDecoderState", {"0"});
  ASSERT_TRUE(vtest::WaitUntil(
      [&] { return Call("decoderStart", {"0"}) == "" && WaitForAnswer("getDecoderState", {"0"}, "1", 3000); }, 20000,
      100));

  const std::string lDataFile = cRoot + "data/Coupe/Finale/data.csv";
  ASSERT_TRUE(vtest::WaitUntil([&] { return PassingLines(vtest::ReadFile(lDataFile)).size() >= 6; }, 30000, 50))
      << vtest::ReadFile(lDataFile);
  EXPECT_EQ(6u, PassingLines(vtest::ReadFile(lDataFile)).size()) << vtest::ReadFile(lDataFile);

  // Every team with its two laps, in the order they crossed.
  auto Csv = [&] {
    return Call("resultsExport", {"classement", "csv", "1", "1", "1", "1", "1", "1", "1", "1", "1", "1", "Essais"});
  };
  std::string lCsv;
  ASSERT_TRUE(vtest::WaitUntil(
      [&] {
        lCsv = Csv();
        return lCsv.find("\n3;3;2;") != std::string::npos;
      },
      20000, 100))
      << lCsv;
  EXPECT_NE(std::string::npos, lCsv.find("\n1;1;2;")) << lCsv;
  EXPECT_NE(std::string::npos, lCsv.find("\n2;2;2;")) << lCsv;
  const std::string lRanking = Call("getClassement");
  for (const char* lTeam : {"|1|Alpha|A|00000001|", "|2|Beta|B|00000002|", "|3|Gamma|A|00000003|"})
    EXPECT_NE(std::string::npos, lRanking.find(lTeam)) << lRanking;

  EXPECT_EQ("", Call("decoderStop", {"0"}));
  EXPECT_TRUE(WaitForAnswer("getDecoderState", {"0"}, "0"));

  lCsv = Csv();
  EXPECT_EQ(0u, lCsv.find("Classement par tour - Coupe Finale\r\n")) << lCsv;
  EXPECT_LT(lCsv.find("Alpha"), lCsv.find("Gamma")) << lCsv;

  ASSERT_EQ(0, kill(lPid, SIGTERM));
  EXPECT_EQ(0, WaitForExit(lPid, 30000));
}

}  // namespace
