// A TCP server (tcp://local-address:port?netinterface=local-address): listens, accepts connections
// and keeps one client object, with a thread of its own, per connection. Everything the clients send
// and their connection events arrive in one input FIFO, each buffer tagged with the client's address
// and port; a write names its client the same way, or "!" for every client.
//
// Threads and locks: the server's thread ("CTCPServerLayer Main") owns cpListenSocket and accepts,
// cleans up and closes clients; each client's thread ("TCPServerLayerClientThread") receives on its
// tcpSocket without lock and is the only one to delete it; user threads call Read (the input queue
// only) and Write. ciClientListMutex guards cpClientList, the choice of a client object for a new
// connection and the opening and closing of clients. A client's ciSocketNewDelMutex guards its
// tcpSocket pointer (sends hold it; the pointer is taken out under it and the socket deleted after it
// is released) and ciOpenState. Order: ciClientListMutex before a client's ciSocketNewDelMutex; no
// send runs under ciClientListMutex (writers pin their targets through ciWriters instead). The
// atomics (ciWriters, cibLinkBroken, cibDisconnectQueued, cibEventPlaceHeld) are read by any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "CPhysicalLayer.h"
#include "CThread.h"
#include "cppSocket.h"
#include "WirrowInternal.h"
#include "mylist.h"

class CTCPServerLayer;

class CTCPServerLayer_Client : public CThread {
 public:
  explicit CTCPServerLayer_Client(CTCPServerLayer* owner);

 protected:
  ~CTCPServerLayer_Client() override;
  VELKORERR taskbody(void* args) override;
  virtual void Reset();

 public:
  virtual VELKORERR Open();
  virtual VELKORERR Close();
  virtual VELKORERR Release();
  virtual bool IsOpen();
  virtual bool IsActive();
  // Sends at once; 0 when every byte was sent, 1 otherwise or without connection. Deletes the buffer.
  virtual VELKORERR Write(CBuffer* buffer, unsigned timeoutMs);

  bool IsSender(const char* ip, int port);
  const char* GetIP() { return ciszIP; }
  int GetPort() { return ciPort; }
  void SetSender(const char* ip, int port);
  void SetSocket(CcppSocket* socket, bool force);

 private:
  friend class CTCPServerLayer;
  // A client closed before its body ever ran still holds its connection: closes it (inactive only).
  void DropUnstartedSocket();
  // Still counts under the cap of simultaneous clients: running or pinned, and not yet ending on
  // its own (a client whose Disconnected event is queued is on its way out).
  bool CountsAsClient();
  // Gives back the queue place of the Disconnected event when it was not used.
  void GiveBackEventPlace();

  char ciszIP[16];
  int ciPort = 0;
  int ciOpenState = 0;
  CcppSocket* tcpSocket = nullptr;
  CTCPServerLayer* cpOwner;
  CcppMutex ciSocketNewDelMutex;
  uint32_t ciLastActivityTick = 0;
  // Writers working on this client outside the list mutex: it is neither released nor cleaned up
  // while there is one.
  std::atomic<int> ciWriters{0};
  // A send failed or timed out: the stream is cut, the body ends the connection.
  std::atomic<bool> cibLinkBroken{false};
  // The Disconnected event of the current connection is queued.
  std::atomic<bool> cibDisconnectQueued{false};
  // The input queue holds a place for the current connection's Disconnected event.
  std::atomic<bool> cibEventPlaceHeld{false};
};

// Client objects delete themselves on their own thread: a list that deletes one releases it.
template <>
inline void VelkorListDeleteElement<CTCPServerLayer_Client>(CTCPServerLayer_Client* element) {
  element->Release();
}

class CTCPServerLayer : public CIPLayer, public CThread {
 public:
  // Connections beyond this many at once are closed as soon as they are accepted.
  static constexpr unsigned kMaxClients = 16;

  explicit CTCPServerLayer(const char* uri);

  VELKORERR Open() override;
  VELKORERR Close() override;
  VELKORERR Read(CBuffer** out, unsigned timeoutMs) override;
  // Routes the buffer by its CTCPAdditionalData; the layer owns the buffer from the call on.
  VELKORERR Write(CBuffer* buffer, unsigned timeoutMs) override;

 protected:
  ~CTCPServerLayer() override;

 public:
  VELKORERR Release() override;
  // While the reader leaves the input queue full, the clients stop receiving (the peers are held
  // back); only a queue full for this long (default 30 s) costs a connection.
  void SetInputStallTimeoutMS(unsigned aiMS) { ciInputStallTimeoutMS.store(aiMS); }

 private:
  virtual void CleanupOldClients();

 protected:
  VELKORERR taskbody(void* args) override;

 private:
  friend class CTCPServerLayer_Client;

  VELKORERR TryOpenServerSocket();
  VELKORERR AcceptNewClients();
  void KillServerSocket();
  void Thread_KillAllClients(bool release);

  CcppSocket* cpListenSocket = nullptr;
  wirrow::CTcpInputQueue* cpInputFifo = nullptr;
  std::atomic<unsigned> ciInputStallTimeoutMS{wirrow::kDefaultInputStallTimeoutMS};
  mylist<CTCPServerLayer_Client>* cpClientList = nullptr;
  CcppMutex ciClientListMutex;
  uint32_t ciLastCleanupTick = 0;
};
