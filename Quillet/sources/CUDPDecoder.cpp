/*
 * Answers requests over UDP and sends passings to the peer they came from. The task begins with a
 * listening layer in mode "r"; a request then replaces it with an "rw" layer addressed to its
 * sender, which carries the answers and passings. Chronelec types are served with CE commands, the
 * others with AT requests. A network failure drops the layer, and the task listens again. Only the
 * task replaces cpUDPRWLayer, so it reads the pointer without the mutex but changes it under the
 * mutex, which the hardware's thread takes for each write.
 */
#include "CUDPDecoder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "ATCommands.h"
#include "CBuffer.h"
#include "CDecoderHardware.h"
#include "CECommands.h"
#include "CUDPLayer.h"
#include "QuilletConsole.h"
#include "QuilletNetwork.h"
#include "cmd_P.h"

namespace {

void SleepTenMS() {
  struct timespec lPause = {0, 10 * 1000 * 1000};
  nanosleep(&lPause, nullptr);
}

// The layer's own thread must have ended before the release. The polling has no limit, so the
// caller is held for as long as that takes.
void CloseAndRelease(CUDPLayer* aLayer) {
  aLayer->Close();
  while (aLayer->TaskIsRunning()) SleepTenMS();
  aLayer->Release();
}

CIPAdditionalData* IPDataOf(CBuffer* aBuffer) {
  for (CBufferAdditionalData* d = aBuffer->GetFirstAdditionalData(); d; d = aBuffer->GetNextAdditionalData()) {
    if (CIPAdditionalData* ip = dynamic_cast<CIPAdditionalData*>(d)) return ip;
  }
  return nullptr;
}

std::string TextOf(CBuffer* aBuffer) {
  const char* lData = reinterpret_cast<const char*>(aBuffer->GetBuffer());
  if (!lData) return std::string();
  return std::string(lData, strnlen(lData, aBuffer->GetUsefulLength()));
}

// Split of a time in milliseconds as the decoder's clock shows it.
struct TimeParts {
  uint32_t mHours, mMinutes, mSeconds, mMilliseconds;
};

// For example, 3725004 ms gives 1 h, 2 min, 5 s and 4 ms. Fractions are cut off, not rounded.
TimeParts SplitTime(uint64_t aMS) {
  TimeParts lParts;
  lParts.mMilliseconds = static_cast<uint32_t>(aMS % 1000);
  lParts.mSeconds = static_cast<uint32_t>((aMS / 1000) % 60);
  lParts.mMinutes = static_cast<uint32_t>((aMS / 60000) % 60);
  lParts.mHours = static_cast<uint32_t>((aMS / 3600000) % 60);
  return lParts;
}

CCE_Message* NewMessage(DecoderType aVariant, const char* aName, const char* aValue) {
  CCE_Message* lMessage = new CCE_Message(aVariant);
  lMessage->SetName(aName);
  lMessage->SetValue(aValue);
  return lMessage;
}

}  // namespace

CUDPDecoder::CUDPDecoder(CDecoderHardware* apHardware)
    : CThread("Sim CUDPDecoder Main"),
      cpHardware(apHardware),
      ciDecoderType(apHardware->GetDecoderType()),
      ciLayerMutex("CUDPDecoder::ciLayerMutex"),
      ciValidateSemaphore("CUDPDecoder::ciValidateSemaphore", 1, 1) {
  SetThreadArgs(this);
}

CUDPDecoder::~CUDPDecoder() {}

// Serves both for listening and for binding the answer socket, so answers leave from the port that
// requests are sent to.
unsigned CUDPDecoder::GetLocalPort() const {
  return ciDecoderType == DecoderType_Chronelec2009 || ciDecoderType == DecoderType_ChronelecRFID2023 ? 2008 : 32;
}

// The pointer is taken out under the mutex but the layer is closed outside it, so a passing sent
// meanwhile finds null at once instead of waiting for the layer's thread to end.
void CUDPDecoder::DropCurrentLayer() {
  ciLayerMutex.Obtain();
  CUDPLayer* lLayer = cpUDPRWLayer;
  cpUDPRWLayer = nullptr;
  ciLayerMutex.Release();
  if (lLayer) CloseAndRelease(lLayer);
}

