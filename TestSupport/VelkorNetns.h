// For tests that run inside the private network namespace of scripts/netns-run.sh (GoogleTest files
// named test_netns_*.cpp): the namespace's veth addresses, and a guard that fails a test started
// outside such a namespace, so that it never broadcasts on a real network.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace vtest {

struct NetnsEnd {
  std::string mInterface;  // "vtest0"
  std::string mIP;         // "198.51.100.1"
  int mPrefix;             // 24
};

inline std::string NetnsEnv(const char* name) {
  const char* value = getenv(name);
  return value ? value : "";
}

// End 0 or 1 of the namespace's veth pair.
inline NetnsEnd NetnsVeth(int index) {
  std::string n = std::to_string(index);
  NetnsEnd e;
  e.mInterface = NetnsEnv(("VELKOR_NETNS_IF" + n).c_str());
  e.mIP = NetnsEnv(("VELKOR_NETNS_IP" + n).c_str());
  std::string prefix = NetnsEnv(("VELKOR_NETNS_PREFIX" + n).c_str());
  e.mPrefix = prefix.empty() ? -1 : atoi(prefix.c_str());
  return e;
}

inline std::string NamespaceOf(const char* path) {
  char buffer[128];
  ssize_t n = readlink(path, buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// True inside a network namespace made by the harness (not the one the harness was started from).
inline bool InsidePrivateNetns() {
  std::string mine = NamespaceOf("/proc/self/ns/net");
  std::string outer = NetnsEnv("VELKOR_NETNS_OUTER");
  return NetnsEnv("VELKOR_NETNS") == "1" && !mine.empty() && !outer.empty() && mine != outer;
}

}  // namespace vtest

// First statement of every test that needs the namespace.
#define VTEST_REQUIRE_NETNS()                                                                           \
  ASSERT_TRUE(vtest::InsidePrivateNetns())                                                              \
      << "this test must run inside a private network namespace (scripts/netns-run.sh); it refuses to " \
         "run on the machine's own network"
