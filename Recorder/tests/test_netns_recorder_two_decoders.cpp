// Two decoders in one Recorder program: the simulator plays a G2 decoder and a Chronelec one on the
// namespace's interface (their ports differ), both started through the web pages, and one race records
// the passings of both, each with the index of the decoder that saw it.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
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

// Each simulator reads its frame file from a folder of its own.
class RecorderRootTwoDecoders : public RecorderRoot {
 protected:
  void SetUp() override {
    RecorderRoot::SetUp();
    mkdir((cRoot + "sim0").c_str(), 0755);
    mkdir((cRoot + "sim1").c_str(), 0755);
  }
};


// The simulator's frame file: each team crosses the line aLaps times, teams aGapMs apart. A lap lasts
// 11 s: closer crossings of one team count as one.
std::string FrameFile(int aFirstTeam, int aTeams, int aLaps, uint64_t aGapMs) {
  std::string lText;
  for (int lLap = 0; lLap < aLaps; lLap++) {
    for (int lTeam = aFirstTeam; lTeam < aFirstTeam + aTeams; lTeam++) {
      char lName[16];
      snprintf(lName, sizeof lName, "%08d", lTeam);
      const uint64_t lAt =
          static_cast<uint64_t>(lLap) * 11000 + static_cast<uint64_t>(lTeam - aFirstTeam + 1) * aGapMs;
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

TEST_F(RecorderRootTwoDecoders, AG2AndAChronelecDecoderRecordIntoOneRace) {
  VTEST_REQUIRE_NETNS();
  ASSERT_TRUE(rtest::QuilletChild::Available());
  // Teams 1 and 2 cross the G2 loop, teams 3 and 4 the Chronelec one, twice each.
  vtest::WriteFile(cRoot + "sim0/QuilletFrames.txt", FrameFile(1, 2, 2, 150));
  vtest::WriteFile(cRoot + "sim1/QuilletFrames.txt", FrameFile(3, 2, 2, 150));
  rtest::QuilletChild lG2({"--G2"}, cRoot + "sim0");
  rtest::QuilletChild lChronelec({"--CHRONELEC2009"}, cRoot + "sim1");
  const std::string lAddress = rtest::FirstInterfaceAddress();
  ASSERT_FALSE(lAddress.empty());
  pid_t lPid = Start();
  const std::string lPort = PortOf(WaitForPage());
  ASSERT_FALSE(lPort.empty());
  cBase = "http://127.0.0.1:" + lPort + "/";

  EXPECT_EQ("", Call("newPlateau", {"Coupe"}));
  EXPECT_EQ("", Call("selectPlateau", {"Coupe"}));
  EXPECT_EQ("", Call("setParts", {"Coupe",
                                   "1|Alpha|A|00000001\r\n2|Beta|B|00000002\r\n3|Gamma|A|00000003\r\n"
                                   "4|Delta|B|00000004\r\n"}));
  EXPECT_EQ("", Call("newCourse", {"Finale"}));
  EXPECT_EQ("", Call("selectCourse", {"Finale"}));
  EXPECT_EQ("", Call("setRaceConf", {"Finale", "minimumLapTime:0\r\n"}));
  EXPECT_EQ("", Call("raceStart", {"now"}));

  EXPECT_EQ("", Call("addDecoderInstance"));
  EXPECT_EQ("2", Call("getNumDecoder"));
  EXPECT_NE(std::string::npos, Ini().find("NumDecoder=2")) << Ini();
  // The Chronelec simulator answers from port 2008: neither decoder binds it here.
  EXPECT_EQ("", Call("setDecoderParams", {"0", lAddress, "4001", "G2", "2010"}));
  EXPECT_EQ("", Call("setDecoderParams", {"1", lAddress, "2008", "CHRONELEC2009", "2009"}));
  for (const char* lIndex : {"0", "1"}) {
    ASSERT_TRUE(WaitForAnswer("getDecoderState", {lIndex}, "0")) << lIndex << " " << Call("getDecoderState", {lIndex});
    ASSERT_TRUE(vtest::WaitUntil(
        [&] {
          return Call("decoderStart", {lIndex}) == "" && WaitForAnswer("getDecoderState", {lIndex}, "1", 3000);
        },
        20000, 100))
        << lIndex;
  }

  const std::string lDataFile = cRoot + "data/Coupe/Finale/data.csv";
  ASSERT_TRUE(vtest::WaitUntil([&] { return PassingLines(vtest::ReadFile(lDataFile)).size() >= 8; }, 30000, 50))
      << vtest::ReadFile(lDataFile);
  const std::string lData = vtest::ReadFile(lDataFile);
  // Each passing once, recorded with the decoder that saw it.
  std::vector<std::string> lRecorded;
  for (const std::string& lLine : PassingLines(lData)) {
    const std::vector<std::string> lFields = rtest::Fields(lLine);
    ASSERT_GT(lFields.size(), 5u) << lLine;
    EXPECT_EQ("transponder", lFields[2]) << lLine;
    lRecorded.push_back(lFields[4] + ";" + lFields[5] + ";" + lFields[3]);
  }
  std::sort(lRecorded.begin(), lRecorded.end());
  EXPECT_EQ(8u, lRecorded.size()) << lData;
  EXPECT_EQ(lRecorded.end(), std::adjacent_find(lRecorded.begin(), lRecorded.end())) << lData;
  for (const char* lTeam : {"00000001;0;", "00000002;0;", "00000003;1;", "00000004;1;"}) {
    EXPECT_EQ(2, std::count_if(lRecorded.begin(), lRecorded.end(),
                               [&](const std::string& aPassing) { return aPassing.rfind(lTeam, 0) == 0; }))
        << lTeam << "\n" << lData;
  }
  for (const char* lStart : {";event;decoderStart;0;", ";event;decoderStart;1;"})
    EXPECT_NE(std::string::npos, lData.find(lStart)) << lStart << "\n" << lData;

  // One ranking: every team with its two laps, whichever decoder saw it (rank;number;laps in the export).
  auto HasTwoLaps = [](const std::string& aCsv, int aTeam) {
    for (int lRank = 1; lRank <= 4; lRank++)
      if (aCsv.find("\n" + std::to_string(lRank) + ";" + std::to_string(aTeam) + ";2;") != std::string::npos)
        return true;
    return false;
  };
  std::string lCsv;
  ASSERT_TRUE(vtest::WaitUntil(
      [&] {
        lCsv = Call("resultsExport",
                    {"classement", "csv", "1", "1", "1", "1", "1", "1", "1", "1", "1", "1", "Essais"});
        for (int lTeam = 1; lTeam <= 4; lTeam++)
          if (!HasTwoLaps(lCsv, lTeam)) return false;
        return true;
      },
      20000, 100))
      << lCsv;
  const std::string lRanking = Call("getClassement");
  for (const char* lTeam : {"|1|Alpha|A|00000001|", "|2|Beta|B|00000002|", "|3|Gamma|A|00000003|",
                            "|4|Delta|B|00000004|"})
    EXPECT_NE(std::string::npos, lRanking.find(lTeam)) << lRanking;

  for (const char* lIndex : {"0", "1"}) {
    EXPECT_EQ("", Call("decoderStop", {lIndex}));
    EXPECT_TRUE(WaitForAnswer("getDecoderState", {lIndex}, "0")) << lIndex;
  }
  ASSERT_EQ(0, kill(lPid, SIGTERM));
  EXPECT_EQ(0, WaitForExit(lPid, 30000));
}

// The decoders' clocks run from their own starts, 30 s apart: each passing is timed by its own
// decoder's clock, so every team's laps in the race are the gaps of its simulator's frame file, also
// while the other decoder's passings come in between.
TEST_F(RecorderRootTwoDecoders, DecodersStarted30sApartEachTimeTheirOwnPassings) {
  VTEST_REQUIRE_NETNS();
  ASSERT_TRUE(rtest::QuilletChild::Available());
  const int kG2Laps = 6, kChronelecLaps = 3;
  vtest::WriteFile(cRoot + "sim0/QuilletFrames.txt", FrameFile(1, 2, kG2Laps, 150));
  vtest::WriteFile(cRoot + "sim1/QuilletFrames.txt", FrameFile(3, 2, kChronelecLaps, 150));
  rtest::QuilletChild lG2({"--G2"}, cRoot + "sim0");
  rtest::QuilletChild lChronelec({"--CHRONELEC2009"}, cRoot + "sim1");
  const std::string lAddress = rtest::FirstInterfaceAddress();
  ASSERT_FALSE(lAddress.empty());
  pid_t lPid = Start();
  const std::string lPort = PortOf(WaitForPage());
  ASSERT_FALSE(lPort.empty());
  cBase = "http://127.0.0.1:" + lPort + "/";

  EXPECT_EQ("", Call("newPlateau", {"Coupe"}));
  EXPECT_EQ("", Call("selectPlateau", {"Coupe"}));
  EXPECT_EQ("", Call("setParts", {"Coupe",
                                  "1|Alpha|A|00000001\r\n2|Beta|B|00000002\r\n3|Gamma|A|00000003\r\n"
                                  "4|Delta|B|00000004\r\n"}));
  EXPECT_EQ("", Call("newCourse", {"Finale"}));
  EXPECT_EQ("", Call("selectCourse", {"Finale"}));
  EXPECT_EQ("", Call("setRaceConf", {"Finale", "minimumLapTime:0\r\n"}));
  EXPECT_EQ("", Call("raceStart", {"now"}));
  EXPECT_EQ("", Call("addDecoderInstance"));
  EXPECT_EQ("", Call("setDecoderParams", {"0", lAddress, "4001", "G2", "2010"}));
  EXPECT_EQ("", Call("setDecoderParams", {"1", lAddress, "2008", "CHRONELEC2009", "2009"}));
  const std::string lDataFile = cRoot + "data/Coupe/Finale/data.csv";
  auto StartDecoder = [&](const std::string& aIndex) {
    ASSERT_TRUE(WaitForAnswer("getDecoderState", {aIndex}, "0")) << aIndex;
    EXPECT_EQ("", Call("decoderStart", {aIndex}));
    ASSERT_TRUE(WaitForAnswer("getDecoderState", {aIndex}, "1", 10000)) << aIndex;
    ASSERT_TRUE(vtest::WaitUntil(
        [&] { return vtest::ReadFile(lDataFile).find(";event;decoderStart;" + aIndex + ";") != std::string::npos; },
        10000, 50))
        << aIndex;
  };
  StartDecoder("0");
  vtest::SleepMs(30000);
  StartDecoder("1");

  const size_t kPassings = 2 * kG2Laps + 2 * kChronelecLaps;
  ASSERT_TRUE(
      vtest::WaitUntil([&] { return PassingLines(vtest::ReadFile(lDataFile)).size() >= kPassings; }, 90000, 100))
      << vtest::ReadFile(lDataFile);
  const std::string lData = vtest::ReadFile(lDataFile);
  // The starts (and restarts) of each decoder, in the order of the file.
  std::map<std::string, std::vector<uint64_t>> lStarts;
  for (const std::string& lLine : SplitLines(lData)) {
    const std::vector<std::string> lFields = rtest::Fields(lLine);
    if (lFields.size() >= 5 && lFields[2] == "event" &&
        (lFields[3] == "decoderStart" || lFields[3] == "decoderRestart"))
      lStarts[lFields[4]].push_back(std::stoull(lFields[1]));
  }
  ASSERT_EQ(1u, lStarts["0"].size()) << lData;
  ASSERT_EQ(1u, lStarts["1"].size()) << lData;
  EXPECT_GE(lStarts["1"][0], lStarts["0"][0] + 29000) << lData;
  // Each passing at its own decoder's start plus its decoder time, and each team's laps 11 s apart as
  // in the frame file.
  std::map<std::string, std::vector<uint64_t>> lTeamTimes;
  for (const std::string& lLine : PassingLines(lData)) {
    const std::vector<std::string> lFields = rtest::Fields(lLine);
    ASSERT_GT(lFields.size(), 5u) << lLine;
    const uint64_t lReal = std::stoull(lFields[1]), lDecoderTime = std::stoull(lFields[3]);
    EXPECT_EQ(lStarts[lFields[5]][0] + lDecoderTime, lReal) << lLine << "\n" << lData;
    lTeamTimes[lFields[4]].push_back(lReal);
  }
  ASSERT_EQ(4u, lTeamTimes.size()) << lData;
  for (auto& lTeam : lTeamTimes) {
    std::sort(lTeam.second.begin(), lTeam.second.end());
    EXPECT_EQ(lTeam.first <= "00000002" ? kG2Laps : kChronelecLaps, static_cast<int>(lTeam.second.size()))
        << lTeam.first;
    for (size_t i = 1; i < lTeam.second.size(); i++)
      EXPECT_EQ(11000u, lTeam.second[i] - lTeam.second[i - 1]) << lTeam.first << " lap " << i << "\n" << lData;
  }
  // The Recorder's own ranking gives every team 11 s laps.
  std::string lCsv;
  EXPECT_TRUE(vtest::WaitUntil(
      [&] {
        lCsv = Call("resultsExport", {"classement", "csv", "1", "1", "1", "1", "1", "1", "1", "1", "1", "1", "Essais"});
        for (int lTeam = 1; lTeam <= 4; lTeam++) {
          const std::string lLaps = std::to_string(lTeam <= 2 ? kG2Laps : kChronelecLaps);
          bool lFound = false;
          for (const std::string& lLine : SplitLines(lCsv)) {
            const std::vector<std::string> lCells = rtest::Fields(lLine);
            if (lCells.size() > 3 && lCells[1] == std::to_string(lTeam) && lCells[2] == lLaps &&
                lLine.find("0:11,00") != std::string::npos)
              lFound = true;
          }
          if (!lFound) return false;
        }
        return true;
      },
      20000, 100))
      << lCsv;

  for (const char* lIndex : {"0", "1"}) EXPECT_EQ("", Call("decoderStop", {lIndex}));
  ASSERT_EQ(0, kill(lPid, SIGTERM));
  EXPECT_EQ(0, WaitForExit(lPid, 30000));
}

}  // namespace
