/*
 * Drives one decoder over two links: a TCP stream carrying Ceres commands in both directions and a
 * UDP link carrying AT requests and their answers. Each Step runs at most one queued AT request,
 * takes one buffer from the TCP link, hands the commands parsed from it to the management object,
 * and then empties the send queue. Callers outside the step go through the two queues, which raise
 * ciStepSignal to wake an idle step, and through the fields guarded by ciAccessMutex. Connect must
 * have created the links before a step has anything to read. AT results come back as a message
 * with a busy flag, which PostUDPRequest polls until the step has cleared it.
 */
#include "CDecoderBECHRONIZED.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "ATCommands.h"
#include "CBuffer.h"
#include "CCeresCommand.h"
#include "CNetwork.h"
#include "CTCPClientLayer.h"
#include "CUDPLayer.h"
#include "CeresCommands.h"
#include "VelkorString.h"
#include "VelkorTime.h"
#include "cmd_P.h"

// Both texts serve twice: as the starting result of a request that runs without getting an answer,
// and as the result PostUDPRequest gives when the request is not taken or not finished in time.
const char* const CDecoderBECHRONIZED::kNoAnswerCustomAT = "Le decodeur n'a pas repondu a la requette personnalisee.";
const char* const CDecoderBECHRONIZED::kNoAnswerReset =
    "Le decodeur n'a pas repondu a la requette de redemarrage (ou il a redemarre tres vite).";

namespace {

void SleepMS(unsigned aMs) { std::this_thread::sleep_for(std::chrono::milliseconds(aMs)); }

// The copy comes from malloc because callers of SendExpertCommand release their answer with free.
char* DupText(const char* aText) {
  char* lCopy = strdup(aText ? aText : "");
  return lCopy;
}

// Closes a layer, waits for its thread and hands it over to itself.
template <class Layer>
void CloseAndRelease(Layer*& aLayer) {
  if (!aLayer) return;
  aLayer->Close();
  while (aLayer->TaskIsRunning()) SleepMS(100);
  // Release waits until the layer's task has ended. Nulling the caller's pointer makes a second
  // call return at once and lets the other methods see that there is no link.
  aLayer->Release();
  aLayer = nullptr;
}

// Returns the first IP attachment of a received buffer, or null when it has none. The callers
// finish with the pointer before they delete the buffer.
CIPAdditionalData* SenderOf(CBuffer* aBuffer) {
  for (CBufferAdditionalData* lData = aBuffer->GetFirstAdditionalData(); lData;
       lData = aBuffer->GetNextAdditionalData()) {
    CIPAdditionalData* lIP = dynamic_cast<CIPAdditionalData*>(lData);
    if (lIP) return lIP;
  }
  return nullptr;
}

// Returns the first TCP attachment, or null. CeresStep asks for it on empty buffers, to tell
// connection events from data.
CTCPAdditionalData* TcpEventOf(CBuffer* aBuffer) {
  for (CBufferAdditionalData* lData = aBuffer->GetFirstAdditionalData(); lData;
       lData = aBuffer->GetNextAdditionalData()) {
    CTCPAdditionalData* lTCP = dynamic_cast<CTCPAdditionalData*>(lData);
    if (lTCP) return lTCP;
  }
  return nullptr;
}

// A datagram that reads as an AT answer whose generic result is not an error.
bool IsPositiveATAnswer(CBuffer* aBuffer) {
  // Decode works on a copy, so the caller's datagram stays as received whatever decoding does to
  // its input.
  CBuffer lCopy(*aBuffer);
  CATAnswer* lAnswer = nullptr;
  uint32_t lConsumed = 0;
  if (CATAnswer::Decode(&lAnswer, &lConsumed, &lCopy) != DecodeResult_Decoded || !lAnswer) {
    delete lAnswer;
    return false;
  }
  const char* lResult = lAnswer->GetGenericResult();
  // An empty generic result counts as negative too, and case is ignored: "OK" gives true, while
  // "", "error" and "ERREUR" give false.
  bool lPositive = lResult[0] != '\0' && strcasecmp(lResult, "ERREUR") != 0 && strcasecmp(lResult, "ERROR") != 0;
  delete lAnswer;
  return lPositive;
}

CBuffer* TextBuffer(const char* aText) {
  CBuffer* lBuffer = new CBuffer(0);
  lBuffer->AppendString(aText, true, 500);
  return lBuffer;
}

// Takes the useful length rather than looking for a terminator, so it also works on datagrams that
// carry none.
std::string BufferText(CBuffer* aBuffer) {
  return std::string(reinterpret_cast<const char*>(aBuffer->GetBuffer()), aBuffer->GetUsefulLength());
}

}  // namespace

// Waits until the flag is raised or the time is up. The flag remembers a release that came before
// the wait, and clearing it here folds several releases into one wake-up, so the woken step has to
// look at all its sources.
VELKORERR CStepSignal::SemObtain(uint32_t aTimeoutMs) {
  std::unique_lock<std::mutex> lLock(ciMutex);
  if (!ciRaisedCondition.wait_for(lLock, std::chrono::milliseconds(aTimeoutMs), [this] { return cibRaised; }))
    return VELKORERR_Timeout;
  cibRaised = false;
  return VELKORERR_Success;
}

void CStepSignal::SemRelease() {
  std::lock_guard<std::mutex> lLock(ciMutex);
  cibRaised = true;
  ciRaisedCondition.notify_one();
}

CDecoderBECHRONIZED::CDecoderBECHRONIZED(CDecoderCallbackToManagement* aManagement)
    : CDecoder(aManagement), ciAccessMutex("CDecoderBECHRONIZED::ciAccessMutex") {
  // No link exists yet; Connect creates them. Empty, not busy results let expert commands read
  // them before a first request has run.
  ciDetectResult = {false, ""};
  ciResetResult = {false, ""};
  ciCustomATResult = {false, ""};
  cpParser = new CCeresCommandParser();
  cpTCPCommandsToSend = new CFifo<CBuffer>(20);
  cpUDPRequests = new CFifo<CBuffer>(15);
  ciLastReadTick = GetTickMS();
  ciszDecoderAddress[0] = '\0';
}

CDecoderBECHRONIZED::~CDecoderBECHRONIZED() {
  // The links go first: CloseTCPLink ends with ResetParser, which creates a new parser, so
  // deleting cpParser before it would leave that new one behind.
  CloseTCPLink();
  CloseATLink();
  delete cpParser;
  cpParser = nullptr;
  delete cpTCPCommandsToSend;
  cpTCPCommandsToSend = nullptr;
  delete cpUDPRequests;
  cpUDPRequests = nullptr;
  // The loop list owns the last cmd_B of each loop.
  for (perLoopStatus_t& lLoop : ciLoops) delete lLoop.mp_cmd_B;
  ciLoops.clear();
}

// ---------------------------------------------------------------- links

