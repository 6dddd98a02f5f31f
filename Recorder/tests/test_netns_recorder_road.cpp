// The operator's road through the Recorder program's web pages, the decoder simulator playing each
// decoder family in turn: a meeting and its teams, a race, the decoder set up and started, the passings
// recorded and ranked, the decoder stopped and the results exported; the same road through the
// project's example page, as a newcomer takes it.
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "RecorderProgramFixture.h"
#include "RecorderTestSupport.h"
#include "VelkorNetns.h"
#include "VelkorTest.h"
#include "cmd_P.h"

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

// One decoder family as the simulator plays it and as the race records its passings. The simulator
// replays G2 passing lines (loop "01") in the family's own frames.
struct RoadFamily {
  const char* mType;  // the simulator's switch and the decoder type setting
  const char* mDecoderPort;
  const char* mLocalBindPort;  // the Chronelec simulator answers from 2008: the Recorder binds 2009
  // An RFID decoder's start shows only in the next status poll (every 2 s), and a passing before it
  // would make the driver take the decoder as running without recording its start: the simulator
  // holds its first passing back for 5 s.
  bool mNoWait;
  // BclNum: a Chronelec loop id has three characters; an RFID one names an antenna, which a G2 loop
  // text does not (antenna 0).
  const char* mLoop;
  const char* mBattery;          // RFID transponders report none
  const char* mTransponderType;  // GPSQOrTranspType: G2 lines, whichever BeChronized decoder sends them
  // The loop that the decoder reports, and its power once the operator has asked for 80: a Chronelec
  // decoder's powers are not set from the PC (an RFID decoder reports none).
  const char* mLoopId;
  const char* mPowerAfter;
};

const RoadFamily kRoadFamilies[] = {
    {"G2", "4001", "2008", false, "01", "2", "G2", "0", "80"},
    {"G3", "4001", "2008", false, "01", "2", "G2", "11", "80"},
    {"CHRONELEC2009", "2008", "2009", false, "01 ", "2", "CHBAT", "0", "5"},
    {"CHRONELECRFID2023", "2008", "2009", true, "1/A00", "0", "CHRFID", "0", "0"},
};

void PrintTo(const RoadFamily& aFamily, std::ostream* aOut) { *aOut << aFamily.mType; }

int Occurrences(const std::string& aText, const std::string& aPart) {
  int lCount = 0;
  for (size_t lAt = aText.find(aPart); lAt != std::string::npos; lAt = aText.find(aPart, lAt + aPart.size())) lCount++;
  return lCount;
}

class RecorderRoad : public RecorderRoot, public ::testing::WithParamInterface<RoadFamily> {};

