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
#include <memory>
#include <string>
#include <vector>

#include "cmd_P.h"
#include "RecorderTestSupport.h"
#include "VelkorNetns.h"
#include "VelkorTest.h"

namespace {

std::vector<std::string> SplitLines(const std::string& aText) {
  std::vector<std::string> lLines;
  size_t lStart = 0;
  for (size_t lEnd; (lEnd = aText.find('\n', lStart)) != std::string::npos; lStart = lEnd + 1)
    lLines.push_back(aText.substr(lStart, lEnd - lStart));
  return lLines;
}

std::string PortOf(const std::string& aUrl) {
  const std::string kPrefix = "http://127.0.0.1:";
  if (aUrl.compare(0, kPrefix.size(), kPrefix) != 0) return "";
  return aUrl.substr(kPrefix.size(), aUrl.find('/', kPrefix.size()) - kPrefix.size());
}

// Percent-encodes a query value.
std::string Q(const std::string& aText) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string lOut;
  for (unsigned char c : aText) {
    if (isalnum(c) || c == '.' || c == '-' || c == '_') {
      lOut += static_cast<char>(c);
    } else {
      lOut += '%';
      lOut += kHex[c >> 4];
      lOut += kHex[c & 15];
    }
  }
  return lOut;
}

class RecorderRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    cRoot = cDir.Path() + "/";
    cRuntime = cRoot + "run";
    mkdir(cRuntime.c_str(), 0700);
    mkdir((cRoot + "www").c_str(), 0755);
    mkdir((cRoot + "sim0").c_str(), 0755);
    mkdir((cRoot + "sim1").c_str(), 0755);
    vtest::WriteFile(cRoot + "www/pageWelcome.php", "<?php echo internalCall('about');");
    // f: the web function; a[]: its arguments, n: one null argument after them.
    vtest::WriteFile(cRoot + "www/call.php",
                     "<?php $a = $_GET['a'] ?? []; if (isset($_GET['n'])) $a[] = null;\n"
                     "echo internalCall($_GET['f'], ...$a);");
    cRecord = cRoot + "opened.txt";
  }
  void TearDown() override {
    for (pid_t lPid : cPids) {
      kill(lPid, SIGKILL);
      waitpid(lPid, nullptr, 0);
    }
  }
  void SetEnvironment(const std::string& aPort) {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    setenv("XDG_RUNTIME_DIR", cRuntime.c_str(), 1);
    setenv("LAPTIMING_OPEN_RECORD", cRecord.c_str(), 1);
    setenv("LAPTIMING_HTTP_PORT", aPort.c_str(), 1);
  }

  pid_t Start() {
    const std::string lProgram = std::string(LAPTIMING_BINARY_DIR) + "/bin/Recorder";
    const std::string lOut = cRoot + "out" + std::to_string(cPids.size()) + ".txt";
    pid_t lPid = fork();
    if (lPid == 0) {
      if (chdir(cRoot.c_str()) != 0) _exit(127);
      int lFd = open(lOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(lFd, 1);
      dup2(lFd, 2);
      SetEnvironment("0");
      execl(lProgram.c_str(), lProgram.c_str(), "--console", static_cast<char*>(nullptr));
      _exit(127);
    }
    cPids.push_back(lPid);
    return lPid;
  }

  std::string WaitForPage() {
    EXPECT_TRUE(vtest::WaitUntil([&] { return !SplitLines(vtest::ReadFile(cRecord)).empty(); }, 20000, 20));
    std::vector<std::string> lOpened = SplitLines(vtest::ReadFile(cRecord));
    return lOpened.empty() ? "" : lOpened[0];
  }

  int WaitForExit(pid_t aPid, int aTimeoutMs) {
    int lStatus = 0;
    bool lEnded = vtest::WaitUntil([&] { return waitpid(aPid, &lStatus, WNOHANG) == aPid; }, aTimeoutMs, 20);
    if (!lEnded) return -1;
    cPids.erase(std::remove(cPids.begin(), cPids.end(), aPid), cPids.end());
    return WIFEXITED(lStatus) ? WEXITSTATUS(lStatus) : 128 + WTERMSIG(lStatus);
  }

  // The answer of the web function aName with the arguments, through the test page.
  std::string Call(const std::string& aName, const std::vector<std::string>& aArgs = {}, bool aNull = false) {
    std::string lUrl = cBase + "call.php?f=" + Q(aName);
    for (const std::string& lArg : aArgs) lUrl += "&a[]=" + Q(lArg);
    if (aNull) lUrl += "&n";
    return vtest::RunCommand("curl -s -g --max-time 30 '" + lUrl + "'");
  }
  bool WaitForAnswer(const std::string& aName, const std::vector<std::string>& aArgs, const std::string& aAnswer,
                     int aTimeoutMs = 15000) {
    return vtest::WaitUntil([&] { return Call(aName, aArgs) == aAnswer; }, aTimeoutMs, 100);
  }

  std::string Log() { return vtest::ReadFile(cRoot + "Recorder.log"); }
  std::string Ini() { return vtest::ReadFile(cRoot + "Recorder.ini"); }

  vtest::TempDir cDir;
  std::string cRoot, cRuntime, cRecord, cBase;
  std::vector<pid_t> cPids;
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

std::vector<std::string> Fields(const std::string& aLine) {
  std::vector<std::string> lFields;
  size_t lStart = 0;
  for (size_t lEnd; (lEnd = aLine.find(';', lStart)) != std::string::npos; lStart = lEnd + 1)
    lFields.push_back(aLine.substr(lStart, lEnd - lStart));
  lFields.push_back(aLine.substr(lStart));
  return lFields;
}

TEST_F(RecorderRoot, AG2AndAChronelecDecoderRecordIntoOneRace) {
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
    const std::vector<std::string> lFields = Fields(lLine);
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

}  // namespace
