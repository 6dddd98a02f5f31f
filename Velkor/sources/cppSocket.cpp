// BSD sockets (close-on-exec), poll on the one descriptor for every wait slice, EINTR retried, sends
// without SIGPIPE. Each I/O operation switches the descriptor to non-blocking for its own duration.
#include "cppSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "CNetwork.h"
#include "CThread.h"
#include "VelkorTime.h"

// Results of the accept, receive and send calls. GrowBuffer means that a datagram was larger than
// the buffer, and Critical that the descriptor is no longer a socket and has been forgotten; the
// underlying error number stays in ciLastError.
const CPPSOCKETERRCODE CPPSOCKETERR_NoError(0);
const CPPSOCKETERRCODE CPPSOCKETERR_Timeout(-1);
const CPPSOCKETERRCODE CPPSOCKETERR_GrowBuffer(-2);
const CPPSOCKETERRCODE CPPSOCKETERR_Minor(-3);
const CPPSOCKETERRCODE CPPSOCKETERR_Major(-4);
const CPPSOCKETERRCODE CPPSOCKETERR_Critical(-5);

namespace {

// The table is searched in both directions and the first match wins, so the order of rows that
// share a socket error matters: VSOCKERR_ECONNRESET turns back into ECONNRESET and not EPIPE
// because that row comes first.
struct ErrnoPair {
  int mErrno;
  int mSocketError;
};

// EPIPE is what Linux says where Windows says the connection was reset: the peer is gone.
const ErrnoPair kErrnoTable[] = {
    {EINTR, VSOCKERR_EINTR},
    {EBADF, VSOCKERR_ENOTSOCK},
    {EACCES, VSOCKERR_EACCES},
    {EPERM, VSOCKERR_EACCES},
    {EFAULT, VSOCKERR_EFAULT},
    {EINVAL, VSOCKERR_EINVAL},
    {EMFILE, VSOCKERR_EMFILE},
    {ENFILE, VSOCKERR_EMFILE},
    {EAGAIN, VSOCKERR_EWOULDBLOCK},
    {EINPROGRESS, VSOCKERR_EINPROGRESS},
    {EALREADY, VSOCKERR_EALREADY},
    {ENOTSOCK, VSOCKERR_ENOTSOCK},
    {EDESTADDRREQ, VSOCKERR_EDESTADDRREQ},
    {EMSGSIZE, VSOCKERR_EMSGSIZE},
    {EPROTOTYPE, VSOCKERR_EPROTOTYPE},
    {ENOPROTOOPT, VSOCKERR_ENOPROTOOPT},
    {EPROTONOSUPPORT, VSOCKERR_EPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, VSOCKERR_ESOCKTNOSUPPORT},
    {EOPNOTSUPP, VSOCKERR_EOPNOTSUPP},
    {EPFNOSUPPORT, VSOCKERR_EPFNOSUPPORT},
    {EAFNOSUPPORT, VSOCKERR_EAFNOSUPPORT},
    {EADDRINUSE, VSOCKERR_EADDRINUSE},
    {EADDRNOTAVAIL, VSOCKERR_EADDRNOTAVAIL},
    {ENODEV, VSOCKERR_EADDRNOTAVAIL},  // a multicast interface address that no interface has
    {ENETDOWN, VSOCKERR_ENETDOWN},
    {ENETUNREACH, VSOCKERR_ENETUNREACH},
    {ENETRESET, VSOCKERR_ENETRESET},
    {ECONNABORTED, VSOCKERR_ECONNABORTED},
    {ECONNRESET, VSOCKERR_ECONNRESET},
    {EPIPE, VSOCKERR_ECONNRESET},
    {ENOBUFS, VSOCKERR_ENOBUFS},
    {ENOMEM, VSOCKERR_ENOBUFS},
    {EISCONN, VSOCKERR_EISCONN},
    {ENOTCONN, VSOCKERR_ENOTCONN},
    {ESHUTDOWN, VSOCKERR_ESHUTDOWN},
    {ETIMEDOUT, VSOCKERR_ETIMEDOUT},
    {ECONNREFUSED, VSOCKERR_ECONNREFUSED},
    {EHOSTDOWN, VSOCKERR_EHOSTDOWN},
    {EHOSTUNREACH, VSOCKERR_EHOSTUNREACH},
};

// Runs a system call again as long as a signal interrupts it.
template <class Call>
auto RetryOnEINTR(Call aCall) -> decltype(aCall()) {
  for (;;) {
    auto r = aCall();
    // errno is tested directly after the call, before anything else can change it.
    if (!(r < 0 && errno == EINTR)) return r;
  }
}

// A non-blocking connect reports that it has started with EINPROGRESS, the other calls report that
// they would wait with EAGAIN; both mean "wait and look again".
bool IsWouldBlock(int aError) { return aError == VSOCKERR_EWOULDBLOCK || aError == VSOCKERR_EINPROGRESS; }

int Fd(unsigned aDescriptor) { return static_cast<int>(aDescriptor); }

bool MakeAddress(const char* aIP, int aPort, sockaddr_in* aOut) {
  memset(aOut, 0, sizeof *aOut);
  aOut->sin_family = AF_INET;
  aOut->sin_port = htons(static_cast<uint16_t>(aPort));
  uint8_t lBytes[4];
  if (!CNetwork::IPV4StringToBytes(aIP, lBytes)) return false;
  memcpy(&aOut->sin_addr, lBytes, 4);
  return true;
}

// The canonical dotted form of an address text that passed the lenient parse: never more than 15
// characters, so it always fits the class's 16-character fields.
void CanonicalIP(const char* aIP, char* aOut) {
  uint8_t lBytes[4] = {0, 0, 0, 0};
  CNetwork::IPV4StringToBytes(aIP, lBytes);
  CNetwork::BytesToIPV4String(lBytes, aOut);
}

void AddressText(const sockaddr_in& aAddress, char* aOut) {
  CNetwork::BytesToIPV4String(reinterpret_cast<const uint8_t*>(&aAddress.sin_addr), aOut);
}

}  // namespace

extern "C" int VelkorSocketErrorFromErrno(int aiErrno) {
  for (const ErrnoPair& p : kErrnoTable) {
    if (p.mErrno == aiErrno) return p.mSocketError;
  }
  // An errno without a row is passed on unchanged, so the caller still sees a number other than 0.
  return aiErrno;
}

