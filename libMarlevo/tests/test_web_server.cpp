// The program's web server: the copy of the web root (what it holds, links never followed, nothing
// deleted through a link), its removal, and PHP pages served from it that call a registered
// function, checked with Python's os.walk and curl.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "MVWebServer.h"
#include "VelkorTest.h"

namespace {

// Every entry under aDir as Python sees it without following links: "d name", "f name size" or
// "l name -> target", sorted.
std::vector<std::string> Tree(const std::string& aDir) {
  return vtest::RunPython(
      "import os, sys\n"
      "root = open(sys.argv[1]).read()\n"
      "out = []\n"
      "for top, dirs, files in os.walk(root, followlinks=False):\n"
      "  for n in dirs + files:\n"
      "    p = os.path.join(top, n); r = os.path.relpath(p, root)\n"
      "    if os.path.islink(p): out.append('l %s -> %s' % (r, os.readlink(p)))\n"
      "    elif os.path.isdir(p): out.append('d ' + r)\n"
      "    elif os.path.isfile(p): out.append('f %s %d' % (r, os.path.getsize(p)))\n"
      "    else: out.append('o ' + r)\n"
      "print('\\n'.join(sorted(out)))\n",
      aDir);
}

bool Exists(const std::string& aPath) {
  struct stat lStat;
  return lstat(aPath.c_str(), &lStat) == 0;
}

// A root directory with a web root that holds what a real one may hold, and worse.
class WebRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cRoot = cDir.Path() + "/";
    cWww = cRoot + "www/";
    mkdir(cWww.c_str(), 0755);
    for (const char* lSub : {"sub", "sub/deep", ".git", ".publishing", ".publishing/inner", "empty"})
      mkdir((cWww + lSub).c_str(), 0755);
    Write("index.php", "<?php echo 'index';");
    Write("data.csv", "a;b\n");
    Write("sub/deep/file.txt", "deep");
    Write("sub/.secret", "secret");
    Write(".hidden", "hidden");
    Write(".git/config", "[core]");
    Write(".publishing/pub.txt", "pub");
    Write(".publishing/.x", "x");
    Write(".publishing/inner/a.txt", "a");
    symlink("index.php", (cWww + "link_file").c_str());
    symlink("sub", (cWww + "link_dir").c_str());
    symlink(".", (cWww + "loop").c_str());
    symlink("..", (cWww + "up").c_str());
    symlink("/etc", (cWww + "outside").c_str());
    symlink("nowhere", (cWww + "dangling").c_str());
    mkfifo((cWww + "fifo").c_str(), 0644);
  }
  void Write(const std::string& aName, const std::string& aContent) { vtest::WriteFile(cWww + aName, aContent); }

  vtest::TempDir cDir;
  std::string cRoot, cWww;
};

const std::vector<std::string> kCopied = {
    "d .publishing",
    "d .publishing/inner",
    "d empty",
    "d sub",
    "d sub/deep",
    "f .publishing/inner/a.txt 1",
    "f .publishing/pub.txt 3",
    "f data.csv 4",
    "f index.php 19",
    "f sub/deep/file.txt 4",
    "l dangling -> nowhere",
    "l link_dir -> sub",
    "l link_file -> index.php",
    "l loop -> .",
    "l outside -> /etc",
    "l up -> ..",
};

