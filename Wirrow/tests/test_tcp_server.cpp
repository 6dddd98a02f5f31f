// The TCP server layer with real clients (Python sockets on loopback, ports picked by the OS).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CTCPServerLayer.h"
#include "VelkorTest.h"
#include "WirrowTestPeers.h"

namespace {

using Clock = std::chrono::steady_clock;
using vtest::MsSince;

struct Got {
  VELKORERR result = VELKORERR_Failure;
  TcpEvent event = TcpEvent_Data;
  std::string ip;
  int port = -1;
  std::string bytes;
};

Got ReadOne(CTCPServerLayer* layer, unsigned ms) {
  Got g;
  CBuffer* b = nullptr;
  g.result = layer->Read(&b, ms);
  if (g.result != VELKORERR_Success || !b) return g;
  g.bytes = vtest::BytesOf(b);
  CTCPAdditionalData* t = wtest::TcpDataOf(b);
  EXPECT_NE(t, nullptr) << "every server buffer names its client";
  if (t) {
    g.event = t->GetTcpEvent();
    g.ip = t->GetSenderIPString();
    g.port = t->GetSenderPort();
  }
  delete b;
  return g;
}

CBuffer* To(const std::string& ip, int port, const std::string& bytes, TcpEvent event = TcpEvent_Data) {
  CBuffer* b = vtest::NewBufferOf(bytes);
  b->AddAdditionalData(new CTCPAdditionalData(event, ip.c_str(), static_cast<unsigned short>(port)));
  return b;
}

struct Client {
  std::string id;
  int port;
};

class TcpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cBaseThreads = Velkor_GetLiveThreadCount();
    auto port = cPeer.Cmd("free_port");
    ASSERT_EQ(port[0], "ok");
    cPort = port[1];
  }
  // Opens a server on cPort and waits until it accepts.
  CTCPServerLayer* StartServer() {
    CTCPServerLayer* layer = new CTCPServerLayer(("tcp://127.0.0.1:" + cPort + "?netinterface=127.0.0.1").c_str());
    layer->Open();
    return layer;
  }
  Client Connect(const std::string& extra = "") {
    std::vector<std::string> c;
    for (int i = 0; i < 50; i++) {
      c = cPeer.Cmd("tcp_connect " + cPort + extra);
      if (c[0] == "ok") return Client{c[1], std::stoi(c[3])};
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "cannot connect: " << c[0];
    return Client{"0", 0};
  }
  Got ExpectEvent(CTCPServerLayer* layer, TcpEvent event, unsigned ms = 5000) {
    Got g = ReadOne(layer, ms);
    EXPECT_EQ(g.result, VELKORERR_Success) << "no event " << event;
    EXPECT_EQ(g.event, event);
    EXPECT_EQ(g.bytes, "");
    EXPECT_EQ(g.ip, "127.0.0.1");
    return g;
  }

  vtest::NoThreadLeft cThreads{30000};
  wtest::PyPeer cPeer;
  std::string cPort;
  unsigned cBaseThreads = 0;
};

