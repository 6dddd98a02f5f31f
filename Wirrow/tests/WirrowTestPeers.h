// Test support of the transport layer tests: a real network peer (a Python process driven line by
// line), waiting helpers and a guard that closes and releases a layer the way its users do.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "BufferBytes.h"
#include "CBuffer.h"
#include "CPhysicalLayer.h"
#include "CThread.h"
#include "TestProcess.h"

namespace wtest {

// One python3 process running tests/peer.py; Cmd sends a command line and returns its answer line
// split in words ("ok", ...). The process ends with the object.
class PyPeer {
 public:
  PyPeer();
  ~PyPeer();
  PyPeer(const PyPeer&) = delete;
  PyPeer& operator=(const PyPeer&) = delete;
  std::vector<std::string> Cmd(const std::string& line);

 private:
  vtest::ChildProcess cProcess;
  std::string cPending;
};

// Polls the condition every 10 ms for up to ms; true when it held.
bool WaitFor(const std::function<bool()>& condition, unsigned ms);

// Close, poll TaskIsRunning every 100 ms, Release: how every user ends a layer. Waits at most ms for
// the body to return; false when it did not (the layer is then released anyway).
template <class Layer>
bool CloseAndRelease(Layer* layer, unsigned ms = 15000) {
  if (!layer) return true;
  if (layer->TaskIsOpen()) layer->Close();
  bool stopped = WaitFor([&] { return !layer->TaskIsRunning(); }, ms);
  layer->Release();
  return stopped;
}

// Waits until no more CThread objects are alive than before (released layers delete themselves on
// their own thread, within about 500 ms).
bool WaitForLiveThreads(unsigned expected, unsigned ms = 5000);

std::string Hex(const unsigned char* bytes, unsigned length);
std::string Hex(const std::string& bytes);
std::string Pattern(unsigned count);  // bytes i % 251, as peer.py's "sendn"
CTCPAdditionalData* TcpDataOf(const CBuffer* buffer);
CIPAdditionalData* IpDataOf(const CBuffer* buffer);

// One Read of a datagram layer: its result, bytes and the sender it was tagged with (port -1: none).
struct Datagram {
  VELKORERR result = VELKORERR_Failure;
  std::string bytes;
  std::string sender;
  int port = -1;
};
Datagram ReadDatagram(CPhysicalLayer* layer, unsigned ms);

}  // namespace wtest
