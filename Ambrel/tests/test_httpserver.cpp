// HTTP side of the web server, checked with curl: static files, directory index, refused paths,
// the Host check and the open/close/release cycle.
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <thread>

#include "AmbrelTestHelpers.h"

using namespace ambreltest;

namespace {

// Builds a small site anew for each test, with files inside the root, files outside it and
// symbolic links to both, then serves it. Tests may add files later, since pages are read when
// they are requested.
class HttpServerTest : public SiteTest {
 protected:
  void SetUp() override {
    MakeRoot();
    mkdir((cRoot + "/sub").c_str(), 0755);
    mkdir((cRoot + "/empty").c_str(), 0755);
    mkdir(cDir.File("outside").c_str(), 0755);
    vtest::WriteFile(cRoot + "/results.csv", "1;Team A;12\n2;Team B;11\n");
    vtest::WriteFile(cRoot + "/RESULTS2.CSV", "x;y\n");
    vtest::WriteFile(cRoot + "/page.html", "<html>hi</html>");
    vtest::WriteFile(cRoot + "/style.css", "body{}");
    // The length is given because the first byte is NUL; without it the string would be empty.
    vtest::WriteFile(cRoot + "/blob.bin1", std::string("\x00\x01\xff", 3));
    vtest::WriteFile(cRoot + "/index.php", "<?php echo 'root index';");
    vtest::WriteFile(cRoot + "/sub/index.php", "<?php echo 'sub index';");
    vtest::WriteFile(cRoot + "/sub/a file.txt", "spaced");
    // TOPSECRET marks content kept outside the root. The tests search for it in refused answers,
    // so no file that may be served should contain it.
    vtest::WriteFile(cDir.File("secret.txt"), "TOPSECRET");
    vtest::WriteFile(cDir.File("outside/inner.txt"), "TOPSECRET inner");
    // Two links lead out of the root and one stays inside, so the server has to judge where a link
    // ends, not whether a path is a link. A link that could not be made stops the test here
    // instead of showing up later as a wrong status.
    ASSERT_EQ(0, symlink(cDir.File("secret.txt").c_str(), (cRoot + "/link.txt").c_str()));
    ASSERT_EQ(0, symlink(cDir.File("outside").c_str(), (cRoot + "/outdir").c_str()));
    ASSERT_EQ(0, symlink((cRoot + "/page.html").c_str(), (cRoot + "/inlink.html").c_str()));
    Serve();
  }