VELKORERR CUDPDecoder::taskbody(void*) {
  NetworkInterfaceInformation lInterface;
  VELKORERR err = QuilletGetInterface0(&lInterface);
  VELKOR_ASSERT(err == VELKORERR_Success);
  char lAddress[32];
  CNetwork::BytesToIPV4String(lInterface.miIP, lAddress);
  // Uses up the count the semaphore was created with, so that SendPassing later waits for a real
  // CCE_ACK.
  ciValidateSemaphore.SemObtain(2000);
  char lURI[128];
  snprintf(lURI, sizeof lURI, "udp://%s:%u?netinterface=%s", lAddress, GetLocalPort(), lAddress);

  while (TaskIsOpen()) {
    // Null on the first pass and after a failure. In both cases the decoder only listens, and
    // passings are dropped until a request names a peer.
    if (!cpUDPRWLayer) {
      QuilletPrintf("[UDP] Attente de connexion sur %s\n", lURI);
      CUDPLayer* lLayer = new CUDPLayer(lURI, "r");
      lLayer->Open();
      ciLayerMutex.Obtain();
      cpUDPRWLayer = lLayer;
      ciLayerMutex.Release();
    }
    CBuffer* lDatagram = nullptr;
    // The limited wait lets the loop look at TaskIsOpen again when nothing arrives. Only
    // VELKORERR_Failure counts as a network problem; other results without a datagram just lead to
    // the next read.
    VELKORERR lResult = cpUDPRWLayer->Read(&lDatagram, 2000);
    if (lResult == VELKORERR_Success && lDatagram) {
      if (ciDecoderType == DecoderType_Chronelec2009 || ciDecoderType == DecoderType_ChronelecRFID2023)
        HandleCECommand(lDatagram, lAddress);
      else
        HandleATRequest(lDatagram, lAddress);
    } else if (lResult == VELKORERR_Failure) {
      QuilletPrintf("Problem with the network, reinitializing\n");
      DropCurrentLayer();
    }
  }
  DropCurrentLayer();
  return VELKORERR_Success;
}

VELKORERR CUDPDecoder::OpenAnswerSocket(CBuffer* apReceived, const char* aiszLocalAddress) {
  CIPAdditionalData* lSender = IPDataOf(apReceived);
  if (!lSender) return VELKORERR_Failure;
  char lURI[160];
  snprintf(lURI, sizeof lURI, "udp://%s:%d?netinterface=%s&bindport=%u", lSender->GetSenderIPString(),
           static_cast<int>(lSender->GetSenderPort()), aiszLocalAddress, GetLocalPort());
  QuilletPrintf("[UDP] Now open RW socket with URI=%s\n", lURI);
  CUDPLayer* lLayer = new CUDPLayer(lURI, "rw");
  // The whole swap under the mutex: the hardware's thread never writes on a layer being released,
  // and never finds no layer in between.
  ciLayerMutex.Obtain();
  CUDPLayer* lOld = cpUDPRWLayer;
  cpUDPRWLayer = lLayer;
  // The old layer is bound to the local port that the new one asks for in bindport, so it has to
  // be gone before Open.
  if (lOld) CloseAndRelease(lOld);
  lLayer->Open();
  ciLayerMutex.Release();
  return VELKORERR_Success;
}

// Keeps an existing rw layer whoever sent the request. The peer therefore changes only through
// CAT_UNLOCK or after the layer was dropped.
VELKORERR CUDPDecoder::ReopenAnswerSocket(CBuffer* apReceived, const char* aiszLocalAddress) {
  if (cpUDPRWLayer && !strcmp(cpUDPRWLayer->GetMode(), "rw")) return VELKORERR_Success;
  return OpenAnswerSocket(apReceived, aiszLocalAddress);
}

// After the call the buffer is no longer the caller's, whatever the result: it is deleted here
// when no peer is known and otherwise handed to Write.
VELKORERR CUDPDecoder::WriteOnCurrentLayer(CBuffer* apBuffer) {
  if (!apBuffer) return VELKORERR_Failure;
  ciLayerMutex.Obtain();
  VELKORERR lResult = VELKORERR_Failure;
  if (!cpUDPRWLayer) {
    QuilletPrintf("[UDP] Cannot answer, no socket open\n");
    delete apBuffer;
  } else if (strcmp(cpUDPRWLayer->GetMode(), "rw") != 0) {
    // The listening layer knows no peer: nothing can reach the sender yet.
    delete apBuffer;
  } else {
    lResult = cpUDPRWLayer->Write(apBuffer, 0);
  }
  ciLayerMutex.Release();
  return lResult;
}