int CDecoderBECHRONIZED::Connect(const char* aDecoderAddress, uint16_t aPort, const char* aLocalAddress,
                                 uint16_t /*aLocalBindPort*/) {
  if (!aDecoderAddress) aDecoderAddress = "";
  if (!aLocalAddress) aLocalAddress = "";
  // Each link is created only when it is absent, so a repeated Connect opens just what is missing.
  if (!cpTCPLink) {
    char lURI[600];
    snprintf(lURI, sizeof lURI, "tcp://%s:%u?netinterface=%s", aDecoderAddress, static_cast<unsigned>(aPort),
             aDecoderAddress);
    // A new connection never continues the byte stream of an older one.
    ResetParser();
    ciAccessMutex.Obtain();
    cpTCPLink = new CTCPClientLayer(lURI);
    // The signal is attached before Open, so that the very first event of the link can already
    // wake a waiting step.
    cpTCPLink->SetReadSignal(&ciStepSignal);
    cpTCPLink->Open();
    ciAccessMutex.Release();
  }
  ciDecoderTCPPort = aPort;
  Velkor_CopyText(ciszDecoderAddress, sizeof ciszDecoderAddress, aDecoderAddress);
  if (!cpUDPLink) {
    // A decoder on a loopback address can be reached only through the loopback interface, so its
    // own address replaces the local one here.
    const char* lInterface = CNetwork::IsLoopbackAddress(aDecoderAddress) ? aDecoderAddress : aLocalAddress;
    OpenATLink(aDecoderAddress, lInterface);
  }
  // The result does not tell whether the links are up. The TCP connection is reported later by an
  // event that CeresStep reads, and a missing AT link is tried again on the next Connect.
  return 0;
}

// Tests the port by binding a throw-away socket to it. The socket is closed again before
// returning, since the AT layer has to bind the same port itself.
bool CDecoderBECHRONIZED::ATPortFree(const char* aInterface) {
  int lSocket = socket(AF_INET, SOCK_DGRAM, 0);
  if (lSocket < 0) return true;  // let the layer try and report
  sockaddr_in lAddress;
  memset(&lAddress, 0, sizeof lAddress);
  lAddress.sin_family = AF_INET;
  lAddress.sin_port = htons(ATLocalPort);
  // An interface text that is not an IPv4 address counts as not free, so no layer is opened on it.
  bool lFree = inet_pton(AF_INET, aInterface, &lAddress.sin_addr) == 1 &&
               bind(lSocket, reinterpret_cast<sockaddr*>(&lAddress), sizeof lAddress) == 0;
  // Saved before close, which may overwrite errno.
  int lError = errno;
  close(lSocket);
  if (lFree) {
    // The flag limits the log to one line per series of failures. RequestStep also reads it, to
    // stop holding back requests while the port is taken.
    cibATPortFailureLogged = false;
  } else if (!cibATPortFailureLogged) {
    cibATPortFailureLogged = true;
    LogSystem("AT link: local UDP port %d cannot be bound on %s (%s); is another decoder using this interface?",
              static_cast<int>(ATLocalPort), aInterface, strerror(lError));
  }
  return lFree;
}

bool CDecoderBECHRONIZED::OpenATLink(const char* aDecoderAddress, const char* aInterface) {
  // The port is probed at most once a second, so that a port held by another decoder of this PC is
  // neither reported nor retried on every step.
  uint32_t lNow = GetTickMS();
  // The unsigned difference stays right when the tick counter wraps. With a probe at tick 5000, a
  // call at 5400 returns here and one at 6000 probes again.
  if (cibATPortProbed && lNow - ciLastATPortProbeTick < 1000) return false;
  cibATPortProbed = true;
  ciLastATPortProbeTick = lNow;
  if (!ATPortFree(aInterface)) return false;
  char lURI[600];
  snprintf(lURI, sizeof lURI, "udp://%s:%d?netinterface=%s&bindport=%d", aDecoderAddress,
           static_cast<int>(ATDecoderPort), aInterface, static_cast<int>(ATLocalPort));
  cpUDPLink = new CUDPLayer(lURI, "rw");
  cpUDPLink->Open();
  // A successful opening lifts the one-second limit, so a link that is closed soon afterwards can
  // be reopened without waiting.
  cibATPortProbed = false;
  HandleEvent(BeChronizedEvent_ATLinkOpened, nullptr);
  return true;
}

void CDecoderBECHRONIZED::CloseATLink() { CloseAndRelease(cpUDPLink); }

// Does by hand what CloseAndRelease does, with the connected flag and the parser added. The flag
// is cleared here because no disconnect event can be read from this link once it is released.
void CDecoderBECHRONIZED::CloseTCPLink() {
  if (!cpTCPLink) return;
  cpTCPLink->Close();
  ciAccessMutex.Obtain();
  cibConnected = false;
  ciAccessMutex.Release();
  while (cpTCPLink->TaskIsRunning()) SleepMS(100);
  cpTCPLink->Release();
  cpTCPLink = nullptr;
  ResetParser();
}

void CDecoderBECHRONIZED::Disconnect() {
  CloseTCPLink();
  CloseATLink();
}

// Replacing the parser discards a half-received line along with anything parsed but not yet
// popped.
void CDecoderBECHRONIZED::ResetParser() {
  delete cpParser;
  cpParser = new CCeresCommandParser();
}

// Takes ciAccessMutex itself; the methods here call it before they obtain the mutex, not while
// they hold it.
bool CDecoderBECHRONIZED::IsConnected() {
  ciAccessMutex.Obtain();
  bool lConnected = cibConnected;
  ciAccessMutex.Release();
  return lConnected;
}

// ---------------------------------------------------------------- step

void CDecoderBECHRONIZED::Step(unsigned aDecoderIndex, DecoderMode aMode, unsigned aNetworkInterface) {
  // A step waits only when the last one found nothing, and then for the first of a request, the
  // link's data or a command to send: bytes that wait are read at once, and requests are still
  // executed between two reads.
  if (!cibStepFoundWork) ciStepSignal.SemObtain(ciIdleStepWaitMS.load());
  // Both halves run on every step, whatever the first one finds. Work in either one makes the next
  // step skip its wait.
  bool lWork = RequestStep(aNetworkInterface);
  if (CeresStep(aDecoderIndex, aMode)) lWork = true;
  cibStepFoundWork = lWork;
}

