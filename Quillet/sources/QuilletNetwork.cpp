/*
 * Takes the first interface that the network library enumerates, and asks the system for loopback
 * only when that enumeration ends without one.
 */
#include "QuilletNetwork.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

namespace {

// The loopback interface's first IPv4 address; false when it has none.
bool FindLoopback(NetworkInterfaceInformation* aInfo) {
  ifaddrs* lList = nullptr;
  if (getifaddrs(&lList) != 0) return false;
  bool lFound = false;
  for (ifaddrs* a = lList; a && !lFound; a = a->ifa_next) {
    // An interface may come without an address, so the null test must precede the family test.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_LOOPBACK)) continue;
    snprintf(aInfo->miszName, sizeof aInfo->miszName, "%s", a->ifa_name ? a->ifa_name : "");
    memcpy(aInfo->miIP, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
    if (a->ifa_netmask) memcpy(aInfo->miMask, &reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr, 4);
    lFound = true;
  }
  freeifaddrs(lList);
  return lFound;
}

}  // namespace

VELKORERR QuilletGetInterface0(NetworkInterfaceInformation* aInfo) {
  memset(aInfo, 0, sizeof *aInfo);
  void* lHandle = nullptr;
  VELKORERR lResult = CNetwork::NetworkInterfacesOpen(&lHandle);
  if (lResult != VELKORERR_Success) return lResult;
  lResult = CNetwork::NetworkInterfacesEnum(lHandle, aInfo);
  CNetwork::NetworkInterfacesClose(&lHandle);
  // Only an empty list leads to loopback; any other failure goes back to the caller unchanged.
  if (lResult == VELKORERR_End) {
    memset(aInfo, 0, sizeof *aInfo);
    lResult = FindLoopback(aInfo) ? VELKORERR_Success : VELKORERR_End;
  }
  if (lResult != VELKORERR_Success) memset(aInfo, 0, sizeof *aInfo);
  return lResult;
}
