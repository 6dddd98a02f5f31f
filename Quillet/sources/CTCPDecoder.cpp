/*
 * Carries Ceres traffic between the connected programs and the simulated decoder. The task reads
 * buffers, feeds each to the parser of its client and gives complete commands to HandleCommand,
 * which drives the hardware and sends the answers. Passings and statuses come from the hardware's
 * thread and share SendToAll with those answers, so cpLayer is used there under a mutex. For a G2
 * the two threads meet at ciValidateSemaphore: SendPassing waits on it until the task has read a
 * $VA.
 */
#include "CTCPDecoder.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "CBuffer.h"
#include "CCeresCommand.h"
#include "CDecoderHardware.h"
#include "CTCPServerLayer.h"
#include "CeresCommands.h"
#include "QuilletConsole.h"
#include "QuilletNetwork.h"
#include "cmd_P.h"

namespace {

std::string TextOf(CBuffer* aBuffer) {
  const char* lData = reinterpret_cast<const char*>(aBuffer->GetBuffer());
  if (!lData) return std::string();
  size_t lLength = aBuffer->GetUsefulLength();
  return std::string(lData, strnlen(lData, lLength));
}

std::string ClientKey(CTCPAdditionalData* aData) {
  return std::string(aData->GetSenderIPString()) + ":" + std::to_string(aData->GetSenderPort());
}

CTCPAdditionalData* TcpDataOf(CBuffer* aBuffer) {
  for (CBufferAdditionalData* d = aBuffer->GetFirstAdditionalData(); d; d = aBuffer->GetNextAdditionalData()) {
    if (CTCPAdditionalData* t = dynamic_cast<CTCPAdditionalData*>(d)) return t;
  }
  return nullptr;
}

}  // namespace

CTCPDecoder::CTCPDecoder(CDecoderHardware* apHardware)
    : CThread("Sim CTCPDecoder Main"),
      cpHardware(apHardware),
      ciLayerMutex("CTCPDecoder::ciLayerMutex"),
      ciValidateSemaphore("CTCPDecoder::ciValidateSemaphore", 1, 1) {
  SetThreadArgs(this);
}

CTCPDecoder::~CTCPDecoder() { DropParsers(); }

void CTCPDecoder::DropParsers() {
  for (auto& lEntry : ciParsers) delete lEntry.second;
  ciParsers.clear();
}

VELKORERR CTCPDecoder::taskbody(void*) {
  NetworkInterfaceInformation lInterface;
  VELKORERR err = QuilletGetInterface0(&lInterface);
  VELKOR_ASSERT(err == VELKORERR_Success);
  char lAddress[32];
  CNetwork::BytesToIPV4String(lInterface.miIP, lAddress);
  char lURI[128];
  snprintf(lURI, sizeof lURI, "tcp://%s:%u?netinterface=%s", lAddress, kPort, lAddress);
  QuilletPrintf("[TCP] Attente de connexion sur %s\n", lURI);
  CTCPServerLayer* lLayer = new CTCPServerLayer(lURI);
  // Opened before it is published in cpLayer, so the hardware's thread never writes on a layer
  // that is not open yet. Until then SendToAll deletes its buffers.
  lLayer->Open();
  ciLayerMutex.Obtain();
  cpLayer = lLayer;
  ciLayerMutex.Release();
  // Uses up the count the semaphore was created with. From here on an obtain succeeds only after a
  // $VA.
  ciValidateSemaphore.SemObtain(2000);

  while (TaskIsOpen()) {
    CBuffer* lBuffer = nullptr;
    if (lLayer->Read(&lBuffer, 1000) != VELKORERR_Success || !lBuffer) continue;
    CTCPAdditionalData* lData = TcpDataOf(lBuffer);
    if (!lData) {
      delete lBuffer;
      continue;
    }
    std::string lKey = ClientKey(lData);
    auto lFound = ciParsers.find(lKey);
    if (lData->GetTcpEvent() != TcpEvent_Data) {
      // A connection starts or ends: so does its parser.
      if (lFound != ciParsers.end()) {
        delete lFound->second;
        ciParsers.erase(lFound);
      }
      delete lBuffer;
      continue;
    }
    if (lFound == ciParsers.end()) lFound = ciParsers.emplace(lKey, new CCeresCommandParser()).first;
    CCeresCommandParser* lParser = lFound->second;
    lParser->Feed(lBuffer);
    // One read may bring several commands or only part of one: the loop takes all that are
    // complete, and the rest waits in the parser for the next buffer.
    CCeresCommand* lCommand = nullptr;
    while (lParser->PopCommand(&lCommand) == VELKORERR_Success) HandleCommand(lLayer, lCommand);
  }

  DropParsers();
  // Cleared before the layer closes: a send in progress holds the mutex and finishes first, and
  // later ones find null.
  ciLayerMutex.Obtain();
  cpLayer = nullptr;
  ciLayerMutex.Release();
  lLayer->Close();
  lLayer->Release();
  return VELKORERR_Success;
}

void CTCPDecoder::SendToAll(CBuffer* apBuffer) {
  if (!apBuffer) return;
  // The pair "!" and 0, in place of one client's address and port, addresses every client.
  apBuffer->AddAdditionalData(new CTCPAdditionalData(TcpEvent_Data, "!", 0));
  ciLayerMutex.Obtain();
  if (cpLayer) cpLayer->Write(apBuffer, 0);
  else delete apBuffer;
  ciLayerMutex.Release();
}