  // GoogleTest makes a new fixture object for each test, so this guard is in place during that
  // test's SetUp, body and TearDown.
  vtest::NoUnexpectedAssertions cNoAssertions;
};

TEST_F(HttpServerTest, ServesStaticFilesWithTheirTypes) {
  // The type follows the file name's extension in either case, an unknown extension gives
  // application/octet-stream, and a query has no influence. mBody is a std::string so that the NUL
  // in blob.bin1 is compared too.
  struct Case {
    const char* mPath;
    const char* mType;
    std::string mBody;
  } lCases[] = {
      {"/results.csv", "text/csv", "1;Team A;12\n2;Team B;11\n"},
      {"/RESULTS2.CSV", "text/csv", "x;y\n"},
      {"/page.html", "text/html; charset=UTF-8", "<html>hi</html>"},
      {"/style.css", "text/css", "body{}"},
      {"/blob.bin1", "application/octet-stream", std::string("\x00\x01\xff", 3)},
      {"/sub/a%20file.txt", "text/plain; charset=UTF-8", "spaced"},
      {"/inlink.html", "text/html; charset=UTF-8", "<html>hi</html>"},  // a link that stays inside
      {"/results.csv?x=1", "text/csv", "1;Team A;12\n2;Team B;11\n"},
  };
  for (const auto& lCase : lCases) {
    Reply lReply = Curl(cDir, cBase + lCase.mPath);
    EXPECT_EQ(200, lReply.mStatus) << lCase.mPath;
    EXPECT_EQ(lCase.mType, lReply.mContentType) << lCase.mPath;
    EXPECT_EQ(lCase.mBody, lReply.mBody) << lCase.mPath;
  }
  // HEAD gives the headers of the same file without its body.
  Reply lHead = Curl(cDir, cBase + "/results.csv", "-I");
  EXPECT_EQ(200, lHead.mStatus);
  // Each of the two lines in results.csv is 12 bytes long with its newline, hence 24.
  EXPECT_NE(std::string::npos, lHead.mHeaders.find("Content-Length: 24"));
}

TEST_F(HttpServerTest, DirectoryIndexAndMissingFiles) {
  Reply lRoot = Curl(cDir, cBase + "/");
  EXPECT_EQ(200, lRoot.mStatus);
  EXPECT_EQ("root index", lRoot.mBody);
  EXPECT_EQ("sub index", Curl(cDir, cBase + "/sub/").mBody);
  // A directory named without its "/" is redirected, so that relative links in its page work.
  Reply lRedirect = Curl(cDir, cBase + "/sub?a=1");
  EXPECT_EQ(301, lRedirect.mStatus);
  // The query has to survive the redirect, or the page would lose its arguments.
  EXPECT_NE(std::string::npos, lRedirect.mHeaders.find("Location: /sub/?a=1"));
  EXPECT_EQ("sub index", Curl(cDir, cBase + "/sub", "-L").mBody);

  EXPECT_EQ(404, Curl(cDir, cBase + "/missing.html").mStatus);
  EXPECT_EQ(404, Curl(cDir, cBase + "/missing.php").mStatus);
  // A path that goes on below a plain file is a missing file, not that file with something extra.
  EXPECT_EQ(404, Curl(cDir, cBase + "/page.html/more").mStatus);
  EXPECT_EQ(403, Curl(cDir, cBase + "/empty/").mStatus);  // no index: no listing either
  // With -d curl sends a POST, which a static file does not accept.
  EXPECT_EQ(405, Curl(cDir, cBase + "/page.html", "-d x=1").mStatus);
}

TEST_F(HttpServerTest, NoPathLeavesTheDocumentRoot) {
  // These paths must reach the server as written. curl collapses ".." segments by itself unless it
  // is given --path-as-is, and /sub/../page.html would then be answered with 200. The encoded
  // forms check that the test for ".." is made after decoding.
  const char* lRefused[] = {
      "/../secret.txt",
      "/sub/../../secret.txt",
      "/%2e%2e/secret.txt",
      "/%2E%2E/secret.txt",
      "/sub/%2e%2e/%2e%2e/secret.txt",
      "/..%2fsecret.txt",
      "/sub%2f..%2f..%2fsecret.txt",
      "/sub/../page.html",  // even a ".." that would stay inside
      "/link.txt",          // symbolic link to a file outside
      "/outdir/inner.txt",  // through a symbolic link to a directory outside
      "/outdir/",
  };
  // The status alone is not enough: the body of a refusal must not carry the file either.
  for (const char* lPath : lRefused) {
    Reply lReply = Curl(cDir, cBase + lPath);
    EXPECT_EQ(403, lReply.mStatus) << lPath;
    EXPECT_EQ(std::string::npos, lReply.mBody.find("TOPSECRET")) << lPath;
  }
  // Decoded once only: a double-encoded ".." is just a name that does not exist.
  Reply lDouble = Curl(cDir, cBase + "/%252e%252e/secret.txt");
  EXPECT_EQ(404, lDouble.mStatus);
  // %00 decodes to a NUL, where a C string would end and name the existing page.html. The request
  // is refused as malformed before it can be cut short like that.
  Reply lNul = Curl(cDir, cBase + "/page.html%00.txt");
  EXPECT_EQ(400, lNul.mStatus);
  EXPECT_EQ(std::string::npos, lNul.mBody.find("hi"));
}

TEST_F(HttpServerTest, OnlyTheLocalHostNamesAreAnswered) {
  std::string lPort = std::to_string(cServer->GetPort());
  struct Case {
    std::string mHost;
    int mStatus;
  } lCases[] = {
      {"127.0.0.1:" + lPort, 200},
      {"localhost:" + lPort, 200},
      {"LocalHost:" + lPort, 200},
      {"attacker.example:" + lPort, 403},
      {"127.0.0.1.nip.io:" + lPort, 403},
      {"127.0.0.1", 403},
      {"localhost", 403},
      {"127.0.0.1:" + std::to_string(cServer->GetPort() + 1), 403},
      {"", 403},  // no Host header at all
  };
  for (const auto& lCase : lCases) {
    // curl removes its own Host header when given "Host:" with nothing after it, which is how the
    // empty row is sent; with a value it replaces the header.
    Reply lReply = Curl(cDir, cBase + "/page.html", "-H " + vtest::ShellQuote("Host:" + (lCase.mHost.empty() ? "" : " " + lCase.mHost)));
    EXPECT_EQ(lCase.mStatus, lReply.mStatus) << lCase.mHost;
    if (lCase.mStatus != 200) {
      EXPECT_EQ(std::string::npos, lReply.mBody.find("hi")) << lCase.mHost;
    }
  }
  // Refused before anything runs: a PHP page is not executed either.
  vtest::WriteFile(cRoot + "/touch.php", "<?php file_put_contents('" + cDir.File("touched") + "', 'x');");
  EXPECT_EQ(403, Curl(cDir, cBase + "/touch.php", "-H 'Host: evil.example:" + lPort + "'").mStatus);
  // Creating this file is all the page does, so its absence proves that the script never ran; a
  // 403 alone could also follow a page that had run.
  EXPECT_FALSE(access(cDir.File("touched").c_str(), F_OK) == 0);
}

TEST_F(HttpServerTest, AbsoluteFormTargetsAreAnsweredForThisServerOnly) {
  // curl sends the target as given and the Host header of the URL it connects to.
  std::string lPort = std::to_string(cServer->GetPort());
  struct Case {
    std::string mTarget;
    std::string mExtra;
    int mStatus;
    const char* mBody;  // null: no check
  } lCases[] = {
      {"http://127.0.0.1:" + lPort + "/page.html", "", 200, "<html>hi</html>"},
      {"HTTP://LOCALHOST:" + lPort + "/sub/?x=1", "", 200, "sub index"},
      // The target's authority stands for the host; a Host header beside it is ignored.
      {"http://127.0.0.1:" + lPort + "/page.html", "-H 'Host: evil.example'", 200, "<html>hi</html>"},
      {"http://evil.example:" + lPort + "/page.html", "", 403, nullptr},
      {"http://127.0.0.1/page.html", "", 403, nullptr},  // port 80: another server
      {"http://127.0.0.1:" + lPort + "/sub", "", 301, nullptr},
      {"https://127.0.0.1:" + lPort + "/page.html", "", 400, nullptr},
  };
  for (const auto& lCase : lCases) {
    // Only the request line changes; the connection still goes to cBase. Unless mExtra replaces
    // it, the Host header is a good one, so the 403 rows can only come from the target's
    // authority.
    Reply lReply = Curl(cDir, cBase + "/", "--request-target " + vtest::ShellQuote(lCase.mTarget) + " " + lCase.mExtra);
    EXPECT_EQ(lCase.mStatus, lReply.mStatus) << lCase.mTarget;
    if (lCase.mBody) {
      EXPECT_EQ(lCase.mBody, lReply.mBody) << lCase.mTarget;
    }
    if (lCase.mStatus == 301) {
      // The line end is part of the search, so the location has to be exactly /sub/, without the
      // scheme and host of the absolute target.
      EXPECT_NE(std::string::npos, lReply.mHeaders.find("Location: /sub/\r\n")) << lReply.mHeaders;
    }
  }
}

TEST_F(HttpServerTest, ListensOnlyOnTheNetInterfaceAddress) {
  // Connecting through another local address of the machine must fail.
  int lSocket = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(lSocket, 0);
  sockaddr_in lAddress{};
  lAddress.sin_family = AF_INET;
  lAddress.sin_port = htons(static_cast<uint16_t>(cServer->GetPort()));
  inet_pton(AF_INET, "127.0.0.2", &lAddress.sin_addr);
  EXPECT_NE(0, connect(lSocket, reinterpret_cast<sockaddr*>(&lAddress), sizeof(lAddress)));
  close(lSocket);
}

// Until the PHP handler is loaded, a PHP file is refused with 403 instead of falling back to a
// static file, whatever the case of its extension. SOURCE stands in a PHP comment, so it can
// appear only if the source itself is sent.
TEST(HttpServerPlain, PHPSourcesAreNeverSentAsText) {
  vtest::TempDir lDir;
  vtest::WriteFile(lDir.File("page.php"), "<?php echo 'run'; // SOURCE");
  vtest::WriteFile(lDir.File("upper.PHP"), "<?php echo 'run'; // SOURCE");
  CHTTPServer* lServer = StartServer(lDir.Path(), false);
  for (const char* lPath : {"/page.php", "/upper.PHP"}) {
    Reply lReply = Curl(lDir, Base(lServer) + lPath);
    EXPECT_EQ(403, lReply.mStatus) << lPath;
    EXPECT_EQ(std::string::npos, lReply.mBody.find("SOURCE")) << lPath;
  }
  lServer->LoadDefaultPHPHandler();  // loaded while open, as the wrapper does
  EXPECT_EQ("run", Curl(lDir, Base(lServer) + "/upper.PHP").mBody);
  CloseAndRelease(lServer);
}

TEST(HttpServerPlain, ThePHPLayerExistsOnlyOnceAsked) {
  // Needs a process in which nothing has asked for the layer with true yet; once made, the same
  // object is returned to later callers with either argument.
  EXPECT_EQ(nullptr, CPHPSAPI::GetPHPSAPI(false));
  CPHPSAPI* lSapi = CPHPSAPI::GetPHPSAPI(true);
  ASSERT_NE(nullptr, lSapi);
  EXPECT_EQ(lSapi, CPHPSAPI::GetPHPSAPI(false));
  EXPECT_EQ(lSapi, CPHPSAPI::GetPHPSAPI(true));
}

TEST(HttpServerPlain, OpenFailsOnABadURIOrAPortInUse) {
  vtest::NoUnexpectedAssertions lGuard;
  // The bad URIs below are expected to raise this one assertion, so it is allowed by name.
  lGuard.Allow("cibURIValid");
  // In order: no URI at all, no port, a service name instead of a number, and a port above 65535.
  for (const char* lURI : {"not a uri", "tcp://127.0.0.1?netinterface=127.0.0.1", "tcp://127.0.0.1:http",
                           "tcp://127.0.0.1:70000"}) {
    auto* lBad = new CHTTPServer(lURI);
    EXPECT_EQ(VELKORERR_Failure, lBad->Open()) << lURI;
    // A failed Open leaves no thread running, so the object can be released at once, without
    // Close.
    EXPECT_FALSE(lBad->TaskIsRunning());
    lBad->Release();
  }

  vtest::TempDir lDir;
  CHTTPServer* lFirst = StartServer(lDir.Path());
  std::string lURI = "tcp://0.0.0.0:" + std::to_string(lFirst->GetPort()) + "?netinterface=127.0.0.1";
  auto* lSecond = new CHTTPServer(lURI.c_str());
  // lFirst must still be open here, since its listener is what makes this Open fail.
  EXPECT_EQ(VELKORERR_Failure, lSecond->Open());  // no port sharing with another listener
  lSecond->Release();
  CloseAndRelease(lFirst);
}

TEST(HttpServerPlain, CloseEndsEveryThreadAndThePortOpensAgainAtOnce) {
  vtest::TempDir lDir;
  vtest::WriteFile(lDir.File("index.php"), "<?php echo 'ok';");
  vtest::WriteFile(lDir.File("a.txt"), "text");
  // A sanitizer may start a helper thread of its own with the first thread: not counted.
  std::thread([] {}).join();
  // Taken before the first server exists. Both the process's threads and Velkor's own count have
  // to come back to these values at the end.
  int lThreadsBefore = CountThreads();
  uint32_t lRegistryBefore = Velkor_GetLiveThreadCount();

  // The port is fixed because it is opened three times. Outside the ephemeral range, the system
  // will not hand it to an outgoing connection, such as one of curl's, while the server is closed.
  const int lPort = vtest::PortOutsideEphemeralRange();
  ASSERT_GT(lPort, 0);
  std::string lURI = "tcp://0.0.0.0:" + std::to_string(lPort) + "?netinterface=127.0.0.1";
  auto* lServer = new CHTTPServer(lURI.c_str());
  lServer->SetDocumentRoot(lDir.Path().c_str());
  ASSERT_EQ(VELKORERR_Success, lServer->Open());
  lServer->LoadDefaultPHPHandler();
  lServer->AddDirectoryIndex("index.php");
  std::string lBase = Base(lServer);
  EXPECT_EQ("ok", Curl(lDir, lBase + "/").mBody);
  EXPECT_EQ("text", Curl(lDir, lBase + "/a.txt").mBody);
  EXPECT_EQ(VELKORERR_Success, lServer->Close());
  // Close may return while the server's thread is still finishing, so the test waits for it before
  // checking the port and opening again.
  EXPECT_TRUE(WaitFor([&] { return !lServer->TaskIsRunning(); }));
  EXPECT_NE(200, Curl(lDir, lBase + "/a.txt").mStatus);  // nobody listens any more

  // Open again on the same object, then a new object on the same fixed port, each at once.
  EXPECT_EQ(VELKORERR_Success, lServer->Open());
  EXPECT_EQ(lPort, lServer->GetPort());
  EXPECT_EQ("ok", Curl(lDir, lBase + "/").mBody);
  CloseAndRelease(lServer);

  // A new object starts without settings, so the whole setup is repeated. Connections of the
  // earlier runs may still be in TIME_WAIT, and Open has to succeed in spite of them.
  auto* lAgain = new CHTTPServer(lURI.c_str());
  lAgain->SetDocumentRoot(lDir.Path().c_str());
  ASSERT_EQ(VELKORERR_Success, lAgain->Open());
  lAgain->LoadDefaultPHPHandler();
  lAgain->AddDirectoryIndex("index.php");
  EXPECT_EQ("ok", Curl(lDir, lBase + "/").mBody);
  CloseAndRelease(lAgain);

  // Polled, because a thread may take a moment to disappear after Release.
  EXPECT_TRUE(WaitFor([&] { return Velkor_GetLiveThreadCount() == lRegistryBefore; }));
  EXPECT_TRUE(WaitFor([&] { return CountThreads() == lThreadsBefore; })) << CountThreads() << " vs " << lThreadsBefore;
}

}  // namespace