// Sends pending loop changes, reads at most one buffer and then writes. The result is true only
// when a buffer was read, be it data or a connection event.
bool CDecoderBECHRONIZED::CeresStep(unsigned aDecoderIndex, DecoderMode aMode) {
  ciAccessMutex.Obtain();
  if (cibConnected) {
    // This event, FirstStepAfterConnect and Connected are raised with ciAccessMutex held, so an
    // override runs under that lock and should be short.
    HandleEvent(BeChronizedEvent_ConnectedStep, nullptr);
    // The flag is set further down, when the connect event is read, so this event comes one step
    // after BeChronizedEvent_Connected.
    if (cibJustConnected) {
      HandleEvent(BeChronizedEvent_FirstStepAfterConnect, nullptr);
      cibJustConnected = false;
    }
    for (perLoopStatus_t& lLoop : ciLoops) {
      if (!lLoop.changed) continue;
      // Cleared before sending, and the loop ends after one changed entry: with three changed
      // loops, three connected steps are needed to send them all.
      lLoop.changed = false;
      LoopSettings_t lSettings = {lLoop.power, 0, 0, 0, 0};
      if (lLoop.mp_cmd_B) {
        lSettings.loopID = lLoop.mp_cmd_B->GetLoopID();
        lSettings.number = lLoop.mp_cmd_B->GetNumber();
        lSettings.char1 = lLoop.mp_cmd_B->GetChar1();
        lSettings.char2 = lLoop.mp_cmd_B->GetChar2();
      }
      // In DecoderMode_MMC the change is taken off the list without being sent or recorded.
      if (aMode != DecoderMode_MMC) {
        SendLoopPower(lSettings);
        IRecorderCourseManager* lCM = GetManagement() ? GetManagement()->GetCourseManager() : nullptr;
        if (lCM) {
          // The power change is also passed to the course manager as an event, as if the decoder
          // had sent it. An answer to it is deleted rather than sent, since the decoder did not
          // ask for one.
          cmd_O* lEvent = new cmd_O("BO", "SE", lSettings.loopID, lSettings.power, lSettings.number, '0',
                                    lSettings.char1, lSettings.char2);
          CCeresCommand* lAnswer = nullptr;
          lCM->ProcessDecoderCommand(aDecoderIndex, GetDecoderType(), lEvent, &lAnswer);
          delete lAnswer;
          delete lEvent;
        }
      }
      break;
    }
  }
  ciAccessMutex.Release();

  bool lFound = false;
  if (cpTCPLink) {
    CBuffer* lRead = nullptr;
    // A timeout of 0 keeps this read from blocking; the waiting is done by ciStepSignal at the
    // start of Step.
    if (cpTCPLink->Read(&lRead, 0) == VELKORERR_Success && lRead) {
      lFound = true;
      ciLastReadTick = GetTickMS();
      // Only an empty buffer can be an event. Anything with bytes goes to the parser, even if it
      // carries TCP data as well.
      CTCPAdditionalData* lEvent = lRead->GetUsefulLength() == 0 ? TcpEventOf(lRead) : nullptr;
      if (!lEvent) {
        lRead->AppendString("", true, 500);  // NUL-terminated for the parser
        // The buffer passes to the parser with this call, so the pointer is nulled and the delete
        // below does nothing.
        HandleReceivedCommand(aDecoderIndex, lRead);
        lRead = nullptr;
      } else if (lEvent->GetTcpEvent() == TcpEvent_Connected) {
        // Bytes of an earlier connection never join the first line of this one.
        ResetParser();
        // Called before the mutex is obtained, because it obtains the mutex itself.
        ResetTimers();
        ciAccessMutex.Obtain();
        cibConnected = true;
        cibHasBeenConnected = true;
        // Marks each known loop as changed, so that its power is sent again: the decoder may have
        // lost it while it was away.
        for (perLoopStatus_t& lLoop : ciLoops) lLoop.changed = true;
        HandleEvent(BeChronizedEvent_Connected, nullptr);
        cibJustConnected = true;
        ciAccessMutex.Release();
        // Connected and not yet heard of as started: stopped, until a message or a passing says more.
        if (GetManagement()) GetManagement()->SetState(DecoderState_Stopped);
        LogSystem("  Decoder is connected");
      } else if (lEvent->GetTcpEvent() == TcpEvent_Disconnected) {
        ResetParser();
        ciAccessMutex.Obtain();
        cibConnected = false;
        ciAccessMutex.Release();
        if (GetManagement()) GetManagement()->SetState(DecoderState_NotConnected);
        LogSystem("  Decoder is disconnected");
      }
      delete lRead;
    } else if (IsConnected()) {
      // Silence is judged only on passes that read nothing; buffers still waiting are handled
      // first.
      BeatWatchdog();
    } else if (cibHasBeenConnected) {
      // Once a connection has existed and been lost, BeChronizedEvent_WakeUp is raised about every
      // ten seconds. With the last read at tick 5000 it fires from 15001 on, and the stamp set
      // there starts the next ten seconds.
      uint32_t lNow = GetTickMS();
      if (lNow - ciLastReadTick > 10000) {
        ciLastReadTick = lNow;
        HandleEvent(BeChronizedEvent_WakeUp, nullptr);
      }
    }
  }
  WritePhase();
  return lFound;
}

// Sends the queued commands first and asks the NothingToSend hook only when the queue is empty and
// the decoder connected. The hook is asked again after each buffer it supplies, so an override
// must at some point leave the pointer null or the loop does not end.
void CDecoderBECHRONIZED::WritePhase() {
  while (cpTCPLink) {
    CBuffer* lBuffer = nullptr;
    bool lConnected = IsConnected();
    if (cpTCPCommandsToSend->Read(&lBuffer, 0) != VELKORERR_Success || !lBuffer) {
      lBuffer = nullptr;
      if (!lConnected) break;
      HandleEvent(BeChronizedEvent_NothingToSend, &lBuffer);
      if (!lBuffer) break;
    }
    if (!lConnected) {
      LogSystem(
          "ERREUR SERIEUSE: Tentative d'envoi de commande au decodeur alors qu'il n'est pas connecte. La commande "
          "est perdue.");
    }
    cpTCPLink->Write(lBuffer, 0);
  }
}

