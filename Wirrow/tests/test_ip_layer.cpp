// What an IP layer reads from its URI, and the side data that travels with buffers.
#include <gtest/gtest.h>

#include <string>

#include "CPhysicalLayer.h"
#include "VelkorTest.h"
#include "WirrowTestPeers.h"

namespace {

// The URI part of every IP layer, without a thread or a socket.
class ProbeLayer : public CIPLayer {
 public:
  // The getters are read straight after construction, without Open, so the fields must already be
  // filled by the base constructor.
  explicit ProbeLayer(const char* uri) : CIPLayer(uri) {}
  ~ProbeLayer() override {}
  VELKORERR Open() override { return VELKORERR_Success; }
  VELKORERR Close() override { return VELKORERR_Success; }
  VELKORERR Read(CBuffer**, unsigned) override { return VELKORERR_Failure; }
  VELKORERR Write(CBuffer* b, unsigned) override {
    // Write owns the buffer even when it fails, so it is freed here; the caller must not touch it
    // again.
    delete b;
    return VELKORERR_Failure;
  }
  VELKORERR Release() override { return VELKORERR_Success; }
};

TEST(IPLayer, UriFieldsTable) {
  // A path between port and query is skipped, and an empty netinterface counts as a missing one.
  // Without a port the host stays empty too, yet the query is still read. In the last row the port
  // stops at 2147483647, the largest int, while bindport 65568 is kept whole; cut to 16 bits it
  // would turn into 32, a valid-looking port.
  struct Row {
    const char* uri;
    const char* host;
    int port;
    const char* netinterface;
    int bindPort;
    const char* logged;  // a line the construction must write, or null
  } rows[] = {
      {"tcp://192.168.1.20:4001?netinterface=192.168.1.2", "192.168.1.20", 4001, "192.168.1.2", 0, nullptr},
      {"udp://255.255.255.255:32?netinterface=10.0.0.5&bindport=30", "255.255.255.255", 32, "10.0.0.5", 30,
       nullptr},
      {"tcp://192.168.1.20:4001/x?netinterface=1.2.3.4", "192.168.1.20", 4001, "1.2.3.4", 0, nullptr},
      {"tcp://192.168.1.20:4001", "192.168.1.20", 4001, "", 0, "netinterface is missing in UDP uri"},
      {"udp://10.0.0.1:32?netinterface=&bindport=", "10.0.0.1", 32, "", 0, "netinterface is missing in UDP uri"},
      {"tcp://192.168.1.20?netinterface=1.2.3.4", "", 0, "1.2.3.4", 0,
       "not implemented services search. uri has no port"},
      {"udp:///x?netinterface=1.2.3.4", "", 0, "1.2.3.4", 0, "Invalid authority"},
      // Out-of-range numbers saturate instead of overflowing; the layers refuse them when used.
      {"udp://10.0.0.1:99999999999?netinterface=1.2.3.4&bindport=65568", "10.0.0.1", 2147483647, "1.2.3.4",
       65568, nullptr},
  };
  for (const Row& r : rows) {
    // Created before the layer because the lines are written during construction, and anew for
    // each row so that an earlier row's line cannot satisfy a later one.
    vtest::LogCapture log;
    ProbeLayer layer(r.uri);
    EXPECT_STREQ(layer.GetHost(), r.host) << r.uri;
    EXPECT_EQ(layer.GetPort(), r.port) << r.uri;
    EXPECT_STREQ(layer.GetNetInterface(), r.netinterface) << r.uri;
    EXPECT_EQ(layer.GetLocalBindPort(), r.bindPort) << r.uri;
    // A null entry only skips this check; it does not demand that nothing was logged.
    if (r.logged) {
      EXPECT_TRUE(log.Contains(r.logged)) << r.uri;
    }
    // Even a malformed URI may only log a line, never raise an assertion.
    EXPECT_TRUE(log.Assertions().empty()) << r.uri;
  }
}

// The text is compared exactly, so a version change has to be made here as well.
TEST(IPLayer, Version) { EXPECT_STREQ(Wirrow_GetVersion(), "3.01.2203.272"); }

TEST(SideData, SenderBroadcastMark) {
  // Only the exact text "!" marks a broadcast. The "!!" row would fail if just the first character
  // were compared.
  struct Row {
    const char* sender;
    bool broadcast;
  } rows[] = {{"!", true}, {"!!", false}, {"", false}, {"10.0.0.1", false}};
  for (const Row& r : rows) EXPECT_EQ(CIPAdditionalData(r.sender, 0).IsSenderBroadcast(), r.broadcast) << r.sender;
}

TEST(SideData, LongSenderIsBoundedWithAssertion) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("strlen(aiszSenderString)<sizeof(_senderIPString)");
  // 19 characters are cut to the first 15, which with the terminator fill 16 bytes. The assertion
  // reports the excess, but the object stays usable and its port is intact.
  CIPAdditionalData d("1234567890123456789", 7);
  EXPECT_TRUE(guard.Log().HasAssertion("strlen(aiszSenderString)<sizeof(_senderIPString)"));
  EXPECT_EQ(std::string(d.GetSenderIPString()), "123456789012345");
  EXPECT_EQ(d.GetSenderPort(), 7);
  // The longest dotted IPv4 address has exactly 15 characters and must survive uncut, and 65535 is
  // the highest port.
  CIPAdditionalData full("255.255.255.255", 65535);
  EXPECT_STREQ(full.GetSenderIPString(), "255.255.255.255");
  EXPECT_EQ(full.GetSenderPort(), 65535);
}