// The answer is deleted as soon as it is encoded, so callers pass a new object and must not touch
// it afterwards. An encoding that gives null is caught in WriteOnCurrentLayer.
VELKORERR CUDPDecoder::SendAnswer(CATAnswer* apAnswer) {
  CBuffer* lBuffer = apAnswer->Encode();
  delete apAnswer;
  return WriteOnCurrentLayer(lBuffer);
}

VELKORERR CUDPDecoder::SendAnswer(CCECommand* apAnswer) {
  CBuffer* lBuffer = apAnswer->Encode();
  delete apAnswer;
  return WriteOnCurrentLayer(lBuffer);
}

void CUDPDecoder::HandleATRequest(CBuffer* apReceived, const char* aiszLocalAddress) {
  CATRequest* lRequest = nullptr;
  uint32_t lConsumed = 0;
  if (CATRequest::DecodeAny(&lRequest, &lConsumed, apReceived) != DecodeResult_Decoded || !lRequest) {
    QuilletPrintf("[UDP] Received unknown command\n");
    // Reaches a peer only if an rw layer is already open; while the task just listens,
    // WriteOnCurrentLayer drops the answer.
    SendAnswer(new CATAnswer("ERREUR"));
    delete apReceived;
    return;
  }

  if (CAT_UNLOCK* lUnlock = dynamic_cast<CAT_UNLOCK*>(lRequest)) {
    QuilletPrintf("[UDP] Received UNLOCK (detection)\n");
    if (lUnlock->MatchesAccessCode()) {
      // Opens a new layer even when an rw one exists, so that answers and passings follow the
      // client that unlocked last. The answer is sent afterwards, for the listening layer could
      // not carry it.
      OpenAnswerSocket(apReceived, aiszLocalAddress);
      SendAnswer(new CATAnswer("Unlocked"));
    } else {
      SendAnswer(new CATAnswer("ERREUR"));
    }
    delete lRequest;
    delete apReceived;
    return;
  }

  // Has to come before the first SendAnswer below, as the listening layer would drop the answer.
  ReopenAnswerSocket(apReceived, aiszLocalAddress);
  if (CAT_I* lInfo = dynamic_cast<CAT_I*>(lRequest)) {
    const int lNumber = lInfo->GetNumber();
    QuilletPrintf("[UDP] REQUEST INFORMATION %d\n", lNumber);
    CATAnswer* lAnswer = new CATAnswer("OK");
    if (lNumber == 13) {
      lAnswer->SetCustomText("SOFT0489\r\n");
    } else if (lNumber == 9) {
      NetworkInterfaceInformation lInterface;
      QuilletGetInterface0(&lInterface);
      char lMAC[32];
      CNetwork::BytesToMACString(lInterface.miMAC, lMAC);
      lAnswer->SetCustomText((std::string(lMAC) + "\r\n").c_str());
    } else if (lNumber == -1) {
      lAnswer->SetCustomText("Tondrel Quillet\r\n");
    } else if (lNumber != 3) {
      QuilletPrintf("[UDP] Information #%d is not handled\n", lNumber);
      // SendAnswer deletes just the answer it is given, so the OK object is freed before it is
      // replaced.
      delete lAnswer;
      lAnswer = new CATAnswer("ERREUR");
    }
    SendAnswer(lAnswer);
  } else if (dynamic_cast<CAT_V*>(lRequest)) {
    QuilletPrintf("[UDP] REQUEST ALL INFORMATIONS (AT&V)\n");
    NetworkInterfaceInformation lInterface;
    QuilletGetInterface0(&lInterface);
    char lIP[20], lMask[20], lGateway[20], lMAC[32];
    FormatATIPAddress(lInterface.miIP, lIP, sizeof lIP);
    FormatATIPAddress(lInterface.miMask, lMask, sizeof lMask);
    FormatATIPAddress(lInterface.miGateway, lGateway, sizeof lGateway);
    CNetwork::BytesToMACString(lInterface.miMAC, lMAC);
    CAT_V_Answer* lListing = new CAT_V_Answer("OK");
    lListing->AddRow("IP", lIP, "@IP");
    lListing->AddRow("Submask", lMask, "@SM");
    lListing->AddRow("Gateway", lGateway, "@GW");
    QuilletPrintf("  Warning: I do not handle DNS server reporting\n");
    lListing->AddRow("DNS", lGateway, "@DNS");
    lListing->AddRow("DHCP", lInterface.mibDHCP ? "Enable" : "Disable", "@DHCP");
    QuilletPrintf("  Warning: I do not handle Ethernet type reporting\n");
    lListing->AddRow("Ethernet", "10 Base T", "@MS");
    lListing->AddRow("DTR Control", "Disable", "&D");
    lListing->AddRow("TCP Closing", "Normal", "&S");
    lListing->AddRow("CD  Control", "CD = Link", "&Cn");
    lListing->AddRow("Flow Control", "Disable", "&K");
    lListing->AddRow("Admin port", "00032", "@A");
    // The access code itself is never shown.
    lListing->AddRow("Admin passwd", "********", "@AP");
    lListing->AddRow("Timeout", "000", "S63");
    lListing->AddRow("Mac", lMAC, "");
    lListing->AddRow("Serial", "048013605572", "");
    lListing->AddRow("Link State", "ON", "");
    SendAnswer(lListing);
  } else if (CAT_Register* lRegister = dynamic_cast<CAT_Register*>(lRequest)) {
    // The three address settings are acknowledged without being stored: a later AT&V still lists
    // the values read from the interface.
    const char* lName = lRegister->GetRegister();
    if (!strcmp(lName, "@IP")) {
      QuilletPrintf("[UDP] Reglage de l'IP non support\xe9, mais on repond 'OK'\n");
      SendAnswer(new CATAnswer("OK"));
    } else if (!strcmp(lName, "@SM")) {
      QuilletPrintf("[UDP] Reglage du masque non support\xe9, mais on repond 'OK'\n");
      SendAnswer(new CATAnswer("OK"));
    } else if (!strcmp(lName, "@GW")) {
      QuilletPrintf("[UDP] Reglage de la gateway non support\xe9, mais on repond 'OK'\n");
      SendAnswer(new CATAnswer("OK"));
    } else {
      QuilletPrintf("[UDP] Register %s is not handled\n", lName);
      SendAnswer(new CATAnswer("ERREUR"));
    }
  } else if (dynamic_cast<CAT_W*>(lRequest)) {
    // The literal is split after \xe9 because a hex escape takes in every hex digit that follows,
    // and \xe9e would be one value too large for a char. In the other texts a comma or a blank
    // ends the escape.
    QuilletPrintf("[UDP] Sauvegarde en memoire non volatile non support\xe9" "e, mais on repond 'OK'\n");
    SendAnswer(new CATAnswer("OK"));
  } else if (dynamic_cast<CAT_Z*>(lRequest)) {
    QuilletPrintf("[UDP] RESET non support\xe9, mais on repond 'OK'\n");
    SendAnswer(new CATAnswer("OK"));
    // The reset is only printed: the run state, the clock and the socket stay as they are.
    QuilletPrintf("-------- reset --------\n");
  } else if (dynamic_cast<CAT_L*>(lRequest)) {
    QuilletPrintf("[UDP] Reglage du port TCP non support\xe9, mais on repond 'OK'\n");
    SendAnswer(new CATAnswer("OK"));
  } else {
    QuilletPrintf("[UDP] Received unmanaged command\n");
    SendAnswer(new CATAnswer("ERREUR"));
  }
  delete lRequest;
  delete apReceived;
}

