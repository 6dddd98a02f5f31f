/*
 * Carries TCP bytes and connection events between a socket and one bounded queue. ReceiveIntoQueue
 * reads a block and hands it to PutData, which waits while the reader is behind; SendOnStream
 * writes straight to the socket. Two semaphores count the data places and the event places inside
 * the one FIFO, so Read must give each place back to the right one. The linkBroken flag lets a
 * failed send also end the receiving side of its connection.
 */
#include "VelkorTime.h"
#include "WirrowInternal.h"

namespace {
constexpr unsigned kReceiveSize = 1500;
// How often a thread waiting for room in the input queue looks whether it must stop.
constexpr unsigned kRoomSliceMS = 50;
}  // namespace

namespace wirrow {

// Sized so that whoever holds a place finds a free slot: 100 data places and 8 connections make a
// FIFO of 116, 16 of them for events.
CTcpInputQueue::CTcpInputQueue(unsigned aiDataPlaces, unsigned aiConnections)
    : cFifo(aiDataPlaces + 2 * aiConnections),
      cDataPlaces("CTcpInputQueue::cDataPlaces", aiDataPlaces, aiDataPlaces),
      cEventPlaces("CTcpInputQueue::cEventPlaces", 2 * aiConnections, 2 * aiConnections) {}

bool CTcpInputQueue::ReserveConnection() {
  if (cEventPlaces.SemObtain(0) != VELKORERR_Success) return false;
  // With one place left the first obtain succeeds and this one fails; the first is then given
  // back, so a refusal changes nothing.
  if (cEventPlaces.SemObtain(0) != VELKORERR_Success) {
    cEventPlaces.SemRelease();
    return false;
  }
  return true;
}

void CTcpInputQueue::CancelEvent() { cEventPlaces.SemRelease(); }

void CTcpInputQueue::PutEvent(TcpEvent aiEvent, const char* aiszIP, unsigned short aiPort, unsigned aiAllocated) {
  // No bytes are appended, whatever aiAllocated is: the zero length is how Read tells an event
  // from data.
  CBuffer* lEvent = new CBuffer(aiAllocated);
  lEvent->AddAdditionalData(new CTCPAdditionalData(aiEvent, aiszIP, aiPort));
  // The FIFO holds every data and event place: a reserved place is always free in it.
  if (cFifo.Write(lEvent, 0) != VELKORERR_Success) {
    VELKOR_ASSERT_FAILED("reserved event place");
    return;
  }
  Signal();
}

void CTcpInputQueue::Signal() {
  if (IcppSemaphore* lSignal = cpReadSignal.load()) lSignal->SemRelease();
}

VELKORERR CTcpInputQueue::PutData(CBuffer* aiData, unsigned aiStallMS, const std::function<bool()>& stop) {
  uint32_t lStart = GetTickMS();
  for (;;) {
    // Room is tried before stop() and the time limit, so even an aiStallMS of 0 waits one slice.
    // With 120 the wait ends after the third slice, at about 150 ms.
    if (cDataPlaces.SemObtain(kRoomSliceMS) == VELKORERR_Success) break;
    if (stop()) {
      delete aiData;
      return VELKORERR_Failure;
    }
    if (static_cast<uint32_t>(GetTickMS() - lStart) >= aiStallMS) {
      delete aiData;
      return VELKORERR_Timeout;
    }
  }
  if (cFifo.Write(aiData, 0) != VELKORERR_Success) {
    VELKOR_ASSERT_FAILED("data place");
    cDataPlaces.SemRelease();
    return VELKORERR_Failure;
  }
  Signal();
  return VELKORERR_Success;
}

VELKORERR CTcpInputQueue::Read(CBuffer** aoBuffer, unsigned aiTimeoutMs) {
  CBuffer* lBuffer = nullptr;
  VELKORERR lRes = cFifo.Read(&lBuffer, aiTimeoutMs);
  if (lRes == VELKORERR_Success && lBuffer) {
    // Data always carries bytes, events never do.
    if (lBuffer->GetUsefulLength() > 0) {
      cDataPlaces.SemRelease();
    } else {
      cEventPlaces.SemRelease();
    }
  }
  if (aoBuffer) {
    *aoBuffer = lBuffer;
  } else {
    delete lBuffer;
  }
  return lRes;
}

// Goes through Read rather than emptying cFifo directly, so that the place of each buffer is given
// back.
void CTcpInputQueue::Flush() {
  CBuffer* lBuffer = nullptr;
  while (Read(&lBuffer, 0) == VELKORERR_Success) delete lBuffer;
}

VELKORERR SendOnStream(CcppSocket* socket, const CBuffer& buffer, unsigned timeoutMs, std::atomic<bool>& linkBroken) {
  if (linkBroken.load()) return VELKORERR_Failure;
  // Nothing to send is no failure of the link.
  if (buffer.GetUsefulLength() == 0) return VELKORERR_Success;
  long lSent = 0;
  CPPSOCKETERRCODE lRes = socket->Send(reinterpret_cast<const char*>(buffer.GetBuffer()), buffer.GetUsefulLength(),
                                       &lSent, timeoutMs ? timeoutMs : kDefaultSendTimeoutMS);
  // 600 bytes sent out of 1000 count as a failure even without an error: the peer would take the
  // start of the next buffer for the missing 400.
  if (lRes == CPPSOCKETERR_NoError && lSent == static_cast<long>(buffer.GetUsefulLength())) return VELKORERR_Success;
  socket->MarkLinkBroken();
  linkBroken.store(true);
  return VELKORERR_Failure;
}

ReceiveOutcome ReceiveIntoQueue(CcppSocket* socket, unsigned timeoutMs, CTcpInputQueue* queue, const char* ip, int port,
                                const std::atomic<bool>& linkBroken, unsigned stallMS,
                                const std::function<bool()>& stop) {
  if (linkBroken.load()) return ReceiveOutcome::Lost;
  char lArea[kReceiveSize];
  long lCount = 0;
  CPPSOCKETERRCODE lRes = socket->Receive(lArea, sizeof lArea, &lCount, timeoutMs, nullptr, nullptr, false);
  if (lRes == CPPSOCKETERR_NoError && lCount > 0) {
    CBuffer* lData = new CBuffer(static_cast<unsigned>(lCount));
    lData->Append(reinterpret_cast<unsigned char*>(lArea), static_cast<unsigned>(lCount), false, 0);
    if (ip) lData->AddAdditionalData(new CTCPAdditionalData(TcpEvent_Data, ip, static_cast<unsigned short>(port)));
    VELKORERR lQueued = queue->PutData(lData, stallMS, [&] { return linkBroken.load() || stop(); });
    if (lQueued == VELKORERR_Timeout) {
      LogSystem("TCP input overflow !");
      socket->MarkLinkBroken();
      return ReceiveOutcome::Stalled;
    }
    if (lQueued != VELKORERR_Success) return linkBroken.load() ? ReceiveOutcome::Lost : ReceiveOutcome::Nothing;
    return ReceiveOutcome::Queued;
  }
  if (lRes == CPPSOCKETERR_Major || lRes == CPPSOCKETERR_Critical) return ReceiveOutcome::Lost;
  // A time-out or a minor error leaves the connection up, unless a failed send on another thread
  // has broken the link meanwhile.
  return linkBroken.load() ? ReceiveOutcome::Lost : ReceiveOutcome::Nothing;
}

}  // namespace wirrow
