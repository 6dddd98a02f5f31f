// The Viewer, the Manager and the Recorder at once on one root and one data tree: each sees the
// race the others write, and the programs that never replay keep their pending frames in their own
// directories. Inside a private network namespace: the Recorder binds its decoder's port.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "CNetwork.h"
#include "GuiProgramTest.h"
#include "TestProcess.h"
#include "VelkorNetns.h"
#include "VelkorTest.h"

namespace {

using vtest::Exists;
using vtest::PortOf;
using vtest::ShellQuote;
using vtest::SplitLines;

// The entries of aDir whose names start with aPrefix.
std::vector<std::string> EntriesStartingWith(const std::string& aDir, const std::string& aPrefix) {
  std::vector<std::string> lNames;
  if (DIR* lDir = opendir(aDir.c_str())) {
    while (dirent* lEntry = readdir(lDir))
      if (std::string(lEntry->d_name).rfind(aPrefix, 0) == 0) lNames.push_back(lEntry->d_name);
    closedir(lDir);
  }
  return lNames;
}

// The address the simulator listens on: that of the first interface.
std::string FirstInterfaceAddress() {
  uint8_t lBytes[4];
  if (CNetwork::NetworkInterfaceGetIPAddress(0, lBytes) != VELKORERR_Success) return "";
  char lText[32];
  CNetwork::BytesToIPV4String(lBytes, lText);
  return lText;
}

// The decoder simulator run in aDir, its console discarded; its silent standard input keeps it going.
class Simulator {
 public:
  Simulator(const std::vector<std::string>& aArgs, const std::string& aDir) {
    const std::string lProgram = std::string(LAPTIMING_BINARY_DIR) + "/bin/Quillet";
    int lIn[2];
    if (pipe(lIn) != 0) return;
    cPid = fork();
    if (cPid == 0) {
      dup2(lIn[0], 0);
      int lNull = open("/dev/null", O_RDWR);
      dup2(lNull, 1);
      dup2(lNull, 2);
      if (chdir(aDir.c_str()) != 0) _exit(120);
      std::vector<char*> lArgv{const_cast<char*>(lProgram.c_str())};
      for (const std::string& lArg : aArgs) lArgv.push_back(const_cast<char*>(lArg.c_str()));
      lArgv.push_back(nullptr);
      execv(lProgram.c_str(), lArgv.data());
      _exit(121);
    }
    close(lIn[0]);
    cInput = lIn[1];
  }
  ~Simulator() {
    if (cPid > 0) {
      kill(cPid, SIGKILL);
      waitpid(cPid, nullptr, 0);
    }
    if (cInput >= 0) close(cInput);
  }
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;
  static bool Available() { return access((std::string(LAPTIMING_BINARY_DIR) + "/bin/Quillet").c_str(), X_OK) == 0; }

 private:
  pid_t cPid = -1;
  int cInput = -1;
};

class ThreePrograms : public vtest::GuiProgramRoot {
 protected:
  ThreePrograms() : GuiProgramRoot("Viewer") {}

