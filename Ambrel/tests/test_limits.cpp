// What a request or a client may make the web server do: body and header caps, ranges, requests
// made by other sites' pages, hidden files, slow and idle clients, and a load of hostile requests.
#include <string.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "AmbrelTestHelpers.h"

using namespace ambreltest;

namespace {

std::atomic<int> gCalls{0};

void WebFunction(int, void** argv, char** answer, unsigned*) {
  gCalls++;
  *answer = strdup(argv[0] ? static_cast<const char*>(argv[0]) : "");
}

HTTPServerLimits SmallLimits() {
  HTTPServerLimits lLimits;
  lLimits.mMaxBodyBytes = 4 * 1024 * 1024;
  lLimits.mMaxHeaderBytes = 8 * 1024;
  lLimits.mMaxHeaderCount = 20;
  lLimits.mHeaderTimeoutMs = 3000;
  lLimits.mIdleTimeoutMs = 3000;
  lLimits.mCloseGraceMs = 500;
  return lLimits;
}

class LimitsTest : public SiteTest {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(VELKORERR_Success, CPHPSAPI::GetPHPSAPI(true)->RegisterPHPFunction("internalCall", WebFunction));
  }
  void SetUp() override {
    MakeRoot();
    Page("index.php", "<?php echo 'home';");
    Page("call.php", "<?php echo internalCall('called');");
    Page("input.php", "<?php $d = file_get_contents('php://input'); echo strlen($d), ':', md5($d);");
    Page("page.html", "<html>page</html>");
    mkdir((cRoot + "/sub").c_str(), 0755);
    Page("sub/index.php", "<?php echo 'sub';");
    cLimits = SmallLimits();
    Serve(&cLimits);
  }
  void Page(const std::string& aName, const std::string& aText) { vtest::WriteFile(cRoot + "/" + aName, aText); }
  std::string Host() const { return "127.0.0.1:" + std::to_string(cServer->GetPort()); }
  // One raw request on a new connection; the answer, or "" when none came in time.
  std::string Raw(const std::string& aRequest, int aTimeoutMs = 20000) {
    int lSocket = Connect(cServer->GetPort());
    EXPECT_GE(lSocket, 0);
    SendRaw(lSocket, aRequest);
    std::string lAnswer = ReadAnswer(lSocket, aTimeoutMs);
    close(lSocket);
    return lAnswer;
  }

  HTTPServerLimits cLimits;
};

TEST_F(LimitsTest, OversizedBodiesAreRefusedBeforeBeingRead) {
  // A declared length beyond the cap: 413 at once, whatever the path, and nothing is kept of what
  // the client goes on sending.
  EXPECT_EQ("<html>page</html>", Curl(cDir, cBase + "/page.html").mBody);  // the server's own start-up first
  for (const char* lPath : {"/input.php", "/page.html", "/missing.php"}) {
    int lSocket = Connect(cServer->GetPort());
    ASSERT_GE(lSocket, 0);
    long lBefore = ResidentBytes();
    ASSERT_TRUE(SendRaw(lSocket, Request(cServer, "POST", lPath, "Content-Length: 1073741824\r\n")));
    std::atomic<bool> lStop{false};
    std::thread lSender([&] {
      std::string lChunk(1 << 20, 'b');
      for (int i = 0; i < 64 && !lStop; i++)
        if (!SendRaw(lSocket, lChunk)) break;
    });
    std::string lAnswer = ReadAnswer(lSocket, 5000);
    lStop = true;
    lSender.join();
    EXPECT_EQ(413, StatusOf(lAnswer)) << lPath;
    EXPECT_NE(std::string::npos, lAnswer.find("Connection: close")) << lPath;
    EXPECT_LT(ResidentBytes() - lBefore, static_cast<long>(cLimits.mMaxBodyBytes) + 16L * 1024 * 1024) << lPath;
    close(lSocket);
  }
  // curl asks before sending (Expect: 100-continue) and is refused before sending anything.
  std::string lBig = cDir.File("big.bin");
  vtest::WriteFile(lBig, std::string(cLimits.mMaxBodyBytes + 1, 'x'));
  EXPECT_EQ(413, Curl(cDir, cBase + "/input.php", "--data-binary @" + vtest::ShellQuote(lBig)).mStatus);
  // A chunked body has no length to check first: it is cut off once over the cap.
  EXPECT_EQ(413, Curl(cDir, cBase + "/input.php", "-H 'Transfer-Encoding: chunked' --data-binary @" + vtest::ShellQuote(lBig)).mStatus);

  // At the cap it goes through, in either form, byte for byte (checked by PHP's md5).
  std::string lFull = cDir.File("full.bin");
  std::string lData(cLimits.mMaxBodyBytes, 'y');
  for (size_t i = 0; i < lData.size(); i += 4093) lData[i] = static_cast<char>(i);
  vtest::WriteFile(lFull, lData);
  std::string lMd5 = vtest::RunCommand("md5sum " + vtest::ShellQuote(lFull) + " | cut -c1-32");
  lMd5.pop_back();
  std::string lExpected = std::to_string(lData.size()) + ":" + lMd5;
  EXPECT_EQ(lExpected, Curl(cDir, cBase + "/input.php", "--data-binary @" + vtest::ShellQuote(lFull)).mBody);
  EXPECT_EQ(lExpected,
            Curl(cDir, cBase + "/input.php", "-H 'Transfer-Encoding: chunked' --data-binary @" + vtest::ShellQuote(lFull)).mBody);
}

