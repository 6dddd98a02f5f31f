// The web server seen from a real browser (headless Chromium): another site's page cannot make the
// browser run our pages, while our own pages, typed addresses and links between the programs on
// 127.0.0.1 keep working.
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "AmbrelTestHelpers.h"

using namespace ambreltest;

namespace {

std::mutex gCallsMutex;
std::vector<std::string> gCalls;  // what the pages asked internalCall to record

void WebFunction(int argc, void** argv, char** answer, unsigned*) {
  std::lock_guard<std::mutex> lLock(gCallsMutex);
  std::string lWhat = argc > 1 && argv[1] ? static_cast<char*>(argv[1]) : "";
  gCalls.push_back(lWhat);
  *answer = strdup(("recorded " + lWhat).c_str());
}

std::vector<std::string> Calls() {
  std::lock_guard<std::mutex> lLock(gCallsMutex);
  return gCalls;
}

std::string Chromium() {
  for (const char* lPath : {"/usr/bin/chromium", "/usr/lib/chromium/chromium"})
    if (access(lPath, X_OK) == 0) return lPath;
  return std::string();
}

class BrowserTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(VELKORERR_Success, CPHPSAPI::GetPHPSAPI(true)->RegisterPHPFunction("internalCall", WebFunction));
  }
  void SetUp() override {
    cChromium = Chromium();
    if (cChromium.empty()) GTEST_SKIP() << "chromium is not installed";
    // Ours: the program's pages on 127.0.0.1.
    std::string lOurs = cDir.File("ours");
    mkdir(lOurs.c_str(), 0755);
    vtest::WriteFile(lOurs + "/action.php",
                     "<?php echo '<p id=r>', htmlspecialchars(internalCall('record', $_POST['what'] ?? $_GET['what'] ?? '')), '</p>';");
    vtest::WriteFile(lOurs + "/form.php", AutoPost("action.php", "own-form"));
    cOurs = StartServer(lOurs);
    ASSERT_GT(cOurs->GetPort(), 0);
    cOursBase = Base(cOurs);

    // Another program of the system, on 127.0.0.1 with its own port: same site, other origin.
    std::string lSibling = cDir.File("sibling");
    mkdir(lSibling.c_str(), 0755);
    vtest::WriteFile(lSibling + "/link.html",
                     "<html><body><script>location.href = '" + cOursBase + "/action.php?what=sibling-link';</script></body></html>");
    cSibling = StartServer(lSibling);

    // A site of the outside world, as the browser sees it: another address, another site.
    std::string lEvil = cDir.File("evil");
    mkdir(lEvil.c_str(), 0755);
    vtest::WriteFile(lEvil + "/post.html", AutoPost(cOursBase + "/action.php", "evil-post"));
    vtest::WriteFile(lEvil + "/get.html",
                     "<html><body><script>location.href = '" + cOursBase + "/action.php?what=evil-get';</script></body></html>");
    cEvil = StartServer(lEvil, false, nullptr, "127.0.0.2");
    ASSERT_GT(cEvil->GetPort(), 0);
    cEvilBase = "http://127.0.0.2:" + std::to_string(cEvil->GetPort());
    std::lock_guard<std::mutex> lLock(gCallsMutex);
    gCalls.clear();
  }
  void TearDown() override {
    for (CHTTPServer* lServer : {cOurs, cSibling, cEvil})
      if (lServer) CloseAndRelease(lServer);
  }

  static std::string AutoPost(const std::string& aAction, const std::string& aWhat) {
    return "<html><body><form id=f method=POST action='" + aAction + "'><input name=what value='" + aWhat +
           "'></form><script>document.getElementById('f').submit();</script></body></html>";
  }

  // Opens aURL as a typed address in a fresh browser profile; the page's DOM once it has settled.
  std::string Open(const std::string& aURL) {
    std::string lProfile = cDir.File("profile" + std::to_string(++cRuns));
    int lStatus = 0;
    std::string lDom = vtest::RunCommand(
        "timeout 60 " + vtest::ShellQuote(cChromium) +
            " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run --disable-background-networking"
            " --disable-component-update --disable-sync --user-data-dir=" + vtest::ShellQuote(lProfile) +
            " --virtual-time-budget=5000 --dump-dom " + vtest::ShellQuote(aURL) + " 2>/dev/null",
        &lStatus);
    EXPECT_EQ(0, lStatus) << aURL;
    return lDom;
  }

  vtest::TempDir cDir;
  std::string cChromium;
  CHTTPServer* cOurs = nullptr;
  CHTTPServer* cSibling = nullptr;
  CHTTPServer* cEvil = nullptr;
  std::string cOursBase;
  std::string cEvilBase;
  int cRuns = 0;
};

TEST_F(BrowserTest, OurOwnPagesTypedAddressesAndSiblingLinksWork) {
  std::string lDom = Open(cOursBase + "/form.php");  // our page posting its form to our page
  EXPECT_NE(std::string::npos, lDom.find("recorded own-form")) << lDom;
  lDom = Open(cOursBase + "/action.php?what=typed");
  EXPECT_NE(std::string::npos, lDom.find("recorded typed")) << lDom;
  lDom = Open(Base(cSibling) + "/link.html");
  EXPECT_NE(std::string::npos, lDom.find("recorded sibling-link")) << lDom;
  EXPECT_EQ((std::vector<std::string>{"own-form", "typed", "sibling-link"}), Calls());
}

TEST_F(BrowserTest, AnotherSitesPageCannotRunOurPages) {
  for (const char* lPage : {"/post.html", "/get.html"}) {
    std::string lDom = Open(cEvilBase + lPage);
    // The browser did go there, and got our refusal.
    EXPECT_NE(std::string::npos, lDom.find("Forbidden")) << lPage << "\n" << lDom;
    EXPECT_EQ(std::string::npos, lDom.find("recorded")) << lPage;
  }
  EXPECT_TRUE(Calls().empty());
}

}  // namespace
