// The UDP layer against real peers on loopback (Python sockets and socat, ports picked by the OS).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "CUDPLayer.h"
#include "VelkorTest.h"
#include "WirrowTestPeers.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Uri(const std::string& host, const std::string& port, const std::string& extra = "") {
  return "udp://" + host + ":" + port + "?netinterface=127.0.0.1" + extra;
}

using wtest::Datagram;
using wtest::ReadDatagram;

class UdpTest : public ::testing::Test {
 protected:
  vtest::NoThreadLeft cThreads{20000};
  wtest::PyPeer cPeer;
};

// Sends "ping" from the peer socket until the layer hears one: the layer's socket is then in place.
void WaitUntilListening(wtest::PyPeer& peer, const std::string& id, const std::string& port, CUDPLayer* layer) {
  for (int i = 0; i < 50; i++) {
    peer.Cmd("udp_send " + id + " 127.0.0.1 " + port + " " + wtest::Hex("ping"));
    Datagram d = ReadDatagram(layer, 100);
    if (d.result == VELKORERR_Success) {
      // Later pings may still be on their way: let them arrive and drop them.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      while (ReadDatagram(layer, 0).result == VELKORERR_Success) {
      }
      return;
    }
  }
  FAIL() << "the layer never listened";
}

TEST_F(UdpTest, ReadLayerTagsEveryDatagramWithItsSender) {
  vtest::NoUnexpectedAssertions guard;
  vtest::LogCapture log;
  auto port = cPeer.Cmd("free_port udp");
  CUDPLayer* layer = new CUDPLayer(Uri("127.0.0.1", port[1]).c_str(), "r");
  EXPECT_STREQ(layer->GetMode(), "r");
  layer->Open();
  auto a = cPeer.Cmd("udp_bind 127.0.0.1 0");
  auto b = cPeer.Cmd("udp_bind 127.0.0.1 0");
  ASSERT_EQ(a[0], "ok");
  WaitUntilListening(cPeer, a[1], port[1], layer);

  struct Row {
    std::string from;       // peer socket id
    std::string fromPort;   // its port
    std::string payload;    // hex of the datagram, or "#n" for n pattern bytes
    std::string expected;   // bytes the reader gets
  } rows[] = {
      {a[1], a[2], wtest::Hex("first"), "first"},
      {b[1], b[2], wtest::Hex("second"), "second"},
      {a[1], a[2], "#1500", wtest::Pattern(1500)},
      // An empty datagram is a datagram, not a broken link.
      {b[1], b[2], "-", ""},
      {a[1], a[2], wtest::Hex("after-empty"), "after-empty"},
  };
  for (const Row& r : rows) {
    ASSERT_EQ(cPeer.Cmd("udp_send " + r.from + " 127.0.0.1 " + port[1] + " " + r.payload)[0], "ok");
    Datagram d = ReadDatagram(layer, 3000);
    ASSERT_EQ(d.result, VELKORERR_Success) << r.payload;
    EXPECT_EQ(d.bytes, r.expected);
    EXPECT_EQ(d.sender, "127.0.0.1");
    EXPECT_EQ(std::to_string(d.port), r.fromPort);
  }
  EXPECT_EQ(ReadDatagram(layer, 0).result, VELKORERR_Timeout);

  // A datagram over 1500 bytes is not delivered and costs the socket; a new one follows after a pause.
  ASSERT_EQ(cPeer.Cmd("udp_send " + a[1] + " 127.0.0.1 " + port[1] + " #2000")[0], "ok");
  EXPECT_TRUE(wtest::WaitFor([&] { return log.Contains("UDP Receive growBuf unsupported"); }, 3000));
  EXPECT_EQ(ReadDatagram(layer, 300).result, VELKORERR_Timeout);
  WaitUntilListening(cPeer, a[1], port[1], layer);
  ASSERT_EQ(cPeer.Cmd("udp_send " + b[1] + " 127.0.0.1 " + port[1] + " " + wtest::Hex("again"))[0], "ok");
  EXPECT_EQ(ReadDatagram(layer, 3000).bytes, "again");
  EXPECT_TRUE(wtest::CloseAndRelease(layer));
}

