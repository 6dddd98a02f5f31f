// Helpers shared by the layers of this library; not part of its interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "CBuffer.h"
#include "CFifo.h"
#include "CPhysicalLayer.h"
#include "VelkorString.h"
#include "cppSocket.h"

namespace wirrow {

// Longest wait of a TCP send whose caller passed 0: a peer that stops reading must not hold the
// caller (and the layer's Close) for ever.
constexpr unsigned kDefaultSendTimeoutMS = 4000;

void SleepMS(unsigned ms);
// The first side data of that kind a buffer carries, or null.
CTCPAdditionalData* FindTCPAdditionalData(const CBuffer* buffer);
// atoi's reading of a decimal text (blanks, sign, digits up to the first other character), saturated
// to the int range instead of overflowing.
int32_t ParseDecimal(const char* text);

// Longest time a TCP layer waits for room in its input queue before it gives the connection up.
constexpr unsigned kDefaultInputStallTimeoutMS = 30000;

// The input queue of a TCP layer. Data and connection events have places of their own: data waits for
// room (the receiving thread then stops reading, and the kernel's flow control holds the peer back),
// and a connection reserves the places of both its events before it is announced, so that neither
// its Connected nor its Disconnected event is ever refused. Any thread may use it.
class CTcpInputQueue {
 public:
  CTcpInputQueue(unsigned aiDataPlaces, unsigned aiConnections);
  CTcpInputQueue(const CTcpInputQueue&) = delete;
  CTcpInputQueue& operator=(const CTcpInputQueue&) = delete;

  // The two event places of a new connection; false when every place is taken (nothing reserved).
  bool ReserveConnection();
  // Gives back a reserved event place that will not be used (a connection never announced gives
  // back both, one closed locally without event gives back its Disconnected place).
  void CancelEvent();
  // Queues an event whose place was reserved.
  void PutEvent(TcpEvent aiEvent, const char* aiszIP, unsigned short aiPort, unsigned aiAllocated);
  // Queues data, waiting for a data place in slices while stop() is false, for at most aiStallMS.
  // 0 queued; 2 no room in time; 1 stop() became true. Not 0: the buffer is deleted.
  VELKORERR PutData(CBuffer* aiData, unsigned aiStallMS, const std::function<bool()>& stop);
  VELKORERR Read(CBuffer** aoBuffer, unsigned aiTimeoutMs);
  void Flush();
  unsigned Count() { return cFifo.Count(); }
  // Released once after each buffer queued (data or event); null for none.
  void SetReadSignal(IcppSemaphore* aiSignal) { cpReadSignal.store(aiSignal); }

 private:
  void Signal();

  CFifo<CBuffer> cFifo;
  std::atomic<IcppSemaphore*> cpReadSignal{nullptr};
  CcppSemaphore cDataPlaces;
  CcppSemaphore cEventPlaces;
};

// The two ends of a TCP connection (client layer, server's client thread) move bytes the same way.
// SendOnStream sends the whole buffer (an empty one is sent as nothing) and fails at once on a link
// already broken; on a failed or partial send part of the bytes may be gone and the stream cannot be
// resumed: the link is marked broken (linkBroken, and the socket, which then closes without
// lingering) for the connection's thread to end it.
VELKORERR SendOnStream(CcppSocket* socket, const CBuffer& buffer, unsigned timeoutMs, std::atomic<bool>& linkBroken);

enum class ReceiveOutcome { Nothing, Queued, Lost, Stalled };
// One receive of up to a frame's worth of bytes into the input queue, tagged TcpEvent_Data with ip and
// port when ip is not null. Waits for room while the link holds and stop() is false. Lost: the socket
// failed or the link broke; Stalled: the queue stayed full for stallMS (the bytes are lost, the
// connection must go); Nothing also when stop() ended the wait for room.
ReceiveOutcome ReceiveIntoQueue(CcppSocket* socket, unsigned timeoutMs, CTcpInputQueue* queue, const char* ip, int port,
                                const std::atomic<bool>& linkBroken, unsigned stallMS,
                                const std::function<bool()>& stop);

}  // namespace wirrow
