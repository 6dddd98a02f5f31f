#include "CTCPClientLayer.h"

#include "WirrowInternal.h"

namespace {
constexpr unsigned kReceiveSize = 1500;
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
  if (tcpMainSocketCLIENT && buffer->GetUsefulLength() == 0) {
    // Nothing to send is no failure of the link.
    lResult = VELKORERR_Success;
  } else if (tcpMainSocketCLIENT) {
    long lSent = 0;
    CPPSOCKETERRCODE lRes =
        tcpMainSocketCLIENT->Send(reinterpret_cast<const char*>(buffer->GetBuffer()), buffer->GetUsefulLength(),
                                  &lSent, timeoutMs ? timeoutMs : wirrow::kDefaultSendTimeoutMS);
    if (lRes == CPPSOCKETERR_NoError && lSent == static_cast<long>(buffer->GetUsefulLength())) {
      lResult = VELKORERR_Success;
    } else {
      // Part of the bytes may be gone: the stream cannot be resumed, the thread ends the connection.
      cibLinkBroken.store(true);
    }
  }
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
  char lArea[kReceiveSize];
  while (!TaskHasBeenClosed()) {
    if (!tcpMainSocketCLIENT) {
      TryOpenClientSocket();
      if (!tcpMainSocketCLIENT) ObtainTimeoutBlockingSemaphore(1000);
      continue;
    }
    long lCount = 0;
    CPPSOCKETERRCODE lRes = tcpMainSocketCLIENT->Receive(lArea, sizeof lArea, &lCount, 1000, nullptr, nullptr, false);
    bool lDrop = false;
    if (lRes == CPPSOCKETERR_NoError && lCount > 0) {
      CBuffer* lData = new CBuffer(static_cast<unsigned>(lCount));
      lData->Append(reinterpret_cast<unsigned char*>(lArea), static_cast<unsigned>(lCount), false, 0);
      if (cpInputFifo->Write(lData, 0) != VELKORERR_Success) {
        LogSystem("TCP input overflow !");
        // The reader would join the bytes on both sides of the hole into one wrong frame.
        lDrop = true;
      }
    } else if (lRes == CPPSOCKETERR_Major || lRes == CPPSOCKETERR_Critical) {
      lDrop = true;
    }
    if (!lDrop && cibLinkBroken.load()) lDrop = true;
    if (lDrop) {
      QueueEvent(TcpEvent_Disconnected, "TCP input overflow ! (cannot tell client is disconnected !)");
      KillClientSocket();
    }
  }
  KillClientSocket();
  cpInputFifo->Flush();
  return VELKORERR_Success;
}
