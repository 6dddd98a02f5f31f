/*
 * Moves datagrams between two queues and a UDP socket, with the socket work done on one thread.
 * taskbody makes a socket when there is none, then calls writeTask, readTask or both as the mode
 * asks; Read and Write work on the queues alone. A critical or major receive error or a failed
 * send leads to DropSocket, whose cibPause makes the next pass wait before TryOpenSocket tries
 * again. Datagrams still queued for output survive the change of socket; the one whose send failed
 * does not.
 */
#include "CUDPLayer.h"

#include <cstring>

#include "VelkorTime.h"
#include "WirrowInternal.h"

namespace {
constexpr unsigned kDatagramSize = 1500;
constexpr uint32_t kDropLineEveryMS = 1000;
}

CUDPLayer::CUDPLayer(const char* uri, const char* mode)
    : CIPLayer(uri), CThread("CUDPLayer Main"), ciSocketMutex("UDP:ciSocketMutex") {
  SetThreadArgs(this);
  if (cpURI && strcmp(cpURI->GetSchemeString(), "udp") != 0) VELKOR_ASSERT_FAILED("0");
  // ciszMode has room for two letters and the terminator, just enough for "rw". A null mode
  // becomes empty text, leaves both flags false and trips the assertion below.
  Velkor_CopyText(ciszMode, sizeof ciszMode, mode ? mode : "");
  cibReadMode = strchr(ciszMode, 'r') != nullptr;
  cibWriteMode = strchr(ciszMode, 'w') != nullptr;
  VELKOR_ASSERT_TEXT(cibReadMode || cibWriteMode, "ReadMode || WriteMode");
  cpInputFifo = new CFifo<CBuffer>(1000);
  cpOutputFifo = new CFifo<CBuffer>(200);
}

CUDPLayer::~CUDPLayer() {
  delete cpInputFifo;
  cpInputFifo = nullptr;
  delete cpOutputFifo;
  cpOutputFifo = nullptr;
  delete udpSocket;
  udpSocket = nullptr;
}

VELKORERR CUDPLayer::Open() { return TaskOpen(); }

VELKORERR CUDPLayer::Close() { return TaskClose(); }

VELKORERR CUDPLayer::Release() { return TaskRelease(); }

VELKORERR CUDPLayer::Read(CBuffer** out, unsigned timeoutMs) {
  VELKOR_ASSERT_TEXT(cibReadMode, "ReadMode");
  return cpInputFifo->Read(out, timeoutMs);
}

VELKORERR CUDPLayer::Write(CBuffer* buffer, unsigned timeoutMs) {
  VELKOR_ASSERT_TEXT(cibWriteMode, "WriteMode");
  // The FIFO deletes a buffer it refuses, so the caller must not touch it after this call. On
  // overflow the backlog goes too, up to 200 datagrams, and later writes start on an empty queue.
  VELKORERR lRes = cpOutputFifo->Write(buffer, timeoutMs);
  // A null buffer is refused by the FIFO itself; it says nothing about the queue being full.
  if (lRes != VELKORERR_Success && buffer) {
    LogSystem("UDP output overflow !");
    cpOutputFifo->Flush();
  }
  return lRes;
}

VELKORERR CUDPLayer::TryOpenSocket() {
  VELKOR_ASSERT_TEXT(udpSocket == nullptr, "udpSocket==NULL");
  CcppSocket* lSocket = new CcppSocket(2, INVALID_SOCKET);
  if (!lSocket->CreateSuccessful()) {
    delete lSocket;
    LogSystem("Alloc socket failed");
    return VELKORERR_Failure;
  }
  VELKORERR lRes;
  // The port would be cut to 16 bits further down (65568 becoming 32): refused here as TCP does.
  if (ciPort < 1 || ciPort > 65535 || cinLocalBindPort < 0 || cinLocalBindPort > 65535) {
    LogSystem("Invalid port");
    lRes = VELKORERR_Failure;
  } else {
    if (cibReadMode) lSocket->SetRCVBuf(32768);
    if (cibWriteMode) {
      // Both "w" and "rw" come here and get a socket connected to the one remote address; "r"
      // alone listens on ciPort and makes no use of cinLocalBindPort.
      lRes = lSocket->UDPConnect(ciszHost, ciPort, ciszNetInterface, cinLocalBindPort);
    } else {
      lRes = lSocket->UDPListen(ciszHost, ciPort, ciszNetInterface);
    }
  }
  if (lRes != VELKORERR_Success) {
    // On Linux an unbound datagram socket never fails a receive: it would stay deaf for good.
    // A failed set-up is a drop: pause, then make a new socket.
    delete lSocket;
    cibPause = true;
    return lRes;
  }
  ciSocketMutex.Obtain();
  udpSocket = lSocket;
  ciSocketMutex.Release();
  return lRes;
}

void CUDPLayer::KillSocket() {
  // The pointer is cleared under the lock but the socket is deleted after it, so the lock is not
  // held while the socket closes. With no socket the delete does nothing.
  CcppMutexLock lLock(ciSocketMutex);
  CcppSocket* lSocket = udpSocket;
  udpSocket = nullptr;
  lLock.Release();
  delete lSocket;
}

void CUDPLayer::DropSocket() {
  cibPause = true;
  KillSocket();
}

