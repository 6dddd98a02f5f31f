// The Recorder in this process with a course manager of the test's own, beside the simulator playing
// a G2 decoder: passings reach the course manager and are acknowledged, the memory read-back keeps a
// copy of the race's data file and refuses to start when the decoder cannot be reached, the rebuild
// runs through its web functions, and the course manager goes last at the end.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "BufferBytes.h"
#include "CeresCommands.h"
#include "DataFile.h"
#include "RecorderApp.h"
#include "RecorderTestSupport.h"
#include "VelkorNetns.h"
#include "VelkorTest.h"
#include "cmd_P.h"

namespace {

class TestRace : public IRecorderCourseManager {
 public:
  int ProcessDecoderCommand(unsigned, DecoderType aType, CCeresCommand* aCommand, CCeresCommand** aAnswer) override {
    *aAnswer = nullptr;
    if (mDeleted) mUsedAfterDelete = true;
    if (!mSelected) return 1;
    if (dynamic_cast<cmd_P*>(aCommand)) {
      mPassings++;
      if (aType != DecoderType_BeChronizedG3) *aAnswer = new cmd_VA();
    }
    return 0;
  }
  void SetReadMMCState(int aState) override { mReadMMC = aState; }
  int GetReadMMCState() override { return mReadMMC; }
  bool GetSelectedDataFilePath(char* aOut, unsigned aSize) override {
    if (!mSelected) return false;
    snprintf(aOut, aSize, "%s", mPath.c_str());
    return true;
  }
  int ClearData() override {
    if (!mSelected) return 1;
    return unlink(mPath.c_str()) == 0 ? 0 : 2;
  }
  CDataFile* ObtainReadBackDataFile() override {
    cReadBack.reset(new CDataFile(mPath.c_str()));
    cReadBack->ReadFile();
    return cReadBack.get();
  }
  void ReleaseReadBackDataFile() override { cReadBack.reset(); }
  void UnselectActiveCourse() override { mUnselected = true; }

  std::string mPath;
  std::atomic<bool> mSelected{false};
  std::atomic<int> mReadMMC{0};
  std::atomic<int> mPassings{0};
  std::atomic<bool> mUnselected{false}, mDeleted{false}, mUsedAfterDelete{false};

