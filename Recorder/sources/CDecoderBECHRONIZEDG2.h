// Driver of a BeChronized G2 decoder: start and stop, the one-digit loop-power command, the periodic
// beat ("TE") and clock ("$CK") requests with the tracking of the decoder's clock, the recoveries of a
// silent decoder, and its network configuration read and set through AT requests.
#pragma once

#include <atomic>
#include <cstdint>

#include "CDecoderBECHRONIZED.h"

class CATAnswer;
class CAT_V_Answer;

// Periods of the G2 driver, in milliseconds. Tests shorten them; the program keeps the defaults.
struct G2Timing_t {
  uint32_t miBeatRequestMS = 2500;     // "TE" at most this often while nothing else goes out
  uint32_t miClockRequestMS = 10000;   // "$CK" this often
  uint32_t miLoopReportMS = 2000;      // a loop report this long after the last "TE" ...
  uint32_t miLoopReportBackMS = 1000;  // ... moves the next "TE" this much closer
  uint32_t miBeatTimeoutMS = 15000;    // silence of the loops before the recoveries
  uint32_t miATAnswerMS = 2000;        // wait for each AT answer
};

class CDecoderBECHRONIZEDG2 : public CDecoderBECHRONIZED {
 public:
  explicit CDecoderBECHRONIZEDG2(CDecoderCallbackToManagement* aManagement, const G2Timing_t& aTiming = G2Timing_t());
  ~CDecoderBECHRONIZEDG2() override;

  DecoderType GetDecoderType() override { return DecoderType_BeChronizedG2; }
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
  bool ProcessUDPRequest(CBuffer* aRequest, unsigned aNetworkInterface) override;
  const char* GetUDPRequestNoAnswerText(const char* aName) override;

  // PC tick minus decoder tick as last stored (0 while unknown).
  int64_t GetClockDifference() const { return ciClockDifference; }

 private:
  enum AddressKind { Address_IP, Address_Mask, Address_Gateway };
  void GetDecoderInformations();
  void SetDecoderAddress(AddressKind aKind, const char* aAddress);
  void CommitSettings(DecoderRequestResult_t* aResult);
  void ForgetInformations();
  void WakeUp();
  // Writes an AT request and decodes the answer: 0 answered, 1 no answer (time-out), 2 not an AT
  // answer. *aAnswer is the decoded answer (owned by the caller) when 0.
  int AskAT(CBuffer* aRequest, CATAnswer** aAnswer);
  void AddressExpert(const char* aName, const char* aText, DecoderRequestResult_t* aResult, char** aAnswer);

  G2Timing_t ciTiming;
  uint32_t ciLastBeatRequest;
  bool cibSendFilterState = false;
  uint32_t ciLastClockRequest;
  std::atomic<uint32_t> ciLastClockAnswer{0};
  std::atomic<int64_t> ciClockDifference{0};
  int32_t ciClockAnswers = 0;
  char ciszSerial[100];
  char ciszMAC[25];
  char ciszIdentification[203];
  CAT_V_Answer* cpConfiguration = nullptr;
  DecoderRequestResult_t ciInformationResult;
  DecoderRequestResult_t ciIPResult;
  DecoderRequestResult_t ciMaskResult;
  DecoderRequestResult_t ciGatewayResult;
};
