/*
 * Drives one decoder model on top of the common Ceres (TCP) and AT (UDP) links. Base class events
 * decide what is sent next: the filter state after a connection, beat and clock requests when the
 * line is idle, and recovery attempts. AT work is posted as text requests; ProcessUDPRequest runs
 * them one by one, and AskAT carries each exchange. Identification texts, the stored configuration
 * and the result records are shared with callers in other threads, so they are read and written
 * under ciAccessMutex, which is not recursive. An accepted address change is followed by a commit
 * before its waiting caller is let go.
 */
#include "CDecoderBECHRONIZEDG2.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ATCommands.h"
#include "CBuffer.h"
#include "CNetwork.h"
#include "CeresCommands.h"
#include "RecorderAddress.h"
#include "VelkorString.h"
#include "VelkorTime.h"

namespace {

// The text up to its first CR.
std::string FirstLine(const char* aText) {
  // A null text gives an empty string, and a text without a CR comes back whole: "1234\r\nOK"
  // gives "1234".
  std::string lText = aText ? aText : "";
  size_t lCR = lText.find('\r');
  return lCR == std::string::npos ? lText : lText.substr(0, lCR);
}

// One row per address setting: the request name that callers post, the register written on the AT
// link, and the texts for no answer, a refusal and success. The rows are indexed by AddressKind,
// so their order must follow that enum.
struct AddressTexts {
  const char* mName;
  const char* mRegister;
  const char* mNoAnswer;
  const char* mError;
  const char* mDone;
};

const AddressTexts kAddressTexts[] = {
    {"SetDecoderInfoIp", "@IP", "Le decodeur n'a pas repondu a la requette de reglage d'IP", "Erreur. IP non reglee.",
     "IP reglee. N'oubliez pas de redemarrer le decodeur pour que les parametres soient pris en compte"},
    {"SetDecoderInfoMask", "@SM", "Le decodeur n'a pas repondu a la requette de reglage de masque sous reseau",
     "Erreur. Masque sous reseau non regle.",
     "Masque sous reseau regle. N'oubliez pas de redemarrer le decodeur pour que les parametres soient pris en "
     "compte"},
    {"SetDecoderInfoGateway", "@GW", "Le decodeur n'a pas repondu a la requette de reglage de gateway",
     "Erreur. Gateway non reglee.",
     "Gateway reglee. N'oubliez pas de redemarrer le decodeur pour que les parametres soient pris en compte"},
};

// Silence here can follow a successful change: the base's UDPRead drops datagrams from any sender
// but the address given to Connect, so a decoder already answering from a new IP goes unheard.
const char* const kCommitNoAnswer =
    "Le decodeur n'a pas repondu a la requette sauvegarde en memoire non volatile.\nIMPORTANT: Ceci peut etre "
    "normal dans le cas d'un changement d'adresse IP. En ce cas, refaites une detection, puis 'modifiez' une "
    "deuxieme fois l'adresse IP (en gardant la meme valeur)";

}  // namespace

CDecoderBECHRONIZEDG2::CDecoderBECHRONIZEDG2(CDecoderCallbackToManagement* aManagement, const G2Timing_t& aTiming)
    : CDecoderBECHRONIZED(aManagement), ciTiming(aTiming) {
  ciszSerial[0] = ciszMAC[0] = ciszIdentification[0] = '\0';
  ciInformationResult = {false, ""};
  ciIPResult = {false, ""};
  ciMaskResult = {false, ""};
  ciGatewayResult = {false, ""};
  uint32_t lNow = GetTickMS();
  // Both requests are due at the first write phase.
  ciLastBeatRequest = lNow - ciTiming.miBeatRequestMS - 1;
  // The extra 1 matters because the due test is a strict "greater than": the elapsed time starts
  // at the period plus one.
  ciLastClockRequest = lNow - ciTiming.miClockRequestMS - 1;
  CDecoderBECHRONIZED::ResetTimers();
  // Makes the last clock answer look about ten seconds old, so that no activity is claimed before
  // a first answer arrives.
  ciLastClockAnswer = lNow - 9999;
}

CDecoderBECHRONIZEDG2::~CDecoderBECHRONIZEDG2() {
  // The links go first: no request runs on the texts below any more.
  Disconnect();
  delete cpConfiguration;
  cpConfiguration = nullptr;
}

