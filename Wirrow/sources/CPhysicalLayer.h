// Base of every transport layer (a read/write interface over CBuffer built from a URI), the IP layer
// base that reads host, port, interface and bind port from that URI, and the side data that travels
// with buffers to name a sender, a target or a TCP connection event.
#pragma once

#include <cstdint>

#include "CBuffer.h"
#include "CRWInterface.h"
#include "CURI.h"
#include "VelkorLog.h"
#include "cppMutex.h"

extern "C" {
const char* Wirrow_GetVersion();
}

class CPhysicalLayer : public CRWInterface<CBuffer> {
 public:
  VELKORERR Open() override = 0;
  VELKORERR Close() override = 0;
  VELKORERR Read(CBuffer** out, unsigned timeoutMs) override = 0;
  VELKORERR Write(CBuffer* buffer, unsigned timeoutMs) override = 0;

 protected:
  explicit CPhysicalLayer(const char* uri);
  virtual ~CPhysicalLayer();

 public:
  // The only way to get rid of a layer: it deletes itself (at once or from its own thread).
  virtual VELKORERR Release() = 0;

  CPhysicalLayer(const CPhysicalLayer&) = delete;
  CPhysicalLayer& operator=(const CPhysicalLayer&) = delete;

 protected:
  CURI* cpURI = nullptr;
  CcppMutex ciOpenCloseMutex;
};

class CIPLayer : public CPhysicalLayer {
 public:
  explicit CIPLayer(const char* uri);

  int GetPort() const { return ciPort; }
  const char* GetHost() const { return ciszHost; }
  const char* GetNetInterface() const { return ciszNetInterface; }
  int GetLocalBindPort() const { return cinLocalBindPort; }

 protected:
  ~CIPLayer() override;

  int32_t ciPort = 0;
  char ciszHost[260];
  char ciszNetInterface[260];
  int32_t cinLocalBindPort = 0;
};

// Side data naming the peer of a buffer: the sender of a received one, the target of one written to
// a TCP server. The sender "!" (port 0) marks a buffer the layer made itself; the target "!" means
// every client.
class CIPAdditionalData : public CBufferAdditionalData {
 public:
  CIPAdditionalData(const char* aiszSenderString, unsigned short aiPort);
  CIPAdditionalData(const CIPAdditionalData& other);
  ~CIPAdditionalData() override;
  CBufferAdditionalData* clone() override;

  const char* GetSenderIPString() const { return _senderIPString; }
  unsigned short GetSenderPort() const { return _senderPort; }
  bool IsSenderBroadcast() const;

 private:
  char _senderIPString[16];
  unsigned short _senderPort;
};

enum TcpEvent {
  TcpEvent_Data = 0,
  TcpEvent_Connected = 1,
  TcpEvent_Disconnected = 2,
};

class CTCPAdditionalData : public CIPAdditionalData {
 public:
  CTCPAdditionalData(TcpEvent aiEvent, const char* aiszSenderString, unsigned short aiPort);
  CTCPAdditionalData(const CTCPAdditionalData& other);
  ~CTCPAdditionalData() override;
  CBufferAdditionalData* clone() override;

  TcpEvent GetTcpEvent() const { return ciEvent; }
  void SetTcpEvent(TcpEvent aiEvent) { ciEvent = aiEvent; }

 private:
  TcpEvent ciEvent;
};

class CDirectoryAdditionalData : public CBufferAdditionalData {
 public:
  enum DirectoryEvent {
    DirectoryEvent_Unknown = 0,
    DirectoryEvent_Added = 1,
    DirectoryEvent_Removed = 2,
    DirectoryEvent_Modified = 3,
    DirectoryEvent_RenamedOldName = 4,
    DirectoryEvent_RenamedNewName = 5,
  };
  CDirectoryAdditionalData(DirectoryEvent aiEvent, const char* aiszPath);
  CDirectoryAdditionalData(const CDirectoryAdditionalData& other);
  ~CDirectoryAdditionalData() override;
  CBufferAdditionalData* clone() override;

  DirectoryEvent GetDirectoryEvent() const { return ciEvent; }
  const char* GetPathName() const { return ciszPath; }

 private:
  DirectoryEvent ciEvent;
  char ciszPath[260];
};