// Looks for loops that have stopped reporting and answers with three recovery events, one per
// call, each needing a longer silence than the one before. The age that counts is that of the most
// recent report of any loop.
void CDecoderBECHRONIZED::BeatWatchdog() {
  uint32_t lNow = GetTickMS();
  uint32_t lSinceReset = lNow - ciResetTick.load();
  // Stands when no loop is known, so a decoder that has not reported any loop looks silent for a
  // very long time.
  uint32_t lLoopAge = 999999;
  ciAccessMutex.Obtain();
  for (const perLoopStatus_t& lLoop : ciLoops) {
    uint32_t lAge = lNow - lLoop.tick;
    if (lAge < lLoopAge) lLoopAge = lAge;
  }
  ciAccessMutex.Release();
  // After a full cycle the next one starts over, one beat after the last recovery, instead of
  // running a recovery on every pass while the loops stay silent.
  if (cibRecoveryCycleDone && lNow - ciRecoveryCycleTick < lLoopAge) lLoopAge = lNow - ciRecoveryCycleTick;
  uint32_t lBeat = GetBeatTimeoutMS();
  // The threshold grows with the step: for a beat timeout of 5000 ms, recoveries 1, 2 and 3 need
  // more than 5000, 10000 and 15000 ms of silence. The last reset must also be more than one beat
  // ago. The 64-bit product cannot overflow.
  if (!(lBeat < lSinceReset && static_cast<uint64_t>(lBeat) * (ciRecoveryStep + 1) < lLoopAge)) return;
  uint32_t lSincePassing = lNow - ciLastPassingTick.load();
  // A recent passing proves that the decoder is alive, so no recovery is started although the
  // loops are silent.
  if (lSincePassing < lBeat) {
    if (lNow - ciLastQuietBeatLogTick > 1000) {
      LogSystem("Warning: no beat since %d ms. Hm. Yes but P was last seen %d ms ago, so who cares ?",
                static_cast<int>(lLoopAge), static_cast<int>(lSincePassing));
    }
    // The stamp moves on every quiet pass, logged or not, so passes less than a second apart log
    // only the first of their series.
    ciLastQuietBeatLogTick = lNow;
    return;
  }
  LogSystem("Warning: no beat since %d ms...", static_cast<int>(lLoopAge));
  switch (ciRecoveryStep) {
    case 0:
      HandleEvent(BeChronizedEvent_Recovery1, nullptr);
      ciRecoveryStep = 1;
      break;
    case 1:
      HandleEvent(BeChronizedEvent_Recovery2, nullptr);
      ciRecoveryStep = 2;
      break;
    default:
      HandleEvent(BeChronizedEvent_Recovery3, nullptr);
      // Back to the first step, while the flag and the tick make the next cycle measure silence
      // from now instead of from the last loop report.
      ciRecoveryStep = 0;
      cibRecoveryCycleDone = true;
      ciRecoveryCycleTick = GetTickMS();
      break;
  }
}

// Feeds the bytes to the parser and handles each command it yields. Each command must leave the
// loop in one way: deleted, kept in the loop list, or taken over by the filter hook.
void CDecoderBECHRONIZED::HandleReceivedCommand(unsigned aDecoderIndex, CBuffer* aBuffer) {
  cpParser->Feed(aBuffer);
  const char* lTypeName = GetDecoderTypeAsString(GetDecoderType());
  CCeresCommand* lCommand = nullptr;
  while (cpParser->PopCommand(&lCommand) == VELKORERR_Success) {
    if (!lCommand) continue;
    bool lConsumed = false;
    // When the hook returns true the command is deleted here and counts as a sign of life, like a
    // loop report. A hook that returns false but sets lConsumed takes the command over, yet must
    // leave it alive, because the cast below still reads it.
    if (FilterCommand(lCommand, &lConsumed)) {
      delete lCommand;
      lCommand = nullptr;
      lConsumed = true;
    }
    cmd_B* lLoopReport = lCommand ? dynamic_cast<cmd_B*>(lCommand) : nullptr;
    if (lLoopReport) {
      ciAccessMutex.Obtain();
      bool lFound = false;
      for (perLoopStatus_t& lLoop : ciLoops) {
        // The newer report replaces the older one for the same loop ID. The power chosen for the
        // loop is left alone, since it is kept apart from the reported one.
        if (lLoop.mp_cmd_B && lLoop.mp_cmd_B->GetLoopID() == lLoopReport->GetLoopID()) {
          delete lLoop.mp_cmd_B;
          lLoop.mp_cmd_B = lLoopReport;
          lLoop.tick = GetTickMS();
          lFound = true;
          break;
        }
      }
      // A loop seen for the first time starts with power 50 and marked as changed, so a following
      // step sends that power and records it.
      if (!lFound) ciLoops.push_back({50, true, GetTickMS(), lLoopReport});
      ciAccessMutex.Release();
      lCommand = nullptr;  // kept by the loop list
    }
    // Loop reports end here: they restart the recovery steps and are not forwarded to the course
    // manager.
    if (lConsumed || lLoopReport) {
      ciRecoveryStep = 0;
      cibRecoveryCycleDone = false;
      HandleEvent(BeChronizedEvent_LoopReport, nullptr);
      continue;
    }
    // A cmd_G only refreshes the stamp that GetMsSinceLastActivity uses. It does not restart the
    // recovery steps, as BeatWatchdog looks at loop reports and passings.
    if (dynamic_cast<cmd_G*>(lCommand)) {
      ciLastBeatTick = GetTickMS();
      delete lCommand;
      continue;
    }
    CDecoderCallbackToManagement* lManagement = GetManagement();
    if (cmd_T* lText = dynamic_cast<cmd_T*>(lCommand)) {
      ciLastTextTick = GetTickMS();
      const char* lMessage = lText->GetText() ? lText->GetText() : "";
      // The longer word is tested first because "STARTED" also contains "START"; in the other
      // order a restart would be logged as a plain start.
      if (strstr(lMessage, "STARTED")) {
        LogSystem("Redemarrage du decodeur %u, type %s [T]", aDecoderIndex + 1, lTypeName);
        if (lManagement) lManagement->SetState(DecoderState_Started);
      } else if (strstr(lMessage, "START")) {
        LogSystem("Demarrage du decodeur %u, type %s [T]", aDecoderIndex + 1, lTypeName);
        if (lManagement) lManagement->SetState(DecoderState_Started);
      } else if (strstr(lMessage, "STOP")) {
        LogSystem("Arret du decodeur %u, type %s [T]", aDecoderIndex + 1, lTypeName);
        if (lManagement) lManagement->SetState(DecoderState_Stopped);
      }
    } else if (cmd_M* lMessageCommand = dynamic_cast<cmd_M*>(lCommand)) {
      ciLastMessageTick = GetTickMS();
      const char* lMessage = lMessageCommand->GetText() ? lMessageCommand->GetText() : "";
      // Counts as activity through the stamp above, but is neither read for a state nor forwarded.
      if (strstr(lMessage, "FILTRE")) {
        delete lCommand;
        continue;
      }
      // Tested before "START", which "RESTART" contains.
      if (strstr(lMessage, "RESTART")) {
        LogSystem("Redemarrage du decodeur %u, type %s [M]", aDecoderIndex + 1, lTypeName);
        if (lManagement) lManagement->SetState(DecoderState_Started);
      } else if (strstr(lMessage, "START")) {
        LogSystem("Demarrage du decodeur %u, type %s [M]", aDecoderIndex + 1, lTypeName);
        if (lManagement) lManagement->SetState(DecoderState_Started);
      } else if (strstr(lMessage, "STOP")) {
        LogSystem("Arret du decodeur %u, type %s [M]", aDecoderIndex + 1, lTypeName);
        if (lManagement) lManagement->SetState(DecoderState_Stopped);
      }
    } else if (cmd_P* lPassing = dynamic_cast<cmd_P*>(lCommand)) {
      // The stamp and the state are set before the check value is looked at: even a damaged
      // passing shows that the decoder is running.
      ciLastPassingTick = GetTickMS();
      if (lManagement) lManagement->SetState(DecoderState_Started);
      // A line damaged on its way is not recorded: the decoder is asked to keep it and send it again.
      if (lPassing->GetCheckError()) {
        LogSystem("Decoder %u: passing of %s with a wrong check value not recorded; the decoder keeps it",
                  aDecoderIndex + 1, lPassing->GetTransponderName());
        SendCommand(new cmd_NV());
        delete lCommand;
        continue;
      }
    } else if (dynamic_cast<cmd_ModeTest*>(lCommand)) {
      LogSystem("MODE TEST WAS RECEIVED!");
      delete lCommand;
      continue;
    } else if (dynamic_cast<cmd_RC*>(lCommand)) {
      LogSystem("Transponder in 'MODE TEST' WAS RECEIVED!");
      delete lCommand;
      continue;
    }
    if (lManagement) {
      lManagement->OnDecoderData();
      CCeresCommand* lAnswer = nullptr;
      // The answer is owned here. It is encoded into a new buffer for the queue and then deleted,
      // whether or not it was sent.
      int lResult = lManagement->ForwardDecoderCommand(lCommand, &lAnswer);
      if (lResult == 0) {
        if (lAnswer) QueueTCPCommand(lAnswer->Encode());
      } else if (!dynamic_cast<cmd_M*>(lCommand) && !dynamic_cast<cmd_T*>(lCommand)) {
        printf("Send invalidate frame\n");
        SendCommand(new cmd_NV());
      }
      delete lAnswer;
    }
    delete lCommand;
  }
}