void CUDPDecoder::HandleCECommand(CBuffer* apReceived, const char* aiszLocalAddress) {
  CCECommand* lCommand = nullptr;
  uint32_t lConsumed = 0;
  if (CCECommand::DecodeAny(ciDecoderType, &lCommand, &lConsumed, apReceived) != DecodeResult_Decoded ||
      !lCommand) {
    // Unlike an AT request, a datagram that cannot be decoded gets no answer here.
    delete apReceived;
    return;
  }
  ReopenAnswerSocket(apReceived, aiszLocalAddress);
  const bool l2009 = ciDecoderType == DecoderType_Chronelec2009;
  if (dynamic_cast<CCE_Start*>(lCommand)) {
    QuilletPrintf("[UDP] CMD::START\n");
    // Null, because the answers below are the same for a first and a repeated start.
    cpHardware->Start(nullptr);
    if (l2009) SendAnswer(NewMessage(ciDecoderType, "DEPART", "DONTCARE"));
    else SendAnswer(NewMessage(ciDecoderType, "ETAT", "04-01-00-00-T:00.00.00"));
  } else if (dynamic_cast<CCE_Stop*>(lCommand)) {
    QuilletPrintf("[UDP] CMD::STOP\n");
    cpHardware->Stop();
    if (l2009) SendAnswer(NewMessage(ciDecoderType, "STOP", "DONTCARE"));
    else SendAnswer(NewMessage(ciDecoderType, "ETAT", "04-00-00-00-T:00.00.00"));
  } else if (dynamic_cast<CCE_StatusDecoder*>(lCommand)) {
    QuilletPrintf("[UDP] Ask for status, answer something\n");
    if (l2009) {
      // The clock reads 0 after a stop. The record gets hours, minutes and seconds; the
      // milliseconds are left out.
      TimeParts lClock = SplitTime(cpHardware->GetClockMS());
      CCE_StatusRecord* lStatus = new CCE_StatusRecord();
      lStatus->SetHours(lClock.mHours);
      lStatus->SetMinutes(lClock.mMinutes);
      lStatus->SetSeconds(lClock.mSeconds);
      lStatus->SetStaValue(28);
      lStatus->SetPitValue(29);
      lStatus->SetStaPower(5);
      lStatus->SetPitPower(6);
      SendAnswer(lStatus);
    } else {
      char lValue[32];
      // Gives 00-S1-PX-CX-T while started and 00-S0-PX-CX-T while stopped.
      snprintf(lValue, sizeof lValue, "%c%c-%c%c-%c%c-%c%c-T", '0', '0', 'S', cpHardware->IsStarted() ? '1' : '0',
               'P', 'X', 'C', 'X');
      SendAnswer(NewMessage(ciDecoderType, "ETAT", lValue));
    }
  } else if (dynamic_cast<CCE_RepeatLastPassing*>(lCommand)) {
    // SendDueFrame deletes each passing after its send, so there is none kept to repeat.
    SendAnswer(new CCE_NoPassing());
  } else if (dynamic_cast<CCE_ACK*>(lCommand)) {
    ciValidateSemaphore.SemRelease();
  } else {
    QuilletPrintf("[UDP] Received unknown command\n");
  }
  delete lCommand;
  delete apReceived;
}

