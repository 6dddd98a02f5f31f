// The simulated decoder: its run state (started, loop power, filter), its clock in 100 ms ticks, and
// the passings it produces, replayed from the frame file at their recorded times or made at random
// when the file cannot be read. It runs the network personalities of its decoder type and hands
// them the due passings and the periodic loop status.
#pragma once

#include <cstdint>
#include <cstdio>

#include "CThread.h"
#include "DecoderTypes.h"
#include "QuilletSettings.h"
#include "cppMutex.h"

class cmd_P;
class CTCPDecoder;
class CUDPDecoder;

class CDecoderHardware : public CThread {
 public:
  explicit CDecoderHardware(DecoderType aiDecoderType);

 protected:
  ~CDecoderHardware() override;
  VELKORERR taskbody(void* aiArgs) override;
  virtual VELKORERR HardwareLoop();

 public:
  virtual VELKORERR Open();
  virtual VELKORERR Close();
  virtual VELKORERR Release();
  virtual bool IsOpen();

  // Read by the loop; set before Open.
  void SetSettings(const QuilletSettings& aiSettings) { ciSettings = aiSettings; }
  const QuilletSettings& GetSettings() const { return ciSettings; }
  DecoderType GetDecoderType() const { return ciDecoderType; }

  void Start(bool* aobAlreadyStarted);
  void Stop();
  uint64_t GetClockMS();
  bool IsStarted();
  bool GetFilter();
  void SetFilter(bool aibActive);
  uint8_t GetPower();
  void SetPower(uint8_t aiPower);

  // Each true when a passing of the frame file went out and was acknowledged: the next one whose
  // time has come may follow at once.
  bool PrepareNextFrame(uint64_t aiClock);
  bool SendDueFrame(uint64_t aiClock);

 private:
  // Under the access mutex: the passing that the next line (or chance) gives, null for none.
  cmd_P* MakeNextPassingLocked(uint64_t aiClock);
  void CloseFrameFileLocked();

  DecoderType ciDecoderType;
  QuilletSettings ciSettings;
  uint32_t ciStartTick;
  bool cibStarted = false;
  // A start order came since the last tick: the clock restarts from it.
  bool cibStartPending = false;
  bool cibFilter = false;
  uint8_t ciPower = 50;
  CcppMutex ciAccessMutex;
  CTCPDecoder* cpTCPDecoder = nullptr;
  CUDPDecoder* cpUDPDecoder = nullptr;
  FILE* cpFrameFile = nullptr;
  bool cibFirstLine = false;
  int64_t ciTimeOffset = 0;
  cmd_P* cpPendingPassing = nullptr;
  bool cibPendingFromFile = false;
  uint64_t ciDueTime = 0;
  bool cibExhausted = false;
  uint64_t ciClock = 0;
  int64_t ciRemainder = 0;
  unsigned ciFrameCounter = 0;
};
