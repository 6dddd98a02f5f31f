// The Chronelec driver under its decoder manager against a scripted CE decoder (UDP, inside a private
// network namespace, since the driver binds the fixed local port 2009): status polls, passings with
// their acknowledgements, the duplicate window, refused passings recorded once repeated, validation
// requests, start and stop messages, and damaged datagrams that never cost a later passing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "CBuffer.h"
#include "CECommands.h"
#include "DriverTestSupport.h"
#include "RecorderDrivers.h"
#include "RecorderTestSupport.h"
#include "VelkorNetns.h"
#include "VelkorTest.h"

namespace {

const uint16_t kLocalBindPort = 2009;

std::string Bytes(CCECommand* aCommand) {
  CBuffer* lBuffer = aCommand->Encode();
  std::string lText(reinterpret_cast<const char*>(lBuffer->GetBuffer()), lBuffer->GetUsefulLength());
  delete lBuffer;
  delete aCommand;
  return lText;
}

// A Chronelec decoder played by the test: one UDP socket on 127.0.0.1.
class CEPeer {
 public:
  CEPeer() {
    cSocket = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in lAddress{};
    lAddress.sin_family = AF_INET;
    lAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(cSocket, reinterpret_cast<sockaddr*>(&lAddress), sizeof lAddress);
    socklen_t lLength = sizeof lAddress;
    getsockname(cSocket, reinterpret_cast<sockaddr*>(&lAddress), &lLength);
    mPort = ntohs(lAddress.sin_port);
  }
  ~CEPeer() { close(cSocket); }
  void Send(const std::string& aBytes) {
    sockaddr_in lTo{};
    lTo.sin_family = AF_INET;
    lTo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    lTo.sin_port = htons(kLocalBindPort);
    sendto(cSocket, aBytes.data(), aBytes.size(), 0, reinterpret_cast<sockaddr*>(&lTo), sizeof lTo);
  }
  // Waits for a datagram equal to aBytes; the others are counted by content.
  bool WaitFor(const std::string& aBytes, int aMs) {
    auto lEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(aMs);
    while (std::chrono::steady_clock::now() < lEnd) {
      pollfd p{cSocket, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char lData[2048];
      ssize_t n = recv(cSocket, lData, sizeof lData, 0);
      if (n <= 0) continue;
      std::string lGot(lData, static_cast<size_t>(n));
      mSeen[lGot]++;
      if (lGot == aBytes) return true;
    }
    return false;
  }
  // Drains what arrived and returns how often aBytes came.
  int Count(const std::string& aBytes, int aMs) {
    WaitFor("\x01never", aMs);
    int n = mSeen[aBytes];
    mSeen.clear();
    return n;
  }
  uint16_t mPort = 0;
  std::map<std::string, int> mSeen;

 private:
  int cSocket = -1;
};

class Host : public rtest::FakeHost {
 public:
  IRecorderCourseManager* GetRecorderCourseManager() override { return &mCM; }
  dtest::CourseManager mCM;
};

class NetnsChronelec : public ::testing::TestWithParam<DecoderType> {
 protected:
  void SetUp() override {
    CDecoderManagement::SetDriverFactory(&CreateRecorderDriver);
    mVariant = GetParam();
    mHost.Set("Decoder0", "DecoderType", GetDecoderTypeAsString(mVariant));
    mHost.Set("Decoder0", "DecoderIp", "127.0.0.1");
    mHost.Set("Decoder0", "DecoderPort", std::to_string(mPeer.mPort));
    mHost.Set("Decoder0", "LocalBindPort", std::to_string(kLocalBindPort));
    mHost.Set("Decoder0", "Mode", "race");
    mManager.reset(new CDecoderManagement(&mHost, 0));
    // The link announces itself with a status request.
    ASSERT_TRUE(mPeer.WaitFor(Bytes(new CCE_StatusDecoder(mVariant)), 5000));
  }
  void TearDown() override {
    mManager.reset();
    CDecoderManagement::SetDriverFactory(nullptr);
  }
  std::string Passing(uint32_t aTransponder, const char* aLoop, uint32_t aSeconds, uint32_t aMs = 0) {
    CCE_PassingRecord* lRecord = new CCE_PassingRecord(mVariant);
    lRecord->SetLoopID(aLoop);
    lRecord->SetTransponder(aTransponder);
    lRecord->SetHours(aSeconds / 3600);
    lRecord->SetMinutes(aSeconds / 60 % 60);
    lRecord->SetSeconds(aSeconds % 60);
    lRecord->SetMilliseconds(aMs);
    lRecord->SetHits(12);
    if (mVariant == DecoderType_Chronelec2009) {
      lRecord->SetQuality(80);
      lRecord->SetBattery(3);
    }
    return Bytes(lRecord);
  }
  std::string Ack() { return Bytes(new CCE_ACK(mVariant)); }
  std::string RepeatLast() { return Bytes(new CCE_RepeatLastPassing(mVariant)); }
  std::string Message(const char* aName, const char* aValue) {
    CCE_Message* lMessage = new CCE_Message(mVariant);
    lMessage->SetName(aName);
    lMessage->SetValue(aValue);
    return Bytes(lMessage);
  }
  std::string Status(uint32_t aSeconds) {
    CCE_StatusRecord* lStatus = new CCE_StatusRecord();
    lStatus->SetHours(aSeconds / 3600);
    lStatus->SetMinutes(aSeconds / 60 % 60);
    lStatus->SetSeconds(aSeconds % 60);
    lStatus->SetStaValue(28);
    lStatus->SetPitValue(29);
    lStatus->SetStaPower(5);
    lStatus->SetPitPower(6);
    return Bytes(lStatus);
  }
  // Sends a passing and tells whether it was acknowledged.
  bool Acknowledged(const std::string& aPassing, int aMs = 2000) {
    mPeer.Send(aPassing);
    return mPeer.WaitFor(Ack(), aMs);
  }
  dtest::CourseManager& CM() { return mHost.mCM; }

