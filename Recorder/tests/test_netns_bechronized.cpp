// A BeChronized driver under its decoder manager against a scripted decoder, inside a private network
// namespace (the AT link binds UDP port 30 and detections broadcast): passings recorded and answered,
// a reconnection that starts a clean byte stream, detection by broadcast and AT requests.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "ATAccessCode.h"
#include "CBuffer.h"
#include "CeresCommands.h"
#include "RecorderTestSupport.h"
#include "VelkorNetns.h"
#include "VelkorTest.h"
#include "cmd_P.h"

namespace {

using rtest::HexOf;

std::string AccessCode() {
  char lCode[ATAccessCode_Length + 1];
  ATAccessCode_Get(lCode, sizeof lCode);
  return lCode;
}

std::string Passing(const char* aTransponder, uint64_t aTimeMS) {
  return rtest::Encoded(cmd_P::NewG2(1, aTransponder, 10, 3, aTimeMS, false));
}

class NetnsBeChronized : public ::testing::Test {
 protected:
  void SetUp() override { CDecoderManagement::SetDriverFactory(&rtest::MakeTestDriver); }
  void TearDown() override { CDecoderManagement::SetDriverFactory(nullptr); }

  // A decoder manager on a Ceres server of the scripted decoder at 127.0.0.1, connected.
  std::unique_ptr<CDecoderManagement> ConnectLoopbackDecoder(const char* aMode = "race") {
    auto lPort = mPeer.Cmd("tcp_listen 127.0.0.1 0");
    EXPECT_EQ(lPort[0], "ok");
    mHost.Set("Decoder0", "DecoderIp", "127.0.0.1");
    mHost.Set("Decoder0", "DecoderPort", lPort.size() > 1 ? lPort[1] : "0");
    mHost.Set("Decoder0", "Mode", aMode);
    std::unique_ptr<CDecoderManagement> lManager(new CDecoderManagement(&mHost, 0));
    EXPECT_EQ(mPeer.Cmd("accept 10")[0], "ok");
    EXPECT_TRUE(vtest::WaitUntil([&] { return lManager->GetDriver() && lManager->IsConnected(); }, 10000));
    return lManager;
  }

  bool PeerReceives(const std::string& aBytes, int aSeconds = 5) {
    return mPeer.Cmd("recv_until " + HexOf(aBytes) + " " + std::to_string(aSeconds))[0] == "ok";
  }

