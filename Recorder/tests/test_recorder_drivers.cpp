// The decoder drivers without a decoder: what the G2 and G3 drivers queue for the decoder (the bytes
// of the loop-power, start and replay commands, the periodic requests), the G2 clock tracking, the G3
// settings report, and the Chronelec driver's answers while it has no link.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "CBuffer.h"
#include "CDecoderBECHRONIZEDG2.h"
#include "CDecoderBECHRONIZEDG3.h"
#include "CDecoderCHRONELEC.h"
#include "CECommands.h"
#include "DriverTestSupport.h"
#include "RecorderDrivers.h"
#include "VelkorTest.h"
#include "VelkorTime.h"

namespace {

std::string Text(CBuffer* aBuffer) {
  if (!aBuffer) return "";
  std::string lText(reinterpret_cast<const char*>(aBuffer->GetBuffer()), aBuffer->GetUsefulLength());
  delete aBuffer;
  return lText;
}

// Reads what a BeChronized model queued for its decoder.
template <class Model>
class Probe : public Model {
 public:
  template <class... Args>
  explicit Probe(Args&&... aArgs) : Model(std::forward<Args>(aArgs)...) {}
  std::vector<std::string> Queued() {
    std::vector<std::string> lOut;
    CBuffer* lBuffer = nullptr;
    while (this->cpTCPCommandsToSend->Read(&lBuffer, 0) == VELKORERR_Success && lBuffer) {
      lOut.push_back(Text(lBuffer));
      lBuffer = nullptr;
    }
    return lOut;
  }
  std::string Event(int aEvent) {
    CBuffer* lOut = nullptr;
    this->HandleEvent(aEvent, &lOut);
    return Text(lOut);
  }
};

TEST(G2Driver, LoopPowerGoesOutAsOneDigitAboveZero) {
  // The power travels as the single character '0' + power: 50 (the default) is 'b', 100 is 0x94.
  dtest::Management lManagement;
  Probe<CDecoderBECHRONIZEDG2> lDriver(&lManagement);
  struct Case {
    uint8_t mPower;
    std::string mBytes;
  } cases[] = {{0, "#LV0***"}, {9, "#LV9***"}, {10, "#LV:***"}, {50, "#LVb***"}, {100, std::string("#LV\x94***")}};
  for (const Case& c : cases) {
    LoopSettings_t lSettings = {c.mPower, 3, 7, 'A', 'B'};
    lDriver.SendLoopPower(lSettings);
    EXPECT_EQ(lDriver.Queued(), std::vector<std::string>{c.mBytes}) << static_cast<int>(c.mPower);
  }
}

TEST(G2Driver, PeriodicRequestsBeatThenClockThenNothing) {
  dtest::Management lManagement;
  Probe<CDecoderBECHRONIZEDG2> lDriver(&lManagement);
  EXPECT_EQ(lDriver.Event(BeChronizedEvent_NothingToSend), "TE");
  EXPECT_EQ(lDriver.Event(BeChronizedEvent_NothingToSend), "$CK");
  EXPECT_EQ(lDriver.Event(BeChronizedEvent_NothingToSend), "");
  // Right after connecting: "$FI" on the next connected step, then the settings command.
  lDriver.HandleEvent(BeChronizedEvent_Connected, nullptr);
  lDriver.HandleEvent(BeChronizedEvent_ConnectedStep, nullptr);
  lDriver.HandleEvent(BeChronizedEvent_ConnectedStep, nullptr);
  lDriver.HandleEvent(BeChronizedEvent_FirstStepAfterConnect, nullptr);
  std::vector<std::string> lQueued = lDriver.Queued();
  ASSERT_EQ(lQueued.size(), 2u);
  EXPECT_EQ(lQueued[0], "$FI");
  EXPECT_EQ(lQueued[1].rfind("$S;DE;BP;ON;", 0), 0u) << lQueued[1];
}

TEST(G2Driver, ShortTimingsFromTests) {
  dtest::Management lManagement;
  // Sleeps only ever run longer: each check that nothing is due yet comes right after the step
  // before it, with more than a second to spare on a loaded machine; the clock request comes once.
  G2Timing_t lTiming;
  lTiming.miBeatRequestMS = 1500;
  lTiming.miClockRequestMS = 600000;
  lTiming.miLoopReportMS = 900;
  lTiming.miLoopReportBackMS = 450;
  Probe<CDecoderBECHRONIZEDG2> lDriver(&lManagement, lTiming);
  EXPECT_EQ(lDriver.GetBeatTimeoutMS(), 15000u);
  EXPECT_EQ(lDriver.Event(BeChronizedEvent_NothingToSend), "TE");
  EXPECT_EQ(lDriver.Event(BeChronizedEvent_NothingToSend), "$CK");
  EXPECT_EQ(lDriver.Event(BeChronizedEvent_NothingToSend), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  EXPECT_EQ(lDriver.Event(BeChronizedEvent_NothingToSend), "TE");
  // A loop report more than 900 ms after the last "TE" brings the next one 450 ms closer.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  lDriver.HandleEvent(BeChronizedEvent_LoopReport, nullptr);
  EXPECT_EQ(lDriver.Event(BeChronizedEvent_NothingToSend), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(1150));
  EXPECT_EQ(lDriver.Event(BeChronizedEvent_NothingToSend), "TE");
}

TEST(G2Driver, ClockDifferenceFromEveryThirdAnswer) {
  vtest::LogCapture lLog;
  dtest::Management lManagement;
  CDecoderBECHRONIZEDG2 lDriver(&lManagement);
  auto Answer = [&](int32_t aOffset) {
    cmd_CK lClock(static_cast<int32_t>(GetTickMS() - static_cast<uint32_t>(aOffset)));
    bool lConsumed = false;
    EXPECT_TRUE(lDriver.FilterCommand(&lClock, &lConsumed));
    EXPECT_TRUE(lConsumed);
  };
  Answer(5000);
  Answer(5000);
  EXPECT_EQ(lDriver.GetClockDifference(), 0);
  Answer(5000);
  EXPECT_NEAR(static_cast<double>(lDriver.GetClockDifference()), 5000.0, 20.0);
  EXPECT_EQ(lLog.Count("Initialized PC-Dec-Diff to"), 1u);
  // Within 80 ms: nothing logged; a jump is logged with its change.
  for (int i = 0; i < 3; i++) Answer(5030);
  EXPECT_EQ(lLog.Count("PC-Dec-Diff now"), 0u);
  for (int i = 0; i < 3; i++) Answer(9000);
  EXPECT_EQ(lLog.Count("PC-Dec-Diff now"), 1u);
  EXPECT_NEAR(static_cast<double>(lDriver.GetClockDifference()), 9000.0, 20.0);
  // A clock answer is a sign of life (without it the driver's last signs are 9999 ms old).
  EXPECT_LT(lDriver.GetMsSinceLastActivity(), 5000u);
  cmd_VA lOther;
  bool lConsumed = false;
  EXPECT_FALSE(lDriver.FilterCommand(&lOther, &lConsumed));
  EXPECT_FALSE(lConsumed);
}

TEST(G2Driver, CommandsRefusedWhenTheQueueIsFull) {
  dtest::Management lManagement;
  Probe<CDecoderBECHRONIZEDG2> lDriver(&lManagement);
  // Not connected: start and stop are not possible; stop marks the decoder not connected.
  EXPECT_EQ(lDriver.Start(false), 1);
  lManagement.mState = DecoderState_Stopped;
  EXPECT_EQ(lDriver.Stop(false), 1);
  EXPECT_EQ(lManagement.mState.load(), DecoderState_NotConnected);
  vtest::LogCapture lLog;
  int lFull = 0;
  for (int i = 0; i < 21; i++) lFull += lDriver.SendCommand(new cmd_ST());
  EXPECT_EQ(lFull, 1);
  EXPECT_TRUE(lLog.Contains("cpTCPCommandsToSend Fifo Full!"));
  EXPECT_EQ(lDriver.Queued().size(), 20u);
}

TEST(G2Driver, InformationsWithoutAnyAnswer) {
  dtest::Management lManagement;
  CDecoderBECHRONIZEDG2 lDriver(&lManagement);
  CBuffer lOut(0);
  lDriver.GetStoredDecoderInformations(&lOut);
  EXPECT_EQ(Text(new CBuffer(lOut)), "G2|0|||||||||");
}

TEST(G3Driver, ReplayRequests) {
  dtest::Management lManagement;
  Probe<CDecoderBECHRONIZEDG3> lDriver(&lManagement);
  struct Case {
    const char* mText;
    const char* mAnswer;
    bool mSent;
  } cases[] = {
      {"all", "Bad g3_replay command syntax. Expects type.", false},
      {"all|||", "OK", true},
      {"timerange|220501|160000|15595", "Bad g3_replay 'timerange' command syntax. Expects HHMMSS2.", false},
      {"timerange|220501|160000|155959", "OK", true},
      {"timerange|220501", "Bad g3_replay 'timerange' command syntax. Expects YYMMDD.", false},
      {"timerange|220501|160000", "Bad g3_replay 'timerange' command syntax. Expects HHMMSS1.", false},
      {"some|220501|1|2", "Bad replay type", false},
  };
  for (const Case& c : cases) {
    char* lAnswer = nullptr;
    lDriver.SendExpertCommand(7, c.mText, &lAnswer);
    EXPECT_STREQ(lAnswer, c.mAnswer) << c.mText;
    free(lAnswer);
    std::vector<std::string> lQueued = lDriver.Queued();
    EXPECT_EQ(lQueued.size(), c.mSent ? 1u : 0u) << c.mText;
    if (c.mSent && std::string(c.mText) == "all|||") {
      cmd_O lAll("DE", "RAD", "", "", "");
      EXPECT_EQ(lQueued[0], Text(lAll.Encode()));
    } else if (c.mSent) {
      cmd_O lRange("DE", "RAT", "220501", "160000", "155959");
      EXPECT_EQ(lQueued[0], Text(lRange.Encode()));
    }
  }
  // Wake-up is not a G3 command.
  char* lAnswer = nullptr;
  lDriver.SendExpertCommand(2, "", &lAnswer);
  EXPECT_STREQ(lAnswer, "Unsupported expert custom command type");
  free(lAnswer);
  // A replay that the full queue drops is not answered "OK".
  for (int i = 0; i < 20; i++) lDriver.SendCommand(new cmd_ST());
  lAnswer = nullptr;
  lDriver.SendExpertCommand(7, "all|||", &lAnswer);
  EXPECT_STRNE(lAnswer, "OK");
  free(lAnswer);
}

TEST(G3Driver, StartStopAndLoopPowerThroughOptions) {
  dtest::Management lManagement;
  Probe<CDecoderBECHRONIZEDG3> lDriver(&lManagement);
  EXPECT_EQ(lDriver.Start(false), 1);  // not connected
  EXPECT_EQ(lDriver.Start(true), 1);   // no test start on a G3
  lDriver.SendLoopPower({60, 2, 7, 'X', 'Y'});
  cmd_O lPower("BO", "SE", 2, 60, 7, '0', 'X', 'Y');
  EXPECT_EQ(lDriver.Queued(), std::vector<std::string>{Text(lPower.Encode())});
}

TEST(G3Driver, SettingsReportAndGPSRequest) {
  dtest::Management lManagement;
  // Long enough for the checks that nothing is due to hold on a loaded machine.
  G3Timing_t lTiming;
  lTiming.miGPSRequestMS = 1500;
  Probe<CDecoderBECHRONIZEDG3> lDriver(&lManagement, lTiming);
  EXPECT_EQ(lDriver.GetBeatTimeoutMS(), 30000u);
  EXPECT_EQ(lDriver.Event(BeChronizedEvent_NothingToSend), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  cmd_O lGPS("DE", "GPS", "", "", "");
  EXPECT_EQ(lDriver.Event(BeChronizedEvent_NothingToSend), Text(lGPS.Encode()));
  EXPECT_EQ(lDriver.Event(BeChronizedEvent_NothingToSend), "");
  for (int e = 0; e <= 10; e++) {
    if (e != BeChronizedEvent_NothingToSend) {
      EXPECT_EQ(lDriver.Event(e), "");
    }
  }
  EXPECT_TRUE(lDriver.Queued().empty());

  cmd_S lReport("DE", "RS", "NAME-G3", "2", "3", "4", "5", "6", "7", "8", "9", "TEN", "ELEVEN");
  bool lConsumed = false;
  EXPECT_TRUE(lDriver.FilterCommand(&lReport, &lConsumed));
  EXPECT_TRUE(lConsumed);
  cmd_S lOther("DE", "BP", "ON");
  EXPECT_TRUE(lDriver.FilterCommand(&lOther, &lConsumed));
  CBuffer lOut(0);
  lDriver.GetStoredDecoderInformations(&lOut);
  EXPECT_EQ(Text(new CBuffer(lOut)), "G3|NAME-G3|TEN|ELEVEN\n");
}

TEST(ChronelecDriver, WithoutALink) {
  for (DecoderType lVariant : {DecoderType_Chronelec2009, DecoderType_ChronelecRFID2023}) {
    dtest::Management lManagement;
    CDecoderCHRONELEC lDriver(&lManagement, lVariant);
    EXPECT_EQ(lDriver.GetDecoderType(), lVariant);
    // No link: start and stop are not possible (and claim nothing).
    EXPECT_EQ(lDriver.Start(false), 1);
    EXPECT_EQ(lDriver.Stop(false), 1);
    EXPECT_EQ(lDriver.Start(true), 1);
    EXPECT_FALSE(lDriver.IsConnected());
    uint8_t lPower = 7;
    EXPECT_EQ(lDriver.GetLoopPower(0, &lPower), 1);
    EXPECT_EQ(lDriver.SetLoopPower(0, 50), 1);
    CBuffer lOut(0);
    lDriver.GetStoredLoopStatuses(&lOut);
    EXPECT_EQ(lOut.GetUsefulLength(), 0u);
    lDriver.GetStoredDecoderInformations(&lOut);
    EXPECT_EQ(Text(new CBuffer(lOut)), std::string(GetDecoderTypeAsString(lVariant)) + "|");
  }
}

TEST(ChronelecDriver, PeriodicRequests) {
  ChronelecTiming_t lTiming;
  lTiming.miStatusRequestMS = 300;
  lTiming.miRepeatRequestMS = 40;
  for (DecoderType lVariant : {DecoderType_Chronelec2009, DecoderType_ChronelecRFID2023}) {
    dtest::Management lManagement;
    CDecoderCHRONELEC lDriver(&lManagement, lVariant, lTiming);
    CCE_StatusDecoder lStatus(lVariant);
    CCE_RepeatLastPassing lRepeat(lVariant);
    const std::string lStatusBytes = Text(lStatus.Encode()), lRepeatBytes = Text(lRepeat.Encode());
    CBuffer* lOut = nullptr;
    const auto lStart = std::chrono::steady_clock::now();
    lDriver.SendPeriodicRequests(&lOut);
    EXPECT_EQ(Text(lOut), lStatusBytes);
    // Asked until two more statuses (and, for the RFID decoder, five repeats) came; they never come
    // closer than their intervals. Each request is timed from before the call that made it to after
    // the call that made the next, so a slow machine only makes the gaps look longer.
    using Clock = std::chrono::steady_clock;
    struct Call {
      Clock::time_point mBefore, mAfter;
    };
    std::vector<Call> lStatuses = {{lStart, Clock::now()}}, lRepeats;
    const bool lRepeating = lVariant == DecoderType_ChronelecRFID2023;
    EXPECT_TRUE(vtest::WaitUntil(
        [&] {
          lOut = nullptr;
          const Clock::time_point lBefore = Clock::now();
          lDriver.SendPeriodicRequests(&lOut);
          const Call lCall = {lBefore, Clock::now()};
          const std::string lBytes = Text(lOut);
          if (lBytes == lStatusBytes) lStatuses.push_back(lCall);
          else if (!lBytes.empty()) lRepeats.push_back(lCall);
          return lStatuses.size() >= 3 && (!lRepeating || lRepeats.size() >= 5);
        },
        30000, 5))
        << lStatuses.size() << " statuses, " << lRepeats.size() << " repeats";
    if (!lRepeating) {
      EXPECT_TRUE(lRepeats.empty());
    }
    auto GapsAtLeast = [](const std::vector<Call>& aCalls, long aMs) {
      for (size_t i = 1; i < aCalls.size(); i++) {
        // The driver counts whole milliseconds of its own clock.
        const auto lGap = aCalls[i].mAfter - aCalls[i - 1].mBefore;
        EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(lGap).count(), aMs - 1) << "request " << i;
      }
    };
    GapsAtLeast(lStatuses, 300);
    GapsAtLeast(lRepeats, 40);
  }
}

TEST(RecorderDrivers, OneDriverPerType) {
  dtest::Management lManagement;
  for (DecoderType lType : {DecoderType_BeChronizedG2, DecoderType_BeChronizedG3, DecoderType_Chronelec2009,
                            DecoderType_ChronelecRFID2023}) {
    std::unique_ptr<CDecoder> lDriver(CreateRecorderDriver(lType, &lManagement));
    ASSERT_TRUE(lDriver);
    EXPECT_EQ(lDriver->GetDecoderType(), lType);
  }
}

}  // namespace
