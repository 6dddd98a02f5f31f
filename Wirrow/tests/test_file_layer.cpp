// The file layer's chunking, and the TCP load test against a loopback HTTP server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "CFileLayer.h"
#include "CTestMultiTCPClients.h"
#include "VelkorTest.h"
#include "WirrowTestPeers.h"

namespace {

using Clock = std::chrono::steady_clock;
using vtest::MsSince;

// Reads until the layer answers 3 (or 20 reads); the results and chunk sizes in order.
std::string ReadAll(CFileLayer* layer, std::string* bytes) {
  // The trace holds one entry per read: the numeric result, then a colon and the chunk length on
  // success, then a space. A 600-byte file gives "0:256 0:256 0:88 3 ", so one string comparison
  // checks results, sizes and order together.
  std::string trace;
  for (int i = 0; i < 20; i++) {
    // Starts as a non-null junk pointer, so the null check after a time-out passes only if Read
    // itself cleared it.
    CBuffer* b = reinterpret_cast<CBuffer*>(0x1);
    VELKORERR r = layer->Read(&b, 0);
    trace += std::to_string(r);
    if (r == VELKORERR_Success) {
      trace += ":" + std::to_string(b->GetUsefulLength());
      *bytes += vtest::BytesOf(b);
      // A successful Read hands the buffer to the caller, who must delete it.
      delete b;
    } else if (r == VELKORERR_Timeout) {
      EXPECT_EQ(b, nullptr);
    }
    trace += " ";
    // Result 2 does not stop the loop, because a time-out can come before the end is reported. The
    // limit of 20 reads bounds a layer that never ends.
    if (r == VELKORERR_End || r == VELKORERR_Failure) break;
  }
  return trace;
}

TEST(FileLayer, ChunkRows) {
  vtest::NoUnexpectedAssertions guard;
  vtest::TempDir dir;
  // A short chunk is followed directly by the end: 600 is 256 + 256 + 88, then 3. A file of
  // exactly 256 bytes fills its chunk, so the next read finds nothing and answers 2, and only the
  // one after it answers 3. An empty file behaves the same way from its first read.
  struct Row {
    size_t size;
    const char* trace;
  } rows[] = {
      {600, "0:256 0:256 0:88 3 "},
      {256, "0:256 2 3 "},
      {0, "2 3 "},
      {1, "0:1 3 "},
  };
  for (const Row& r : rows) {
    // Raw bytes: line ends and NUL bytes come out as they are in the file.
    std::string content;
    // The literal repeats every 8 characters with the NUL at index 4. Appending one character at a
    // time keeps that NUL, where appending the literal as a C string would stop at it.
    for (size_t i = 0; i < r.size; i++) content += "ab\r\n\0xyz"[i % 8];
    std::string path = dir.File("f" + std::to_string(r.size) + ".txt");
    vtest::WriteFile(path, content);
    CFileLayer* layer = new CFileLayer(("file://" + path).c_str());
    ASSERT_EQ(layer->Open(), VELKORERR_Success) << path;
    std::string bytes;
    EXPECT_EQ(ReadAll(layer, &bytes), r.trace) << r.size;
    EXPECT_EQ(bytes, content);
    EXPECT_EQ(layer->Close(), VELKORERR_Success);
    // Open again: from the start.
    ASSERT_EQ(layer->Open(), VELKORERR_Success);
    // ReadAll appends to the string, so it must be emptied before the second pass.
    bytes.clear();
    EXPECT_EQ(ReadAll(layer, &bytes), r.trace);
    layer->Close();
    EXPECT_EQ(layer->Release(), VELKORERR_Success);
  }
}

TEST(FileLayer, FailuresSleepAndWriteIsRefused) {
  vtest::NoUnexpectedAssertions guard;
  // Both assertion texts are provoked on purpose by the calls below.
  guard.Allow("0");
  guard.Allow("ainTimeout == 0");
  vtest::TempDir dir;
  CFileLayer* layer = new CFileLayer(("file://" + dir.File("missing.txt")).c_str());
  CBuffer* out = nullptr;
  auto start = Clock::now();
  EXPECT_EQ(layer->Read(&out, 200), VELKORERR_Failure);  // before Open: 1 after the time-out
  // The bound lies below the 200 ms asked for, to leave room for timer tolerance.
  EXPECT_GE(MsSince(start), 150);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(layer->Open(), VELKORERR_Failure);
  EXPECT_EQ(layer->Read(&out, 0), VELKORERR_Failure);
  // Write is not supported and leaves the buffer with the caller.
  CBuffer* b = vtest::NewBufferOf("kept");
  {
    vtest::LogCapture log;
    EXPECT_EQ(layer->Write(b, 0), VELKORERR_Failure);
    EXPECT_TRUE(log.HasAssertion("0"));
    // This check has to come before the second Write: the capture keeps what it has seen, and the
    // non-zero time-out below raises this very assertion.
    EXPECT_FALSE(log.HasAssertion("ainTimeout == 0"));
    EXPECT_EQ(layer->Write(b, 100), VELKORERR_Failure);
    EXPECT_TRUE(log.HasAssertion("ainTimeout == 0"));
  }
  // Reading and then deleting the buffer relies on the refused writes not having freed it.
  EXPECT_EQ(vtest::BytesOf(b), "kept");
  delete b;
  layer->Release();
  {
    // A new capture, so that the "0" assertion found here comes from the constructor given a
    // non-file URI and not from the writes above.
    vtest::LogCapture log;
    CFileLayer* wrong = new CFileLayer("http://127.0.0.1/x");
    EXPECT_TRUE(log.HasAssertion("0"));
    wrong->Release();
  }
}

TEST(FileLayer, TooLongPathOpensNothing) {
  vtest::TempDir dir;
  // 250 characters stay below the usual 255-byte limit for a file name, so the file can exist and
  // Open has to fail for the length of the path.
  std::string longName(250, 'n');
  std::string path = dir.File(longName);
  vtest::WriteFile(path, "x");
  CFileLayer* layer = new CFileLayer(("file://" + path).c_str());
  EXPECT_EQ(layer->Open(), VELKORERR_Failure);
  layer->Release();
}

// Five clients, one of each kind, against a real HTTP server on loopback.
TEST(TcpLoadTest, EachKindOfClientAgainstAnHttpServer) {
  // Declared first and therefore destroyed last, after the server and the directory.
  vtest::NoThreadLeft threads(30000);
  vtest::TempDir dir;
  vtest::WriteFile(dir.File("index.html"), "<html>hello</html>");
  std::string portFile = dir.File("port"), logFile = dir.File("requests");
  vtest::ChildProcess::Options output;
  // The server's standard output carries its port and its standard error the request log; the test
  // polls both as files.
  output.stdoutFile = portFile;
  output.stderrFile = logFile;
  vtest::ChildProcess server(
      {vtest::PythonPath(), std::string(LAPTIMING_SOURCE_DIR) + "/Wirrow/tests/http_server.py", dir.Path()}, output);
  ASSERT_TRUE(server.Started());
  // Waits for the line end, not just for some text, so that a half-written port number is not
  // used.
  ASSERT_TRUE(wtest::WaitFor([&] { return vtest::ReadFile(portFile).find('\n') != std::string::npos; }, 10000));
  std::string port = vtest::ReadFile(portFile);
  port.erase(port.find('\n'));

  CTestMultiTCPClients* test = new CTestMultiTCPClients();
  test->SetConnectURI(("tcp://127.0.0.1:" + port + "?netinterface=127.0.0.1").c_str());
  EXPECT_EQ(std::string(test->GetConnectURI()), "tcp://127.0.0.1:" + port + "?netinterface=127.0.0.1");
  test->StartTest(5);
  // The result is kept and checked only after EndTest and delete, so the clients are shut down
  // even when the wait runs out.
  bool sawAll = wtest::WaitFor(
      [&] {
        std::string log = vtest::ReadFile(logFile);
        return log.find("GET /404 HTTP/1.0|2") != std::string::npos &&
               log.find("GET / HTTP/1.0|3") != std::string::npos && log.find("GET / HTTP/1.0|4") != std::string::npos;
      },
      20000);
  test->EndTest();
  delete test;
  EXPECT_TRUE(sawAll) << vtest::ReadFile(logFile);
  // Only clients 2, 3 and 4 send requests, each its own.
  std::string log = vtest::ReadFile(logFile);
  // The line end in "|0\n" and "|1\n" ties the match to the whole number at the end of a log line.
  // The log was read again after EndTest, so late requests count too.
  for (const char* never : {"|0\n", "|1\n", "GET / HTTP/1.0|2", "GET /404 HTTP/1.0|3", "GET /404 HTTP/1.0|4"})
    EXPECT_EQ(log.find(never), std::string::npos) << never;
  server.Stop();

  // A connect URI of 600 characters or more is refused.
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("strlen(aiszURI)<sizeof(ciszConnectURI)");
  CTestMultiTCPClients other;
  // 600 characters are the shortest refused length, since the terminator would need a 601st place.
  // The URI is dropped whole, not cut, and the getter stays empty.
  other.SetConnectURI(std::string(600, 'u').c_str());
  EXPECT_TRUE(guard.Log().HasAssertion("strlen(aiszURI)<sizeof(ciszConnectURI)"));
  EXPECT_STREQ(other.GetConnectURI(), "");
}

}  // namespace