// Counts a thread inside an operation; leaving is its last touch of the object.
class CcppSocketInsideGuard {
 public:
  // A count and not a flag, since one thread may receive while another sends on the same object.
  // The destructor waits for it to reach 0.
  explicit CcppSocketInsideGuard(CcppSocket* aSocket) : cpSocket(aSocket) { cpSocket->ciThreadsInside.fetch_add(1); }
  ~CcppSocketInsideGuard() { cpSocket->ciThreadsInside.fetch_sub(1); }
  CcppSocketInsideGuard(const CcppSocketInsideGuard&) = delete;
  CcppSocketInsideGuard& operator=(const CcppSocketInsideGuard&) = delete;

 private:
  CcppSocket* cpSocket;
};

// Must be called directly after the failed system call, as logging or another call may change
// errno.
int CcppSocket::GetSocketErrno() { return VelkorSocketErrorFromErrno(errno); }

void CcppSocket::SetSocketErrno(int aiError) {
  for (const ErrnoPair& p : kErrnoTable) {
    if (p.mSocketError == aiError) {
      errno = p.mErrno;
      return;
    }
  }
  errno = aiError;
}

CcppSocket::CcppSocket(int aiType, unsigned aiDescriptor)
    : ciSocket(aiDescriptor),
      ciSocketType(aiType),
      cibCreateSuccessful(false),
      cibHasDoneBIND(false),
      cibTCPConnectAborted(false),
      ciszLocalIP{},
      ciLastError(0),
      cibIsServerSide(false),
      ciszListenIP{},
      ciListenPort(0),
      cibBlocking(false),
      ciszSendToIP{},
      ciSendToPort(0),
      ciFilterInterfaceIndex(0),
      ciFilterAddress(0),
      ciFilterBroadcast(0),
      ciThreadsInside(0),
      cibLinkBroken(false),
      ciDescriptorMode(-1) {
  // With INVALID_SOCKET a new descriptor is opened; any other value is taken over as an accepted
  // connection, owned by this object from now on and marked as server side, which gives it the
  // longer linger time in Kill.
  if (aiDescriptor == INVALID_SOCKET) {
    // Type 1 is a stream and 2 a datagram socket; other values go to the system as they are.
    int lKind = aiType == 1 ? SOCK_STREAM : (aiType == 2 ? SOCK_DGRAM : aiType);
    int fd = socket(AF_INET, lKind | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      ciLastError = GetSocketErrno();
      LogSystem("Alloc socket failed");
      cibCreateSuccessful = false;
    } else {
      ciSocket = static_cast<unsigned>(fd);
      cibCreateSuccessful = true;
    }
  } else {
    cibCreateSuccessful = true;
    cibIsServerSide = true;
  }
  SetSendTimeout(1000);
  SetReceiveTimeout(1000);
}

// Another thread may still wait inside this object: it is told to stop (the flag, and a shutdown that
// wakes a send the flag does not stop), and the descriptor is closed and the object freed only once
// it has left, so that neither a freed object nor a reused descriptor number is ever waited on.
CcppSocket::~CcppSocket() {
  cibTCPConnectAborted = true;
  if (ciThreadsInside.load() > 0) {
    if (ciSocket != INVALID_SOCKET) shutdown(Fd(ciSocket), SHUT_RDWR);
    while (ciThreadsInside.load() > 0) usleep(1000);
  }
  Kill();
}

// Does not close the descriptor: it is called when the system says that the number is no socket
// any more, and by then the number may belong to something else. Kill then finds nothing to do.
void CcppSocket::ForgetDescriptor() { ciSocket = INVALID_SOCKET; }

void CcppSocket::Kill() {
  if (ciSocket == INVALID_SOCKET) return;
  // With SO_LINGER on, close waits up to the given seconds until queued data has been
  // acknowledged: 40 on the server side, 2 on the client side. With 0 it drops the data and resets
  // the connection at once.
  if (IsStream()) {
    SetBlocking(true);
    // SetBlocking forgets a descriptor that turns out to be no socket, so it is tested again
    // before the number is used.
    if (ciSocket == INVALID_SOCKET) return;
    // Unsent data of a broken link will never be read: reset it rather than wait.
    SetLinger(true, cibLinkBroken.load() ? 0 : (cibIsServerSide ? 40 : 2));
  }
  int linRes = close(Fd(ciSocket));
  if (linRes != 0) {
    if (IsStream() && !cibBlocking) VELKOR_ASSERT(cibBlocking);
    VELKOR_ASSERT_TEXT(linRes == 0, "linRes==0");
  }
  ciSocket = INVALID_SOCKET;
}

void CcppSocket::SetLinger(bool aibOn, int aiSeconds) {
  linger lLinger;
  lLinger.l_onoff = aibOn ? 1 : 0;
  lLinger.l_linger = static_cast<uint16_t>(aiSeconds);
  if (setsockopt(Fd(ciSocket), SOL_SOCKET, SO_LINGER, &lLinger, sizeof lLinger) != 0) {
    int lError = GetSocketErrno();
    if (lError == VSOCKERR_ENOPROTOOPT) {
      VELKOR_ASSERT_FAILED("0");
    } else {
      ciLastError = lError;
      LogSystem("SetLinger: SetSockOpt SO_LINGER failed");
    }
  }
}

// cibBlocking is the mode the object is meant to have, and the I/O calls read it to restore that
// mode at their end; ciDescriptorMode is what the descriptor was last set to, -1 when unknown.
void CcppSocket::SetBlocking(bool aibBlocking) {
  if (ciSocket == INVALID_SOCKET) return;
  cibBlocking = aibBlocking;
  // Every I/O operation switches the mode: two system calls saved per receive or send when the
  // descriptor is known to be in that mode already.
  if (ciDescriptorMode.load() == (aibBlocking ? 1 : 0)) return;
  // The other status flags are read first and kept; only O_NONBLOCK changes.
  int lFlags = fcntl(Fd(ciSocket), F_GETFL);
  int res = lFlags < 0 ? -1
                       : fcntl(Fd(ciSocket), F_SETFL, aibBlocking ? (lFlags & ~O_NONBLOCK) : (lFlags | O_NONBLOCK));
  // After a failure the mode counts as unknown, so the next call asks the system again instead of
  // relying on the stored value.
  ciDescriptorMode.store(res == 0 ? (aibBlocking ? 1 : 0) : -1);
  if (!aibBlocking) {
    VELKOR_ASSERT_TEXT(res == 0, "res==0");
  } else if (res != 0) {
    ciLastError = GetSocketErrno();
    if (ciLastError == VSOCKERR_ENOTSOCK) ForgetDescriptor();
    LogSystem("ioctlsocket FAILED (block=1)");
  }
}