 private:
  std::unique_ptr<CDataFile> cReadBack;
};

TestRace* gRace = nullptr;
IRecorderCourseManager* CreateRace(CMarlevoApp*, const char*, CCourseManagerMain** aMain) {
  *aMain = nullptr;
  return gRace;
}
int RestoreRace(IRecorderCourseManager*, CCourseManagerMain*) { return 0; }
void DeleteRace(IRecorderCourseManager* aRace, CCourseManagerMain*) {
  // The decoders are gone by now and the race was unselected first.
  EXPECT_TRUE(static_cast<TestRace*>(aRace)->mUnselected.load());
  static_cast<TestRace*>(aRace)->mDeleted = true;
}

TEST(RecorderReadBack, CopyBeforeClearingAndRefusalWhenTheDecoderIsAway) {
  VTEST_REQUIRE_NETNS();
  ASSERT_TRUE(rtest::QuilletChild::Available());
  vtest::TempDir lDir;
  const std::string lRoot = lDir.Path() + "/";
  for (const char* lSub : {"run", "www", "sim", "race"}) mkdir((lRoot + lSub).c_str(), 0755);
  vtest::WriteFile(lRoot + "www/pageWelcome.php", "<?php echo internalCall('about');");
  vtest::WriteFile(lRoot + "www/call.php",
                   "<?php $a = $_GET['a'] ?? []; echo internalCall($_GET['f'], ...$a);");
  vtest::WriteFile(lRoot + "Recorder.ini", "[Decoder0]\nDecoderIp=" + rtest::FirstInterfaceAddress() + "\n");
  const std::string lData = lRoot + "race/data.csv";
  TestRace lRace;
  lRace.mPath = lData;
  gRace = &lRace;
  const SRecorderCourseManagerFactory kFactory = {CreateRace, RestoreRace, DeleteRace};
  RecorderApp_SetCourseManagerFactory(&kFactory);

  std::unique_ptr<rtest::QuilletChild> lQuillet(new rtest::QuilletChild({"--G2"}, lRoot + "sim"));
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  setenv("XDG_RUNTIME_DIR", (lRoot + "run").c_str(), 1);
  setenv("LAPTIMING_OPEN_RECORD", (lRoot + "opened.txt").c_str(), 1);
  setenv("LAPTIMING_HTTP_PORT", "0", 1);
  vtest::ScopedChdir lIn(lRoot);
  std::atomic<bool> lEnded{false};
  std::thread lMain([&] {
    char lName[] = "Recorder";
    char* lArgv[] = {lName, nullptr};
    GuiProgram_Main(&CRecorderApp::kProgram, 1, lArgv);
    lEnded = true;
  });
  ASSERT_TRUE(vtest::WaitUntil([&] { return !vtest::ReadFile(lRoot + "opened.txt").empty(); }, 20000, 20));
  std::string lPage = vtest::ReadFile(lRoot + "opened.txt");
  const std::string lBase = lPage.substr(0, lPage.find("pageWelcome.php"));
  auto Call = [&](const std::string& aName, const std::vector<std::string>& aArgs = {}) {
    std::string lUrl = lBase + "call.php?f=" + aName;
    for (const std::string& lArg : aArgs) lUrl += "&a[]=" + vtest::PercentEncoded(lArg);
    return vtest::RunCommand("curl -s -g --max-time 30 '" + lUrl + "'");
  };
  ASSERT_TRUE(vtest::WaitUntil([&] { return Call("getDecoderState", {"0"}) == "0"; }, 20000, 100));

  // Without a race the passings are refused; with one they reach the course manager.
  lRace.mSelected = true;
  ASSERT_TRUE(vtest::WaitUntil(
      [&] {
        if (Call("decoderStart", {"0"}) != "") return false;
        return vtest::WaitUntil([&] { return lRace.mPassings >= 2; }, 6000);
      },
      45000, 100));
  EXPECT_EQ("", Call("decoderStop", {"0"}));

  // The read-back keeps every earlier data file.
  lRace.mSelected = false;
  vtest::WriteFile(lData, "first");
  EXPECT_EQ("Pas de course active !", Call("launchReadMMC", {"0", "1"}));
  EXPECT_EQ("first", vtest::ReadFile(lData));
  lRace.mSelected = true;
  EXPECT_EQ("", Call("launchReadMMC", {"0", "1"}));
  EXPECT_FALSE(vtest::ReadFile(lData) == "first");
  EXPECT_EQ("first", vtest::ReadFile(lData + ".before-readback"));
  EXPECT_EQ("1", Call("getReadMMCState"));
  vtest::WriteFile(lData, "second");
  EXPECT_EQ("", Call("launchReadMMC", {"0", "0"}));
  EXPECT_EQ("second", vtest::ReadFile(lData + ".before-readback.1"));
  EXPECT_EQ("first", vtest::ReadFile(lData + ".before-readback"));
  EXPECT_EQ("NoSuchInstance", Call("launchReadMMC", {"3", "1"}));

  // The rebuild through its web functions.
  CDataFile lEmpty((lRoot + "empty.csv").c_str());
  lEmpty.ReadFile();
  ASSERT_EQ(VELKORERR_Success, lEmpty.WriteFile(false));
  const std::string lHeader = vtest::ReadFile(lRoot + "empty.csv");
  const std::string lSaved = "1;1000;transponder;5000;00000001;0;1;0;0;0;0;0;0;;a;G2\r\n"
                             "2;2000;transponder;6000;00000002;0;1;0;0;0;0;0;0;;b;G2\r\n"
                             "3;3000;transponder;7000;00000003;0;1;0;0;0;0;0;0;;c;G2\r\n";
  vtest::WriteFile(lData + ".orig", lHeader + lSaved);
  vtest::WriteFile(lData, lHeader + "9;0;event;raceStart;\r\n" +
                              "10;0;transponder;5000;00000001;0;1;0;0;0;0;0;0;;;G2\r\n"
                              "11;0;transponder;6000;00000002;0;1;0;0;0;0;0;0;;;G2\r\n"
                              "12;0;transponder;7000;00000003;0;1;0;0;0;0;0;0;;;G2\r\n"
                              "13;0;transponder;8000;00000004;0;1;0;0;0;0;0;0;;;G2\r\n");
  EXPECT_EQ(
      "OK. Les donnees du fichier .orig ont ete trouvees dans le fichier de relecture MMC a l'index 10.\n"
      "Le debut de plage suggere dans les lectures relues MMC est a l'index 9.\n"
      "La fin de plage suggeree dans les lectures relues MMC est a l'index 13.\n"
      "Un fichier data.csv.merge a ete genere. Aller le verifier, ou le creer a la main avant de lancer "
      "l'operation de reconstruction.\n",
      Call("loadDataRangeSearch"));
  EXPECT_EQ(lHeader + "9;0;event;raceStart;\r\n" + lSaved + "13;0;transponder;8000;00000004;0;1;0;0;0;0;0;0;;;G2\r\n",
            vtest::ReadFile(lData + ".merge"));
  EXPECT_EQ("Un fichier data.csv.reconstructed a ete genere !", Call("reconstructFromMerge"));
  EXPECT_NE(std::string::npos, vtest::ReadFile(lData + ".reconstructed").find("13;4000;transponder;8000;"));

  // Decoder away: the read-back is refused and nothing is cleared. The driver reconnects at once
  // when the connection ends, and the dying simulator's listening socket may still take that
  // connection before it is reset: a read-back asked during it goes ahead, as with any decoder that
  // answers, so the test asks until the refusal comes.
  lQuillet.reset();
  ASSERT_TRUE(vtest::WaitUntil([&] { return Call("getDecoderState", {"0"}) == "-1"; }, 20000, 100));
  std::string lRefusal;
  ASSERT_TRUE(vtest::WaitUntil(
      [&] {
        vtest::WriteFile(lData, "third");
        lRefusal = Call("launchReadMMC", {"0", "1"});
        return lRefusal != "";
      },
      20000, 100));
  EXPECT_EQ("Error. Probablement non connecte", lRefusal);
  EXPECT_EQ("third", vtest::ReadFile(lData));

  EXPECT_EQ("", Call("exit"));
  EXPECT_TRUE(vtest::WaitUntil([&] { return lEnded.load(); }, 30000, 20));
  lMain.join();
  EXPECT_TRUE(lRace.mDeleted);
  EXPECT_FALSE(lRace.mUsedAfterDelete);
  RecorderApp_SetCourseManagerFactory(nullptr);
  gRace = nullptr;
  LogSetFile("SystemLogFile.log");
}

}  // namespace
