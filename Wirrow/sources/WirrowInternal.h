// Helpers shared by the layers of this library; not part of its interface.
#pragma once

#include <atomic>
#include <cstdint>

#include "CBuffer.h"
#include "CFifo.h"
#include "CPhysicalLayer.h"
#include "cppSocket.h"

namespace wirrow {

// Longest wait of a TCP send whose caller passed 0: a peer that stops reading must not hold the
// caller (and the layer's Close) for ever.
constexpr unsigned kDefaultSendTimeoutMS = 4000;

void SleepMS(unsigned ms);
// The first side data of that kind a buffer carries, or null.
CTCPAdditionalData* FindTCPAdditionalData(const CBuffer* buffer);
// Copies at most size-1 characters and always terminates.
void CopyText(char* out, unsigned size, const char* text);
// atoi's reading of a decimal text (blanks, sign, digits up to the first other character), saturated
// to the int range instead of overflowing.
int32_t ParseDecimal(const char* text);

// The two ends of a TCP connection (client layer, server's client thread) move bytes the same way.
// SendOnStream sends the whole buffer (an empty one is sent as nothing); on a failed or partial send
// part of the bytes may be gone, the stream cannot be resumed: linkBroken is set for the connection's
// thread to end it.
VELKORERR SendOnStream(CcppSocket* socket, const CBuffer& buffer, unsigned timeoutMs, std::atomic<bool>& linkBroken);
// One receive of up to a frame's worth of bytes into the input FIFO, tagged TcpEvent_Data with ip and
// port when ip is not null. True when the connection must be dropped: the socket failed, the link
// broke, or the FIFO was full (the reader would join the bytes on both sides of the hole into one
// wrong frame).
bool ReceiveIntoFifo(CcppSocket* socket, unsigned timeoutMs, CFifo<CBuffer>* fifo, const char* ip, int port,
                     const std::atomic<bool>& linkBroken);

}  // namespace wirrow