TEST_P(RecorderRoad, TheOperatorsRoad) {
  VTEST_REQUIRE_NETNS();
  ASSERT_TRUE(rtest::QuilletChild::Available());
  const RoadFamily& lFamily = GetParam();
  vtest::WriteFile(cRoot + "sim/QuilletFrames.txt", FrameFile(3, 2, 150));
  std::vector<std::string> lSimulator = {std::string("--") + lFamily.mType};
  if (lFamily.mNoWait) lSimulator.push_back("--nowait");
  const std::string lConsole = cRoot + "sim/console.txt";
  rtest::QuilletChild lQuillet(lSimulator, cRoot + "sim", lConsole);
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

  EXPECT_EQ("", Call("setDecoderParams", {"0", lAddress, lFamily.mDecoderPort, lFamily.mType, lFamily.mLocalBindPort}));
  // A BeChronized decoder adds its detection state to these.
  EXPECT_EQ(0u, Call("getParams", {"0"})
                    .find(std::string(lFamily.mType) + "|" + lAddress + "|" + lFamily.mDecoderPort + "|" +
                          lFamily.mLocalBindPort))
      << Call("getParams", {"0"});
  ASSERT_TRUE(WaitForAnswer("getDecoderState", {"0"}, "0")) << Call("getDecoderState", {"0"});
  ASSERT_TRUE(vtest::WaitUntil(
      [&] { return Call("decoderStart", {"0"}) == "" && WaitForAnswer("getDecoderState", {"0"}, "1", 3000); }, 20000,
      100));

  const std::string lDataFile = cRoot + "data/Coupe/Finale/data.csv";
  ASSERT_TRUE(vtest::WaitUntil([&] { return PassingLines(vtest::ReadFile(lDataFile)).size() >= 6; }, 30000, 50))
      << vtest::ReadFile(lDataFile);
  const std::string lData = vtest::ReadFile(lDataFile);
  EXPECT_NE(std::string::npos, lData.find(";event;decoderStart;0;")) << lData;
  // Each crossing once, by decoder 0, as the family reports it.
  std::vector<std::string> lRecorded;
  for (const std::string& lLine : PassingLines(lData)) {
    const std::vector<std::string> lFields = rtest::Fields(lLine);
    ASSERT_GE(lFields.size(), 16u) << lLine;
    EXPECT_EQ("transponder", lFields[2]) << lLine;
    EXPECT_EQ("0", lFields[5]) << lLine;
    EXPECT_EQ(lFamily.mLoop, lFields[6]) << lLine;
    EXPECT_EQ("20", lFields[8]) << lLine;
    EXPECT_EQ(lFamily.mBattery, lFields[9]) << lLine;
    EXPECT_EQ(lFamily.mTransponderType, lFields[15]) << lLine;
    lRecorded.push_back(lFields[4] + ";" + lFields[3]);
  }
  std::sort(lRecorded.begin(), lRecorded.end());
  EXPECT_EQ(6u, lRecorded.size()) << lData;
  EXPECT_EQ(lRecorded.end(), std::adjacent_find(lRecorded.begin(), lRecorded.end())) << lData;
  // The simulator sent each passing once and had each acknowledged in time (it reaches the end of
  // its file only once the last passing is acknowledged or given up).
  ASSERT_TRUE(vtest::WaitUntil(
      [&] { return vtest::ReadFile(lConsole).find("EOF ? Closing file.") != std::string::npos; }, 10000, 50))
      << vtest::ReadFile(lConsole);
  const std::string lSimulated = vtest::ReadFile(lConsole);
  EXPECT_EQ(6, Occurrences(lSimulated, "Try to send : ")) << lSimulated;
  EXPECT_EQ(0, Occurrences(lSimulated, "No answer from software")) << lSimulated;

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
  // What the operator's page shows of the decoder.
  EXPECT_EQ(0u, Call("getStoredDecoderStatus", {"0"}).find("1|Il y a ")) << Call("getStoredDecoderStatus", {"0"});
  EXPECT_EQ(0u, Call("getStoredDecoderInformations", {"0"}).find(std::string(lFamily.mType) + "|"))
      << Call("getStoredDecoderInformations", {"0"});
  // The web ranking: laps, number, name, category, transponders, last and best lap of each team; the
  // 11 s between a team's crossings come from the decoder's times, whatever their form.
  const std::string lRanking = Call("getClassement");
  for (const char* lTeam : {"|2|1|Alpha|A|00000001|0:11,00|0:11,00|", "|2|2|Beta|B|00000002|0:11,00|0:11,00|",
                            "|2|3|Gamma|A|00000003|0:11,00|0:11,00|"})
    EXPECT_NE(std::string::npos, lRanking.find(lTeam)) << lRanking;

  // A loop power: sent to a BeChronized decoder and recorded in the race.
  EXPECT_EQ("", Call("setLoopPower", {"0", lFamily.mLoopId, "80"}));
  EXPECT_TRUE(WaitForAnswer("getLoopPower", {"0", lFamily.mLoopId}, lFamily.mPowerAfter))
      << Call("getLoopPower", {"0", lFamily.mLoopId});
  if (strcmp(lFamily.mPowerAfter, "80") == 0) {
    const std::string lEvent = std::string(";event;loopPower;Decodeur 1, LoopID ") + lFamily.mLoopId + " : Power 80;";
    EXPECT_TRUE(
        vtest::WaitUntil([&] { return vtest::ReadFile(lDataFile).find(lEvent) != std::string::npos; }, 10000, 50))
        << vtest::ReadFile(lDataFile);
  }
  if (strcmp(lFamily.mPowerAfter, "80") == 0) {
    EXPECT_TRUE(vtest::WaitUntil([&] { return Occurrences(vtest::ReadFile(lConsole), "[TCP] CMD::SET POWER") == 2; },
                                 10000, 50))
        << vtest::ReadFile(lConsole);
  }
  // The simulated G3 decoder reports the power it was given in its loop status.
  if (strcmp(lFamily.mType, "G3") == 0) {
    EXPECT_TRUE(vtest::WaitUntil(
        [&] { return Call("getStoredLoopStatuses", {"0"}).find("|Finish  |80|") != std::string::npos; }, 15000, 200))
        << Call("getStoredLoopStatuses", {"0"});
  }

  EXPECT_EQ("", Call("decoderStop", {"0"}));
  EXPECT_TRUE(WaitForAnswer("getDecoderState", {"0"}, "0")) << Call("getDecoderState", {"0"});
  EXPECT_TRUE(vtest::WaitUntil(
      [&] { return vtest::ReadFile(lDataFile).find(";event;decoderStop;0;") != std::string::npos; }, 10000, 50))
      << vtest::ReadFile(lDataFile);

  lCsv = Csv();
  EXPECT_EQ(0u, lCsv.find("Classement par tour - Coupe Finale\r\n")) << lCsv;
  EXPECT_LT(lCsv.find("Alpha"), lCsv.find("Gamma")) << lCsv;
  // The passings export (its title is a team filter: none here) lists each crossing once.
  const std::string lPassings =
      Call("resultsExport", {"passages", "csv", "1", "1", "1", "1", "1", "1", "1", "1", "1", "1", ""});
  EXPECT_EQ(6, Occurrences(lPassings, "\ntransponder;")) << lPassings;
  for (const char* lTeam : {";00000001;1;0;20;1;Alpha;A;", ";00000002;1;0;20;2;Beta;B;", ";00000003;1;0;20;3;Gamma;A;"})
    EXPECT_EQ(2, Occurrences(lPassings, lTeam)) << lTeam << "\n" << lPassings;

  ASSERT_EQ(0, kill(lPid, SIGTERM));
  EXPECT_EQ(0, WaitForExit(lPid, 30000));
}