// Returns 1 when not connected or when the send queue is full. 0 means the command was queued, not
// that the decoder has carried it out.
int CDecoderBECHRONIZEDG2::Start(bool aTest) {
  if (!IsConnected()) return 1;
  if (aTest) return SendCommand(new cmd_Test_ST());
  return SendCommand(new cmd_ST());
}

int CDecoderBECHRONIZEDG2::Stop(bool aTest) {
  if (!IsConnected()) {
    // Unlike Start, a refused stop also tells the management that the decoder is not connected;
    // the management pointer may be null.
    if (GetManagement()) GetManagement()->SetState(DecoderState_NotConnected);
    return 1;
  }
  if (aTest) return SendCommand(new cmd_Test_AR());
  return SendCommand(new cmd_AR());
}

// The power goes out as one character, '0' + power, as the decoder reads it.
void CDecoderBECHRONIZEDG2::SendLoopPower(const LoopSettings_t& aSettings) { SendCommand(new cmd_LV(aSettings.power)); }

// The most recent sign of life wins. Clock answers are consumed by FilterCommand and stamped
// there, so they are compared with the base's own stamps here. The unsigned subtraction stays
// right when the tick counter wraps.
uint32_t CDecoderBECHRONIZEDG2::GetMsSinceLastActivity() {
  uint32_t lBase = CDecoderBECHRONIZED::GetMsSinceLastActivity();
  uint32_t lClock = GetTickMS() - ciLastClockAnswer.load();
  return lClock < lBase ? lClock : lBase;
}

void CDecoderBECHRONIZEDG2::ResetTimers() {
  CDecoderBECHRONIZED::ResetTimers();
  ciLastClockAnswer = GetTickMS() - 9999;
}

// Only queues requests, so it returns at once and can be called from the decoder's thread (the
// wake-up event) or from a caller of expert command 2.
void CDecoderBECHRONIZEDG2::WakeUp() {
  LogSystem("UDP simple Detect");
  QueueUDPRequest("DetectDecoderParams_Simple");
  LogSystem("TCP Reconfigure");
  // A port of 0 means none has been set, and there is then nothing to reconfigure. The longest
  // text, "SetDecoderTCPPort:65535", takes 24 bytes with its NUL and fits the 40.
  if (GetDecoderTCPPort() != 0) {
    char lText[40];
    snprintf(lText, sizeof lText, "SetDecoderTCPPort:%u", static_cast<unsigned>(GetDecoderTCPPort()));
    QueueUDPRequest(lText);
  }
}

void CDecoderBECHRONIZEDG2::HandleEvent(int aEvent, CBuffer** aOut) {
  uint32_t lNow = GetTickMS();
  switch (aEvent) {
    case BeChronizedEvent_Connected:
      // Only a flag is raised here; the command leaves on the next connected step, once per
      // connection. ciAccessMutex is held during this event and the two connected-step events, so
      // nothing in them may obtain it again.
      cibSendFilterState = true;
      break;
    case BeChronizedEvent_ATLinkOpened:
      QueueUDPRequest("GetDecoderInformations");
      break;
    case BeChronizedEvent_RestartAccepted:
      // Takes ciAccessMutex, which is possible because this event is not among those delivered
      // with the mutex held. The texts read before the restart may no longer hold after it.
      ForgetInformations();
      break;
    case BeChronizedEvent_ConnectedStep:
      if (cibSendFilterState) {
        SendCommand(new cmd_FI());
        cibSendFilterState = false;
      }
      break;
    case BeChronizedEvent_FirstStepAfterConnect:
      SendCommand(new cmd_S("DE", "BP", "ON"));
      break;
    case BeChronizedEvent_NothingToSend:
      if (!aOut) break;
      // At most one buffer is handed back per event. When both requests are due the beat goes
      // first, and the clock request waits for the next idle write phase.
      if (lNow - ciLastBeatRequest > ciTiming.miBeatRequestMS) {
        ciLastBeatRequest = lNow;
        cmd_TE lBeat;
        *aOut = lBeat.Encode();
      } else if (lNow - ciLastClockRequest > ciTiming.miClockRequestMS) {
        ciLastClockRequest = lNow;
        cmd_CK lClock(-1);
        *aOut = lClock.Encode();
      }
      break;
    case BeChronizedEvent_LoopReport:
      // Restates the time since the last beat request as miLoopReportBackMS, so the next one falls
      // due after a further miBeatRequestMS - miLoopReportBackMS. A beat request sent within the
      // last miLoopReportMS leaves the schedule alone.
      if (lNow - ciLastBeatRequest > ciTiming.miLoopReportMS) ciLastBeatRequest = lNow - ciTiming.miLoopReportBackMS;
      break;
    case BeChronizedEvent_Recovery1:
      LogSystem("  Trying FIX2015_06 -> UDP simple Detect");
      QueueUDPRequest("DetectDecoderParams_Simple");
      break;
    case BeChronizedEvent_Recovery2: {
      LogSystem("  Trying FIX2015_03 -> Manual send of cmd_CP");
      cmd_CP lPing;
      // The encoded bytes go straight to the send queue, and the command object itself stays on
      // the stack.
      QueueTCPCommand(lPing.Encode());
      break;
    }
    case BeChronizedEvent_Recovery3:
      LogSystem("  Trying FIX2012 -> TCP Reconfigure");
      // As in WakeUp, nothing is posted while the port is 0.
      if (GetDecoderTCPPort() != 0) {
        char lText[40];
        snprintf(lText, sizeof lText, "SetDecoderTCPPort:%u", static_cast<unsigned>(GetDecoderTCPPort()));
        QueueUDPRequest(lText);
      }
      break;
    case BeChronizedEvent_WakeUp:
      LogSystem("Try to wakeup decoder");
      WakeUp();
      break;
    default:
      break;
  }
}

