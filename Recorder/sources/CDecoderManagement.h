// One configured decoder: its settings (kept in the program's INI file), mode and state, the driver
// that speaks its protocol, and the worker thread "CDecoderManagement::SloopThread" that keeps the
// driver connected and runs its steps. Drivers reach back through CDecoderCallbackToManagement.
//
// Web threads call the operations below while the SloopThread replaces the driver (type change) and
// while the application adds and removes managers: every forwarded call holds its own reference to
// the driver (a snapshot taken under a short lock), so a replaced driver lives until its last caller
// is done; managers are shared the same way through CDecoderInstances.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "CDecoder.h"
#include "CThread.h"
#include "cppMutex.h"

struct DecoderParams_t {
  char miszDecoderIp[260];
  uint16_t miDecoderPort;
  uint16_t miLocalBindPort;
  bool mibChanged;
};

// Makes the driver of a decoder type (null when there is none for it).
typedef CDecoder* (*DecoderDriverFactory)(DecoderType aType, CDecoderCallbackToManagement* aManagement);

class CDecoderManagement : public CDecoderCallbackToManagement {
 public:
  CDecoderManagement(IRecorderHost* aApplication, unsigned aIndex);
  ~CDecoderManagement() override;
  CDecoderManagement(const CDecoderManagement&) = delete;
  CDecoderManagement& operator=(const CDecoderManagement&) = delete;

  // The factory every manager uses to create its driver; set once by the program before the first
  // manager is made.
  static void SetDriverFactory(DecoderDriverFactory aFactory);

  // A malformed address (not a dotted IPv4 address) is refused: nothing changes and 1 is returned.
  int SetDecoderParams(const char* aAddress, uint16_t aPort, uint16_t aLocalBindPort);
  void SetDecoderMode(const char* aMode);
  // aOut holds at least 8 bytes.
  void GetDecoderMode(char* aOut);
  DecoderMode GetMode() { return static_cast<DecoderMode>(ciMode.load()); }
  void SetDecoderType(DecoderType aType);
  DecoderType GetDecoderType() { return ciDecoderType.load(); }
  void GetParams(DecoderParams_t* aOut);
  void SetLoopPower(int aLoopID, unsigned aPower, int aLoopSection);
  uint8_t GetLoopPower(int aLoopID);
  unsigned GetIndex() const { return ciIndex; }

  void GetStoredDecoderInformations(CBuffer* aOut);
  void GetStoredLoopStatuses(CBuffer* aOut);
  uint32_t GetMsSinceLastActivity();
  bool IsConnected();
  int Start(bool aTest);
  int Stop(bool aTest);
  void SendExpertCommand(int aCode, const char* aText, char** aAnswer);

  // The current driver (null before the thread has made it); the caller's reference keeps it alive.
  std::shared_ptr<CDecoder> GetDriver();

  IRecorderCourseManager* GetCourseManager() override;
  int GetState() override;
  void SetState(int aState) override;
  void OnDecoderData() override;
  int ForwardDecoderCommand(CCeresCommand* aCommand, CCeresCommand** aAnswer) override;
  void UpdateDecoderIp(const char* aAddress) override;

 private:
  static VELKORERR SSloopThread(IThread* aThread, void* aArgs);
  VELKORERR SloopThread(IThread* aThread);
  void CreateDriver();
  unsigned FindNetworkInterface();
  void ApplyStoredLoopPowers(CDecoder* aDriver);
  // Lets go of the current driver: no step will run on it any more.
  void DropDriver(bool aDisconnect);
  unsigned ReadIni(const char* aSection, const char* aKey, const char* aDefault, char* aOut, unsigned aSize);
  void WriteIni(const char* aSection, const char* aKey, const char* aValue);

  unsigned ciIndex;
  std::atomic<DecoderType> ciDecoderType{DecoderType_BeChronizedG2};
  std::shared_ptr<CDecoder> cpDecoder;
  std::mutex ciDriverMutex;
  IRecorderHost* cpApplication;
  CcppMutex cExternalAccessMutex;
  int ciState = DecoderState_NotConnected;
  std::atomic<int32_t> ciMode{DecoderMode_Config};
  CThread* cpThread = nullptr;
  char ciszDecoderIp[260];
  uint16_t ciDecoderPort = 0;
  uint16_t ciLocalBindPort = 0;
  bool cibParamsChanged = false;
  char ciszSectionName[50];
  unsigned ciLoopCount = 0;
  bool cibNoDriverLogged = false;
};

// The application's list of decoder managers, guarded for web threads that look instances up while
// others add and remove them. A removed manager is handed back to the caller; whoever holds the last
// reference deletes it (its thread and driver stop then).
class CDecoderInstances {
 public:
  unsigned Count();
  std::shared_ptr<CDecoderManagement> Get(unsigned aIndex);
  void Append(std::shared_ptr<CDecoderManagement> aManager);
  // The last manager when more than aKeep remain, else null.
  std::shared_ptr<CDecoderManagement> RemoveLast(unsigned aKeep = 1);
  // Every manager, in reverse order of creation; the list is empty afterwards.
  std::vector<std::shared_ptr<CDecoderManagement>> TakeAll();

 private:
  std::mutex ciMutex;
  std::vector<std::shared_ptr<CDecoderManagement>> ciList;
};
