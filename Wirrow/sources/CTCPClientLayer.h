// One TCP connection to one peer (tcp://host:port?netinterface=local-address). Once opened, the
// layer's own thread connects, reconnects after every loss and queues everything it receives, with
// connected and disconnected events, on the input FIFO; Write sends at once on the caller's thread.
//
// Threads and locks: the layer's thread ("CTCPClientLayer Main") alone creates and deletes
// tcpMainSocketCLIENT and receives on it without lock; user threads call Read (the input queue only)
// and Write (a send under ciSocketMutex). ciSocketMutex guards the socket pointer against deletion
// under a writer and cibBadAddress; the socket is deleted after the pointer was taken out under it,
// never while holding it. cibLinkBroken and ciInputStallTimeoutMS are atomics any thread reads.
#pragma once

#include <atomic>

#include "CPhysicalLayer.h"
#include "CThread.h"
#include "WirrowInternal.h"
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
  // While the reader leaves the input queue full, the thread stops receiving (the peer is held back);
  // only a queue full for this long (default 30 s) costs the connection.
  void SetInputStallTimeoutMS(unsigned aiMS) { ciInputStallTimeoutMS.store(aiMS); }
  // For a reader that waits on more than this layer: aiSignal is released from the layer's thread
  // after each buffer it queues for Read. It must outlive the layer's thread (null stops it).
  void SetReadSignal(IcppSemaphore* aiSignal) { cpInputFifo->SetReadSignal(aiSignal); }

 protected:
  VELKORERR taskbody(void* args) override;

 private:
  VELKORERR TryOpenClientSocket();
  void KillClientSocket();

  CcppSocket* tcpMainSocketCLIENT = nullptr;
  CcppMutex ciSocketMutex;
  bool cibBadAddress = false;
  wirrow::CTcpInputQueue* cpInputFifo = nullptr;
  std::atomic<unsigned> ciInputStallTimeoutMS;
  // Set by a writer whose send failed: the byte stream may be cut, so the thread ends the connection.
  std::atomic<bool> cibLinkBroken{false};
};