// Runs on the hardware's thread, while the CCE_ACK it waits for is read by the task. The passing
// stays the caller's.
void CUDPDecoder::SendPassing(cmd_P* apPassing) {
  CCE_PassingRecord lRecord(ciDecoderType);
  lRecord.SetLoopID(apPassing->GetLoopIDAndAntenna());
  // Base 10 reads a padded name as plain decimal: 00012345 gives 12345, not an octal value. A name
  // that does not begin with a number gives 0.
  lRecord.SetTransponder(static_cast<uint32_t>(strtoul(apPassing->GetTransponderName(), nullptr, 10)));
  TimeParts lTime = SplitTime(apPassing->GetTimeMS());
  lRecord.SetHours(lTime.mHours);
  lRecord.SetMinutes(lTime.mMinutes);
  lRecord.SetSeconds(lTime.mSeconds);
  lRecord.SetMilliseconds(lTime.mMilliseconds);
  lRecord.SetHits(apPassing->GetHits());
  const bool l2009 = ciDecoderType == DecoderType_Chronelec2009;
  if (l2009) {
    const TransponderType lType = apPassing->GetTransponderType();
    // A G2 passing carries no loop quality, and a Chronelec RFID one no battery.
    const bool lHasQuality =
        lType == TransponderType_BeChronizedG3 || lType == TransponderType_ChronelecWithBattery;
    lRecord.SetQuality(lHasQuality ? apPassing->GetLoopQuality() : 0);
    lRecord.SetBattery(lType != TransponderType_ChronelecRFID ? apPassing->GetBattery() : 0);
  }
  CBuffer* lBuffer = lRecord.Encode();
  if (!lBuffer) return;
  // An acknowledgement that came late for the previous passing must not stand for this one.
  while (ciValidateSemaphore.SemObtain(0) == VELKORERR_Success) {
  }
  QuilletPrintf("[UDP] Try to send : %s%s", TextOf(lBuffer).c_str(), l2009 ? "" : "\n");
  WriteOnCurrentLayer(lBuffer);
  // If the layer is still only listening, the buffer was dropped and this wait runs its full
  // length, holding up the hardware's loop meanwhile. A passing that is not acknowledged is not
  // repeated.
  if (ciValidateSemaphore.SemObtain(cpHardware->GetSettings().miAckWaitMS) != VELKORERR_Success)
    QuilletPrintf("    *** WARNING: No answer from software, what should I do ???\n");
}
