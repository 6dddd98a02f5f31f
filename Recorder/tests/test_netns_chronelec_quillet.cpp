// The Chronelec driver against the decoder simulator playing either Chronelec variant: status polls
// answered, start and stop through the decoder's messages, passings recorded and acknowledged. The
// simulator listens on port 2008 of the PC's first interface, which is also the Recorder's default
// local port: the Recorder binds 2009 here.
#include <gtest/gtest.h>

#include "CBuffer.h"
#include "DriverTestSupport.h"
#include "RecorderDrivers.h"
#include "RecorderTestSupport.h"
#include "VelkorNetns.h"
#include "VelkorTest.h"

namespace {

class Host : public rtest::FakeHost {
 public:
  IRecorderCourseManager* GetRecorderCourseManager() override { return &mCM; }
  dtest::CourseManager mCM;
};

class NetnsChronelecQuillet : public ::testing::TestWithParam<DecoderType> {
 protected:
  void SetUp() override { CDecoderManagement::SetDriverFactory(&CreateRecorderDriver); }
  void TearDown() override { CDecoderManagement::SetDriverFactory(nullptr); }
  Host mHost;
  vtest::TempDir mDir;
};

TEST_P(NetnsChronelecQuillet, StartPassingsAndStop) {
  VTEST_REQUIRE_NETNS();
  ASSERT_TRUE(rtest::QuilletChild::Available());
  const DecoderType lVariant = GetParam();
  const std::string lAddress = rtest::FirstInterfaceAddress();
  ASSERT_FALSE(lAddress.empty());
  rtest::QuilletChild lQuillet({std::string("--") + GetDecoderTypeAsString(lVariant)}, mDir.Path());
  mHost.Set("Decoder0", "DecoderType", GetDecoderTypeAsString(lVariant));
  mHost.Set("Decoder0", "DecoderIp", lAddress);
  mHost.Set("Decoder0", "DecoderPort", "2008");
  mHost.Set("Decoder0", "LocalBindPort", "2009");
  std::unique_ptr<CDecoderManagement> lManager(new CDecoderManagement(&mHost, 0));
  dtest::CourseManager& lCM = mHost.mCM;

  // The status polls keep the decoder connected.
  ASSERT_TRUE(vtest::WaitUntil([&] { return lManager->GetDriver() && lManager->IsConnected(); }, 15000));
  if (lVariant == DecoderType_Chronelec2009) {
    EXPECT_EQ(lManager->GetLoopPower(0), 5);
    EXPECT_EQ(lManager->GetLoopPower(1), 6);
    CBuffer lOut(0);
    lManager->GetStoredLoopStatuses(&lOut);
    std::string lText(reinterpret_cast<const char*>(lOut.GetBuffer()), lOut.GetUsefulLength());
    EXPECT_EQ(lText.rfind("2|CHRONELEC2009|0|Il y a ", 0), 0u) << lText;
  }

  ASSERT_EQ(lManager->Start(false), 0);
  if (lVariant == DecoderType_Chronelec2009) {
    // "DEPART" answers the start. (The simulated RFID decoder sends passings from its own start, which
    // already make the state 1: its running state report then records no start.)
    ASSERT_TRUE(vtest::WaitUntil([&] { return lCM.Count("$M") >= 1; }, 10000));
    EXPECT_EQ(lCM.Of("$M")[0].mText, "START");
  }
  ASSERT_TRUE(vtest::WaitUntil([&] { return lCM.Count("$P") >= 2; }, 20000));
  EXPECT_EQ(lManager->GetState(), 1);
  // Acknowledged passings are not sent again: every recorded one is a different transponder or time.
  std::vector<dtest::Recorded> lPassings = lCM.Of("$P");
  for (size_t i = 1; i < lPassings.size(); i++)
    EXPECT_FALSE(lPassings[i].mText == lPassings[i - 1].mText && lPassings[i].mTimeMS == lPassings[i - 1].mTimeMS);
  EXPECT_EQ(lPassings[0].mText.size(), 8u);

  // The state can be 0 before the stop's message is recorded: wait for the message itself.
  const auto lMessagesBefore = lCM.Count("$M");
  ASSERT_EQ(lManager->Stop(false), 0);
  ASSERT_TRUE(
      vtest::WaitUntil([&] { return lManager->GetState() == 0 && lCM.Count("$M") > lMessagesBefore; }, 10000));
  EXPECT_EQ(lCM.Of("$M").back().mText, "STOP");
  EXPECT_EQ(lManager->Start(true), 1);
}

INSTANTIATE_TEST_SUITE_P(Variants, NetnsChronelecQuillet,
                         ::testing::Values(DecoderType_Chronelec2009, DecoderType_ChronelecRFID2023),
                         [](const ::testing::TestParamInfo<DecoderType>& aInfo) {
                           return std::string(GetDecoderTypeAsString(aInfo.param));
                         });

}  // namespace
