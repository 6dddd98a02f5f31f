#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "CNetwork.h"
#include "NetworkTestLines.h"
#include "VelkorTest.h"

namespace {

std::string Expand(const char* text) {
  char* full = CNetwork::EventuallyExpandIPV6(text);
  std::string out = full ? full : "(null)";
  free(full);
  return out;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

std::string Python(const std::string& script, const std::string& args) {
  vtest::TempDir dir;
  vtest::WriteFile(dir.File("ref.py"), script);
  int status = -1;
  std::string out = vtest::RunCommand("python3 '" + dir.File("ref.py") + "' " + args, &status);
  EXPECT_EQ(status, 0) << out;
  return out;
}

using nettest::Ipv4;

}  // namespace

TEST(NetworkAddress, IPV4ParseIsTheLenientScanOfFourNumbers) {
  struct Case {
    const char* text;
    bool ok;
    const char* bytes;
  } cases[] = {
      {"10.0.0.1", true, "10.0.0.1"},
      {"255.255.255.255", true, "255.255.255.255"},
      {" 10.0.0.1", true, "10.0.0.1"},       // leading blanks
      {"10.0.0.1:2008", true, "10.0.0.1"},   // trailing text
      {"1.2.3.4.5", true, "1.2.3.4"},
      {"10. 0.0.1", true, "10.0.0.1"},       // blanks before a number
      {"+1.2.3.4", true, "1.2.3.4"},
      {"010.0.0.1", true, "10.0.0.1"},       // decimal, not octal
      {"10.0.0", false, nullptr},
      {"10.0.0.256", false, nullptr},
      {"10.0.0.-1", false, nullptr},
      {"4294967297.0.0.1", false, nullptr},  // no wrap-around into a small number
      {"99999999999999999999.1.1.1", false, nullptr},
      {"10 .0.0.1", false, nullptr},
      {"", false, nullptr},
      {"a.b.c.d", false, nullptr},
  };
  for (const Case& c : cases) {
    uint8_t out[4] = {9, 9, 9, 9};
    EXPECT_EQ(CNetwork::IPV4StringToBytes(c.text, out), c.ok) << c.text;
    EXPECT_EQ(CNetwork::IPV4StringToBytes(c.text, nullptr), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(Ipv4(out), c.bytes) << c.text;
    }
  }
  EXPECT_FALSE(CNetwork::IPV4StringToBytes(nullptr, nullptr));
}

TEST(NetworkAddress, StrictDottedQuadsAgreeWithInetPton) {
  srand(7);
  for (int i = 0; i < 500; i++) {
    uint8_t b[4];
    for (auto& x : b) x = static_cast<uint8_t>(rand() & 0xFF);
    char ours[16], theirs[16];
    CNetwork::BytesToIPV4String(b, ours);
    ASSERT_TRUE(inet_ntop(AF_INET, b, theirs, sizeof theirs));
    ASSERT_STREQ(ours, theirs);
    uint8_t back[4], pton[4];
    ASSERT_TRUE(CNetwork::IPV4StringToBytes(ours, back));
    ASSERT_EQ(inet_pton(AF_INET, ours, pton), 1);
    ASSERT_EQ(memcmp(back, pton, 4), 0) << ours;
  }
}

TEST(NetworkAddress, IPV6AndMACTexts) {
  vtest::NoUnexpectedAssertions guard;
  uint8_t b[16];
  ASSERT_TRUE(CNetwork::IPV6StringToBytes("fe80:0000:0000:0000:0202:b3ff:fe1e:8329", b));
  uint8_t pton[16];
  ASSERT_EQ(inet_pton(AF_INET6, "fe80::202:b3ff:fe1e:8329", pton), 1);
  EXPECT_EQ(memcmp(b, pton, 16), 0);
  char text[40];
  EXPECT_STREQ(CNetwork::BytesToIPV6String(pton, text), "fe80:0000:0000:0000:0202:b3ff:fe1e:8329");
  EXPECT_FALSE(CNetwork::IPV6StringToBytes("fe80::1", nullptr));  // only the full form
  EXPECT_FALSE(CNetwork::IPV6StringToBytes(nullptr, nullptr));

  uint8_t mac[6];
  ASSERT_TRUE(CNetwork::MACStringToBytes("00:1A:2b:3c:4D:ff", mac));
  char macText[18];
  EXPECT_STREQ(CNetwork::BytesToMACString(mac, macText), "00:1a:2b:3c:4d:ff");
  EXPECT_FALSE(CNetwork::MACStringToBytes("00:1a:2b:3c:4d", nullptr));
}

TEST(NetworkAddress, ExpansionAndTestsAgreeWithPythonIpaddress) {
  const char* texts[] = {"::1", "fe80::1", "::", "1::", "2001:db8::8a2e:370:7334", "FF02::1", "ff00::",
                         "1:2:3:4:5:6:7:8", "2001:DB8:0:0:0:0:0:1", "::ffff:1", "fe80::abcd:1", "fd00::2"};
  std::string args;
  for (const char* t : texts) args += std::string(" '") + t + "'";
  std::string out = Python(
      "import ipaddress, sys\n"
      "for t in sys.argv[1:]:\n"
      "    a = ipaddress.IPv6Address(t)\n"
      "    print(a.exploded, int(a.is_multicast), int(a.is_loopback))\n",
      args);
  std::vector<std::string> lines = SplitLines(out);
  ASSERT_EQ(lines.size(), sizeof texts / sizeof texts[0]);
  for (size_t i = 0; i < lines.size(); i++) {
    std::string expanded = Expand(texts[i]);
    for (auto& c : expanded) c = static_cast<char>(tolower(c));  // group digits keep their case
    std::ostringstream mine;
    mine << expanded << " " << CNetwork::IsMulticastAddress(texts[i]) << " " << CNetwork::IsLoopbackAddress(texts[i]);
    EXPECT_EQ(mine.str(), lines[i]) << texts[i];
  }
  EXPECT_EQ(Expand("FE80::A"), "FE80:0000:0000:0000:0000:0000:0000:000A");
}

TEST(NetworkAddress, IPV4TestsAgreeWithPythonIpaddress) {
  const char* texts[] = {"239.255.0.1", "240.0.0.1", "224.0.0.1", "223.255.255.255", "127.0.0.1",
                         "127.255.1.2", "128.0.0.1", "10.0.0.1", "0.0.0.0", "255.255.255.255"};
  std::string args;
  for (const char* t : texts) args += std::string(" ") + t;
  std::vector<std::string> lines = SplitLines(Python(
      "import ipaddress, sys\n"
      "for t in sys.argv[1:]:\n"
      "    a = ipaddress.IPv4Address(t)\n"
      "    print(int(a.is_multicast), int(a.is_loopback))\n",
      args));
  ASSERT_EQ(lines.size(), sizeof texts / sizeof texts[0]);
  for (size_t i = 0; i < lines.size(); i++) {
    std::ostringstream mine;
    mine << CNetwork::IsMulticastAddress(texts[i]) << " " << CNetwork::IsLoopbackAddress(texts[i]);
    EXPECT_EQ(mine.str(), lines[i]) << texts[i];
  }
}

TEST(NetworkAddress, UnparsableTextsInTheTestsAreAsserted) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("0");
  vtest::LogCapture log;
  EXPECT_FALSE(CNetwork::IsMulticastAddress("not an address"));
  EXPECT_FALSE(CNetwork::IsLoopbackAddress("127.0.0"));
  EXPECT_FALSE(CNetwork::IsMulticastAddress(nullptr));
  EXPECT_FALSE(CNetwork::IsMulticastAddress("ff02:zz::1"));
  EXPECT_EQ(log.Count("Assertion failed (0) at file"), 4u);
}