TEST_F(WebRootTest, TheCopyHoldsTheWebRootLessDotEntriesWithLinksAsLinks) {
  const std::vector<std::string> lOriginal = Tree(cWww);
  // Left behind by a program that did not end: emptied first.
  mkdir((cRoot + "www_Manager").c_str(), 0755);
  vtest::WriteFile(cRoot + "www_Manager/stale.txt", "stale");

  vtest::LogCapture lLog;
  auto* lServer = new CMVWebServer(0, &cWww[0], const_cast<char*>("Manager"), true);
  EXPECT_EQ(cRoot + "www_Manager/", lServer->GetServedRoot());
  EXPECT_TRUE(lLog.Contains("Initiating WWWROOT Duplication from " + cWww + " to " + cRoot + "www_Manager/"));
  EXPECT_TRUE(lLog.Contains("Not copying " + cWww + "fifo: neither a file, a directory nor a link"));
  EXPECT_TRUE(lLog.Assertions().empty()) << lLog.Assertions()[0];
  EXPECT_EQ(kCopied, Tree(cRoot + "www_Manager/"));

  // Copied again on demand: a new file of ".publishing/" appears, dot entries inside still not.
  Write(".publishing/new.txt", "new");
  lServer->DuplicateSpecificSubDirectory(const_cast<char*>(".publishing/"));
  EXPECT_EQ("new", vtest::ReadFile(cRoot + "www_Manager/.publishing/new.txt"));
  EXPECT_FALSE(Exists(cRoot + "www_Manager/.publishing/.x"));
  for (const char* lBad : {"publishing", ""}) {
    vtest::LogCapture lBadLog;
    lServer->DuplicateSpecificSubDirectory(const_cast<char*>(lBad));
    EXPECT_TRUE(lBadLog.HasAssertion("apDir && strlen(apDir) && (apDir[strlen(apDir)-1]=='/')")) << lBad;
  }
  vtest::LogCapture lNullLog;
  lServer->DuplicateSpecificSubDirectory(nullptr);
  EXPECT_TRUE(lNullLog.HasAssertion("apDir && strlen(apDir) && (apDir[strlen(apDir)-1]=='/')"));

  delete lServer;
  EXPECT_FALSE(Exists(cRoot + "www_Manager"));
  std::vector<std::string> lAfter = lOriginal;
  lAfter.push_back("f .publishing/new.txt 3");
  std::sort(lAfter.begin(), lAfter.end());
  EXPECT_EQ(lAfter, Tree(cWww)) << "the web root itself is untouched";
}

TEST_F(WebRootTest, NothingIsDeletedThroughALinkInPlaceOfTheCopy) {
  std::string lVictim = cRoot + "victim/";
  mkdir(lVictim.c_str(), 0755);
  vtest::WriteFile(lVictim + "keep.txt", "keep");
  symlink(lVictim.c_str(), (cRoot + "www_Viewer").c_str());
  auto* lServer = new CMVWebServer(0, &cWww[0], const_cast<char*>("Viewer"), true);
  struct stat lStat;
  ASSERT_EQ(0, lstat((cRoot + "www_Viewer").c_str(), &lStat));
  EXPECT_TRUE(S_ISDIR(lStat.st_mode)) << "the link was replaced by a real copy";
  EXPECT_EQ(kCopied, Tree(cRoot + "www_Viewer/"));
  delete lServer;
  EXPECT_EQ("keep", vtest::ReadFile(lVictim + "keep.txt"));
  EXPECT_EQ((std::vector<std::string>{"f keep.txt 4"}), Tree(lVictim));
}

TEST_F(WebRootTest, WithoutACopyNothingIsCopiedOrDeleted) {
  const std::vector<std::string> lOriginal = Tree(cWww);
  vtest::LogCapture lLog;
  // A relative web root is made absolute at once: a later change of directory does not move it.
  vtest::ScopedChdir lIn(cRoot);
  auto* lServer = new CMVWebServer(0, const_cast<char*>("www/"), const_cast<char*>("Recorder"), false);
  EXPECT_EQ(cWww, lServer->GetServedRoot());
  EXPECT_TRUE(lLog.Contains("DEBUG: WWWROOT is working in original directory " + cWww));
  // Copying a sub-directory onto itself would empty its files.
  lServer->DuplicateSpecificSubDirectory(const_cast<char*>(".publishing/"));
  EXPECT_EQ("pub", vtest::ReadFile(cWww + ".publishing/pub.txt"));
  delete lServer;
  EXPECT_FALSE(Exists(cRoot + "www_Recorder"));
  EXPECT_EQ(lOriginal, Tree(cWww));
}

