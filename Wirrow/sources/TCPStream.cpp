#include "WirrowInternal.h"

namespace {
constexpr unsigned kReceiveSize = 1500;
}

namespace wirrow {

VELKORERR SendOnStream(CcppSocket* socket, const CBuffer& buffer, unsigned timeoutMs, std::atomic<bool>& linkBroken) {
  // Nothing to send is no failure of the link.
  if (buffer.GetUsefulLength() == 0) return VELKORERR_Success;
  long lSent = 0;
  CPPSOCKETERRCODE lRes = socket->Send(reinterpret_cast<const char*>(buffer.GetBuffer()), buffer.GetUsefulLength(),
                                       &lSent, timeoutMs ? timeoutMs : kDefaultSendTimeoutMS);
  if (lRes == CPPSOCKETERR_NoError && lSent == static_cast<long>(buffer.GetUsefulLength())) return VELKORERR_Success;
  linkBroken.store(true);
  return VELKORERR_Failure;
}

bool ReceiveIntoFifo(CcppSocket* socket, unsigned timeoutMs, CFifo<CBuffer>* fifo, const char* ip, int port,
                     const std::atomic<bool>& linkBroken) {
  char lArea[kReceiveSize];
  long lCount = 0;
  CPPSOCKETERRCODE lRes = socket->Receive(lArea, sizeof lArea, &lCount, timeoutMs, nullptr, nullptr, false);
  if (lRes == CPPSOCKETERR_NoError && lCount > 0) {
    CBuffer* lData = new CBuffer(static_cast<unsigned>(lCount));
    lData->Append(reinterpret_cast<unsigned char*>(lArea), static_cast<unsigned>(lCount), false, 0);
    if (ip) lData->AddAdditionalData(new CTCPAdditionalData(TcpEvent_Data, ip, static_cast<unsigned short>(port)));
    if (fifo->Write(lData, 0) != VELKORERR_Success) {
      LogSystem("TCP input overflow !");
      return true;
    }
  } else if (lRes == CPPSOCKETERR_Major || lRes == CPPSOCKETERR_Critical) {
    return true;
  }
  return linkBroken.load();
}

}  // namespace wirrow