VELKORERR CcppSocket::BIND(const char* aiszIP, int aiPort) {
  sockaddr_in lAddress;
  int lError = 0;
  if (!MakeAddress(aiszIP, aiPort, &lAddress)) {
    lError = VSOCKERR_EADDRNOTAVAIL;
  } else {
    if ((ntohl(lAddress.sin_addr.s_addr) & 0xF0000000u) == 0xE0000000u) lAddress.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(Fd(ciSocket), reinterpret_cast<sockaddr*>(&lAddress), sizeof lAddress) == 0) {
      cibHasDoneBIND = true;
      return VELKORERR_Success;
    }
    lError = GetSocketErrno();
  }
  ciLastError = lError;
  LogSystem("Bind socket failed with error %d", lError);
  return VELKORERR_Failure;
}

VELKORERR CcppSocket::EnablePortReuse() { return EnablePortReuse(ciSocket); }

// Has to run before bind, which is when the system looks at the option; TCPListen keeps that
// order.
VELKORERR CcppSocket::EnablePortReuse(unsigned aiDescriptor) {
  int lOn = 1;
  if (setsockopt(Fd(aiDescriptor), SOL_SOCKET, SO_REUSEADDR, &lOn, sizeof lOn) != 0) {
    LogSystem("EnablePortReuse failed");
    VELKOR_ASSERT_FAILED("0");
    return VELKORERR_Failure;
  }
  return VELKORERR_Success;
}

// Sets the limit for multicast datagrams only; unicast packets keep the system's default.
VELKORERR CcppSocket::SetTTL(unsigned aiTTL) {
  int lTTL = static_cast<int>(aiTTL);
  if (setsockopt(Fd(ciSocket), IPPROTO_IP, IP_MULTICAST_TTL, &lTTL, sizeof lTTL) != 0) {
    LogSystem("set socket option for multicast failed. (TTL)");
    VELKOR_ASSERT_FAILED("0");
    return VELKORERR_Failure;
  }
  return VELKORERR_Success;
}

VELKORERR CcppSocket::SetRCVBuf(unsigned aiBytes) {
  // The size is meant to be set before the socket is bound, when no data can have arrived yet. A
  // late call is reported but still carried out.
  VELKOR_ASSERT(!cibHasDoneBIND);
  int lBytes = static_cast<int>(aiBytes);
  return setsockopt(Fd(ciSocket), SOL_SOCKET, SO_RCVBUF, &lBytes, sizeof lBytes) == 0 ? VELKORERR_Success
                                                                                       : VELKORERR_Failure;
}

VELKORERR CcppSocket::SetSNDBuf(unsigned aiBytes) {
  int lBytes = static_cast<int>(aiBytes);
  return setsockopt(Fd(ciSocket), SOL_SOCKET, SO_SNDBUF, &lBytes, sizeof lBytes) == 0 ? VELKORERR_Success
                                                                                       : VELKORERR_Failure;
}

namespace {
// The socket-level bound on one blocking receive or send, in whole seconds (none below one second).
VELKORERR SetTimeoutOption(unsigned aDescriptor, int aOption, int aMS) {
  // Whole seconds only: 2500 ms becomes 2 s. A value of 0 or less gives a zero time, which the
  // system takes as no limit; 1 to 999 ms also come out as 0, and the assertion reports them.
  int linSeconds = aMS > 0 ? aMS / 1000 : 0;
  if (aMS > 0) VELKOR_ASSERT_TEXT(linSeconds > 0, "linSeconds>0");
  timeval lTime;
  lTime.tv_sec = linSeconds;
  lTime.tv_usec = 0;
  if (setsockopt(Fd(aDescriptor), SOL_SOCKET, aOption, &lTime, sizeof lTime) != 0) {
    char lMessage[100];
    snprintf(lMessage, sizeof lMessage, "setting Socket TimeOut failed. Error: %d", VelkorSocketErrorFromErrno(errno));
    LogSystem("%s", lMessage);
    printf("%s\n", lMessage);
    return VELKORERR_Failure;
  }
  return VELKORERR_Success;
}
}  // namespace

VELKORERR CcppSocket::SetReceiveTimeout(int aiMS) { return SetTimeoutOption(ciSocket, SO_RCVTIMEO, aiMS); }

VELKORERR CcppSocket::SetSendTimeout(int aiMS) { return SetTimeoutOption(ciSocket, SO_SNDTIMEO, aiMS); }

// The sliced wait: poll slices of aiSliceMS (the whole wait without limit when aiTimeOutMS is 0);
// after each slice the abort flag (connect, accept, receive), then, once the descriptor is ready and
// carries no pending error, aiOperation(count, error), which returns true to end the wait.
template <class Operation>
long CcppSocket::SlicedWait(bool aibForWrite, unsigned aiTimeOutMS, unsigned aiSliceMS, bool aibCheckAbort,
                            const char* aiszConsoleName, int* aiError, Operation aiOperation) {
  // Short slices let a waiting thread notice the abort flag soon after it is set. With a limit of
  // 120 ms and slices of 50 the waits are about 50, 50 and 20 ms; with limit 0 the slices go on
  // until the operation ends the wait, an error occurs or the flag is set.
  uint32_t lStart = GetTickMS();
  unsigned lRemaining = aiTimeOutMS;
  for (;;) {
    unsigned lSlice = aiTimeOutMS == 0 ? aiSliceMS : std::min(lRemaining, aiSliceMS);
    pollfd lPoll;
    lPoll.fd = Fd(ciSocket);
    lPoll.events = aibForWrite ? POLLOUT : POLLIN;
    lPoll.revents = 0;
    int lReady = poll(&lPoll, 1, static_cast<int>(lSlice));
    int lPollErrno = errno;
    // The flag is looked at before the result of poll, so an abort wins even when the descriptor
    // is ready. It is reported as a time-out, and callers cannot tell the two apart by the error.
    if (aibCheckAbort && cibTCPConnectAborted.load()) {
      *aiError = VSOCKERR_ETIMEDOUT;
      return -1;
    }
    // An interrupted poll is no failure: it falls through to the time check and the wait goes on
    // with what is left.
    if (lReady < 0 && lPollErrno != EINTR) {
      *aiError = VelkorSocketErrorFromErrno(lPollErrno);
      return -1;
    }
    if (lReady > 0) {
      // A pending error always shows as POLLERR: without it there is none to read (a system call
      // saved on every ready slice).
      int lPending = 0;
      socklen_t lLength = sizeof lPending;
      // Reading SO_ERROR also clears it, so the error has to be passed on here. For a descriptor
      // that is not open (POLLNVAL) getsockopt fails itself, with an error that the table maps to
      // VSOCKERR_ENOTSOCK.
      if ((lPoll.revents & (POLLERR | POLLNVAL)) &&
          getsockopt(Fd(ciSocket), SOL_SOCKET, SO_ERROR, &lPending, &lLength) != 0) {
        *aiError = GetSocketErrno();
        if (aiszConsoleName) printf("thread %d %s get SO_ERROR %d\n", VELKOR_GetCurrentThreadId(), aiszConsoleName, *aiError);
        return -1;
      }
      if (lPending != 0) {
        *aiError = VelkorSocketErrorFromErrno(lPending);
        // For datagrams a refusal means that an earlier one reached a closed port. It is turned
        // into a reset, as InternalRecvFrom does, so that callers have one case to handle.
        if (!IsStream() && *aiError == VSOCKERR_ECONNREFUSED) *aiError = VSOCKERR_ECONNRESET;
        return -1;
      }
      long lCount = -1;
      // False means that there was nothing to do after all, for instance because another thread
      // was faster; the wait then continues within the same limit.
      if (aiOperation(lCount, aiError)) return lCount;
    }
    if (aiTimeOutMS != 0) {
      // The unsigned difference stays right when the tick wraps: from 0xFFFFFFF0 to 0x10 it is
      // 0x20, or 32 ms.
      uint32_t lElapsed = GetTickMS() - lStart;
      if (lElapsed >= aiTimeOutMS) {
        *aiError = VSOCKERR_ETIMEDOUT;
        return -1;
      }
      lRemaining = aiTimeOutMS - lElapsed;
    }
  }
}