TEST_F(UdpTest, ReadWriteWithBindPortSendsFromThatPort) {
  vtest::NoUnexpectedAssertions guard;
  auto peerSocket = cPeer.Cmd("udp_bind 127.0.0.1 0");
  auto bindPort = cPeer.Cmd("free_port udp");
  CUDPLayer* layer =
      new CUDPLayer(Uri("127.0.0.1", peerSocket[2], "&bindport=" + bindPort[1]).c_str(), "rw");
  EXPECT_STREQ(layer->GetMode(), "rw");
  // Written before the layer is open: sent once it is.
  EXPECT_EQ(layer->Write(vtest::NewBufferOf("request"), 100), VELKORERR_Success);
  layer->Open();
  auto got = cPeer.Cmd("udp_recv " + peerSocket[1] + " 5");
  ASSERT_EQ(got[0], "dgram");
  EXPECT_EQ(got[1], "127.0.0.1");
  EXPECT_EQ(got[2], bindPort[1]);  // the peer sees the bind port as the source port
  EXPECT_EQ(got[3], wtest::Hex("request"));
  // An empty buffer goes out as an empty datagram.
  EXPECT_EQ(layer->Write(vtest::NewBufferOf(""), 100), VELKORERR_Success);
  got = cPeer.Cmd("udp_recv " + peerSocket[1] + " 5");
  ASSERT_EQ(got[0], "dgram");
  EXPECT_EQ(got[3], "-");
  // The answer comes back tagged with the peer's address and port.
  ASSERT_EQ(cPeer.Cmd("udp_send " + peerSocket[1] + " 127.0.0.1 " + bindPort[1] + " " + wtest::Hex("answer"))[0],
            "ok");
  Datagram d = ReadDatagram(layer, 3000);
  ASSERT_EQ(d.result, VELKORERR_Success);
  EXPECT_EQ(d.bytes, "answer");
  EXPECT_EQ(d.sender, "127.0.0.1");
  EXPECT_EQ(std::to_string(d.port), peerSocket[2]);
  EXPECT_TRUE(wtest::CloseAndRelease(layer));
}

TEST_F(UdpTest, FailedBindIsRetriedUntilThePortIsFree) {
  vtest::LogCapture log;
  auto peerSocket = cPeer.Cmd("udp_bind 127.0.0.1 0");
  auto blocker = cPeer.Cmd("udp_bind 127.0.0.1 0 exclusive");
  ASSERT_EQ(blocker[0], "ok");
  CUDPLayer* layer = new CUDPLayer(Uri("127.0.0.1", peerSocket[2], "&bindport=" + blocker[2]).c_str(), "rw");
  layer->Open();
  layer->Write(vtest::NewBufferOf("queued while deaf"), 100);
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  // About one attempt a second, each failing its bind.
  size_t attempts = log.Count("Bind socket failed");
  EXPECT_GE(attempts, 2u);
  EXPECT_LE(attempts, 6u);
  ASSERT_EQ(cPeer.Cmd("close " + blocker[1])[0], "ok");
  auto got = cPeer.Cmd("udp_recv " + peerSocket[1] + " 5");
  ASSERT_EQ(got[0], "dgram");
  EXPECT_EQ(got[2], blocker[2]);
  EXPECT_EQ(got[3], wtest::Hex("queued while deaf"));
  EXPECT_TRUE(wtest::CloseAndRelease(layer));
}

TEST_F(UdpTest, PortsOutsideTheRangeAreRefused) {
  auto peerSocket = cPeer.Cmd("udp_bind 127.0.0.1 0");
  int port = std::stoi(peerSocket[2]);
  // 65536 + port would become port once cut to 16 bits.
  struct Row {
    std::string uri;
  } rows[] = {
      {Uri("127.0.0.1", std::to_string(65536 + port))},
      {Uri("127.0.0.1", peerSocket[2], "&bindport=" + std::to_string(65536 + 40000))},
      {Uri("127.0.0.1", "0")},
  };
  for (const Row& r : rows) {
    vtest::LogCapture log;
    CUDPLayer* layer = new CUDPLayer(r.uri.c_str(), "w");
    layer->Write(vtest::NewBufferOf("must not leave"), 100);
    layer->Open();
    EXPECT_TRUE(wtest::WaitFor([&] { return log.Contains("Invalid port"); }, 3000)) << r.uri;
    EXPECT_EQ(cPeer.Cmd("udp_recv " + peerSocket[1] + " 1")[0], "timeout") << r.uri;
    EXPECT_TRUE(wtest::CloseAndRelease(layer));
  }
}

TEST_F(UdpTest, FullOutputQueueDropsEverythingQueued) {
  vtest::LogCapture log;
  auto peerSocket = cPeer.Cmd("udp_bind 127.0.0.1 0");
  CUDPLayer* layer = new CUDPLayer(Uri("127.0.0.1", peerSocket[2]).c_str(), "w");
  // Not open: nothing drains the queue.
  for (int i = 0; i < 200; i++) ASSERT_EQ(layer->Write(vtest::NewBufferOf("old"), 0), VELKORERR_Success);
  EXPECT_EQ(layer->Write(vtest::NewBufferOf("too many"), 100), VELKORERR_Timeout);
  EXPECT_TRUE(log.Contains("UDP output overflow !"));
  ASSERT_EQ(layer->Write(vtest::NewBufferOf("marker"), 0), VELKORERR_Success);
  {
    // A null buffer is refused without emptying the queue.
    vtest::NoUnexpectedAssertions guard;
    guard.Allow("aiItem");
    vtest::LogCapture nullLog;
    EXPECT_EQ(layer->Write(nullptr, 0), VELKORERR_Failure);
    EXPECT_FALSE(nullLog.Contains("UDP output overflow !"));
  }
  layer->Open();
  auto got = cPeer.Cmd("udp_recv " + peerSocket[1] + " 5");
  ASSERT_EQ(got[0], "dgram");
  EXPECT_EQ(got[3], wtest::Hex("marker"));
  EXPECT_EQ(cPeer.Cmd("udp_recv " + peerSocket[1] + " 1")[0], "timeout");
  EXPECT_TRUE(wtest::CloseAndRelease(layer));
}

