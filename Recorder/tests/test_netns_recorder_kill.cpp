// The Recorder program killed in the middle of a race while passings it has acknowledged to the
// decoder wait in frame files, then started again: every acknowledged passing ends in the race's
// data file exactly once. The decoder simulator plays a G2 decoder, whose console tells which
// passings the Recorder acknowledged.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "CBuffer.h"
#include "DataStorageCommand.h"
#include "RecorderProgramFixture.h"
#include "RecorderTestSupport.h"
#include "VelkorNetns.h"
#include "VelkorTest.h"
#include "cmd_P.h"

namespace {

using namespace recorder_program;

const char kSendPrefix[] = "[TCP] Try to send : ";
const char kNoAnswer[] = "    *** WARNING: No answer from software";
const char kEndOfFile[] = "[TCP] EOF ? Closing file.";
const char kReplayed[] = "=> reload it";

// A passing as the decoder's time in ms and the transponder: "<ms>;<name>".
using Passing = std::string;

Passing PassingOf(uint64_t aTimeMs, const std::string& aName) { return std::to_string(aTimeMs) + ";" + aName; }

// aTeams teams crossing in turn, one crossing every aStepMs: aCount crossings.
std::string FrameFile(int aTeams, int aCount, uint64_t aStepMs) {
  std::string lText;
  for (int i = 0; i < aCount; i++) {
    char lName[16];
    snprintf(lName, sizeof lName, "%08d", i % aTeams + 1);
    std::string lLine = rtest::Encoded(cmd_P::NewG2(1, lName, 20, 2, static_cast<uint64_t>(i + 1) * aStepMs, false));
    while (!lLine.empty() && (lLine.back() == '\n' || lLine.back() == '\r')) lLine.pop_back();
    lText += lLine + "\n";
  }
  return lText;
}

// What the simulator's console tells of the passings it sent: each one, and whether the Recorder
// acknowledged it (a missing acknowledgement is followed by a warning before the next send).
struct SentPassings {
  std::vector<Passing> mAcknowledged;
  std::vector<Passing> mUnanswered;
  bool mEnded = false;  // the frame file ran out, so every sent passing's answer is known
};

SentPassings ReadConsole(const std::string& aConsole) {
  SentPassings lSent;
  Passing lOpen;
  auto Close = [&](bool aAnswered) {
    if (lOpen.empty()) return;
    (aAnswered ? lSent.mAcknowledged : lSent.mUnanswered).push_back(lOpen);
    lOpen.clear();
  };
  for (std::string lLine : SplitLines(aConsole)) {
    if (!lLine.empty() && lLine.back() == '\r') lLine.pop_back();
    if (lLine.compare(0, strlen(kSendPrefix), kSendPrefix) == 0) {
      Close(true);
      CBuffer lBuffer(0);
      lBuffer.AppendString(lLine.c_str() + strlen(kSendPrefix), true, 500);
      lBuffer.AppendString("\r\n", true, 500);
      cmd_P* lPassing = nullptr;
      uint32_t lConsumed = 0;
      if (cmd_P::Decode(&lBuffer, &lPassing, &lConsumed) == DecodeResult_Decoded && lPassing)
        lOpen = PassingOf(lPassing->GetTimeMS(), lPassing->GetTransponderName());
      else
        ADD_FAILURE() << "not a passing: " << lLine;
      delete lPassing;
    } else if (lLine.compare(0, strlen(kNoAnswer), kNoAnswer) == 0) {
      Close(false);
    } else if (lLine == kEndOfFile) {
      Close(true);
      lSent.mEnded = true;
    }
  }
  // The last send may still wait for its answer: counted as neither.
  return lSent;
}

// The passings of a data file, in file order.
std::vector<Passing> RecordedPassings(const std::string& aData) {
  std::vector<Passing> lOut;
  for (const std::string& lLine : SplitLines(aData)) {
    std::vector<std::string> lFields;
    size_t lStart = 0;
    for (size_t lEnd; (lEnd = lLine.find(';', lStart)) != std::string::npos; lStart = lEnd + 1)
      lFields.push_back(lLine.substr(lStart, lEnd - lStart));
    if (lFields.size() > 4 && lFields[2] == "transponder") lOut.push_back(lFields[3] + ";" + lFields[4]);
  }
  return lOut;
}

// The frame files waiting in the directory, by number, and the passings they hold.
std::map<unsigned, std::string> FrameFiles(const std::string& aDirectory) {
  std::map<unsigned, std::string> lFrames;
  for (const std::string& lName : SplitLines(vtest::RunCommand("ls -1 '" + aDirectory + "'"))) {
    if (lName.compare(0, 6, "frame.") != 0 || lName.size() == 6 ||
        lName.find_first_not_of("0123456789", 6) != std::string::npos)
      continue;
    lFrames[static_cast<unsigned>(std::stoul(lName.substr(6)))] = vtest::ReadFile(aDirectory + lName);
  }
  return lFrames;
}

std::vector<Passing> PassingsOfFrames(const std::map<unsigned, std::string>& aFrames) {
  std::vector<Passing> lOut;
  for (const auto& lFrame : aFrames) {
    CDataStorageCommand lCommand;
    if (lFrame.second.size() != sizeof lCommand) {
      ADD_FAILURE() << "frame." << lFrame.first << " holds " << lFrame.second.size() << " bytes";
      continue;
    }
    memcpy(&lCommand, lFrame.second.data(), sizeof lCommand);
    if (lCommand.miCommand != DataStorageCmd_AddTransponder) continue;
    lCommand.mszText[sizeof lCommand.mszText - 1] = 0;
    lOut.push_back(PassingOf(static_cast<uint64_t>(lCommand.mi64Time), lCommand.mszText));
  }
  return lOut;
}

size_t CountOf(const std::vector<Passing>& aList, const Passing& aPassing) {
  return static_cast<size_t>(std::count(aList.begin(), aList.end(), aPassing));
}

std::string Listed(const std::vector<Passing>& aList) {
  std::string lOut;
  for (const Passing& lPassing : aList) lOut += "  " + lPassing + "\n";
  return lOut;
}

// Another program's read-apply-write of the race's data file, as every writer of the file takes it.
class DataFileUpdateLock {
 public:
  explicit DataFileUpdateLock(const std::string& aDataFile) {
    cFd = open((aDataFile + ".update.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (cFd >= 0 && flock(cFd, LOCK_EX) != 0) Release();
  }
  ~DataFileUpdateLock() { Release(); }
  DataFileUpdateLock(const DataFileUpdateLock&) = delete;
  DataFileUpdateLock& operator=(const DataFileUpdateLock&) = delete;
  bool Held() const { return cFd >= 0; }
  void Release() {
    if (cFd >= 0) close(cFd);
    cFd = -1;
  }

 private:
  int cFd = -1;
};

TEST_F(RecorderRoot, AKilledRecorderReplaysItsPendingFramesAndRecordsEveryAcknowledgedPassingOnce) {
  VTEST_REQUIRE_NETNS();
  ASSERT_TRUE(rtest::QuilletChild::Available());
  // Four teams, one crossing every 600 ms (the simulator's pace): 16 crossings.
  vtest::WriteFile(cRoot + "sim/QuilletFrames.txt", FrameFile(4, 16, 600));
  const std::string lConsoleFile = cRoot + "sim/console.txt";
  rtest::QuilletChild lQuillet({"--G2"}, cRoot + "sim", lConsoleFile);
  auto Sent = [&] { return ReadConsole(vtest::ReadFile(lConsoleFile)); };
  const std::string lAddress = rtest::FirstInterfaceAddress();
  ASSERT_FALSE(lAddress.empty());

  pid_t lPid = Start();
  std::string lPort = PortOf(WaitForPage());
  ASSERT_FALSE(lPort.empty());
  cBase = "http://127.0.0.1:" + lPort + "/";
  EXPECT_EQ("", Call("newPlateau", {"Coupe"}));
  EXPECT_EQ("", Call("selectPlateau", {"Coupe"}));
  EXPECT_EQ("", Call("setParts", {"Coupe", "1|Alpha|A|00000001\r\n2|Beta|B|00000002\r\n3|Gamma|A|00000003\r\n"
                                            "4|Delta|B|00000004\r\n"}));
  EXPECT_EQ("", Call("newCourse", {"Finale"}));
  EXPECT_EQ("", Call("selectCourse", {"Finale"}));
  EXPECT_EQ("", Call("setRaceConf", {"Finale", "minimumLapTime:0\r\n"}));
  EXPECT_EQ("", Call("raceStart", {"now"}));
  EXPECT_EQ("", Call("setDecoderParams", {"0", lAddress, "4001", "G2", "2008"}));
  ASSERT_TRUE(WaitForAnswer("getDecoderState", {"0"}, "0")) << Call("getDecoderState", {"0"});
  ASSERT_TRUE(vtest::WaitUntil(
      [&] { return Call("decoderStart", {"0"}) == "" && WaitForAnswer("getDecoderState", {"0"}, "1", 3000); }, 20000,
      100));

  const std::string lFrames = cRoot + "data/";
  const std::string lDataFile = cRoot + "data/Coupe/Finale/data.csv";
  ASSERT_TRUE(vtest::WaitUntil([&] { return RecordedPassings(vtest::ReadFile(lDataFile)).size() >= 2; }, 30000, 20))
      << vtest::ReadFile(lDataFile);

  // While another program holds the data file, the Recorder keeps acknowledging passings and queues
  // them as frames it cannot apply yet.
  DataFileUpdateLock lLock(lDataFile);
  ASSERT_TRUE(lLock.Held());
  const std::vector<Passing> lAtLock = RecordedPassings(vtest::ReadFile(lDataFile));
  auto NotInFile = [&] {
    const std::vector<Passing> lAcknowledged = Sent().mAcknowledged;
    return std::count_if(lAcknowledged.begin(), lAcknowledged.end(),
                         [&](const Passing& aPassing) { return CountOf(lAtLock, aPassing) == 0; });
  };
  ASSERT_TRUE(vtest::WaitUntil([&] { return NotInFile() >= 3; }, 30000, 20)) << vtest::ReadFile(lConsoleFile);
  const std::map<unsigned, std::string> lPendingFrames = FrameFiles(lFrames);
  ASSERT_GT(lPendingFrames.size(), 0u);
  ASSERT_EQ(0, kill(lPid, SIGKILL));
  EXPECT_EQ(128 + SIGKILL, WaitForExit(lPid, 30000));

  // The passings acknowledged but not in the file at the kill are each in a frame file.
  const std::vector<Passing> lAtKill = RecordedPassings(vtest::ReadFile(lDataFile));
  const std::vector<Passing> lInFrames = PassingsOfFrames(FrameFiles(lFrames));
  size_t lPending = 0;
  for (const Passing& lPassing : Sent().mAcknowledged) {
    if (CountOf(lAtKill, lPassing) != 0) continue;
    ++lPending;
    EXPECT_EQ(1u, CountOf(lInFrames, lPassing)) << lPassing << " acknowledged, in no frame:\n" << Listed(lInFrames);
  }
  EXPECT_GE(lPending, 3u) << "recorded at the kill:\n" << Listed(lAtKill);
  EXPECT_EQ(lAtLock, lAtKill);

  // The new Recorder finds the data file still held: it takes the frames back and waits.
  lPid = Start();
  ASSERT_TRUE(vtest::WaitUntil([&] { return SplitLines(vtest::ReadFile(cRecord)).size() >= 2; }, 20000, 20));
  lPort = PortOf(SplitLines(vtest::ReadFile(cRecord))[1]);
  ASSERT_FALSE(lPort.empty());
  cBase = "http://127.0.0.1:" + lPort + "/";
  EXPECT_TRUE(WaitForAnswer("getActiveCourse", {}, "Finale"));
  auto Replayed = [&] {
    size_t lCount = 0;
    const std::string lLog = Log();
    for (size_t p = lLog.find(kReplayed); p != std::string::npos; p = lLog.find(kReplayed, p + 1)) ++lCount;
    return lCount;
  };
  EXPECT_TRUE(vtest::WaitUntil([&] { return Replayed() >= lPendingFrames.size(); }, 20000, 50)) << Log();
  for (const auto& lFrame : lPendingFrames)
    EXPECT_NE(std::string::npos, Log().find("Found old non written frame '" + std::to_string(lFrame.first) + "'"))
        << lFrame.first << "\n" << Log();
  const std::map<unsigned, std::string> lWaiting = FrameFiles(lFrames);
  for (const auto& lFrame : lPendingFrames) EXPECT_EQ(1u, lWaiting.count(lFrame.first)) << lFrame.first;
  EXPECT_EQ(lAtLock, RecordedPassings(vtest::ReadFile(lDataFile)));
  lLock.Release();

  // The race goes on with the new Recorder up to the simulator's last passing.
  ASSERT_TRUE(vtest::WaitUntil([&] { return Sent().mEnded; }, 90000, 100)) << vtest::ReadFile(lConsoleFile);
  const SentPassings lSent = Sent();
  auto AllRecorded = [&] {
    const std::vector<Passing> lRecorded = RecordedPassings(vtest::ReadFile(lDataFile));
    return std::all_of(lSent.mAcknowledged.begin(), lSent.mAcknowledged.end(),
                       [&](const Passing& aPassing) { return CountOf(lRecorded, aPassing) != 0; });
  };
  EXPECT_TRUE(vtest::WaitUntil(AllRecorded, 20000, 50));
  EXPECT_TRUE(vtest::WaitUntil([&] { return FrameFiles(lFrames).empty(); }, 20000, 50))
      << FrameFiles(lFrames).size() << " frames left";
  ASSERT_EQ(0, kill(lPid, SIGTERM));
  EXPECT_EQ(0, WaitForExit(lPid, 30000));

  const std::string lData = vtest::ReadFile(lDataFile);
  const std::vector<Passing> lRecorded = RecordedPassings(lData);
  for (const Passing& lPassing : lSent.mAcknowledged)
    EXPECT_EQ(1u, CountOf(lRecorded, lPassing)) << lPassing << " acknowledged\n" << lData;
  // A passing whose acknowledgement came too late for the decoder may be recorded, but only once;
  // nothing the decoder did not send is.
  std::vector<Passing> lAll = lSent.mAcknowledged;
  lAll.insert(lAll.end(), lSent.mUnanswered.begin(), lSent.mUnanswered.end());
  for (const Passing& lPassing : lRecorded) {
    EXPECT_EQ(1u, CountOf(lRecorded, lPassing)) << lPassing << " recorded twice\n" << lData;
    EXPECT_EQ(1u, CountOf(lAll, lPassing)) << lPassing << " never sent\n" << lData;
  }
  EXPECT_EQ(16u, lAll.size()) << vtest::ReadFile(lConsoleFile);
  EXPECT_TRUE(FrameFiles(lFrames).empty());
}

}  // namespace