// Bad arguments return Failure before the socket is touched. From the connect on, each failure
// returns Timeout, a refused connection included, and ciLastError holds the reason.
VELKORERR CcppSocket::TCPConnect(const char* aiszIP, int aiPort, unsigned ainTimeOutMS) {
  cibIsServerSide = false;
  sockaddr_in lAddress;
  if (!MakeAddress(aiszIP, aiPort, &lAddress)) {
    LogSystem("TCPConnect: Invalid ip address");
    return VELKORERR_Failure;
  }
  if (CNetwork::IsMulticastAddress(aiszIP)) {
    LogSystem("TCPConnect: Unable to connect/listen Multicast with TCP  !");
    return VELKORERR_Failure;
  }
  // MakeAddress has cut the port to 16 bits, so the range is tested on the original value, before
  // anything is sent.
  if (aiPort < 1 || aiPort > 65535) {
    LogSystem("Invalid port");
    return VELKORERR_Failure;
  }
  CcppSocketInsideGuard lGuard(this);
  bool lWasBlocking = cibBlocking;
  SetBlocking(false);
  // A limit of 0 would make SlicedWait wait without end.
  VELKOR_ASSERT(ainTimeOutMS != 0);

  int lError = 0;
  bool lConnected = false;
  int r = RetryOnEINTR([&] { return connect(Fd(ciSocket), reinterpret_cast<sockaddr*>(&lAddress), sizeof lAddress); });
  if (r == 0) {
    lConnected = true;
  } else {
    lError = GetSocketErrno();
    // VSOCKERR_EALREADY belongs here because of the retry: when a signal interrupts connect, the
    // attempt goes on in the system, and the second call reports that it is already under way.
    if (IsWouldBlock(lError) || lError == VSOCKERR_EALREADY) {
      lError = 0;
      // The descriptor becomes writable when the attempt has ended, well or badly. SlicedWait has
      // already turned a failed one into an error by then, so reaching the operation means
      // connected.
      long lCount = SlicedWait(true, ainTimeOutMS, 50, true, nullptr, &lError, [](long& aCount, int*) {
        aCount = 0;
        return true;
      });
      lConnected = lCount == 0;
    }
  }
  if (lWasBlocking) SetBlocking(true);
  if (lConnected) return VELKORERR_Success;
  ciLastError = lError;
  return VELKORERR_Timeout;
}

// Only sets the flag: connect, accept and receive waits see it after their current slice of at
// most 50 ms and end as timed out. The descriptor stays open until Kill, and a waiting send does
// not look at the flag.
VELKORERR CcppSocket::TCPDisconnect() {
  cibTCPConnectAborted = true;
  return VELKORERR_Success;
}

VELKORERR CcppSocket::TCPListen(const char* aiszIP, int aiPort) {
  cibIsServerSide = true;
  uint8_t lBytes[4];
  if (!CNetwork::IPV4StringToBytes(aiszIP, lBytes)) {
    LogSystem("TCPListen: Invalid LocalIP address");
    return VELKORERR_Failure;
  }
  if (CNetwork::IsMulticastAddress(aiszIP)) {
    LogSystem("TCPListen: Unable to connect/listen Multicast with TCP  !");
    return VELKORERR_Failure;
  }
  if (aiPort < 1 || aiPort > 65535) {
    LogSystem("TCPListen: Invalid port");
    return VELKORERR_Failure;
  }
  // The options come before the bind and the listen, so they hold from the first connection on.
  SetLinger(true, 0);
  // Without it the port stays blocked for about a minute after a run (TIME_WAIT); it never lets two
  // live listeners share a port.
  EnablePortReuse();
  // Stored in canonical form because the given text may be longer than the field. TCPAccept copies
  // address and port into each new connection, whose receive errors print them.
  CanonicalIP(aiszIP, ciszListenIP);
  ciListenPort = aiPort;
  if (BIND(aiszIP, aiPort) != VELKORERR_Success) return VELKORERR_Failure;
  if (listen(Fd(ciSocket), SOMAXCONN) != 0) {
    ciLastError = GetSocketErrno();
    LogSystem("TCPListen: Listen socket failed");
    return VELKORERR_Failure;
  }
  return VELKORERR_Success;
}

