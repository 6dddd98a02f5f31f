// Datagrams with the address of the URI (udp://host:port?netinterface=local-address&bindport=port),
// read only ("r"), write only ("w") or both ("rw"). The layer's own thread owns the socket: it queues
// every received datagram, tagged with its sender, on the input FIFO and sends what users queue on
// the output FIFO.
//
// Threads and locks: the layer's thread ("CUDPLayer Main") alone creates, uses and deletes udpSocket
// and keeps cibPause and the overflow count; ciSocketMutex is taken when it installs or deletes the
// socket. User threads touch only the two FIFOs (which lock themselves) and the mode.
#pragma once

#include "CFifo.h"
#include "CPhysicalLayer.h"
#include "CThread.h"
#include "cppSocket.h"

class CUDPLayer : public CIPLayer, public CThread {
 public:
  CUDPLayer(const char* uri, const char* mode);

  VELKORERR Open() override;
  VELKORERR Close() override;
  // 0 with one datagram carrying a CIPAdditionalData, 2 on time-out.
  VELKORERR Read(CBuffer** out, unsigned timeoutMs) override;
  // Queues the datagram for the thread; 0 means queued, not sent.
  VELKORERR Write(CBuffer* buffer, unsigned timeoutMs) override;

 protected:
  ~CUDPLayer() override;

 public:
  VELKORERR Release() override;
  const char* GetMode() const { return ciszMode; }

 protected:
  VELKORERR taskbody(void* args) override;

 private:
  VELKORERR TryOpenSocket();
  void KillSocket();
  void DropSocket();
  CPPSOCKETERRCODE readTask(bool dontWait);
  VELKORERR writeTask(bool noWait);

  bool cibReadMode = false;
  bool cibWriteMode = false;
  char ciszMode[3];
  CFifo<CBuffer>* cpOutputFifo = nullptr;
  CFifo<CBuffer>* cpInputFifo = nullptr;
  CcppSocket* udpSocket = nullptr;
  CcppMutex ciSocketMutex;
  // A socket was dropped: pause before making the next one.
  bool cibPause = false;
  // Datagrams dropped on a full input FIFO since the last overflow line, and when that burst began:
  // one line per burst, not one per datagram.
  unsigned ciDroppedDatagrams = 0;
  uint32_t ciDropLineTick = 0;
  void ReportDroppedDatagrams();
};