// Texts that no expansion can bring to eight groups of four digits (the decoder address of the INI
// file can hold anything): the result is "" and nothing is written beyond the 42-byte block.
TEST(NetworkAddress, HostileIPV6TextsStayWithinTheBlock) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("liNumHexFound==8");
  guard.Allow("liNumHexFound<8");
  std::string manyGroups;
  for (int i = 0; i < 200; i++) manyGroups += "ffff:";
  std::string longGroup = "1::" + std::string(5000, 'a');
  const char* hostile[] = {manyGroups.c_str(),
                           longGroup.c_str(),
                           "1:2:3:4:5:6:7:8:9",
                           "1:2:3:4:5:6:7:8::9",
                           "1::2::3",
                           "12345::1",
                           "::ffff:192.168.1.1",
                           "1:2:3:4:5:6:7:8:9:10:11:12:13:14:15:16:17:18:19:20"};
  for (const char* text : hostile) {
    EXPECT_EQ(Expand(text), "") << text;
    EXPECT_FALSE(CNetwork::IsLoopbackAddress(text));
  }
  vtest::LogCapture log;
  // Too few groups and no "::": asserted, and no partial address.
  for (const char* text : {"", "a", "a:b", "1:2:3:4:5:6:7"}) {
    EXPECT_EQ(Expand(text), "") << text;
    EXPECT_TRUE(log.HasAssertion("liNumHexFound==8")) << text;
  }
  // Eight groups beside "::" (the "::" stands for one zero group): asserted, still the right address.
  EXPECT_EQ(Expand("1:2:3:4:5:6:7::"), "0001:0002:0003:0004:0005:0006:0007:0000");
  EXPECT_TRUE(log.HasAssertion("liNumHexFound<8"));
  EXPECT_EQ(Expand(nullptr), "");
}