// Tries accept once, and waits only when no connection is queued. On success the caller owns the
// new object; otherwise *aiNewSocket is set to null.
CPPSOCKETERRCODE CcppSocket::TCPAccept(unsigned aiTimeOutMS, CcppSocket** aiNewSocket) {
  CcppSocketInsideGuard lGuard(this);
  VELKOR_ASSERT(cibIsServerSide);
  bool lWasBlocking = cibBlocking;
  SetBlocking(false);

  int lError = 0;
  int lNew = -1;
  // SOCK_CLOEXEC sets close-on-exec in the same call, so a process started by another thread at
  // that moment cannot inherit the connection.
  auto lAccept = [this]() { return RetryOnEINTR([this] { return accept4(Fd(ciSocket), nullptr, nullptr, SOCK_CLOEXEC); }); };
  lNew = lAccept();
  if (lNew < 0) {
    lError = GetSocketErrno();
    if (IsWouldBlock(lError)) {
      lError = 0;
      // The operation ends the wait whatever accept answers. If the connection is gone again
      // between poll and accept, the call returns Major instead of waiting on.
      SlicedWait(false, aiTimeOutMS, 50, true, nullptr, &lError, [&](long& aCount, int* aError) {
        lNew = lAccept();
        if (lNew >= 0) {
          aCount = 0;
          return true;
        }
        *aError = GetSocketErrno();
        aCount = -1;
        return true;
      });
    }
    // A descriptor that is no socket (any more) is forgotten: the caller drops this listener.
    if (lNew < 0 && lError == VSOCKERR_ENOTSOCK) ForgetDescriptor();
  }

  CcppSocket* lSocket = nullptr;
  if (lNew >= 0) {
    lSocket = new CcppSocket(1, static_cast<unsigned>(lNew));
    // Records the mode as known and blocking, which later receives and sends restore at their end.
    lSocket->SetBlocking(true);
    memcpy(lSocket->ciszListenIP, ciszListenIP, sizeof ciszListenIP);
    lSocket->ciListenPort = ciListenPort;
  }
  if (lWasBlocking) SetBlocking(true);
  // Without a place to hand over the connection it is closed at once, and the call returns Major
  // although a peer had connected.
  if (aiNewSocket) {
    *aiNewSocket = lSocket;
  } else if (lSocket) {
    VELKOR_ASSERT(aiNewSocket);
    delete lSocket;
    lSocket = nullptr;
  }
  if (lSocket) return CPPSOCKETERR_NoError;
  ciLastError = lError;
  // The descriptor can be invalid here only because it was forgotten above or before; this is
  // tested first, so the caller learns that the listener is of no more use.
  if (ciSocket == INVALID_SOCKET) return CPPSOCKETERR_Critical;
  if (lError == VSOCKERR_ETIMEDOUT) return CPPSOCKETERR_Timeout;
  return CPPSOCKETERR_Major;
}

// Works in two ways. With a bind port the socket stays unconnected and the destination is stored
// for sendto, so it can also receive from other senders. Without one the system fixes the peer
// through connect, and ciSendToPort 0 tells Send_ManageWait to use plain send.
VELKORERR CcppSocket::UDPConnect(const char* aiszIP, int aiPort, const char* LocalInterface, int aiBindPort) {
  sockaddr_in lDestination;
  if (!MakeAddress(aiszIP, aiPort, &lDestination)) {
    LogSystem("UDPConnect: Invalid ip address");
    return VELKORERR_Failure;
  }
  bool lHasInterface = LocalInterface && strlen(LocalInterface);
  // A socket can be bound once, so an earlier BIND or UDPListen on this object is kept and
  // aiBindPort then only selects the unconnected way.
  if (aiBindPort != 0 && !cibHasDoneBIND) {
    VELKOR_ASSERT(LocalInterface && strlen(LocalInterface));
    if (BIND(lHasInterface ? LocalInterface : "0.0.0.0", aiBindPort) != VELKORERR_Success) return VELKORERR_Failure;
  }
  if (CNetwork::IsMulticastAddress(aiszIP)) {
    VELKOR_ASSERT(LocalInterface && strlen(LocalInterface));
    // For the loopback address no outgoing interface is chosen; instead multicasts are looped back
    // to listeners on this machine.
    if (lHasInterface && strcmp(LocalInterface, "127.0.0.1") == 0) {
      unsigned char lLoop = 1;
      if (setsockopt(Fd(ciSocket), IPPROTO_IP, IP_MULTICAST_LOOP, &lLoop, sizeof lLoop) != 0) {
        ciLastError = GetSocketErrno();
        LogSystem("UDPConnect: SetSockOpt for 127.0.0.1 failed with error %d. (IF)", ciLastError.load());
        return VELKORERR_Failure;
      }
    } else {
      sockaddr_in lInterface;
      // For an unreadable interface text the zero address left by MakeAddress would let the system
      // choose an interface. INADDR_NONE belongs to none, so the option fails instead.
      if (!MakeAddress(lHasInterface ? LocalInterface : "0.0.0.0", 0, &lInterface))
        lInterface.sin_addr.s_addr = htonl(INADDR_NONE);
      if (setsockopt(Fd(ciSocket), IPPROTO_IP, IP_MULTICAST_IF, &lInterface.sin_addr, sizeof lInterface.sin_addr) !=
          0) {
        ciLastError = GetSocketErrno();
        // An interface that does not exist is not logged, but the call still fails and ciLastError
        // tells why.
        if (ciLastError != VSOCKERR_EADDRNOTAVAIL)
          LogSystem("UDPConnect: SetSockOpt for multicast failed with error %d. (IF)", ciLastError.load());
        return VELKORERR_Failure;
      }
    }
  }
  if (aiBindPort != 0) {
    CanonicalIP(aiszIP, ciszSendToIP);
    ciSendToPort = aiPort;
    // Reports of connection resets for datagrams are a Windows matter: nothing to switch off here.
    if (reinterpret_cast<const uint8_t*>(&lDestination.sin_addr)[3] == 255) {
      int lOn = 1;
      if (setsockopt(Fd(ciSocket), SOL_SOCKET, SO_BROADCAST, &lOn, sizeof lOn) != 0) {
        ciLastError = GetSocketErrno();
        LogSystem("UDPConnect: setsockopt BROADCAST failed");
        return VELKORERR_Failure;
      }
    }
    return VELKORERR_Success;
  }
  // For datagrams connect sends nothing: it sets the destination, and from then on the system
  // delivers only datagrams from that address and port.
  if (connect(Fd(ciSocket), reinterpret_cast<sockaddr*>(&lDestination), sizeof lDestination) != 0) {
    ciLastError = GetSocketErrno();
    if (ciLastError != VSOCKERR_EHOSTUNREACH && ciLastError != VSOCKERR_ENETUNREACH)
      LogSystem("UDPConnect: Connect socket failed with error %d", ciLastError.load());
    return VELKORERR_Failure;
  }
  ciSendToPort = 0;
  return VELKORERR_Success;
}

