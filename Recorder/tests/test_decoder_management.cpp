// Decoder managers without a network: settings read from and written to the INI file, modes, loop
// powers, driver creation and replacement by the SloopThread, detection results; the Recorder's web
// functions as the pages' reference document lists them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "CBuffer.h"
#include "CDecoderManagement.h"
#include "RecorderApp.h"
#include "RecorderTestSupport.h"
#include "VelkorTest.h"
#include "WebFunctionsDoc.h"

namespace {

// A driver without links: it records what the management asks of it.
class QuietDriver : public CDecoder {
 public:
  // sLive goes up here and down in the destructor, so a test can tell whether each driver made was
  // also destroyed.
  QuietDriver(CDecoderCallbackToManagement* aManagement, DecoderType aType) : CDecoder(aManagement), cType(aType) {
    sLive++;
  }
  ~QuietDriver() override { sLive--; }
  DecoderType GetDecoderType() override { return cType; }
  // Called again and again by the manager's thread. The counter tells WaitDriver that the driver
  // is in use, and the short sleep keeps that loop from spinning.
  void Step(unsigned, DecoderMode, unsigned aInterface) override {
    mSteps++;
    mInterface = aInterface;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  bool IsConnected() override { return false; }
  int Start(bool) override { return 1; }
  int Stop(bool) override { return 1; }
  uint32_t GetMsSinceLastActivity() override { return 5; }
  int SetLoopPower(int aLoopID, uint8_t aPower) override {
    // Powers and address are written on the manager's thread while a test reads them, so each
    // access takes this mutex.
    std::lock_guard<std::mutex> lLock(cMutex);
    mPowers[aLoopID] = aPower;
    return 0;
  }
  int GetLoopPower(int aLoopID, uint8_t* aPower) override {
    std::lock_guard<std::mutex> lLock(cMutex);
    // An unknown loop is an error and leaves aPower unset; it is looked up with count because
    // operator[] would add an entry.
    if (!mPowers.count(aLoopID)) return 1;
    *aPower = mPowers[aLoopID];
    return 0;
  }
  void GetStoredLoopStatuses(CBuffer*) override {}
  void GetStoredDecoderInformations(CBuffer*) override {}
  // Only remembers where it was told to connect. It reports success, but IsConnected stays false,
  // so the manager sees a driver whose link never comes up.
  int Connect(const char* aAddress, uint16_t aPort, const char*, uint16_t) override {
    std::lock_guard<std::mutex> lLock(cMutex);
    mAddress = aAddress;
    mPort = aPort;
    return 0;
  }
  void Disconnect() override { mDisconnects++; }
  // Returns a copy made under the lock, which the test can read while the driver goes on running.
  std::map<int, uint8_t> Powers() {
    std::lock_guard<std::mutex> lLock(cMutex);
    return mPowers;
  }
  std::string Address() {
    std::lock_guard<std::mutex> lLock(cMutex);
    return mAddress;
  }

  std::atomic<int> mSteps{0};
  std::atomic<int> mDisconnects{0};
  std::atomic<unsigned> mInterface{99};
  // Shared by all instances and atomic, since drivers are created and destroyed on different
  // threads.
  static std::atomic<int> sLive;

 private:
  DecoderType cType;
  std::mutex cMutex;
  std::map<int, uint8_t> mPowers;
  std::string mAddress;
  uint16_t mPort = 0;
};
std::atomic<int> QuietDriver::sLive{0};

CDecoder* MakeQuiet(DecoderType aType, CDecoderCallbackToManagement* aManagement) {
  return new QuietDriver(aManagement, aType);
}

class DecoderManagementTest : public ::testing::Test {
 protected:
  // The factory is static, so it has to be set before a test makes its manager and reset
  // afterwards, or the next tests would get quiet drivers too.
  void SetUp() override { CDecoderManagement::SetDriverFactory(&MakeQuiet); }
  void TearDown() override { CDecoderManagement::SetDriverFactory(nullptr); }
  // The manager makes its driver on its own thread, so this polls until one of the wanted type has
  // been stepped at least once. The pointer returned shares ownership and keeps the driver alive
  // after the manager replaces it. If no quiet driver turns up in 5 s, the result is null.
  std::shared_ptr<QuietDriver> WaitDriver(CDecoderManagement& aManager, DecoderType aType) {
    std::shared_ptr<QuietDriver> lDriver;
    vtest::WaitUntil(
        [&] {
          lDriver = std::dynamic_pointer_cast<QuietDriver>(aManager.GetDriver());
          return lDriver && lDriver->GetDecoderType() == aType && lDriver->mSteps > 0;
        },
        5000);
    return lDriver;
  }
  rtest::FakeHost mHost;
};

TEST_F(DecoderManagementTest, EmptyIniGivesDefaultsAndWritesThemBack) {
  vtest::NoThreadLeft threads;
  {
    // The inner block ends the manager and the shared driver pointer before the count of live
    // drivers is checked and before the thread guard looks for threads left over.
    CDecoderManagement lManager(&mHost, 0);
    EXPECT_EQ(lManager.GetDecoderType(), DecoderType_BeChronizedG2);
    DecoderParams_t lParams;
    lManager.GetParams(&lParams);
    EXPECT_STREQ(lParams.miszDecoderIp, "127.0.0.1");
    EXPECT_EQ(lParams.miDecoderPort, 4001);
    EXPECT_EQ(lParams.miLocalBindPort, 2008);
    char lMode[16] = "";
    lManager.GetDecoderMode(lMode);
    EXPECT_STREQ(lMode, "config");
    EXPECT_EQ(lManager.GetState(), -1);
    EXPECT_EQ(mHost.Get("Decoder0", "DecoderIp"), "127.0.0.1");
    EXPECT_EQ(mHost.Get("Decoder0", "DecoderPort"), "4001");
    EXPECT_EQ(mHost.Get("Decoder0", "LocalBindPort"), "2008");
    EXPECT_EQ(mHost.Get("Decoder0", "Mode"), "config");
    EXPECT_EQ(mHost.Get("Decoder0", "NumLoops"), "1");
    // Unlike the other defaults, the type is not written back; a missing one is read as G2.
    EXPECT_FALSE(mHost.Has("Decoder0", "DecoderType"));
    auto lDriver = WaitDriver(lManager, DecoderType_BeChronizedG2);
    ASSERT_TRUE(lDriver);
    EXPECT_EQ(lDriver->Address(), "127.0.0.1");
  }
  // Nothing may keep a driver alive once its manager is gone.
  EXPECT_EQ(QuietDriver::sLive.load(), 0);
}

TEST_F(DecoderManagementTest, PortsThatReadAsZeroAreNeitherStoredNorWritten) {
  struct Case {
    const char* mPort;
  } cases[] = {{"0"}, {"abc"}};
  // "abc" reads as 0 just as "0" does. The default 4001 is for a missing entry only: here the port
  // becomes 0 and the text in the INI file stays as it was.
  for (const Case& c : cases) {
    // A fresh host for each case, so nothing written by the first can be read by the second.
    rtest::FakeHost lHost;
    lHost.Set("Decoder1", "DecoderPort", c.mPort);
    lHost.Set("Decoder1", "LocalBindPort", "2500");
    CDecoderManagement lManager(&lHost, 1);
    DecoderParams_t lParams;
    lManager.GetParams(&lParams);
    EXPECT_EQ(lParams.miDecoderPort, 0) << c.mPort;
    // The other port is still read normally.
    EXPECT_EQ(lParams.miLocalBindPort, 2500);
    EXPECT_EQ(lHost.Get("Decoder1", "DecoderPort"), c.mPort);
  }
}

TEST_F(DecoderManagementTest, MalformedAddressesAreRefused) {
  vtest::LogCapture lLog;
  CDecoderManagement lManager(&mHost, 0);
  // A valid address first, so there is something to keep. The refused calls pass port 5000, and
  // finding 4001 afterwards shows that the port is not taken over from a refused call either.
  ASSERT_EQ(lManager.SetDecoderParams("192.168.1.20", 4001, 0), 0);
  // Host names are refused as well: only four numbers from 0 to 255 are accepted.
  const char* bad[] = {"192.168.1", "192.168.1.300", "decoder.local", "", "1.2.3.4.5", "192.168.1.20x"};
  for (const char* b : bad) {
    EXPECT_EQ(lManager.SetDecoderParams(b, 5000, 0), 1) << b;
  }
  DecoderParams_t lParams;
  lManager.GetParams(&lParams);
  EXPECT_STREQ(lParams.miszDecoderIp, "192.168.1.20");
  EXPECT_EQ(lParams.miDecoderPort, 4001);
  EXPECT_EQ(mHost.Get("Decoder0", "DecoderIp"), "192.168.1.20");
  EXPECT_TRUE(lLog.Contains("address refused"));
}

TEST_F(DecoderManagementTest, MalformedAddressInTheIniFallsBackToLoopback) {
  // Only three groups, so it is refused like an address set by hand, but here there is no earlier
  // one to keep.
  mHost.Set("Decoder0", "DecoderIp", "10.0.0");
  CDecoderManagement lManager(&mHost, 0);
  DecoderParams_t lParams;
  lManager.GetParams(&lParams);
  EXPECT_STREQ(lParams.miszDecoderIp, "127.0.0.1");
}

TEST_F(DecoderManagementTest, ModeTexts) {
  vtest::NoUnexpectedAssertions guard;
  // "Race" matches no mode and raises an assertion whose text is "0"; it is allowed here so that
  // the guard does not fail the test.
  guard.Allow("0");
  CDecoderManagement lManager(&mHost, 0);
  struct Case {
    const char* mText;
    DecoderMode mExpected;
  } cases[] = {{"race", DecoderMode_Race}, {"mmc", DecoderMode_MMC}, {"Race", DecoderMode_MMC},
               {"test", DecoderMode_Test}, {"config", DecoderMode_Config}};
  // The order of the cases counts: mode texts are case-sensitive, and "Race" comes right after
  // "mmc", whose mode still stands after it.
  for (const Case& c : cases) {
    lManager.SetDecoderMode(c.mText);
    EXPECT_EQ(lManager.GetMode(), c.mExpected) << c.mText;
    // Written whatever it was.
    EXPECT_EQ(mHost.Get("Decoder0", "Mode"), c.mText);
  }
}

TEST_F(DecoderManagementTest, DecoderDataSwitchesToRaceWithoutWritingIt) {
  CDecoderManagement lManager(&mHost, 0);
  // Data arriving in config mode means a race is running, so the mode changes, but only in memory:
  // after a new start the INI file again gives "config".
  lManager.OnDecoderData();
  EXPECT_EQ(lManager.GetMode(), DecoderMode_Race);
  EXPECT_EQ(mHost.Get("Decoder0", "Mode"), "config");
  lManager.SetDecoderMode("mmc");
  // In MMC mode arriving data is what was asked for, so it must not switch to race.
  lManager.OnDecoderData();
  EXPECT_EQ(lManager.GetMode(), DecoderMode_MMC);
  EXPECT_EQ(mHost.mCourseManager.mReadMMCState.load(), 1);
}

TEST_F(DecoderManagementTest, LoopPowerSections) {
  // Three sections are read, Decoder0_Loop0 to Decoder0_Loop2.
  mHost.Set("Decoder0", "NumLoops", "3");
  mHost.Set("Decoder0_Loop0", "LoopID", "7");
  mHost.Set("Decoder0_Loop0", "LoopPower", "30");
  mHost.Set("Decoder0_Loop1", "LoopID", "8");
  mHost.Set("Decoder0_Loop2", "LoopID", "7");
  mHost.Set("Decoder0_Loop2", "LoopPower", "40");
  CDecoderManagement lManager(&mHost, 0);
  // Once the driver has been stepped it must already have its powers, so they can be checked
  // without another wait.
  auto lDriver = WaitDriver(lManager, DecoderType_BeChronizedG2);
  ASSERT_TRUE(lDriver);
  // Applied in section order: the later section of loop 7 wins; a missing power is stored as 50.
  EXPECT_EQ(lDriver->Powers()[7], 40);
  EXPECT_EQ(lDriver->Powers()[8], 50);
  EXPECT_EQ(mHost.Get("Decoder0_Loop1", "LoopPower"), "50");
  EXPECT_EQ(lManager.GetLoopPower(8), 50);
  // Loop 99 is in no section and the driver does not know it; the answer is 0.
  EXPECT_EQ(lManager.GetLoopPower(99), 0);

  // Two sections with the same id: the later one is updated.
  lManager.SetLoopPower(7, 60, -1);
  // The section updated is the one that wins at the next start, so the new power is not hidden by
  // the older entry.
  EXPECT_EQ(mHost.Get("Decoder0_Loop2", "LoopPower"), "60");
  EXPECT_EQ(mHost.Get("Decoder0_Loop0", "LoopPower"), "30");
  // An unknown id gets the first free section; a second call finds it.
  lManager.SetLoopPower(12, 20, -1);
  // Sections 0 to 2 already hold an id, so number 3 is the first free one.
  EXPECT_EQ(mHost.Get("Decoder0_Loop3", "LoopID"), "12");
  EXPECT_EQ(mHost.Get("Decoder0_Loop3", "LoopPower"), "20");
  lManager.SetLoopPower(12, 25, -1);
  EXPECT_EQ(mHost.Get("Decoder0_Loop3", "LoopPower"), "25");
  // Had the second call taken a new section instead of finding loop 12, it would be this one.
  EXPECT_FALSE(mHost.Has("Decoder0_Loop4", "LoopID"));
  EXPECT_EQ(mHost.Get("Decoder0", "NumLoops"), "3");
}

TEST_F(DecoderManagementTest, TypeChangeReplacesTheDriverAndHandsItTheLoopPowers) {
  mHost.Set("Decoder0_Loop0", "LoopID", "1");
  mHost.Set("Decoder0_Loop0", "LoopPower", "35");
  CDecoderManagement lManager(&mHost, 0);
  // Holding the old driver here lets its state be examined after the manager has dropped it.
  auto lG2 = WaitDriver(lManager, DecoderType_BeChronizedG2);
  ASSERT_TRUE(lG2);
  lManager.SetDecoderType(DecoderType_Chronelec2009);
  EXPECT_EQ(mHost.Get("Decoder0", "DecoderType"), "CHRONELEC2009");
  auto lChronelec = WaitDriver(lManager, DecoderType_Chronelec2009);
  ASSERT_TRUE(lChronelec);
  // The new driver began without any powers, so the 35 was handed to it by the manager.
  EXPECT_EQ(lChronelec->Powers()[1], 35);
  // The old one was let go of and disconnected; this test still holds it, so it lives on.
  EXPECT_TRUE(lG2->IsDetached());
  // The manager may disconnect more than once on the way, so the exact number is left open.
  EXPECT_GE(lG2->mDisconnects.load(), 1);
  EXPECT_FALSE(lChronelec->IsDetached());
}

TEST_F(DecoderManagementTest, NewAddressFromADetectionReconnects) {
  CDecoderManagement lManager(&mHost, 0);
  auto lDriver = WaitDriver(lManager, DecoderType_BeChronizedG2);
  ASSERT_TRUE(lDriver);
  // The initial settings also count as a change. Waiting until the manager's thread has taken them
  // makes the flag and the disconnect count below speak of the new address only.
  ASSERT_TRUE(vtest::WaitUntil([&] { DecoderParams_t p; lManager.GetParams(&p); return !p.mibChanged; }, 5000));
  int lBefore = lDriver->mDisconnects;
  lManager.UpdateDecoderIp("127.0.0.1");  // the same address changes nothing
  DecoderParams_t lParams;
  lManager.GetParams(&lParams);
  EXPECT_FALSE(lParams.mibChanged);
  // This is picked up by the manager's thread, which disconnects the same driver and connects it
  // again; no new driver is made.
  lManager.UpdateDecoderIp("10.1.2.3");
  ASSERT_TRUE(vtest::WaitUntil([&] { return lDriver->Address() == "10.1.2.3"; }, 5000));
  // Checked without a wait, because the disconnect comes before the connect that delivered the new
  // address.
  EXPECT_GT(lDriver->mDisconnects.load(), lBefore);
  EXPECT_EQ(mHost.Get("Decoder0", "DecoderIp"), "10.1.2.3");
  // A detection changes the address and leaves the port alone.
  EXPECT_EQ(mHost.Get("Decoder0", "DecoderPort"), "4001");
}

TEST_F(DecoderManagementTest, ForwardersWithoutADriverAnswerNotPossible) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("cpDecoder");
  // Undoes SetUp, so no quiet driver is made and the manager is left without one.
  CDecoderManagement::SetDriverFactory(nullptr);
  vtest::LogCapture lLog;
  CDecoderManagement lManager(&mHost, 0);
  EXPECT_EQ(lManager.Start(false), 1);
  EXPECT_EQ(lManager.Stop(false), 1);
  EXPECT_FALSE(lManager.IsConnected());
  char* lAnswer = nullptr;
  lManager.SendExpertCommand(1, "ATI", &lAnswer);
  // The answer stays null, so there is nothing to free.
  EXPECT_EQ(lAnswer, nullptr);
  EXPECT_EQ(lManager.GetLoopPower(1), 0);
  // The message comes from the manager's thread, which tries to make the driver on its own, so it
  // may be logged after the calls above.
  ASSERT_TRUE(vtest::WaitUntil([&] { return lLog.Contains("no driver for the type G2"); }, 3000));
}

TEST(DecoderInstances, RemoveLastKeepsOneAndHandsTheManagerOver) {
  rtest::FakeHost lHost;
  CDecoderManagement::SetDriverFactory(nullptr);
  CDecoderInstances lList;
  lList.Append(std::make_shared<CDecoderManagement>(&lHost, 0));
  // The only manager cannot be removed this way: the result is null and it stays in the list.
  EXPECT_EQ(lList.RemoveLast(), nullptr);
  lList.Append(std::make_shared<CDecoderManagement>(&lHost, 1));
  auto lRemoved = lList.RemoveLast();
  ASSERT_TRUE(lRemoved);
  // The manager is handed back still alive; it ends when the last shared pointer to it goes, not
  // inside the list.
  EXPECT_EQ(lRemoved->GetIndex(), 1u);
  EXPECT_EQ(lList.Count(), 1u);
  // An index past the end gives null.
  EXPECT_EQ(lList.Get(1), nullptr);
  // Unlike RemoveLast this empties the list completely. The result is not kept, so the remaining
  // manager ends here, while its host still exists.
  lList.TakeAll();
  EXPECT_EQ(lList.Count(), 0u);
}

// docs/web-functions.md lists exactly the Recorder's own functions, each with as many arguments as
// its dispatcher takes.
TEST(RecorderWebFunctionsDocument, ListsEveryFunctionOfTheDispatcherWithItsArgumentCount) {
  const std::vector<vtest::DocumentedWebFunction> lDocumented = vtest::DocumentedWebFunctions("Recorder");
  unsigned lCount = 0;
  const SRecorderWebFunction* lTable = RecorderApp_GetWebFunctions(&lCount);
  std::vector<std::string> lNames;
  for (unsigned f = 0; f < lCount; f++) {
    lNames.push_back(lTable[f].mszName);
    unsigned lFound = 0;
    for (const vtest::DocumentedWebFunction& lEntry : lDocumented) {
      if (lEntry.mName != lTable[f].mszName) continue;
      lFound++;
      // miArgc counts the function name too: a value of 3 means two documented arguments.
      EXPECT_EQ(static_cast<size_t>(lTable[f].miArgc - 1), lEntry.mArgs.size()) << lEntry.mName;
      // The dispatcher takes a fixed number of arguments, so the document may not call any of them
      // optional.
      EXPECT_EQ(0u, lEntry.mOptional) << lEntry.mName;
    }
    // 0 means the function is missing from the document, 2 that it is listed twice.
    EXPECT_EQ(1u, lFound) << lTable[f].mszName;
  }
  // The other direction: a documented function the dispatcher does not have fails here.
  for (const vtest::DocumentedWebFunction& lEntry : lDocumented)
    EXPECT_NE(lNames.end(), std::find(lNames.begin(), lNames.end(), lEntry.mName)) << lEntry.mName;
}

}  // namespace
