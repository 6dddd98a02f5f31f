// The BeChronized G2 and G3 drivers under their decoder manager, inside a private network namespace:
// against a scripted decoder (periodic requests, clock answers, loop powers on the wire, damaged and
// silent decoders, G3 GPS passings and replays) and against the decoder simulator (AT information,
// address settings and reset of a G2; start, stop, restart, loop status and report of a G3).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "ATAccessCode.h"
#include "ATCommands.h"
#include "CBuffer.h"
#include "CDecoderBECHRONIZEDG2.h"
#include "CDecoderBECHRONIZEDG3.h"
#include "CeresCommands.h"
#include "DriverTestSupport.h"
#include "RecorderDrivers.h"
#include "RecorderTestSupport.h"
#include "VelkorNetns.h"
#include "VelkorTest.h"
#include "cmd_P.h"

namespace {

using rtest::HexOf;

G2Timing_t sG2Timing;
G3Timing_t sG3Timing;

CDecoder* ShortTimedDriver(DecoderType aType, CDecoderCallbackToManagement* aManagement) {
  if (aType == DecoderType_BeChronizedG2) return new CDecoderBECHRONIZEDG2(aManagement, sG2Timing);
  if (aType == DecoderType_BeChronizedG3) return new CDecoderBECHRONIZEDG3(aManagement, sG3Timing);
  return CreateRecorderDriver(aType, aManagement);
}

class Host : public rtest::FakeHost {
 public:
  IRecorderCourseManager* GetRecorderCourseManager() override { return &mCM; }
  dtest::CourseManager mCM;
};

std::string Text(CBuffer* aBuffer) {
  std::string lText(reinterpret_cast<const char*>(aBuffer->GetBuffer()), aBuffer->GetUsefulLength());
  return lText;
}

std::string G2Passing(const char* aTransponder, uint64_t aTimeMS) {
  return rtest::Encoded(cmd_P::NewG2(1, aTransponder, 10, 3, aTimeMS, false));
}

class NetnsDrivers : public ::testing::Test {
 protected:
  void SetUp() override {
    sG2Timing = G2Timing_t();
    sG3Timing = G3Timing_t();
    CDecoderManagement::SetDriverFactory(&ShortTimedDriver);
    ATAccessCode_Get(mCode, sizeof mCode);
  }
  void TearDown() override {
    mManager.reset();
    CDecoderManagement::SetDriverFactory(nullptr);
  }
  // A decoder of the type on a Ceres server of the scripted decoder at 127.0.0.1, connected; its AT
  // side answers on port 32.
  void ConnectScripted(DecoderType aType) {
    auto lPort = mPeer.Cmd("tcp_listen 127.0.0.1 0");
    ASSERT_EQ(lPort[0], "ok");
    ASSERT_EQ(mPeer.Cmd(std::string("at_serve 0.0.0.0 127.0.0.1 ") + mCode)[0], "ok");
    mHost.Set("Decoder0", "DecoderType", GetDecoderTypeAsString(aType));
    mHost.Set("Decoder0", "DecoderIp", "127.0.0.1");
    mHost.Set("Decoder0", "DecoderPort", lPort[1]);
    mHost.Set("Decoder0", "Mode", "race");
    mManager.reset(new CDecoderManagement(&mHost, 0));
    ASSERT_EQ(mPeer.Cmd("accept 10")[0], "ok");
    ASSERT_TRUE(vtest::WaitUntil([&] { return mManager->GetDriver() && mManager->IsConnected(); }, 10000));
  }
  bool PeerReceives(const std::string& aBytes, int aSeconds = 5) {
    return mPeer.Cmd("recv_until " + HexOf(aBytes) + " " + std::to_string(aSeconds))[0] == "ok";
  }
  std::string PeerReceived(double aSeconds) {
    auto lAnswer = mPeer.Cmd("received " + std::to_string(aSeconds));
    return lAnswer.size() > 1 ? rtest::Unhex(lAnswer[1]) : "";
  }
  void Send(const std::string& aBytes) { ASSERT_EQ(mPeer.Cmd("send " + HexOf(aBytes))[0], "ok"); }
  std::string Expert(int aCode, const std::string& aText) {
    char* lAnswer = nullptr;
    mManager->SendExpertCommand(aCode, aText.c_str(), &lAnswer);
    std::string lText = lAnswer ? lAnswer : "(none)";
    free(lAnswer);
    return lText;
  }
  std::string Informations() {
    CBuffer lOut(0);
    mManager->GetStoredDecoderInformations(&lOut);
    return Text(&lOut);
  }
  static size_t Occurrences(const std::string& aText, const std::string& aPart) {
    size_t n = 0;
    for (size_t p = aText.find(aPart); p != std::string::npos; p = aText.find(aPart, p + 1)) n++;
    return n;
  }