void CTCPDecoder::SendCommand(CCeresCommand* apCommand) {
  SendToAll(apCommand->Encode());
  delete apCommand;
}

void CTCPDecoder::HandleCommand(CTCPServerLayer*, CCeresCommand* apCommand) {
  if (!apCommand) return;
  const bool lG3 = cpHardware->GetDecoderType() == DecoderType_BeChronizedG3;
  const char* lKeyword = apCommand->GetKeyword();
  cmd_O* lOption = dynamic_cast<cmd_O*>(apCommand);
  // lOption is null for other kinds of command. lTR and lBO are then false, and testing them first
  // keeps the branches below from using the null pointer.
  const bool lTR = lOption && !strcmp(lOption->GetOptionKeyword(), "TR");
  const bool lBO = lOption && !strcmp(lOption->GetOptionKeyword(), "BO") && !strcmp(lOption->GetSubKeyword(), "SE");

  if (lG3 ? (lTR && !strcmp(lOption->GetTRSubKeyword(), "SG")) : !strcmp(lKeyword, "$ST")) {
    QuilletPrintf("[TCP] CMD::START\n");
    bool lAlready = false;
    cpHardware->Start(&lAlready);
    if (lG3) SendCommand(new cmd_T(lAlready ? "STARTED;123456;" : "START;123456;"));
    else SendCommand(new cmd_M(lAlready ? "RESTART" : "START"));
  } else if (lG3 ? (lTR && !strcmp(lOption->GetTRSubKeyword(), "AR")) : !strcmp(lKeyword, "$AR")) {
    QuilletPrintf("[TCP] CMD::ARRET\n");
    cpHardware->Stop();
    if (lG3) SendCommand(new cmd_T("STOP;654321;"));
    else SendCommand(new cmd_M("STOP"));
  } else if (!lG3 && !strcmp(lKeyword, "$FI")) {
    QuilletPrintf("[TCP] CMD::SET FILTRE INACTIF\n");
    cpHardware->SetFilter(false);
    SendCommand(new cmd_M("FILTRE INACTIF"));
  } else if (!lG3 && !strcmp(lKeyword, "$FA")) {
    QuilletPrintf("[TCP] CMD::SET FILTRE ACTIF\n");
    cpHardware->SetFilter(true);
    SendCommand(new cmd_M("FILTRE ACTIF"));
  } else if (lG3 ? lBO : !strcmp(lKeyword, "#LV")) {
    QuilletPrintf("[TCP] CMD::SET POWER\n");
    if (lG3) cpHardware->SetPower(lOption->GetPower());
    else if (cmd_LV* lLevel = dynamic_cast<cmd_LV*>(apCommand)) cpHardware->SetPower(lLevel->GetLevel());
  } else if (!lG3 && !strcmp(lKeyword, "$VA")) {
    QuilletPrintf("[TCP] CMD::VALIDATE\n");
    // Wakes the hardware's thread in SendPassing. If that has stopped waiting, the count stays
    // until the next SendPassing drains it.
    ciValidateSemaphore.SemRelease();
  } else if (!lG3 && !strcmp(lKeyword, "$NV")) {
    // Nothing is released here, so a waiting SendPassing runs into its time-out.
    QuilletPrintf("[TCP] CMD::INVALIDATE\n");
  } else if (!lG3 && !strcmp(lKeyword, "TE")) {
    QuilletPrintf("[TCP] Ping ! (TE)\n");
  } else {
    QuilletPrintf("[TCP] Recognized command \"%s\" but not managed\n", lKeyword);
  }
  // Comes last, because lOption and lKeyword are taken from the command.
  delete apCommand;
}

bool CTCPDecoder::SendPassing(cmd_P* apPassing) {
  CBuffer* lBuffer = apPassing->Encode();
  if (!lBuffer) return false;
  const bool lG2 = cpHardware->GetDecoderType() == DecoderType_BeChronizedG2;
  // An acknowledgement that came late for the previous passing must not stand for this one.
  if (lG2) {
    while (ciValidateSemaphore.SemObtain(0) == VELKORERR_Success) {
    }
  }
  QuilletPrintf("[TCP] Try to send : %s", TextOf(lBuffer).c_str());
  SendToAll(lBuffer);
  // A G3 passing is not awaited. The false result keeps the hardware at one passing per six ticks.
  if (!lG2) return false;
  // The wait also runs its full length when no client is connected. A time-out does not repeat the
  // passing, since SendDueFrame deletes it whatever the result.
  if (ciValidateSemaphore.SemObtain(cpHardware->GetSettings().miAckWaitMS) != VELKORERR_Success) {
    QuilletPrintf("    *** WARNING: No answer from software, what should I do ???\n");
    return false;
  }
  return true;
}

// The hardware's loop calls this with its access mutex free, because GetPower has to take it.
void CTCPDecoder::SendStatus(bool aibReport) {
  if (cpHardware->GetDecoderType() == DecoderType_BeChronizedG3) {
    SendCommand(new cmd_B(0, "DEG3012345", "Finish  ", 11, cpHardware->GetPower(), 1, '0', '1', 12));
    if (aibReport)
      SendCommand(new cmd_S("DE", "RS", "QuilletG3_123456", "DN", "nfc1", "nfc2", "nfc3", "nfc4", "nfc5", "nfc6",
                            "nfc7", "11.89", "8.52"));
  } else {
    SendCommand(new cmd_B(0, "", "", 0, 0, 0, '0', '1', 0));
  }
}