TEST(SideData, CopiedBufferCarriesClones) {
  CBuffer original(3);
  original.Append(reinterpret_cast<const unsigned char*>("abc"), 3, false, 0);
  // The pointer is kept to compare with the clone later. The test never deletes it, as the buffer
  // takes it over.
  CTCPAdditionalData* tcp = new CTCPAdditionalData(TcpEvent_Disconnected, "10.1.2.3", 4001);
  original.AddAdditionalData(tcp);
  original.AddAdditionalData(new CDirectoryAdditionalData(CDirectoryAdditionalData::DirectoryEvent_Added, "/x/y"));
  CBuffer copy(original);
  CTCPAdditionalData* cloned = wtest::TcpDataOf(&copy);
  ASSERT_NE(cloned, nullptr);
  // A different address shows that the copy has its own object. If both buffers shared one, each
  // would refer to the same side data at destruction.
  EXPECT_NE(cloned, tcp);
  EXPECT_EQ(cloned->GetTcpEvent(), TcpEvent_Disconnected);
  EXPECT_STREQ(cloned->GetSenderIPString(), "10.1.2.3");
  EXPECT_EQ(cloned->GetSenderPort(), 4001);
  // Changing the clone must leave the original's event at Disconnected, which proves that the two
  // are independent.
  cloned->SetTcpEvent(TcpEvent_Data);
  EXPECT_EQ(tcp->GetTcpEvent(), TcpEvent_Disconnected);
  CDirectoryAdditionalData* dir = nullptr;
  // GetNextAdditionalData takes no argument, so the buffer itself keeps the position and a walk
  // has to begin with GetFirstAdditionalData. The cast picks the directory entry out of the mixed
  // types, showing that cloning keeps each object's real class.
  for (CBufferAdditionalData* d = copy.GetFirstAdditionalData(); d; d = copy.GetNextAdditionalData())
    if (auto* x = dynamic_cast<CDirectoryAdditionalData*>(d)) dir = x;
  ASSERT_NE(dir, nullptr);
  EXPECT_STREQ(dir->GetPathName(), "/x/y");
  EXPECT_EQ(dir->GetDirectoryEvent(), CDirectoryAdditionalData::DirectoryEvent_Added);
}

}  // namespace
