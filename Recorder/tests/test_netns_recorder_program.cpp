// The Recorder program on a temporary root with a test page calling internalCall, the decoder
// simulator playing a G2 decoder beside it: decoder parameters, start and stop, every web function of
// the Recorder with good, missing and hostile arguments, the list of decoders, the clean end; and the
// watchdog, which leaves a Recorder with a connected decoder running.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RecorderApp.h"
#include "RecorderProgramFixture.h"
#include "RecorderTestSupport.h"
#include "VelkorNetns.h"
#include "VelkorTest.h"

namespace {

// Expected from both loadDataRangeSearch and reconstructFromMerge while no race is selected. The
// whole answer is compared, so changing one character of the text in the program breaks both rows.
const char kNoRaceForRebuild[] = "ERREUR. Aucune course factice selectionnee";

using namespace recorder_program;

// One Recorder process serves the whole test, so the steps build on each other: the address set
// early is read back after the malformed ones, and the mode and loop power left by one call decide
// later answers. Moving a call can change what the following ones must answer.
TEST_F(RecorderRoot, DrivesAG2DecoderAndAnswersEveryWebFunction) {
  VTEST_REQUIRE_NETNS();
  ASSERT_TRUE(rtest::QuilletChild::Available());
  rtest::QuilletChild lQuillet({"--G2"}, cRoot + "sim");
  const std::string lAddress = rtest::FirstInterfaceAddress();
  ASSERT_FALSE(lAddress.empty());
  pid_t lPid = Start();
  const std::string lPage = WaitForPage();
  const std::string lPort = PortOf(lPage);
  ASSERT_FALSE(lPort.empty()) << lPage;
  EXPECT_EQ("http://127.0.0.1:" + lPort + "/pageWelcome.php?app=recorder", lPage);
  cBase = "http://127.0.0.1:" + lPort + "/";
  EXPECT_EQ("Recorder 2.07.2503.1471", Call("about"));
  EXPECT_EQ("Recorder", Call("getAppName"));

  // One decoder by default, written into the INI file with its settings.
  EXPECT_EQ("1", Call("getNumDecoder"));
  EXPECT_NE(std::string::npos, Ini().find("NumDecoder=1")) << Ini();
  EXPECT_NE(std::string::npos, Ini().find("[Decoder0]")) << Ini();
  // Read before setDecoderParams, so these are the defaults. The first four fields are the type,
  // the address, the decoder port and the local bind port.
  EXPECT_EQ("G2|127.0.0.1|4001|2008|0||", Call("getParams", {"0"}));
  EXPECT_EQ("", Call("setDecoderParams", {"0", lAddress, "4001", "G2", "2008"}));
  // The link to the new address takes time, so the state is polled. "0" is expected before the
  // start and after the stop, "1" while started, and "-1" for a decoder number that does not
  // exist.
  ASSERT_TRUE(WaitForAnswer("getDecoderState", {"0"}, "0")) << Call("getDecoderState", {"0"});
  const std::string lParams = "G2|" + lAddress + "|4001|2008|0||";
  EXPECT_EQ(lParams, Call("getParams", {"0"}));
  // Comparing find with 0 is a prefix test: the elapsed time after "Il y a " varies from run to
  // run. An absent text gives npos and fails too.
  EXPECT_EQ(0u, Call("getStoredDecoderStatus", {"0"}).find("1|Il y a "));

  // Start, then stop (a start sent while the simulator settles may be lost: tried again).
  ASSERT_TRUE(vtest::WaitUntil(
      [&] { return Call("decoderStart", {"0"}) == "" && WaitForAnswer("getDecoderState", {"0"}, "1", 3000); }, 20000,
      100));
  EXPECT_TRUE(WaitForAnswer("getDecoderMode", {"0"}, "race")) << "data switch a configured decoder to recording";
  EXPECT_EQ("", Call("decoderStop", {"0"}));
  EXPECT_TRUE(WaitForAnswer("getDecoderState", {"0"}, "0"));

  // Every function of the Recorder: with a decoder that does not exist, without its arguments and
  // with a null argument.
  struct Function {
    const char* mName;
    // Counts the function name as well, as argc does: getDecoderState with 2 takes one argument,
    // setDecoderParams with 6 takes five.
    int mArgc;
  };
  const Function kFunctions[] = {
      {"getNumDecoder", 1},          {"addDecoderInstance", 1},   {"deleteLastDecoderInstance", 1},
      {"getDecoderState", 2},        {"setDecoderParams", 6},     {"setDecoderMode", 3},
      {"setLoopPower", 4},           {"getLoopPower", 3},         {"sendCustomATCmd", 3},
      {"sendCustomCeresCmd", 3},     {"detectDecoderParams", 2},  {"getDecoderInformations", 2},
      {"setDecoderInfoIp", 3},       {"setDecoderInfoMask", 3},   {"setDecoderInfoGateway", 3},
      {"resetDecoder", 2},           {"getStoredDecoderInformations", 2}, {"getStoredDecoderStatus", 2},
      {"getStoredLoopStatuses", 2},  {"getParams", 2},            {"getDecoderMode", 2},
      {"decoderStart", 2},           {"decoderStop", 2},          {"decoderTestStart", 2},
      {"decoderTestStop", 2},        {"wakeUp", 2},               {"getReadMMCState", 1},
      {"launchReadMMC", 3},          {"launchReplay", 6},         {"loadDataRangeSearch", 1},
      {"reconstructFromMerge", 1},
  };
  // Makes a change in the table's length deliberate: a row added or dropped fails here until the
  // number is updated.
  ASSERT_EQ(31u, sizeof kFunctions / sizeof kFunctions[0]);
  for (const Function& lFunction : kFunctions) {
    const std::string lName = lFunction.mName;
    // A count of 1 means no decoder number to get wrong. Skipping these also keeps
    // addDecoderInstance from changing the list that the later checks count.
    if (lFunction.mArgc == 1) continue;
    // Only decoder 0 exists here, so 7 is out of range. The loop fills the other places:
    // setLoopPower, with 4, gets "7", "1", "1".
    std::vector<std::string> lArgs = {"7"};
    for (int i = 2; i < lFunction.mArgc; i++) lArgs.push_back("1");
    // Two functions answer an unknown decoder with a value of their own instead of the common
    // text.
    const std::string lMissing = lName == "getDecoderState" ? "-1" : lName == "getLoopPower" ? "0" : "NoSuchInstance";
    EXPECT_EQ(lMissing, Call(lName, lArgs)) << lName;
    // A negative number must be refused like one that is too high. Five arguments satisfy the
    // longest functions and are too many for the others, so this also shows that extra arguments
    // are accepted.
    EXPECT_EQ(lMissing, Call(lName, {"-1", "1", "1", "1", "1"})) << lName;
    EXPECT_EQ("error", Call(lName)) << lName;
    // With a count of 2 this leaves the list empty. The one-short check below is therefore kept
    // for longer functions, as it would only repeat the call without arguments.
    lArgs.pop_back();
    EXPECT_EQ("error", Call(lName, lArgs, true)) << lName << " with a null argument";
    if (lFunction.mArgc > 2) {
      EXPECT_EQ("error", Call(lName, lArgs)) << lName << " one argument short";
    }
  }

  // The rows run from top to bottom and share the Recorder's state. detectDecoderParams, for
  // example, is refused while the mode is "race" and accepted in the last row, after "config" was
  // set; getLoopPower answers 60 only because setLoopPower came just before.
  struct Case {
    std::string mName;
    std::vector<std::string> mArgs;
    std::string mAnswer;
  } lCases[] = {
      {"getNumDecoder", {}, "1"},
      {"getNumDecoder", {"extra"}, "1"},
      {"getReadMMCState", {}, "0"},
      {"loadDataRangeSearch", {}, kNoRaceForRebuild},
      {"reconstructFromMerge", {}, kNoRaceForRebuild},
      // Without a race, nothing is cleared and nothing goes to the decoder.
      {"launchReadMMC", {"0", "1"}, "Pas de course active !"},
      {"getDecoderState", {"0"}, "0"},
      {"getLoopPower", {"0", "7"}, "0"},
      {"setDecoderMode", {"0", "race"}, ""},
      {"getDecoderMode", {"0"}, "race"},
      {"detectDecoderParams", {"0"}, "Bad decoder mode to launch detection"},
      {"setDecoderInfoIp", {"0", "10.0.0.9"}, "Bad decoder mode to set IP"},
      {"setDecoderInfoMask", {"0", "255.0.0.0"}, "Bad decoder mode to set MASK"},
      {"setDecoderInfoGateway", {"0", "10.0.0.1"}, "Bad decoder mode to set GATEWAY"},
      {"resetDecoder", {"0"}, "Bad decoder mode to reset decoder"},
      // Hostile texts: a line break cannot reach the INI file, a malformed address changes nothing.
      {"setDecoderMode", {"0", "config\n[Recorder]\nNumDecoder=40"}, ""},
      {"getDecoderMode", {"0"}, "race"},
      {"setDecoderParams", {"0", "127.0.0.1;rm -rf /", "4001", "G2", "2008"}, "error"},
      {"setDecoderParams", {"0", "../../etc/passwd", "4001", "CHRONELEC2009", "2008"}, "error"},
      {"getParams", {"0"}, lParams},
      {"launchReplay", {"0", "a", "b", "c", "d"}, "Unsupported expert custom command type"},
      {"sendCustomCeresCmd", {"0", "$XX"}, ""},
      {"wakeUp", {"0"}, ""},
      {"getDecoderInformations", {"0"}, ""},
      {"setLoopPower", {"0", "0", "60"}, ""},
      {"getLoopPower", {"0", "0"}, "60"},
      {"getLoopPower", {"0", "abc"}, "60"},
      {"setDecoderMode", {"0", "config"}, ""},
      {"getDecoderMode", {"0"}, "config"},
      {"detectDecoderParams", {"0"}, ""},
  };
  for (const Case& lCase : lCases) EXPECT_EQ(lCase.mAnswer, Call(lCase.mName, lCase.mArgs)) << lCase.mName;
  EXPECT_NE(std::string::npos, Ini().find("NumDecoder=1")) << Ini();
  EXPECT_EQ(std::string::npos, Ini().find("NumDecoder=40")) << Ini();
  // Searched as one text, so the section title and its two keys must be on consecutive lines in
  // this order.
  EXPECT_NE(std::string::npos, Ini().find("[Decoder0_Loop0]\nLoopID=0\nLoopPower=60")) << Ini();
  EXPECT_EQ(0u, Call("getStoredDecoderInformations", {"0"}).find("G2|"));

  // The list of decoders: the last one is never removed.
  EXPECT_EQ("", Call("addDecoderInstance"));
  EXPECT_EQ("2", Call("getNumDecoder"));
  EXPECT_NE(std::string::npos, Ini().find("NumDecoder=2")) << Ini();
  EXPECT_EQ("G2|127.0.0.1|4001|2008", Call("getParams", {"1"}).substr(0, 22));
  EXPECT_EQ("", Call("deleteLastDecoderInstance"));
  // The second removal also answers with an empty text, so only the count read next shows that it
  // removed nothing.
  EXPECT_EQ("", Call("deleteLastDecoderInstance"));
  EXPECT_EQ("1", Call("getNumDecoder"));
  EXPECT_EQ("NoSuchInstance", Call("getDecoderMode", {"1"}));
  EXPECT_NE(std::string::npos, Ini().find("NumDecoder=1")) << Ini();

  ASSERT_EQ(0, kill(lPid, SIGTERM));
  EXPECT_EQ(0, WaitForExit(lPid, 30000));
  const std::string lLog = Log();
  const size_t lShutdown = lLog.find("HTTP Server Shutdown ...");
  ASSERT_NE(std::string::npos, lShutdown) << lLog;
  // The search starts at the shutdown line, so the closing message must come after it and not
  // merely be somewhere in the log.
  EXPECT_NE(std::string::npos, lLog.find("Fermeture de l'application.", lShutdown));
  EXPECT_NE(std::string::npos, lLog.find("Assertion failed (argc==2)")) << "a wrong count is logged";
}

TEST_F(RecorderRoot, NumDecoderStartsThatManyDecoders) {
  VTEST_REQUIRE_NETNS();
  // Decoder 0 has no section and decoder 2 gives only its type: the keys left out must take their
  // defaults, and each decoder must read its own section.
  vtest::WriteFile(cRoot + "Recorder.ini",
                   "[Recorder]\nNumDecoder=3\n[Decoder1]\nDecoderType=CHRONELEC2009\nDecoderPort=4101\n"
                   "LocalBindPort=4102\n[Decoder2]\nDecoderType=G3\n");
  pid_t lPid = Start();
  const std::string lPort = PortOf(WaitForPage());
  ASSERT_FALSE(lPort.empty());
  cBase = "http://127.0.0.1:" + lPort + "/";
  EXPECT_EQ("3", Call("getNumDecoder"));
  EXPECT_EQ("CHRONELEC2009|127.0.0.1|4101|4102", Call("getParams", {"1"}));
  EXPECT_EQ(0u, Call("getParams", {"2"}).find("G3|127.0.0.1|4001|2008"));
  // Three decoders are numbered 0 to 2, so 3 is the first number past the end.
  EXPECT_EQ("NoSuchInstance", Call("getParams", {"3"}));
  // A Chronelec decoder has no memory read-back and no test mode.
  EXPECT_EQ("Error. Probablement non connecte", Call("decoderTestStart", {"1"}));
  EXPECT_EQ("Error. Probablement non connecte", Call("decoderTestStart", {"2"}));
  // Ends the program through its web function, where the test above uses SIGTERM; both must give
  // exit code 0.
  EXPECT_EQ("", Call("exit"));
  EXPECT_EQ(0, WaitForExit(lPid, 30000));
  for (const char* lSection : {"[Decoder0]", "[Decoder1]", "[Decoder2]"})
    EXPECT_NE(std::string::npos, Ini().find(lSection)) << lSection;
}

// ---- in this process: the watchdog on a test clock

std::atomic<uint32_t> gNow{1000};
// Lets the test see that the watchdog has read the clock since the time was moved. Atomic, like
// the time itself, because the program runs in another thread.
std::atomic<unsigned> gReads{0};
uint32_t TestClock(void*) {
  gReads++;
  return gNow;
}

TEST_F(RecorderRoot, TheWatchdogLeavesARecorderWithAConnectedDecoderRunning) {
  VTEST_REQUIRE_NETNS();
  ASSERT_TRUE(rtest::QuilletChild::Available());
  // Held by pointer so that the simulator can be stopped in the middle of the test.
  std::unique_ptr<rtest::QuilletChild> lQuillet(new rtest::QuilletChild({"--G2"}, cRoot + "sim"));
  vtest::WriteFile(cRoot + "Recorder.ini", "[Decoder0]\nDecoderIp=" + rtest::FirstInterfaceAddress() + "\n");
  vtest::LogCapture lLog;
  SetEnvironment("0");
  vtest::ScopedChdir lIn(cRoot);
  std::atomic<bool> lEnded{false};
  std::thread lMain([&] {
    char lName[] = "Recorder";
    char* lArgv[] = {lName, nullptr};
    GuiProgram_Main(&CRecorderApp::kProgram, 1, lArgv);
    lEnded = true;
  });
  WaitForPage();
  CRecorderApp* lApp = dynamic_cast<CRecorderApp*>(GuiProgram_GetApp());
  ASSERT_NE(nullptr, lApp);
  // The local shared pointers keep the decoder and its driver alive during the question, even if
  // the program replaces them meanwhile. A missing decoder or driver counts as not connected.
  auto Connected = [&] {
    std::shared_ptr<CDecoderManagement> lDecoder = lApp->GetDecoderInstance(0);
    std::shared_ptr<CDecoder> lDriver = lDecoder ? lDecoder->GetDriver() : nullptr;
    return lDriver && lDriver->IsConnected();
  };
  EXPECT_TRUE(vtest::WaitUntil(Connected, 20000));
  lApp->SetWatchdogClock(TestClock, nullptr, 5);
  // The time moves before the counter is sampled, so each read counted afterwards sees the new
  // time. Three reads are awaited so that the watchdog has gone on past the first of them. An
  // ended program reads the clock no more, hence the check of lEnded.
  auto Advance = [&](uint32_t aMs) {
    gNow += aMs;
    const unsigned lReads = gReads;
    vtest::WaitUntil([&] { return lEnded || gReads >= lReads + 3; }, 10000);
  };
  // 1441 minutes are 86,460,000 ms, one minute past 24 hours. The limit is reached, but the
  // connected decoder must prevent the exit.
  Advance(1441u * 60000u);
  EXPECT_TRUE(lLog.Contains("Recorder: 24H Without IHM Callback => exit"));
  EXPECT_TRUE(lLog.Contains("Recorder: 1 decoder(s) connected, the program goes on without its web pages"));
  EXPECT_FALSE(GuiProgram_IsQuitRequested());

  // A new day started; once the decoder is gone, its end ends the program.
  lQuillet.reset();
  // The loss of the link must be noticed before the clock moves, or the decoder could still count
  // as connected when the day runs out.
  EXPECT_TRUE(vtest::WaitUntil([&] { return !Connected(); }, 20000));
  // Exactly 1440 minutes after the previous jump the program must still run; the next minute
  // brings the count to 1441 and ends it. Together the two steps pin the limit to the minute.
  Advance(1440u * 60000u);
  EXPECT_FALSE(GuiProgram_IsQuitRequested());
  Advance(60000u);
  // Waiting with a limit first reports a program that does not end as a failure here; join alone
  // has no time limit.
  EXPECT_TRUE(vtest::WaitUntil([&] { return lEnded.load(); }, 30000, 20));
  lMain.join();
  EXPECT_TRUE(lLog.Contains("Fermeture de l'application."));
  EXPECT_EQ(nullptr, GuiProgram_GetApp());
  // The program ran inside the test process, so its log settings do not vanish with a child
  // process and are set again here.
  LogSetFile("SystemLogFile.log");
  SetLogSystemEnableConsoleOutput(0);
}

}  // namespace