VELKORERR CcppSocket::UDPListen(const char* aiszIP, int aiPort, const char* LocalIPForMulticast) {
  uint8_t lBytes[4];
  if (!CNetwork::IPV4StringToBytes(aiszIP, lBytes)) {
    LogSystem("UDPListen: Invalid ip address");
    return VELKORERR_Failure;
  }
  CanonicalIP(aiszIP, ciszListenIP);
  ciListenPort = aiPort;
  // The same test as in BIND, here on the first byte: 224 to 239 have the upper bits 1110.
  bool lMulticast = (lBytes[0] & 0xF0) == 0xE0;
  bool lAny = lBytes[0] == 0 && lBytes[1] == 0 && lBytes[2] == 0 && lBytes[3] == 0;
  const char* lBindIP = aiszIP;
  // A socket bound to an interface's unicast address gets no broadcasts on Linux, while the system
  // expects them there: bind the any-address on that interface's device (so that another layer can
  // own the same port on another interface) and keep "this address only" by filtering on receipt.
  if (!lMulticast && !lAny && lBytes[0] != 127) {
    char lName[IFNAMSIZ];
    unsigned lIndex = 0;
    uint32_t lAddress, lMask;
    memcpy(&lAddress, lBytes, 4);
    int lOn = 1;
    // All three steps must succeed: the interface that owns the address, the tie to its device and
    // the delivery of each datagram's destination. If one fails, the given address is bound
    // directly and no filter is set.
    if (CNetwork::FindInterfaceOfAddress(lBytes, lName, &lIndex, reinterpret_cast<uint8_t*>(&lMask)) &&
        setsockopt(Fd(ciSocket), SOL_SOCKET, SO_BINDTODEVICE, lName, static_cast<socklen_t>(strlen(lName) + 1)) == 0 &&
        setsockopt(Fd(ciSocket), IPPROTO_IP, IP_PKTINFO, &lOn, sizeof lOn) == 0) {
      // An index other than 0 switches the filter on in InternalRecvFrom and makes
      // GetLocalIPAddressString answer with the listen address.
      ciFilterInterfaceIndex = lIndex;
      ciFilterAddress = lAddress;
      ciFilterBroadcast = lAddress | ~lMask;
      lBindIP = "0.0.0.0";
    }
  }
  if (BIND(lBindIP, aiPort) != VELKORERR_Success) {
    // Nothing was bound, so the filter must not stay on for a later attempt.
    ciFilterInterfaceIndex = 0;
    return VELKORERR_Failure;
  }
  if (!lMulticast) return VELKORERR_Success;

  VELKOR_ASSERT(LocalIPForMulticast && strlen(LocalIPForMulticast));
  const char* lInterfaceText = LocalIPForMulticast ? LocalIPForMulticast : "";
  ip_mreq lRequest;
  // Joins the group on the chosen interface. Without this the system need not deliver the group's
  // datagrams, since binding alone does not subscribe to them.
  memcpy(&lRequest.imr_multiaddr, lBytes, 4);
  sockaddr_in lInterface;
  if (!MakeAddress(*lInterfaceText ? lInterfaceText : "0.0.0.0", 0, &lInterface))
    lInterface.sin_addr.s_addr = htonl(INADDR_NONE);
  lRequest.imr_interface = lInterface.sin_addr;
  if (setsockopt(Fd(ciSocket), IPPROTO_IP, IP_ADD_MEMBERSHIP, &lRequest, sizeof lRequest) != 0) {
    ciLastError = GetSocketErrno();
    if (ciLastError != VSOCKERR_EADDRNOTAVAIL)
      LogSystem("UDPListen: setsockopt multicast membership error %d (m=%s, intf=%s)", ciLastError.load(), aiszIP,
                lInterfaceText);
    return VELKORERR_Failure;
  }
  return VELKORERR_Success;
}

// The one place that reads data, for streams and datagrams. It does not wait: with nothing queued
// it returns -1 with errno set to "would block", and the callers decide whether to wait.
long CcppSocket::InternalRecvFrom(char* aiBuffer, long aiSize, void* aiAddress) {
  for (;;) {  // a datagram for another interface is skipped
    sockaddr_in lScratch;
    sockaddr_in* lFrom = aiAddress ? static_cast<sockaddr_in*>(aiAddress) : &lScratch;
    iovec lVector;
    lVector.iov_base = aiBuffer;
    lVector.iov_len = aiSize > 0 ? static_cast<size_t>(aiSize) : 0;
    // The system writes cmsghdr structures into this buffer, so it needs their alignment.
    alignas(cmsghdr) char lControl[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr lMessage;
    memset(&lMessage, 0, sizeof lMessage);
    lMessage.msg_name = lFrom;
    lMessage.msg_namelen = sizeof *lFrom;
    lMessage.msg_iov = &lVector;
    lMessage.msg_iovlen = 1;
    if (ciFilterInterfaceIndex != 0) {
      lMessage.msg_control = lControl;
      lMessage.msg_controllen = sizeof lControl;
    }
    // MSG_TRUNC: Linux cuts an oversized datagram silently; this gives its real length. MSG_DONTWAIT:
    // a send on another thread may switch the descriptor's mode meanwhile.
    ssize_t n = RetryOnEINTR([&] { return recvmsg(Fd(ciSocket), &lMessage, MSG_DONTWAIT | (IsStream() ? 0 : MSG_TRUNC)); });
    if (n < 0) {
      // Changes errno itself, because callers read the reason through GetSocketErrno after the
      // return.
      if (!IsStream() && errno == ECONNREFUSED) errno = ECONNRESET;
      return -1;
    }
    bool lForOtherInterface = false;
    if (ciFilterInterfaceIndex != 0) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&lMessage); c; c = CMSG_NXTHDR(&lMessage, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
        in_pktinfo lInfo;
        memcpy(&lInfo, CMSG_DATA(c), sizeof lInfo);
        uint32_t lTo = lInfo.ipi_addr.s_addr;
        bool lBroadcastHere = static_cast<unsigned>(lInfo.ipi_ifindex) == ciFilterInterfaceIndex &&
                              (lTo == htonl(INADDR_BROADCAST) || lTo == ciFilterBroadcast);
        lForOtherInterface = lTo != ciFilterAddress && !lBroadcastHere;
      }
    }
    // The skipped datagram is already off the queue, so the loop reads the next one and ends at
    // the latest when the queue is empty.
    if (lForOtherInterface) continue;
    // With MSG_TRUNC a datagram of 1500 bytes gives n = 1500 even for a buffer of 1000. It has
    // left the queue by then, so a second call with a larger buffer gets the next datagram and not
    // this one.
    if (!IsStream() && n > aiSize) {
      errno = EMSGSIZE;
      return -1;
    }
    return static_cast<long>(n);
  }
}