// ---- serving

struct Reply {
  int mStatus = 0;
  std::string mType, mBody;
};

Reply Get(const vtest::TempDir& aDir, const std::string& aURL) {
  std::string lBody = aDir.File("body");
  std::string lOut = vtest::RunCommand("curl -s --max-time 30 -o '" + lBody + "' -w '%{http_code}|%{content_type}' '" +
                                       aURL + "'");
  Reply lReply;
  lReply.mStatus = atoi(lOut.c_str());
  size_t lBar = lOut.find('|');
  if (lBar != std::string::npos) lReply.mType = lOut.substr(lBar + 1);
  lReply.mBody = vtest::ReadFile(lBody);
  unlink(lBody.c_str());
  return lReply;
}

void WebFunction(int aArgc, void** aArgv, char** aAnswer, unsigned*) {
  std::string lText = std::to_string(aArgc);
  for (int i = 0; i < aArgc; i++) lText += "|" + std::string(aArgv[i] ? static_cast<char*>(aArgv[i]) : "<null>");
  *aAnswer = strdup(lText.c_str());
}

class WebServeTest : public WebRootTest {
 protected:
  static void SetUpTestSuite() {
    // Names are taken before the PHP interpreter first runs: once per test program.
    CMVWebServer lRegistrar(0, const_cast<char*>("/nonexistent/www/"), const_cast<char*>("T"), false);
    ASSERT_EQ(VELKORERR_Success, lRegistrar.RegisterFunction(const_cast<char*>("internalCall"), WebFunction));
  }
};

TEST_F(WebServeTest, PagesOfTheCopyCallTheRegisteredFunction) {
  Write("call.php", "<?php echo internalCall('about', $_GET['a'] ?? null);");
  auto* lServer = new CMVWebServer(0, &cWww[0], const_cast<char*>("Manager"), true);
  ASSERT_EQ(VELKORERR_Success, lServer->Open());
  const std::string lBase = "http://127.0.0.1:" + std::to_string(lServer->GetPort());
  // Served from the copy: a change of the web root after the start is not seen.
  Write("index.php", "<?php echo 'changed';");

  vtest::TempDir lTmp;
  Reply lCall = Get(lTmp, lBase + "/call.php?a=x%20y");
  EXPECT_EQ(200, lCall.mStatus);
  EXPECT_EQ("2|about|x y", lCall.mBody);
  EXPECT_EQ("2|about|<null>", Get(lTmp, lBase + "/call.php").mBody);
  EXPECT_EQ("index", Get(lTmp, lBase + "/").mBody);
  Reply lCsv = Get(lTmp, lBase + "/data.csv");
  EXPECT_EQ("a;b\n", lCsv.mBody);
  EXPECT_EQ(0u, lCsv.mType.find("text/csv")) << lCsv.mType;
  EXPECT_EQ(404, Get(lTmp, lBase + "/.hidden").mStatus);
  EXPECT_EQ(200, Get(lTmp, lBase + "/.publishing/pub.txt").mStatus);
  EXPECT_EQ("index", Get(lTmp, lBase + "/link_file").mBody);  // a link inside the copy
  EXPECT_EQ(403, Get(lTmp, lBase + "/outside/hostname").mStatus);  // a link out of it

  // A second server on the same port cannot open; its failure comes back.
  auto* lSecond = new CMVWebServer(lServer->GetPort(), &cWww[0], const_cast<char*>("Second"), false);
  EXPECT_NE(VELKORERR_Success, lSecond->Open());
  lSecond->Close();
  delete lSecond;

  EXPECT_EQ(VELKORERR_Success, lServer->Close());
  EXPECT_EQ(0, Get(lTmp, lBase + "/").mStatus) << "nothing listens any more";
  delete lServer;
  EXPECT_FALSE(Exists(cRoot + "www_Manager"));
}

}  // namespace
