/*
 * Runs the exchange with one Chronelec decoder over UDP. Each Step drains the waiting datagrams
 * through the parser, handles the complete commands, and then sends at most one periodic request.
 * Status records replace the stored one and steer the started or stopped state; passings are
 * compared with the kept ones and converted before they go to the management, whose answer is sent
 * back to the decoder. Connect must have opened the link before anything can be exchanged.
 * ciLinkMutex guards writes against the removal of the link, and ciAccessMutex guards the stored
 * status against readers of the loop values.
 */
#include "CDecoderCHRONELEC.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <thread>

#include "CBuffer.h"
#include "CCECommand.h"
#include "CECommands.h"
#include "CNetwork.h"
#include "CUDPLayer.h"
#include "CeresCommands.h"
#include "VelkorTime.h"
#include "cmd_P.h"

namespace {

// Returns the first IP entry among the buffer's additional data, or null when it has none. UDPRead
// uses the result before it deletes the buffer.
CIPAdditionalData* SenderOf(CBuffer* aBuffer) {
  for (CBufferAdditionalData* lData = aBuffer->GetFirstAdditionalData(); lData;
       lData = aBuffer->GetNextAdditionalData()) {
    CIPAdditionalData* lIP = dynamic_cast<CIPAdditionalData*>(lData);
    if (lIP) return lIP;
  }
  return nullptr;
}

// The larger value always comes first, since an unsigned 5 - 8 would wrap to a huge number instead
// of giving 3.
uint64_t Distance(uint64_t aA, uint64_t aB) { return aA > aB ? aA - aB : aB - aA; }

// Reference of the console's debug line: taken at the first passing of the program.
std::atomic<uint64_t> sPCTimeReference{0};

}  // namespace

CDecoderCHRONELEC::CDecoderCHRONELEC(CDecoderCallbackToManagement* aManagement, DecoderType aVariant,
                                     const ChronelecTiming_t& aTiming)
    : CDecoder(aManagement),
      ciVariant(aVariant),
      ciTiming(aTiming),
      ciAccessMutex("CDecoderCHRONELEC::ciAccessMutex"),
      cpParser(new CCECommandParser(aVariant)) {
  uint32_t lNow = GetTickMS();
  // Both request stamps lie a full period back, so the first Step with a link sends a status
  // request without waiting.
  ciLastStatusRequest = lNow - ciTiming.miStatusRequestMS;
  ciLastRepeatRequest = lNow - ciTiming.miRepeatRequestMS;
  // With the default limit of 4000 ms, an age of 9999 makes the decoder count as not connected
  // until it is first heard.
  ciLastStatus = ciLastPassing = ciLastNoPassing = ciLastMessage = lNow - 9999;
}

CDecoderCHRONELEC::~CDecoderCHRONELEC() {
  // The link goes first, so its task has ended before the parser and the records are freed.
  Disconnect();
  delete cpParser;
  delete cpStatus;
  for (CCE_PassingRecord* lRecord : ciPassings) delete lRecord;
  ciPassings.clear();
}

// ---------------------------------------------------------------- link

int CDecoderCHRONELEC::Connect(const char* aDecoderAddress, uint16_t aPort, const char* aLocalAddress,
                               uint16_t aLocalBindPort) {
  // An existing link is kept and the new arguments are ignored; call Disconnect first to change
  // the address or port.
  if (cpUDPLink) return 0;
  if (!aDecoderAddress) aDecoderAddress = "";
  if (!aLocalAddress) aLocalAddress = "";
  // A decoder on the loopback address is reached through that same address, because the given
  // local interface would not carry loopback traffic.
  const char* lInterface = CNetwork::IsLoopbackAddress(aDecoderAddress) ? aDecoderAddress : aLocalAddress;
  char lURI[600];
  snprintf(lURI, sizeof lURI, "udp://%s:%u?netinterface=%s&bindport=%u", aDecoderAddress,
           static_cast<unsigned>(aPort), lInterface, static_cast<unsigned>(aLocalBindPort));
  ciDecoderAddress = aDecoderAddress;
  // A new link never continues what an older one left unfinished.
  cpParser->ClearPending();
  CUDPLayer* lLink = new CUDPLayer(lURI, "rw");
  // The link is opened before the pointer is published, so a write from another thread finds
  // either no link or one on which Open has been called.
  lLink->Open();
  {
    std::lock_guard<std::mutex> lLock(ciLinkMutex);
    cpUDPLink = lLink;
  }
  cibLinkOpen = true;
  RequestStatus();
  return 0;
}

