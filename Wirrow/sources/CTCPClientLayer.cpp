#include "CTCPClientLayer.h"

#include "WirrowInternal.h"

namespace {
constexpr unsigned kConnectTimeoutMS = 4000;
}  // namespace

CTCPClientLayer::CTCPClientLayer(const char* uri)
    : CIPLayer(uri),
      CThread("CTCPClientLayer Main"),
      ciSocketMutex("TCPCli:ciSocketMutex"),
      ciInputStallTimeoutMS(wirrow::kDefaultInputStallTimeoutMS) {
  SetThreadArgs(this);
  // One connection at a time; the second pair of event places lets the thread reconnect while the
  // reader has not yet taken the last connection's events.
  cpInputFifo = new wirrow::CTcpInputQueue(100, 2);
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
  CcppMutexLock lLock(ciSocketMutex);
  return cibBadAddress ? VELKORERR_Failure : lRes;
}

VELKORERR CTCPClientLayer::Write(CBuffer* buffer, unsigned timeoutMs) {
  if (!buffer) return VELKORERR_Failure;
  VELKORERR lResult = VELKORERR_Failure;
  // A broken link fails at once, without queueing behind a send that is still waiting.
  if (!cibLinkBroken.load()) {
    CcppMutexLock lLock(ciSocketMutex);
    if (tcpMainSocketCLIENT) lResult = wirrow::SendOnStream(tcpMainSocketCLIENT, *buffer, timeoutMs, cibLinkBroken);
  }
  delete buffer;
  return lResult;
}

void CTCPClientLayer::KillClientSocket() {
  CcppMutexLock lLock(ciSocketMutex);
  CcppSocket* lSocket = tcpMainSocketCLIENT;
  tcpMainSocketCLIENT = nullptr;
  lLock.Release();
  // Closing may linger (up to 2 s for unsent data): never under the lock that writers need.
  delete lSocket;
}

VELKORERR CTCPClientLayer::TryOpenClientSocket() {
  VELKOR_ASSERT_TEXT(tcpMainSocketCLIENT == nullptr, "tcpMainSocketCLIENT==NULL");
  // A reader that could not be told about a connection would take its bytes for the continuation of
  // the previous one: its two events get their places before it is made.
  if (!cpInputFifo->ReserveConnection()) {
    LogSystem("TCP input overflow ! (cannot tell client is connected !)");
    return VELKORERR_Timeout;
  }
  CcppSocket* lSocket = new CcppSocket(1, INVALID_SOCKET);
  if (!lSocket->CreateSuccessful()) {
    delete lSocket;
    cpInputFifo->CancelEvent();
    cpInputFifo->CancelEvent();
    LogSystem("Alloc socket failed");
    return VELKORERR_Failure;
  }
  VELKORERR lRes = lSocket->TCPConnect(ciszHost, ciPort, kConnectTimeoutMS);
  CcppMutexLock lLock(ciSocketMutex);
  if (lRes != VELKORERR_Success) {
    if (lRes == VELKORERR_Failure) cibBadAddress = true;
    lLock.Release();
    delete lSocket;
    cpInputFifo->CancelEvent();
    cpInputFifo->CancelEvent();
    return lRes;
  }
  cibBadAddress = false;
  cibLinkBroken.store(false);
  tcpMainSocketCLIENT = lSocket;
  lLock.Release();
  cpInputFifo->PutEvent(TcpEvent_Connected, "!", 0, 0);
  return VELKORERR_Success;
}

VELKORERR CTCPClientLayer::taskbody(void*) {
  auto lClosed = [this] { return TaskHasBeenClosed(); };
  while (!TaskHasBeenClosed()) {
    if (!tcpMainSocketCLIENT) {
      TryOpenClientSocket();
      if (!tcpMainSocketCLIENT) ObtainTimeoutBlockingSemaphore(1000);
      continue;
    }
    wirrow::ReceiveOutcome lGot = wirrow::ReceiveIntoQueue(tcpMainSocketCLIENT, 1000, cpInputFifo, nullptr, 0,
                                                           cibLinkBroken, ciInputStallTimeoutMS.load(), lClosed);
    if (lGot == wirrow::ReceiveOutcome::Lost || lGot == wirrow::ReceiveOutcome::Stalled) {
      cpInputFifo->PutEvent(TcpEvent_Disconnected, "!", 0, 0);
      KillClientSocket();
    }
  }
  // A local close tells nothing: the connection's Disconnected place is given back.
  if (tcpMainSocketCLIENT) cpInputFifo->CancelEvent();
  KillClientSocket();
  cpInputFifo->Flush();
  return VELKORERR_Success;
}