// ---------------------------------------------------------------- loops and stamps

int CDecoderBECHRONIZED::SetLoopPower(int aLoopID, uint8_t aPower) {
  // Stays 1 for a loop that has not reported yet. A known loop is only marked here; CeresStep
  // sends the new power on a later connected step.
  int lResult = 1;
  ciAccessMutex.Obtain();
  for (perLoopStatus_t& lLoop : ciLoops) {
    if (lLoop.mp_cmd_B && lLoop.mp_cmd_B->GetLoopID() == aLoopID) {
      lLoop.power = aPower;
      lLoop.changed = true;
      lResult = 0;
      break;
    }
  }
  ciAccessMutex.Release();
  return lResult;
}

int CDecoderBECHRONIZED::GetLoopPower(int aLoopID, uint8_t* aPower) {
  int lResult = 1;
  ciAccessMutex.Obtain();
  for (perLoopStatus_t& lLoop : ciLoops) {
    if (lLoop.mp_cmd_B && lLoop.mp_cmd_B->GetLoopID() == aLoopID) {
      // Gives the power last set, or 50 before any was set, not the one in the decoder's report. A
      // null aPower just tests whether the loop is known.
      if (aPower) *aPower = lLoop.power;
      lResult = 0;
      break;
    }
  }
  ciAccessMutex.Release();
  return lResult;
}

// Takes the youngest of the loop reports, passings, texts, messages and beats, with 999999 ms as
// the upper limit. With a report 3000 ms old and a beat 400 ms old it returns 400.
uint32_t CDecoderBECHRONIZED::GetMsSinceLastActivity() {
  uint32_t lNow = GetTickMS();
  uint32_t lMin = 999999;
  ciAccessMutex.Obtain();
  for (const perLoopStatus_t& lLoop : ciLoops) {
    uint32_t lAge = lNow - lLoop.tick;
    if (lAge < lMin) lMin = lAge;
  }
  ciAccessMutex.Release();
  for (uint32_t lStamp : {ciLastPassingTick.load(), ciLastTextTick.load(), ciLastMessageTick.load(),
                          ciLastBeatTick.load()}) {
    uint32_t lAge = lNow - lStamp;
    if (lAge < lMin) lMin = lAge;
  }
  return lMin;
}

void CDecoderBECHRONIZED::ResetTimers() {
  // Makes each stamp look 9999 ms old, so a new connection does not pass for one that was just
  // active. If the tick counter is still below 9999 the value wraps, and the unsigned differences
  // taken later still give the right age.
  uint32_t lPast = GetTickMS() - 9999;
  ciAccessMutex.Obtain();
  for (perLoopStatus_t& lLoop : ciLoops) lLoop.tick = lPast;
  ciAccessMutex.Release();
  ciResetTick = lPast;
  ciLastPassingTick = lPast;
  ciLastQuietBeatLogTick = lPast;
  ciLastMessageTick = lPast;
  ciLastTextTick = lPast;
  ciLastBeatTick = lPast;
  ciRecoveryStep = 0;
  cibRecoveryCycleDone = false;
}

// Writes the number of loops and then six fields per loop, each followed by "|": type, loop ID,
// age, name, power and value. The power here is the one the decoder reported, not the one that
// GetLoopPower returns.
void CDecoderBECHRONIZED::GetStoredLoopStatuses(CBuffer* aOut) {
  if (!aOut) return;
  bool lConnected = IsConnected();
  uint32_t lNow = GetTickMS();
  const char* lType = GetDecoderTypeAsString(GetDecoderType());
  char lText[400];
  ciAccessMutex.Obtain();
  snprintf(lText, sizeof lText, "%u|", static_cast<unsigned>(ciLoops.size()));
  aOut->AppendString(lText, true, 500);
  for (const perLoopStatus_t& lLoop : ciLoops) {
    VELKOR_ASSERT_TEXT(lLoop.mp_cmd_B, "lpIT->mp_cmd_B");
    if (!lLoop.mp_cmd_B) continue;
    char lAge[40];
    // The age is shown only while connected; otherwise "-" takes its place.
    if (lConnected) {
      snprintf(lAge, sizeof lAge, "Il y a %u ms", lNow - lLoop.tick);
    } else {
      Velkor_CopyText(lAge, sizeof lAge, "-");
    }
    snprintf(lText, sizeof lText, "%s|%d|%s|%s|%d|%d|", lType, lLoop.mp_cmd_B->GetLoopID(), lAge,
             lLoop.mp_cmd_B->GetLoopName(), lLoop.mp_cmd_B->GetPower(), lLoop.mp_cmd_B->GetValue());
    aOut->AppendString(lText, true, 500);
  }
  ciAccessMutex.Release();
}

// ---------------------------------------------------------------- model hooks and sending

void CDecoderBECHRONIZED::HandleEvent(int /*aEvent*/, CBuffer** /*aOut*/) {}

// By default nothing is filtered, so each command goes through the normal handling in
// HandleReceivedCommand.
bool CDecoderBECHRONIZED::FilterCommand(CCeresCommand* /*aCommand*/, bool* /*aConsumed*/) { return false; }

// Takes over the command and deletes it as soon as it is encoded, even if the queue then refuses
// the bytes. A null command counts as done.
int CDecoderBECHRONIZED::SendCommand(CCeresCommand* aCommand) {
  if (!aCommand) return 0;
  CBuffer* lBytes = aCommand->Encode();
  delete aCommand;
  return QueueTCPCommand(lBytes);
}

