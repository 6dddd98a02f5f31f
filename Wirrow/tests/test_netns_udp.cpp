// Broadcast through the UDP layer, inside a private network namespace (loopback and one veth pair):
// the decoders' detection request from local port 30 to port 32, and the simulator's listener on its
// interface address.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "CUDPLayer.h"
#include "VelkorNetns.h"
#include "VelkorTest.h"
#include "WirrowTestPeers.h"

namespace {

using wtest::Datagram;
using wtest::ReadDatagram;

TEST(NetnsUdp, BroadcastRequestReachesPeerAndInterfaceListener) {
  VTEST_REQUIRE_NETNS();
  vtest::NoThreadLeft threads(20000);
  vtest::NoUnexpectedAssertions guard;
  vtest::NetnsEnd sender = vtest::NetnsVeth(0), other = vtest::NetnsVeth(1);
  wtest::PyPeer peer;
  // First a plain socket on the any-address, then the simulator's way: a read layer on the other end's
  // address (both want port 32, so one after the other).
  auto plain = peer.Cmd("udp_bind 0.0.0.0 32 broadcast");
  ASSERT_EQ(plain[0], "ok");
  CUDPLayer* requester =
      new CUDPLayer(("udp://255.255.255.255:32?netinterface=" + sender.mIP + "&bindport=30").c_str(), "rw");
  requester->Open();
  requester->Write(vtest::NewBufferOf("detect"), 100);
  auto got = peer.Cmd("udp_recv " + plain[1] + " 5");
  ASSERT_EQ(got[0], "dgram");
  EXPECT_EQ(got[1], sender.mIP);
  EXPECT_EQ(got[2], "30");
  EXPECT_EQ(got[3], wtest::Hex("detect"));
  ASSERT_EQ(peer.Cmd("close " + plain[1])[0], "ok");

  CUDPLayer* listener =
      new CUDPLayer(("udp://" + other.mIP + ":32?netinterface=" + other.mIP).c_str(), "r");
  listener->Open();
  // Until the listener is in place, repeat the request.
  Datagram heard;
  for (int i = 0; i < 30 && heard.result != VELKORERR_Success; i++) {
    requester->Write(vtest::NewBufferOf("detect"), 100);
    heard = ReadDatagram(listener, 200);
  }
  ASSERT_EQ(heard.result, VELKORERR_Success);
  EXPECT_EQ(heard.bytes, "detect");
  EXPECT_EQ(heard.sender, sender.mIP);
  EXPECT_EQ(heard.port, 30);

  // Two answering "decoders": each answer comes back with its own sender address and port.
  auto a = peer.Cmd("udp_bind " + other.mIP + " 0");
  auto b = peer.Cmd("udp_bind " + other.mIP + " 0");
  peer.Cmd("udp_send " + a[1] + " " + sender.mIP + " 30 " + wtest::Hex("answer-a"));
  peer.Cmd("udp_send " + b[1] + " " + sender.mIP + " 30 " + wtest::Hex("answer-b"));
  std::map<int, std::string> answers;
  for (int i = 0; i < 2; i++) {
    Datagram d = ReadDatagram(requester, 3000);
    ASSERT_EQ(d.result, VELKORERR_Success);
    EXPECT_EQ(d.sender, other.mIP);
    answers[d.port] = d.bytes;
  }
  EXPECT_EQ(answers[std::stoi(a[2])], "answer-a");
  EXPECT_EQ(answers[std::stoi(b[2])], "answer-b");

  EXPECT_TRUE(wtest::CloseAndRelease(requester));
  EXPECT_TRUE(wtest::CloseAndRelease(listener));
}

// Two decoders on two network cards use the same port: one read layer per interface, both on that
// port. Each gets the unicast datagrams for its own address and each broadcast once, nothing meant
// for the other interface.
TEST(NetnsUdp, TwoListenersOnOnePortEachOwnTheirInterface) {
  VTEST_REQUIRE_NETNS();
  vtest::NoThreadLeft threads(20000);
  vtest::LogCapture log;
  vtest::NetnsEnd end0 = vtest::NetnsVeth(0), end1 = vtest::NetnsVeth(1);
  const std::string kPort = "4242";
  CUDPLayer* a = new CUDPLayer(("udp://" + end0.mIP + ":" + kPort + "?netinterface=" + end0.mIP).c_str(), "r");
  CUDPLayer* b = new CUDPLayer(("udp://" + end1.mIP + ":" + kPort + "?netinterface=" + end1.mIP).c_str(), "r");
  a->Open();
  b->Open();
  wtest::PyPeer peer;
  auto tx = peer.Cmd("udp_bind " + end0.mIP + " 0 broadcast");
  ASSERT_EQ(tx[0], "ok");
  // Until both are in place, a probe to each.
  for (auto* layer : {a, b}) {
    const std::string& ip = layer == a ? end0.mIP : end1.mIP;
    Datagram heard;
    for (int i = 0; i < 30 && heard.result != VELKORERR_Success; i++) {
      peer.Cmd("udp_send " + tx[1] + " " + ip + " " + kPort + " " + wtest::Hex("probe"));
      heard = ReadDatagram(layer, 200);
    }
    ASSERT_EQ(heard.result, VELKORERR_Success) << ip;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (auto* layer : {a, b}) {
    while (ReadDatagram(layer, 0).result == VELKORERR_Success) {
    }
  }

  struct Case {
    std::string to;
    std::string text;
    bool forA, forB;
  };
  const std::vector<Case> cases = {
      {end0.mIP, "unicast-a", true, false},
      {end1.mIP, "unicast-b", false, true},
      {"255.255.255.255", "broadcast", true, true},
      {"198.51.100.255", "directed", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(peer.Cmd("udp_send " + tx[1] + " " + c.to + " " + kPort + " " + wtest::Hex(c.text))[0], "ok");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (auto* layer : {a, b}) {
      bool wanted = layer == a ? c.forA : c.forB;
      std::vector<std::string> got;
      Datagram d;
      while ((d = ReadDatagram(layer, 0)).result == VELKORERR_Success) got.push_back(d.bytes);
      std::vector<std::string> expected;
      if (wanted) expected.push_back(c.text);
      EXPECT_EQ(got, expected) << (layer == a ? "layer on " + end0.mIP : "layer on " + end1.mIP);
    }
  }
  EXPECT_FALSE(log.Contains("Bind socket failed"));
  EXPECT_TRUE(wtest::CloseAndRelease(a));
  EXPECT_TRUE(wtest::CloseAndRelease(b));
}

}  // namespace
