// A TCP server (tcp://local-address:port?netinterface=local-address): listens, accepts connections
// and keeps one client object, with a thread of its own, per connection. Everything the clients send
// and their connection events arrive in one input FIFO, each buffer tagged with the client's address
// and port; a write names its client the same way, or "!" for every client.
#pragma once

#include <atomic>
#include <cstdint>

#include "CFifo.h"
#include "CPhysicalLayer.h"
#include "CThread.h"
#include "cppSocket.h"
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
  CFifo<CBuffer>* cpInputFifo = nullptr;
  mylist<CTCPServerLayer_Client>* cpClientList = nullptr;
  CcppMutex ciClientListMutex;
  uint32_t ciLastCleanupTick = 0;
};