int CcppSocket::Receive_ManageWaitOrNot(char* aiBuffer, long aiSize, unsigned aiTimeOutMS, bool aibDontWait,
                                        void* aiAddress, int* aiError) {
  if (!aibDontWait) return Receive_ManageWait(aiBuffer, aiSize, aiTimeOutMS, aiAddress, aiError);
  char lPeek;
  // Looks at one byte without removing it, to tell "nothing there" and "peer closed" apart from
  // data before the real read. A result of 0 on a datagram socket is an empty datagram and is read
  // normally.
  ssize_t r = RetryOnEINTR([&] { return recv(Fd(ciSocket), &lPeek, 1, MSG_PEEK | MSG_DONTWAIT); });
  if (r < 0) {
    int lError = GetSocketErrno();
    *aiError = IsWouldBlock(lError) ? VSOCKERR_ETIMEDOUT : lError;
    return -1;
  }
  // Error 0 with count -1 marks an orderly close; Receive turns it into Major without a log entry.
  if (r == 0 && IsStream()) {  // the peer has closed
    *aiError = 0;
    return -1;
  }
  long lCount = InternalRecvFrom(aiBuffer, aiSize, aiAddress);
  if (lCount < 0) {
    int lError = GetSocketErrno();
    // A datagram for another interface was waiting: nothing for us.
    *aiError = IsWouldBlock(lError) ? VSOCKERR_ETIMEDOUT : lError;
  }
  return static_cast<int>(lCount);
}

int CcppSocket::Receive_ManageWait(char* aiBuffer, long aiSize, unsigned aiTimeOutMS, void* aiAddress,
                                   int* aiError) {
  // Reads before polling, which saves the poll whenever data is already waiting.
  long lCount = InternalRecvFrom(aiBuffer, aiSize, aiAddress);
  if (lCount >= 0) return static_cast<int>(lCount);
  int lError = GetSocketErrno();
  if (!IsWouldBlock(lError)) {
    *aiError = lError;
    return -1;
  }
  lCount = SlicedWait(false, aiTimeOutMS, 50, true, "recv", aiError, [&](long& aCount, int* aError) {
    long n = InternalRecvFrom(aiBuffer, aiSize, aiAddress);
    if (n >= 0) {
      aCount = n;
      return true;
    }
    int e = GetSocketErrno();
    // The descriptor was ready, but the data was taken by another thread or meant for another
    // interface: wait on.
    if (IsWouldBlock(e)) return false;
    if (e != VSOCKERR_ECONNRESET) printf("! Still error after recvfrom errno %d\n", e);
    *aError = e;
    aCount = -1;
    return true;
  });
  return static_cast<int>(lCount);
}

CPPSOCKETERRCODE CcppSocket::Receive(char* aiBuffer, long aiSize, long* aiReceived, unsigned aiTimeOutMS,
                                     char* aiszSenderIP, int* aiSenderPort, bool aibDontWait) {
  CcppSocketInsideGuard lGuard(this);
  if (aiReceived) *aiReceived = 0;
  bool lWasBlocking = cibBlocking;
  SetBlocking(false);

  sockaddr_in lFrom;
  memset(&lFrom, 0, sizeof lFrom);
  int lError = 0;
  long lCount = Receive_ManageWaitOrNot(aiBuffer, aiSize, aiTimeOutMS, aibDontWait, &lFrom, &lError);
  // An empty datagram is a datagram: only on a stream does a count of 0 mean that the peer closed.
  bool lEmptyDatagram = lCount == 0 && !IsStream();
  if (lCount > 0 || lEmptyDatagram) {
    // On a stream the read gives no sender address, so it is asked from the connection.
    if (IsStream() && (aiszSenderIP || aiSenderPort)) QueryAddress(true, &lFrom);
    if (aiszSenderIP) AddressText(lFrom, aiszSenderIP);
    if (aiSenderPort) *aiSenderPort = ntohs(lFrom.sin_port);
  } else if (lCount == 0) {
    // Without an error number of its own, a closed stream is reported like a reset one, and the
    // caller has a single case for a lost peer.
    lCount = -1;
    lError = VSOCKERR_ECONNRESET;
  }
  if (lCount < 1 && !lEmptyDatagram) ciLastError = lError;
  if (lWasBlocking) SetBlocking(true);

  if (lCount > 0 || lEmptyDatagram) {
    if (aiReceived) *aiReceived = lCount;
    return CPPSOCKETERR_NoError;
  }
  bool lLog = false;
  // Time-outs, lost peers and datagrams that are too large are part of normal work and return
  // without a log entry. Errors that no branch names are logged and return Major.
  CPPSOCKETERRCODE lResult = CPPSOCKETERR_Major;
  if (lError == VSOCKERR_ETIMEDOUT) {
    lResult = CPPSOCKETERR_Timeout;
  } else if (lError == VSOCKERR_ECONNRESET || (lError == VSOCKERR_ECONNABORTED && IsStream())) {
    lResult = CPPSOCKETERR_Major;
  } else if (lError == VSOCKERR_EMSGSIZE) {
    lResult = CPPSOCKETERR_GrowBuffer;
  } else if (lError == VSOCKERR_ENOTSOCK) {
    lResult = CPPSOCKETERR_Critical;
    ForgetDescriptor();
    lLog = true;
  } else if (lError == 0) {
    lResult = CPPSOCKETERR_Major;
  } else {
    lLog = true;
  }
  // After TCPDisconnect, or during destruction, errors are expected and stay out of the log.
  if (lLog && !cibTCPConnectAborted.load())
    LogSystem("Socket receive fail with error %d (%s:%d)", lError, ciszListenIP, ciListenPort);
  return lResult;
}

long CcppSocket::Send_ManageWaitOrNot(const char* aiData, long aiSize, unsigned aiTimeOutMS, int* aiError) {
  return Send_ManageWait(aiData, aiSize, aiTimeOutMS, aiError);
}

