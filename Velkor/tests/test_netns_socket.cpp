// Broadcast, multicast and the decoders' privileged ports, inside a private network namespace
// (scripts/netns-run.sh): a veth pair whose ends vtest0 and vtest1 carry 198.51.100.1 and .2.
#include <string>
#include <vector>

#include "VelkorNetns.h"
#include "VelkorTest.h"
#include "cppSocket.h"

namespace {

struct Datagram {
  CPPSOCKETERRCODE result;
  std::string bytes;
  std::string sender;
  int senderPort = 0;
};

Datagram ReceiveOne(CcppSocket& s, unsigned timeoutMs) {
  char buffer[1500];
  char sender[16] = "";
  long received = 0;
  Datagram d;
  d.result = s.Receive(buffer, sizeof buffer, &received, timeoutMs, sender, &d.senderPort);
  d.bytes.assign(buffer, static_cast<size_t>(received));
  d.sender = sender;
  return d;
}

}  // namespace

// The decoder detection: a request broadcast to 255.255.255.255:32 from local port 30 of one interface
// reaches a socket listening on the other interface's own address (which Linux would not deliver to a
// socket bound to that address), exactly once.
TEST(NetnsSocket, BroadcastFromAnInterfaceReachesAListenerOnTheOtherInterfaceAddress) {
  VTEST_REQUIRE_NETNS();
  vtest::NoUnexpectedAssertions guard;
  vtest::NetnsEnd end0 = vtest::NetnsVeth(0), end1 = vtest::NetnsVeth(1);

  CcppSocket listener(2, INVALID_SOCKET);
  ASSERT_EQ(listener.UDPListen(end1.mIP.c_str(), 32, end1.mIP.c_str()), VELKORERR_Success);
  EXPECT_STREQ(listener.GetLocalIPAddressString(), end1.mIP.c_str());
  EXPECT_EQ(listener.GetLocalPort(), 32);
  CcppSocket requester(2, INVALID_SOCKET);
  ASSERT_EQ(requester.UDPConnect("255.255.255.255", 32, end0.mIP.c_str(), 30), VELKORERR_Success);

  long sent = 0;
  ASSERT_EQ(requester.Send("AT&V\r", 5, &sent, 1000), CPPSOCKETERR_NoError);
  Datagram d = ReceiveOne(listener, 2000);
  ASSERT_EQ(d.result, CPPSOCKETERR_NoError);
  EXPECT_EQ(d.bytes, "AT&V\r");
  EXPECT_EQ(d.sender, end0.mIP);
  EXPECT_EQ(d.senderPort, 30);
  // The copy the sending interface keeps for itself is not this interface's.
  EXPECT_EQ(ReceiveOne(listener, 300).result, CPPSOCKETERR_Timeout);

  // The answer goes back unicast to the requester's address and port.
  CcppSocket answer(2, INVALID_SOCKET);
  ASSERT_EQ(answer.UDPConnect(d.sender.c_str(), d.senderPort, end1.mIP.c_str(), 32 + 1000), VELKORERR_Success);
  ASSERT_EQ(answer.Send("OK", 2, &sent, 1000), CPPSOCKETERR_NoError);
  Datagram back = ReceiveOne(requester, 2000);
  ASSERT_EQ(back.result, CPPSOCKETERR_NoError);
  EXPECT_EQ(back.bytes, "OK");
  EXPECT_EQ(back.sender, end1.mIP);
}

