// One TCP connection to one peer (tcp://host:port?netinterface=local-address). Once opened, the
// layer's own thread connects, reconnects after every loss and queues everything it receives, with
// connected and disconnected events, on the input FIFO; Write sends at once on the caller's thread.
#pragma once

#include <atomic>

#include "CFifo.h"
#include "CPhysicalLayer.h"
#include "CThread.h"
#include "cppSocket.h"

class CTCPClientLayer : public CIPLayer, public CThread {
 public:
  explicit CTCPClientLayer(const char* uri);

  VELKORERR Open() override;
  VELKORERR Close() override;
  // 0 with a data buffer (no side data) or an empty event buffer (CTCPAdditionalData, sender "!").
  VELKORERR Read(CBuffer** out, unsigned timeoutMs) override;
  // Sends at once; 0 only when every byte was sent. The buffer is deleted in every case.
  VELKORERR Write(CBuffer* buffer, unsigned timeoutMs) override;

 protected:
  ~CTCPClientLayer() override;

 public:
  VELKORERR Release() override;

 protected:
  VELKORERR taskbody(void* args) override;

 private:
  VELKORERR TryOpenClientSocket();
  void KillClientSocket();
  void QueueEvent(TcpEvent aiEvent, const char* aiszOverflowLine);

  CcppSocket* tcpMainSocketCLIENT = nullptr;
  CcppMutex ciSocketMutex;
  bool cibBadAddress = false;
  CFifo<CBuffer>* cpInputFifo = nullptr;
  // Set by a writer whose send failed: the byte stream may be cut, so the thread ends the connection.
  std::atomic<bool> cibLinkBroken{false};
};