  rtest::FakeHost mHost;
  rtest::ScriptedDecoder mPeer;
};

TEST_F(NetnsBeChronized, PassingsAreRecordedAndAnswered) {
  VTEST_REQUIRE_NETNS();
  vtest::LogCapture lLog;
  auto lManager = ConnectLoopbackDecoder();
  rtest::FakeCourseManager& lCM = mHost.mCourseManager;
  EXPECT_TRUE(vtest::WaitUntil([&] { return lLog.Contains("  Decoder is connected"); }, 2000));

  // A loop report: the loop's power goes out and is recorded as an event.
  // (a G2 reports its loops in the short form, which carries no loop id: the loop is 0)
  std::string lLoop = rtest::Encoded(new cmd_B(1, "", "", 0, 40, 1, 'A', 'B', 0));
  ASSERT_EQ(mPeer.Cmd("send " + HexOf(lLoop))[0], "ok");
  ASSERT_TRUE(vtest::WaitUntil([&] { return lCM.Count("$O") == 1; }, 5000));
  EXPECT_EQ(lCM.Seen().back().mDetail, "0/50");
  EXPECT_EQ(lManager->GetLoopPower(0), 50);
  CBuffer lStatuses(0);
  lManager->GetStoredLoopStatuses(&lStatuses);
  std::string lText(reinterpret_cast<const char*>(lStatuses.GetBuffer()), lStatuses.GetUsefulLength());
  EXPECT_EQ(lText.rfind("1|G2|0|Il y a ", 0), 0u) << lText;
  // The short form of a G2 report names no loop and carries no power or value.
  EXPECT_EQ(lText.substr(lText.size() - 9), " ms||0|0|") << lText;

  // A passing is handed over and acknowledged.
  ASSERT_EQ(mPeer.Cmd("send " + HexOf(Passing("00012345", 3600000)))[0], "ok");
  ASSERT_TRUE(PeerReceives("$VA"));
  ASSERT_EQ(lCM.Count("$P"), 1u);
  EXPECT_EQ(lCM.Seen().back().mDetail, "00012345");
  EXPECT_EQ(lManager->GetState(), 1);

  // A filter message goes nowhere; a stop message is handed over and stops the decoder.
  ASSERT_EQ(mPeer.Cmd("send " + HexOf(rtest::Encoded(new cmd_M("FILTRE ACTIF")) + rtest::Encoded(new cmd_M("STOP"))))[0],
            "ok");
  ASSERT_TRUE(vtest::WaitUntil([&] { return lManager->GetState() == 0 && lCM.Count("$M") >= 1; }, 5000));
  std::vector<std::string> lMessages;
  for (const auto& s : lCM.Seen())
    if (s.mKeyword == "$M") lMessages.push_back(s.mDetail);
  EXPECT_EQ(lMessages, std::vector<std::string>{"STOP"});
  EXPECT_TRUE(lLog.Contains("Arret du decodeur 1, type G2 [M]"));

  // No race selected: the decoder is told to keep the passing.
  mPeer.Cmd("clear");
  lCM.mRaceSelected = false;
  ASSERT_EQ(mPeer.Cmd("send " + HexOf(Passing("00012346", 3601000)))[0], "ok");
  EXPECT_TRUE(PeerReceives("$NV"));

  // Start from the web pages goes out on the link.
  EXPECT_EQ(lManager->Start(false), 0);
  EXPECT_TRUE(PeerReceives("$ST"));
}

TEST_F(NetnsBeChronized, ReconnectionStartsWithACleanStream) {
  VTEST_REQUIRE_NETNS();
  vtest::LogCapture lLog;
  auto lManager = ConnectLoopbackDecoder();
  rtest::FakeCourseManager& lCM = mHost.mCourseManager;
  ASSERT_EQ(mPeer.Cmd("send " + HexOf(rtest::Encoded(new cmd_B(1, "", "", 0, 40, 1, 'A', 'B', 0))))[0], "ok");
  ASSERT_TRUE(vtest::WaitUntil([&] { return lCM.Count("$O") == 1; }, 5000));
  std::string lFirst = rtest::Encoded(new cmd_M("START"));
  // Half a line, then the connection is lost.
  ASSERT_EQ(mPeer.Cmd("send " + HexOf(lFirst.substr(0, 5)))[0], "ok");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(mPeer.Cmd("drop")[0], "ok");
  // The link may connect again at once: the state -1 need not last.
  ASSERT_TRUE(vtest::WaitUntil([&] { return lLog.Contains("  Decoder is disconnected"); }, 5000));
  ASSERT_EQ(mPeer.Cmd("accept 10")[0], "ok");
  ASSERT_TRUE(vtest::WaitUntil([&] { return lManager->IsConnected(); }, 10000));
  ASSERT_EQ(mPeer.Cmd("send " + HexOf(Passing("00000222", 2000)))[0], "ok");
  ASSERT_TRUE(PeerReceives("$VA"));
  ASSERT_EQ(lCM.Count("$P"), 1u);
  EXPECT_EQ(lCM.Seen().back().mDetail, "00000222");
  EXPECT_EQ(lCM.Count("$M"), 0u);
  // The loop's power goes out again after the reconnection; the connection events came twice.
  EXPECT_TRUE(vtest::WaitUntil([&] { return lCM.Count("$O") == 2; }, 5000));
  auto lDriver = std::dynamic_pointer_cast<rtest::TestBeChronized>(lManager->GetDriver());
  ASSERT_TRUE(lDriver);
  EXPECT_EQ(lDriver->mEvents[BeChronizedEvent_Connected].load(), 2);
  EXPECT_EQ(lDriver->mEvents[BeChronizedEvent_FirstStepAfterConnect].load(), 2);
}

TEST_F(NetnsBeChronized, ReadBackModeSendsNoLoopPowers) {
  VTEST_REQUIRE_NETNS();
  auto lManager = ConnectLoopbackDecoder("mmc");
  rtest::FakeCourseManager& lCM = mHost.mCourseManager;
  ASSERT_EQ(mPeer.Cmd("send " + HexOf(rtest::Encoded(new cmd_B(1, "", "", 0, 40, 1, 'A', 'B', 0))) +
                      HexOf(Passing("00000444", 7000)))[0],
            "ok");
  ASSERT_TRUE(PeerReceives("$VA"));
  EXPECT_EQ(lManager->GetLoopPower(0), 50);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(lCM.Count("$O"), 0u);
  EXPECT_EQ(lManager->GetMode(), DecoderMode_MMC);
  EXPECT_EQ(lCM.mReadMMCState.load(), 1);
}

// Scripted decoder answering AT requests from 198.51.100.2, heard on every address.
class NetnsDetection : public NetnsBeChronized {
 protected:
  std::unique_ptr<CDecoderManagement> StartWithDecoderAt(const std::string& aAddress, const std::string& aCode) {
    EXPECT_EQ(mPeer.Cmd("at_serve 0.0.0.0 " + vtest::NetnsVeth(1).mIP + " " + aCode)[0], "ok");
    mHost.Set("Decoder0", "DecoderIp", aAddress);
    mHost.Set("Decoder0", "DecoderPort", "4001");
    std::unique_ptr<CDecoderManagement> lManager(new CDecoderManagement(&mHost, 0));
    EXPECT_TRUE(vtest::WaitUntil([&] { return lManager->GetDriver() != nullptr; }, 5000));
    return lManager;
  }
  std::string DetectionText(CDecoderManagement& aManager) {
    char* lAnswer = nullptr;
    aManager.SendExpertCommand(4, "", &lAnswer);
    std::string lText = lAnswer ? lAnswer : "(null)";
    free(lAnswer);
    return lText;
  }
  std::string WaitDetection(CDecoderManagement& aManager, int aMs) {
    std::string lText;
    vtest::WaitUntil(
        [&] {
          lText = DetectionText(aManager);
          return lText != "0||" && lText != "1||";
        },
        aMs, 100);
    return lText;
  }
};

TEST_F(NetnsDetection, FullDetectionFindsTheDecoderAndRepointsTheLink) {
  VTEST_REQUIRE_NETNS();
  vtest::LogCapture lLog;
  const std::string lDecoder = vtest::NetnsVeth(1).mIP;
  auto lManager = StartWithDecoderAt("198.51.100.77", AccessCode());
  char* lAnswer = nullptr;
  lManager->SendExpertCommand(3, "", &lAnswer);
  EXPECT_STREQ(lAnswer, "");
  free(lAnswer);
  EXPECT_EQ(WaitDetection(*lManager, 10000), "0|Decodeur trouve en " + lDecoder + "|");
  // Read once, the message is gone.
  EXPECT_EQ(DetectionText(*lManager), "0||");
  DecoderParams_t lParams;
  lManager->GetParams(&lParams);
  EXPECT_EQ(std::string(lParams.miszDecoderIp), lDecoder);
  EXPECT_EQ(mHost.Get("Decoder0", "DecoderIp"), lDecoder);
  // The unicast link now talks to the decoder found.
  lAnswer = nullptr;
  lManager->SendExpertCommand(1, "ATI9", &lAnswer);
  EXPECT_STREQ(lAnswer, "\nREPLY:ATI9\r\nOK\r\n");
  free(lAnswer);
  for (const std::string& lLine : lLog.Lines()) EXPECT_EQ(lLine.find(AccessCode()), std::string::npos) << lLine;
}

TEST_F(NetnsDetection, WrongAccessCodeFindsNothing) {
  VTEST_REQUIRE_NETNS();
  vtest::LogCapture lLog;
  auto lManager = StartWithDecoderAt("198.51.100.77", "00000000");
  lManager->SendExpertCommand(3, "", nullptr);
  // Two interfaces, 2 s each: the "ERREUR" answers do not count as a decoder.
  EXPECT_EQ(WaitDetection(*lManager, 15000), "0|Decodeur non trouve|");
  DecoderParams_t lParams;
  lManager->GetParams(&lParams);
  EXPECT_STREQ(lParams.miszDecoderIp, "198.51.100.77");
  EXPECT_TRUE(lLog.Contains("Detection: ignored a datagram from " + vtest::NetnsVeth(1).mIP));
  auto lLog2 = mPeer.Cmd("at_log");
  ASSERT_EQ(lLog2[0], "ok");
  EXPECT_GE(std::stoi(lLog2[1]), 2);
}

TEST_F(NetnsDetection, SimpleDetectionUpdatesTheAddressWithoutMessage) {
  VTEST_REQUIRE_NETNS();
  auto lManager = StartWithDecoderAt("198.51.100.77", AccessCode());
  auto lDriver = std::dynamic_pointer_cast<rtest::TestBeChronized>(lManager->GetDriver());
  ASSERT_TRUE(lDriver);
  ASSERT_EQ(lDriver->QueueUDPRequest("DetectDecoderParams_Simple"), VELKORERR_Success);
  ASSERT_TRUE(vtest::WaitUntil(
      [&] {
        DecoderParams_t p;
        lManager->GetParams(&p);
        return std::string(p.miszDecoderIp) == vtest::NetnsVeth(1).mIP;
      },
      10000));
  EXPECT_EQ(DetectionText(*lManager), "0||");
}

TEST_F(NetnsDetection, AnswersFromAnotherAddressAreDropped) {
  VTEST_REQUIRE_NETNS();
  vtest::LogCapture lLog;
  const std::string lDecoder = vtest::NetnsVeth(1).mIP;
  auto lManager = StartWithDecoderAt(lDecoder, AccessCode());
  ASSERT_EQ(mPeer.Cmd("at_silent 1")[0], "ok");
  char* lAnswer = nullptr;
  std::thread lWeb([&] { lManager->SendExpertCommand(1, "ATI13", &lAnswer); });
  ASSERT_TRUE(vtest::WaitUntil([&] { return mPeer.Cmd("at_log")[1] != "0"; }, 10000, 100));
  // A third address answers in the decoder's place, to where the request came from.
  auto lRequests = mPeer.Cmd("at_log");
  ASSERT_GE(lRequests.size(), 3u);
  const std::string lLinkAddress = lRequests[2].substr(0, lRequests[2].find(':'));
  const std::string lThird = vtest::NetnsVeth(0).mIP;
  ASSERT_EQ(mPeer.Cmd("udp_send " + lThird + " " + lLinkAddress + " 30 " + HexOf("\nOK\r\n"))[0], "ok");
  lWeb.join();
  EXPECT_STREQ(lAnswer, CDecoderBECHRONIZED::kNoAnswerCustomAT);
  free(lAnswer);
  EXPECT_TRUE(lLog.Contains("AT link: dropped a datagram from " + lThird));

  ASSERT_EQ(mPeer.Cmd("at_silent 0")[0], "ok");
  lAnswer = nullptr;
  lManager->SendExpertCommand(6, "", &lAnswer);
  EXPECT_STREQ(lAnswer, "Le decodeur redemarre ...");
  free(lAnswer);
  auto lDriver = std::dynamic_pointer_cast<rtest::TestBeChronized>(lManager->GetDriver());
  ASSERT_TRUE(lDriver);
  EXPECT_EQ(lDriver->mEvents[BeChronizedEvent_RestartAccepted].load(), 1);
}

TEST_F(NetnsDetection, CustomTextNamingADetectionIsSentAsItIs) {
  VTEST_REQUIRE_NETNS();
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("0");
  guard.Allow("libUDPBufferProcessed");
  const std::string lDecoder = vtest::NetnsVeth(1).mIP;
  auto lManager = StartWithDecoderAt(lDecoder, AccessCode());
  char* lAnswer = nullptr;
  lManager->SendExpertCommand(1, "DetectDecoderParams", &lAnswer);
  EXPECT_STREQ(lAnswer, "\nREPLY:DetectDecoderParams\r\nOK\r\n");
  free(lAnswer);
  auto lDriver = std::dynamic_pointer_cast<rtest::TestBeChronized>(lManager->GetDriver());
  ASSERT_TRUE(lDriver);
  // An unknown request is dropped with its assertions.
  ASSERT_EQ(lDriver->QueueUDPRequest("DetectDecoderParamsNow"), VELKORERR_Success);
  ASSERT_TRUE(vtest::WaitUntil([&] { return guard.Log().HasAssertion("libUDPBufferProcessed"); }, 5000));
  // No unlock request was ever broadcast.
  auto lLog = mPeer.Cmd("at_log");
  for (size_t i = 2; i < lLog.size(); i++) EXPECT_EQ(lLog[i].find(HexOf("AT@UNLOCK")), std::string::npos);
  EXPECT_EQ(DetectionText(*lManager), "0||");
}

TEST_F(NetnsBeChronized, SecondDecoderOnTheSameInterfaceLogsTheBusyPortOnce) {
  VTEST_REQUIRE_NETNS();
  vtest::LogCapture lLog;
  mHost.Set("Decoder0", "DecoderIp", "127.0.0.1");
  mHost.Set("Decoder1", "DecoderIp", "127.0.0.1");
  CDecoderManagement lFirst(&mHost, 0);
  // The link exists before its thread has bound the port: wait for the port itself to be taken,
  // or the second decoder may find it still free.
  ASSERT_TRUE(vtest::WaitUntil(
      [&] {
        auto lDriver = std::dynamic_pointer_cast<CDecoderBECHRONIZED>(lFirst.GetDriver());
        return lDriver && lDriver->HasUDPLink() && !vtest::PortFree(SOCK_DGRAM, "127.0.0.1", CDecoderBECHRONIZED::ATLocalPort);
      },
      5000));
  CDecoderManagement lSecond(&mHost, 1);
  // Reported once, although the port is probed again every second.
  ASSERT_TRUE(vtest::WaitUntil([&] { return lLog.Count("cannot be bound on 127.0.0.1") >= 1; }, 20000));
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_EQ(lLog.Count("cannot be bound on 127.0.0.1"), 1u);
  EXPECT_EQ(lLog.Count("Bind socket failed"), 0u);
  // Its requests do not wait (60 s) for a port that stays taken.
  char* lAnswer = nullptr;
  EXPECT_TRUE(vtest::EndsWithin([&] { lSecond.SendExpertCommand(1, "ATI", &lAnswer); }, 20000));
  EXPECT_STREQ(lAnswer, CDecoderBECHRONIZED::kNoAnswerCustomAT);
  free(lAnswer);
}

TEST_F(NetnsBeChronized, BeatWatchdogRecoversUnlessPassingsStillArrive) {
  VTEST_REQUIRE_NETNS();
  vtest::LogCapture lLog;
  auto lManager = ConnectLoopbackDecoder();
  auto lDriver = std::dynamic_pointer_cast<rtest::TestBeChronized>(lManager->GetDriver());
  ASSERT_TRUE(lDriver);
  // No loop ever reported: the three recoveries in turn.
  lDriver->mBeatMS = 200;
  ASSERT_TRUE(vtest::WaitUntil([&] { return lDriver->mEvents[BeChronizedEvent_Recovery3] >= 1; }, 5000));
  EXPECT_GE(lDriver->mEvents[BeChronizedEvent_Recovery1].load(), 1);
  EXPECT_GE(lDriver->mEvents[BeChronizedEvent_Recovery2].load(), 1);
  EXPECT_TRUE(lLog.Contains("Warning: no beat since 999999 ms..."));
  // Passings younger than the beat time-out: only the quiet warning (the next cycle of recoveries
  // would start one beat after the last one).
  lDriver->mBeatMS = 1500;
  int lRecoveries = lDriver->mEvents[BeChronizedEvent_Recovery1] + lDriver->mEvents[BeChronizedEvent_Recovery2] +
                    lDriver->mEvents[BeChronizedEvent_Recovery3];
  for (int i = 0; i < 12 && !lLog.Contains("so who cares ?"); i++) {
    ASSERT_EQ(mPeer.Cmd("send " + HexOf(Passing("00000333", 5000 + i)))[0], "ok");
    ASSERT_TRUE(PeerReceives("$VA"));
    mPeer.Cmd("clear");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(lDriver->mEvents[BeChronizedEvent_Recovery1] + lDriver->mEvents[BeChronizedEvent_Recovery2] +
                lDriver->mEvents[BeChronizedEvent_Recovery3],
            lRecoveries);
  EXPECT_TRUE(lLog.Contains("so who cares ?"));
}

// ---------------------------------------------------------------- a decoder with passings waiting

// A G2 decoder whose memory holds passings: on 127.0.0.1, it sends the next one as soon as the
// previous one is acknowledged, until it is told to stop.
class CBackloggedDecoder {
 public:
  CBackloggedDecoder() {
    cListener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in lAddress{};
    lAddress.sin_family = AF_INET;
    lAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t lLength = sizeof lAddress;
    if (bind(cListener, reinterpret_cast<sockaddr*>(&lAddress), sizeof lAddress) == 0 && listen(cListener, 1) == 0 &&
        getsockname(cListener, reinterpret_cast<sockaddr*>(&lAddress), &lLength) == 0)
      cPort = ntohs(lAddress.sin_port);
    cThread = std::thread([this] { Run(); });
  }
  ~CBackloggedDecoder() {
    cibQuit = true;
    cThread.join();
    close(cListener);
  }
  uint16_t Port() const { return cPort; }
  int Acknowledged() const { return ciAcknowledged; }
  int Sent() const { return ciSent; }
  // From now on nothing more goes out after the current passing.
  void Hold() { cibHold = true; }

 private:
  static std::string Name(int aK) {
    char lName[16];
    snprintf(lName, sizeof lName, "%08d", aK);
    return lName;
  }
  bool Send(int aFd, int aK) {
    const std::string lLine = Passing(Name(aK).c_str(), 1000 + static_cast<uint64_t>(aK));
    ciSent++;
    return send(aFd, lLine.data(), lLine.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(lLine.size());
  }
  void Run() {
    pollfd lWait{cListener, POLLIN, 0};
    while (!cibQuit && poll(&lWait, 1, 50) <= 0) {
    }
    if (cibQuit) return;
    int lFd = accept(cListener, nullptr, nullptr);
    if (lFd < 0) return;
    int lNext = 1;
    bool lInFlight = Send(lFd, lNext++);
    std::string lReceived;
    char lBytes[512];
    while (!cibQuit) {
      pollfd lRead{lFd, POLLIN, 0};
      if (poll(&lRead, 1, 50) <= 0) continue;
      ssize_t n = recv(lFd, lBytes, sizeof lBytes, 0);
      if (n <= 0) break;
      lReceived.append(lBytes, static_cast<size_t>(n));
      for (size_t at; (at = lReceived.find("$VA")) != std::string::npos;) {
        lReceived.erase(0, at + 3);
        if (!lInFlight) continue;
        ciAcknowledged++;
        lInFlight = !cibHold && Send(lFd, lNext++);
      }
    }
    close(lFd);
  }

  int cListener = -1;
  uint16_t cPort = 0;
  std::thread cThread;
  std::atomic<bool> cibQuit{false};
  std::atomic<bool> cibHold{false};
  std::atomic<int> ciAcknowledged{0};
  std::atomic<int> ciSent{0};
};

// What the driver did, in order: "R" for an executed AT request, the transponder of each passing.
struct SDriverJournal {
  std::mutex mMutex;
  std::vector<std::string> mEntries;
  void Add(const std::string& aEntry) {
    std::lock_guard<std::mutex> lLock(mMutex);
    mEntries.push_back(aEntry);
  }
  std::vector<std::string> All() {
    std::lock_guard<std::mutex> lLock(mMutex);
    return mEntries;
  }
};

class CJournalManagement : public CDecoderCallbackToManagement {
 public:
  explicit CJournalManagement(SDriverJournal* aJournal) : cpJournal(aJournal) {}
  IRecorderCourseManager* GetCourseManager() override { return &mCourseManager; }
  int GetState() override { return ciState; }
  void SetState(int aState) override { ciState = aState; }
  void OnDecoderData() override {}
  int ForwardDecoderCommand(CCeresCommand* aCommand, CCeresCommand** aAnswer) override {
    if (cmd_P* lPassing = dynamic_cast<cmd_P*>(aCommand)) cpJournal->Add(lPassing->GetTransponderName());
    return mCourseManager.ProcessDecoderCommand(0, DecoderType_BeChronizedG2, aCommand, aAnswer);
  }
  void UpdateDecoderIp(const char*) override {}
  rtest::FakeCourseManager mCourseManager;

 private:
  SDriverJournal* cpJournal;
  std::atomic<int> ciState{DecoderState_NotConnected};
};

class CJournalDriver : public rtest::TestBeChronized {
 public:
  CJournalDriver(CDecoderCallbackToManagement* aManagement, SDriverJournal* aJournal)
      : rtest::TestBeChronized(aManagement), cpJournal(aJournal) {}
  bool ProcessUDPRequest(CBuffer*, unsigned) override {
    cpJournal->Add("R");
    return true;
  }
  using CDecoderBECHRONIZED::QueueUDPRequest;
  using CDecoderBECHRONIZED::SetIdleStepWaitMS;

 private:
  SDriverJournal* cpJournal;
};

// The driver's steps on a thread of their own, as the decoder's management runs them. An idle step
// waits ten minutes here: a step that waited while something was there to do would stall the test.
class NetnsBeChronizedBacklog : public ::testing::Test {
 protected:
  void Start() {
    cDriver.SetIdleStepWaitMS(600000);
    ASSERT_NE(cDecoder.Port(), 0);
    cDriver.Connect("127.0.0.1", cDecoder.Port(), "127.0.0.1", 0);
    cSteps = std::thread([this] {
      while (!cibStop) {
        cDriver.Step(0, DecoderMode_Race, 0);
        ciSteps++;
      }
    });
  }
  void TearDown() override {
    if (!cSteps.joinable()) return;
    cibStop = true;
    cDriver.QueueUDPRequest("wake");  // ends the current wait
    cSteps.join();
    cDriver.Disconnect();
  }
  int Passings() {
    int n = 0;
    for (const std::string& e : cJournal.All()) n += e != "R";
    return n;
  }

  SDriverJournal cJournal;
  CJournalManagement cManagement{&cJournal};
  CJournalDriver cDriver{&cManagement, &cJournal};
  CBackloggedDecoder cDecoder;
  std::thread cSteps;
  std::atomic<bool> cibStop{false};
  std::atomic<long> ciSteps{0};
};

TEST_F(NetnsBeChronizedBacklog, PassingsThatWaitAreReadWithoutIdleSteps) {
  VTEST_REQUIRE_NETNS();
  Start();
  // Each passing goes out only once the previous one was acknowledged: every one of them found the
  // driver waiting for something to do, and woke it.
  ASSERT_TRUE(vtest::WaitUntil([&] { return cDecoder.Acknowledged() >= 60; }, 60000)) << cDecoder.Acknowledged();
  cDecoder.Hold();
  ASSERT_TRUE(vtest::WaitUntil([&] { return cDecoder.Acknowledged() == cDecoder.Sent() && Passings() == cDecoder.Sent(); },
                               20000));
  std::vector<std::string> lJournal = cJournal.All();
  for (size_t k = 0; k < lJournal.size(); k++) {
    char lName[32];
    snprintf(lName, sizeof lName, "%08zu", k + 1);
    EXPECT_EQ(lJournal[k], lName);
  }
  // Idle again: an AT request posted now ends the wait too.
  cDriver.QueueUDPRequest("probe");
  EXPECT_TRUE(vtest::WaitUntil([&] {
    std::vector<std::string> lAll = cJournal.All();
    return std::count(lAll.begin(), lAll.end(), "R") == 1;
  }, 20000));
}

TEST_F(NetnsBeChronizedBacklog, RequestsAreExecutedBetweenReadsOfABusyLink) {
  VTEST_REQUIRE_NETNS();
  Start();
  ASSERT_TRUE(vtest::WaitUntil([&] { return cDecoder.Acknowledged() >= 5; }, 60000));
  // The decoder keeps sending while three requests come one after the other.
  for (int r = 0; r < 3; r++) {
    const size_t lBefore = cJournal.All().size();
    cDriver.QueueUDPRequest("probe");
    ASSERT_TRUE(vtest::WaitUntil([&] {
      std::vector<std::string> lAll = cJournal.All();
      return std::count(lAll.begin() + static_cast<long>(lBefore), lAll.end(), "R") == 1;
    }, 20000));
  }
  const int lAfterRequests = cDecoder.Acknowledged();
  ASSERT_TRUE(vtest::WaitUntil([&] { return cDecoder.Acknowledged() >= lAfterRequests + 5; }, 60000));
  cDecoder.Hold();
  // Every request was executed between two passings of one unbroken sequence.
  std::vector<std::string> lJournal = cJournal.All();
  int lNext = 1, lRequests = 0;
  for (size_t i = 0; i < lJournal.size(); i++) {
    if (lJournal[i] == "R") {
      lRequests++;
      EXPECT_GT(i, 0u);
      EXPECT_LT(i + 1, lJournal.size());
      continue;
    }
    char lName[16];
    snprintf(lName, sizeof lName, "%08d", lNext++);
    EXPECT_EQ(lJournal[i], lName);
  }
  EXPECT_EQ(lRequests, 3);
}

}  // namespace
