// The TCP layers beside plain sockets, in the same run, on loopback:
// - throughput of a 100 MB transfer (64 KiB writes, reads of one 1500-byte frame at a time) through a
//   TCP client layer and a TCP server layer, each way, against a plain socket loop with the same
//   write and read sizes;
// - round trips of a 16-byte message (client layer -> server layer, echoed back by the server's
//   reader) against a plain connected socket pair doing the same ping-pong.
// Each line gives the ratio layer / plain (throughput: above 1 is faster; round trip: above 1 is
// slower).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CTCPClientLayer.h"
#include "CTCPServerLayer.h"
#include "VelkorLog.h"

namespace {

using Clock = std::chrono::steady_clock;

// The total is a whole number of writes, 104857600 / 65536 = 1600, so a writer that steps by
// kWrite ends exactly on kTotal and leaves no extra bytes for the next run.
constexpr uint64_t kTotal = 100ull * 1024 * 1024;
constexpr unsigned kWrite = 64 * 1024;
constexpr unsigned kRead = 1500;
constexpr int kRoundTrips = 5000;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Binding to port 0 makes the kernel choose an unused port, which getsockname then reports. The
// number is held only until close, so the caller should bind it soon.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  close(fd);
  return ntohs(a.sin_port);
}

// A connected loopback pair of plain sockets (no Nagle on either end, as the layers' peers would not
// batch small messages either).
void PlainPair(int* client, int* server) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &l);
  listen(listener, 1);
  *client = socket(AF_INET, SOCK_STREAM, 0);
  // One thread can do both ends because the kernel completes the handshake from the listen
  // backlog, before accept is called.
  connect(*client, reinterpret_cast<sockaddr*>(&a), sizeof a);
  *server = accept(listener, nullptr, nullptr);
  close(listener);
}

