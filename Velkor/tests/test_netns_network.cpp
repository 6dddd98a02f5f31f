// Runs inside a private network namespace (scripts/netns-run.sh): interfaces of known addresses.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CNetwork.h"
#include "NetworkTestLines.h"
#include "VelkorNetns.h"
#include "VelkorTest.h"

namespace {

using nettest::Ipv4;

std::string Shell(const std::string& command) {
  int status = -1;
  std::string out = vtest::RunCommand(command + " 2>&1", &status);
  EXPECT_EQ(status, 0) << command << ": " << out;
  return out;
}

std::string ListInterfaces() {
  void* handle = nullptr;
  EXPECT_EQ(CNetwork::NetworkInterfacesOpen(&handle), VELKORERR_Success);
  std::string out;
  NetworkInterfaceInformation info;
  while (CNetwork::NetworkInterfacesEnum(handle, &info) == VELKORERR_Success) {
    out += nettest::InterfaceLine(info);
  }
  CNetwork::NetworkInterfacesClose(&handle);
  return out;
}

std::string Reference(const char* argument = "") {
  return Shell(std::string("python3 '") + LAPTIMING_SOURCE_DIR + "/Velkor/tests/netif_reference.py' " + argument);
}

std::string MacOf(const std::string& name) {
  std::string mac = vtest::ReadFile("/sys/class/net/" + name + "/address");
  while (!mac.empty() && (mac.back() == '\n' || mac.back() == ' ')) mac.pop_back();
  return mac;
}

}  // namespace

TEST(NetnsInterfaces, KnownAddressesGatewayAndDynamicFlag) {
  VTEST_REQUIRE_NETNS();
  vtest::NoUnexpectedAssertions guard;
  vtest::NetnsEnd end0 = vtest::NetnsVeth(0), end1 = vtest::NetnsVeth(1);
  // A default route through end 0, a second address on end 1 (the first one counts), an interface
  // whose address has a lifetime (as a DHCP client sets it) and one without IPv4 address (its peer).
  Shell("ip route add default via 198.51.100.254 dev " + end0.mInterface);
  Shell("ip addr add 198.51.100.77/25 dev " + end1.mInterface);
  Shell("ip link add vdyn type veth peer name vnoip && ip link set vdyn up && ip link set vnoip up");
  Shell("ip addr add 203.0.113.5/28 dev vdyn valid_lft 300 preferred_lft 300");

  std::string expected = end0.mInterface + " " + MacOf(end0.mInterface) + " " + end0.mIP +
                         " 255.255.255.0 198.51.100.254 0\n" + end1.mInterface + " " + MacOf(end1.mInterface) +
                         " " + end1.mIP + " 255.255.255.0 0.0.0.0 0\n" + "vdyn " + MacOf("vdyn") +
                         " 203.0.113.5 255.255.255.240 0.0.0.0 1\n";
  std::string mine = ListInterfaces();
  std::vector<std::string> lines;
  std::istringstream in(mine);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u) << mine;
  EXPECT_EQ(mine, Reference());
  std::istringstream want(expected);
  std::vector<std::string> wanted;
  for (std::string l; std::getline(want, l);) wanted.push_back(l);
  std::sort(lines.begin(), lines.end());
  std::sort(wanted.begin(), wanted.end());
  EXPECT_EQ(lines, wanted);
}

TEST(NetnsInterfaces, LoopbackOnlyOnRequest) {
  VTEST_REQUIRE_NETNS();
  unsetenv(VELKOR_NETIF_LOOPBACK_ENV);
  EXPECT_EQ(ListInterfaces().find("lo "), std::string::npos);
  setenv(VELKOR_NETIF_LOOPBACK_ENV, "1", 1);
  std::string with = ListInterfaces();
  unsetenv(VELKOR_NETIF_LOOPBACK_ENV);
  EXPECT_EQ(with.rfind("lo 00:00:00:00:00:00 127.0.0.1 255.0.0.0 0.0.0.0 0\n", 0), 0u) << with;
  EXPECT_EQ(with, Reference("loopback"));
}

