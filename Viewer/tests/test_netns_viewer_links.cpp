// Runs inside a private network namespace (scripts/netns-run.sh): the Viewer's links list the
// addresses of the interfaces of known addresses, with the port of its pages.
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "VelkorNetns.h"
#include "ViewerProgram.h"

namespace {

using viewertest::ViewerRoot;

std::string Shell(const std::string& aCommand) {
  int lStatus = -1;
  std::string lOut = vtest::RunCommand(aCommand + " 2>&1", &lStatus);
  EXPECT_EQ(0, lStatus) << aCommand << ": " << lOut;
  return lOut;
}

// The expected links of the given interfaces, in the system's order of interface indices.
std::string Links(std::vector<std::pair<std::string, std::string>> aInterfaces, const std::string& aPort) {
  auto Index = [](const std::string& aName) {
    return atoi(vtest::ReadFile("/sys/class/net/" + aName + "/ifindex").c_str());
  };
  std::sort(aInterfaces.begin(), aInterfaces.end(),
            [&](const auto& a, const auto& b) { return Index(a.first) < Index(b.first); });
  std::string lLinks;
  for (const auto& lInterface : aInterfaces) lLinks += lInterface.second + ":" + aPort + "\n";
  return lLinks;
}

TEST_F(ViewerRoot, LinksOnTheProgramsOwnPort) {
  VTEST_REQUIRE_NETNS();
  const vtest::NetnsEnd lEnd0 = vtest::NetnsVeth(0), lEnd1 = vtest::NetnsVeth(1);
  // A third interface, made before the program starts, is listed too; its peer without IPv4 address
  // and loopback are not.
  Shell("ip link add vview type veth peer name vviewp && ip addr add 203.0.113.9/24 dev vview && "
        "ip link set vview up && ip link set vviewp up");
  const std::string lBase = StartAndWait("");
  ASSERT_EQ("http://127.0.0.1:5133/", lBase) << cPage;
  const std::string lThree = Links(
      {{lEnd0.mInterface, lEnd0.mIP}, {lEnd1.mInterface, lEnd1.mIP}, {"vview", "203.0.113.9"}}, "5133");
  EXPECT_EQ(3u, viewertest::SplitLines(lThree).size());
  EXPECT_EQ(lThree, Call(lBase, "getViewerLinks"));

  // Read at each call: an interface that goes away leaves the list.
  Shell("ip link del vview");
  EXPECT_EQ(Links({{lEnd0.mInterface, lEnd0.mIP}, {lEnd1.mInterface, lEnd1.mIP}}, "5133"),
            Call(lBase, "getViewerLinks"));
  EXPECT_EQ(0, Stop());
}

TEST_F(ViewerRoot, LinksCarryThePortThePagesAreServedOn) {
  VTEST_REQUIRE_NETNS();
  const vtest::NetnsEnd lEnd0 = vtest::NetnsVeth(0), lEnd1 = vtest::NetnsVeth(1);
  const std::string lBase = StartAndWait("0");
  const std::string lPort = viewertest::PortOf(cPage);
  ASSERT_FALSE(lPort.empty()) << cPage;
  EXPECT_EQ(Links({{lEnd0.mInterface, lEnd0.mIP}, {lEnd1.mInterface, lEnd1.mIP}}, lPort),
            Call(lBase, "getViewerLinks"));
  EXPECT_EQ(0, Stop());
}

}  // namespace