// Consumes clock answers and lets other commands pass. Each answer refreshes the activity stamp,
// but only one in three is used to follow the offset between the PC and decoder ticks.
bool CDecoderBECHRONIZEDG2::FilterCommand(CCeresCommand* aCommand, bool* aConsumed) {
  cmd_CK* lClock = dynamic_cast<cmd_CK*>(aCommand);
  if (!lClock) return false;
  if (aConsumed) *aConsumed = true;
  int32_t lAnswers = ++ciClockAnswers;
  uint32_t lPCTick = GetTickMS();
  ciLastClockAnswer = lPCTick;
  if (lAnswers % 3 != 0) return true;
  uint32_t lDecoderTick = static_cast<uint32_t>(lClock->GetTick());
  // Subtracting in 32 bits gives the right offset even when one of the counters has wrapped;
  // widening afterwards keeps it positive, so that the change from the stored value can be signed.
  int64_t lDifference = static_cast<int64_t>(static_cast<uint32_t>(lPCTick - lDecoderTick));
  int64_t lStored = ciClockDifference.load();
  int64_t lChange = lDifference - lStored;
  // Small changes are treated as jitter and the stored offset is kept. With 3700 stored, PC tick
  // 5000 and decoder tick 1250 give 3750, a change of 50, which is ignored; decoder tick 1200
  // gives 3800, a change of 100, which is logged and stored. As the reference does not move, a
  // slow drift adds up until it reaches 80 ms.
  if (lChange < 80 && lChange > -80) {
    // Only multiples of three get here, so this trace appears once in 60 answers.
    if (lAnswers % 20 == 0) {
      printf("Tick=%u PCTick=%u PC-Dec-Diff=%" PRId64 "\n", lDecoderTick, lPCTick, lDifference);
      fflush(stdout);
    }
    return true;
  }
  // A stored 0 stands for "no offset recorded yet" and only changes the wording of the log.
  if (lStored != 0) {
    LogSystem("PC-Dec-Diff now %" PRId64 " (change of %" PRId64 " ms)", lDifference, lChange);
  } else {
    LogSystem("Initialized PC-Dec-Diff to %" PRId64, lDifference);
  }
  ciClockDifference = lDifference;
  return true;
}

// ---------------------------------------------------------------- AT requests

