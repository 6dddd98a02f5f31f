// IPv4 stream and datagram sockets with millisecond time-outs on every wait. Every wait is a loop of
// short poll slices on the one descriptor, so that another thread can abort a connect, accept or
// receive (TCPDisconnect). Error numbers are the classic Windows Sockets numbers (10035 would block,
// 10054 connection reset, 10060 timed out ...), translated from errno in one place.
//
// Threads: one thread may receive while another sends on the same object (the TCP layers do): every
// receive and send works without waiting whatever the descriptor's mode, and the state both touch
// (mode, last error, link broken) is atomic. Any thread may abort (TCPDisconnect, MarkLinkBroken);
// all other calls on one object are serialised by its users.
#pragma once

#include <atomic>
#include <cstdint>

#include "VelkorLog.h"

// Result of Receive, Send and TCPAccept.
class CPPSOCKETERRCODE {
 public:
  constexpr CPPSOCKETERRCODE(int aiCode = 0) : ciCode(aiCode) {}
  bool operator==(const CPPSOCKETERRCODE& aiOther) const { return ciCode == aiOther.ciCode; }
  bool operator!=(const CPPSOCKETERRCODE& aiOther) const { return ciCode != aiOther.ciCode; }
  int GetCode() const { return ciCode; }

 private:
  int32_t ciCode;
};

extern const CPPSOCKETERRCODE CPPSOCKETERR_NoError;    // 0
extern const CPPSOCKETERRCODE CPPSOCKETERR_Timeout;    // -1: nothing in time, or aborted: try again
extern const CPPSOCKETERRCODE CPPSOCKETERR_GrowBuffer; // -2: datagram larger than the buffer
extern const CPPSOCKETERRCODE CPPSOCKETERR_Minor;      // -3: never produced
extern const CPPSOCKETERRCODE CPPSOCKETERR_Major;      // -4: connection lost or failed: drop the socket
extern const CPPSOCKETERRCODE CPPSOCKETERR_Critical;   // -5: the descriptor is no socket any more

// The descriptor value meaning "none" (and, given to the constructor, "create one").
constexpr unsigned INVALID_SOCKET = 0xFFFFFFFFu;

// Socket error numbers kept by the class.
enum : int {
  VSOCKERR_EINTR = 10004,
  VSOCKERR_EBADF = 10009,
  VSOCKERR_EACCES = 10013,
  VSOCKERR_EFAULT = 10014,
  VSOCKERR_EINVAL = 10022,
  VSOCKERR_EMFILE = 10024,
  VSOCKERR_EWOULDBLOCK = 10035,
  VSOCKERR_EINPROGRESS = 10036,
  VSOCKERR_EALREADY = 10037,
  VSOCKERR_ENOTSOCK = 10038,
  VSOCKERR_EDESTADDRREQ = 10039,
  VSOCKERR_EMSGSIZE = 10040,
  VSOCKERR_EPROTOTYPE = 10041,
  VSOCKERR_ENOPROTOOPT = 10042,
  VSOCKERR_EPROTONOSUPPORT = 10043,
  VSOCKERR_ESOCKTNOSUPPORT = 10044,
  VSOCKERR_EOPNOTSUPP = 10045,
  VSOCKERR_EPFNOSUPPORT = 10046,
  VSOCKERR_EAFNOSUPPORT = 10047,
  VSOCKERR_EADDRINUSE = 10048,
  VSOCKERR_EADDRNOTAVAIL = 10049,
  VSOCKERR_ENETDOWN = 10050,
  VSOCKERR_ENETUNREACH = 10051,
  VSOCKERR_ENETRESET = 10052,
  VSOCKERR_ECONNABORTED = 10053,
  VSOCKERR_ECONNRESET = 10054,
  VSOCKERR_ENOBUFS = 10055,
  VSOCKERR_EISCONN = 10056,
  VSOCKERR_ENOTCONN = 10057,
  VSOCKERR_ESHUTDOWN = 10058,
  VSOCKERR_ETIMEDOUT = 10060,
  VSOCKERR_ECONNREFUSED = 10061,
  VSOCKERR_EHOSTDOWN = 10064,
  VSOCKERR_EHOSTUNREACH = 10065,
};

// The socket error number for an errno value (unknown values are kept as they are).
extern "C" int VelkorSocketErrorFromErrno(int aiErrno);

class CcppSocket {
 public:
  // aiType 1 stream (TCP), 2 datagram (UDP); INVALID_SOCKET creates a new descriptor, any other
  // descriptor is wrapped (an accepted connection).
  CcppSocket(int aiType, unsigned aiDescriptor);

 private:
  virtual void Kill();
  virtual int Receive_ManageWaitOrNot(char* aiBuffer, long aiSize, unsigned aiTimeOutMS, bool aibDontWait,
                                      void* aiAddress, int* aiError);
  virtual int Receive_ManageWait(char* aiBuffer, long aiSize, unsigned aiTimeOutMS, void* aiAddress, int* aiError);
  virtual long Send_ManageChunkTransfer(const char* aiData, long aiSize, unsigned aiTimeOutMS, int* aiError);
  virtual long Send_ManageWaitOrNot(const char* aiData, long aiSize, unsigned aiTimeOutMS, int* aiError);
  virtual long Send_ManageWait(const char* aiData, long aiSize, unsigned aiTimeOutMS, int* aiError);