  char mCode[ATAccessCode_Length + 1];
  Host mHost;
  rtest::ScriptedDecoder mPeer;
  vtest::TempDir mDir;
  std::unique_ptr<CDecoderManagement> mManager;
};

TEST_F(NetnsDrivers, G2RequestsClockAndLoopPowerOnTheWire) {
  VTEST_REQUIRE_NETNS();
  vtest::LogCapture lLog;
  sG2Timing.miBeatRequestMS = 300;
  sG2Timing.miClockRequestMS = 700;
  ConnectScripted(DecoderType_BeChronizedG2);
  // Connected and idle: stopped, not "not connected".
  EXPECT_EQ(mManager->GetState(), 0);
  ASSERT_TRUE(PeerReceives("$FI"));
  ASSERT_TRUE(PeerReceives(rtest::Encoded(new cmd_S("DE", "BP", "ON"))));
  std::string lSeen = PeerReceived(1.6);
  EXPECT_GE(Occurrences(lSeen, "TE"), 3u) << lSeen;
  EXPECT_GE(Occurrences(lSeen, "$CK"), 1u) << lSeen;
  mPeer.Cmd("clear");

  // Every third clock answer gives the difference of the clocks.
  for (int i = 0; i < 3; i++) Send(rtest::Encoded(new cmd_CK(1000)));
  ASSERT_TRUE(vtest::WaitUntil([&] { return lLog.Contains("Initialized PC-Dec-Diff to"); }, 3000));
  EXPECT_EQ(mHost.mCM.All().size(), 0u);  // clock answers are the driver's own

  // A loop report: the default power 50 goes out as the one character '0' + 50.
  Send(rtest::Encoded(new cmd_B(1, "", "", 0, 40, 1, 'A', 'B', 0)));
  ASSERT_TRUE(PeerReceives("#LVb***"));
  ASSERT_TRUE(vtest::WaitUntil([&] { return mHost.mCM.Count("$O") == 1; }, 3000));
  mPeer.Cmd("clear");

  // A passing whose check value is wrong: not recorded, the decoder is told to keep it.
  std::string lDamaged = G2Passing("00012345", 3600000);
  lDamaged[lDamaged.size() - 3] = lDamaged[lDamaged.size() - 3] == '0' ? '1' : '0';
  Send(lDamaged);
  ASSERT_TRUE(PeerReceives("$NV"));
  EXPECT_EQ(mHost.mCM.Count("$P"), 0u);
  EXPECT_TRUE(lLog.Contains("with a wrong check value not recorded"));
  // Sent again intact: recorded and acknowledged.
  Send(G2Passing("00012345", 3600000));
  ASSERT_TRUE(PeerReceives("$VA"));
  EXPECT_EQ(mHost.mCM.Count("$P"), 1u);

  // Damaged, truncated and overlong lines never cost the passing that follows them.
  Send(std::string("\x01\x02garbage\r\n$P;1;0001\r\n", 22) + std::string(6000, 'Z') + "\r\n");
  Send(G2Passing("00054321", 3601000));
  ASSERT_TRUE(vtest::WaitUntil([&] { return mHost.mCM.Count("$P") == 2; }, 5000));
  EXPECT_EQ(mHost.mCM.Of("$P").back().mText, "00054321");
  EXPECT_TRUE(mManager->IsConnected());
}

TEST_F(NetnsDrivers, G2SilentDecoderRecoveriesComeInCycles) {
  VTEST_REQUIRE_NETNS();
  vtest::LogCapture lLog;
  sG2Timing.miBeatTimeoutMS = 600;
  ConnectScripted(DecoderType_BeChronizedG2);
  // No loop ever reports: the three recoveries in turn ...
  ASSERT_TRUE(vtest::WaitUntil([&] { return lLog.Contains("  Trying FIX2012 -> TCP Reconfigure"); }, 5000));
  EXPECT_TRUE(lLog.Contains("  Trying FIX2015_06 -> UDP simple Detect"));
  EXPECT_TRUE(lLog.Contains("  Trying FIX2015_03 -> Manual send of cmd_CP"));
  EXPECT_TRUE(PeerReceives("$CP"));
  // ... then a new cycle one beat later, not a recovery on every step.
  size_t lFirst = lLog.Count("  Trying FIX2012");
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  size_t lCycles = lLog.Count("  Trying FIX2012") - lFirst;
  EXPECT_GE(lCycles, 1u);
  EXPECT_LE(lCycles, 5u);
  // The third recovery asks the decoder for its TCP port, on its AT side.
  auto lAT = mPeer.Cmd("at_log");
  ASSERT_EQ(lAT[0], "ok");
  bool lPortAsked = false;
  for (const std::string& lEntry : lAT) lPortAsked = lPortAsked || lEntry.find(HexOf("AT@L")) != std::string::npos;
  EXPECT_TRUE(lPortAsked);
  // A loop report ends the silence: no more recoveries.
  Send(rtest::Encoded(new cmd_B(1, "", "", 0, 40, 1, 'A', 'B', 0)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  size_t lAfter = lLog.Count("  Trying FIX");
  for (int i = 0; i < 4; i++) {
    Send(rtest::Encoded(new cmd_B(1, "", "", 0, 40, 1, 'A', 'B', 0)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(lLog.Count("  Trying FIX"), lAfter);
}

TEST_F(NetnsDrivers, G2AddressSettingsWriteRegistersAndCommit) {
  VTEST_REQUIRE_NETNS();
  ConnectScripted(DecoderType_BeChronizedG2);
  // The information request of the opened AT link: each answer's custom text up to its CR.
  ASSERT_TRUE(vtest::WaitUntil([&] { return Informations().find("|REPLY:ATI|") != std::string::npos; }, 10000))
      << Informations();
  EXPECT_EQ(Informations().rfind("G2|0||REPLY:ATI13|REPLY:ATI9|REPLY:ATI|", 0), 0u) << Informations();
  mPeer.Cmd("at_log");
  EXPECT_EQ(Expert(8, "192.168.1.5"),
            "IP reglee. N'oubliez pas de redemarrer le decodeur pour que les parametres soient pris en compte");
  auto lLog = mPeer.Cmd("at_log");
  CAT_Register lRegister("@IP", "192.168.001.005");
  CAT_W lCommit;
  CBuffer* lRegisterBytes = lRegister.Encode();
  CBuffer* lCommitBytes = lCommit.Encode();
  std::string lJoined;
  for (const std::string& w : lLog) lJoined += w + " ";
  EXPECT_NE(lJoined.find(HexOf(Text(lRegisterBytes))), std::string::npos) << lJoined;
  EXPECT_NE(lJoined.find(HexOf(Text(lCommitBytes))), std::string::npos) << lJoined;
  delete lRegisterBytes;
  delete lCommitBytes;
  // A silent decoder: the no-answer texts.
  ASSERT_EQ(mPeer.Cmd("at_silent 1")[0], "ok");
  EXPECT_EQ(Expert(9, "255.255.0.0"), "Le decodeur n'a pas repondu a la requette de reglage de masque sous reseau");
  EXPECT_EQ(Expert(6, ""), "Le decodeur n'a pas repondu a la requette de redemarrage (ou il a redemarre tres vite).");
}

TEST_F(NetnsDrivers, G3GPSPassingsAndReplays) {
  VTEST_REQUIRE_NETNS();
  sG3Timing.miGPSRequestMS = 300;
  ConnectScripted(DecoderType_BeChronizedG3);
  std::string lGPS = rtest::Encoded(new cmd_O("DE", "GPS", "", "", ""));
  std::string lSeen = PeerReceived(1.2);
  EXPECT_GE(Occurrences(lSeen, lGPS), 2u) << lSeen;
  EXPECT_LE(Occurrences(lSeen, lGPS), 5u) << lSeen;
  mPeer.Cmd("clear");

  auto Passing = [](uint32_t aCounter, const char* aTransponder, const char* aTime) {
    return rtest::Encoded(cmd_P::NewG3(aCounter, 1, aTransponder, 70, 3, "220501", "3", aTime, 3600000 + aCounter, 9));
  };
  Send(Passing(1, "00000011", "160000000") + Passing(2, "00000012", "160001000"));
  ASSERT_TRUE(vtest::WaitUntil([&] { return mHost.mCM.Count("$P") == 2; }, 5000));
  // The operator replays the decoder's memory: the passings come again, older than the last one seen.
  EXPECT_EQ(Expert(7, "all|||"), "OK");
  ASSERT_TRUE(PeerReceives(rtest::Encoded(new cmd_O("DE", "RAD", "", "", ""))));
  EXPECT_EQ(Expert(7, "timerange|220501|155959|160001"), "OK");
  ASSERT_TRUE(PeerReceives(rtest::Encoded(new cmd_O("DE", "RAT", "220501", "155959", "160001"))));
  Send(Passing(1, "00000011", "160000000") + Passing(3, "00000013", "160002000"));
  ASSERT_TRUE(vtest::WaitUntil([&] { return mHost.mCM.Count("$P") == 4; }, 5000));
  std::vector<dtest::Recorded> lPassings = mHost.mCM.Of("$P");
  EXPECT_EQ(lPassings[0].mGPS, "220501_160000000");
  EXPECT_EQ(lPassings[0].mLoop, "01");
  std::vector<bool> lReplays;
  for (const auto& p : lPassings) lReplays.push_back(p.mReplay);
  EXPECT_EQ(lReplays, (std::vector<bool>{false, false, true, false}));
  // G3 passings are never acknowledged, also not with "$NV".
  std::string lAfter = PeerReceived(0.5);
  EXPECT_EQ(lAfter.find("$VA"), std::string::npos);
  EXPECT_EQ(lAfter.find("$NV"), std::string::npos);
}

TEST_F(NetnsDrivers, G2AgainstTheSimulatorInformationsAddressesAndReset) {
  VTEST_REQUIRE_NETNS();
  ASSERT_TRUE(rtest::QuilletChild::Available());
  const std::string lAddress = rtest::FirstInterfaceAddress();
  ASSERT_FALSE(lAddress.empty());
  rtest::QuilletChild lQuillet({"--G2"}, mDir.Path());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  mHost.Set("Decoder0", "DecoderIp", lAddress);
  mHost.Set("Decoder0", "DecoderPort", "4001");
  mManager.reset(new CDecoderManagement(&mHost, 0));
  ASSERT_TRUE(vtest::WaitUntil([&] { return mManager->GetDriver() && mManager->IsConnected(); }, 15000));
  // The information request runs when the AT link opens (asked again, in case the simulator's UDP side
  // came up after it).
  std::string lInfo;
  ASSERT_TRUE(vtest::WaitUntil(
      [&] {
        lInfo = Informations();
        if (lInfo.find("SOFT0489") != std::string::npos) return true;
        if (lInfo.rfind("G2|0|", 0) == 0) Expert(5, "");
        return false;
      },
      20000, 1000))
      << lInfo;
  EXPECT_EQ(lInfo.rfind("G2|0||SOFT0489|", 0), 0u) << lInfo;
  EXPECT_NE(lInfo.find("|Tondrel Quillet|" + lAddress + "|"), std::string::npos) << lInfo;
  EXPECT_EQ(lInfo.substr(lInfo.size() - 14), "|048013605572|") << lInfo;

  const std::string lSaved = "N'oubliez pas de redemarrer le decodeur pour que les parametres soient pris en compte";
  EXPECT_EQ(Expert(8, "192.168.1.5"), "IP reglee. " + lSaved);
  EXPECT_EQ(Expert(9, "255.255.255.0"), "Masque sous reseau regle. " + lSaved);
  EXPECT_EQ(Expert(10, "192.168.1.1"), "Gateway reglee. " + lSaved);
  // A malformed address never reaches the decoder.
  EXPECT_EQ(Expert(8, "192.168.1"), "Erreur. IP non reglee.");
  EXPECT_EQ(Expert(10, ""), "Erreur. Gateway non reglee.");
  // Reset: accepted, and the stored information is forgotten.
  EXPECT_EQ(Expert(6, ""), "Le decodeur redemarre ...");
  EXPECT_EQ(Informations().rfind("G2|0||||||", 0), 0u) << Informations();
}

TEST_F(NetnsDrivers, G3AgainstTheSimulatorStartStopAndReport) {
  VTEST_REQUIRE_NETNS();
  ASSERT_TRUE(rtest::QuilletChild::Available());
  const std::string lAddress = rtest::FirstInterfaceAddress();
  setenv("QUILLET_TEST_STATUS_TICKS", "3", 1);
  rtest::QuilletChild lQuillet({"--G3"}, mDir.Path());
  unsetenv("QUILLET_TEST_STATUS_TICKS");
  mHost.Set("Decoder0", "DecoderType", "G3");
  mHost.Set("Decoder0", "DecoderIp", lAddress);
  mHost.Set("Decoder0", "DecoderPort", "4001");
  mManager.reset(new CDecoderManagement(&mHost, 0));
  ASSERT_TRUE(vtest::WaitUntil([&] { return mManager->GetDriver() && mManager->IsConnected(); }, 15000));
  dtest::CourseManager& lCM = mHost.mCM;
  // The loop status and the settings report.
  ASSERT_TRUE(vtest::WaitUntil([&] { return Informations() == "G3|QuilletG3_123456|11.89|8.52\n"; }, 10000))
      << Informations();
  CBuffer lOut(0);
  mManager->GetStoredLoopStatuses(&lOut);
  EXPECT_EQ(Text(&lOut).rfind("1|G3|11|Il y a ", 0), 0u) << Text(&lOut);
  ASSERT_TRUE(vtest::WaitUntil([&] { return lCM.Count("$O") >= 1; }, 5000));
  EXPECT_EQ(lCM.Of("$O")[0].mText, "11/50");

  EXPECT_EQ(mManager->Start(true), 1);
  ASSERT_EQ(mManager->Start(false), 0);
  ASSERT_TRUE(vtest::WaitUntil([&] { return lCM.Count("$T") == 1; }, 5000));
  EXPECT_EQ(lCM.Of("$T")[0].mText.rfind("START;123456;", 0), 0u);
  EXPECT_EQ(mManager->GetState(), 1);
  ASSERT_EQ(mManager->Start(false), 0);
  ASSERT_TRUE(vtest::WaitUntil([&] { return lCM.Count("$T") == 2; }, 5000));
  EXPECT_EQ(lCM.Of("$T")[1].mText.rfind("STARTED;123456;", 0), 0u);
  ASSERT_EQ(mManager->Stop(false), 0);
  ASSERT_TRUE(vtest::WaitUntil([&] { return lCM.Count("$T") == 3; }, 5000));
  EXPECT_EQ(lCM.Of("$T")[2].mText.rfind("STOP;654321;", 0), 0u);
  EXPECT_EQ(mManager->GetState(), 0);
}

}  // namespace