int CDecoderBECHRONIZED::QueueTCPCommand(CBuffer* aBuffer) {
  if (!aBuffer) return 1;
  // The timeout of 0 means that a full queue gives 1 at once instead of holding up the caller.
  if (cpTCPCommandsToSend->Write(aBuffer, 0) != VELKORERR_Success) {
    LogSystem("cpTCPCommandsToSend Fifo Full!");
    VELKOR_ASSERT_FAILED("0");
    return 1;
  }
  // Wakes an idle step, whose WritePhase sends the bytes.
  ciStepSignal.SemRelease();
  return 0;
}

// ---------------------------------------------------------------- AT link and requests

bool CDecoderBECHRONIZED::HasUDPLink() { return cpUDPLink != nullptr; }

// Takes over the buffer in either case, so callers must not touch it afterwards.
void CDecoderBECHRONIZED::UDPWrite(CBuffer* aBuffer) {
  if (!cpUDPLink) {
    VELKOR_ASSERT_FAILED("cpUDPLink");
    delete aBuffer;
    return;
  }
  VELKORERR lResult = cpUDPLink->Write(aBuffer, 0);
  VELKOR_ASSERT_TEXT(lResult == VELKORERR_Success, "cpUDPLink->Write(lpBuffer, 0) == VELKORERR_Success");
}

// Waits for a datagram from the decoder itself. Datagrams from other senders are logged and
// dropped without extending the time: with 2000 ms allowed and a stray one after 700 ms, the next
// read waits 1300 ms.
VELKORERR CDecoderBECHRONIZED::UDPRead(CBuffer** aOut, unsigned aTimeoutMs) {
  if (aOut) *aOut = nullptr;
  if (!cpUDPLink) {
    VELKOR_ASSERT_FAILED("cpUDPLink");
    return VELKORERR_Failure;
  }
  uint32_t lStart = GetTickMS();
  for (;;) {
    uint32_t lElapsed = GetTickMS() - lStart;
    unsigned lLeft = lElapsed >= aTimeoutMs ? 0 : aTimeoutMs - lElapsed;
    CBuffer* lBuffer = nullptr;
    VELKORERR lResult = cpUDPLink->Read(&lBuffer, lLeft);
    // A read that succeeds without a buffer is reported as a timeout, so success from this method
    // means that a datagram came.
    if (lResult != VELKORERR_Success || !lBuffer) return lResult == VELKORERR_Success ? VELKORERR_Timeout : lResult;
    CIPAdditionalData* lSender = SenderOf(lBuffer);
    if (lSender && strcmp(lSender->GetSenderIPString(), ciszDecoderAddress) == 0) {
      if (aOut) {
        *aOut = lBuffer;
      } else {
        delete lBuffer;
      }
      return VELKORERR_Success;
    }
    LogSystem("AT link: dropped a datagram from %s, which is not the decoder (%s)",
              lSender ? lSender->GetSenderIPString() : "?", ciszDecoderAddress);
    delete lBuffer;
    if (lLeft == 0) return VELKORERR_Timeout;
  }
}

// Sends one request and waits for its answer. The request is used up in every case; a returned
// answer belongs to the caller, and null means no link or no answer in time.
CBuffer* CDecoderBECHRONIZED::ExchangeAT(CBuffer* aRequest, unsigned aTimeoutMs) {
  if (!cpUDPLink) {
    delete aRequest;
    return nullptr;
  }
  UDPWrite(aRequest);
  CBuffer* lAnswer = nullptr;
  if (UDPRead(&lAnswer, aTimeoutMs) != VELKORERR_Success) return nullptr;
  return lAnswer;
}

// Queues the request as plain text, which ProcessUDPRequest compares with the known names on the
// decoder's thread.
VELKORERR CDecoderBECHRONIZED::QueueUDPRequest(const char* aText) {
  VELKORERR lResult = cpUDPRequests->Write(TextBuffer(aText ? aText : ""), 0);
  if (lResult == VELKORERR_Success) ciStepSignal.SemRelease();
  return lResult;
}

void CDecoderBECHRONIZED::SetResult(DecoderRequestResult_t* aResult, const char* aText, bool aBusy) {
  // The text and the busy flag change under one lock, so a caller that sees the request finished
  // also sees its whole text.
  ciAccessMutex.Obtain();
  Velkor_CopyText(aResult->miszMsg, sizeof aResult->miszMsg, aText);
  aResult->mbBusy = aBusy;
  ciAccessMutex.Release();
}

const char* CDecoderBECHRONIZED::GetUDPRequestNoAnswerText(const char* aName) {
  if (aName && strcmp(aName, "ResetDecoder") == 0) return kNoAnswerReset;
  if (aName && strcmp(aName, "SendCustomATCmd") == 0) return kNoAnswerCustomAT;
  return "Le decodeur n'a pas repondu.";
}

// Queues a request and blocks the caller until the step has stored its result. Calling it from the
// decoder's own thread would make that thread wait for itself until the time limit.
void CDecoderBECHRONIZED::PostUDPRequest(const char* aName, const char* aArgument, DecoderRequestResult_t* aResult) {
  if (!aName || !aResult) return;
  // Must come before queuing: a fast step could otherwise store its result first, and this line
  // would then wipe it and leave the caller waiting.
  SetResult(aResult, "", true);
  std::string lText = aName;
  if (aArgument && aArgument[0]) {
    lText += "=";
    lText += aArgument;
  }
  if (IsDetached() || QueueUDPRequest(lText.c_str()) != VELKORERR_Success) {
    LogSystem("AT request %s not queued: the decoder's thread does not take requests now", aName);
    SetResult(aResult, GetUDPRequestNoAnswerText(aName), false);
    return;
  }
  uint32_t lStart = GetTickMS();
  ciAccessMutex.Obtain();
  while (aResult->mbBusy) {
    // Ends the wait when the driver is let go of or the time limit passes, so a caller does not
    // hang on a thread that no longer steps.
    if (IsDetached() || GetTickMS() - lStart > PostUDPRequestMaxWaitMS) {
      Velkor_CopyText(aResult->miszMsg, sizeof aResult->miszMsg, GetUDPRequestNoAnswerText(aName));
      aResult->mbBusy = false;
      break;
    }
    // The lock is released while sleeping, since the step needs it to store the result this loop
    // waits for.
    ciAccessMutex.Release();
    SleepMS(500);
    ciAccessMutex.Obtain();
  }
  ciAccessMutex.Release();
}