bool CDecoderBECHRONIZEDG2::ProcessUDPRequest(CBuffer* aRequest, unsigned aNetworkInterface) {
  std::string lText(reinterpret_cast<const char*>(aRequest->GetBuffer()), aRequest->GetUsefulLength());
  lText = lText.c_str();  // up to the terminating NUL
  const char* lArgument = nullptr;
  if (RequestIs(lText.c_str(), "GetDecoderInformations")) {
    GetDecoderInformations();
    return true;
  }
  static const char* const kPrefixes[] = {"SetDecoderInfoIp", "SetDecoderInfoMask", "SetDecoderInfoGateway"};
  for (int i = 0; i < 3; i++) {
    std::string lPrefix = std::string(kPrefixes[i]) + "=";
    // Posted without an address, the request has no "=": it is refused like a malformed address.
    if (RequestIs(lText.c_str(), lPrefix.c_str(), &lArgument) || RequestIs(lText.c_str(), kPrefixes[i])) {
      SetDecoderAddress(static_cast<AddressKind>(i), lArgument ? lArgument : "");
      return true;
    }
  }
  return CDecoderBECHRONIZED::ProcessUDPRequest(aRequest, aNetworkInterface);
}

// Names are compared whole and without "=". A null or unknown name falls through to the base's
// texts.
const char* CDecoderBECHRONIZEDG2::GetUDPRequestNoAnswerText(const char* aName) {
  for (const AddressTexts& lTexts : kAddressTexts) {
    if (aName && strcmp(aName, lTexts.mName) == 0) return lTexts.mNoAnswer;
  }
  return CDecoderBECHRONIZED::GetUDPRequestNoAnswerText(aName);
}

// Returns 0 with an answer that the caller must delete, 1 when nothing came back in time, or 2
// when the bytes could not be decoded. For 1 and 2 *aAnswer stays null, so callers can delete it
// without a test.
int CDecoderBECHRONIZEDG2::AskAT(CBuffer* aRequest, CATAnswer** aAnswer) {
  *aAnswer = nullptr;
  CBuffer* lBytes = ExchangeAT(aRequest, ciTiming.miATAnswerMS);
  if (!lBytes) return 1;
  uint32_t lConsumed = 0;
  CATAnswer* lAnswer = nullptr;
  DecodeResult lResult = CATAnswer::Decode(&lAnswer, &lConsumed, lBytes);
  delete lBytes;
  if (lResult != DecodeResult_Decoded || !lAnswer) {
    delete lAnswer;
    return 2;
  }
  *aAnswer = lAnswer;
  return 0;
}

void CDecoderBECHRONIZEDG2::ForgetInformations() {
  ciAccessMutex.Obtain();
  ciszSerial[0] = ciszMAC[0] = ciszIdentification[0] = '\0';
  // The pointer is detached under the mutex and deleted after it. Readers clone the configuration
  // while holding the mutex, so none can still be using the old object.
  CAT_V_Answer* lOld = cpConfiguration;
  cpConfiguration = nullptr;
  ciAccessMutex.Release();
  delete lOld;
}