INSTANTIATE_TEST_SUITE_P(Families, RecorderRoad, ::testing::ValuesIn(kRoadFamilies),
                         [](const ::testing::TestParamInfo<RoadFamily>& aInfo) { return aInfo.param.mType; });

class RecorderExamplePage : public RecorderRoot {
 protected:
  // The page as a browser gets it after posting the form fields (none: a plain GET).
  std::string Page(const std::vector<std::pair<std::string, std::string>>& aFields = {}) {
    std::string lCommand = "curl -s --max-time 30";
    for (const auto& lField : aFields) lCommand += " --data-urlencode '" + lField.first + "=" + lField.second + "'";
    return vtest::RunCommand(lCommand + " '" + cBase + "example.php'");
  }
};

// The answers the page lists under "Calls made": one row per call, its answer JSON-encoded.
std::string Answered(const std::string& aPage, const std::string& aFunction) {
  const size_t lRow = aPage.find("<tr><td>" + aFunction + "</td>");
  if (lRow == std::string::npos) return "<no call>";
  const std::string kCell = "<td class=\"answer\">";
  const size_t lAnswer = aPage.find(kCell, aPage.find(kCell, lRow) + kCell.size());
  if (lAnswer == std::string::npos) return "<no answer>";
  const size_t lStart = lAnswer + kCell.size();
  return aPage.substr(lStart, aPage.find("</td>", lStart) - lStart);
}