void CDecoderCHRONELEC::Disconnect() {
  CUDPLayer* lLink = nullptr;
  {
    // The pointer is taken out under the lock, but closing and waiting happen outside it. A write
    // in progress finishes first, and later ones find null at once instead of blocking until the
    // task ends.
    std::lock_guard<std::mutex> lLock(ciLinkMutex);
    lLink = cpUDPLink;
    cpUDPLink = nullptr;
  }
  cibLinkOpen = false;
  if (!lLink) return;
  // Close asks the link to end, the loop below waits for its task, and only then is the object
  // released. Releasing earlier could leave the task working on a link already given up.
  lLink->Close();
  while (lLink->TaskIsRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  lLink->Release();
}

bool CDecoderCHRONELEC::HasUDPLink() { return cibLinkOpen.load(); }

bool CDecoderCHRONELEC::UDPWrite(CBuffer* aBuffer) {
  if (!aBuffer) return false;
  // Held for the whole write, so Disconnect cannot remove the link halfway. The buffer is given
  // away in every case: it is deleted here when there is no link, and callers never free it.
  std::lock_guard<std::mutex> lLock(ciLinkMutex);
  if (!cpUDPLink) {
    VELKOR_ASSERT_FAILED("cpUDPLink");
    delete aBuffer;
    return false;
  }
  VELKORERR lResult = cpUDPLink->Write(aBuffer, 0);
  VELKOR_ASSERT_TEXT(lResult == VELKORERR_Success, "cpUDPLink->Write(lpBuffer, 0) == VELKORERR_Success");
  return lResult == VELKORERR_Success;
}

VELKORERR CDecoderCHRONELEC::UDPRead(CBuffer** aOut, unsigned aTimeoutMs) {
  if (aOut) *aOut = nullptr;
  if (!cpUDPLink) {
    VELKOR_ASSERT_FAILED("cpUDPLink");
    return VELKORERR_Failure;
  }
  // One time limit covers the whole call. If a foreign datagram is dropped after 200 of 500 ms,
  // the next read waits only 300, so such traffic cannot stretch a step.
  uint32_t lStart = GetTickMS();
  for (;;) {
    uint32_t lElapsed = GetTickMS() - lStart;
    unsigned lLeft = lElapsed >= aTimeoutMs ? 0 : aTimeoutMs - lElapsed;
    CBuffer* lBuffer = nullptr;
    VELKORERR lResult = cpUDPLink->Read(&lBuffer, lLeft);
    // A successful read without a buffer is reported as a time-out, so success from this method
    // means that a datagram was taken.
    if (lResult != VELKORERR_Success || !lBuffer) return lResult == VELKORERR_Success ? VELKORERR_Timeout : lResult;
    CIPAdditionalData* lSender = SenderOf(lBuffer);
    // The sender is compared as text with the address given to Connect. A buffer that carries no
    // sender data is accepted as well.
    if (!lSender || ciDecoderAddress == lSender->GetSenderIPString()) {
      if (aOut) {
        *aOut = lBuffer;
      } else {
        delete lBuffer;
      }
      return VELKORERR_Success;
    }
    LogSystem("CE link: dropped a datagram from %s, which is not the decoder (%s)", lSender->GetSenderIPString(),
              ciDecoderAddress.c_str());
    delete lBuffer;
    // With no time left, as in the draining reads of Step, a dropped datagram ends the call.
    if (lLeft == 0) return VELKORERR_Timeout;
  }
}

// Leaves ciLastStatusRequest alone, so the request made by Connect does not put off the periodic
// one.
void CDecoderCHRONELEC::RequestStatus() {
  CCE_StatusDecoder lRequest(ciVariant);
  UDPWrite(lRequest.Encode());
}

// ---------------------------------------------------------------- operations of the pages

int CDecoderCHRONELEC::Start(bool aTest) {
  // A result of 0 tells only that the datagrams were written. The state changes later, in
  // HandleCECommand, when the decoder reports.
  if (aTest) return 1;
  if (!HasUDPLink()) return 1;
  CCE_ConfigureAntennaNumber lAntennas;
  lAntennas.SetAntennaNumber(4);
  CCE_Start lStart(ciVariant);
  bool lSent = UDPWrite(lAntennas.Encode());
  // The write stands before "&& lSent" so that the start goes out even if the antenna setting
  // failed; the other way round it would be skipped.
  lSent = UDPWrite(lStart.Encode()) && lSent;
  return lSent ? 0 : 1;
}

int CDecoderCHRONELEC::Stop(bool aTest) {
  if (aTest) return 1;
  if (!HasUDPLink()) return 1;
  CCE_Stop lStop(ciVariant);
  return UDPWrite(lStop.Encode()) ? 0 : 1;
}

uint32_t CDecoderCHRONELEC::GetMsSinceLastActivity() {
  uint32_t lNow = GetTickMS();
  uint32_t lMin = lNow - ciLastStatus.load();
  // The status age is capped and the other stamps can only lower it, so the result never exceeds
  // 99999.
  if (lMin > 99999) lMin = 99999;
  for (uint32_t lStamp : {ciLastPassing.load(), ciLastNoPassing.load(), ciLastMessage.load()}) {
    uint32_t lAge = lNow - lStamp;
    if (lAge < lMin) lMin = lAge;
  }
  return lMin;
}

// With the default limit, an age of 3999 ms is connected and one of 4000 is not.
bool CDecoderCHRONELEC::IsConnected() { return GetMsSinceLastActivity() < ciTiming.miConnectedMS; }

// Loop powers of this decoder can be read but not set: every call is refused with 1.
int CDecoderCHRONELEC::SetLoopPower(int /*aLoopID*/, uint8_t /*aPower*/) { return 1; }

int CDecoderCHRONELEC::GetLoopPower(int aLoopID, uint8_t* aPower) {
  int lResult = 1;
  ciAccessMutex.Obtain();
  // Loop 0 is STA and loop 1 is PIT. For other numbers, or before the first status record, the
  // result is 1 and *aPower stays unchanged.
  if (cpStatus && (aLoopID == 0 || aLoopID == 1)) {
    if (aPower) *aPower = aLoopID == 0 ? cpStatus->GetStaPower() : cpStatus->GetPitPower();
    lResult = 0;
  }
  ciAccessMutex.Release();
  return lResult;
}

void CDecoderCHRONELEC::GetStoredLoopStatuses(CBuffer* aOut) {
  if (!aOut) return;
  bool lConnected = IsConnected();
  uint32_t lNow = GetTickMS();
  // The age shown is that of the youngest status, passing or no-passing answer. Messages do not
  // count here, though they do in GetMsSinceLastActivity.
  uint32_t lAge = lNow - ciLastStatus.load();
  for (uint32_t lStamp : {ciLastPassing.load(), ciLastNoPassing.load()}) {
    if (lNow - lStamp < lAge) lAge = lNow - lStamp;
  }
  const char* lType = GetDecoderTypeAsString(ciVariant);
  std::string lText;
  ciAccessMutex.Obtain();
  // The text is the loop count "2|" followed by six fields per loop: type, number, age, name,
  // power and value. Before the first status record nothing is appended.
  if (cpStatus) {
    lText = "2|";
    for (int lLoop = 0; lLoop < 2; lLoop++) {
      char lRow[200], lAgeText[40];
      if (lConnected) {
        snprintf(lAgeText, sizeof lAgeText, "Il y a %u ms", lAge);
      } else {
        snprintf(lAgeText, sizeof lAgeText, "-");
      }
      snprintf(lRow, sizeof lRow, "%s|%d|%s|%s|%u|%u|", lType, lLoop, lAgeText, lLoop == 0 ? "STA" : "PIT",
               static_cast<unsigned>(lLoop == 0 ? cpStatus->GetStaPower() : cpStatus->GetPitPower()),
               static_cast<unsigned>(lLoop == 0 ? cpStatus->GetStaValue() : cpStatus->GetPitValue()));
      lText += lRow;
    }
  }
  ciAccessMutex.Release();
  if (!lText.empty()) aOut->AppendString(lText.c_str(), true, 500);
}

void CDecoderCHRONELEC::GetStoredDecoderInformations(CBuffer* aOut) {
  if (!aOut) return;
  aOut->AppendString(GetDecoderTypeAsString(ciVariant), true, 500);
  aOut->AppendString("|", true, 500);
}

void CDecoderCHRONELEC::ResetTimers() {
  // Puts the signs of life far enough back that, with the default limit, the decoder counts as not
  // connected until it is heard again.
  uint32_t lPast = GetTickMS() - 9999;
  ciLastStatus = ciLastPassing = ciLastNoPassing = ciLastMessage = lPast;
  ciZeroClockCount = 0;
}

// ---------------------------------------------------------------- step

void CDecoderCHRONELEC::Step(unsigned aDecoderIndex, DecoderMode /*aMode*/, unsigned /*aNetworkInterface*/) {
  if (!cpUDPLink) return;
  CBuffer* lRead = nullptr;
  bool lFirst = true;
  bool lGotAny = false;
  // Only the first read waits; the following ones take what is already there. HandleCECommand
  // receives each buffer, so the pointer is cleared and not deleted here.
  while (UDPRead(&lRead, lFirst ? ciTiming.miReadMS : 0) == VELKORERR_Success && lRead) {
    lGotAny = true;
    HandleCECommand(aDecoderIndex, lRead);
    lRead = nullptr;
    lFirst = false;
  }
  // The state drops only after a step that read nothing and once the last sign of life is too old.
  // Asking for the present state first avoids setting it again in each silent step.
  if (!lGotAny && !IsConnected() && GetManagement() && GetManagement()->GetState() != DecoderState_NotConnected)
    GetManagement()->SetState(DecoderState_NotConnected);
  CBuffer* lOut = nullptr;
  SendPeriodicRequests(&lOut);
  if (lOut) UDPWrite(lOut);
}

void CDecoderCHRONELEC::SendPeriodicRequests(CBuffer** aOut) {
  if (!aOut) return;
  uint32_t lNow = GetTickMS();
  // The status request has priority: when both are due, the repeat poll waits for a later step, as
  // one call yields one buffer.
  if (lNow - ciLastStatusRequest >= ciTiming.miStatusRequestMS) {
    ciLastStatusRequest = lNow;
    CCE_StatusDecoder lRequest(ciVariant);
    *aOut = lRequest.Encode();
  } else if (ciVariant == DecoderType_ChronelecRFID2023 && lNow - ciLastRepeatRequest >= ciTiming.miRepeatRequestMS) {
    ciLastRepeatRequest = lNow;
    CCE_RepeatLastPassing lRequest(ciVariant);
    *aOut = lRequest.Encode();
  }
}

void CDecoderCHRONELEC::HandleCECommand(unsigned aDecoderIndex, CBuffer* aBuffer) {
  // One datagram holds whole commands: what it leaves unfinished never joins the next one.
  uint32_t lLength = aBuffer->GetUsefulLength();
  // The length was read beforehand because the buffer is not touched again once the parser has
  // been given it.
  cpParser->Feed(aBuffer);
  uint32_t lLeft = cpParser->GetPendingLength();
  if (lLeft > 0) {
    LogSystem("Decoder %u: %u of the %u bytes of a datagram hold no complete command; dropped", aDecoderIndex + 1,
              lLeft, lLength);
    cpParser->ClearPending();
  }
  CDecoderCallbackToManagement* lManagement = GetManagement();
  const char* lTypeName = GetDecoderTypeAsString(ciVariant);
  CCECommand* lCE = nullptr;
  // Each popped command belongs to this loop: a branch either deletes it or hands it on, as a
  // status record to cpStatus or a passing to ConvertPassing.
  while (cpParser->PopCommand(&lCE) == VELKORERR_Success) {
    if (!lCE) continue;
    CCeresCommand* lCommand = nullptr;
    CCeresCommand* lAnswer = nullptr;
    PendingPassing lPending;
    if (CCE_StatusRecord* lStatus = dynamic_cast<CCE_StatusRecord*>(lCE)) {
      ciLastStatus = GetTickMS();
      // A clock other than 00:00:00 means running. After the clocks zero, zero, running, zero the
      // count is 1, so two more zero clocks are needed before the state becomes stopped.
      if (lStatus->GetHours() != 0 || lStatus->GetMinutes() != 0 || lStatus->GetSeconds() != 0) {
        if (lManagement) lManagement->SetState(DecoderState_Started);
        // Only zero clocks in a row tell that the decoder stopped.
        ciZeroClockCount = 0;
      } else if (++ciZeroClockCount >= 3) {
        if (lManagement) lManagement->SetState(DecoderState_Stopped);
        ciZeroClockCount = 0;
      }
      // Only the swap needs the lock. Readers use cpStatus while holding it, so once the pointer
      // is replaced nobody can still be reading the old record.
      ciAccessMutex.Obtain();
      CCE_StatusRecord* lOld = cpStatus;
      cpStatus = lStatus;
      ciAccessMutex.Release();
      delete lOld;
      continue;
    }
    if (dynamic_cast<CCE_NoPassing*>(lCE)) {
      ciLastNoPassing = GetTickMS();
      delete lCE;
      continue;
    }
    if (CCE_PassingRecord* lRecord = dynamic_cast<CCE_PassingRecord*>(lCE)) {
      // Stamped before the check sum is tested: even a damaged passing proves that the decoder is
      // alive.
      ciLastPassing = GetTickMS();
      if (!lRecord->GetCheckOK()) {
        // Damaged on its way: not recorded and not acknowledged, so the decoder sends it again.
        LogSystem("Decoder %u: passing of %u on loop %s with a wrong check sum not recorded", aDecoderIndex + 1,
                  lRecord->GetTransponder(), lRecord->GetLoopID());
        delete lRecord;
        continue;
      }
      if (lManagement) lManagement->SetState(DecoderState_Started);
      lCommand = ConvertPassing(lRecord, &lAnswer, &lPending);
    } else if (CCE_Message* lMessage = dynamic_cast<CCE_Message*>(lCE)) {
      ciLastMessage = GetTickMS();
      bool lStart = false, lStop = false;
      int lState = lManagement ? lManagement->GetState() : DecoderState_NotConnected;
      if (strcmp(lMessage->GetName(), "DEPART") == 0) {
        lStart = true;
      } else if (strcmp(lMessage->GetName(), "STOP") == 0) {
        lStop = true;
      } else if (strcmp(lMessage->GetName(), "ETAT") == 0) {
        char c[8];
        // The value holds four pairs of characters, of which only the second matters: in
        // "xx-S1-xx-xx-T" S1 means started, and S0 would mean stopped.
        if (sscanf(lMessage->GetValue(), "%c%c-%c%c-%c%c-%c%c-T", &c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6],
                   &c[7]) == 8 &&
            c[2] == 'S') {
          if (c[3] == '1') {
            // A change from stopped is treated like DEPART and forwarded as a start. From not
            // connected only the state is set, so finding a decoder already running does not
            // produce a start command.
            if (lState == DecoderState_Stopped) lStart = true;
            else if (lState == DecoderState_NotConnected && lManagement) lManagement->SetState(DecoderState_Started);
          } else if (c[3] == '0') {
            if (lState == DecoderState_Started) lStop = true;
            else if (lState == DecoderState_NotConnected && lManagement) lManagement->SetState(DecoderState_Stopped);
          }
        }
      }
      if (lStart) {
        LogSystem("Demarrage du decodeur %u, type %s [M]", aDecoderIndex + 1, lTypeName);
        if (lManagement) lManagement->SetState(DecoderState_Started);
        lCommand = new cmd_M("START");
      } else if (lStop) {
        LogSystem("Arret du decodeur %u, type %s [M]", aDecoderIndex + 1, lTypeName);
        if (lManagement) lManagement->SetState(DecoderState_Stopped);
        // A stop empties the duplicate list, so passings after the next start are not compared
        // with those of the earlier run.
        for (CCE_PassingRecord* lStored : ciPassings) delete lStored;
        ciPassings.clear();
        lCommand = new cmd_M("STOP");
      }
      delete lMessage;
    } else if (dynamic_cast<CCE_NACK*>(lCE)) {
      lCommand = new cmd_VA();
      delete lCE;
    } else {
      delete lCE;
    }

    if (lCommand) {
      // ConvertPassing sets an answer only when it returns no command, so a command to forward and
      // a ready answer exclude each other. The pointer has to be null for the management to fill
      // it in.
      VELKOR_ASSERT_TEXT(lAnswer == nullptr, "lpAnswerCommand==NULL");
      delete lAnswer;
      lAnswer = nullptr;
      if (lManagement) lManagement->ForwardDecoderCommand(lCommand, &lAnswer);
      delete lCommand;
    }
    if (lPending.mpRecord) {
      // Only a queued passing (acknowledged) counts as seen; a refused one comes again and is recorded then.
      if (dynamic_cast<cmd_VA*>(lAnswer)) {
        KeepPassing(&lPending);
      } else {
        delete lPending.mpRecord;
      }
    }
    if (lAnswer) {
      CCECommand* lOut = nullptr;
      // The answer may come from the management or, for a repeated passing, straight from
      // ConvertPassing; both take the same way back to the decoder. Other kinds of answer are only
      // printed and nothing is sent.
      if (dynamic_cast<cmd_NV*>(lAnswer)) {
        lOut = new CCE_RepeatLastPassing(ciVariant);
      } else if (dynamic_cast<cmd_VA*>(lAnswer)) {
        lOut = new CCE_ACK(ciVariant);
      } else {
        printf("unsupported answer to convert back to chronelecv3 protocol !!\n");
        fflush(stdout);
      }
      if (lOut) {
        UDPWrite(lOut->Encode());
        delete lOut;
      }
      delete lAnswer;
    }
  }
}

