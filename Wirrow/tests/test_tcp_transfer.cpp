// Bulk transfers through a TCP client layer and a TCP server layer talking to each other on loopback:
// an unpaced writer and a reader that pauses now and then; the bytes arrive whole, in order, on one
// connection.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "CTCPClientLayer.h"
#include "CTCPServerLayer.h"
#include "VelkorTest.h"
#include "WirrowTestPeers.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// 100 MB, scaled down under the sanitizers, which slow every buffer down several times.
constexpr uint64_t kTotalBytes = kSanitized ? 16ull * 1024 * 1024 : 100ull * 1024 * 1024;
constexpr unsigned kWriteSize = 64 * 1024;

// The stream's bytes: a position-dependent pattern, so that a lost, doubled or reordered piece shows.
unsigned char StreamByte(uint64_t position) {
  uint64_t x = position * 0x9E3779B97F4A7C15ull;
  return static_cast<unsigned char>((x >> 56) ^ (position >> 20));
}

// FNV-1a over the bytes as they come.
struct StreamHash {
  uint64_t mValue = 1469598103934665603ull;
  uint64_t mCount = 0;
  void Add(const unsigned char* bytes, unsigned length) {
    for (unsigned i = 0; i < length; i++) {
      mValue = (mValue ^ bytes[i]) * 1099511628211ull;
    }
    mCount += length;
  }
};

StreamHash ExpectedHash() {
  StreamHash h;
  std::string piece(kWriteSize, '\0');
  for (uint64_t at = 0; at < kTotalBytes; at += kWriteSize) {
    for (unsigned i = 0; i < kWriteSize; i++) piece[i] = static_cast<char>(StreamByte(at + i));
    h.Add(reinterpret_cast<const unsigned char*>(piece.data()), kWriteSize);
  }
  return h;
}

int FreeTcpPort() {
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

// Sends the whole stream through write(buffer): false at the first refused piece.
template <class WriteFn>
bool WriteStream(WriteFn write) {
  for (uint64_t at = 0; at < kTotalBytes; at += kWriteSize) {
    CBuffer* b = new CBuffer(kWriteSize);
    unsigned char piece[kWriteSize];
    for (unsigned i = 0; i < kWriteSize; i++) piece[i] = StreamByte(at + i);
    b->Append(piece, kWriteSize, false, 0);
    if (!write(b)) return false;
  }
  return true;
}

struct Received {
  StreamHash mHash;
  unsigned mEvents = 0;  // events seen after the first Connected
};

// Reads data until the whole stream is in (or nothing comes for 10 s), pausing 30 ms every 4 MB.
template <class Layer>
Received ReadStream(Layer* layer) {
  Received r;
  uint64_t nextPause = 4u << 20;
  while (r.mHash.mCount < kTotalBytes) {
    CBuffer* b = nullptr;
    if (layer->Read(&b, 10000) != VELKORERR_Success || !b) break;
    if (b->GetUsefulLength() == 0) {
      r.mEvents++;
    } else {
      r.mHash.Add(b->GetBuffer(), b->GetUsefulLength());
    }
    delete b;
    if (r.mHash.mCount >= nextPause) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      nextPause += 4u << 20;
    }
  }
  return r;
}

class TcpTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string port = std::to_string(FreeTcpPort());
    cServer = new CTCPServerLayer(("tcp://127.0.0.1:" + port + "?netinterface=127.0.0.1").c_str());
    cServer->Open();
    cClient = new CTCPClientLayer(("tcp://127.0.0.1:" + port + "?netinterface=127.0.0.1").c_str());
    cClient->Open();
    CBuffer* b = nullptr;
    ASSERT_EQ(cServer->Read(&b, 10000), VELKORERR_Success);
    CTCPAdditionalData* t = wtest::TcpDataOf(b);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->GetTcpEvent(), TcpEvent_Connected);
    cPeerIP = t->GetSenderIPString();
    cPeerPort = t->GetSenderPort();
    delete b;
    ASSERT_EQ(cClient->Read(&b, 10000), VELKORERR_Success);
    ASSERT_EQ(b->GetUsefulLength(), 0u);
    delete b;
  }
  void TearDown() override {
    EXPECT_TRUE(wtest::CloseAndRelease(cClient));
    EXPECT_TRUE(wtest::CloseAndRelease(cServer));
  }

  vtest::NoThreadLeft cThreads{30000};
  CTCPServerLayer* cServer = nullptr;
  CTCPClientLayer* cClient = nullptr;
  std::string cPeerIP;
  int cPeerPort = 0;
};

TEST_F(TcpTransferTest, ClientToServerArrivesWholeOnOneConnection) {
  vtest::LogCapture log;
  std::atomic<bool> written{false};
  std::thread writer([&] { written = WriteStream([&](CBuffer* b) { return cClient->Write(b, 10000) == 0; }); });
  Received r = ReadStream(cServer);
  writer.join();
  EXPECT_TRUE(written);
  StreamHash expected = ExpectedHash();
  EXPECT_EQ(r.mHash.mCount, expected.mCount);
  EXPECT_EQ(r.mHash.mValue, expected.mValue);
  EXPECT_EQ(r.mEvents, 0u) << "no disconnection, no reconnection";
  EXPECT_FALSE(log.Contains("overflow"));
}

TEST_F(TcpTransferTest, ServerToClientArrivesWholeOnOneConnection) {
  vtest::LogCapture log;
  std::atomic<bool> written{false};
  std::thread writer([&] {
    written = WriteStream([&](CBuffer* b) {
      b->AddAdditionalData(new CTCPAdditionalData(TcpEvent_Data, cPeerIP.c_str(), static_cast<unsigned short>(cPeerPort)));
      return cServer->Write(b, 10000) == 0;
    });
  });
  Received r = ReadStream(cClient);
  writer.join();
  EXPECT_TRUE(written);
  StreamHash expected = ExpectedHash();
  EXPECT_EQ(r.mHash.mCount, expected.mCount);
  EXPECT_EQ(r.mHash.mValue, expected.mValue);
  EXPECT_EQ(r.mEvents, 0u) << "no disconnection, no reconnection";
  EXPECT_FALSE(log.Contains("overflow"));
}

}  // namespace