CPPSOCKETERRCODE CUDPLayer::readTask(bool dontWait) {
  char lArea[kDatagramSize];
  char lSender[16] = {0};
  int lSenderPort = 0;
  long lCount = 0;
  CPPSOCKETERRCODE lRes = udpSocket->Receive(lArea, sizeof lArea, &lCount, 1000, lSender, &lSenderPort, dontWait);
  if (lRes == CPPSOCKETERR_Critical || lRes == CPPSOCKETERR_Major || lRes == CPPSOCKETERR_Minor ||
      lRes == CPPSOCKETERR_Timeout)
    return lRes;
  if (lRes == CPPSOCKETERR_GrowBuffer) {
    LogSystem("UDP Receive growBuf unsupported");
    return lRes;
  }
  VELKOR_ASSERT_TEXT(lRes == CPPSOCKETERR_NoError, "liRes == CPPSOCKETERR_NoError");
  if (lCount < 0) lCount = 0;
  CBuffer* lData = new CBuffer(static_cast<unsigned>(lCount));
  if (lCount > 0) lData->Append(reinterpret_cast<unsigned char*>(lArea), static_cast<unsigned>(lCount), false, 0);
  lData->AddAdditionalData(new CIPAdditionalData(lSender, static_cast<unsigned short>(lSenderPort)));
  if (cpInputFifo->Write(lData, 0) != VELKORERR_Success) {
    // The first drop of a burst starts the clock. Drops at ticks 5000, 5400 and 6000 give one line
    // for 3 datagrams at 6000, then the count restarts at 0. The unsigned difference stays right
    // when the tick counter wraps.
    if (ciDroppedDatagrams++ == 0) ciDropLineTick = GetTickMS();
    // A burst that goes on is still reported about once a second.
    if (static_cast<uint32_t>(GetTickMS() - ciDropLineTick) >= kDropLineEveryMS) ReportDroppedDatagrams();
  } else {
    // A datagram that found room ends the burst, so a short one is reported before its second is
    // over.
    ReportDroppedDatagrams();
  }
  return CPPSOCKETERR_NoError;
}

void CUDPLayer::ReportDroppedDatagrams() {
  if (ciDroppedDatagrams == 0) return;
  LogSystem("UDP input overflow ! (%u datagrams dropped)", ciDroppedDatagrams);
  ciDroppedDatagrams = 0;
  ciDropLineTick = GetTickMS();
}

VELKORERR CUDPLayer::writeTask(bool noWait) {
  CBuffer* lBuffer = nullptr;
  unsigned lTimeout = noWait ? 0 : 1000;
  // Time-out means there was nothing to send and ends the drain loop in taskbody; Failure is kept
  // for a send that went wrong.
  if (cpOutputFifo->Read(&lBuffer, lTimeout) != VELKORERR_Success || !lBuffer) return VELKORERR_Timeout;
  long lSent = 0;
  CPPSOCKETERRCODE lRes = udpSocket->Send(reinterpret_cast<const char*>(lBuffer->GetBuffer()),
                                          lBuffer->GetUsefulLength(), &lSent, lTimeout);
  // An empty datagram is a datagram: a send of 0 bytes is a success.
  bool lOk = lRes == CPPSOCKETERR_NoError || (lBuffer->GetUsefulLength() == 0 && lSent == 0 &&
                                                lRes != CPPSOCKETERR_Critical && lRes != CPPSOCKETERR_Timeout);
  delete lBuffer;
  if (!lOk) {
    LogSystem("UDP Layer send fail");
    return VELKORERR_Failure;
  }
  return VELKORERR_Success;
}

VELKORERR CUDPLayer::taskbody(void*) {
  while (!TaskHasBeenClosed()) {
    if (!udpSocket) {
      if (cibPause) {
        ObtainTimeoutBlockingSemaphore(1000);
        cibPause = false;
        if (TaskHasBeenClosed()) break;
      }
      TryOpenSocket();
      if (!udpSocket) {
        // cibPause is still false when the socket object could not be created: that case sleeps
        // here, while a failed set-up waits at the top of the loop.
        if (!cibPause) wirrow::SleepMS(500);
        continue;
      }
    }
    if (cibReadMode && cibWriteMode) {
      VELKORERR lWrite;
      // Empties the output queue before a single receive. Neither call waits in this mode, so the
      // 10 ms sleep below keeps the loop from spinning.
      do {
        lWrite = writeTask(true);
      } while (lWrite == VELKORERR_Success);
      if (!TaskIsOpen()) break;
      CPPSOCKETERRCODE lRead = readTask(true);
      if (lRead == CPPSOCKETERR_Critical || lRead == CPPSOCKETERR_Major || lRead == CPPSOCKETERR_GrowBuffer ||
          lWrite == VELKORERR_Failure) {
        DropSocket();
      }
      wirrow::SleepMS(10);
    } else if (cibReadMode) {
      CPPSOCKETERRCODE lRead = readTask(false);
      if (lRead == CPPSOCKETERR_Critical || lRead == CPPSOCKETERR_Major || lRead == CPPSOCKETERR_GrowBuffer)
        DropSocket();
    } else if (cibWriteMode) {
      if (writeTask(false) == VELKORERR_Failure) DropSocket();
    } else {
      VELKOR_ASSERT_FAILED("0");
      wirrow::SleepMS(500);
    }
  }
  // Without this, drops counted since the last line would go unreported when the layer closes.
  ReportDroppedDatagrams();
  KillSocket();
  return VELKORERR_Success;
}