// A reader that pauses loses datagrams once the input FIFO is full; the log says how many, in one
// line per burst (at most one a second while it lasts) instead of one per datagram.
TEST_F(UdpTest, FullInputQueueDropsWithOneLinePerBurst) {
  vtest::LogCapture log;
  auto port = cPeer.Cmd("free_port udp");
  CUDPLayer* layer = new CUDPLayer(Uri("127.0.0.1", port[1]).c_str(), "r");
  layer->Open();
  auto tx = cPeer.Cmd("udp_bind 127.0.0.1 0");
  WaitUntilListening(cPeer, tx[1], port[1], layer);
  const int kSent = 1500;
  for (int i = 0; i < kSent; i++) cPeer.Cmd("udp_send " + tx[1] + " 127.0.0.1 " + port[1] + " " + wtest::Hex("d"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int got = 0;
  while (ReadDatagram(layer, 0).result == VELKORERR_Success) got++;
  EXPECT_EQ(got, 1000) << "the input FIFO holds 1000 datagrams";
  // The burst ends with the next datagram that finds room.
  cPeer.Cmd("udp_send " + tx[1] + " 127.0.0.1 " + port[1] + " " + wtest::Hex("after"));
  EXPECT_EQ(ReadDatagram(layer, 3000).bytes, "after");
  EXPECT_TRUE(wtest::WaitFor([&] { return log.Contains("UDP input overflow ! ("); }, 3000));
  unsigned lines = 0, dropped = 0;
  for (const std::string& line : log.Lines()) {
    size_t at = line.find("UDP input overflow ! (");
    if (at == std::string::npos) continue;
    lines++;
    dropped += static_cast<unsigned>(std::stoul(line.substr(at + 22)));
  }
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 3u);
  EXPECT_GE(dropped, 1u);
  EXPECT_LE(got + static_cast<int>(dropped), kSent) << "what the kernel itself dropped is not counted";
  EXPECT_TRUE(wtest::CloseAndRelease(layer));
}

// socat as the receiving end of a write-only layer; a send to a port where nothing listens is no
// failure for the writer.
TEST_F(UdpTest, WriteOnlyLayerToSocat) {
  vtest::NoUnexpectedAssertions guard;
  vtest::TempDir dir;
  auto port = cPeer.Cmd("free_port udp");
  std::string out = dir.File("received");
  vtest::ChildProcess::Options quiet;
  quiet.stdoutFile = quiet.stderrFile = "/dev/null";
  vtest::ChildProcess socat({"socat", "-u", "UDP4-RECV:" + port[1] + ",bind=127.0.0.1", "OPEN:" + out + ",creat,append"},
                            quiet);
  ASSERT_TRUE(socat.Started());
  CUDPLayer* layer = new CUDPLayer(Uri("127.0.0.1", port[1]).c_str(), "w");
  layer->Open();
  bool arrived = wtest::WaitFor(
      [&] {
        layer->Write(vtest::NewBufferOf("via socat|"), 100);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return vtest::ReadFile(out).find("via socat|") != std::string::npos;
      },
      10000);
  EXPECT_TRUE(arrived);
  socat.Stop();
  EXPECT_TRUE(wtest::CloseAndRelease(layer));
}

TEST_F(UdpTest, WrongUseOnlyAsserts) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("0");
  guard.Allow("ReadMode || WriteMode");
  guard.Allow("ReadMode");
  guard.Allow("WriteMode");
  {
    vtest::LogCapture log;
    CUDPLayer* layer = new CUDPLayer("tcp://127.0.0.1:5000?netinterface=127.0.0.1", "rw");
    EXPECT_TRUE(log.HasAssertion("0"));
    layer->Release();
  }
  {
    vtest::LogCapture log;
    CUDPLayer* layer = new CUDPLayer(Uri("127.0.0.1", "5000").c_str(), "");
    EXPECT_TRUE(log.HasAssertion("ReadMode || WriteMode"));
    layer->Release();
  }
  {
    vtest::LogCapture log;
    CUDPLayer* layer = new CUDPLayer(Uri("127.0.0.1", "5000").c_str(), "w");
    CBuffer* out = nullptr;
    EXPECT_EQ(layer->Read(&out, 0), VELKORERR_Timeout);
    EXPECT_TRUE(log.HasAssertion("ReadMode"));
    layer->Release();
  }
  {
    vtest::LogCapture log;
    CUDPLayer* layer = new CUDPLayer(Uri("127.0.0.1", "5000").c_str(), "r");
    EXPECT_EQ(layer->Write(vtest::NewBufferOf("never sent"), 0), VELKORERR_Success);
    EXPECT_TRUE(log.HasAssertion("WriteMode"));
    layer->Release();
  }
}

}  // namespace