TEST_F(TcpServerTest, ClientsEventsDataAndWrites) {
  vtest::NoUnexpectedAssertions guard;
  for (unsigned count : {1u, 3u, 5u}) {
    SCOPED_TRACE(count);
    CTCPServerLayer* server = StartServer();
    std::vector<Client> clients;
    std::set<int> connectedPorts;
    for (unsigned i = 0; i < count; i++) {
      clients.push_back(Connect());
      Got g = ExpectEvent(server, TcpEvent_Connected);
      connectedPorts.insert(g.port);
    }
    std::set<int> clientPorts;
    for (const Client& c : clients) clientPorts.insert(c.port);
    EXPECT_EQ(connectedPorts, clientPorts);

    // Data tagged with its sender.
    for (unsigned i = 0; i < count; i++)
      cPeer.Cmd("send " + clients[i].id + " " + wtest::Hex("from-" + std::to_string(i)));
    std::map<int, std::string> received;
    for (unsigned i = 0; i < count; i++) {
      Got g = ReadOne(server, 5000);
      ASSERT_EQ(g.result, VELKORERR_Success);
      EXPECT_EQ(g.event, TcpEvent_Data);
      EXPECT_EQ(g.ip, "127.0.0.1");
      received[g.port] += g.bytes;
    }
    for (unsigned i = 0; i < count; i++) EXPECT_EQ(received[clients[i].port], "from-" + std::to_string(i));

    // To one client, then to all.
    EXPECT_EQ(server->Write(To("127.0.0.1", clients[0].port, "just you"), 1000), VELKORERR_Success);
    EXPECT_EQ(cPeer.Cmd("recv " + clients[0].id + " 8 5")[1], wtest::Hex("just you"));
    EXPECT_EQ(server->Write(To("!", 0, "everyone"), 1000), VELKORERR_Success);
    for (const Client& c : clients) EXPECT_EQ(cPeer.Cmd("recv " + c.id + " 8 5")[1], wtest::Hex("everyone"));
    if (count > 1) {
      EXPECT_EQ(cPeer.Cmd("recv " + clients[1].id + " 1 0.3")[1], "-");  // nothing else came
    }
    // No such client.
    EXPECT_EQ(server->Write(To("127.0.0.1", 1, "nobody"), 100), VELKORERR_Failure);

    // A peer that closes gives its disconnected event; a write to it fails.
    cPeer.Cmd("close " + clients.back().id);
    Got g = ExpectEvent(server, TcpEvent_Disconnected);
    EXPECT_EQ(g.port, clients.back().port);
    EXPECT_TRUE(wtest::WaitFor(
        [&] { return server->Write(To("127.0.0.1", clients.back().port, "gone"), 100) == VELKORERR_Failure; },
        3000));
    clients.pop_back();

    // Close with clients connected: returns, every peer sees the end, no thread is left.
    EXPECT_TRUE(wtest::CloseAndRelease(server));
    for (const Client& c : clients) EXPECT_EQ(cPeer.Cmd("wait_eof " + c.id + " 5")[0], "eof");
    EXPECT_TRUE(wtest::WaitForLiveThreads(cBaseThreads));
    // Restart on the same port at once.
  }
}

TEST_F(TcpServerTest, WriteRoutingEdgeCases) {
  vtest::LogCapture log;
  CTCPServerLayer* server = StartServer();
  // Without clients a write to all fails.
  EXPECT_EQ(server->Write(To("!", 0, "to nobody"), 100), VELKORERR_Failure);
  // Without side data: refused with its line.
  EXPECT_EQ(server->Write(vtest::NewBufferOf("no target"), 100), VELKORERR_Failure);
  EXPECT_TRUE(log.Contains("Error, no specified target client for TCP send ..."));
  Client a = Connect();
  ExpectEvent(server, TcpEvent_Connected);
  // A disconnection request closes that client, queues no event and returns 0.
  EXPECT_EQ(server->Write(To("127.0.0.1", a.port, "", TcpEvent_Disconnected), 100), VELKORERR_Success);
  EXPECT_EQ(cPeer.Cmd("wait_eof " + a.id + " 5")[0], "eof");
  EXPECT_EQ(ReadOne(server, 500).result, VELKORERR_Timeout);
  // Once inactive, the same request still answers 0 (the client is known).
  EXPECT_TRUE(wtest::WaitFor(
      [&] { return server->Write(To("127.0.0.1", a.port, "x"), 100) == VELKORERR_Failure; }, 3000));
  EXPECT_EQ(server->Write(To("127.0.0.1", a.port, "", TcpEvent_Disconnected), 100), VELKORERR_Success);
  EXPECT_TRUE(wtest::CloseAndRelease(server));
}

// Client objects are reused by later connections and released after 10 s without use.
TEST_F(TcpServerTest, ClientObjectsAreReusedAndCleanedUp) {
  CTCPServerLayer* server = StartServer();
  EXPECT_TRUE(wtest::WaitFor([&] { return Velkor_GetLiveThreadCount() == cBaseThreads + 1; }, 3000));
  std::vector<Client> clients;
  for (int i = 0; i < 3; i++) {
    clients.push_back(Connect());
    ExpectEvent(server, TcpEvent_Connected);
  }
  EXPECT_EQ(Velkor_GetLiveThreadCount(), cBaseThreads + 4);  // the server and one thread per client
  cPeer.Cmd("close " + clients[1].id);
  ExpectEvent(server, TcpEvent_Disconnected);
  EXPECT_TRUE(wtest::WaitFor(
      [&] { return server->Write(To("127.0.0.1", clients[1].port, "x"), 100) == VELKORERR_Failure; }, 3000));
  // Its socket is gone; its thread leaves the body right after (a loaded machine may take a moment).
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Client d = Connect();
  ExpectEvent(server, TcpEvent_Connected);
  // The new connection took the inactive object: no new thread.
  EXPECT_EQ(Velkor_GetLiveThreadCount(), cBaseThreads + 4);
  for (const Client& c : {clients[0], clients[2], d}) cPeer.Cmd("close " + c.id);
  for (int i = 0; i < 3; i++) ExpectEvent(server, TcpEvent_Disconnected);
  // Inactive for more than 10 s: released at a clean-up (after every 2 s accept wait).
  EXPECT_TRUE(wtest::WaitFor([&] { return Velkor_GetLiveThreadCount() == cBaseThreads + 1; }, 20000));
  EXPECT_TRUE(wtest::CloseAndRelease(server));
}

