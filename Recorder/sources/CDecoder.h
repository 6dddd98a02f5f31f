// The driver interface of every decoder family and the callback interface through which a driver
// reaches the management object that owns it.
#pragma once

#include <atomic>
#include <cstdint>

#include "DecoderTypes.h"
#include "RecorderHost.h"

class CBuffer;
class CCeresCommand;

// Operating mode of one decoder; stored as a number and in the INI file as text.
enum DecoderMode : int32_t {
  DecoderMode_Config = 0,
  DecoderMode_Test = 1,
  DecoderMode_Race = 2,
  DecoderMode_MMC = 3,
};

// Decoder state: -1 not connected, 0 connected and stopped, 1 started.
enum { DecoderState_NotConnected = -1, DecoderState_Stopped = 0, DecoderState_Started = 1 };

class CDecoderCallbackToManagement {
 public:
  virtual IRecorderCourseManager* GetCourseManager() = 0;
  virtual int GetState() = 0;
  virtual void SetState(int aState) = 0;
  // The decoder sent data that goes on to the course manager.
  virtual void OnDecoderData() = 0;
  // Hands one decoded command to the course manager: 0 handled, 1 refused.
  virtual int ForwardDecoderCommand(CCeresCommand* aCommand, CCeresCommand** aAnswer) = 0;
  // A detection found the decoder at this address.
  virtual void UpdateDecoderIp(const char* aAddress) = 0;
  virtual ~CDecoderCallbackToManagement() = default;
};

// Driver operations return 0 when done and 1 when not possible; expert-command answers are new texts
// (malloc) that the caller frees.
class CDecoder {
 public:
  explicit CDecoder(CDecoderCallbackToManagement* aManagement) : cpManagement(aManagement) {}
  CDecoder(const CDecoder&) = delete;
  CDecoder& operator=(const CDecoder&) = delete;

  virtual CDecoderCallbackToManagement* GetManagement() { return cpManagement; }
  virtual ~CDecoder() = default;
  virtual DecoderType GetDecoderType() = 0;
  // One pass of reading, decoding, handing over and writing; blocks on the links for a short while.
  virtual void Step(unsigned aDecoderIndex, DecoderMode aMode, unsigned aNetworkInterface) = 0;
  virtual bool IsConnected() = 0;
  virtual int Start(bool aTest) = 0;
  virtual int Stop(bool aTest) = 0;
  virtual uint32_t GetMsSinceLastActivity() = 0;
  virtual int SetLoopPower(int aLoopID, uint8_t aPower) = 0;
  // 0 when the loop is known and its power written, 1 otherwise (aPower untouched).
  virtual int GetLoopPower(int aLoopID, uint8_t* aPower) = 0;
  virtual void GetStoredLoopStatuses(CBuffer* aOut) = 0;
  virtual void GetStoredDecoderInformations(CBuffer* aOut) = 0;
  // Opens the links that are not open.
  virtual int Connect(const char* aDecoderAddress, uint16_t aPort, const char* aLocalAddress,
                      uint16_t aLocalBindPort) = 0;
  virtual void Disconnect() = 0;
  virtual void ResetTimers() {}
  virtual void SendExpertCommand(int /*aCode*/, const char* /*aText*/, char** /*aAnswer*/) {}

  // Set by the management when it lets go of the driver (type change, end of its thread): no step
  // will run any more, so callers waiting for the decoder's thread give up at once.
  void MarkDetached() { cibDetached.store(true); }
  bool IsDetached() const { return cibDetached.load(); }

 private:
  CDecoderCallbackToManagement* cpManagement;
  std::atomic<bool> cibDetached{false};
};