TEST_F(LimitsTest, ThePathAndTheMethodAreCheckedBeforeTheBody) {
  // The head alone gets its answer; the announced body is never waited for.
  struct Case {
    std::string mRequest;
    int mStatus;
  } lCases[] = {
      {Request(cServer, "POST", "/page.html", "Content-Length: 1000\r\n"), 405},
      {Request(cServer, "POST", "/missing.php", "Content-Length: 1000\r\n"), 404},
      {Request(cServer, "POST", "/../x.php", "Content-Length: 1000\r\n"), 403},
      {Request(cServer, "PUT", "/input.php", "Content-Length: 1000\r\n"), 405},
      {"POST /input.php HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 1000\r\n\r\n", 403},
  };
  for (const auto& lCase : lCases) {
    std::string lAnswer = Raw(lCase.mRequest);
    EXPECT_EQ(lCase.mStatus, StatusOf(lAnswer)) << lCase.mRequest;
  }
  EXPECT_EQ(0, gCalls.load());
}

TEST_F(LimitsTest, HeadersAreCappedInCountAndSize) {
  std::string lMany;
  for (unsigned i = 0; i <= cLimits.mMaxHeaderCount; i++) lMany += "X-H" + std::to_string(i) + ": v\r\n";
  std::string lLarge = "X-Large: " + std::string(cLimits.mMaxHeaderBytes, 'a') + "\r\n";
  struct Case {
    std::string mRequest;
    int mStatus;
  } lCases[] = {
      {Request(cServer, "GET", "/page.html", lMany), 431},
      {Request(cServer, "GET", "/page.html", lLarge), 431},
      {Request(cServer, "GET", "/" + std::string(cLimits.mMaxHeaderBytes + 10, 'p')), 414},
      {Request(cServer, "GET", "/page.html", "Content-Length: 3\r\nContent-Length: 4\r\n"), 400},
      {Request(cServer, "GET", "/page.html", "Content-Length: 3x\r\n"), 400},
      {Request(cServer, "GET", "/page.html", "Transfer-Encoding: gzip\r\n"), 501},
      {"GET /page.html HTTP/3.0\r\n\r\n", 505},
      {"\r\n\r\n" + Request(cServer, "GET", "/page.html"), 200},  // empty lines before a request are allowed
  };
  for (const auto& lCase : lCases) {
    std::string lAnswer = Raw(lCase.mRequest);
    EXPECT_EQ(lCase.mStatus, StatusOf(lAnswer)) << lCase.mRequest.substr(0, 80);
  }
  // The server keeps serving after all that.
  EXPECT_EQ("<html>page</html>", Curl(cDir, cBase + "/page.html").mBody);
}