 public:
  virtual VELKORERR EnablePortReuse();

 protected:
  // One receive with flags 0 into an IPv4 address (sockaddr_in); its count or -1 (errno set).
  virtual long InternalRecvFrom(char* aiBuffer, long aiSize, void* aiAddress);

 public:
  virtual ~CcppSocket();
  virtual void SetBlocking(bool aibBlocking);
  virtual VELKORERR TCPConnect(const char* aiszIP, int aiPort, unsigned ainTimeOutMS);
  virtual VELKORERR TCPDisconnect();
  virtual CPPSOCKETERRCODE TCPAccept(unsigned aiTimeOutMS, CcppSocket** aiNewSocket);
  virtual VELKORERR TCPListen(const char* aiszIP, int aiPort);
  virtual VELKORERR UDPConnect(const char* aiszIP, int aiPort, const char* LocalInterface, int aiBindPort);
  virtual VELKORERR UDPListen(const char* aiszIP, int aiPort, const char* LocalIPForMulticast);
  virtual VELKORERR SetRCVBuf(unsigned aiBytes);
  virtual VELKORERR SetReceiveTimeout(int aiMS);
  virtual VELKORERR SetSNDBuf(unsigned aiBytes);
  virtual VELKORERR SetSendTimeout(int aiMS);
  virtual VELKORERR SetTTL(unsigned aiTTL);
  // aiszSenderIP needs room for 16 characters; both sender outputs may be null.
  virtual CPPSOCKETERRCODE Receive(char* aiBuffer, long aiSize, long* aiReceived, unsigned aiTimeOutMS,
                                   char* aiszSenderIP = nullptr, int* aiSenderPort = nullptr,
                                   bool aibDontWait = false);
  virtual CPPSOCKETERRCODE Send(const char* aiData, long aiSize, long* aiSent, unsigned aiTimeOutMS,
                                int aiUnused = 0);
  virtual const char* GetLocalIPAddressString();
  virtual int GetLocalPort();
  virtual VELKORERR GetRemoteIPAddressString(char* aiszOut);
  virtual VELKORERR GetRemotePort(unsigned short* aiOut);

  bool CreateSuccessful() const { return cibCreateSuccessful; }
  int GetLastError() const { return ciLastError.load(); }
  // The connection is known to be broken (a send failed or timed out, part of a stream may be lost):
  // closing it then resets it at once instead of lingering for unsent data. Any thread may call it.
  void MarkLinkBroken() { cibLinkBroken.store(true); }
  bool IsLinkBroken() const { return cibLinkBroken.load(); }
  bool IsTCPConnectAborted() const { return cibTCPConnectAborted.load(); }

  CcppSocket(const CcppSocket&) = delete;
  CcppSocket& operator=(const CcppSocket&) = delete;

 private:
  void SetLinger(bool aibOn, int aiSeconds);
  VELKORERR BIND(const char* aiszIP, int aiPort);
  static int GetSocketErrno();
  static void SetSocketErrno(int aiError);
  // The sliced wait; see the .cpp.
  template <class Operation>
  long SlicedWait(bool aibForWrite, unsigned aiTimeOutMS, unsigned aiSliceMS, bool aibCheckAbort,
                  const char* aiszConsoleName, int* aiError, Operation aiOperation);
  void ForgetDescriptor();
  // getsockname (aibPeer false) or getpeername into an IPv4 address (sockaddr_in): 0 or the error.
  int QueryAddress(bool aibPeer, void* aoAddress);
  bool IsStream() const { return ciSocketType == 1; }

 protected:
  static VELKORERR EnablePortReuse(unsigned aiDescriptor);

  unsigned ciSocket;
  int ciSocketType;
  bool cibCreateSuccessful;
  bool cibHasDoneBIND;
  std::atomic<bool> cibTCPConnectAborted;
  char ciszLocalIP[16];
  // One thread may receive while another sends on the same object (the transport layers do): the mode
  // and the last error are the state both touch.
  std::atomic<int> ciLastError;
  bool cibIsServerSide;
  char ciszListenIP[16];
  int ciListenPort;
  std::atomic<bool> cibBlocking;
  char ciszSendToIP[16];
  int ciSendToPort;

 private:
  // A datagram socket asked to listen on a local unicast address is bound to the any-address, so that
  // it also gets the broadcasts arriving on that interface; datagrams that reached another interface
  // or another local address are dropped on receipt (0 when not filtering).
  unsigned ciFilterInterfaceIndex;
  uint32_t ciFilterAddress;    // network order
  uint32_t ciFilterBroadcast;  // the interface's directed broadcast address, network order
  // Threads inside a connect, accept, receive or send of this object: the destructor waits for them
  // to leave before closing the descriptor and freeing the object.
  std::atomic<int> ciThreadsInside;
  std::atomic<bool> cibLinkBroken;
  // The descriptor's mode as last set: 1 blocking, 0 non-blocking, -1 not known.
  std::atomic<int> ciDescriptorMode;
  friend class CcppSocketInsideGuard;
};