  // Starts aProgram with its own record of opened pages: the base URL of its pages, or "".
  std::string StartProgram(const std::string& aProgram) {
    const std::string lBinary = std::string(LAPTIMING_BINARY_DIR) + "/bin/" + aProgram;
    const std::string lRecord = cRoot + "opened-" + aProgram + ".txt";
    const std::string lOut = cRoot + "out-" + aProgram + ".txt";
    pid_t lPid = fork();
    if (lPid == 0) {
      if (chdir(cRoot.c_str()) != 0) _exit(127);
      int lFd = open(lOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(lFd, 1);
      dup2(lFd, 2);
      unsetenv("DISPLAY");
      unsetenv("WAYLAND_DISPLAY");
      setenv("XDG_RUNTIME_DIR", cRuntime.c_str(), 1);
      setenv("LAPTIMING_OPEN_RECORD", lRecord.c_str(), 1);
      setenv("LAPTIMING_HTTP_PORT", "0", 1);
      execl(lBinary.c_str(), lBinary.c_str(), "--console", static_cast<char*>(nullptr));
      _exit(127);
    }
    cPids.push_back(lPid);
    EXPECT_TRUE(vtest::WaitUntil([&] { return !SplitLines(vtest::ReadFile(lRecord)).empty(); }, 20000, 20))
        << aProgram;
    const std::vector<std::string> lOpened = SplitLines(vtest::ReadFile(lRecord));
    const std::string lPort = lOpened.empty() ? "" : PortOf(lOpened[0]);
    return lPort.empty() ? "" : "http://127.0.0.1:" + lPort + "/";
  }

  std::string Call(const std::string& aBase, const std::string& aFunction,
                   const std::vector<std::string>& aArgs = {}) {
    std::string lCommand = "curl -s -g -G --max-time 30 --data-urlencode " + ShellQuote("f=" + aFunction);
    for (const std::string& lArg : aArgs) lCommand += " --data-urlencode " + ShellQuote("a[]=" + lArg);
    return vtest::RunCommand(lCommand + " " + ShellQuote(aBase + "call.php"));
  }

  bool Shows(const std::string& aBase, const std::string& aFunction, const std::string& aText,
             const std::vector<std::string>& aArgs = {}) {
    return vtest::WaitUntil([&] { return Call(aBase, aFunction, aArgs).find(aText) != std::string::npos; }, 20000,
                            100);
  }

  // The value of an XPath expression over aXml, by xmllint.
  std::string XPath(const std::string& aXml, const std::string& aExpression) {
    const std::string lFile = cRoot + "ranking.xml";
    vtest::WriteFile(lFile, aXml);
    std::string lValue =
        vtest::RunCommand("xmllint --xpath " + ShellQuote(aExpression) + " " + ShellQuote(lFile) + " 2>&1");
    if (!lValue.empty() && lValue.back() == '\n') lValue.pop_back();
    return lValue;
  }
};

TEST_F(ThreePrograms, EachSeesTheOthersWritesAndKeepsItsFramesApart) {
  VTEST_REQUIRE_NETNS();
  const std::string lManager = StartProgram("Manager");
  const std::string lViewer = StartProgram("Viewer");
  const std::string lRecorder = StartProgram("Recorder");
  ASSERT_FALSE(lManager.empty());
  ASSERT_FALSE(lViewer.empty());
  ASSERT_FALSE(lRecorder.empty());
  ASSERT_NE(lManager, lViewer);
  ASSERT_NE(lViewer, lRecorder);

  // The meeting and the race are made in the Manager; the other two select them.
  EXPECT_EQ("", Call(lManager, "newPlateau", {"Coupe"}));
  EXPECT_EQ("", Call(lManager, "selectPlateau", {"Coupe"}));
  EXPECT_EQ("", Call(lManager, "setParts", {"Coupe", "1|Alpha|A|00000001\r\n2|Beta|B|00000002\r\n3|Gamma|A|00000003\r\n"}));
  EXPECT_EQ("", Call(lManager, "newCourse", {"Finale"}));
  EXPECT_EQ("", Call(lManager, "selectCourse", {"Finale"}));
  for (const std::string& lBase : {lViewer, lRecorder}) {
    EXPECT_EQ("Finale|", Call(lBase, "getCourses", {"Coupe"})) << lBase;
    EXPECT_EQ("", Call(lBase, "selectPlateau", {"Coupe"})) << lBase;
    EXPECT_EQ("", Call(lBase, "selectCourse", {"Finale"})) << lBase;
    EXPECT_EQ("Finale", Call(lBase, "getActiveCourse")) << lBase;
  }
  EXPECT_EQ("", Call(lManager, "raceStart", {"now"}));
  ASSERT_TRUE(vtest::WaitUntil([&] { return Call(lRecorder, "getRaceState") == Call(lManager, "getRaceState"); },
                               20000, 100));

  // Passings recorded by the Recorder show in the Viewer's and the Manager's rankings.
  for (int lLap = 1; lLap <= 3; lLap++)
    for (int lTeam = 1; lTeam <= 2; lTeam++) {
      const std::string lAt = std::to_string(lLap) + ":0" + std::to_string(lTeam) + ",00";
      EXPECT_EQ("", Call(lRecorder, "addPassage", {lAt, "0000000" + std::to_string(lTeam)})) << lAt;
    }
  EXPECT_TRUE(Shows(lViewer, "getClassement", "Beta")) << Call(lViewer, "getClassement");
  EXPECT_TRUE(Shows(lManager, "getClassement", "Beta")) << Call(lManager, "getClassement");
  // An edit in the Manager shows in the Recorder's and the Viewer's rankings.
  EXPECT_EQ("", Call(lManager, "addPassage", {"1:03,00", "00000003"}));
  EXPECT_TRUE(Shows(lRecorder, "getClassement", "Gamma")) << Call(lRecorder, "getClassement");
  EXPECT_TRUE(Shows(lViewer, "getClassement", "Gamma")) << Call(lViewer, "getClassement");
  // One passing in the Viewer too, seen by the other two.
  EXPECT_EQ("", Call(lViewer, "addPassage", {"2:03,00", "00000003"}));
  EXPECT_TRUE(Shows(lRecorder, "getPassages", "|2:03,00|00000003|", {"100"})) << Call(lRecorder, "getPassages", {"100"});
  EXPECT_TRUE(Shows(lManager, "getPassages", "|2:03,00|00000003|", {"100"})) << Call(lManager, "getPassages", {"100"});

  // The Viewer's XML ranking carries the event name it keeps; the Manager's has its own.
  const std::string kEvent = "Nuit <des> \"24\" & co";
  EXPECT_EQ("", Call(lViewer, "setEventName", {kEvent}));
  EXPECT_EQ(kEvent, Call(lViewer, "getEventName"));
  const std::string lXml = Call(lViewer, "getClassementXml");
  EXPECT_EQ(kEvent, XPath(lXml, "string(/mvXmlData/@eventName)")) << lXml;
  EXPECT_NE(std::string::npos, lXml.find("Gamma")) << lXml;
  EXPECT_EQ("", XPath(Call(lManager, "getClassementXml"), "string(/mvXmlData/@eventName)"));

  // The Viewer and the Manager never replay: their frames are in their own directories, and none of
  // them is left where the Recorder keeps, and replays, its own.
  const std::string lData = cRoot + "data/";
  EXPECT_TRUE(Exists(lData + ".frames-Viewer"));
  EXPECT_TRUE(Exists(lData + ".frames-Manager"));
  EXPECT_FALSE(Exists(lData + ".frames-Recorder"));
  EXPECT_TRUE(vtest::WaitUntil([&] { return EntriesStartingWith(lData, "frame.").empty(); }, 20000, 50))
      << EntriesStartingWith(lData, "frame.").size();

  for (pid_t lPid : std::vector<pid_t>(cPids)) {
    ASSERT_EQ(0, kill(lPid, SIGTERM));
    EXPECT_EQ(0, WaitForExit(lPid, 30000));
  }
  EXPECT_TRUE(EntriesStartingWith(lData, "frame.").empty());
  for (const char* lProgram : {"Viewer", "Manager"})
    EXPECT_TRUE(EntriesStartingWith(lData + ".frames-" + lProgram, "frame.").empty()) << lProgram;
}

TEST_F(ThreePrograms, APassingFromTheDecoderShowsInTheViewer) {
  VTEST_REQUIRE_NETNS();
  ASSERT_TRUE(Simulator::Available());
  mkdir((cRoot + "sim").c_str(), 0755);
  Simulator lQuillet({"--G2"}, cRoot + "sim");
  vtest::WriteFile(cRoot + "Recorder.ini", "[Decoder0]\nDecoderIp=" + FirstInterfaceAddress() + "\n");
  const std::string lManager = StartProgram("Manager");
  const std::string lViewer = StartProgram("Viewer");
  const std::string lRecorder = StartProgram("Recorder");
  ASSERT_FALSE(lManager.empty() || lViewer.empty() || lRecorder.empty());
  EXPECT_EQ("", Call(lManager, "newPlateau", {"Coupe"}));
  EXPECT_EQ("", Call(lManager, "selectPlateau", {"Coupe"}));
  EXPECT_EQ("", Call(lManager, "newCourse", {"Finale"}));
  EXPECT_EQ("", Call(lManager, "selectCourse", {"Finale"}));
  for (const std::string& lBase : {lViewer, lRecorder}) {
    EXPECT_EQ("", Call(lBase, "selectPlateau", {"Coupe"})) << lBase;
    EXPECT_EQ("", Call(lBase, "selectCourse", {"Finale"})) << lBase;
  }
  EXPECT_EQ("", Call(lManager, "raceStart", {"now"}));
  ASSERT_TRUE(vtest::WaitUntil([&] { return Call(lRecorder, "getRaceState") == Call(lManager, "getRaceState"); },
                               20000, 100));
  EXPECT_EQ("", Call(lRecorder, "setDecoderParams", {"0", FirstInterfaceAddress(), "4001", "G2", "2008"}));
  ASSERT_TRUE(vtest::WaitUntil([&] { return Call(lRecorder, "getDecoderState", {"0"}) == "0"; }, 20000, 100))
      << Call(lRecorder, "getDecoderState", {"0"}) << " " << Call(lRecorder, "getParams", {"0"}) << " "
      << vtest::ReadFile(cRoot + "Recorder.log");
  // A start sent while the simulator settles may be lost: tried again.
  ASSERT_TRUE(vtest::WaitUntil(
      [&] {
        if (Call(lRecorder, "decoderStart", {"0"}) != "") return false;
        return vtest::WaitUntil([&] { return Call(lRecorder, "getDecoderState", {"0"}) == "1"; }, 3000, 100);
      },
      20000, 100));
  // The decoder's transponders are unknown to the race: they show by their number, in the Viewer's
  // passings and ranking as in the Manager's.
  EXPECT_TRUE(Shows(lViewer, "getPassages", "|Transp#", {"100"})) << Call(lViewer, "getPassages", {"100"});
  EXPECT_TRUE(Shows(lViewer, "getClassement", "Transp#")) << Call(lViewer, "getClassement");
  EXPECT_TRUE(Shows(lManager, "getClassement", "Transp#")) << Call(lManager, "getClassement");
  EXPECT_EQ("", Call(lRecorder, "decoderStop", {"0"}));
}

}  // namespace