TEST_F(LimitsTest, RangesGetPartialContentOrTheWholeFile) {
  std::string lData;
  for (int i = 0; i < 100000; i++) lData += static_cast<char>('a' + i % 26);
  Page("export.csv", lData);
  std::string lURL = cBase + "/export.csv";
  Reply lPart = Curl(cDir, lURL, "-r 10-19");
  EXPECT_EQ(206, lPart.mStatus);
  EXPECT_EQ(lData.substr(10, 10), lPart.mBody);
  EXPECT_NE(std::string::npos, lPart.mHeaders.find("Content-Range: bytes 10-19/100000"));
  Reply lTail = Curl(cDir, lURL, "-r -5");
  EXPECT_EQ(206, lTail.mStatus);
  EXPECT_EQ(lData.substr(99995), lTail.mBody);

  Reply lBeyond = Curl(cDir, lURL, "-r 100000-");
  EXPECT_EQ(416, lBeyond.mStatus);
  EXPECT_NE(std::string::npos, lBeyond.mHeaders.find("Content-Range: bytes */100000"));

  // Thousands of overlapping ranges (which once multiplied the file) and any list of ranges get
  // the whole file once.
  std::string lRanges = "bytes=0-";
  for (int i = 0; i < 2700; i++) lRanges += ",0-";
  std::string lHeaderFile = cDir.File("range.txt");
  vtest::WriteFile(lHeaderFile, "Range: " + lRanges + "\r\n");
  Reply lMany = Curl(cDir, lURL, "-H @" + vtest::ShellQuote(lHeaderFile));
  EXPECT_EQ(431, lMany.mStatus);  // beyond this server's small header cap
  HTTPServerLimits lWide = cLimits;
  lWide.mMaxHeaderBytes = 64 * 1024;
  cServer->SetLimits(lWide);
  lMany = Curl(cDir, lURL, "-H @" + vtest::ShellQuote(lHeaderFile));
  EXPECT_EQ(200, lMany.mStatus);
  EXPECT_TRUE(lMany.mBody == lData);
  Reply lTwo = Curl(cDir, lURL, "-r 0-1,5-6");
  EXPECT_EQ(200, lTwo.mStatus);
  EXPECT_EQ(lData.size(), lTwo.mBody.size());
  EXPECT_EQ(lData, Curl(cDir, lURL).mBody);
}

TEST_F(LimitsTest, AnswersOfPagesKeepTheirLengthAndAValidStatus) {
  Page("long.php", "<?php echo str_repeat('z', 12345);");
  Reply lHead = Curl(cDir, cBase + "/long.php", "-I");
  EXPECT_EQ(200, lHead.mStatus);
  EXPECT_NE(std::string::npos, lHead.mHeaders.find("Content-Length: 12345")) << lHead.mHeaders;
  EXPECT_EQ(std::string::npos, lHead.mBody.find("zzz"));

  vtest::LogCapture lLog;
  struct Case {
    const char* mCode;
    int mStatus;
  } lCases[] = {{"1000", 500}, {"99", 500}, {"100", 500}, {"599", 599}, {"204", 204}, {"418", 418}};
  for (const auto& lCase : lCases) {
    Page("status.php", std::string("<?php http_response_code(") + lCase.mCode + "); echo 'x';");
    EXPECT_EQ(lCase.mStatus, Curl(cDir, cBase + "/status.php").mStatus) << lCase.mCode;
  }
  EXPECT_TRUE(lLog.Contains("set the status 1000"));
}

