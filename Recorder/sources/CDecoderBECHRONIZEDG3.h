// Driver of a BeChronized G3 decoder: start, stop and loop powers through the option command "$O",
// the GPS request every 10 seconds, the texts of the decoder's settings report, and the replay of the
// passings kept in the decoder's memory. G3 passings are never acknowledged.
#pragma once

#include <atomic>
#include <cstdint>

#include "CDecoderBECHRONIZED.h"

// Periods of the G3 driver, in milliseconds. Tests shorten them; the program keeps the defaults.
struct G3Timing_t {
  uint32_t miGPSRequestMS = 10000;
  uint32_t miBeatTimeoutMS = 30000;
};

class CDecoderBECHRONIZEDG3 : public CDecoderBECHRONIZED {
 public:
  explicit CDecoderBECHRONIZEDG3(CDecoderCallbackToManagement* aManagement, const G3Timing_t& aTiming = G3Timing_t());
  ~CDecoderBECHRONIZEDG3() override;

  DecoderType GetDecoderType() override { return DecoderType_BeChronizedG3; }
  int Start(bool aTest) override;
  int Stop(bool aTest) override;
  uint32_t GetMsSinceLastActivity() override;
  void GetStoredDecoderInformations(CBuffer* aOut) override;
  void ResetTimers() override;
  void SendExpertCommand(int aCode, const char* aText, char** aAnswer) override;
  void HandleEvent(int aEvent, CBuffer** aOut) override;
  void SendLoopPower(const LoopSettings_t& aSettings) override;
  uint32_t GetBeatTimeoutMS() override { return ciTiming.miBeatTimeoutMS; }
  bool FilterCommand(CCeresCommand* aCommand, bool* aConsumed) override;
  virtual void Reserved() {}

 private:
  // The answer to a replay request (code 7).
  const char* Replay(const char* aText);

  G3Timing_t ciTiming;
  std::atomic<uint32_t> ciLastReport{0};
  uint32_t ciLastGPSRequest;
  char ciszDecoderName[50];
  char ciszReportText10[20];
  char ciszReportText11[26];
};