void CDecoderBECHRONIZEDG2::GetDecoderInformations() {
  // Marks the record busy and clears its text. Errors met below are stored with busy still true,
  // and the flag drops only at the end, when all the texts are in place.
  SetResult(&ciInformationResult, "", true);
  if (HasUDPLink()) {
    CBuffer* lOld = nullptr;
    // Late answers to earlier requests are thrown away first; otherwise the first exchange below
    // could take one of them for its own answer. The zero time-out ends the loop as soon as
    // nothing is waiting.
    while (UDPRead(&lOld, 0) == VELKORERR_Success && lOld) {
      printf("Pfew! flush old AT answer buffer\n");
      fflush(stdout);
      delete lOld;
      lOld = nullptr;
    }
  }
  struct Step {
    int mNumber;  // ATI number; -2 for AT&V
    const char* mError;
  };
  static const Step kSteps[] = {
      {13, "Erreur lors de l'obtention des informations du decodeur (ATI13)"},
      {9, "Erreur lors de l'obtention des informations du decodeur (ATI9)"},
      {3, nullptr},
      {-1, "Erreur lors de l'obtention des informations du decodeur (ATI)"},
      {-2, "Erreur lors de l'obtention des informations du decodeur (AT&V)"},
  };
  for (const Step& lStep : kSteps) {
    CBuffer* lRequest = nullptr;
    if (lStep.mNumber == -2) {
      CAT_V lListing;
      lRequest = lListing.Encode();
    } else {
      CAT_I lInfo(lStep.mNumber);
      lRequest = lInfo.Encode();
    }
    CATAnswer* lAnswer = nullptr;
    int lGot = AskAT(lRequest, &lAnswer);
    // Without any answer the remaining questions are skipped, and what was learned so far is
    // dropped too, so that no half-filled set is shown.
    if (lGot == 1) {
      ForgetInformations();
      break;
    }
    // An undecodable answer skips just this step and leaves its earlier text in place. The answer
    // to number 3 is waited for but not used, which is why its row needs no error text.
    if (lGot == 2 || lStep.mNumber == 3) {
      delete lAnswer;
      continue;
    }
    if (strcmp(lAnswer->GetGenericResult(), "OK") != 0) {
      // A later failing step overwrites the text of an earlier one, so the last error is the one
      // that remains.
      SetResult(&ciInformationResult, lStep.mError, true);
    } else if (lAnswer->GetCustomText()) {
      const char* lCustom = lAnswer->GetCustomText();
      if (lStep.mNumber == -2) {
        CAT_V_Answer* lListing = new CAT_V_Answer(lAnswer->GetGenericResult());
        lListing->SetCustomText(lCustom);
        ciAccessMutex.Obtain();
        CAT_V_Answer* lOld = cpConfiguration;
        cpConfiguration = lListing;
        ciAccessMutex.Release();
        delete lOld;
      } else {
        std::string lText = lCustom;
        // The label is cut before the line is: "Mac:001122\r\n" becomes "001122" after FirstLine.
        if (lStep.mNumber == 9 && lText.find("Mac:") != std::string::npos) lText = lText.size() > 4 ? lText.substr(4) : "";
        lText = FirstLine(lText.c_str());
        ciAccessMutex.Obtain();
        if (lStep.mNumber == 13) Velkor_CopyText(ciszSerial, sizeof ciszSerial, lText.c_str());
        if (lStep.mNumber == 9) Velkor_CopyText(ciszMAC, sizeof ciszMAC, lText.c_str());
        if (lStep.mNumber == -1) Velkor_CopyText(ciszIdentification, sizeof ciszIdentification, lText.c_str());
        ciAccessMutex.Release();
      }
    }
    delete lAnswer;
  }
  ciAccessMutex.Obtain();
  ciInformationResult.mbBusy = false;
  ciAccessMutex.Release();
}

// Runs one address change and always ends by clearing the busy flag, which releases the caller
// waiting in PostUDPRequest. The text starts as the no-answer one and is replaced when more is
// known.
void CDecoderBECHRONIZEDG2::SetDecoderAddress(AddressKind aKind, const char* aAddress) {
  const AddressTexts& lTexts = kAddressTexts[aKind];
  DecoderRequestResult_t* lResult = aKind == Address_IP ? &ciIPResult : aKind == Address_Mask ? &ciMaskResult
                                                                                               : &ciGatewayResult;
  std::string lText = lTexts.mNoAnswer;
  uint8_t lBytes[4];
  if (!HasUDPLink()) {
    // the no-answer text
  } else if (!ParseDottedIPv4(aAddress, lBytes)) {
    LogSystem("%s: refused, the address is not a dotted IPv4 address", lTexts.mName);
    lText = lTexts.mError;
  } else {
    char lValue[20];
    snprintf(lValue, sizeof lValue, "%03d.%03d.%03d.%03d", lBytes[0], lBytes[1], lBytes[2], lBytes[3]);
    CAT_Register lRegister(lTexts.mRegister, lValue);
    CATAnswer* lAnswer = nullptr;
    if (AskAT(lRegister.Encode(), &lAnswer) == 0) {
      if (strcmp(lAnswer->GetGenericResult(), "OK") != 0) {
        lText = lTexts.mError;
      } else {
        // The success text is stored with busy still true: the commit may yet replace it, and a
        // caller released now would read a result that is not final.
        SetResult(lResult, lTexts.mDone, true);
        CommitSettings(lResult);
        ciAccessMutex.Obtain();
        lResult->mbBusy = false;
        ciAccessMutex.Release();
        delete lAnswer;
        return;
      }
    }
    delete lAnswer;
  }
  SetResult(lResult, lText.c_str(), false);
}