TEST_F(LimitsTest, RedirectsStayOnThisSite) {
  struct Case {
    const char* mPath;
    const char* mLocation;
  } lCases[] = {
      {"/sub", "Location: /sub/\r\n"},
      {"//sub", "Location: /sub/\r\n"},  // not "//sub/", another host to a browser
      {"///sub?x=1", "Location: /sub/?x=1\r\n"},
  };
  for (const auto& lCase : lCases) {
    Reply lReply = Curl(cDir, cBase + lCase.mPath);
    EXPECT_EQ(301, lReply.mStatus) << lCase.mPath;
    EXPECT_NE(std::string::npos, lReply.mHeaders.find(lCase.mLocation)) << lCase.mPath << "\n" << lReply.mHeaders;
  }
}

TEST_F(LimitsTest, HiddenFilesAndBackupsAreNotServed) {
  mkdir((cRoot + "/.git").c_str(), 0755);
  mkdir((cRoot + "/.publishing").c_str(), 0755);
  Page(".htpasswd", "SECRET");
  Page(".git/config", "SECRET");
  Page("call.php~", "SECRET");
  Page("call.php.bak", "SECRET");
  Page("NOTES.BAK", "SECRET");
  Page(".publishing/publish.html", "published");  // the one hidden folder the programs serve
  ASSERT_EQ(0, symlink((cRoot + "/.htpasswd").c_str(), (cRoot + "/alias.txt").c_str()));
  for (const char* lPath : {"/.htpasswd", "/.git/config", "/.git/", "/call.php~", "/call.php.bak", "/NOTES.BAK",
                            "/%2ehtpasswd", "/alias.txt", "/./page.html"}) {
    Reply lReply = Curl(cDir, cBase + lPath);
    EXPECT_EQ(404, lReply.mStatus) << lPath;
    EXPECT_EQ(std::string::npos, lReply.mBody.find("SECRET")) << lPath;
  }
  EXPECT_EQ("published", Curl(cDir, cBase + "/.publishing/publish.html").mBody);
}

TEST_F(LimitsTest, RequestsMadeByOtherSitesPagesAreRefused) {
  std::string lPort = std::to_string(cServer->GetPort());
  struct Case {
    std::string mHeaders;
    int mPage;    // status for the PHP page
    int mStatic;  // and for a static file
  } lCases[] = {
      {"", 200, 200},
      {"-H 'Sec-Fetch-Site: none'", 200, 200},  // typed address, bookmark
      {"-H 'Sec-Fetch-Site: same-origin' -H 'Origin: http://127.0.0.1:" + lPort + "'", 200, 200},
      {"-H 'Origin: http://localhost:" + lPort + "'", 200, 200},
      {"-H 'Sec-Fetch-Site: same-site'", 200, 200},  // a link from another program on 127.0.0.1
      {"-H 'Sec-Fetch-Site: cross-site'", 403, 200},
      {"-H 'Origin: http://localhost:5204'", 403, 403},
      {"-H 'Origin: http://127.0.0.1:" + std::to_string(cServer->GetPort() + 1) + "'", 403, 403},
      {"-H 'Origin: null'", 403, 403},
      {"-H 'Origin: https://127.0.0.1:" + lPort + "'", 403, 403},
  };
  for (const auto& lCase : lCases) {
    int lCallsBefore = gCalls;
    Reply lPage = Curl(cDir, cBase + "/call.php", "-d x=1 " + lCase.mHeaders);
    EXPECT_EQ(lCase.mPage, lPage.mStatus) << lCase.mHeaders;
    EXPECT_EQ(lCase.mPage == 200 ? lCallsBefore + 1 : lCallsBefore, gCalls.load()) << lCase.mHeaders;
    EXPECT_EQ(lCase.mStatic, Curl(cDir, cBase + "/page.html", lCase.mHeaders).mStatus) << lCase.mHeaders;
  }
  // No other site may frame our pages or have the browser guess their type.
  for (const char* lPath : {"/page.html", "/index.php", "/missing.html"}) {
    Reply lReply = Curl(cDir, cBase + lPath);
    EXPECT_NE(std::string::npos, lReply.mHeaders.find("X-Frame-Options: DENY")) << lPath;
    EXPECT_NE(std::string::npos, lReply.mHeaders.find("X-Content-Type-Options: nosniff")) << lPath;
  }
}