TEST_F(TcpServerTest, ClientsBeyondTheCapAreClosed) {
  vtest::LogCapture log;
  CTCPServerLayer* server = StartServer();
  std::vector<Client> clients;
  for (unsigned i = 0; i < CTCPServerLayer::kMaxClients; i++) {
    clients.push_back(Connect());
    ExpectEvent(server, TcpEvent_Connected);
  }
  Client extra = Connect();
  EXPECT_EQ(cPeer.Cmd("wait_eof " + extra.id + " 5")[0], "eof");
  EXPECT_TRUE(log.Contains("TCPServerLayer: too many clients"));
  EXPECT_EQ(ReadOne(server, 300).result, VELKORERR_Timeout);
  // Room again once one leaves.
  cPeer.Cmd("close " + clients[0].id);
  ExpectEvent(server, TcpEvent_Disconnected);
  EXPECT_TRUE(wtest::WaitFor(
      [&] { return server->Write(To("127.0.0.1", clients[0].port, "x"), 100) == VELKORERR_Failure; }, 3000));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Client again = Connect();
  ExpectEvent(server, TcpEvent_Connected);
  EXPECT_TRUE(wtest::CloseAndRelease(server));
}

// A client that stops reading costs at most the send bound, does not freeze accepts, other clients or
// Close, and is disconnected.
TEST_F(TcpServerTest, StalledClientDoesNotFreezeTheOthers) {
  CTCPServerLayer* server = StartServer();
  Client stalled = Connect(" 4096");
  Got s = ExpectEvent(server, TcpEvent_Connected);
  // A second peer process reads everything it is sent until the server closes its connection.
  wtest::PyPeer readerPeer;
  auto r = readerPeer.Cmd("tcp_connect " + cPort);
  ASSERT_EQ(r[0], "ok");
  ExpectEvent(server, TcpEvent_Connected);
  std::vector<std::string> readerResult;
  std::thread reading([&] { readerResult = readerPeer.Cmd("wait_eof " + r[1] + " 60"); });
  std::atomic<bool> writing{true};
  std::atomic<int> writerThread{0};
  std::thread writer([&] {
    writerThread = vtest::CurrentThreadId();
    std::string big(256 * 1024, 'y');
    for (int i = 0; i < 40 && writing; i++) server->Write(To("!", 0, big), 0);
  });
  // While the broadcast is stuck on the stalled client (for the 4 s of its send bound), a new client
  // is accepted and told about: its event comes before the stalled client is given up.
  EXPECT_TRUE(vtest::WaitUntil([&] { return writerThread != 0 && vtest::ThreadWaitsInPoll(writerThread); }, 20000));
  Client late = Connect();
  Got g = ExpectEvent(server, TcpEvent_Connected, 20000);
  EXPECT_EQ(g.port, late.port);
  // The stalled client is given up once a send to it has waited out its bound.
  bool stalledGone = false;
  auto until = Clock::now() + std::chrono::seconds(20);
  while (!stalledGone && Clock::now() < until) {
    Got e = ReadOne(server, 500);
    if (e.result == VELKORERR_Success && e.event == TcpEvent_Disconnected && e.port == s.port) stalledGone = true;
  }
  EXPECT_TRUE(stalledGone);
  writing = false;
  writer.join();
  // The peers that never read go away (a connection closed with unsent data would otherwise linger in
  // the socket's close); the reading one is closed by the server's Close, which returns.
  cPeer.Cmd("close " + stalled.id);
  cPeer.Cmd("close " + late.id);
  EXPECT_TRUE(wtest::CloseAndRelease(server));
  reading.join();
  ASSERT_EQ(readerResult.size(), 2u);
  EXPECT_EQ(readerResult[0], "eof");
  // The reading client got far more than the stalled one could hold.
  EXPECT_GT(std::stol(readerResult[1]), 1024L * 1024L);
  EXPECT_TRUE(wtest::WaitForLiveThreads(cBaseThreads));
}