// Leaves the caller's success text alone when the decoder confirms the save, and replaces it
// otherwise. Busy is kept true in both cases; SetDecoderAddress clears it afterwards.
void CDecoderBECHRONIZEDG2::CommitSettings(DecoderRequestResult_t* aResult) {
  const char* lReplace = kCommitNoAnswer;
  if (HasUDPLink()) {
    CAT_W lCommit;
    CATAnswer* lAnswer = nullptr;
    if (AskAT(lCommit.Encode(), &lAnswer) == 0) {
      lReplace = strcmp(lAnswer->GetGenericResult(), "OK") != 0
                     ? "Erreur interne. Impossible de valider les changements sur le decodeur."
                     : nullptr;
    }
    delete lAnswer;
  }
  if (lReplace) SetResult(aResult, lReplace, true);
}

void CDecoderBECHRONIZEDG2::AddressExpert(const char* aName, const char* aText, DecoderRequestResult_t* aResult,
                                          char** aAnswer) {
  // Blocks the calling thread until the request has been executed or the wait is given up, so this
  // must not run on the decoder's own thread, which executes the requests.
  PostUDPRequest(aName, aText ? aText : "", aResult);
  if (aAnswer) {
    // The record is shared by all callers of the same setting, so its text is copied under the
    // mutex. The copy comes from strdup and is released with free().
    ciAccessMutex.Obtain();
    *aAnswer = strdup(aResult->miszMsg);
    ciAccessMutex.Release();
  }
}

void CDecoderBECHRONIZEDG2::SendExpertCommand(int aCode, const char* aText, char** aAnswer) {
  // Codes 2 and 5 only queue work and leave *aAnswer untouched; the outcome of 5 is read later
  // through GetStoredDecoderInformations. Codes 8 to 10 wait for their result.
  switch (aCode) {
    case 2:
      WakeUp();
      return;
    case 5:
      QueueUDPRequest("GetDecoderInformations");
      return;
    case 8:
      AddressExpert("SetDecoderInfoIp", aText, &ciIPResult, aAnswer);
      return;
    case 9:
      AddressExpert("SetDecoderInfoMask", aText, &ciMaskResult, aAnswer);
      return;
    case 10:
      AddressExpert("SetDecoderInfoGateway", aText, &ciGatewayResult, aAnswer);
      return;
    default:
      CDecoderBECHRONIZED::SendExpertCommand(aCode, aText, aAnswer);
      return;
  }
}

// Builds one line of ten fields, each closed by "|": type, busy flag, message, serial, MAC,
// identification, IP, mask, gateway and the listing's own "Serial" value. Unknown values stay as
// empty fields, so positions never shift for the reader.
void CDecoderBECHRONIZEDG2::GetStoredDecoderInformations(CBuffer* aOut) {
  if (!aOut) return;
  ciAccessMutex.Obtain();
  std::string lText = std::string(GetDecoderTypeAsString(GetDecoderType())) + "|";
  lText += std::to_string(ciInformationResult.mbBusy ? 1 : 0) + "|";
  lText += std::string(ciInformationResult.miszMsg) + "|";
  lText += std::string(ciszSerial) + "|" + ciszMAC + "|" + ciszIdentification + "|";
  // Cloning under the mutex lets the slower parsing below run without it, while the decoder's
  // thread may replace the original.
  CAT_V_Answer* lConfiguration =
      cpConfiguration ? dynamic_cast<CAT_V_Answer*>(cpConfiguration->Clone()) : nullptr;
  ciAccessMutex.Release();
  static const char* const kKeys[] = {"@IP", "@SM", "@GW"};
  for (const char* lKey : kKeys) {
    char lValue[40];
    uint8_t lBytes[4];
    char lPlain[20] = "";
    // A missing key or a value that is not an address leaves lPlain empty, and the separator is
    // still written.
    if (lConfiguration && lConfiguration->GetValue(lKey, lValue, sizeof lValue) &&
        CNetwork::IPV4StringToBytes(lValue, lBytes))
      CNetwork::BytesToIPV4String(lBytes, lPlain);
    lText += std::string(lPlain) + "|";
  }
  char lSerial[40] = "";
  if (!lConfiguration || !lConfiguration->GetValue("Serial", lSerial, sizeof lSerial)) lSerial[0] = '\0';
  lText += std::string(lSerial) + "|";
  delete lConfiguration;
  aOut->AppendString(lText.c_str(), true, 500);
}