bool CDecoderBECHRONIZED::RequestIs(const char* aText, const char* aName, const char** aArgument) {
  if (!aText || !aName) return false;
  size_t lLength = strlen(aName);
  // A name ending in "=" or ":" is matched as a prefix, and the rest of the text is its argument:
  // "SetDecoderTCPPort:" against "SetDecoderTCPPort:5000" yields "5000". Other names must match
  // the whole text, which keeps "DetectDecoderParams" apart from "DetectDecoderParams_Simple".
  bool lPrefix = lLength > 0 && (aName[lLength - 1] == '=' || aName[lLength - 1] == ':');
  if (!lPrefix) return strcmp(aText, aName) == 0;
  if (strncmp(aText, aName, lLength) != 0) return false;
  if (aArgument) *aArgument = aText + lLength;
  return true;
}

bool CDecoderBECHRONIZED::RequestStep(unsigned aNetworkInterface) {
  // Without a link requests wait for it, unless the port is held by someone else: then they are
  // executed at once and end with their no-answer texts instead of keeping their callers waiting.
  if (!cpUDPLink && !cibATPortFailureLogged) return false;
  CBuffer* lRequest = nullptr;
  if (cpUDPRequests->Read(&lRequest, 0) != VELKORERR_Success || !lRequest) return false;
  lRequest->AppendString("", true, 500);
  bool lProcessed = ProcessUDPRequest(lRequest, aNetworkInterface);
  if (!lProcessed) {
    VELKOR_ASSERT_FAILED("0");
    VELKOR_ASSERT_FAILED("libUDPBufferProcessed");
  }
  delete lRequest;
  // True for an unknown request too: the queue did hold something, so the next step looks again
  // without waiting.
  return true;
}

bool CDecoderBECHRONIZED::ProcessUDPRequest(CBuffer* aRequest, unsigned aNetworkInterface) {
  // lArgument points into this string, which therefore has to live until the request has been
  // carried out.
  std::string lText = BufferText(aRequest);
  const char* lArgument = nullptr;
  if (RequestIs(lText.c_str(), "DetectDecoderParams_Simple")) {
    Detect(true, aNetworkInterface);
  } else if (RequestIs(lText.c_str(), "DetectDecoderParams")) {
    Detect(false, aNetworkInterface);
  } else if (RequestIs(lText.c_str(), "SetDecoderTCPPort:", &lArgument)) {
    SetDecoderTCPPort(static_cast<unsigned>(strtoul(lArgument, nullptr, 10)));
  } else if (RequestIs(lText.c_str(), "ResetDecoder")) {
    ResetDecoder();
  } else if (RequestIs(lText.c_str(), "SendCustomATCmd=", &lArgument)) {
    CustomATRequest(lArgument);
  } else {
    return false;
  }
  return true;
}

// Broadcasts on one interface after another and stops at the first decoder that answers. The
// simple form tries just the given interface and leaves the message alone; the full form tries all
// of them and stores a text. cpUDPLink is null afterwards, so a later Connect has to open the AT
// link again.
void CDecoderBECHRONIZED::Detect(bool aSimple, unsigned aNetworkInterface) {
  ciAccessMutex.Obtain();
  ciDetectResult.mbBusy = true;
  ciAccessMutex.Release();

  std::vector<NetworkInterfaceInformation> lInterfaces;
  void* lHandle = nullptr;
  if (CNetwork::NetworkInterfacesOpen(&lHandle) == VELKORERR_Success) {
    NetworkInterfaceInformation lInfo;
    while (CNetwork::NetworkInterfacesEnum(lHandle, &lInfo) == VELKORERR_Success) lInterfaces.push_back(lInfo);
    CNetwork::NetworkInterfacesClose(&lHandle);
  }
  // With aSimple and interface 2 the range is 2 to 3, a single pass; without it and with three
  // interfaces it is 0 to 3.
  unsigned lFirst = aSimple ? aNetworkInterface : 0;
  unsigned lEnd = aSimple ? aNetworkInterface + 1 : static_cast<unsigned>(lInterfaces.size());
  printf("== Starting detection on %d interfaces ...\n", static_cast<int>(lEnd - lFirst));
  fflush(stdout);

  for (unsigned i = lFirst; i < lEnd; i++) {
    // The broadcast layer binds the same local port as the AT link, so that link has to be closed
    // first.
    CloseATLink();
    char lInterface[32] = "127.0.0.1";
    static const uint8_t kNone[4] = {0, 0, 0, 0};
    // An index beyond the list, or an interface without an address, falls back to loopback.
    if (i < lInterfaces.size() && memcmp(lInterfaces[i].miIP, kNone, 4) != 0)
      CNetwork::BytesToIPV4String(lInterfaces[i].miIP, lInterface);
    if (!ATPortFree(lInterface)) continue;
    char lURI[300];
    snprintf(lURI, sizeof lURI, "udp://255.255.255.255:%d?netinterface=%s&bindport=%d",
             static_cast<int>(ATDecoderPort), lInterface, static_cast<int>(ATLocalPort));
    CUDPLayer* lBroadcast = new CUDPLayer(lURI, "rw");
    lBroadcast->Open();
    CAT_UNLOCK lUnlock;
    lBroadcast->Write(lUnlock.Encode(), 0);

    // Only a decoder's answer counts: an error (a wrong access code) or stray bytes leave the
    // detection waiting for the rest of its time.
    std::string lFound;
    uint32_t lStart = GetTickMS();
    for (;;) {
      // The 2000 ms cover the whole interface, so ignored datagrams do not prolong the search.
      uint32_t lElapsed = GetTickMS() - lStart;
      if (lElapsed >= 2000) break;
      CBuffer* lAnswer = nullptr;
      if (lBroadcast->Read(&lAnswer, 2000 - lElapsed) != VELKORERR_Success || !lAnswer) break;
      CIPAdditionalData* lSender = SenderOf(lAnswer);
      if (lSender && IsPositiveATAnswer(lAnswer)) {
        // Copied into a string because the sender's data goes with the answer, which is deleted
        // below.
        lFound = lSender->GetSenderIPString();
      } else {
        LogSystem("Detection: ignored a datagram from %s that is not a decoder's answer",
                  lSender ? lSender->GetSenderIPString() : "?");
      }
      delete lAnswer;
      if (!lFound.empty()) break;
    }
    CloseAndRelease(lBroadcast);
    if (lFound.empty()) continue;

    if (GetManagement()) GetManagement()->UpdateDecoderIp(lFound.c_str());
    if (!aSimple) {
      std::string lMessage = "Decodeur trouve en " + lFound;
      uint8_t lDecoder[4];
      // The subnets can be compared only if the interface was really listed, as its address and
      // mask are needed.
      if (i < lInterfaces.size() && CNetwork::IPV4StringToBytes(lFound.c_str(), lDecoder))
        lMessage += SubnetWarning(lDecoder, lInterfaces[i].miIP, lInterfaces[i].miMask);
      VELKOR_ASSERT_TEXT(lMessage.size() < sizeof ciDetectResult.miszMsg,
                         "strlen(ciDetectResult.miszMsg)<sizeof(ciDetectResult.miszMsg)");
      // Stored with busy still true; the block below clears the flag for both forms of detection.
      SetResult(&ciDetectResult, lMessage.c_str(), true);
    }
    ciAccessMutex.Obtain();
    ciDetectResult.mbBusy = false;
    ciAccessMutex.Release();
    return;
  }
  CloseATLink();
  ciAccessMutex.Obtain();
  if (!aSimple) Velkor_CopyText(ciDetectResult.miszMsg, sizeof ciDetectResult.miszMsg, "Decodeur non trouve");
  ciDetectResult.mbBusy = false;
  ciAccessMutex.Release();
}