TEST_F(RecorderExamplePage, FromTheDecoderToPassingsRecordedIntoARaceOfOnesOwn) {
  VTEST_REQUIRE_NETNS();
  ASSERT_TRUE(rtest::QuilletChild::Available());
  vtest::WriteFile(cRoot + "www/example.php",
                   vtest::ReadFile(std::string(LAPTIMING_SOURCE_DIR) + "/workdir/www/example.php"));
  vtest::WriteFile(cRoot + "sim/QuilletFrames.txt", FrameFile(3, 2, 150));
  const std::string lConsole = cRoot + "sim/console.txt";
  rtest::QuilletChild lQuillet({"--G2"}, cRoot + "sim", lConsole);
  const std::string lAddress = rtest::FirstInterfaceAddress();
  ASSERT_FALSE(lAddress.empty());
  pid_t lPid = Start();
  const std::string lPort = PortOf(WaitForPage());
  ASSERT_FALSE(lPort.empty());
  cBase = "http://127.0.0.1:" + lPort + "/";

  const std::string kDone = "&quot;&quot;";
  std::string lPage =
      Page({{"action", "setDecoder"}, {"type", "G2"}, {"address", lAddress}, {"port", "4001"}, {"localPort", "2008"}});
  EXPECT_EQ(kDone, Answered(lPage, "setDecoderParams")) << lPage;
  EXPECT_NE(std::string::npos, lPage.find("<span id=\"decoder\">G2 " + lAddress + ":4001</span>")) << lPage;
  lPage = Page({{"action", "newMeeting"}, {"name", "Club Night"}});
  EXPECT_EQ(kDone, Answered(lPage, "newPlateau")) << lPage;
  EXPECT_NE(std::string::npos, lPage.find("<span id=\"meeting\">Club Night</span>")) << lPage;
  lPage = Page({{"action", "newRace"}, {"name", "Heat 1"}});
  EXPECT_EQ(kDone, Answered(lPage, "newCourse")) << lPage;
  EXPECT_NE(std::string::npos, lPage.find("<span id=\"race\">Heat 1</span>")) << lPage;
  // A name taken already: the page shows the race core's refusal.
  lPage = Page({{"action", "newRace"}, {"name", "Heat 1"}});
  EXPECT_NE(std::string::npos, Answered(lPage, "newCourse").find("est incorrect")) << lPage;

  ASSERT_TRUE(vtest::WaitUntil([&] { return Page().find("<span id=\"decoderState\">0</span>") != std::string::npos; },
                               20000, 100))
      << Page();
  ASSERT_TRUE(vtest::WaitUntil(
      [&] {
        return Answered(Page({{"action", "decoderStart"}}), "decoderStart") == kDone &&
               vtest::WaitUntil([&] { return Page().find("<span id=\"decoderState\">1</span>") != std::string::npos; },
                                3000, 100);
      },
      20000, 100))
      << Page();
  EXPECT_EQ(kDone, Answered(Page({{"action", "raceStart"}}), "raceStart"));

  const std::string lDataFile = cRoot + "data/Club Night/Heat 1/data.csv";
  ASSERT_TRUE(vtest::WaitUntil([&] { return PassingLines(vtest::ReadFile(lDataFile)).size() >= 6; }, 30000, 50))
      << vtest::ReadFile(lDataFile);
  EXPECT_TRUE(vtest::WaitUntil(
      [&] { return vtest::ReadFile(lDataFile).find(";event;raceStart;") != std::string::npos; }, 10000, 50))
      << vtest::ReadFile(lDataFile);
  // The page shows the race started, each passing and each team of the ranking.
  ASSERT_TRUE(vtest::WaitUntil(
      [&] {
        lPage = Page();
        return Occurrences(lPage, "<tr><td>transponder</td>") == 6;
      },
      10000, 100))
      << lPage;
  EXPECT_NE(std::string::npos, lPage.find("<span id=\"raceState\">1</span>")) << lPage;
  for (const char* lTransponder : {"00000001", "00000002", "00000003"}) {
    EXPECT_EQ(2, Occurrences(lPage, std::string("<td>") + lTransponder + "</td>\n<td>Transp#" + lTransponder))
        << lTransponder << "\n"
        << lPage;
  }
  const size_t lRanking = lPage.find("<table id=\"ranking\">");
  ASSERT_NE(std::string::npos, lRanking) << lPage;
  EXPECT_EQ(3, Occurrences(lPage.substr(lRanking), "<tr><td>")) << lPage;

  ASSERT_EQ(0, kill(lPid, SIGTERM));
  EXPECT_EQ(0, WaitForExit(lPid, 30000));
}

}  // namespace
