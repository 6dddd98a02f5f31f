// The rebuild of a race from a decoder's memory through the Recorder program's web pages, the decoder
// simulator playing a G2 decoder: a race recorded with a gap (the Recorder killed while the decoder
// goes on sending), the decoder's memory read back into a dummy race, then the merge and the
// reconstruction, which give back every passing once.
//
// The simulator has no memory of its own to read back ("$LM" is not one of its commands): its frame
// file is that memory. A start order replays the file from its first line with the decoder times it
// gave the first time, the replay being timed from the decoder clock when the file is opened.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "DataFile.h"
#include "cmd_P.h"
#include "RecorderProgramFixture.h"
#include "RecorderTestSupport.h"
#include "VelkorNetns.h"
#include "VelkorTest.h"

namespace {

using namespace recorder_program;

const char kOpened[] = "    File open. Start sending QuilletFrames.txt. It is ";
const char kUnanswered[] = "    *** WARNING: No answer from software";

// One passing as the decoder sent it: transponder and decoder time.
struct Sent {
  std::string mName;
  long long mTimeMs;
  bool operator<(const Sent& aOther) const {
    return mTimeMs != aOther.mTimeMs ? mTimeMs < aOther.mTimeMs : mName < aOther.mName;
  }
  bool operator==(const Sent& aOther) const { return mTimeMs == aOther.mTimeMs && mName == aOther.mName; }
};

// The record lines of a data file (its header left out).
std::vector<std::vector<std::string>> Records(const std::string& aData) {
  std::vector<std::vector<std::string>> lOut;
  for (const std::string& lLine : SplitLines(aData)) {
    std::vector<std::string> lFields = rtest::Fields(lLine);
    if (lFields.size() >= 4 && (lFields[2] == "transponder" || lFields[2] == "event" || lFields[2] == "stand"))
      lOut.push_back(lFields);
  }
  return lOut;
}

std::vector<Sent> Passings(const std::string& aData) {
  std::vector<Sent> lOut;
  for (const std::vector<std::string>& lRecord : Records(aData))
    if (lRecord[2] == "transponder" && lRecord.size() == 16) lOut.push_back({lRecord[4], atoll(lRecord[3].c_str())});
  return lOut;
}

// The passings of a data file by what the decoder sent, with their whole lines.
std::map<Sent, std::string> PassingLines(const std::string& aData) {
  std::map<Sent, std::string> lOut;
  for (const std::string& lLine : SplitLines(aData)) {
    std::vector<std::string> lFields = rtest::Fields(lLine);
    if (lFields.size() == 16 && lFields[2] == "transponder") lOut[{lFields[4], atoll(lFields[3].c_str())}] = lLine;
  }
  return lOut;
}

// The simulator's frame file: aTeams teams crossing in turn aLaps times, one crossing every aStepMs
// from 1000 ms of recorded time on.
std::string FrameFile(int aTeams, int aLaps, long long aStepMs, std::vector<Sent>* aoFrames) {
  std::string lText;
  long long lAt = 1000;
  for (int lLap = 0; lLap < aLaps; lLap++) {
    for (int lTeam = 1; lTeam <= aTeams; lTeam++, lAt += aStepMs) {
      char lName[16];
      snprintf(lName, sizeof lName, "%08d", lTeam);
      std::string lLine = rtest::Encoded(cmd_P::NewG2(1, lName, 20, 2, static_cast<uint64_t>(lAt), false));
      while (!lLine.empty() && (lLine.back() == '\n' || lLine.back() == '\r')) lLine.pop_back();
      lText += lLine + "\n";
      aoFrames->push_back({lName, lAt});
    }
  }
  return lText;
}

// What the simulator printed on its console (kept in a file).
class SimulatorConsole {
 public:
  explicit SimulatorConsole(const std::string& aPath) : cPath(aPath) {}
  std::string Text() const { return vtest::ReadFile(cPath); }
  size_t Count(const std::string& aFragment) const {
    const std::string lText = Text();
    size_t n = 0;
    for (size_t p = lText.find(aFragment); p != std::string::npos; p = lText.find(aFragment, p + 1)) n++;
    return n;
  }
  // The decoder clock at each opening of the frame file: the time offset of its replay.
  std::vector<long long> Openings() const {
    std::vector<long long> lOut;
    for (const std::string& lLine : SplitLines(Text()))
      if (lLine.compare(0, strlen(kOpened), kOpened) == 0) lOut.push_back(atoll(lLine.c_str() + strlen(kOpened)));
    return lOut;
  }

