// Driver of a Chronelec decoder of either variant (CHRONELEC2009, CHRONELECRFID2023), which speaks the
// CE protocol over UDP. Its commands are translated into their Ceres form for the course manager and
// the course manager's answers back into CE ("$VA" as ACK, "$NV" as repeat-last-passing). A passing
// that the decoder repeats on the same loop within the duplicate window is only acknowledged again;
// one seen by a second antenna keeps the time of the first.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "CDecoder.h"
#include "cppMutex.h"

class CBuffer;
class CUDPLayer;
class CCECommandParser;
class CCE_StatusRecord;
class CCE_PassingRecord;
class cmd_P;

// Periods of the Chronelec driver, in milliseconds. Tests shorten them; the program keeps the defaults.
struct ChronelecTiming_t {
  uint32_t miStatusRequestMS = 2001;   // status request when this much has passed since the last one
  uint32_t miRepeatRequestMS = 101;    // repeat-last-passing poll of the RFID variant
  uint32_t miConnectedMS = 4000;       // younger sign of life: connected
  uint32_t miDuplicateWindowMS = 10000;
  uint32_t miReadMS = 500;             // wait on the link per step
};

class CDecoderCHRONELEC : public CDecoder {
 public:
  CDecoderCHRONELEC(CDecoderCallbackToManagement* aManagement, DecoderType aVariant,
                    const ChronelecTiming_t& aTiming = ChronelecTiming_t());
  ~CDecoderCHRONELEC() override;

  DecoderType GetDecoderType() override { return ciVariant; }
  void Step(unsigned aDecoderIndex, DecoderMode aMode, unsigned aNetworkInterface) override;
  bool IsConnected() override;
  int Start(bool aTest) override;
  int Stop(bool aTest) override;
  uint32_t GetMsSinceLastActivity() override;
  int SetLoopPower(int aLoopID, uint8_t aPower) override;
  int GetLoopPower(int aLoopID, uint8_t* aPower) override;
  void GetStoredLoopStatuses(CBuffer* aOut) override;
  void GetStoredDecoderInformations(CBuffer* aOut) override;
  int Connect(const char* aDecoderAddress, uint16_t aPort, const char* aLocalAddress,
              uint16_t aLocalBindPort) override;
  void Disconnect() override;
  void ResetTimers() override;

  virtual void SendPeriodicRequests(CBuffer** aOut);
  virtual void RequestStatus();
  virtual bool HasUDPLink();
  // Writes without waiting; false when there is no link or the write failed.
  virtual bool UDPWrite(CBuffer* aBuffer);
  // Reads one datagram of the decoder: datagrams from any other address are dropped.
  virtual VELKORERR UDPRead(CBuffer** aOut, unsigned aTimeoutMs);

 private:
  // A passing on its way to the course manager: kept in the duplicate list only once queued.
  struct PendingPassing {
    CCE_PassingRecord* mpRecord = nullptr;
    std::vector<CCE_PassingRecord*> mReplaced;
  };
  void HandleCECommand(unsigned aDecoderIndex, CBuffer* aBuffer);
  cmd_P* ConvertPassing(CCE_PassingRecord* aRecord, CCeresCommand** aAnswer, PendingPassing* aPending);
  void KeepPassing(PendingPassing* aPending);

  DecoderType ciVariant;
  ChronelecTiming_t ciTiming;
  // Replaced only by the decoder's thread; web threads write on it (start, stop) under ciLinkMutex.
  CUDPLayer* cpUDPLink = nullptr;
  std::mutex ciLinkMutex;
  uint32_t ciLastStatusRequest;
  uint32_t ciLastRepeatRequest;
  std::atomic<uint32_t> ciLastStatus{0};
  uint32_t ciZeroClockCount = 0;
  std::atomic<uint32_t> ciLastPassing{0};
  std::atomic<uint32_t> ciLastNoPassing{0};
  std::atomic<uint32_t> ciLastMessage{0};
  CcppMutex ciAccessMutex;
  CCE_StatusRecord* cpStatus = nullptr;
  std::vector<CCE_PassingRecord*> ciPassings;
  CCECommandParser* cpParser;
  // The decoder's address as given to Connect: the only sender whose datagrams are taken.
  std::string ciDecoderAddress;
  // Link state seen by web threads (Start and Stop from the pages).
  std::atomic<bool> cibLinkOpen{false};
};