// Periodic broadcasts while one client never reads: each Write keeps to its time-out (the stalled
// client costs it once, then its broken link is skipped and reset), and the reading client keeps
// receiving. Then 16 clients that never read: once their links are broken they no longer keep a
// 17th out, although their peers never close.
TEST_F(TcpServerTest, ClientsThatStopReadingCostOneTimeoutAndNoPlace) {
  CTCPServerLayer* server = StartServer();
  Client stalled = Connect(" 4096");
  Got s = ExpectEvent(server, TcpEvent_Connected);
  wtest::PyPeer readerPeer;
  auto r = readerPeer.Cmd("tcp_connect " + cPort);
  ASSERT_EQ(r[0], "ok");
  ExpectEvent(server, TcpEvent_Connected);
  std::vector<std::string> readerResult;
  std::thread reading([&] { readerResult = readerPeer.Cmd("wait_eof " + r[1] + " 60"); });
  const unsigned kTimeout = 300;
  // The old lingering close held every writer for about 40 s.
  int slowWrites = 0;
  bool stalledGone = false;
  for (int i = 0; i < 40; i++) {
    if (!vtest::EndsWithin([&] { server->Write(To("!", 0, std::string(256 * 1024, 'w')), kTimeout); }, 15000))
      slowWrites++;
    Got e = ReadOne(server, 0);
    if (e.result == VELKORERR_Success && e.event == TcpEvent_Disconnected && e.port == s.port) stalledGone = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!stalledGone) stalledGone = ExpectEvent(server, TcpEvent_Disconnected).port == s.port;
  EXPECT_TRUE(stalledGone);
  EXPECT_EQ(slowWrites, 0);

  std::vector<Client> stalledMany;
  for (unsigned i = 0; i + 1 < CTCPServerLayer::kMaxClients; i++) {
    stalledMany.push_back(Connect(" 4096"));
    ExpectEvent(server, TcpEvent_Connected);
  }
  std::set<int> gone;
  // On a loaded machine a link may break a few writes later, and its Disconnected event come a little
  // after the write that broke it: keep writing until every stalled client is reported gone.
  for (int i = 0; i < 100 && gone.size() < stalledMany.size(); i++) {
    server->Write(To("!", 0, std::string(256 * 1024, 'v')), kTimeout);
    Got e;
    while ((e = ReadOne(server, i < 40 ? 0 : 100)).result == VELKORERR_Success) {
      if (e.event == TcpEvent_Disconnected) gone.insert(e.port);
    }
  }
  EXPECT_EQ(gone.size(), stalledMany.size()) << "every client that never reads is cut";
  // One place for the reading client, none for the stalled ones: a newcomer gets in.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Client late = Connect();
  Got g = ExpectEvent(server, TcpEvent_Connected, 3000);
  EXPECT_EQ(g.port, late.port);

  EXPECT_TRUE(wtest::CloseAndRelease(server));
  reading.join();
  ASSERT_EQ(readerResult.size(), 2u);
  EXPECT_EQ(readerResult[0], "eof");
  EXPECT_GE(std::stol(readerResult[1]), 40L * 256 * 1024) << "the reading client got every broadcast";
  EXPECT_TRUE(wtest::WaitForLiveThreads(cBaseThreads));
}