void CDecoderCHRONELEC::KeepPassing(PendingPassing* aPending) {
  for (CCE_PassingRecord* lOld : aPending->mReplaced) {
    for (size_t i = 0; i < ciPassings.size(); i++) {
      // Entries are matched by pointer, so the record freed is exactly the one that ConvertPassing
      // noted.
      if (ciPassings[i] == lOld) {
        ciPassings.erase(ciPassings.begin() + static_cast<long>(i));
        delete lOld;
        break;
      }
    }
  }
  // The list now owns the record, and the pending pointer is cleared to show it. As the older
  // entries of the transponder have just been removed, the list holds at most one record per
  // transponder.
  ciPassings.push_back(aPending->mpRecord);
  aPending->mpRecord = nullptr;
  aPending->mReplaced.clear();
}

// Takes over aRecord: a repeat is deleted, anything else is put into aPending until the answer is
// known. Take a transponder stored on A1 at 36000000 ms, with the default window. At 36004000 on
// A1 it is a repeat: null is returned with a cmd_VA as answer. At 36004000 on A2 it becomes a
// passing with the time 36000000. At 36010000 the distance is no longer below 10000, so it is a
// new passing with its own time.
cmd_P* CDecoderCHRONELEC::ConvertPassing(CCE_PassingRecord* aRecord, CCeresCommand** aAnswer,
                                         PendingPassing* aPending) {
  uint64_t lTime = aRecord->GetTimeOfDayMS();
  if (ciVariant == DecoderType_Chronelec2009) {
    printf("LoopID(ANT) %s Transp %u, Q=%u, HIT=%u, BAT=%u, TIME=%" PRIu64 "\n", aRecord->GetLoopID(),
           aRecord->GetTransponder(), aRecord->GetQuality(), aRecord->GetHits(), aRecord->GetBattery(), lTime);
  } else {
    printf("LoopID(ANT) %s Transp %u, RSSI=%u, TIME=%" PRIu64 "\n", aRecord->GetLoopID(), aRecord->GetTransponder(),
           aRecord->GetHits(), lTime);
  }
  for (CCE_PassingRecord* lStored : ciPassings) {
    if (lStored->GetTransponder() != aRecord->GetTransponder()) continue;
    if (Distance(lTime, lStored->GetTimeOfDayMS()) < ciTiming.miDuplicateWindowMS) {
      if (strcmp(lStored->GetLoopID(), aRecord->GetLoopID()) == 0) {
        printf("  ignored, already seen on loop %s\n", aRecord->GetLoopID());
        fflush(stdout);
        delete aRecord;
        aPending->mReplaced.clear();
        *aAnswer = new cmd_VA();
        return nullptr;
      }
      printf("  other antenna\n");
      // The four parts are copied because GetTimeOfDayMS is read again afterwards, both for the
      // next comparison and for the time put into the cmd_P.
      aRecord->SetHours(lStored->GetHours());
      aRecord->SetMinutes(lStored->GetMinutes());
      aRecord->SetSeconds(lStored->GetSeconds());
      aRecord->SetMilliseconds(lStored->GetMilliseconds());
      lTime = aRecord->GetTimeOfDayMS();
    }
    // Noted for replacement even when it lies outside the window, but removed only by KeepPassing.
    // If the passing is refused, the older record stays in force.
    aPending->mReplaced.push_back(lStored);
  }
  aPending->mpRecord = aRecord;

  std::string lLoop = aRecord->GetLoopID();
  // A loop named "A2" is passed on as "1/A2"; names that do not begin with A stay as they are.
  if (!lLoop.empty() && lLoop[0] == 'A') lLoop = "1/" + lLoop;
  char lTransponder[20];
  // Padded with zeros to eight digits: 1234 becomes "00001234".
  snprintf(lTransponder, sizeof lTransponder, "%08u", aRecord->GetTransponder());
  uint64_t lPassingTime = aRecord->GetTimeOfDayMS();
  uint64_t lNow = GetTimeInMillisec1970();
  uint64_t lExpected = 0;
  // Only the first passing succeeds in replacing the zero, which makes its PC time 1000 ms; later
  // ones keep that reference. It is shared by all drivers of the program and serves only the
  // printed line.
  sPCTimeReference.compare_exchange_strong(lExpected, lNow - 1000);
  uint64_t lPCTime = lNow - sPCTimeReference.load();
  // The cast turns a wrapped unsigned difference back into a negative one: 1000 against 5000
  // prints -4000.
  printf("PCTime %" PRIu64 " TimeMS %" PRIu64 " delta=%" PRId64 "\n", lPCTime, lPassingTime,
         static_cast<int64_t>(lPCTime - lPassingTime));
  fflush(stdout);
  // Quality and battery are passed on for the 2009 variant only; the RFID form carries just the
  // loop, transponder, time and hits value.
  if (ciVariant == DecoderType_Chronelec2009) {
    return cmd_P::NewChronelecWithBattery(lLoop.c_str(), lTransponder, aRecord->GetQuality(), aRecord->GetBattery(),
                                          lPassingTime, aRecord->GetHits());
  }
  return cmd_P::NewChronelecRFID(lLoop.c_str(), lTransponder, lPassingTime, aRecord->GetHits());
}
