// Broadcast through the UDP layer, inside a private network namespace (loopback and one veth pair):
// the decoders' detection request from local port 30 to port 32, and the simulator's listener on its
// interface address.
#include <gtest/gtest.h>

#include <map>
#include <string>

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

}  // namespace