// "This interface only": datagrams sent to another local address on the same port are not delivered,
// datagrams to the listening address are, and so are directed broadcasts of its subnet.
TEST(NetnsSocket, ListenerOnAnInterfaceAddressIgnoresOtherAddresses) {
  VTEST_REQUIRE_NETNS();
  vtest::NoUnexpectedAssertions guard;
  vtest::NetnsEnd end0 = vtest::NetnsVeth(0), end1 = vtest::NetnsVeth(1);
  const int port = 4500;
  CcppSocket listener(2, INVALID_SOCKET);
  ASSERT_EQ(listener.UDPListen(end1.mIP.c_str(), port, nullptr), VELKORERR_Success);

  struct Case {
    std::string to;
    bool delivered;
  } cases[] = {{end0.mIP, false}, {"127.0.0.1", false}, {end1.mIP, true}, {"198.51.100.255", true}};
  for (const Case& c : cases) {
    CcppSocket sender(2, INVALID_SOCKET);
    ASSERT_EQ(sender.UDPConnect(c.to.c_str(), port, end0.mIP.c_str(), 4600), VELKORERR_Success) << c.to;
    long sent = 0;
    ASSERT_EQ(sender.Send(c.to.c_str(), static_cast<long>(c.to.size()), &sent, 1000), CPPSOCKETERR_NoError) << c.to;
    Datagram d = ReceiveOne(listener, c.delivered ? 2000 : 300);
    if (c.delivered) {
      EXPECT_EQ(d.result, CPPSOCKETERR_NoError) << c.to;
      EXPECT_EQ(d.bytes, c.to);
    } else {
      EXPECT_EQ(d.result, CPPSOCKETERR_Timeout) << c.to << " was delivered: " << d.bytes;
    }
  }
  // Without waiting, a datagram for another address counts as nothing waiting.
  CcppSocket other(2, INVALID_SOCKET);
  ASSERT_EQ(other.UDPConnect(end0.mIP.c_str(), port, end0.mIP.c_str(), 4601), VELKORERR_Success);
  long sent = 0;
  ASSERT_EQ(other.Send("x", 1, &sent, 1000), CPPSOCKETERR_NoError);
  usleep(50000);
  char buffer[8];
  long received = 0;
  EXPECT_EQ(listener.Receive(buffer, sizeof buffer, &received, 0, nullptr, nullptr, true), CPPSOCKETERR_Timeout);
}

TEST(NetnsSocket, MulticastJoinOnAnInterface) {
  VTEST_REQUIRE_NETNS();
  vtest::NoUnexpectedAssertions guard;
  vtest::NetnsEnd end0 = vtest::NetnsVeth(0), end1 = vtest::NetnsVeth(1);
  const char* group = "239.1.2.3";
  CcppSocket member(2, INVALID_SOCKET);
  ASSERT_EQ(member.UDPListen(group, 5000, end1.mIP.c_str()), VELKORERR_Success);
  CcppSocket sender(2, INVALID_SOCKET);
  ASSERT_EQ(sender.UDPConnect(group, 5000, end0.mIP.c_str(), 5001), VELKORERR_Success);
  ASSERT_EQ(sender.SetTTL(1), VELKORERR_Success);
  long sent = 0;
  ASSERT_EQ(sender.Send("group", 5, &sent, 1000), CPPSOCKETERR_NoError);
  Datagram d = ReceiveOne(member, 2000);
  ASSERT_EQ(d.result, CPPSOCKETERR_NoError);
  EXPECT_EQ(d.bytes, "group");
  EXPECT_EQ(d.sender, end0.mIP);

  // Joining on an address that no interface has: refused without a log line (10049).
  vtest::LogCapture log;
  CcppSocket nowhere(2, INVALID_SOCKET);
  EXPECT_EQ(nowhere.UDPListen("239.1.2.4", 5002, "192.0.2.99"), VELKORERR_Failure);
  EXPECT_EQ(nowhere.GetLastError(), 10049);
  EXPECT_EQ(log.Count("multicast membership"), 0u);
}

// A TCP server on a privileged port of one interface, reached from the other one.
TEST(NetnsSocket, TcpOnAPrivilegedPortAcrossTheVethPair) {
  VTEST_REQUIRE_NETNS();
  vtest::NoUnexpectedAssertions guard;
  vtest::NetnsEnd end1 = vtest::NetnsVeth(1);
  CcppSocket listener(1, INVALID_SOCKET);
  ASSERT_EQ(listener.TCPListen(end1.mIP.c_str(), 80), VELKORERR_Success);
  CcppSocket client(1, INVALID_SOCKET);
  ASSERT_EQ(client.TCPConnect(end1.mIP.c_str(), 80, 2000), VELKORERR_Success);
  CcppSocket* accepted = nullptr;
  ASSERT_EQ(listener.TCPAccept(2000, &accepted), CPPSOCKETERR_NoError);
  long sent = 0;
  ASSERT_EQ(client.Send("$G", 2, &sent, 1000), CPPSOCKETERR_NoError);
  char buffer[8];
  long received = 0;
  EXPECT_EQ(accepted->Receive(buffer, sizeof buffer, &received, 2000), CPPSOCKETERR_NoError);
  EXPECT_EQ(std::string(buffer, received), "$G");
  delete accepted;
}