TEST(NetnsInterfaces, IndexedLookups) {
  VTEST_REQUIRE_NETNS();
  vtest::NetnsEnd end0 = vtest::NetnsVeth(0), end1 = vtest::NetnsVeth(1);
  std::string list = ListInterfaces();
  ASSERT_EQ(std::count(list.begin(), list.end(), '\n'), 2) << list;
  // Enumeration order is interface-index order: the first listed end has the lower index.
  std::string first = list.substr(0, list.find(' '));
  const vtest::NetnsEnd& e = first == end0.mInterface ? end0 : end1;

  uint8_t ip[4], mask[4], mac[6];
  ASSERT_EQ(CNetwork::NetworkInterfaceGetIPAddress(0, ip), VELKORERR_Success);
  EXPECT_EQ(Ipv4(ip), e.mIP);
  ASSERT_EQ(CNetwork::NetworkInterfaceGetSubnetMask(0, mask), VELKORERR_Success);
  EXPECT_EQ(Ipv4(mask), "255.255.255.0");
  ASSERT_EQ(CNetwork::NetworkInterfaceGetMACAddress(0, mac), VELKORERR_Success);
  char macText[18];
  EXPECT_EQ(CNetwork::BytesToMACString(mac, macText), MacOf(e.mInterface));

  uint8_t untouched[4] = {1, 2, 3, 4};
  EXPECT_EQ(CNetwork::NetworkInterfaceGetIPAddress(2, untouched), VELKORERR_End);
  EXPECT_EQ(Ipv4(untouched), "1.2.3.4");
  EXPECT_EQ(CNetwork::NetworkInterfaceGetSubnetMask(7, untouched), VELKORERR_End);
}

// The namespace has its own mount namespace: a resolver file of our own is bound over the real one.
TEST(NetnsDNS, ServersFromResolvConfIPv4First) {
  VTEST_REQUIRE_NETNS();
  vtest::TempDir dir;
  struct Case {
    const char* content;
    VELKORERR result;
    std::vector<std::string> servers;
  } cases[] = {
      {"# comment\nnameserver 2001:db8:0:0::53\nsearch example.org\nnameserver 192.0.2.53\n"
       "nameserver  192.0.2.54 # second\n; nameserver 192.0.2.99\n#nameserver 192.0.2.98\n"
       "nameserver fe80::1%vtest0\nnameserver not-an-address\n",
       VELKORERR_Success,
       {"192.0.2.53", "192.0.2.54", "2001:db8::53", "fe80::1%vtest0"}},
      {"search example.org\n", VELKORERR_End, {}},
  };
  for (const Case& c : cases) {
    vtest::WriteFile(dir.File("resolv.conf"), c.content);
    Shell("mount --bind '" + dir.File("resolv.conf") + "' /etc/resolv.conf");
    infiniteListWithPtr<char> list;
    EXPECT_EQ(CNetwork::GetDNSServers(&list), c.result);
    std::vector<std::string> mine;
    for (infiniteListWithPtr<char>::iterator i = list.begin(); i != list.end(); i++) mine.push_back(*i);
    EXPECT_EQ(mine, c.servers);
    Shell("umount /etc/resolv.conf");
  }
  // Entries already in the list count towards the result.
  vtest::WriteFile(dir.File("resolv.conf"), "options ndots:1\n");
  Shell("mount --bind '" + dir.File("resolv.conf") + "' /etc/resolv.conf");
  infiniteListWithPtr<char> list;
  list.push_back(strdup("earlier"));
  EXPECT_EQ(CNetwork::GetDNSServers(&list), VELKORERR_Success);
  EXPECT_EQ(list.count(), 1);
  Shell("umount /etc/resolv.conf");
}