// A paused reader holds the sending client back instead of losing its bytes; a queue full past the
// stall time-out cuts that client, with its Disconnected event.
TEST_F(TcpServerTest, FullInputQueueHoldsClientsBackUntilTheStallTimeout) {
  vtest::LogCapture log;
  CTCPServerLayer* server = StartServer();
  Client flood = Connect();
  ExpectEvent(server, TcpEvent_Connected);
  std::string sent;
  for (int i = 0; i < 450; i++) {
    std::string piece = "p" + std::to_string(10000 + i);
    sent += piece;
    cPeer.Cmd("send " + flood.id + " " + wtest::Hex(piece));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(log.Contains("TCP input overflow"));
  EXPECT_EQ(cPeer.Cmd("wait_eof " + flood.id + " 0.2")[0], "timeout") << "the connection stays up";
  std::string got;
  while (got.size() < sent.size()) {
    Got g = ReadOne(server, 3000);
    ASSERT_EQ(g.result, VELKORERR_Success);
    ASSERT_EQ(g.event, TcpEvent_Data);
    EXPECT_EQ(g.port, flood.port);
    got += g.bytes;
  }
  EXPECT_EQ(got, sent);

  server->SetInputStallTimeoutMS(300);
  for (int i = 0; i < 600 && !log.Contains("TCP input overflow !"); i++) {
    cPeer.Cmd("send " + flood.id + " " + wtest::Hex("0123456789"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(wtest::WaitFor([&] { return log.Contains("TCP input overflow !"); }, 5000));
  EXPECT_EQ(cPeer.Cmd("wait_eof " + flood.id + " 5")[0], "eof");
  Got g;
  while ((g = ReadOne(server, 2000)).result == VELKORERR_Success && g.event == TcpEvent_Data) {
  }
  EXPECT_EQ(g.result, VELKORERR_Success);
  EXPECT_EQ(g.event, TcpEvent_Disconnected);
  EXPECT_EQ(g.port, flood.port);
  EXPECT_TRUE(wtest::CloseAndRelease(server));
}

// Connection events are never lost: each connection has the places of both its events before it is
// announced, even while data fills the queue and connections are cut for it. Once every place is held
// by unread events, a new connection is closed at once, untold.
TEST_F(TcpServerTest, EveryConnectedHasItsDisconnectedWhileTheReaderPauses) {
  vtest::LogCapture log;
  CTCPServerLayer* server = StartServer();
  // Clients whose bytes find no room are cut soon, so that many come and go while the reader pauses.
  server->SetInputStallTimeoutMS(200);
  const unsigned kPairs = 2 * CTCPServerLayer::kMaxClients;
  // Connections by client port: loopback may hand a closed connection's port to a later one.
  std::map<int, unsigned> uses;
  unsigned connections = 0;
  // One client floods the paused reader: every data place is taken (its own peer process: the send
  // blocks while the server holds it back).
  wtest::PyPeer floodPeer;
  auto flood = floodPeer.Cmd("tcp_connect " + cPort);
  ASSERT_EQ(flood[0], "ok");
  uses[std::stoi(flood[3])]++;
  connections++;
  std::thread flooding([&] { floodPeer.Cmd("sendn " + flood[1] + " 1000000"); });
  EXPECT_TRUE(wtest::WaitFor([&] { return log.Contains("TCP input overflow !"); }, 10000));
  // Meanwhile others come and go, a few at a time.
  while (connections < kPairs) {
    std::vector<Client> group;
    for (int i = 0; i < 8 && connections + group.size() < kPairs; i++) group.push_back(Connect());
    for (Client& c : group) {
      uses[c.port]++;
      connections++;
      cPeer.Cmd("send " + c.id + " " + wtest::Hex("hello"));
      cPeer.Cmd("close " + c.id);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  Client late = Connect();
  EXPECT_EQ(cPeer.Cmd("wait_eof " + late.id + " 5")[0], "eof");
  EXPECT_TRUE(log.Contains("TCPServerLayer overflow: cannot tell 'client is connected' => drop connection"));
  flooding.join();

  std::map<int, std::vector<TcpEvent>> events;
  Got g;
  while ((g = ReadOne(server, 300)).result == VELKORERR_Success) {
    if (g.event != TcpEvent_Data) events[g.port].push_back(g.event);
  }
  EXPECT_EQ(events.size(), uses.size());
  for (const auto& [port, count] : uses) {
    std::vector<TcpEvent> expected;
    for (unsigned i = 0; i < count; i++) expected.insert(expected.end(), {TcpEvent_Connected, TcpEvent_Disconnected});
    EXPECT_EQ(events[port], expected) << "client port " << port;
  }
  EXPECT_EQ(events.count(late.port), uses.count(late.port))
      << "a connection the reader was not told about stays untold";
  EXPECT_TRUE(wtest::CloseAndRelease(server));
}

}  // namespace
