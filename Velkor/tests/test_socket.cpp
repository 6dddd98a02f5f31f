// Sockets on loopback, with ports the system picks; the counterparts are plain BSD sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "VelkorTest.h"
#include "cppSocket.h"

namespace {

using Clock = std::chrono::steady_clock;

using vtest::MsSince;

// Reaches the descriptor, for checks through the system's own calls.
class ProbeSocket : public CcppSocket {
 public:
  using CcppSocket::CcppSocket;
  int Fd() const { return static_cast<int>(ciSocket); }
};

sockaddr_in Loopback(int port) {
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int LocalPort(int fd) {
  sockaddr_in a;
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

// A plain socket bound to 127.0.0.1 on a port the system picks.
int RawBound(int type) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// A port where nothing listens (picked by the system, then released).
int FreeTcpPort() {
  int fd = RawBound(SOCK_STREAM);
  int port = LocalPort(fd);
  close(fd);
  return port;
}

int RawConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(port);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

void ResetOnClose(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// A listening CcppSocket on 127.0.0.1 and its port.
std::unique_ptr<CcppSocket> Listener(int* port) {
  std::unique_ptr<CcppSocket> s(new CcppSocket(1, INVALID_SOCKET));
  EXPECT_TRUE(s->CreateSuccessful());
  int probe = FreeTcpPort();
  EXPECT_EQ(s->TCPListen("127.0.0.1", probe), VELKORERR_Success);
  *port = s->GetLocalPort();
  return s;
}

// An accepted connection: the server side is a CcppSocket, the client a plain socket.
struct Connection {
  std::unique_ptr<CcppSocket> listener;
  std::unique_ptr<CcppSocket> server;
  int client = -1;
  int port = 0;
  Connection() {
    listener = Listener(&port);
    client = RawConnect(port);
    CcppSocket* accepted = nullptr;
    EXPECT_EQ(listener->TCPAccept(2000, &accepted), CPPSOCKETERR_NoError);
    server.reset(accepted);
  }
  ~Connection() {
    server.reset();
    if (client >= 0) close(client);
  }
  // The client end closes with a reset (linger 0) instead of an orderly end.
  void ResetClient() {
    ResetOnClose(client);
    close(client);
    client = -1;
  }
};

std::string ErrText(const CPPSOCKETERRCODE& c) { return std::to_string(c.GetCode()); }

// Bytes written on the socket that its peer has not received yet.
int Unreceived(int fd) {
  int count = -1;
  return ioctl(fd, SIOCOUTQ, &count) == 0 ? count : -1;
}

bool Readable(int fd) {
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}


}  // namespace

TEST(Socket, ArgumentsAreCheckedBeforeAnyCall) {
  LogSystem("arguments");  // the log object exists before the capture starts
  vtest::LogCapture log;
  struct Case {
    const char* ip;
    int port;
    const char* line;
  } connects[] = {
      {"not.an.ip", 80, "TCPConnect: Invalid ip address"},
      {"224.0.0.1", 80, "TCPConnect: Unable to connect/listen Multicast with TCP  !"},
      {"127.0.0.1", 0, "Invalid port"},
      {"127.0.0.1", 65536, "Invalid port"},
  };
  for (const Case& c : connects) {
    CcppSocket s(1, INVALID_SOCKET);
    log.Clear();
    EXPECT_EQ(s.TCPConnect(c.ip, c.port, 1000), VELKORERR_Failure) << c.ip << ":" << c.port;
    EXPECT_EQ(log.Messages(), std::vector<std::string>{c.line});
  }
  Case listens[] = {
      {"300.0.0.1", 80, "TCPListen: Invalid LocalIP address"},
      {"239.1.1.1", 80, "TCPListen: Unable to connect/listen Multicast with TCP  !"},
      {"127.0.0.1", -1, "TCPListen: Invalid port"},
  };
  for (const Case& c : listens) {
    CcppSocket s(1, INVALID_SOCKET);
    log.Clear();
    EXPECT_EQ(s.TCPListen(c.ip, c.port), VELKORERR_Failure) << c.ip;
    EXPECT_EQ(log.Messages(), std::vector<std::string>{c.line});
  }
  CcppSocket u(2, INVALID_SOCKET);
  log.Clear();
  EXPECT_EQ(u.UDPConnect("x", 1, "127.0.0.1", 0), VELKORERR_Failure);
  EXPECT_EQ(u.UDPListen("1.2.3", 1, nullptr), VELKORERR_Failure);
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"UDPConnect: Invalid ip address", "UDPListen: Invalid ip address"}));
}