TEST(NetworkAddress, MasksAndMasking) {
  struct Case {
    unsigned bits;
    const char* mask;
  } v4[] = {{0, "0.0.0.0"}, {1, "128.0.0.0"}, {8, "255.0.0.0"}, {20, "255.255.240.0"}, {24, "255.255.255.0"},
            {31, "255.255.255.254"}, {32, "255.255.255.255"}};
  for (const Case& c : v4) {
    uint8_t m[4];
    EXPECT_EQ(Ipv4(CNetwork::MakeMaskIPV4(c.bits, m)), c.mask) << c.bits;
  }
  uint8_t m6[16];
  CNetwork::MakeMaskIPV6(52, m6);
  const uint8_t expected52[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(m6, expected52, 16), 0);
  CNetwork::MakeMaskIPV6(128, m6);
  for (uint8_t x : m6) EXPECT_EQ(x, 0xFF);
  CNetwork::MakeMaskIPV6(0, m6);
  for (uint8_t x : m6) EXPECT_EQ(x, 0);

  uint8_t address[4] = {192, 168, 1, 77}, mask[4], net[4];
  CNetwork::MaskAddressIPV4(address, CNetwork::MakeMaskIPV4(26, mask), net);
  EXPECT_EQ(Ipv4(net), "192.168.1.64");
  uint8_t a6[16], n6[16];
  memset(a6, 0xAB, 16);
  CNetwork::MaskAddressIPV6(a6, CNetwork::MakeMaskIPV6(52, m6), n6);
  EXPECT_EQ(n6[5], 0xAB);
  EXPECT_EQ(n6[6], 0xA0);
  EXPECT_EQ(n6[7], 0);
}

// Only reads the machine's interfaces and compares them with iproute2: nothing is sent.
TEST(NetworkInterfaces, ListEqualsIproute2OnThisMachine) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("mystruct->mpCurrentAdapter->AddressLength==6");  // interfaces without hardware address
  std::string expected =
      vtest::RunCommand(std::string("python3 '") + LAPTIMING_SOURCE_DIR + "/Velkor/tests/netif_reference.py'");
  void* handle = nullptr;
  ASSERT_EQ(CNetwork::NetworkInterfacesOpen(&handle), VELKORERR_Success);
  std::string mine;
  NetworkInterfaceInformation info;
  while (CNetwork::NetworkInterfacesEnum(handle, &info) == VELKORERR_Success) {
    mine += nettest::InterfaceLine(info);
  }
  EXPECT_EQ(CNetwork::NetworkInterfacesEnum(handle, &info), VELKORERR_End);
  EXPECT_EQ(CNetwork::NetworkInterfacesClose(&handle), VELKORERR_Success);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(mine, expected);
}

TEST(NetworkInterfaces, NullHandlesAreRefused) {
  EXPECT_EQ(CNetwork::NetworkInterfacesOpen(nullptr), VELKORERR_Failure);
  NetworkInterfaceInformation info;
  EXPECT_EQ(CNetwork::NetworkInterfacesEnum(nullptr, &info), VELKORERR_Failure);
  void* none = nullptr;
  EXPECT_EQ(CNetwork::NetworkInterfacesClose(&none), VELKORERR_Failure);
  EXPECT_EQ(CNetwork::NetworkInterfacesClose(nullptr), VELKORERR_Failure);
}

TEST(NetworkDNS, ServersAreTheNameserverLinesOfResolvConf) {
  std::vector<std::string> expected = SplitLines(Python(
      "import ipaddress\n"
      "v4, v6 = [], []\n"
      "for line in open('/etc/resolv.conf'):\n"
      "    f = line.split()\n"
      "    if len(f) >= 2 and f[0] == 'nameserver':\n"
      "        a = ipaddress.ip_address(f[1].split('%')[0])\n"
      "        (v4 if a.version == 4 else v6).append(str(a))\n"
      "for a in v4 + v6: print(a)\n",
      ""));
  infiniteListWithPtr<char> list;
  VELKORERR result = CNetwork::GetDNSServers(&list);
  EXPECT_EQ(result, expected.empty() ? VELKORERR_End : VELKORERR_Success);
  std::vector<std::string> mine;
  for (infiniteListWithPtr<char>::iterator i = list.begin(); i != list.end(); i++) mine.push_back(*i);
  EXPECT_EQ(mine, expected);
}
