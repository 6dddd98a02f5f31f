// The Viewer program started on a temporary root with test pages (see GuiProgramTest.h) and a
// publishing directory of its own.
#pragma once

#include <string>
#include <vector>

#include "GuiProgramTest.h"
#include "TestProcess.h"

namespace viewertest {

using vtest::Exists;
using vtest::PortOf;
using vtest::ShellQuote;
using vtest::SplitLines;

class ViewerRoot : public vtest::GuiProgramRoot {
 protected:
  ViewerRoot() : GuiProgramRoot("Viewer") {}

  void SetUp() override {
    GuiProgramRoot::SetUp();
    mkdir((cRoot + "www/.publishing/img").c_str(), 0755);
    vtest::WriteFile(cRoot + "www/.publishing/publish.php", "<?php echo 'publish';");
    vtest::WriteFile(cRoot + "www/.publishing/img/logo.txt", "logo");
  }

  // Starts the program and waits for its welcome page: the base URL of its pages, or "".
  std::string StartAndWait(const std::string& aPort = "0") {
    Start(aPort);
    const size_t lCount = cOpened + 1;
    EXPECT_TRUE(vtest::WaitUntil([&] { return Opened().size() >= lCount; }, 20000, 20));
    std::vector<std::string> lOpened = Opened();
    if (lOpened.size() < lCount) return "";
    cOpened = lCount;
    cPage = lOpened[lCount - 1];
    const std::string lPort = PortOf(cPage);
    return lPort.empty() ? "" : "http://127.0.0.1:" + lPort + "/";
  }

  // Ends the last started program with SIGTERM: its exit status.
  int Stop() {
    if (cPids.empty()) return -1;
    pid_t lPid = cPids.back();
    kill(lPid, SIGTERM);
    return WaitForExit(lPid, 20000);
  }

  // A web function through the pages; aArgs are sent as they are (URL-encoded by curl).
  std::string Call(const std::string& aBase, const std::string& aFunction,
                   const std::vector<std::string>& aArgs = {}, bool aNullArgument = false) {
    std::string lCommand = "curl -s -g -G --max-time 30 --data-urlencode " + ShellQuote("f=" + aFunction);
    for (const std::string& lArg : aArgs) lCommand += " --data-urlencode " + ShellQuote("a[]=" + lArg);
    if (aNullArgument) lCommand += " --data-urlencode n=1";
    return vtest::RunCommand(lCommand + " " + ShellQuote(aBase + "call.php"));
  }

  std::string Ini() { return vtest::ReadFile(cRoot + "Viewer.ini"); }

  std::string cPage;
  size_t cOpened = 0;
};

}  // namespace viewertest