TEST(Socket, ConnectionRefused) {
  vtest::NoUnexpectedAssertions guard;
  CcppSocket s(1, INVALID_SOCKET);
  EXPECT_EQ(s.TCPConnect("127.0.0.1", FreeTcpPort(), 2000), VELKORERR_Timeout);
  EXPECT_EQ(s.GetLastError(), 10061);
}

// A listener whose accept queue is full lets a connect hang; TCPDisconnect from another thread ends it
// within a slice, and every later wait of that object ends at once.
TEST(Socket, UnansweredConnectIsAbortedFromAnotherThread) {
  vtest::NoUnexpectedAssertions guard;
  int listener = RawBound(SOCK_STREAM);
  ASSERT_EQ(listen(listener, 0), 0);
  int port = LocalPort(listener);
  std::vector<int> fillers;
  for (int i = 0; i < 3; i++) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(port);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  usleep(100000);

  // Without the abort, the connect and the receive below would wait their whole 60 s.
  CcppSocket s(1, INVALID_SOCKET);
  std::atomic<int> result{-1};
  std::atomic<int> connectingThread{0};
  std::atomic<bool> ended{false};
  std::thread connecting([&] {
    connectingThread = vtest::CurrentThreadId();
    result = s.TCPConnect("127.0.0.1", port, 60000);
    ended = true;
  });
  EXPECT_TRUE(
      vtest::WaitUntil([&] { return connectingThread != 0 && vtest::ThreadWaitsInPoll(connectingThread); }, 20000));
  EXPECT_EQ(result.load(), -1) << "the connect should still be waiting";
  EXPECT_EQ(s.TCPDisconnect(), VELKORERR_Success);
  EXPECT_TRUE(vtest::WaitUntil([&] { return ended.load(); }, 20000)) << "the connect was not cut short";
  connecting.join();
  EXPECT_EQ(result.load(), VELKORERR_Timeout);
  EXPECT_EQ(s.GetLastError(), 10060);
  EXPECT_TRUE(s.IsTCPConnectAborted());

  char buffer[10];
  long received = 5;
  CPPSOCKETERRCODE code = CPPSOCKETERR_NoError;
  EXPECT_TRUE(vtest::EndsWithin([&] { code = s.Receive(buffer, sizeof buffer, &received, 60000); }, 20000));
  EXPECT_EQ(code, CPPSOCKETERR_Timeout);
  EXPECT_EQ(received, 0);
  for (int fd : fillers) close(fd);
  close(listener);
}

TEST(Socket, AcceptTimesOutThenAcceptsAServerSideConnection) {
  vtest::NoUnexpectedAssertions guard;
  int port = 0;
  std::unique_ptr<CcppSocket> listener = Listener(&port);
  CcppSocket* accepted = reinterpret_cast<CcppSocket*>(1);
  Clock::time_point start = Clock::now();
  EXPECT_EQ(listener->TCPAccept(200, &accepted), CPPSOCKETERR_Timeout);
  EXPECT_GE(MsSince(start), 150);
  EXPECT_EQ(accepted, nullptr);
  EXPECT_EQ(listener->GetLastError(), 10060);

  int client = RawConnect(port);
  ASSERT_EQ(listener->TCPAccept(2000, &accepted), CPPSOCKETERR_NoError);
  std::unique_ptr<CcppSocket> server(accepted);
  char peer[16] = "";
  unsigned short peerPort = 0;
  EXPECT_EQ(server->GetRemoteIPAddressString(peer), VELKORERR_Success);
  EXPECT_STREQ(peer, "127.0.0.1");
  EXPECT_EQ(server->GetRemotePort(&peerPort), VELKORERR_Success);
  EXPECT_EQ(peerPort, LocalPort(client));
  EXPECT_STREQ(server->GetLocalIPAddressString(), "127.0.0.1");
  EXPECT_EQ(server->GetLocalPort(), port);

  ASSERT_EQ(write(client, "hello", 5), 5);
  char buffer[16];
  long received = 0;
  char sender[16] = "";
  int senderPort = 0;
  ASSERT_EQ(server->Receive(buffer, sizeof buffer, &received, 2000, sender, &senderPort), CPPSOCKETERR_NoError);
  EXPECT_EQ(std::string(buffer, received), "hello");
  EXPECT_STREQ(sender, "127.0.0.1");
  EXPECT_EQ(senderPort, LocalPort(client));
  long sent = 0;
  ASSERT_EQ(server->Send("world", 5, &sent, 2000), CPPSOCKETERR_NoError);
  EXPECT_EQ(sent, 5);
  ASSERT_EQ(read(client, buffer, sizeof buffer), 5);
  close(client);
}