 private:
  std::string cPath;
};

std::vector<Sent> Shifted(const std::vector<Sent>& aFrames, long long aOffset) {
  std::vector<Sent> lOut;
  for (const Sent& lFrame : aFrames) lOut.push_back({lFrame.mName, lFrame.mTimeMs + aOffset});
  return lOut;
}

std::vector<Sent> Sorted(std::vector<Sent> aPassings) {
  std::sort(aPassings.begin(), aPassings.end());
  return aPassings;
}

std::string Show(const std::vector<Sent>& aPassings) {
  std::string lText;
  for (const Sent& lPassing : aPassings) lText += lPassing.mName + "@" + std::to_string(lPassing.mTimeMs) + " ";
  return lText;
}

class RecorderRebuildRoad : public RecorderRoot {
 protected:
  void Connect(size_t aStart) {
    ASSERT_TRUE(vtest::WaitUntil([&] { return SplitLines(vtest::ReadFile(cRecord)).size() > aStart; }, 20000, 20));
    const std::string lPort = PortOf(SplitLines(vtest::ReadFile(cRecord))[aStart]);
    ASSERT_FALSE(lPort.empty());
    cBase = "http://127.0.0.1:" + lPort + "/";
  }
  void Meeting() {
    EXPECT_EQ("", Call("newPlateau", {"Coupe"}));
    EXPECT_EQ("", Call("selectPlateau", {"Coupe"}));
    EXPECT_EQ("", Call("setParts", {"Coupe", "1|Alpha|A|00000001\r\n2|Beta|B|00000002\r\n3|Gamma|A|00000003\r\n"}));
  }
  // A new race of the meeting, selected and started.
  void NewRace(const std::string& aName) {
    EXPECT_EQ("", Call("newCourse", {aName}));
    EXPECT_EQ("", Call("selectCourse", {aName}));
    EXPECT_EQ(aName, Call("getActiveCourse"));
    EXPECT_EQ("", Call("raceStart", {"now"}));
  }
  void ConnectDecoder() {
    const std::string lAddress = rtest::FirstInterfaceAddress();
    ASSERT_FALSE(lAddress.empty());
    EXPECT_EQ("", Call("setDecoderParams", {"0", lAddress, "4001", "G2", "2008"}));
    ASSERT_TRUE(WaitForAnswer("getDecoderState", {"0"}, "0")) << Call("getDecoderState", {"0"});
  }
  // A start order the decoder has taken (it may still be connecting).
  void StartDecoder() {
    ASSERT_TRUE(vtest::WaitUntil(
        [&] { return Call("decoderStart", {"0"}) == "" && WaitForAnswer("getDecoderState", {"0"}, "1", 3000); },
        20000, 100));
  }
  void StopDecoder() {
    EXPECT_EQ("", Call("decoderStop", {"0"}));
    EXPECT_TRUE(WaitForAnswer("getDecoderState", {"0"}, "0"));
  }
};

TEST_F(RecorderRebuildRoad, ARaceWithAGapIsRebuiltFromTheDecodersMemory) {
  VTEST_REQUIRE_NETNS();
  ASSERT_TRUE(rtest::QuilletChild::Available());
  std::vector<Sent> lFrames;
  vtest::WriteFile(cRoot + "sim/QuilletFrames.txt", FrameFile(3, 8, 600, &lFrames));
  // An unanswered passing holds the simulator up for a second only.
  setenv("QUILLET_TEST_ACK_WAIT_MS", "1000", 1);
  rtest::QuilletChild lSimulator({"--G2"}, cRoot + "sim", cRoot + "console.txt");
  unsetenv("QUILLET_TEST_ACK_WAIT_MS");
  const SimulatorConsole lConsole(cRoot + "console.txt");
  pid_t lPid = Start();
  ASSERT_NO_FATAL_FAILURE(Connect(0));
  ASSERT_NO_FATAL_FAILURE(Meeting());
  ASSERT_NO_FATAL_FAILURE(NewRace("Finale"));
  ASSERT_NO_FATAL_FAILURE(ConnectDecoder());
  ASSERT_NO_FATAL_FAILURE(StartDecoder());

  // The race: the Recorder killed after a few passings, and started again once the decoder has sent
  // two passings that nobody acknowledged.
  const std::string lRace = cRoot + "data/Coupe/Finale/data.csv";
  ASSERT_TRUE(vtest::WaitUntil([&] { return Passings(vtest::ReadFile(lRace)).size() >= 4; }, 30000, 20))
      << vtest::ReadFile(lRace);
  ASSERT_EQ(0, kill(lPid, SIGKILL));
  EXPECT_EQ(128 + SIGKILL, WaitForExit(lPid, 30000));
  ASSERT_TRUE(vtest::WaitUntil([&] { return lConsole.Count(kUnanswered) >= 2; }, 30000, 20)) << lConsole.Text();
  lPid = Start();
  ASSERT_NO_FATAL_FAILURE(Connect(1));
  EXPECT_TRUE(WaitForAnswer("getActiveCourse", {}, "Finale"));
  ASSERT_EQ(1u, lConsole.Openings().size()) << lConsole.Text();
  const long long lOffset = lConsole.Openings()[0];
  const std::vector<Sent> lSent = Shifted(lFrames, lOffset);
  // The decoder's last passing ends the race.
  ASSERT_TRUE(vtest::WaitUntil(
      [&] {
        std::vector<Sent> lRecorded = Passings(vtest::ReadFile(lRace));
        return std::find(lRecorded.begin(), lRecorded.end(), lSent.back()) != lRecorded.end();
      },
      60000, 50))
      << lConsole.Text() << vtest::ReadFile(lRace);
  ASSERT_NO_FATAL_FAILURE(StopDecoder());
  const std::string lDamaged = vtest::ReadFile(lRace);
  const std::vector<Sent> lSaved = Sorted(Passings(lDamaged));
  // A gap, passings on both sides of it, and nothing the decoder did not send.
  EXPECT_LE(lSaved.size() + 2, lSent.size()) << lDamaged;
  EXPECT_TRUE(std::includes(lSent.begin(), lSent.end(), lSaved.begin(), lSaved.end())) << Show(lSaved);
  ASSERT_FALSE(lSaved.empty());
  EXPECT_EQ(lSent.front(), lSaved.front()) << Show(lSaved);
  EXPECT_EQ(lSent.back(), lSaved.back()) << Show(lSaved);

  // The read-back into a dummy race, with the damaged race's file beside it.
  EXPECT_EQ("", Call("newCourse", {"Factice"}));
  const std::string lDummy = cRoot + "data/Coupe/Factice/data.csv";
  mkdir((cRoot + "data/Coupe/Factice").c_str(), 0755);
  vtest::WriteFile(lDummy + ".orig", lDamaged);
  EXPECT_EQ("", Call("selectCourse", {"Factice"}));
  EXPECT_EQ("Factice", Call("getActiveCourse"));
  EXPECT_EQ("", Call("setDecoderMode", {"0", "mmc"}));
  EXPECT_EQ("mmc", Call("getDecoderMode", {"0"}));
  // The simulator's replay is timed from its clock when it opens the file, which a tick of its own
  // pacing may set 100 ms apart from the first time: the read-back is made again until it carries
  // the decoder times of the race, as a decoder's memory always does.
  bool lSameTimes = false;
  for (int lAttempt = 0; lAttempt < 25 && !lSameTimes; lAttempt++) {
    EXPECT_EQ("", Call("launchReadMMC", {"0", "1"}));
    EXPECT_EQ("1", Call("getReadMMCState"));
    ASSERT_NO_FATAL_FAILURE(StartDecoder());
    ASSERT_TRUE(vtest::WaitUntil([&] { return lConsole.Openings().size() >= static_cast<size_t>(lAttempt + 2); },
                                 20000, 20))
        << lConsole.Text();
    lSameTimes = lConsole.Openings().back() == lOffset;
    if (!lSameTimes) {
      ASSERT_NO_FATAL_FAILURE(StopDecoder());
    }
  }
  ASSERT_TRUE(lSameTimes) << lConsole.Text();
  ASSERT_TRUE(vtest::WaitUntil([&] { return Passings(vtest::ReadFile(lDummy)).size() >= lSent.size(); }, 60000, 50))
      << vtest::ReadFile(lDummy);
  ASSERT_NO_FATAL_FAILURE(StopDecoder());
  const std::string lReadBack = vtest::ReadFile(lDummy);
  EXPECT_EQ(lSent, Sorted(Passings(lReadBack))) << lReadBack;
  // The read-back request reached the decoder, which made nothing of it.
  EXPECT_NE(std::string::npos, lConsole.Text().find("$LM")) << lConsole.Text();

  // The merge: the saved passings in their saved form, the missing ones from the read-back.
  const std::string lReport = Call("loadDataRangeSearch");
  EXPECT_EQ(0u, lReport.find("OK. Les donnees du fichier .orig ont ete trouvees dans le fichier de relecture MMC a "
                             "l'index "))
      << lReport;
  EXPECT_NE(std::string::npos, lReport.find("\nLe debut de plage suggere dans les lectures relues MMC est a l'index "))
      << lReport;
  EXPECT_NE(std::string::npos, lReport.find("\nLa fin de plage suggeree dans les lectures relues MMC est a l'index "))
      << lReport;
  EXPECT_NE(std::string::npos, lReport.find("\nUn fichier data.csv.merge a ete genere. ")) << lReport;
  const std::string lMerge = vtest::ReadFile(lDummy + ".merge");
  EXPECT_EQ(lSent, Sorted(Passings(lMerge))) << lMerge;
  const std::map<Sent, std::string> lSavedLines = PassingLines(lDamaged);
  for (const auto& lPassing : PassingLines(lMerge)) {
    auto lSavedLine = lSavedLines.find(lPassing.first);
    if (lSavedLine != lSavedLines.end()) {
      EXPECT_EQ(lSavedLine->second, lPassing.second);
    }
  }

  // The reconstruction: unique indices, every record timed, the passings on the race's own clock.
  EXPECT_EQ("Un fichier data.csv.reconstructed a ete genere !", Call("reconstructFromMerge"));
  const std::string lRebuilt = vtest::ReadFile(lDummy + ".reconstructed");
  EXPECT_EQ(lSent, Sorted(Passings(lRebuilt))) << lRebuilt;
  std::set<std::string> lIndices;
  const long long lClock = atoll(rtest::Fields(lSavedLines.begin()->second)[1].c_str()) - lSavedLines.begin()->first.mTimeMs;
  for (const std::vector<std::string>& lRecord : Records(lRebuilt)) {
    EXPECT_TRUE(lIndices.insert(lRecord[0]).second) << "index " << lRecord[0] << " twice\n" << lRebuilt;
    EXPECT_FALSE(lRecord.back().empty() && lRecord[2] != "transponder") << lRebuilt;
    if (lRecord[2] != "transponder") continue;
    EXPECT_FALSE(lRecord[14].empty()) << lRebuilt;
    EXPECT_EQ(lClock, atoll(lRecord[1].c_str()) - atoll(lRecord[3].c_str())) << lRebuilt;
  }
  EXPECT_EQ(Records(lMerge).size(), Records(lRebuilt).size()) << lRebuilt;

  // The race core reads it back whole, ready to take the damaged race's place.
  CDataFile lReader((lDummy + ".reconstructed").c_str());
  lReader.ReadFile();
  std::vector<Sent> lRead;
  std::set<uint32_t> lReadIndices;
  mylist<CDataFileElement>* lElements = lReader.GetElements();
  for (auto it = lElements->begin(); it != lElements->end(); ++it) {
    lReadIndices.insert((*it)->GetIndex());
    if (CTransponderInfo* lPassing = dynamic_cast<CTransponderInfo*>(*it))
      lRead.push_back({lPassing->GetTransponderName(), static_cast<long long>(lPassing->cDiscontinuousDecoderTime)});
  }
  EXPECT_EQ(lSent, Sorted(lRead));
  EXPECT_EQ(Records(lRebuilt).size(), lReadIndices.size());

  ASSERT_EQ(0, kill(lPid, SIGTERM));
  EXPECT_EQ(0, WaitForExit(lPid, 30000));
}

// The UTC texts of a data file's records of the given type ("transponder" or "event").
std::vector<std::string> UtcTexts(const std::string& aData, const std::string& aType) {
  std::vector<std::string> lOut;
  for (const std::vector<std::string>& lRecord : Records(aData))
    if (lRecord[2] == aType) lOut.push_back(aType == "transponder" ? lRecord[14] : lRecord.back());
  return lOut;
}

// A read-back records without absolute times; once it is over (no read-back data for more than
// 10 s) the next race is recorded with them again, whether or not a page asked for the read-back's
// state meanwhile.
TEST_F(RecorderRebuildRoad, AfterAReadBackTheNextRaceHasAbsoluteTimes) {
  VTEST_REQUIRE_NETNS();
  ASSERT_TRUE(rtest::QuilletChild::Available());
  std::vector<Sent> lFrames;
  vtest::WriteFile(cRoot + "sim/QuilletFrames.txt", FrameFile(2, 1, 600, &lFrames));
  rtest::QuilletChild lSimulator({"--G2"}, cRoot + "sim");
  pid_t lPid = Start();
  ASSERT_NO_FATAL_FAILURE(Connect(0));
  ASSERT_NO_FATAL_FAILURE(Meeting());
  ASSERT_NO_FATAL_FAILURE(NewRace("Factice"));
  ASSERT_NO_FATAL_FAILURE(ConnectDecoder());

  EXPECT_EQ("", Call("setDecoderMode", {"0", "mmc"}));
  EXPECT_EQ("", Call("launchReadMMC", {"0", "1"}));
  ASSERT_NO_FATAL_FAILURE(StartDecoder());
  const std::string lDummy = cRoot + "data/Coupe/Factice/data.csv";
  ASSERT_TRUE(vtest::WaitUntil([&] { return Passings(vtest::ReadFile(lDummy)).size() >= 2; }, 30000, 50))
      << vtest::ReadFile(lDummy);
  ASSERT_NO_FATAL_FAILURE(StopDecoder());
  EXPECT_EQ(std::vector<std::string>(2, ""), UtcTexts(vtest::ReadFile(lDummy), "transponder"))
      << vtest::ReadFile(lDummy);

  EXPECT_EQ("", Call("setDecoderMode", {"0", "race"}));
  ASSERT_NO_FATAL_FAILURE(NewRace("Finale"));
  // Only the decoder's loop statuses meanwhile; nobody asks for the read-back's state.
  sleep(11);
  ASSERT_NO_FATAL_FAILURE(StartDecoder());
  const std::string lRace = cRoot + "data/Coupe/Finale/data.csv";
  ASSERT_TRUE(vtest::WaitUntil([&] { return Passings(vtest::ReadFile(lRace)).size() >= 2; }, 30000, 50))
      << vtest::ReadFile(lRace);
  const std::string lRecorded = vtest::ReadFile(lRace);
  for (const char* lType : {"transponder", "event"}) {
    for (const std::string& lUtc : UtcTexts(lRecorded, lType)) EXPECT_FALSE(lUtc.empty()) << lRecorded;
  }
  // The decoder started more than 10 s after the race, not right after it.
  std::map<std::string, long long> lEvents;
  for (const std::vector<std::string>& lRecord : Records(lRecorded))
    if (lRecord[2] == "event") lEvents[lRecord[3]] = atoll(lRecord[1].c_str());
  EXPECT_LE(lEvents["raceStart"] + 10000, lEvents["decoderStart"]) << lRecorded;
  EXPECT_EQ("0", Call("getReadMMCState"));

  ASSERT_EQ(0, kill(lPid, SIGTERM));
  EXPECT_EQ(0, WaitForExit(lPid, 30000));
}

}  // namespace