double PlainThroughput() {
  int c, s;
  PlainPair(&c, &s);
  // Writing needs its own thread: a blocking send stalls once the socket buffers are full, and
  // only the recv loop below empties them.
  std::thread writer([c] {
    std::vector<char> piece(kWrite, 'x');
    for (uint64_t at = 0; at < kTotal; at += kWrite) {
      size_t done = 0;
      while (done < kWrite) {
        ssize_t n = send(c, piece.data() + done, kWrite - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
      }
    }
  });
  auto start = Clock::now();
  uint64_t got = 0;
  char area[kRead];
  while (got < kTotal) {
    ssize_t n = recv(s, area, sizeof area, 0);
    if (n <= 0) break;
    // A reader that keeps what it read, as the layer's reader does.
    std::vector<char> keep(area, area + n);
    got += static_cast<uint64_t>(n);
  }
  // The clock stops after the last read, so joining the thread and closing the sockets are not
  // timed.
  double seconds = Seconds(start);
  writer.join();
  close(c);
  close(s);
  return got / seconds;
}

double PlainRoundTrip() {
  int c, s;
  PlainPair(&c, &s);
  int one = 1;
  // With Nagle's algorithm on, a small message could wait for the acknowledgement of an earlier
  // one, and that delay would swamp the measured cost.
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::thread echo([s] {
    char area[kRead];
    for (int i = 0; i < kRoundTrips; i++) {
      ssize_t n = recv(s, area, sizeof area, 0);
      if (n <= 0 || send(s, area, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
    }
  });
  char message[16] = "ping-0123456789";
  char area[kRead];
  auto start = Clock::now();
  for (int i = 0; i < kRoundTrips; i++) {
    send(c, message, sizeof message, MSG_NOSIGNAL);
    size_t got = 0;
    // TCP keeps no message borders, so an echo may arrive in parts; their sizes are added up until
    // all 16 bytes are in.
    while (got < sizeof message) {
      ssize_t n = recv(c, area, sizeof area, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  double seconds = Seconds(start);
  echo.join();
  close(c);
  close(s);
  return seconds / kRoundTrips;
}

// Owns one server layer and one client layer talking over loopback. Start must succeed before
// ToClient is used, because it records the client's address; the destructor stops whatever Start
// created, even after a failed start.
struct Layers {
  CTCPServerLayer* mServer = nullptr;
  CTCPClientLayer* mClient = nullptr;
  std::string mClientIP;
  unsigned short mClientPort = 0;

  bool Start() {
    std::string uri = "tcp://127.0.0.1:" + std::to_string(FreePort()) + "?netinterface=127.0.0.1";
    mServer = new CTCPServerLayer(uri.c_str());
    mServer->Open();
    mClient = new CTCPClientLayer(uri.c_str());
    mClient->Open();
    CBuffer* b = nullptr;
    // The side data of this first buffer names the client, which becomes the target of later
    // server writes.
    if (mServer->Read(&b, 10000) != VELKORERR_Success) return false;
    for (CBufferAdditionalData* d = b->GetFirstAdditionalData(); d; d = b->GetNextAdditionalData()) {
      if (auto* t = dynamic_cast<CTCPAdditionalData*>(d)) {
        mClientIP = t->GetSenderIPString();
        mClientPort = t->GetSenderPort();
      }
    }
    delete b;
    if (mClient->Read(&b, 10000) != VELKORERR_Success) return false;
    delete b;
    return true;
  }
  CBuffer* ToClient(CBuffer* b) {
    b->AddAdditionalData(new CTCPAdditionalData(TcpEvent_Data, mClientIP.c_str(), mClientPort));
    return b;
  }
  template <class Layer>
  static void Stop(Layer* layer) {
    // The order matters: Close first, then wait until the task has ended, then Release, since the
    // base destructor is protected against delete.
    layer->Close();
    while (layer->TaskIsRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    layer->Release();
  }
  // The client goes first, so the server still exists while the client closes.
  ~Layers() {
    if (mClient) Stop(mClient);
    if (mServer) Stop(mServer);
  }
};

// Makes a new buffer for each write, because the bench does not reuse or delete one after Write.
// The static source bytes are filled once.
CBuffer* Piece() {
  static std::vector<unsigned char> bytes(kWrite, 'x');
  CBuffer* b = new CBuffer(kWrite);
  b->Append(bytes.data(), kWrite, false, 0);
  return b;
}

template <class Reader, class WriteOne>
double LayerThroughput(Reader* reader, WriteOne writeOne) {
  std::thread writer([&] {
    for (uint64_t at = 0; at < kTotal; at += kWrite) {
      // A failed write ends the thread; the reader then stops at its own failed or timed-out Read.
      if (!writeOne()) return;
    }
  });
  auto start = Clock::now();
  uint64_t got = 0;
  while (got < kTotal) {
    CBuffer* b = nullptr;
    if (reader->Read(&b, 10000) != VELKORERR_Success) break;
    got += b->GetUsefulLength();
    delete b;
  }
  double seconds = Seconds(start);
  writer.join();
  // An incomplete transfer gives 0 instead of a partial rate, so its ratio prints as 0.00.
  return got >= kTotal ? got / seconds : 0;
}

double LayerRoundTrip(Layers& l) {
  std::thread echo([&] {
    for (int i = 0; i < kRoundTrips;) {
      CBuffer* b = nullptr;
      if (l.mServer->Read(&b, 10000) != VELKORERR_Success) return;
      // A buffer without payload is dropped and i stays put, so only echoed data counts as a round
      // trip.
      if (b->GetUsefulLength() == 0) {
        delete b;
        continue;
      }
      // The bytes are copied to a fresh buffer, which does not carry the side data of the received
      // one.
      CBuffer* answer = new CBuffer(b->GetUsefulLength());
      answer->Append(b->GetBuffer(), b->GetUsefulLength(), false, 0);
      delete b;
      l.mServer->Write(l.ToClient(answer), 1000);
      i++;
    }
  });
  static const unsigned char message[16] = "ping-0123456789";
  auto start = Clock::now();
  for (int i = 0; i < kRoundTrips; i++) {
    CBuffer* m = new CBuffer(sizeof message);
    m->Append(message, sizeof message, false, 0);
    l.mClient->Write(m, 1000);
    unsigned got = 0;
    while (got < sizeof message) {
      CBuffer* b = nullptr;
      if (l.mClient->Read(&b, 10000) != VELKORERR_Success) break;
      got += b->GetUsefulLength();
      delete b;
    }
  }
  double seconds = Seconds(start);
  echo.join();
  return seconds / kRoundTrips;
}

}  // namespace

int main() {
  Velkor_Init();
  double plain = PlainThroughput();
  double toServer = 0, toClient = 0, roundTrip = 0;
  {
    // The inner scope destroys the layers before the plain round trip is timed, so their tasks do
    // not compete with it.
    Layers l;
    if (!l.Start()) {
      fprintf(stderr, "the layers did not connect\n");
      return 1;
    }
    toServer = LayerThroughput(l.mServer, [&] { return l.mClient->Write(Piece(), 10000) == VELKORERR_Success; });
    toClient = LayerThroughput(l.mClient, [&] { return l.mServer->Write(l.ToClient(Piece()), 10000) == VELKORERR_Success; });
    roundTrip = LayerRoundTrip(l);
  }
  double plainRoundTrip = PlainRoundTrip();
  // Rates use decimal megabytes: 104857600 bytes in 0.1 s print as 1048.6 MB/s.
  printf("100 MB plain socket loop:        %8.1f MB/s\n", plain / 1e6);
  printf("100 MB client layer -> server:   %8.1f MB/s  ratio %.2f\n", toServer / 1e6, toServer / plain);
  printf("100 MB server layer -> client:   %8.1f MB/s  ratio %.2f\n", toClient / 1e6, toClient / plain);
  printf("16-byte round trip, plain pair:  %8.1f us\n", plainRoundTrip * 1e6);
  printf("16-byte round trip, layers:      %8.1f us  ratio %.2f (slower)\n", roundTrip * 1e6,
         roundTrip / plainRoundTrip);
  return 0;
}