TEST(Socket, ReceiveResultRows) {
  vtest::NoUnexpectedAssertions guard;
  vtest::LogCapture log;
  Connection c;
  ASSERT_TRUE(c.server);
  char buffer[32];
  long received = 7;

  // Nothing within the time-out; nothing waiting without waiting (at once).
  Clock::time_point start = Clock::now();
  EXPECT_EQ(c.server->Receive(buffer, sizeof buffer, &received, 300), CPPSOCKETERR_Timeout);
  EXPECT_GE(MsSince(start), 250);
  EXPECT_EQ(received, 0);
  // A receive that waited would wait its whole 60 s.
  CPPSOCKETERRCODE code = CPPSOCKETERR_NoError;
  EXPECT_TRUE(vtest::EndsWithin(
      [&] { code = c.server->Receive(buffer, sizeof buffer, &received, 60000, nullptr, nullptr, true); }, 20000));
  EXPECT_EQ(code, CPPSOCKETERR_Timeout);
  EXPECT_EQ(c.server->GetLastError(), 10060);

  // Data waiting, without waiting.
  ASSERT_EQ(write(c.client, "abc", 3), 3);
  ASSERT_TRUE(vtest::WaitUntil([&] { return Unreceived(c.client) == 0; }, 20000));
  EXPECT_EQ(c.server->Receive(buffer, sizeof buffer, &received, 0, nullptr, nullptr, true), CPPSOCKETERR_NoError);
  EXPECT_EQ(received, 3);

  // The peer closes: Major with 10054, and no log line.
  close(c.client);
  c.client = -1;
  EXPECT_EQ(c.server->Receive(buffer, sizeof buffer, &received, 2000), CPPSOCKETERR_Major);
  EXPECT_EQ(c.server->GetLastError(), 10054);
  EXPECT_EQ(received, 0);
  // Without waiting, a closed peer is "error 0".
  EXPECT_EQ(c.server->Receive(buffer, sizeof buffer, &received, 0, nullptr, nullptr, true), CPPSOCKETERR_Major);
  EXPECT_EQ(c.server->GetLastError(), 0);
  EXPECT_EQ(log.Count("Socket receive fail"), 0u);
}

TEST(Socket, ResetConnectionAndNonSocketDescriptor) {
  vtest::NoUnexpectedAssertions guard;
  vtest::LogCapture log;
  {
    Connection c;
    c.ResetClient();
    char buffer[8];
    long received = 0;
    EXPECT_EQ(c.server->Receive(buffer, sizeof buffer, &received, 2000), CPPSOCKETERR_Major);
    EXPECT_EQ(c.server->GetLastError(), 10054);
  }
  // A descriptor that is no socket: Critical, logged with the listening address, and forgotten.
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  {
    ProbeSocket s(1, static_cast<unsigned>(pipeFds[0]));
    char buffer[8];
    long received = 0;
    EXPECT_EQ(s.Receive(buffer, sizeof buffer, &received, 100), CPPSOCKETERR_Critical);
    EXPECT_EQ(s.GetLastError(), 10038);
    EXPECT_EQ(s.Fd(), -1);
    EXPECT_TRUE(log.Contains("Socket receive fail with error 10038 (:0)"));
  }
  // Forgotten, not closed: the pipe is still ours.
  EXPECT_EQ(write(pipeFds[1], "x", 1), 1);
  close(pipeFds[0]);
  close(pipeFds[1]);
}

