/*
 * Ties one decoder's INI section to a running driver. Setters store a value and write it to the
 * INI, and the worker thread acts on it in a later round: it replaces a driver whose type no
 * longer matches and disconnects one whose address or ports changed, then connects and steps it.
 * Callers reach the driver through a reference copied under ciDriverMutex, while
 * cExternalAccessMutex guards the address, ports and state. Driver data travels the other way,
 * through the callbacks to the course manager. The driver factory has to be set before the thread
 * can create anything.
 */
#include "CDecoderManagement.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "CNetwork.h"
#include "RecorderAddress.h"
#include "VelkorString.h"

namespace {

// Atomic because each manager's worker thread loads it in CreateDriver; while it is null no driver
// can be made.
std::atomic<DecoderDriverFactory> sDriverFactory{nullptr};

// The position in this table is the ciMode value, so "race" is stored as 2. Reordering the texts
// would change the meaning of every mode read from the INI.
const char* const kModeTexts[] = {"config", "test", "race", "mmc"};

}  // namespace

void CDecoderManagement::SetDriverFactory(DecoderDriverFactory aFactory) { sDriverFactory.store(aFactory); }

CDecoderManagement::CDecoderManagement(IRecorderHost* aApplication, unsigned aIndex)
    : ciIndex(aIndex), cpApplication(aApplication), cExternalAccessMutex("CDecoderManagement::cExternalAccessMutex") {
  ciszDecoderIp[0] = '\0';
  // The section name uses the zero-based index while log lines add one: index 0 reads section
  // "Decoder0" and logs as decoder 1.
  snprintf(ciszSectionName, sizeof ciszSectionName, "Decoder%u", aIndex);

  char lValue[300];
  ReadIni(ciszSectionName, "DecoderType", "G2", lValue, sizeof lValue);
  ciDecoderType = GetDecoderTypeFromString(lValue);

  char lAddress[300], lPort[40], lBindPort[40];
  // An empty result is replaced by the default once more, so that a key that is present but blank
  // does not reach the address check or atoi.
  if (ReadIni(ciszSectionName, "DecoderIp", "127.0.0.1", lAddress, sizeof lAddress) == 0 || !lAddress[0])
    Velkor_CopyText(lAddress, sizeof lAddress, "127.0.0.1");
  if (ReadIni(ciszSectionName, "DecoderPort", "4001", lPort, sizeof lPort) == 0 || !lPort[0])
    Velkor_CopyText(lPort, sizeof lPort, "4001");
  if (ReadIni(ciszSectionName, "LocalBindPort", "2008", lBindPort, sizeof lBindPort) == 0 || !lBindPort[0])
    Velkor_CopyText(lBindPort, sizeof lBindPort, "2008");
  uint16_t lPortValue = static_cast<uint16_t>(atoi(lPort));
  uint16_t lBindPortValue = static_cast<uint16_t>(atoi(lBindPort));
  // A refused address leaves the ports unstored as well, so the second call is what saves them. It
  // also overwrites the malformed address in the INI with the loopback one.
  if (SetDecoderParams(lAddress, lPortValue, lBindPortValue) != 0)
    SetDecoderParams("127.0.0.1", lPortValue, lBindPortValue);

  ReadIni(ciszSectionName, "Mode", "config", lValue, sizeof lValue);
  SetDecoderMode(lValue);

  if (ReadIni(ciszSectionName, "NumLoops", "", lValue, sizeof lValue) == 0 || !lValue[0]) {
    // The default is written back, so the key shows up in the INI for editing.
    WriteIni(ciszSectionName, "NumLoops", "1");
    Velkor_CopyText(lValue, sizeof lValue, "1");
  }
  ciLoopCount = static_cast<unsigned>(atoi(lValue));

  // Started last, because SloopThread uses the section name, address and loop count from its first
  // round. cpThread is assigned before TaskOpen since the thread itself waits through it.
  cpThread = new CThread(&CDecoderManagement::SSloopThread, this, "CDecoderManagement::SloopThread");
  cpThread->TaskOpen();
}