std::string CDecoderBECHRONIZED::SubnetWarning(const uint8_t aDecoder[4], const uint8_t aInterface[4],
                                               const uint8_t aMask[4]) {
  uint8_t lNetDecoder[4], lNetPC[4];
  CNetwork::MaskAddressIPV4(aDecoder, aMask, lNetDecoder);
  CNetwork::MaskAddressIPV4(aInterface, aMask, lNetPC);
  // On the same network there is nothing to warn about, and the empty text leaves the message
  // unchanged.
  if (memcmp(lNetDecoder, lNetPC, 4) == 0) return "";
  // The decoder's network, kept up to the first byte that differs from the PC's, each later byte + 1.
  uint8_t lSuggested[4];
  bool lDiffered = false;
  for (int b = 0; b < 4; b++) {
    // For the decoder's network bytes 10 20 30 0 and the PC's 10 20 40 0, the third byte differs
    // and is kept, and the fourth becomes 0 + 1, giving 10 20 30 1.
    lSuggested[b] = lDiffered ? static_cast<uint8_t>(lNetDecoder[b] + 1) : lNetDecoder[b];
    if (lNetDecoder[b] != lNetPC[b]) lDiffered = true;
  }
  char lWarning[300];
  snprintf(lWarning, sizeof lWarning,
           "\n\nATTENTION. L'adresse IP du decodeur n'appartient pas au meme sous-reseau que votre PC."
           "\nPour dialoguer correctement avec le decodeur, merci de regler l'adresse reseau de votre PC "
           "sur %d.%d.%d.%d (par exemple).",
           lSuggested[0], lSuggested[1], lSuggested[2], lSuggested[3]);
  return lWarning;
}

void CDecoderBECHRONIZED::CustomATRequest(const char* aText) {
  std::string lResult = kNoAnswerCustomAT;
  if (cpUDPLink) {
    // The line end that closes an AT command is added here, so the caller passes the bare text.
    std::string lLine = std::string(aText ? aText : "") + "\r\n";
    CBuffer* lAnswer = ExchangeAT(TextBuffer(lLine.c_str()), 2000);
    if (lAnswer) {
      lResult = BufferText(lAnswer);
      delete lAnswer;
    }
  }
  SetResult(&ciCustomATResult, lResult.c_str(), false);
}

void CDecoderBECHRONIZED::ResetDecoder() {
  // Stands when there is no link, no answer in time or an answer that cannot be decoded. "OK" and
  // other results replace it below.
  std::string lResult = kNoAnswerReset;
  if (cpUDPLink) {
    CAT_Z lRequest;
    CBuffer* lBytes = ExchangeAT(lRequest.Encode(), 2000);
    if (lBytes) {
      CATAnswer* lAnswer = nullptr;
      uint32_t lConsumed = 0;
      if (CATAnswer::Decode(&lAnswer, &lConsumed, lBytes) == DecodeResult_Decoded && lAnswer) {
        if (strcmp(lAnswer->GetGenericResult(), "OK") == 0) {
          lResult = "Le decodeur redemarre ...";
          HandleEvent(BeChronizedEvent_RestartAccepted, nullptr);
        } else {
          lResult = "Erreur. Impossible de redemarrer decodeur.";
        }
      }
      delete lAnswer;
      delete lBytes;
    }
  }
  SetResult(&ciResetResult, lResult.c_str(), false);
}

// No caller waits for this request, so there is no result to store and a refusal is only logged.
void CDecoderBECHRONIZED::SetDecoderTCPPort(unsigned aPort) {
  if (!cpUDPLink) return;
  CAT_L lRequest(static_cast<int32_t>(aPort));
  CBuffer* lBytes = ExchangeAT(lRequest.Encode(), 2000);
  if (!lBytes) return;
  CATAnswer* lAnswer = nullptr;
  uint32_t lConsumed = 0;
  if (CATAnswer::Decode(&lAnswer, &lConsumed, lBytes) == DecodeResult_Decoded && lAnswer &&
      strcmp(lAnswer->GetGenericResult(), "OK") != 0) {
    LogSystem("Erreur. Impossible de regler le port TCP du decodeur.");
  }
  delete lAnswer;
  delete lBytes;
}

// Code 0 queues raw text for the TCP link. Codes 1 and 6 block until their AT request has ended,
// while 3 merely starts a detection whose progress the caller asks for with 4.
void CDecoderBECHRONIZED::SendExpertCommand(int aCode, const char* aText, char** aAnswer) {
  switch (aCode) {
    case 0: {
      // With an answer wanted: "" once queued, else why not.
      const int lResult = aText ? QueueTCPCommand(TextBuffer(aText)) : 1;
      if (aAnswer) *aAnswer = DupText(lResult == 0 ? "" : "Error. Commande non envoyee au decodeur");
      return;
    }
    case 1:
      PostUDPRequest("SendCustomATCmd", aText ? aText : "", &ciCustomATResult);
      if (aAnswer) {
        // The text is copied under the mutex because a step may be writing a new result at the
        // same time.
        ciAccessMutex.Obtain();
        *aAnswer = DupText(ciCustomATResult.miszMsg);
        ciAccessMutex.Release();
      }
      return;
    case 3:
      QueueUDPRequest("DetectDecoderParams");
      if (aAnswer) *aAnswer = DupText("");
      return;
    case 4:
      if (aAnswer) {
        ciAccessMutex.Obtain();
        std::string lText = std::to_string(ciDetectResult.mbBusy ? 1 : 0) + "|" + ciDetectResult.miszMsg + "|";
        // The message is handed out once: a finished search may give "0|Decodeur non trouve|" and
        // the next call "0||". The busy digit stays 1 while the detection runs.
        ciDetectResult.miszMsg[0] = '\0';
        ciAccessMutex.Release();
        *aAnswer = DupText(lText.c_str());
      }
      return;
    case 6:
      PostUDPRequest("ResetDecoder", "", &ciResetResult);
      if (aAnswer) {
        ciAccessMutex.Obtain();
        *aAnswer = DupText(ciResetResult.miszMsg);
        ciAccessMutex.Release();
      }
      return;
    default:
      if (aAnswer) *aAnswer = DupText("Unsupported expert custom command type");
      return;
  }
}