long CcppSocket::Send_ManageWait(const char* aiData, long aiSize, unsigned aiTimeOutMS, int* aiError) {
  sockaddr_in lTo;
  // A destination port other than 0 marks the unconnected way set up by UDPConnect; the stored
  // text is turned into an address again for each call.
  bool lSendTo = ciSendToPort != 0 && MakeAddress(ciszSendToIP, ciSendToPort, &lTo);
  // MSG_DONTWAIT: a receive on another thread may switch the descriptor's mode meanwhile.
  auto lStep = [&]() {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE, which the table maps to a reset;
    // without it SIGPIPE would by default end the process.
    return static_cast<long>(RetryOnEINTR([&] {
      return lSendTo ? sendto(Fd(ciSocket), aiData, static_cast<size_t>(aiSize), MSG_NOSIGNAL | MSG_DONTWAIT,
                              reinterpret_cast<sockaddr*>(&lTo), sizeof lTo)
                     : send(Fd(ciSocket), aiData, static_cast<size_t>(aiSize), MSG_NOSIGNAL | MSG_DONTWAIT);
    }));
  };
  long lCount = lStep();
  if (lCount >= 0) return lCount;
  int lError = GetSocketErrno();
  if (!IsWouldBlock(lError)) {
    *aiError = lError;
    return -1;
  }
  // Without the abort check, TCPDisconnect lets a running send finish or time out. The destructor
  // therefore also shuts the connection down, which makes the descriptor ready and ends this wait.
  return SlicedWait(true, aiTimeOutMS, 200, false, "send", aiError, [&](long& aCount, int* aError) {
    long n = lStep();
    if (n >= 0) {
      aCount = n;
      return true;
    }
    int e = GetSocketErrno();
    if (IsWouldBlock(e)) return false;
    *aError = e;
    aCount = -1;
    return true;
  });
}

// A stream may take only part of the data, so the rest is sent again from where it stopped: of
// 100000 bytes perhaps 60000, then 40000. A datagram goes out whole or not at all, so one call is
// enough. After a failure the bytes already sent are not reported.
long CcppSocket::Send_ManageChunkTransfer(const char* aiData, long aiSize, unsigned aiTimeOutMS, int* aiError) {
  long lTotal = 0;
  for (int lContinuations = 0;; lContinuations++) {
    long lCount = Send_ManageWaitOrNot(aiData + lTotal, aiSize - lTotal, aiTimeOutMS, aiError);
    if (lCount < 0) return -1;
    if (lCount == 0) {
      *aiError = VSOCKERR_ECONNRESET;
      return -1;
    }
    lTotal += lCount;
    if (!IsStream() || lTotal >= aiSize) return lTotal;
    // At most 41 sends, each with the full time limit, so one call can last up to 41 times
    // aiTimeOutMS before it gives up.
    if (lContinuations == 40) {
      VELKOR_ASSERT_FAILED("0");
      *aiError = 0;
      return -1;
    }
  }
}

CPPSOCKETERRCODE CcppSocket::Send(const char* aiData, long aiSize, long* aiSent, unsigned aiTimeOutMS, int) {
  CcppSocketInsideGuard lGuard(this);
  if (aiSent) *aiSent = 0;
  bool lWasBlocking = cibBlocking;
  SetBlocking(false);
  int lError = 0;
  long lCount = Send_ManageChunkTransfer(aiData, aiSize, aiTimeOutMS, &lError);
  // The error is kept in a local and stored before SetBlocking, whose own system calls may change
  // errno.
  if (lCount < 0) ciLastError = lError;
  if (lWasBlocking) SetBlocking(true);

  if (lCount > 0) {
    if (aiSent) *aiSent = lCount;
    return CPPSOCKETERR_NoError;
  }
  // Time-outs, unreachable hosts and lost stream peers return without a log entry; what remains is
  // logged, resets on datagram sockets included.
  if (lError == VSOCKERR_ETIMEDOUT) return CPPSOCKETERR_Timeout;
  if (lError == VSOCKERR_EHOSTUNREACH) return CPPSOCKETERR_Major;
  if (IsStream() && (lError == VSOCKERR_ECONNABORTED || lError == VSOCKERR_ECONNRESET)) return CPPSOCKETERR_Major;
  LogSystem("Socket send fail with error %d", lError);
  if (lError == VSOCKERR_ENOTSOCK) {
    ForgetDescriptor();
    return CPPSOCKETERR_Critical;
  }
  return CPPSOCKETERR_Major;
}

int CcppSocket::QueryAddress(bool aibPeer, void* aoAddress) {
  sockaddr_in* lAddress = static_cast<sockaddr_in*>(aoAddress);
  memset(lAddress, 0, sizeof *lAddress);
  socklen_t lLength = sizeof *lAddress;
  sockaddr* lName = reinterpret_cast<sockaddr*>(lAddress);
  int res = aibPeer ? getpeername(Fd(ciSocket), lName, &lLength) : getsockname(Fd(ciSocket), lName, &lLength);
  return res == 0 ? 0 : GetSocketErrno();
}

// The text lies in the object: the next call overwrites it, and it ends with the socket. After a
// failure it is empty.
const char* CcppSocket::GetLocalIPAddressString() {
  sockaddr_in lAddress;
  bool res = QueryAddress(false, &lAddress) == 0;
  VELKOR_ASSERT_TEXT(res, "res >= 0");
  if (!res) {
    ciszLocalIP[0] = 0;
  } else if (ciFilterInterfaceIndex != 0) {
    memcpy(ciszLocalIP, ciszListenIP, sizeof ciszLocalIP);  // bound to the any-address for this one
  } else {
    AddressText(lAddress, ciszLocalIP);
  }
  return ciszLocalIP;
}

// Returns 0 when the query fails. As it asks the system, it also gives the real port when the
// system chose one.
int CcppSocket::GetLocalPort() {
  sockaddr_in lAddress;
  bool res = QueryAddress(false, &lAddress) == 0;
  VELKOR_ASSERT_TEXT(res, "res >= 0");
  return res ? ntohs(lAddress.sin_port) : 0;
}

// aiszOut may be null, which leaves a pure test whether a peer is known; otherwise it needs room
// for 16 characters. On failure it is left untouched.
VELKORERR CcppSocket::GetRemoteIPAddressString(char* aiszOut) {
  sockaddr_in lAddress;
  if (int lError = QueryAddress(true, &lAddress)) {
    ciLastError = lError;
    return VELKORERR_Failure;
  }
  if (aiszOut) AddressText(lAddress, aiszOut);
  return VELKORERR_Success;
}

VELKORERR CcppSocket::GetRemotePort(unsigned short* aiOut) {
  sockaddr_in lAddress;
  if (int lError = QueryAddress(true, &lAddress)) {
    ciLastError = lError;
    return VELKORERR_Failure;
  }
  // The address holds the port in network byte order; ntohs turns it into the host's.
  if (aiOut) *aiOut = ntohs(lAddress.sin_port);
  return VELKORERR_Success;
}
