// The TCP client layer against a real server (a Python peer on loopback, ports picked by the OS).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <unistd.h>

#include "CTCPClientLayer.h"
#include "VelkorTest.h"
#include "WirrowTestPeers.h"

namespace {

using Clock = std::chrono::steady_clock;
using vtest::MsSince;

std::string Uri(const std::string& host, const std::string& port) {
  return "tcp://" + host + ":" + port + "?netinterface=127.0.0.1";
}

// One buffer read from the layer, classified.
struct Got {
  VELKORERR result = VELKORERR_Failure;
  bool isEvent = false;
  TcpEvent event = TcpEvent_Data;
  std::string sender;
  int port = -1;
  std::string bytes;
  bool hasSideData = false;
};

Got ReadOne(CTCPClientLayer* layer, unsigned timeoutMs) {
  Got g;
  CBuffer* b = nullptr;
  g.result = layer->Read(&b, timeoutMs);
  if (g.result != VELKORERR_Success || !b) return g;
  g.bytes = vtest::BytesOf(b);
  g.hasSideData = b->GetFirstAdditionalData() != nullptr;
  if (b->GetUsefulLength() == 0) {
    g.isEvent = true;
    if (CTCPAdditionalData* t = wtest::TcpDataOf(b)) {
      g.event = t->GetTcpEvent();
      g.sender = t->GetSenderIPString();
      g.port = t->GetSenderPort();
    }
  }
  delete b;
  return g;
}

// Reads data until `count` bytes came (or the time is up); fails on any event in between.
std::string ReadBytes(CTCPClientLayer* layer, size_t count, unsigned ms, size_t* chunks = nullptr) {
  std::string out;
  auto start = Clock::now();
  while (out.size() < count && MsSince(start) < static_cast<long>(ms)) {
    Got g = ReadOne(layer, 200);
    if (g.result != VELKORERR_Success) continue;
    EXPECT_FALSE(g.isEvent) << "event in the middle of data";
    EXPECT_FALSE(g.hasSideData);
    EXPECT_LE(g.bytes.size(), 1500u);
    if (chunks) (*chunks)++;
    out += g.bytes;
  }
  return out;
}

void ExpectEvent(CTCPClientLayer* layer, TcpEvent event, unsigned ms = 5000) {
  Got g = ReadOne(layer, ms);
  ASSERT_EQ(g.result, VELKORERR_Success) << "no event " << event;
  ASSERT_TRUE(g.isEvent) << "data instead of event " << event;
  EXPECT_EQ(g.event, event);
  EXPECT_EQ(g.sender, "!");
  EXPECT_EQ(g.port, 0);
}

class TcpClientTest : public ::testing::Test {
 protected:
  vtest::NoThreadLeft cThreads{20000};
  vtest::NoUnexpectedAssertions cGuard;
  wtest::PyPeer cPeer;
};

TEST_F(TcpClientTest, EventsDataInOrderPeerCloseResetAndReconnect) {
  auto listener = cPeer.Cmd("tcp_listen");
  ASSERT_EQ(listener[0], "ok");
  CTCPClientLayer* layer = new CTCPClientLayer(Uri("127.0.0.1", listener[2]).c_str());
  ASSERT_EQ(layer->Open(), VELKORERR_Success);

  auto conn = cPeer.Cmd("accept " + listener[1] + " 10");
  ASSERT_EQ(conn[0], "ok");
  ExpectEvent(layer, TcpEvent_Connected);
  // Exactly one event per connection.
  EXPECT_EQ(ReadOne(layer, 300).result, VELKORERR_Timeout);

  // 3000 bytes in one burst: two or more buffers of at most 1500 bytes, in order.
  ASSERT_EQ(cPeer.Cmd("sendn " + conn[1] + " 3000")[0], "ok");
  size_t chunks = 0;
  EXPECT_EQ(ReadBytes(layer, 3000, 5000, &chunks), wtest::Pattern(3000));
  EXPECT_GE(chunks, 2u);

  // Write sends at once; the buffer belongs to the layer whatever happens.
  EXPECT_EQ(layer->Write(vtest::NewBufferOf("hello"), 500), VELKORERR_Success);
  EXPECT_EQ(cPeer.Cmd("recv " + conn[1] + " 5 5"), (std::vector<std::string>{"data", wtest::Hex("hello")}));
  EXPECT_EQ(layer->Write(vtest::NewBufferOf(""), 500), VELKORERR_Success);

  // Peer closes: disconnected, then a new connection with its own event.
  ASSERT_EQ(cPeer.Cmd("close " + conn[1])[0], "ok");
  ExpectEvent(layer, TcpEvent_Disconnected);
  conn = cPeer.Cmd("accept " + listener[1] + " 10");
  ASSERT_EQ(conn[0], "ok");
  ExpectEvent(layer, TcpEvent_Connected);

  // Peer resets: disconnected as well.
  ASSERT_EQ(cPeer.Cmd("reset " + conn[1])[0], "ok");
  ExpectEvent(layer, TcpEvent_Disconnected);
  conn = cPeer.Cmd("accept " + listener[1] + " 10");
  ASSERT_EQ(conn[0], "ok");
  ExpectEvent(layer, TcpEvent_Connected);

  EXPECT_TRUE(wtest::CloseAndRelease(layer));
  // The local close queues nothing and the peer sees the connection end.
  EXPECT_EQ(cPeer.Cmd("wait_eof " + conn[1] + " 10")[0], "eof");
}

TEST_F(TcpClientTest, RetriesWhileNothingListensThenConnects) {
  auto port = cPeer.Cmd("free_port");
  ASSERT_EQ(port[0], "ok");
  CTCPClientLayer* layer = new CTCPClientLayer(Uri("127.0.0.1", port[1]).c_str());
  layer->Open();
  // Refused attempts queue nothing, and Read answers 2 (time-out), not 1.
  auto start = Clock::now();
  for (int i = 0; i < 5; i++) EXPECT_EQ(ReadOne(layer, 500).result, VELKORERR_Timeout);
  EXPECT_GE(MsSince(start), 2000);
  // About one attempt a second: count the connect calls of this process for 4 s from outside.
  vtest::TempDir dir;
  vtest::RunCommand("timeout 4 strace -f -qq -e trace=connect -e signal=none -o " + dir.File("trace") + " -p " +
                    std::to_string(getpid()) + " >/dev/null 2>&1");
  std::string trace = vtest::ReadFile(dir.File("trace"));
  size_t attempts = 0;
  for (size_t at = trace.find("htons(" + port[1] + ")"); at != std::string::npos;
       at = trace.find("htons(" + port[1] + ")", at + 1))
    attempts++;
  EXPECT_GE(attempts, 2u) << trace;
  EXPECT_LE(attempts, 6u) << trace;
  auto listener = cPeer.Cmd("tcp_listen 127.0.0.1 " + port[1]);
  ASSERT_EQ(listener[0], "ok");
  // Still trying after more than 6 s of refusals (the peer's accept waits up to 10 s).
  auto conn = cPeer.Cmd("accept " + listener[1] + " 10");
  ASSERT_EQ(conn[0], "ok");
  ExpectEvent(layer, TcpEvent_Connected);
  EXPECT_TRUE(wtest::CloseAndRelease(layer));
}

TEST_F(TcpClientTest, BadHostGivesFailure) {
  struct Row {
    const char* uri;
    const char* logged;
  } rows[] = {
      {"tcp://not.an.address:4001?netinterface=127.0.0.1", "TCPConnect: Invalid ip address"},
      {"tcp://127.0.0.1:70000?netinterface=127.0.0.1", "Invalid port"},
  };
  for (const Row& r : rows) {
    vtest::LogCapture log;
    CTCPClientLayer* layer = new CTCPClientLayer(r.uri);
    layer->Open();
    EXPECT_TRUE(wtest::WaitFor([&] { return log.Contains(r.logged); }, 3000)) << r.uri;
    EXPECT_EQ(ReadOne(layer, 100).result, VELKORERR_Failure) << r.uri;
    // Write without connection: 1, and the buffer is gone (a leak shows under the sanitizer).
    EXPECT_EQ(layer->Write(vtest::NewBufferOf("x"), 100), VELKORERR_Failure);
    EXPECT_TRUE(wtest::CloseAndRelease(layer)) << r.uri;
  }
}

// A server that never reads: a write without time-out is bounded, the link is given up, and Close
// completes.
TEST_F(TcpClientTest, PeerThatNeverReadsCannotBlockWriteOrClose) {
  auto listener = cPeer.Cmd("tcp_listen");
  CTCPClientLayer* layer = new CTCPClientLayer(Uri("127.0.0.1", listener[2]).c_str());
  layer->Open();
  auto conn = cPeer.Cmd("accept " + listener[1] + " 10");
  ASSERT_EQ(conn[0], "ok");
  ExpectEvent(layer, TcpEvent_Connected);
  std::string big(1 << 20, 'x');
  VELKORERR result = VELKORERR_Success;
  auto start = Clock::now();
  for (int i = 0; i < 64 && result == VELKORERR_Success; i++) result = layer->Write(vtest::NewBufferOf(big), 0);
  long ms = MsSince(start);
  EXPECT_EQ(result, VELKORERR_Failure);
  EXPECT_LT(ms, 30000);
  // Another write on the broken link fails at once (or, once the layer has reconnected, goes out on
  // the new connection), instead of waiting out its 60 s time-out behind the full send buffer.
  EXPECT_TRUE(vtest::EndsWithin([&] { layer->Write(vtest::NewBufferOf("x"), 60000); }, 20000));
  // The stream is cut: the layer ends this connection and says so.
  ExpectEvent(layer, TcpEvent_Disconnected, 5000);
  layer->Close();
  EXPECT_TRUE(wtest::WaitFor([&] { return !layer->TaskIsRunning(); }, 15000));
  layer->Release();
  cPeer.Cmd("close " + conn[1]);
}

// A reader that pauses holds the peer back instead of losing bytes; only a queue that stays full past
// the stall time-out costs the connection, and then with its Disconnected event.
TEST_F(TcpClientTest, FullInputQueueHoldsThePeerBackUntilTheStallTimeout) {
  vtest::LogCapture log;
  auto listener = cPeer.Cmd("tcp_listen");
  CTCPClientLayer* layer = new CTCPClientLayer(Uri("127.0.0.1", listener[2]).c_str());
  layer->Open();
  auto conn = cPeer.Cmd("accept " + listener[1] + " 10");
  ASSERT_EQ(conn[0], "ok");
  // Many small sends, nobody reading: more than 100 buffers' worth arrive.
  std::string sent;
  for (int i = 0; i < 150; i++) {
    std::string piece = "piece" + std::to_string(1000 + i);
    sent += piece;
    cPeer.Cmd("send " + conn[1] + " " + wtest::Hex(piece));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(log.Contains("TCP input overflow"));
  EXPECT_EQ(cPeer.Cmd("wait_eof " + conn[1] + " 0.2")[0], "timeout") << "the connection stays up";
  ExpectEvent(layer, TcpEvent_Connected);
  std::string got;
  while (got.size() < sent.size()) {
    Got g = ReadOne(layer, 3000);
    ASSERT_EQ(g.result, VELKORERR_Success);
    ASSERT_FALSE(g.isEvent);
    got += g.bytes;
  }
  EXPECT_EQ(got, sent);

  // Now a reader that never comes back: after the stall time-out the link is cut.
  layer->SetInputStallTimeoutMS(300);
  for (int i = 0; i < 150; i++) {
    cPeer.Cmd("send " + conn[1] + " " + wtest::Hex("0123456789"));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(wtest::WaitFor([&] { return log.Contains("TCP input overflow !"); }, 10000));
  EXPECT_EQ(cPeer.Cmd("wait_eof " + conn[1] + " 10")[0], "eof");
  Got g;
  do {
    g = ReadOne(layer, 3000);
    ASSERT_EQ(g.result, VELKORERR_Success);
  } while (!g.isEvent);
  EXPECT_EQ(g.event, TcpEvent_Disconnected);
  auto second = cPeer.Cmd("accept " + listener[1] + " 10");
  ASSERT_EQ(second[0], "ok");
  ExpectEvent(layer, TcpEvent_Connected);
  EXPECT_TRUE(wtest::CloseAndRelease(layer));
}

TEST_F(TcpClientTest, CloseForgetsUnreadBuffersAndOpenReconnects) {
  auto listener = cPeer.Cmd("tcp_listen");
  CTCPClientLayer* layer = new CTCPClientLayer(Uri("127.0.0.1", listener[2]).c_str());
  layer->Open();
  auto conn = cPeer.Cmd("accept " + listener[1] + " 10");
  ASSERT_EQ(conn[0], "ok");
  cPeer.Cmd("send " + conn[1] + " " + wtest::Hex("unread"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  layer->Close();
  ASSERT_TRUE(wtest::WaitFor([&] { return !layer->TaskIsRunning(); }, 10000));
  EXPECT_EQ(ReadOne(layer, 0).result, VELKORERR_Timeout);
  EXPECT_EQ(cPeer.Cmd("wait_eof " + conn[1] + " 10")[0], "eof");
  layer->Open();
  conn = cPeer.Cmd("accept " + listener[1] + " 10");
  ASSERT_EQ(conn[0], "ok");
  ExpectEvent(layer, TcpEvent_Connected);
  EXPECT_TRUE(wtest::CloseAndRelease(layer));
}

}  // namespace

namespace {

// Counts the releases of a reader's signal.
class CountingSignal : public IcppSemaphore {
 public:
  VELKORERR SemObtain(uint32_t) override { return VELKORERR_Failure; }
  void SemRelease() override { mReleases++; }
  std::atomic<int> mReleases{0};
};

}  // namespace

// A reader that waits on more than the layer is told of every buffer, once it can be read: each
// release finds its buffer in the queue, and there are as many releases as buffers.
TEST_F(TcpClientTest, ReadSignalComesOncePerBufferAfterItIsQueued) {
  auto listener = cPeer.Cmd("tcp_listen");
  ASSERT_EQ(listener[0], "ok");
  CountingSignal signal;
  CTCPClientLayer* layer = new CTCPClientLayer(Uri("127.0.0.1", listener[2]).c_str());
  layer->SetReadSignal(&signal);
  ASSERT_EQ(layer->Open(), VELKORERR_Success);
  auto conn = cPeer.Cmd("accept " + listener[1] + " 10");
  ASSERT_EQ(conn[0], "ok");
  ASSERT_TRUE(vtest::WaitUntil([&] { return signal.mReleases.load() == 1; }, 5000));
  Got event = ReadOne(layer, 0);
  ASSERT_TRUE(event.isEvent);
  EXPECT_EQ(event.event, TcpEvent_Connected);

  ASSERT_EQ(cPeer.Cmd("sendn " + conn[1] + " 6000")[0], "ok");
  std::string bytes;
  int buffers = 1;
  while (bytes.size() < 6000) {
    ASSERT_TRUE(vtest::WaitUntil([&] { return signal.mReleases.load() > buffers; }, 5000)) << bytes.size();
    // Released after the buffer was queued: it is there without waiting.
    Got data = ReadOne(layer, 0);
    ASSERT_EQ(data.result, VELKORERR_Success);
    ASSERT_FALSE(data.isEvent);
    bytes += data.bytes;
    buffers++;
  }
  EXPECT_EQ(bytes, wtest::Pattern(6000));
  ASSERT_EQ(cPeer.Cmd("close " + conn[1])[0], "ok");
  ASSERT_TRUE(vtest::WaitUntil([&] { return signal.mReleases.load() > buffers; }, 5000));
  Got closed = ReadOne(layer, 0);
  EXPECT_TRUE(closed.isEvent);
  EXPECT_EQ(closed.event, TcpEvent_Disconnected);
  // The layer connects again at once (the listener still takes connections): one more event.
  ASSERT_TRUE(vtest::WaitUntil([&] { return signal.mReleases.load() > buffers + 1; }, 5000));
  Got again = ReadOne(layer, 0);
  EXPECT_TRUE(again.isEvent);
  EXPECT_EQ(again.event, TcpEvent_Connected);
  EXPECT_EQ(signal.mReleases.load(), buffers + 2);
  EXPECT_TRUE(wtest::CloseAndRelease(layer));
}