CDecoderManagement::~CDecoderManagement() {
  // Callers waiting on the decoder's thread give up at once.
  std::shared_ptr<CDecoder> lDriver = GetDriver();
  if (lDriver) lDriver->MarkDetached();
  // This reference goes before the wait, so that it does not keep the driver alive after the
  // thread has dropped its own.
  lDriver.reset();
  if (cpThread) {
    // The thread works on this object's members, so destruction must not go on until it has really
    // ended; asking it to close only ends its loop after the current round.
    cpThread->TaskClose();
    while (cpThread->TaskIsRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cpThread->TaskRelease();
    cpThread = nullptr;
  }
  // The body has disconnected the driver on its way out.
  DropDriver(false);
}

// Returns the host's count, or without a host the length of the copied default; callers treat 0 as
// "no value".
unsigned CDecoderManagement::ReadIni(const char* aSection, const char* aKey, const char* aDefault, char* aOut,
                                     unsigned aSize) {
  if (aSize) aOut[0] = '\0';
  if (!cpApplication) {
    Velkor_CopyText(aOut, aSize, aDefault);
    return static_cast<unsigned>(strlen(aOut));
  }
  unsigned lCount = cpApplication->ReadIniFile(aSection, aKey, aDefault, aOut, aSize);
  // Forces a terminator, since callers hand the buffer straight to atoi and strcmp.
  if (aSize) aOut[aSize - 1] = '\0';
  return lCount;
}

void CDecoderManagement::WriteIni(const char* aSection, const char* aKey, const char* aValue) {
  if (cpApplication) cpApplication->WriteIniFile(aSection, aKey, aValue);
}

// The lock covers only the copy of the pointer. Calls on the driver then run without it, so a slow
// one does not block a replacement.
std::shared_ptr<CDecoder> CDecoderManagement::GetDriver() {
  std::lock_guard<std::mutex> lLock(ciDriverMutex);
  return cpDecoder;
}

void CDecoderManagement::DropDriver(bool aDisconnect) {
  std::shared_ptr<CDecoder> lDriver;
  {
    std::lock_guard<std::mutex> lLock(ciDriverMutex);
    // Swapped out under the lock but detached, disconnected and possibly deleted after it, so
    // GetDriver callers do not wait for network work.
    lDriver.swap(cpDecoder);
  }
  if (!lDriver) return;
  lDriver->MarkDetached();
  // Its links go now, so that the next driver can take the ports; a web call still holding it finds
  // it disconnected and deletes it when done.
  if (aDisconnect) lDriver->Disconnect();
}

// ---------------------------------------------------------------- settings

int CDecoderManagement::SetDecoderParams(const char* aAddress, uint16_t aPort, uint16_t aLocalBindPort) {
  // The bytes serve only as a validity check; the text form is what gets stored.
  uint8_t lBytes[4];
  if (!ParseDottedIPv4(aAddress, lBytes)) {
    LogSystem("Decoder %u: address refused, it is not a dotted IPv4 address", ciIndex + 1);
    return 1;
  }
  // Address, ports and flag change under one lock, so the thread cannot pick up a new address with
  // an old port. The INI is written after the release, to keep file access out of the lock.
  cExternalAccessMutex.Obtain();
  Velkor_CopyText(ciszDecoderIp, sizeof ciszDecoderIp, aAddress);
  // Port 0 means "keep the current one", in memory and in the INI; UpdateDecoderIp relies on this
  // to change the address alone.
  if (aPort != 0) ciDecoderPort = aPort;
  if (aLocalBindPort != 0) ciLocalBindPort = aLocalBindPort;
  cibParamsChanged = true;
  cExternalAccessMutex.Release();
  WriteIni(ciszSectionName, "DecoderIp", aAddress);
  char lText[20];
  if (aPort != 0) {
    snprintf(lText, sizeof lText, "%u", static_cast<unsigned>(aPort));
    WriteIni(ciszSectionName, "DecoderPort", lText);
  }
  if (aLocalBindPort != 0) {
    snprintf(lText, sizeof lText, "%u", static_cast<unsigned>(aLocalBindPort));
    WriteIni(ciszSectionName, "LocalBindPort", lText);
  }
  return 0;
}

// An unknown text trips the assertion and leaves ciMode as it was; null is handled as an empty
// text, because strcmp cannot take it.
void CDecoderManagement::SetDecoderMode(const char* aMode) {
  if (!aMode) aMode = "";
  cExternalAccessMutex.Obtain();
  bool lKnown = false;
  for (int i = 0; i < 4; i++) {
    if (strcmp(aMode, kModeTexts[i]) == 0) {
      ciMode = i;
      lKnown = true;
      break;
    }
  }
  if (!lKnown) VELKOR_ASSERT_FAILED("0");
  cExternalAccessMutex.Release();
  WriteIni(ciszSectionName, "Mode", aMode);
}

// aOut stays untouched when the mode is outside 0 to 3. The longest text, "config", takes 7 bytes
// with its terminator.
void CDecoderManagement::GetDecoderMode(char* aOut) {
  if (!aOut) return;
  cExternalAccessMutex.Obtain();
  int lMode = ciMode;
  if (lMode >= 0 && lMode <= 3) {
    strcpy(aOut, kModeTexts[lMode]);
  } else {
    VELKOR_ASSERT_FAILED("0");
  }
  cExternalAccessMutex.Release();
}

// Only records the wish: CreateDriver compares it with the running driver's type on the thread's
// next round, so for a while the two can differ.
void CDecoderManagement::SetDecoderType(DecoderType aType) {
  ciDecoderType = aType;
  WriteIni(ciszSectionName, "DecoderType", GetDecoderTypeAsString(aType));
}

void CDecoderManagement::GetParams(DecoderParams_t* aOut) {
  if (!aOut) return;
  cExternalAccessMutex.Obtain();
  Velkor_CopyText(aOut->miszDecoderIp, sizeof aOut->miszDecoderIp, ciszDecoderIp);
  aOut->miDecoderPort = ciDecoderPort;
  aOut->miLocalBindPort = ciLocalBindPort;
  // Reports the flag without clearing it; only SloopThread clears it, when it takes the new
  // values.
  aOut->mibChanged = cibParamsChanged;
  cExternalAccessMutex.Release();
}

void CDecoderManagement::SetLoopPower(int aLoopID, unsigned aPower, int aLoopSection) {
  VELKOR_ASSERT_TEXT(aPower <= 100, "(aLoopPower >=0)&&(aLoopPower <=100)");
  std::shared_ptr<CDecoder> lDriver = GetDriver();
  VELKOR_ASSERT_TEXT(lDriver, "cpDecoder");
  if (lDriver) lDriver->SetLoopPower(aLoopID, static_cast<uint8_t>(aPower));
  char lSection[100], lValue[60];
  // With -1 the section is looked up by loop ID. If Loop0 holds ID 7 and Loop1 holds ID 9, ID 9
  // gives section 1, while ID 12 stops at the first section without an ID, n = 2, and claims it.
  // The walk does not stop at a match, so with duplicate IDs the last one wins.
  if (aLoopSection == -1) {
    unsigned n = 0;
    for (;; n++) {
      snprintf(lSection, sizeof lSection, "%s_Loop%u", ciszSectionName, n);
      if (ReadIni(lSection, "LoopID", "", lValue, sizeof lValue) == 0 || !lValue[0]) break;
      if (atoi(lValue) == aLoopID) aLoopSection = static_cast<int>(n);
    }
    if (aLoopSection == -1) {
      aLoopSection = static_cast<int>(n);
      snprintf(lValue, sizeof lValue, "%d", aLoopID);
      // lSection still names the free section at which the walk stopped.
      WriteIni(lSection, "LoopID", lValue);
    }
  }
  snprintf(lSection, sizeof lSection, "%s_Loop%u", ciszSectionName, static_cast<unsigned>(aLoopSection));
  snprintf(lValue, sizeof lValue, "%u", aPower);
  WriteIni(lSection, "LoopPower", lValue);
}

// Returns 0 when there is no driver, which a caller cannot tell from a real power of 0.
uint8_t CDecoderManagement::GetLoopPower(int aLoopID) {
  uint8_t lPower = 0;
  std::shared_ptr<CDecoder> lDriver = GetDriver();
  if (lDriver) lDriver->GetLoopPower(aLoopID, &lPower);
  return lPower;
}

// Takes the driver as an argument because CreateDriver calls it before publishing the driver, when
// GetDriver would not return it yet. Sections without a loop ID are skipped rather than ending the
// walk, and only those numbered below ciLoopCount are read.
void CDecoderManagement::ApplyStoredLoopPowers(CDecoder* aDriver) {
  char lSection[100], lValue[60], lPower[60];
  for (unsigned n = 0; n < ciLoopCount; n++) {
    snprintf(lSection, sizeof lSection, "%s_Loop%u", ciszSectionName, n);
    if (ReadIni(lSection, "LoopID", "", lValue, sizeof lValue) == 0 || !lValue[0]) continue;
    ReadIni(lSection, "LoopPower", "50", lPower, sizeof lPower);
    unsigned lPowerValue = static_cast<unsigned>(atoi(lPower));
    VELKOR_ASSERT_TEXT(lPowerValue <= 100, "(aLoopPower >=0)&&(aLoopPower <=100)");
    aDriver->SetLoopPower(atoi(lValue), static_cast<uint8_t>(lPowerValue));
    // Writing the value back makes the default of 50 visible in the INI.
    snprintf(lPower, sizeof lPower, "%u", lPowerValue);
    WriteIni(lSection, "LoopPower", lPower);
  }
}

// ---------------------------------------------------------------- forwarders

void CDecoderManagement::GetStoredDecoderInformations(CBuffer* aOut) {
  std::shared_ptr<CDecoder> lDriver = GetDriver();
  VELKOR_ASSERT_TEXT(lDriver, "cpDecoder");
  if (lDriver) lDriver->GetStoredDecoderInformations(aOut);
}

void CDecoderManagement::GetStoredLoopStatuses(CBuffer* aOut) {
  std::shared_ptr<CDecoder> lDriver = GetDriver();
  VELKOR_ASSERT_TEXT(lDriver, "cpDecoder");
  if (lDriver) lDriver->GetStoredLoopStatuses(aOut);
}

uint32_t CDecoderManagement::GetMsSinceLastActivity() {
  std::shared_ptr<CDecoder> lDriver = GetDriver();
  VELKOR_ASSERT_TEXT(lDriver, "cpDecoder");
  // Without a driver the answer is a very long silence, about 1000 seconds, rather than 0, which
  // would look like fresh activity.
  return lDriver ? lDriver->GetMsSinceLastActivity() : 999999;
}

bool CDecoderManagement::IsConnected() {
  std::shared_ptr<CDecoder> lDriver = GetDriver();
  VELKOR_ASSERT_TEXT(lDriver, "cpDecoder");
  return lDriver ? lDriver->IsConnected() : false;
}

int CDecoderManagement::Start(bool aTest) {
  std::shared_ptr<CDecoder> lDriver = GetDriver();
  VELKOR_ASSERT_TEXT(lDriver, "cpDecoder");
  return lDriver ? lDriver->Start(aTest) : 1;
}

int CDecoderManagement::Stop(bool aTest) {
  std::shared_ptr<CDecoder> lDriver = GetDriver();
  VELKOR_ASSERT_TEXT(lDriver, "cpDecoder");
  return lDriver ? lDriver->Stop(aTest) : 1;
}

void CDecoderManagement::SendExpertCommand(int aCode, const char* aText, char** aAnswer) {
  std::shared_ptr<CDecoder> lDriver = GetDriver();
  // Without a driver *aAnswer is not written, so the caller has to initialise it.
  if (lDriver) lDriver->SendExpertCommand(aCode, aText, aAnswer);
}

// ---------------------------------------------------------------- callbacks

IRecorderCourseManager* CDecoderManagement::GetCourseManager() {
  IRecorderCourseManager* lCM = cpApplication ? cpApplication->GetRecorderCourseManager() : nullptr;
  VELKOR_ASSERT_TEXT(lCM, "lpCM");
  return lCM;
}

int CDecoderManagement::GetState() {
  cExternalAccessMutex.Obtain();
  int lState = ciState;
  cExternalAccessMutex.Release();
  return lState;
}

void CDecoderManagement::SetState(int aState) {
  cExternalAccessMutex.Obtain();
  ciState = aState;
  cExternalAccessMutex.Release();
}

// Data arriving in config or test mode switches to race mode in memory only; the INI keeps the
// configured mode for the next start. The course manager is called after the mutex is released.
void CDecoderManagement::OnDecoderData() {
  cExternalAccessMutex.Obtain();
  int lMode = ciMode;
  if (lMode != DecoderMode_Race && lMode != DecoderMode_MMC) ciMode = DecoderMode_Race;
  cExternalAccessMutex.Release();
  if (lMode == DecoderMode_MMC) {
    IRecorderCourseManager* lCM = GetCourseManager();
    if (lCM) lCM->SetReadMMCState(1);
  }
}

int CDecoderManagement::ForwardDecoderCommand(CCeresCommand* aCommand, CCeresCommand** aAnswer) {
  // Cleared first, so the early return below leaves the caller a null answer.
  if (aAnswer) *aAnswer = nullptr;
  IRecorderCourseManager* lCM = GetCourseManager();
  if (!lCM) return 1;
  // A read-back keeps the selected race's records without absolute times, and it is found over
  // only when its state is asked for: live data asks, so that a read-back that nobody reported for
  // 10 s does not strip the next race of its times when no page asks.
  if (GetMode() != DecoderMode_MMC) lCM->GetReadMMCState();
  return lCM->ProcessDecoderCommand(ciIndex, ciDecoderType.load(), aCommand, aAnswer);
}

void CDecoderManagement::UpdateDecoderIp(const char* aAddress) {
  if (!aAddress) return;
  cExternalAccessMutex.Obtain();
  bool lSame = strcmp(aAddress, ciszDecoderIp) == 0;
  cExternalAccessMutex.Release();
  // Called only for a real change, because SetDecoderParams raises the flag that makes the thread
  // disconnect. The mutex is already released, as that method obtains it itself.
  if (!lSame) SetDecoderParams(aAddress, 0, 0);
}

// ---------------------------------------------------------------- thread

VELKORERR CDecoderManagement::SSloopThread(IThread* aThread, void* aArgs) {
  return static_cast<CDecoderManagement*>(aArgs)->SloopThread(aThread);
}

void CDecoderManagement::CreateDriver() {
  std::shared_ptr<CDecoder> lDriver = GetDriver();
  DecoderType lType = ciDecoderType.load();
  if (lDriver && lDriver->GetDecoderType() != lType) {
    // Letting go here allows DropDriver to delete the old driver before its successor is created,
    // unless another caller still holds it.
    lDriver.reset();
    DropDriver(true);
  }
  if (lDriver) return;
  DecoderDriverFactory lFactory = sDriverFactory.load();
  CDecoder* lNew = lFactory ? lFactory(lType, this) : nullptr;
  if (!lNew) {
    // The thread retries every 500 ms or so, hence the flag that limits this to one line until a
    // driver is made again.
    if (!cibNoDriverLogged) LogSystem("Decoder %u: no driver for the type %s", ciIndex + 1, GetDecoderTypeAsString(lType));
    cibNoDriverLogged = true;
    return;
  }
  cibNoDriverLogged = false;
  VELKOR_ASSERT_TEXT(lNew->GetDecoderType() == lType, "cpDecoder->GetDecoderType() == ciDecoderType");
  // Timers and loop powers are set while no other thread can reach the driver through GetDriver;
  // it is published only at the end.
  lNew->ResetTimers();
  ApplyStoredLoopPowers(lNew);
  std::lock_guard<std::mutex> lLock(ciDriverMutex);
  cpDecoder.reset(lNew);
}

// Returns the position of the first interface on the decoder's network, comparing both addresses
// under that interface's own mask: with mask bytes 255 255 255 0 the first three bytes must agree.
// Failure and no match both give 0, the first interface. It reads ciszDecoderIp, so the caller
// holds cExternalAccessMutex.
unsigned CDecoderManagement::FindNetworkInterface() {
  uint8_t lDecoder[4];
  if (!ParseDottedIPv4(ciszDecoderIp, lDecoder)) return 0;
  void* lHandle = nullptr;
  if (CNetwork::NetworkInterfacesOpen(&lHandle) != VELKORERR_Success) return 0;
  NetworkInterfaceInformation lInfo;
  unsigned lIndex = 0, lFound = 0;
  while (CNetwork::NetworkInterfacesEnum(lHandle, &lInfo) == VELKORERR_Success) {
    uint8_t lA[4], lB[4];
    CNetwork::MaskAddressIPV4(lInfo.miIP, lInfo.miMask, lA);
    CNetwork::MaskAddressIPV4(lDecoder, lInfo.miMask, lB);
    if (memcmp(lA, lB, 4) == 0) {
      lFound = lIndex;
      break;
    }
    lIndex++;
  }
  CNetwork::NetworkInterfacesClose(&lHandle);
  return lFound;
}

VELKORERR CDecoderManagement::SloopThread(IThread* aThread) {
  int lPreviousMode = -1;
  bool lFirst = true;
  while (!aThread->TaskHasBeenClosed()) {
    CreateDriver();
    std::shared_ptr<CDecoder> lDriver = GetDriver();
    if (!lDriver) {
      // A timed wait instead of a busy loop while no driver exists.
      cpThread->ObtainTimeoutBlockingSemaphore(500);
      continue;
    }
    cExternalAccessMutex.Obtain();
    int lMode = ciMode;
    if (!lFirst && lMode != lPreviousMode && (lMode < 0 || lMode > 3)) VELKOR_ASSERT_FAILED("0");
    lFirst = false;
    lPreviousMode = lMode;
    unsigned lInterface = FindNetworkInterface();
    bool lChanged = cibParamsChanged;
    // Cleared under the same lock that covers the copy below: a change made later raises it again
    // and is served in the next round.
    cibParamsChanged = false;
    DecoderParams_t lParams;
    Velkor_CopyText(lParams.miszDecoderIp, sizeof lParams.miszDecoderIp, ciszDecoderIp);
    lParams.miDecoderPort = ciDecoderPort;
    lParams.miLocalBindPort = ciLocalBindPort;
    cExternalAccessMutex.Release();
    if (lChanged) lDriver->Disconnect();

    // Loopback stays the local address when the interface lookup fails or yields all zeros.
    char lLocal[32] = "127.0.0.1";
    uint8_t lLocalBytes[4];
    static const uint8_t kNone[4] = {0, 0, 0, 0};
    if (CNetwork::NetworkInterfaceGetIPAddress(lInterface, lLocalBytes) == VELKORERR_Success &&
        memcmp(lLocalBytes, kNone, 4) != 0)
      CNetwork::BytesToIPV4String(lLocalBytes, lLocal);
    // Runs every round, not only after a change, so it is also the way back after a lost link.
    lDriver->Connect(lParams.miszDecoderIp, lParams.miDecoderPort, lLocal, lParams.miLocalBindPort);
    lDriver->Step(ciIndex, static_cast<DecoderMode>(lMode), lInterface);
  }
  // Done on the worker thread, before the destructor stops waiting for it.
  DropDriver(true);
  return VELKORERR_Success;
}

// ---------------------------------------------------------------- instances

unsigned CDecoderInstances::Count() {
  std::lock_guard<std::mutex> lLock(ciMutex);
  return static_cast<unsigned>(ciList.size());
}

std::shared_ptr<CDecoderManagement> CDecoderInstances::Get(unsigned aIndex) {
  std::lock_guard<std::mutex> lLock(ciMutex);
  // The range is checked under the lock because the list may have shrunk since the caller asked
  // for Count.
  return aIndex < ciList.size() ? ciList[aIndex] : nullptr;
}

void CDecoderInstances::Append(std::shared_ptr<CDecoderManagement> aManager) {
  std::lock_guard<std::mutex> lLock(ciMutex);
  ciList.push_back(std::move(aManager));
}

std::shared_ptr<CDecoderManagement> CDecoderInstances::RemoveLast(unsigned aKeep) {
  std::lock_guard<std::mutex> lLock(ciMutex);
  if (ciList.size() <= aKeep) return nullptr;
  // Handing the reference out keeps the manager's destructor, which waits for its thread, from
  // running under ciMutex.
  std::shared_ptr<CDecoderManagement> lLast = ciList.back();
  ciList.pop_back();
  return lLast;
}

std::vector<std::shared_ptr<CDecoderManagement>> CDecoderInstances::TakeAll() {
  std::lock_guard<std::mutex> lLock(ciMutex);
  // The copy holds a reference to each manager, so clearing the list destroys none of them while
  // the lock is held.
  std::vector<std::shared_ptr<CDecoderManagement>> lAll(ciList.rbegin(), ciList.rend());
  ciList.clear();
  return lAll;
}
