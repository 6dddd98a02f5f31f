// Common base of the BeChronized drivers (G2 and G3): the Ceres link over TCP (reading, dispatching
// of decoder commands, loops and their powers, activity stamps, beat watchdog, sending), and the AT
// link over UDP with its queue of requests, the decoder detection by broadcast, the reset, the TCP
// port and the custom AT requests. The models fill in start, stop, loop power and their events.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "CDecoder.h"
#include "CFifo.h"
#include "cppMutex.h"

class CTCPClientLayer;
class CUDPLayer;
class CCeresCommandParser;
class cmd_B;

struct perLoopStatus_t {
  uint8_t power;
  bool changed;
  uint32_t tick;
  cmd_B* mp_cmd_B;  // owned
};

// What a model needs to send one loop's power.
struct LoopSettings_t {
  uint8_t power;
  int loopID;
  uint8_t number;
  char char1;
  char char2;
};

// Outcome of a request that web threads wait for: busy until executed, then its text.
struct DecoderRequestResult_t {
  bool mbBusy;
  char miszMsg[260];
};

// Events handed to HandleEvent.
enum BeChronizedEvent {
  BeChronizedEvent_Connected = 0,
  BeChronizedEvent_ATLinkOpened = 1,
  BeChronizedEvent_RestartAccepted = 2,
  BeChronizedEvent_ConnectedStep = 3,
  BeChronizedEvent_FirstStepAfterConnect = 4,
  BeChronizedEvent_NothingToSend = 5,
  BeChronizedEvent_LoopReport = 6,
  BeChronizedEvent_Recovery1 = 7,
  BeChronizedEvent_Recovery2 = 8,
  BeChronizedEvent_Recovery3 = 9,
  BeChronizedEvent_WakeUp = 10,
};

// What ends the idle wait of a decoder's thread: the Ceres link queued a buffer, an AT request or a
// command to send was queued. Raised any number of times, it wakes one wait; it never counts more.
class CStepSignal : public IcppSemaphore {
 public:
  // 0 when raised since the last wait (the raise is used up), 2 at the time-out.
  VELKORERR SemObtain(uint32_t aTimeoutMs) override;
  void SemRelease() override;

 private:
  std::mutex ciMutex;
  std::condition_variable ciRaisedCondition;
  bool cibRaised = false;
};

class CDecoderBECHRONIZED : public CDecoder {
 public:
  // Decoder side of the AT link and the local port the link binds.
  enum { ATDecoderPort = 32, ATLocalPort = 30 };
  // Longest wait of a web thread for a posted request: well beyond a full queue of requests that
  // each wait for their answer, so that it only ends a wait on a decoder thread that no longer runs.
  enum { PostUDPRequestMaxWaitMS = 60000 };
  // Longest wait of a step that finds nothing to do: the periodic work (beats, watchdog, wake-up)
  // runs at least this often.
  enum { IdleStepWaitMS = 150 };

  explicit CDecoderBECHRONIZED(CDecoderCallbackToManagement* aManagement);
  ~CDecoderBECHRONIZED() override;

  void Step(unsigned aDecoderIndex, DecoderMode aMode, unsigned aNetworkInterface) override;
  bool IsConnected() override;
  uint32_t GetMsSinceLastActivity() override;
  int SetLoopPower(int aLoopID, uint8_t aPower) override;
  int GetLoopPower(int aLoopID, uint8_t* aPower) override;
  void GetStoredLoopStatuses(CBuffer* aOut) override;
  int Connect(const char* aDecoderAddress, uint16_t aPort, const char* aLocalAddress,
              uint16_t aLocalBindPort) override;
  void Disconnect() override;
  void ResetTimers() override;
  void SendExpertCommand(int aCode, const char* aText, char** aAnswer) override;

  // Events 0, 3 and 4 come with ciAccessMutex held (it is not recursive); ResetTimers takes it.
  virtual void HandleEvent(int aEvent, CBuffer** aOut);
  virtual void SendLoopPower(const LoopSettings_t& aSettings) = 0;
  virtual uint32_t GetBeatTimeoutMS() = 0;
  // True for a command that the model consumes (aConsumed is then set too).
  virtual bool FilterCommand(CCeresCommand* aCommand, bool* aConsumed);
  // 0 when queued.
  virtual VELKORERR QueueUDPRequest(const char* aText);
  // Executes one request; true when it knew the request.
  virtual bool ProcessUDPRequest(CBuffer* aRequest, unsigned aNetworkInterface);
  virtual bool HasUDPLink();
  virtual void UDPWrite(CBuffer* aBuffer);
  // Reads one answer of the decoder: datagrams from any other address are dropped.
  virtual VELKORERR UDPRead(CBuffer** aOut, unsigned aTimeoutMs);
  // 0 when queued; a full queue drops the buffer and answers 1.
  virtual int QueueTCPCommand(CBuffer* aBuffer);
  // The text a waiting caller gets when its request was never executed.
  virtual const char* GetUDPRequestNoAnswerText(const char* aName);