// Connections made and each given one line.
std::vector<int> StartHeads(CHTTPServer* aServer, int aCount) {
  std::vector<int> lSockets;
  for (int i = 0; i < aCount; i++) {
    int lSocket = Connect(aServer->GetPort());
    EXPECT_GE(lSocket, 0);
    if (lSocket < 0) break;
    EXPECT_TRUE(SendRaw(lSocket, "GET /page.html HTTP/1.1\r\n"));
    lSockets.push_back(lSocket);
  }
  return lSockets;
}

// Sends a header line to each socket every 200 ms until destroyed.
class Trickler {
 public:
  explicit Trickler(const std::vector<int>& aSockets)
      : cThread([this, aSockets] {
          for (int lLine = 0; !cStop; lLine++) {
            for (int lSocket : aSockets) SendRaw(lSocket, "X-Line-" + std::to_string(lLine) + ": v\r\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
          }
        }) {}
  ~Trickler() {
    cStop = true;
    cThread.join();
  }

 private:
  std::atomic<bool> cStop{false};
  std::thread cThread;
};

TEST_F(LimitsTest, TricklingClientsDoNotDelayOthersAndAreCutOff) {
  // Forty clients send their request one header line at a time. Given long enough not to be cut
  // off during the test, they delay nobody: normal clients are answered while none of them is.
  CloseAndRelease(cServer);
  HTTPServerLimits lLong = cLimits;
  lLong.mHeaderTimeoutMs = 120000;
  Serve(&lLong);
  std::vector<int> lPatient = StartHeads(cServer, 40);
  {
    Trickler lTrickle(lPatient);
    for (int i = 0; i < 5; i++) {
      EXPECT_EQ("<html>page</html>", Curl(cDir, cBase + "/page.html", "--max-time 30").mBody);
      EXPECT_EQ("home", Curl(cDir, cBase + "/", "--max-time 30").mBody);
    }
    for (int lSocket : lPatient) {
      pollfd lPoll{lSocket, POLLIN, 0};
      EXPECT_EQ(0, poll(&lPoll, 1, 0));  // still trickling: not answered, not closed
    }
  }
  for (int lSocket : lPatient) close(lSocket);
  // With the short head time they get 408 once it is over, however steadily they trickle.
  CloseAndRelease(cServer);
  Serve(&cLimits);
  std::vector<int> lSlow = StartHeads(cServer, 40);
  {
    Trickler lTrickle(lSlow);
    for (int lSocket : lSlow) {
      std::string lAnswer = ReadUntilClosed(lSocket, 20000);
      EXPECT_EQ(408, StatusOf(lAnswer));
    }
  }
  for (int lSocket : lSlow) close(lSocket);
}

TEST_F(LimitsTest, IdleConnectionsCostNothingAndAreClosed) {
  // A hundred connections that send nothing, given long enough to stay open during the test, delay
  // nobody: normal clients are answered while they are all still open.
  CloseAndRelease(cServer);
  HTTPServerLimits lLong = cLimits;
  lLong.mIdleTimeoutMs = 120000;
  Serve(&lLong);
  std::vector<int> lPatient;
  for (int i = 0; i < 100; i++) {
    int lSocket = Connect(cServer->GetPort());
    ASSERT_GE(lSocket, 0);
    lPatient.push_back(lSocket);
  }
  EXPECT_EQ("<html>page</html>", Curl(cDir, cBase + "/page.html", "--max-time 30").mBody);
  EXPECT_EQ("home", Curl(cDir, cBase + "/", "--max-time 30").mBody);
  for (int lSocket : lPatient) {
    pollfd lPoll{lSocket, POLLIN, 0};
    EXPECT_EQ(0, poll(&lPoll, 1, 0));  // still open
    close(lSocket);
  }

  // With the short idle time they are closed once it is over, without an answer.
  CloseAndRelease(cServer);
  Serve(&cLimits);
  std::vector<int> lIdle;
  for (int i = 0; i < 100; i++) {
    int lSocket = Connect(cServer->GetPort());
    ASSERT_GE(lSocket, 0);
    lIdle.push_back(lSocket);
  }
  // A keep-alive connection between two requests is idle too.
  int lKept = Connect(cServer->GetPort());
  ASSERT_TRUE(SendRaw(lKept, Request(cServer, "GET", "/page.html")));
  EXPECT_EQ(200, StatusOf(ReadAnswer(lKept, 20000)));
  for (int lSocket : lIdle) {
    bool lClosed = false;
    std::string lData = ReadUntilClosed(lSocket, 20000, &lClosed);
    EXPECT_TRUE(lClosed);
    EXPECT_EQ("", lData);  // closed without an answer: there was no request
    close(lSocket);
  }
  bool lClosed = false;
  EXPECT_EQ("", ReadUntilClosed(lKept, 20000, &lClosed));
  EXPECT_TRUE(lClosed);
  close(lKept);
}

TEST_F(LimitsTest, CloseDoesNotWaitForClients) {
  // A trickler, an idle client, a client stalled in its body and one that reads none of a large
  // answer: none of them holds Close. Their time-outs are long, so that a Close that waited for them
  // would wait far longer than the test does.
  CloseAndRelease(cServer);
  HTTPServerLimits lLong = cLimits;
  lLong.mHeaderTimeoutMs = lLong.mIdleTimeoutMs = lLong.mBodyTimeoutMs = lLong.mSendTimeoutMs = 120000;
  Serve(&lLong);
  Page("large.bin1", std::string(32 * 1024 * 1024, 'L'));
  int lTrickler = Connect(cServer->GetPort());
  SendRaw(lTrickler, "GET /page.html HTTP/1.1\r\n");
  int lIdle = Connect(cServer->GetPort());
  int lBody = Connect(cServer->GetPort());
  SendRaw(lBody, Request(cServer, "POST", "/input.php", "Content-Length: 100\r\n") + "part");
  int lReader = Connect(cServer->GetPort());
  int lSmall = 4096;
  setsockopt(lReader, SOL_SOCKET, SO_RCVBUF, &lSmall, sizeof(lSmall));
  SendRaw(lReader, Request(cServer, "GET", "/large.bin1"));
  std::atomic<bool> lStop{false};
  std::thread lTrickle([&] {
    while (!lStop) {
      SendRaw(lTrickler, "X-A: b\r\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // Close ends after its grace, not when the trickling client stops (it stops only when told to).
  std::atomic<bool> lClosed{false};
  std::thread lClosing([&] {
    CloseAndRelease(cServer);
    lClosed = true;
  });
  const bool lClosedInTime = vtest::WaitUntil([&] { return lClosed.load(); }, 20000);
  lStop = true;
  lClosing.join();
  cServer = nullptr;
  EXPECT_TRUE(lClosedInTime);
  lTrickle.join();
  for (int lSocket : {lTrickler, lIdle, lBody, lReader}) close(lSocket);
}

TEST_F(LimitsTest, ALoadOfGoodAndHostileRequestsLeavesTheServerServing) {
  Page("echo.php", "<?php echo $_GET['n'] ?? '', ':', internalCall('echo'), ':', strlen(file_get_contents('php://input'));");
  std::string lScript = cDir.File("load.py");
  vtest::WriteFile(lScript, R"PY(
import socket, sys, random, concurrent.futures, urllib.request
port = int(sys.argv[1]); host = '127.0.0.1:%d' % port
def raw(data, read=True):
    s = socket.create_connection(('127.0.0.1', port), timeout=10)
    try:
        s.sendall(data)
        out = b''
        while read:
            b = s.recv(65536)
            if not b: break
            out += b
        return out
    except (ConnectionResetError, BrokenPipeError, socket.timeout):
        return b''
    finally:
        s.close()
hostile = [
    b'GARBAGE\r\n\r\n',
    b'GET / HTTP/1.1\r\nHost: ' + host.encode() + b'\r\n' + b'X: y\r\n' * 500 + b'\r\n',
    b'GET /' + b'a' * 70000 + b' HTTP/1.1\r\n\r\n',
    b'POST /echo.php HTTP/1.1\r\nHost: ' + host.encode() + b'\r\nContent-Length: 5\r\nContent-Length: 6\r\nConnection: close\r\n\r\nhello',
    b'POST /echo.php HTTP/1.1\r\nHost: ' + host.encode() + b'\r\nContent-Length: 99999999999\r\n\r\n',
    b'POST /echo.php HTTP/1.1\r\nHost: ' + host.encode() + b'\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\nzz\r\n',
    b'POST /echo.php HTTP/1.1\r\nHost: ' + host.encode() + b'\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n0\r\n\r\n',
    b'GET /../../etc/passwd HTTP/1.1\r\nHost: ' + host.encode() + b'\r\nConnection: close\r\n\r\n',
    b'GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\nHost: ' + host.encode() + b'\r\nConnection: close\r\n\r\n',
    b'GET /page.html HTTP/1.1\r\nHost: ' + host.encode() + b'\r\nRange: bytes=0-,0-,0-,0-\r\nConnection: close\r\n\r\n',
    b'GET /echo.php HTTP/1.1\r\nHost: ' + host.encode() + b'\r\nOrigin: http://evil.example\r\nConnection: close\r\n\r\n',
    b'GET /page.html HTTP/1.1\r\nHost: ' + host.encode(),  # cut short
    b'GET /page.html HTTP/1.1\r\nHost: ' + host.encode() + b'\r\n\r\nGET /echo.php?n=p HTTP/1.1\r\nHost: ' + host.encode() + b'\r\nConnection: close\r\n\r\n',
    bytes(random.Random(7).getrandbits(8) for _ in range(10000)),
]
def one(i):
    try:
        return check(i)
    except Exception as e:
        return repr(e)
def check(i):
    kind = i % 4
    if kind == 0:
        body = urllib.request.urlopen('http://%s/page.html' % host, timeout=30).read()
        return body == b'<html>page</html>'
    if kind == 1:
        body = urllib.request.urlopen('http://%s/echo.php?n=%d' % (host, i), data=b'q' * (i % 50), timeout=30).read()
        return body == (b'%d:echo:%d' % (i, i % 50))
    data = hostile[i % len(hostile)]
    out = raw(data, read=(i % 3 != 0 and data.endswith(b'\n')))
    if out == b'':
        return True  # not read, or refused before the client read anything
    if data.startswith(b'GET /page.html') and b'GET /echo.php' in data:  # pipelined: both answered
        return out.count(b'HTTP/1.1 200') == 2 and out.endswith(b'p:echo:0')
    if b'5\r\nhello\r\n0' in data:  # a sound chunked body
        return out.startswith(b'HTTP/1.1 200') and out.endswith(b':echo:5')
    if b'Range' in data:  # the whole file
        return out.startswith(b'HTTP/1.1 200') and out.endswith(b'<html>page</html>')
    return out.startswith(b'HTTP/1.1 4') or out.startswith(b'HTTP/1.1 5')
with concurrent.futures.ThreadPoolExecutor(16) as pool:
    results = list(pool.map(one, range(2000)))
print(sum(r is True for r in results), len(results))
for i, r in enumerate(results):  # what went wrong, to read in the test's output
    if r is not True: print(i, i % 4, i % len(hostile), r)
)PY");
  std::string lOut = vtest::RunCommand(vtest::ShellQuote(vtest::PythonPath()) + " " + vtest::ShellQuote(lScript) + " " + std::to_string(cServer->GetPort()));
  EXPECT_EQ("2000 2000", lOut.substr(0, lOut.find('\n'))) << lOut.substr(0, 3000);
  EXPECT_EQ("<html>page</html>", Curl(cDir, cBase + "/page.html").mBody);
  EXPECT_EQ("7:echo:0", Curl(cDir, cBase + "/echo.php?n=7").mBody);
}

}  // namespace