  DecoderType mVariant = DecoderType_Chronelec2009;
  Host mHost;
  CEPeer mPeer;
  std::unique_ptr<CDecoderManagement> mManager;
};

const uint32_t k10h = 36000;

TEST_P(NetnsChronelec, DuplicateWindowAndSecondAntenna) {
  VTEST_REQUIRE_NETNS();
  const char* lLoop = mVariant == DecoderType_Chronelec2009 ? "STA" : "A01";
  const std::string lLoopText = mVariant == DecoderType_Chronelec2009 ? "STA" : "1/A01";
  ASSERT_TRUE(Acknowledged(Passing(101, lLoop, k10h)));
  ASSERT_EQ(CM().Count("$P"), 1u);
  EXPECT_EQ(CM().Of("$P")[0].mText, "00000101");
  EXPECT_EQ(CM().Of("$P")[0].mLoop, lLoopText);
  EXPECT_EQ(CM().Of("$P")[0].mTimeMS, k10h * 1000ull);
  EXPECT_EQ(mManager->GetState(), 1);
  // Same loop 4 s later: acknowledged, not recorded; and also when it carries an earlier time.
  ASSERT_TRUE(Acknowledged(Passing(101, lLoop, k10h + 4)));
  ASSERT_TRUE(Acknowledged(Passing(101, lLoop, k10h - 4)));
  EXPECT_EQ(CM().Count("$P"), 1u);
  // 12 s later: a new lap.
  ASSERT_TRUE(Acknowledged(Passing(101, lLoop, k10h + 12)));
  ASSERT_EQ(CM().Count("$P"), 2u);
  EXPECT_EQ(CM().Of("$P")[1].mTimeMS, (k10h + 12) * 1000ull);
  // Another antenna 300 ms later: recorded with the time of the first.
  const char* lOther = mVariant == DecoderType_Chronelec2009 ? "PIT" : "A02";
  ASSERT_TRUE(Acknowledged(Passing(101, lOther, k10h + 12, 300)));
  ASSERT_EQ(CM().Count("$P"), 3u);
  EXPECT_EQ(CM().Of("$P")[2].mLoop, mVariant == DecoderType_Chronelec2009 ? "PIT" : "1/A02");
  EXPECT_EQ(CM().Of("$P")[2].mTimeMS, (k10h + 12) * 1000ull);
  // A passing near the start of the day and one just before: far apart, both recorded.
  ASSERT_TRUE(Acknowledged(Passing(202, lLoop, 1)));
  ASSERT_TRUE(Acknowledged(Passing(202, lLoop, 86399)));
  EXPECT_EQ(CM().Count("$P"), 5u);
}

TEST_P(NetnsChronelec, RefusedPassingIsRecordedWhenRepeated) {
  VTEST_REQUIRE_NETNS();
  const char* lLoop = mVariant == DecoderType_Chronelec2009 ? "STA" : "A01";
  CM().mRaceSelected = false;
  EXPECT_FALSE(Acknowledged(Passing(303, lLoop, k10h), 1000));
  // The queue is full: not acknowledged either.
  CM().mRaceSelected = true;
  CM().mQueueFull = true;
  EXPECT_FALSE(Acknowledged(Passing(303, lLoop, k10h), 1000));
  EXPECT_EQ(CM().Count("$P"), 0u);
  // The decoder sends it again once the race is selected and the queue has room.
  CM().mQueueFull = false;
  ASSERT_TRUE(Acknowledged(Passing(303, lLoop, k10h)));
  EXPECT_EQ(CM().Count("$P"), 1u);
  // From now on it is a duplicate.
  ASSERT_TRUE(Acknowledged(Passing(303, lLoop, k10h + 1)));
  EXPECT_EQ(CM().Count("$P"), 1u);
}

TEST_P(NetnsChronelec, DamagedDatagramsNeverCostALaterPassing) {
  VTEST_REQUIRE_NETNS();
  vtest::LogCapture lLog;
  const char* lLoop = mVariant == DecoderType_Chronelec2009 ? "STA" : "A01";
  std::string lGood = Passing(404, lLoop, k10h);
  // Truncated: the first bytes of a passing, then a whole one in the next datagram.
  mPeer.Send(lGood.substr(0, lGood.size() / 2));
  std::string lNext = Passing(405, lLoop, k10h);
  ASSERT_TRUE(Acknowledged(lNext));
  ASSERT_EQ(CM().Count("$P"), 1u);
  EXPECT_EQ(CM().Of("$P")[0].mText, "00000405");
  EXPECT_TRUE(lLog.Contains("hold no complete command; dropped"));
  // Garbage, an overlong datagram, and a passing glued behind garbage.
  mPeer.Send(std::string("\x00\xff\x13garbage\r\n", 12));
  mPeer.Send(std::string(900, '$') + std::string(500, '\xAA'));
  ASSERT_TRUE(Acknowledged(std::string("zz") + Passing(406, lLoop, k10h)));
  // Beyond the largest datagram the link takes, the transport drops its socket for a second; the
  // decoder repeats its unacknowledged passing until it is taken.
  mPeer.Send(std::string(2000, 'P'));
  bool lTaken = false;
  for (int i = 0; i < 10 && !lTaken; i++) lTaken = Acknowledged(Passing(407, lLoop, k10h), 500);
  ASSERT_TRUE(lTaken);
  std::vector<std::string> lNames;
  for (const auto& r : CM().Of("$P")) lNames.push_back(r.mText);
  EXPECT_EQ(lNames, (std::vector<std::string>{"00000405", "00000406", "00000407"}));
  if (mVariant == DecoderType_Chronelec2009) {
    // A passing whose check sum is wrong: not recorded, not acknowledged; sent again intact, recorded.
    std::string lDamaged = Passing(408, lLoop, k10h);
    size_t lDigit = lDamaged.find("408");
    ASSERT_NE(lDigit, std::string::npos);
    lDamaged[lDigit] = '5';
    size_t lBefore = CM().Count("$P");
    EXPECT_FALSE(Acknowledged(lDamaged, 1000));
    EXPECT_EQ(CM().Count("$P"), lBefore);
    EXPECT_TRUE(lLog.Contains("with a wrong check sum not recorded"));
    ASSERT_TRUE(Acknowledged(Passing(408, lLoop, k10h)));
    EXPECT_EQ(CM().Count("$P"), lBefore + 1);
  }
}

TEST_P(NetnsChronelec, ValidationRequestAndStartStopMessages) {
  VTEST_REQUIRE_NETNS();
  if (mVariant == DecoderType_Chronelec2009) {
    // A NACK becomes a validation request; the answer "$NV" goes back as repeat-last-passing.
    mPeer.Send(Bytes(new CCE_NACK()));
    ASSERT_TRUE(mPeer.WaitFor(RepeatLast(), 2000));
    EXPECT_EQ(CM().mValidations.load(), 1);
    mPeer.Send(Message("DEPART", "DONTCARE"));
    ASSERT_TRUE(vtest::WaitUntil([&] { return CM().Count("$M") == 1; }, 3000));
    EXPECT_EQ(mManager->GetState(), 1);
    mPeer.Send(Message("STOP", "DONTCARE"));
    ASSERT_TRUE(vtest::WaitUntil([&] { return CM().Count("$M") == 2; }, 3000));
    EXPECT_EQ(mManager->GetState(), 0);
  } else {
    // "ETAT" while not connected only sets the state; once stopped, a running report is a start.
    mPeer.Send(Message("ETAT", "00-S0-PX-CX-T"));
    ASSERT_TRUE(vtest::WaitUntil([&] { return mManager->GetState() == 0; }, 3000));
    EXPECT_EQ(CM().Count("$M"), 0u);
    mPeer.Send(Message("ETAT", "00-S1-PX-CX-T"));
    ASSERT_TRUE(vtest::WaitUntil([&] { return CM().Count("$M") == 1; }, 3000));
    EXPECT_EQ(mManager->GetState(), 1);
    mPeer.Send(Message("ETAT", "04-01-00-00-T:00.00.00"));  // not a state report
    mPeer.Send(Message("ETAT", "00-S0-PX-CX-T"));
    ASSERT_TRUE(vtest::WaitUntil([&] { return CM().Count("$M") == 2; }, 3000));
    EXPECT_EQ(mManager->GetState(), 0);
  }
  std::vector<std::string> lTexts;
  for (const auto& r : CM().Of("$M")) lTexts.push_back(r.mText);
  EXPECT_EQ(lTexts, (std::vector<std::string>{"START", "STOP"}));
  // After a stop the duplicate list is empty: the same passing again is recorded.
  const char* lLoop = mVariant == DecoderType_Chronelec2009 ? "STA" : "A01";
  ASSERT_TRUE(Acknowledged(Passing(505, lLoop, k10h)));
  mPeer.Send(mVariant == DecoderType_Chronelec2009 ? Message("STOP", "DONTCARE") : Message("ETAT", "00-S0-PX-CX-T"));
  ASSERT_TRUE(vtest::WaitUntil([&] { return mManager->GetState() == 0; }, 3000));
  ASSERT_TRUE(Acknowledged(Passing(505, lLoop, k10h)));
  EXPECT_EQ(CM().Count("$P"), 2u);
}

INSTANTIATE_TEST_SUITE_P(Variants, NetnsChronelec,
                         ::testing::Values(DecoderType_Chronelec2009, DecoderType_ChronelecRFID2023),
                         [](const ::testing::TestParamInfo<DecoderType>& aInfo) {
                           return std::string(GetDecoderTypeAsString(aInfo.param));
                         });

class NetnsChronelecStatus : public NetnsChronelec {};

TEST_P(NetnsChronelecStatus, StatusRecordsDriveTheState) {
  VTEST_REQUIRE_NETNS();
  mPeer.Send(Status(k10h));
  ASSERT_TRUE(vtest::WaitUntil([&] { return mManager->GetState() == 1; }, 3000));
  EXPECT_TRUE(mManager->IsConnected());
  EXPECT_EQ(mManager->GetLoopPower(0), 5);
  EXPECT_EQ(mManager->GetLoopPower(1), 6);
  EXPECT_EQ(mManager->GetLoopPower(2), 0);
  CBuffer lOut(0);
  mManager->GetStoredLoopStatuses(&lOut);
  std::string lText(reinterpret_cast<const char*>(lOut.GetBuffer()), lOut.GetUsefulLength());
  EXPECT_EQ(lText.rfind("2|CHRONELEC2009|0|Il y a ", 0), 0u) << lText;
  EXPECT_NE(lText.find("|STA|5|28|CHRONELEC2009|1|Il y a "), std::string::npos) << lText;
  EXPECT_EQ(lText.substr(lText.size() - 10), "|PIT|6|29|") << lText;
  // Zero clocks in a row stop it; a running clock in between starts the count again.
  mPeer.Send(Status(0));
  mPeer.Send(Status(0));
  mPeer.Send(Status(k10h));
  mPeer.Send(Status(0));
  mPeer.Send(Status(0));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(mManager->GetState(), 1);
  mPeer.Send(Status(0));
  ASSERT_TRUE(vtest::WaitUntil([&] { return mManager->GetState() == 0; }, 3000));
  // Silence: after 4 s the decoder is not connected and its loops show no age.
  ASSERT_TRUE(vtest::WaitUntil([&] { return mManager->GetState() == -1; }, 8000));
  EXPECT_FALSE(mManager->IsConnected());
  CBuffer lLater(0);
  mManager->GetStoredLoopStatuses(&lLater);
  std::string lLaterText(reinterpret_cast<const char*>(lLater.GetBuffer()), lLater.GetUsefulLength());
  EXPECT_EQ(lLaterText.rfind("2|CHRONELEC2009|0|-|STA|", 0), 0u) << lLaterText;
}

INSTANTIATE_TEST_SUITE_P(Variant2009, NetnsChronelecStatus, ::testing::Values(DecoderType_Chronelec2009),
                         [](const ::testing::TestParamInfo<DecoderType>&) { return std::string("CHRONELEC2009"); });

}  // namespace