  // Encodes the command, deletes it and queues its bytes; 0, or 1 when the queue was full.
  int SendCommand(CCeresCommand* aCommand);
  // Posts a request and waits (in 500 ms sleeps) until the decoder's thread has executed it; a
  // request that could not be queued, or that no step will execute any more, ends the wait with its
  // no-answer text.
  void PostUDPRequest(const char* aName, const char* aArgument, DecoderRequestResult_t* aResult);

  // True when aText is the request aName: exactly, or for a name ending with "=" or ":", starting
  // with it (then *aArgument points after it).
  static bool RequestIs(const char* aText, const char* aName, const char** aArgument = nullptr);

  // The warning a found decoder gets when it is outside the PC interface's subnet ("" inside it).
  static std::string SubnetWarning(const uint8_t aDecoder[4], const uint8_t aInterface[4], const uint8_t aMask[4]);

  static const char* const kNoAnswerCustomAT;
  static const char* const kNoAnswerReset;

 protected:
  // Detection of the decoder by broadcast, on one interface (simple) or every interface.
  void Detect(bool aSimple, unsigned aNetworkInterface);
  void CustomATRequest(const char* aText);
  void ResetDecoder();
  void SetDecoderTCPPort(unsigned aPort);
  // Writes an AT request on the AT link and waits for an answer of the decoder; null without one.
  CBuffer* ExchangeAT(CBuffer* aRequest, unsigned aTimeoutMs);
  void CloseATLink();
  // Copies a text into a result record under the mutex, cut to fit.
  void SetResult(DecoderRequestResult_t* aResult, const char* aText, bool aBusy);
  uint16_t GetDecoderTCPPort() const { return ciDecoderTCPPort; }
  // Tests lengthen it to show that a step never waits while something is there to do.
  void SetIdleStepWaitMS(uint32_t aMs) { ciIdleStepWaitMS = aMs; }

  CcppMutex ciAccessMutex;
  DecoderRequestResult_t ciDetectResult;
  DecoderRequestResult_t ciResetResult;
  DecoderRequestResult_t ciCustomATResult;
  CFifo<CBuffer>* cpTCPCommandsToSend;

 private:
  // Each true when it found something to do (a buffer read, a request executed).
  bool CeresStep(unsigned aDecoderIndex, DecoderMode aMode);
  void HandleReceivedCommand(unsigned aDecoderIndex, CBuffer* aBuffer);
  void BeatWatchdog();
  void WritePhase();
  bool RequestStep(unsigned aNetworkInterface);
  bool OpenATLink(const char* aDecoderAddress, const char* aInterface);
  // Whether the local AT port can be bound on the interface now; a failure is logged once until the
  // port becomes free again.
  bool ATPortFree(const char* aInterface);
  void ResetParser();
  void CloseTCPLink();

  std::vector<perLoopStatus_t> ciLoops;
  // Declared before the link, which releases it from its thread until it is closed.
  CStepSignal ciStepSignal;
  // The last step did something: the next one looks again before it waits.
  bool cibStepFoundWork = false;
  std::atomic<uint32_t> ciIdleStepWaitMS{IdleStepWaitMS};
  CTCPClientLayer* cpTCPLink = nullptr;
  CCeresCommandParser* cpParser = nullptr;
  bool cibJustConnected = false;
  std::atomic<uint32_t> ciResetTick{0};
  std::atomic<uint32_t> ciLastPassingTick{0};
  uint32_t ciLastQuietBeatLogTick = 0;
  std::atomic<uint32_t> ciLastMessageTick{0};
  std::atomic<uint32_t> ciLastTextTick{0};
  std::atomic<uint32_t> ciLastBeatTick{0};
  bool cibConnected = false;
  uint32_t ciLastReadTick = 0;
  bool cibHasBeenConnected = false;
  uint32_t ciRecoveryStep = 0;
  // End of the last full cycle of recoveries: the next cycle counts its beats from there.
  bool cibRecoveryCycleDone = false;
  uint32_t ciRecoveryCycleTick = 0;
  std::atomic<uint16_t> ciDecoderTCPPort{0};
  CUDPLayer* cpUDPLink = nullptr;
  CFifo<CBuffer>* cpUDPRequests;
  // The decoder's address as given to Connect: the only sender whose AT answers are taken.
  char ciszDecoderAddress[260];
  // Whether the AT port's bind failure has been logged since the port was last free.
  bool cibATPortFailureLogged = false;
  uint32_t ciLastATPortProbeTick = 0;
  bool cibATPortProbed = false;
};