// Linux raises SIGPIPE on a send to a closed connection; the class must not let it end the process.
TEST(Socket, SendToAClosedPeerIsMajorAndTheProcessLives) {
  vtest::NoUnexpectedAssertions guard;
  vtest::LogCapture log;
  Connection c;
  c.ResetClient();
  usleep(50000);
  std::vector<char> data(10000, 'x');
  CPPSOCKETERRCODE last = CPPSOCKETERR_NoError;
  for (int i = 0; i < 5 && last == CPPSOCKETERR_NoError; i++) {
    long sent = -1;
    last = c.server->Send(data.data(), static_cast<long>(data.size()), &sent, 1000);
    if (last != CPPSOCKETERR_NoError) {
      EXPECT_EQ(sent, 0);
    }
  }
  EXPECT_EQ(last, CPPSOCKETERR_Major) << ErrText(last);
  EXPECT_EQ(c.server->GetLastError(), 10054);
  EXPECT_EQ(log.Count("Socket send fail"), 0u);
}

TEST(Socket, LargeSendIsSentWhole) {
  vtest::NoUnexpectedAssertions guard;
  Connection c;
  const size_t size = 4 << 20;
  std::vector<char> data(size);
  for (size_t i = 0; i < size; i++) data[i] = static_cast<char>(i * 31);
  std::string got;
  std::thread reader([&] {
    char buffer[65536];
    while (got.size() < size) {
      ssize_t n = read(c.client, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
  });
  long sent = 0;
  EXPECT_EQ(c.server->Send(data.data(), static_cast<long>(size), &sent, 10000), CPPSOCKETERR_NoError);
  reader.join();
  EXPECT_EQ(sent, static_cast<long>(size));
  EXPECT_TRUE(got == std::string(data.begin(), data.end()));
}

TEST(Socket, DatagramsTooLargeEmptyAndFromTheirSender) {
  vtest::NoUnexpectedAssertions guard;
  vtest::LogCapture log;
  ProbeSocket listener(2, INVALID_SOCKET);
  ASSERT_EQ(listener.UDPListen("127.0.0.1", 0, nullptr), VELKORERR_Success);
  int port = listener.GetLocalPort();
  int sender = RawBound(SOCK_DGRAM);
  sockaddr_in to = Loopback(port);
  auto sendDatagram = [&](size_t n) {
    std::vector<char> d(n, 'd');
    ASSERT_EQ(sendto(sender, d.data(), n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), static_cast<ssize_t>(n));
  };
  char buffer[1500];
  long received = 9;
  char from[16] = "";
  int fromPort = 0;

  // 2000 bytes into 1500: GrowBuffer (Linux would cut it silently), and the datagram is gone.
  sendDatagram(2000);
  EXPECT_EQ(listener.Receive(buffer, sizeof buffer, &received, 2000, from, &fromPort), CPPSOCKETERR_GrowBuffer);
  EXPECT_EQ(listener.GetLastError(), 10040);
  EXPECT_EQ(received, 0);

  // An empty datagram is a datagram: no error, count 0, its sender named; the next one still arrives.
  for (bool dontWait : {false, true}) {
    sendDatagram(0);
    ASSERT_TRUE(vtest::WaitUntil([&] { return Readable(listener.Fd()); }, 20000));
    received = 9;
    fromPort = 0;
    EXPECT_EQ(listener.Receive(buffer, sizeof buffer, &received, 2000, from, &fromPort, dontWait),
              CPPSOCKETERR_NoError)
        << dontWait;
    EXPECT_EQ(received, 0);
    EXPECT_STREQ(from, "127.0.0.1");
    EXPECT_EQ(fromPort, LocalPort(sender));
  }
  sendDatagram(1500);
  EXPECT_EQ(listener.Receive(buffer, sizeof buffer, &received, 2000, from, &fromPort), CPPSOCKETERR_NoError);
  EXPECT_EQ(received, 1500);
  EXPECT_EQ(log.Count("Socket receive fail"), 0u);
  close(sender);
}

TEST(Socket, DatagramSendingConnectedOrToABoundDestination) {
  vtest::NoUnexpectedAssertions guard;
  int receiver = RawBound(SOCK_DGRAM);
  int port = LocalPort(receiver);
  char buffer[64];

  // No bind port: connected, plain sends.
  CcppSocket connected(2, INVALID_SOCKET);
  ASSERT_EQ(connected.UDPConnect("127.0.0.1", port, "127.0.0.1", 0), VELKORERR_Success);
  long sent = 0;
  ASSERT_EQ(connected.Send("one", 3, &sent, 1000), CPPSOCKETERR_NoError);
  EXPECT_EQ(sent, 3);
  ASSERT_EQ(recv(receiver, buffer, sizeof buffer, 0), 3);

  // A bind port: bound to the interface address and port, each send names the destination.
  int bindPort = FreeTcpPort();
  CcppSocket bound(2, INVALID_SOCKET);
  ASSERT_EQ(bound.UDPConnect("127.0.0.1", port, "127.0.0.1", bindPort), VELKORERR_Success);
  EXPECT_EQ(bound.GetLocalPort(), bindPort);
  ASSERT_EQ(bound.Send("two!", 4, &sent, 1000), CPPSOCKETERR_NoError);
  sockaddr_in from;
  socklen_t n = sizeof from;
  ASSERT_EQ(recvfrom(receiver, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &n), 4);
  EXPECT_EQ(ntohs(from.sin_port), bindPort);
  // A second UDPConnect does not bind again.
  EXPECT_EQ(bound.UDPConnect("127.0.0.1", port, "127.0.0.1", bindPort), VELKORERR_Success);
  close(receiver);
}

TEST(Socket, UDPConnectToAnAddressEndingIn255AllowsBroadcast) {
  vtest::NoUnexpectedAssertions guard;
  ProbeSocket s(2, INVALID_SOCKET);
  ASSERT_EQ(s.UDPConnect("127.255.255.255", 9, "127.0.0.1", FreeTcpPort()), VELKORERR_Success);
  int on = 0;
  socklen_t n = sizeof on;
  ASSERT_EQ(getsockopt(s.Fd(), SOL_SOCKET, SO_BROADCAST, &on, &n), 0);
  EXPECT_EQ(on, 1);
  ProbeSocket plain(2, INVALID_SOCKET);
  ASSERT_EQ(plain.UDPConnect("127.0.0.1", 9, "127.0.0.1", FreeTcpPort()), VELKORERR_Success);
  ASSERT_EQ(getsockopt(plain.Fd(), SOL_SOCKET, SO_BROADCAST, &on, &n), 0);
  EXPECT_EQ(on, 0);
}

TEST(Socket, SocketLevelTimeoutsInWholeSeconds) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("linSeconds>0");
  vtest::LogCapture log;
  ProbeSocket s(1, INVALID_SOCKET);
  auto receiveBound = [&]() {
    timeval t{};
    socklen_t n = sizeof t;
    getsockopt(s.Fd(), SOL_SOCKET, SO_RCVTIMEO, &t, &n);
    return t.tv_sec * 1000 + t.tv_usec / 1000;
  };
  EXPECT_EQ(receiveBound(), 1000);  // as constructed
  EXPECT_EQ(s.SetReceiveTimeout(2500), VELKORERR_Success);
  EXPECT_EQ(receiveBound(), 2000);
  EXPECT_EQ(s.SetReceiveTimeout(500), VELKORERR_Success);
  EXPECT_TRUE(log.HasAssertion("linSeconds>0"));
  EXPECT_EQ(receiveBound(), 0);
  EXPECT_EQ(s.SetReceiveTimeout(-5), VELKORERR_Success);
  EXPECT_EQ(receiveBound(), 0);
  EXPECT_EQ(s.SetSendTimeout(3000), VELKORERR_Success);
  timeval t{};
  socklen_t n = sizeof t;
  getsockopt(s.Fd(), SOL_SOCKET, SO_SNDTIMEO, &t, &n);
  EXPECT_EQ(t.tv_sec, 3);
  EXPECT_EQ(s.SetRCVBuf(32768), VELKORERR_Success);
  EXPECT_EQ(s.SetSNDBuf(32768), VELKORERR_Success);
}

// A port is free again at once after a run (no minute of TIME_WAIT), while two live listeners never
// share one.
TEST(Socket, ListenAgainRightAfterARunButNeverTwice) {
  vtest::NoUnexpectedAssertions guard;
  vtest::LogCapture log;
  int port = 0;
  {
    Connection c;
    port = c.port;
    long sent = 0;
    ASSERT_EQ(c.server->Send("bye", 3, &sent, 1000), CPPSOCKETERR_NoError);
    c.server.reset();  // the server closes first: its side of the connection lingers in TIME_WAIT
    char buffer[8];
    EXPECT_EQ(read(c.client, buffer, sizeof buffer), 3);
  }
  CcppSocket again(1, INVALID_SOCKET);
  EXPECT_EQ(again.TCPListen("127.0.0.1", port), VELKORERR_Success);
  CcppSocket second(1, INVALID_SOCKET);
  EXPECT_EQ(second.TCPListen("127.0.0.1", port), VELKORERR_Failure);
  EXPECT_EQ(second.GetLastError(), 10048);
  EXPECT_TRUE(log.Contains("Bind socket failed with error 10048"));
}

// Destroying a socket while another thread waits in it: the waiter is told to stop (flag, and a
// shutdown for a send that the flag does not stop) and the object goes only after it has left.
TEST(Socket, DestroyingASocketWhileAnotherThreadWaitsInIt) {
  vtest::NoUnexpectedAssertions guard;
  for (int round = 0; round < 2; round++) {
    Connection c;
    CcppSocket* server = c.server.release();
    std::atomic<int> code{1};
    std::atomic<int> waiterThread{0};
    std::atomic<bool> ended{false};
    std::thread waiter([&] {
      waiterThread = vtest::CurrentThreadId();
      if (round == 0) {
        char buffer[16];
        long received = 0;
        code = server->Receive(buffer, sizeof buffer, &received, 0).GetCode();  // no limit
      } else {
        // Fill the connection (the client never reads), then wait without limit on the send.
        std::vector<char> data(1 << 20, 'z');
        long sent = 0;
        CPPSOCKETERRCODE r = CPPSOCKETERR_NoError;
        while (r == CPPSOCKETERR_NoError) r = server->Send(data.data(), static_cast<long>(data.size()), &sent, 0);
        code = r.GetCode();
      }
      ended = true;
    });
    EXPECT_TRUE(vtest::WaitUntil([&] { return waiterThread != 0 && vtest::ThreadWaitsInPoll(waiterThread); }, 20000));
    std::thread deleter([&] { delete server; });
    // Told to stop, the waiter leaves; otherwise it would wait until the peer goes.
    EXPECT_TRUE(vtest::WaitUntil([&] { return ended.load(); }, 20000)) << "round " << round;
    EXPECT_EQ(code.load(), round == 0 ? CPPSOCKETERR_Timeout.GetCode() : CPPSOCKETERR_Major.GetCode());
    // An accepted connection lingers (up to 40 s) for its unsent data: the peer resets to end it.
    c.ResetClient();
    waiter.join();
    deleter.join();
  }
}

TEST(Socket, ErrnoTranslation) {
  struct Case {
    int errnoValue;
    int socketError;
  } cases[] = {{EWOULDBLOCK, 10035}, {EINPROGRESS, 10036}, {ENOTSOCK, 10038}, {EBADF, 10038},
               {EMSGSIZE, 10040},   {EADDRINUSE, 10048},  {EADDRNOTAVAIL, 10049}, {ENETUNREACH, 10051},
               {ECONNABORTED, 10053}, {ECONNRESET, 10054}, {EPIPE, 10054},   {ETIMEDOUT, 10060},
               {ECONNREFUSED, 10061}, {EHOSTUNREACH, 10065}, {EINTR, 10004}, {ENOENT, ENOENT}};
  for (const Case& c : cases) EXPECT_EQ(VelkorSocketErrorFromErrno(c.errnoValue), c.socketError) << c.errnoValue;
}
