#include "CTCPClientLayer.h"

#include "WirrowInternal.h"

namespace {
constexpr unsigned kConnectTimeoutMS = 4000;
}  // namespace

CTCPClientLayer::CTCPClientLayer(const char* uri)
    : CIPLayer(uri), CThread("CTCPClientLayer Main"), ciSocketMutex("TCPCli:ciSocketMutex") {
  SetThreadArgs(this);
  cpInputFifo = new CFifo<CBuffer>(100);
}

CTCPClientLayer::~CTCPClientLayer() {
  delete tcpMainSocketCLIENT;
  tcpMainSocketCLIENT = nullptr;
  delete cpInputFifo;
  cpInputFifo = nullptr;
}

VELKORERR CTCPClientLayer::Open() { return TaskOpen(); }

VELKORERR CTCPClientLayer::Close() { return TaskClose(); }

VELKORERR CTCPClientLayer::Release() { return TaskRelease(); }

VELKORERR CTCPClientLayer::Read(CBuffer** out, unsigned timeoutMs) {
  VELKORERR lRes = cpInputFifo->Read(out, timeoutMs);
  if (lRes == VELKORERR_Success) return lRes;
  ciSocketMutex.Obtain();
  bool lBad = cibBadAddress;
  ciSocketMutex.Release();
  return lBad ? VELKORERR_Failure : lRes;
}

VELKORERR CTCPClientLayer::Write(CBuffer* buffer, unsigned timeoutMs) {
  if (!buffer) return VELKORERR_Failure;
  VELKORERR lResult = VELKORERR_Failure;
  ciSocketMutex.Obtain();
  if (tcpMainSocketCLIENT) lResult = wirrow::SendOnStream(tcpMainSocketCLIENT, *buffer, timeoutMs, cibLinkBroken);
  ciSocketMutex.Release();
  delete buffer;
  return lResult;
}

void CTCPClientLayer::QueueEvent(TcpEvent aiEvent, const char* aiszOverflowLine) {
  CBuffer* lEvent = new CBuffer(0);
  lEvent->AddAdditionalData(new CTCPAdditionalData(aiEvent, "!", 0));
  if (cpInputFifo->Write(lEvent, 0) != VELKORERR_Success) LogSystem("%s", aiszOverflowLine);
}

void CTCPClientLayer::KillClientSocket() {
  ciSocketMutex.Obtain();
  delete tcpMainSocketCLIENT;
  tcpMainSocketCLIENT = nullptr;
  ciSocketMutex.Release();
}

VELKORERR CTCPClientLayer::TryOpenClientSocket() {
  VELKOR_ASSERT_TEXT(tcpMainSocketCLIENT == nullptr, "tcpMainSocketCLIENT==NULL");
  CcppSocket* lSocket = new CcppSocket(1, INVALID_SOCKET);
  if (!lSocket->CreateSuccessful()) {
    delete lSocket;
    LogSystem("Alloc socket failed");
    return VELKORERR_Failure;
  }
  VELKORERR lRes = lSocket->TCPConnect(ciszHost, ciPort, kConnectTimeoutMS);
  ciSocketMutex.Obtain();
  if (lRes != VELKORERR_Success) {
    if (lRes == VELKORERR_Failure) cibBadAddress = true;
    ciSocketMutex.Release();
    delete lSocket;
    return lRes;
  }
  // A reader that could not be told about this connection would take its bytes for the continuation
  // of the previous one: without room for the event the connection is given up and retried later.
  CBuffer* lEvent = new CBuffer(0);
  lEvent->AddAdditionalData(new CTCPAdditionalData(TcpEvent_Connected, "!", 0));
  VELKORERR lQueued = cpInputFifo->Write(lEvent, 0);
  cibBadAddress = false;
  if (lQueued != VELKORERR_Success) {
    ciSocketMutex.Release();
    LogSystem("TCP input overflow ! (cannot tell client is connected !)");
    delete lSocket;
    return lQueued;
  }
  cibLinkBroken.store(false);
  tcpMainSocketCLIENT = lSocket;
  ciSocketMutex.Release();
  return VELKORERR_Success;
}

VELKORERR CTCPClientLayer::taskbody(void*) {
  while (!TaskHasBeenClosed()) {
    if (!tcpMainSocketCLIENT) {
      TryOpenClientSocket();
      if (!tcpMainSocketCLIENT) ObtainTimeoutBlockingSemaphore(1000);
      continue;
    }
    if (wirrow::ReceiveIntoFifo(tcpMainSocketCLIENT, 1000, cpInputFifo, nullptr, 0, cibLinkBroken)) {
      QueueEvent(TcpEvent_Disconnected, "TCP input overflow ! (cannot tell client is disconnected !)");
      KillClientSocket();
    }
  }
  KillClientSocket();
  cpInputFifo->Flush();
  return VELKORERR_Success;
}
