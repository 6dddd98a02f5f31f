// A BeChronized driver against the decoder simulator playing a G2 decoder: passings recorded and
// acknowledged once started, detection with the right and a wrong access code, and the link back
// after the simulator was restarted.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "ATAccessCode.h"
#include "RecorderTestSupport.h"
#include "VelkorNetns.h"
#include "VelkorTest.h"

namespace {

class NetnsQuilletLink : public ::testing::Test {
 protected:
  void SetUp() override {
    CDecoderManagement::SetDriverFactory(&rtest::MakeTestDriver);
    ATAccessCode_Get(mCode, sizeof mCode);
  }
  void TearDown() override {
    CDecoderManagement::SetDriverFactory(nullptr);
    ATAccessCode_Set(mCode);
  }
  std::unique_ptr<CDecoderManagement> Manager(const std::string& aAddress) {
    mHost.Set("Decoder0", "DecoderIp", aAddress);
    mHost.Set("Decoder0", "DecoderPort", "4001");
    return std::unique_ptr<CDecoderManagement>(new CDecoderManagement(&mHost, 0));
  }
  // Starts the decoder until passings come (a start sent on a connection that the simulator drops
  // while it settles is lost, as with a real decoder).
  bool StartUntilPassings(CDecoderManagement& aManager, size_t aAtLeast) {
    rtest::FakeCourseManager& lCM = mHost.mCourseManager;
    for (int lTry = 0; lTry < 5; lTry++) {
      if (!vtest::WaitUntil([&] { return aManager.Start(false) == 0; }, 5000)) continue;
      if (vtest::WaitUntil([&] { return lCM.Count("$P") >= aAtLeast; }, 4000)) return true;
    }
    return false;
  }
  std::string Detect(CDecoderManagement& aManager) {
    aManager.SendExpertCommand(3, "", nullptr);
    std::string lText;
    vtest::WaitUntil(
        [&] {
          char* lAnswer = nullptr;
          aManager.SendExpertCommand(4, "", &lAnswer);
          lText = lAnswer ? lAnswer : "";
          free(lAnswer);
          return lText != "0||" && lText != "1||";
        },
        15000, 100);
    return lText;
  }
  rtest::FakeHost mHost;
  vtest::TempDir mDir;
  char mCode[ATAccessCode_Length + 1];
};

TEST_F(NetnsQuilletLink, PassingsFlowAndTheLinkComesBackAfterARestart) {
  VTEST_REQUIRE_NETNS();
  ASSERT_TRUE(rtest::QuilletChild::Available());
  const std::string lAddress = rtest::FirstInterfaceAddress();
  ASSERT_FALSE(lAddress.empty());
  rtest::FakeCourseManager& lCM = mHost.mCourseManager;
  std::unique_ptr<rtest::QuilletChild> lQuillet(new rtest::QuilletChild({"--G2"}, mDir.Path()));
  auto lManager = Manager(lAddress);
  ASSERT_TRUE(vtest::WaitUntil([&] { return lManager->GetDriver() && lManager->IsConnected(); }, 15000));
  ASSERT_TRUE(StartUntilPassings(*lManager, 2));
  EXPECT_EQ(lManager->GetState(), 1);

  // The simulator goes away and comes back: the link follows and passings flow again.
  lQuillet.reset();
  ASSERT_TRUE(vtest::WaitUntil([&] { return !lManager->IsConnected(); }, 10000));
  EXPECT_EQ(lManager->GetState(), -1);
  lQuillet.reset(new rtest::QuilletChild({"--G2"}, mDir.Path()));
  ASSERT_TRUE(vtest::WaitUntil([&] { return lManager->IsConnected(); }, 15000));
  size_t lBefore = lCM.Count("$P");
  EXPECT_TRUE(StartUntilPassings(*lManager, lBefore + 2));
}

TEST_F(NetnsQuilletLink, DetectionWithTheRightAndAWrongAccessCode) {
  VTEST_REQUIRE_NETNS();
  ASSERT_TRUE(rtest::QuilletChild::Available());
  const std::string lAddress = rtest::FirstInterfaceAddress();
  rtest::QuilletChild lQuillet({"--G2"}, mDir.Path());
  auto lManager = Manager("198.51.100.99");
  ASSERT_TRUE(vtest::WaitUntil([&] { return lManager->GetDriver() != nullptr; }, 5000));
  // The simulator opens its UDP side a moment after its start.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(Detect(*lManager), "0|Decodeur trouve en " + lAddress + "|");
  DecoderParams_t lParams;
  lManager->GetParams(&lParams);
  EXPECT_EQ(std::string(lParams.miszDecoderIp), lAddress);

  ASSERT_EQ(ATAccessCode_Set("00000000"), VELKORERR_Success);
  EXPECT_EQ(Detect(*lManager), "0|Decodeur non trouve|");
}

}  // namespace
