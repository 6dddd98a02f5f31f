// Interfaces come from getifaddrs (addresses, masks, hardware addresses), the kernel's routing table
// (gateways) and one rtnetlink address dump (the DHCP guess); DNS servers from /etc/resolv.conf.
#include "CNetwork.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

namespace {

// One number of a "%u" scan: blanks, an optional sign, decimal digits. Values that do not fit (and
// negative ones, which a scan would wrap) come back above 255, so that the caller refuses them.
bool ScanUnsigned(const char*& p, unsigned long long& aValue) {
  while (isspace(static_cast<unsigned char>(*p))) p++;
  // Scanning moves the caller's p along, so after a success p stands on the first character behind
  // the number, where IPV4StringToBytes looks for its dot.
  bool lNegative = false;
  if (*p == '+' || *p == '-') {
    lNegative = *p == '-';
    p++;
  }
  if (!isdigit(static_cast<unsigned char>(*p))) return false;
  unsigned long long lValue = 0;
  while (isdigit(static_cast<unsigned char>(*p))) {
    // From 1000000 on, further digits are consumed but no longer added, so a long number cannot
    // wrap round into 0 to 255: "4294967297" stops growing at 4294967.
    if (lValue < 1000000) lValue = lValue * 10 + static_cast<unsigned>(*p - '0');
    p++;
  }
  // "-0" still counts as 0; any other negative number becomes the largest value, which the
  // caller's check against 255 refuses.
  if (lNegative && lValue != 0) lValue = ~0ull;
  aValue = lValue;
  return true;
}

// The format decides how many of the sixteen slots sscanf fills, and the surplus arguments are
// ignored, so one call serves both 6-byte and 16-byte texts. aOut is written only once aCount
// numbers have been read: a failed scan leaves the caller's buffer as it was, and a null aOut
// merely tests the text.
bool ScanHexBytes(const char* aText, const char* aFormat, int aCount, uint8_t* aOut) {
  if (!aText) return false;
  unsigned v[16] = {0};
  int lRead = sscanf(aText, aFormat, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9],
                     &v[10], &v[11], &v[12], &v[13], &v[14], &v[15]);
  // sscanf returns -1 for an empty text, so the count has to stay signed to fall below aCount
  // here.
  if (lRead < aCount) return false;
  if (aOut) {
    for (int i = 0; i < aCount; i++) aOut[i] = static_cast<uint8_t>(v[i]);
  }
  return true;
}

// The two bytes of a group have no separator between them, so a one-digit group fails: the first
// %2x takes the "1" and the second meets the colon. Shortened addresses therefore have to pass
// through EventuallyExpandIPV6 first.
const char kIPV6Format[] = "%2x%2x:%2x%2x:%2x%2x:%2x%2x:%2x%2x:%2x%2x:%2x%2x:%2x%2x";
const char kMACFormat[] = "%2x:%2x:%2x:%2x:%2x:%2x";
// The full form takes 39 characters (eight groups of four digits and seven colons) plus the
// terminator; the header promises callers a block of this size.
const size_t kExpandBlock = 42;
// Compared as text, so it must match the padded form that EventuallyExpandIPV6 produces, digit for
// digit.
const char kLoopbackIPV6[] = "0000:0000:0000:0000:0000:0000:0000:0001";

// Labelled secondary addresses ("eth0:1") belong to their interface.
std::string InterfaceName(const char* aLabel) {
  std::string lName(aLabel);
  // Without a colon find gives npos, and substr then returns the whole name.
  return lName.substr(0, lName.find(':'));
}

// One interface, gathered from several getifaddrs entries. mIndex is the kernel's interface index,
// which links the entry to the result of ReadDynamicFlags and sets its place in the table.
// mMACLength stays 0 when no AF_PACKET entry supplied a hardware address.
struct InterfaceEntry {
  unsigned mIndex = 0;
  // Set by the first IPv4 address found; later ones are passed over, and an interface that never
  // gets one is left out of the table.
  bool mHasIPV4 = false;
  unsigned mMACLength = 0;
  NetworkInterfaceInformation mInfo;
};

// What the opaque enumeration handle points to: a table read once at opening, and the position of
// the next entry to hand out. Changes to the system's interfaces after that do not show up in it.
struct EnumRecord {
  std::vector<InterfaceEntry> mTable;
  size_t mNext = 0;
};

// Default gateways per interface name, first route of each, from the main routing table.
std::map<std::string, uint32_t> ReadGateways() {
  std::map<std::string, uint32_t> lGateways;
  FILE* f = fopen("/proc/net/route", "re");
  if (!f) return lGateways;
  char lLine[512];
  // The first line holds the column titles; a file without even that has no routes to offer.
  if (!fgets(lLine, sizeof lLine, f)) {
    fclose(f);
    return lGateways;
  }
  while (fgets(lLine, sizeof lLine, f)) {
    char lName[64];
    unsigned lDest, lGateway, lFlags, lRefCnt, lUse, lMetric, lMask;
    if (sscanf(lLine, "%63s %x %x %x %u %u %u %x", lName, &lDest, &lGateway, &lFlags, &lRefCnt, &lUse, &lMetric,
               &lMask) != 8)
      continue;
    // A default route has both destination and mask 0. It counts only while it is up and leads
    // through a gateway, so a default route straight onto a link gives no entry.
    if (lDest != 0 || lMask != 0 || !(lFlags & RTF_UP) || !(lFlags & RTF_GATEWAY)) continue;
    lGateways.emplace(lName, lGateway);  // keeps the first one
  }
  fclose(f);
  return lGateways;
}

// Interface index -> whether its first IPv4 address is dynamic (not permanent). Addresses that a DHCP
// client installs carry a lifetime; addresses set by hand or by a static configuration are permanent.
// This is a guess: Linux does not record who installed an address.
std::map<unsigned, bool> ReadDynamicFlags() {
  std::map<unsigned, bool> lDynamic;
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return lDynamic;
  struct {
    nlmsghdr mHeader;
    ifaddrmsg mMessage;
  } lRequest;
  memset(&lRequest, 0, sizeof lRequest);
  lRequest.mHeader.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
  lRequest.mHeader.nlmsg_type = RTM_GETADDR;
  // NLM_F_DUMP asks for every address at once; the kernel answers with a series of messages,
  // possibly over several reads, that ends with NLMSG_DONE.
  lRequest.mHeader.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  lRequest.mHeader.nlmsg_seq = 1;
  lRequest.mMessage.ifa_family = AF_INET;
  if (send(fd, &lRequest, lRequest.mHeader.nlmsg_len, 0) < 0) {
    close(fd);
    return lDynamic;
  }
  std::vector<char> lBuffer(65536);
  bool lDone = false;
  while (!lDone) {
    ssize_t n = recv(fd, lBuffer.data(), lBuffer.size(), 0);
    // A failed read ends the dump early. The flags gathered so far are still returned, and
    // ReadInterfaceTable takes an interface without an entry as not dynamic.
    if (n <= 0) break;
    for (nlmsghdr* h = reinterpret_cast<nlmsghdr*>(lBuffer.data()); NLMSG_OK(h, static_cast<unsigned>(n));
         h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
        lDone = true;
        break;
      }
      if (h->nlmsg_type != RTM_NEWADDR) continue;
      ifaddrmsg* lMessage = static_cast<ifaddrmsg*>(NLMSG_DATA(h));
      if (lMessage->ifa_family != AF_INET) continue;
      // The field in the message header is only eight bits wide; the IFA_FLAGS attribute, when the
      // kernel sends it, carries all 32 bits and replaces it.
      uint32_t lFlags = lMessage->ifa_flags;
      int lLength = static_cast<int>(IFA_PAYLOAD(h));
      for (rtattr* a = IFA_RTA(lMessage); RTA_OK(a, lLength); a = RTA_NEXT(a, lLength)) {
        if (a->rta_type == IFA_FLAGS && RTA_PAYLOAD(a) >= sizeof(uint32_t)) memcpy(&lFlags, RTA_DATA(a), 4);
      }
      // emplace leaves an index that is already present alone, so the first address listed for an
      // interface decides.
      lDynamic.emplace(lMessage->ifa_index, (lFlags & IFA_F_PERMANENT) == 0);
    }
  }
  close(fd);
  return lDynamic;
}

// Works in two passes: the getifaddrs entries are first merged by interface name, since hardware
// address and IPv4 address arrive as separate entries, and then gateways (matched by name) and
// dynamic flags (matched by index) are added. False means only that getifaddrs failed; missing
// routes or flags leave their fields at zero and false.
bool ReadInterfaceTable(std::vector<InterfaceEntry>& aTable) {
  ifaddrs* lList = nullptr;
  if (getifaddrs(&lList) != 0) return false;
  const char* lEnv = getenv(VELKOR_NETIF_LOOPBACK_ENV);
  bool lWithLoopback = lEnv && strcmp(lEnv, "1") == 0;

  std::map<std::string, InterfaceEntry> lByName;
  for (ifaddrs* a = lList; a; a = a->ifa_next) {
    if (!a->ifa_name || !a->ifa_addr) continue;
    std::string lName = InterfaceName(a->ifa_name);
    if ((a->ifa_flags & IFF_LOOPBACK) && !lWithLoopback) continue;
    InterfaceEntry& e = lByName[lName];
    // Index 0 is no valid interface index, so it marks an entry that operator[] has just created
    // and that still needs its name and index.
    if (e.mIndex == 0) {
      memset(&e.mInfo, 0, sizeof e.mInfo);
      snprintf(e.mInfo.miszName, sizeof e.mInfo.miszName, "%s", lName.c_str());
      e.mIndex = if_nametoindex(lName.c_str());
    }
    if (a->ifa_addr->sa_family == AF_PACKET) {
      const sockaddr_ll* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      e.mMACLength = ll->sll_halen;
      // Some link types have longer hardware addresses than the six bytes miMAC holds, so the copy
      // is limited while mMACLength keeps the true length.
      memcpy(e.mInfo.miMAC, ll->sll_addr, std::min<unsigned>(ll->sll_halen, 6));
    } else if (a->ifa_addr->sa_family == AF_INET && !e.mHasIPV4) {
      e.mHasIPV4 = true;
      memcpy(e.mInfo.miIP, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
      if (a->ifa_netmask) memcpy(e.mInfo.miMask, &reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr, 4);
    }
  }
  freeifaddrs(lList);

  std::map<std::string, uint32_t> lGateways = ReadGateways();
  std::map<unsigned, bool> lDynamic = ReadDynamicFlags();
  aTable.clear();
  for (auto& lPair : lByName) {
    InterfaceEntry& e = lPair.second;
    if (!e.mHasIPV4) continue;
    auto g = lGateways.find(lPair.first);
    if (g != lGateways.end()) memcpy(e.mInfo.miGateway, &g->second, 4);
    auto d = lDynamic.find(e.mIndex);
    e.mInfo.mibDHCP = d != lDynamic.end() && d->second;
    aTable.push_back(e);
  }
  // The map delivers the entries by name; ordering them by kernel index fixes the positions that
  // GetInterfaceField counts.
  std::stable_sort(aTable.begin(), aTable.end(),
                   [](const InterfaceEntry& a, const InterfaceEntry& b) { return a.mIndex < b.mIndex; });
  return true;
}

enum class InterfaceField { IP, Mask, MAC };

// aiIndex is a zero-based position in the enumeration, not the kernel's index: 2 means that the
// third entry read is the one used. A position past the end returns VELKORERR_End and leaves aiOut
// untouched. Each call opens an enumeration of its own, so two calls may see different tables if
// the interfaces change in between.
VELKORERR GetInterfaceField(unsigned aiIndex, InterfaceField aField, uint8_t* aiOut) {
  void* lHandle = nullptr;
  VELKORERR lResult = CNetwork::NetworkInterfacesOpen(&lHandle);
  if (lResult != VELKORERR_Success) return lResult;
  NetworkInterfaceInformation lInfo;
  for (unsigned i = 0; i <= aiIndex; i++) {
    lResult = CNetwork::NetworkInterfacesEnum(lHandle, &lInfo);
    if (lResult != VELKORERR_Success) break;
  }
  if (lResult == VELKORERR_Success && aiOut) {
    switch (aField) {
      case InterfaceField::IP: memcpy(aiOut, lInfo.miIP, 4); break;
      case InterfaceField::Mask: memcpy(aiOut, lInfo.miMask, 4); break;
      case InterfaceField::MAC: memcpy(aiOut, lInfo.miMAC, 6); break;
    }
  }
  CNetwork::NetworkInterfacesClose(&lHandle);
  return lResult;
}

// A DNS server text as the system writes it: the canonical form of the address, a scope kept.
bool NormaliseNameServer(const std::string& aText, int aFamily, std::string& aOut) {
  std::string lAddress = aText, lScope;
  size_t lPercent = aText.find('%');
  if (lPercent != std::string::npos) {
    lAddress = aText.substr(0, lPercent);
    lScope = aText.substr(lPercent);
  }
  unsigned char lBytes[16];
  // inet_pton refuses a scope suffix, which is why it was cut off above: "fe80::1%eth0" is
  // converted as "fe80::1" and gets "%eth0" back afterwards.
  if (inet_pton(aFamily, lAddress.c_str(), lBytes) != 1) return false;
  char lText[INET6_ADDRSTRLEN];
  if (!inet_ntop(aFamily, lBytes, lText, sizeof lText)) return false;
  aOut = std::string(lText) + (aFamily == AF_INET6 ? lScope : std::string());
  return true;
}

}  // namespace

// Searches the getifaddrs list directly instead of the enumeration table, because the table keeps
// only one IPv4 address per interface and usually leaves out loopback. The outputs are written
// only when an interface is found.
bool CNetwork::FindInterfaceOfAddress(const uint8_t* aiIP, char* aoName, unsigned* aoIndex, uint8_t* aoMask) {
  if (!aiIP) return false;
  ifaddrs* lList = nullptr;
  if (getifaddrs(&lList) != 0) return false;
  bool lFound = false;
  for (ifaddrs* a = lList; a && !lFound; a = a->ifa_next) {
    if (!a->ifa_name || !a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    if (memcmp(&reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, aiIP, 4) != 0) continue;
    std::string lName = InterfaceName(a->ifa_name);
    unsigned lIndex = if_nametoindex(lName.c_str());
    // A name that no longer resolves to an index, for instance because the interface has just
    // gone, does not count as a match, and the search goes on.
    if (lIndex == 0) continue;
    lFound = true;
    if (aoName) snprintf(aoName, IFNAMSIZ, "%s", lName.c_str());
    if (aoIndex) *aoIndex = lIndex;
    if (aoMask) {
      if (a->ifa_netmask) {
        memcpy(aoMask, &reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr, 4);
      } else {
        // Without a netmask the address is treated as a network of its own, 255.255.255.255.
        memset(aoMask, 0xFF, 4);
      }
    }
  }
  freeifaddrs(lList);
  return lFound;
}

// Expects four numbers from 0 to 255 joined by single dots; ScanUnsigned also lets blanks and a
// sign precede each number. aiOut is filled only after all four have passed, and may be null to
// test a text.
bool CNetwork::IPV4StringToBytes(const char* aiszText, uint8_t* aiOut) {
  if (!aiszText) return false;
  const char* p = aiszText;
  unsigned long long v[4];
  for (int i = 0; i < 4; i++) {
    if (i > 0) {
      if (*p != '.') return false;
      p++;
    }
    if (!ScanUnsigned(p, v[i])) return false;
    if (v[i] > 255) return false;
  }
  if (aiOut) {
    for (int i = 0; i < 4; i++) aiOut[i] = static_cast<uint8_t>(v[i]);
  }
  return true;
}

char* CNetwork::BytesToIPV4String(const uint8_t* aiBytes, char* aiszOut) {
  snprintf(aiszOut, 16, "%u.%u.%u.%u", aiBytes[0], aiBytes[1], aiBytes[2], aiBytes[3]);
  return aiszOut;
}

bool CNetwork::IPV6StringToBytes(const char* aiszText, uint8_t* aiOut) {
  return ScanHexBytes(aiszText, kIPV6Format, 16, aiOut);
}

char* CNetwork::BytesToIPV6String(const uint8_t* b, char* aiszOut) {
  // The caller's buffer needs 40 bytes: 39 characters and the terminator. The output is the padded
  // form that IPV6StringToBytes can read back.
  snprintf(aiszOut, 40, "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", b[0], b[1], b[2],
           b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return aiszOut;
}

bool CNetwork::MACStringToBytes(const char* aiszText, uint8_t* aiOut) {
  return ScanHexBytes(aiszText, kMACFormat, 6, aiOut);
}

char* CNetwork::BytesToMACString(const uint8_t* b, char* aiszOut) {
  snprintf(aiszOut, 18, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
  return aiszOut;
}

// Groups are padded to four digits; "::" becomes as many zero groups as make eight. The result never
// exceeds 39 characters: a text with a group of more than four characters, a second "::" or more
// groups than an address holds is no IPv6 address and gives "".
char* CNetwork::EventuallyExpandIPV6(const char* aiszText) {
  // The zeroed block is already an empty text, so every early return below hands out a valid
  // string that the caller frees.
  char* lOut = static_cast<char*>(calloc(kExpandBlock, 1));
  if (!lOut) return nullptr;
  if (!aiszText) return lOut;

  std::vector<std::string> lBefore, lAfter;  // groups before and after the "::" marker
  bool lHasMarker = false;
  bool lValid = true;
  std::string lGroup;
  // Closes the current group and files it before or after the marker, padded on the left: "1"
  // becomes "0001" and an empty group "0000". The inner minimum keeps the subtraction from going
  // below zero for a group that is too long.
  auto lEndGroup = [&]() {
    if (lGroup.size() > 4) lValid = false;
    (lHasMarker ? lAfter : lBefore).push_back(std::string(4 - std::min<size_t>(4, lGroup.size()), '0') + lGroup);
    lGroup.clear();
  };
  for (const char* p = aiszText; *p && lValid; p++) {
    if (*p != ':') {
      lGroup += *p;
      if (lGroup.size() > 4) lValid = false;
      continue;
    }
    lEndGroup();
    if (p[1] == ':') {
      if (lHasMarker) lValid = false;
      lHasMarker = true;
      p++;
    }
  }
  // The last group has no colon behind it, so the loop has not closed it yet.
  if (lValid) lEndGroup();
  if (!lValid) return lOut;

  size_t liNumHexFound = lBefore.size() + lAfter.size();
  std::vector<std::string> lGroups = lBefore;
  if (lHasMarker) {
    VELKOR_ASSERT_TEXT(liNumHexFound < 8, "liNumHexFound<8");
    if (liNumHexFound > 8) return lOut;
    // For "::1" the first colon closes an empty group, so "0000" stands before the marker and
    // "0001" after it; two groups are known and 8 - 2 = 6 zero groups go between them.
    lGroups.insert(lGroups.end(), 8 - liNumHexFound, "0000");
    lGroups.insert(lGroups.end(), lAfter.begin(), lAfter.end());
  } else {
    VELKOR_ASSERT_TEXT(liNumHexFound == 8, "liNumHexFound==8");
    if (liNumHexFound != 8) return lOut;
  }
  std::string lText;
  for (const std::string& g : lGroups) {
    if (!lText.empty()) lText += ':';
    lText += g;
  }
  memcpy(lOut, lText.c_str(), std::min(lText.size(), kExpandBlock - 1));
  return lOut;
}

uint8_t* CNetwork::MakeMaskIPV4(unsigned aiBits, uint8_t* aiOut) {
  // For 24 bits, 1 << 8 less 1 is 0xFF, and its complement 0xFFFFFF00 gives 255.255.255.0. Zero
  // bits need their own case because shifting a 32-bit value by 32 is undefined; 32 and more give
  // all ones.
  uint32_t lMask = aiBits >= 32 ? 0xFFFFFFFFu : (aiBits == 0 ? 0u : ~((1u << (32 - aiBits)) - 1));
  aiOut[0] = static_cast<uint8_t>(lMask >> 24);
  aiOut[1] = static_cast<uint8_t>(lMask >> 16);
  aiOut[2] = static_cast<uint8_t>(lMask >> 8);
  aiOut[3] = static_cast<uint8_t>(lMask);
  return aiOut;
}

uint8_t* CNetwork::MakeMaskIPV6(unsigned aiBits, uint8_t* aiOut) {
  for (unsigned i = 0; i < 16; i++) {
    // Each byte takes its share of the bits, at most eight, and the low byte of 0xFF00 shifted
    // right by that share has as many leading ones. With 20 bits, byte 2 gets 4, and 0x0FF0 is
    // stored as 0xF0. The comparison keeps the unsigned subtraction from wrapping.
    unsigned lBits = aiBits > i * 8 ? std::min(8u, aiBits - i * 8) : 0;
    aiOut[i] = static_cast<uint8_t>(0xFF00u >> lBits);
  }
  return aiOut;
}

uint8_t* CNetwork::MaskAddressIPV4(const uint8_t* aiAddress, const uint8_t* aiMask, uint8_t* aiOut) {
  for (int i = 0; i < 4; i++) aiOut[i] = aiAddress[i] & aiMask[i];
  return aiOut;
}

uint8_t* CNetwork::MaskAddressIPV6(const uint8_t* aiAddress, const uint8_t* aiMask, uint8_t* aiOut) {
  for (int i = 0; i < 16; i++) aiOut[i] = aiAddress[i] & aiMask[i];
  return aiOut;
}

bool CNetwork::IsMulticastAddress(const char* aiszText) {
  // A colon is what tells IPv6 from IPv4 here. A null text takes the IPv4 path, where the
  // conversion refuses it.
  if (aiszText && strchr(aiszText, ':')) {
    char* lFull = EventuallyExpandIPV6(aiszText);
    uint8_t lBytes[16];
    bool lParsed = IPV6StringToBytes(lFull, lBytes);
    free(lFull);
    if (!lParsed) {
      VELKOR_ASSERT_FAILED("0");
      return false;
    }
    return lBytes[0] == 0xFF;
  }
  uint8_t lBytes[4];
  if (!IPV4StringToBytes(aiszText, lBytes)) {
    VELKOR_ASSERT_FAILED("0");
    return false;
  }
  return (lBytes[0] & 0xF0) == 0xE0;
}

bool CNetwork::IsLoopbackAddress(const char* aiszText) {
  if (aiszText && strchr(aiszText, ':')) {
    char* lFull = EventuallyExpandIPV6(aiszText);
    bool lLoopback = lFull && strcmp(lFull, kLoopbackIPV6) == 0;
    free(lFull);
    return lLoopback;
  }
  uint8_t lBytes[4];
  if (!IPV4StringToBytes(aiszText, lBytes)) {
    VELKOR_ASSERT_FAILED("0");
    return false;
  }
  return lBytes[0] == 127;
}

// On success the caller owns the handle and must give it to NetworkInterfacesClose; on failure
// *aiHandle is not written.
VELKORERR CNetwork::NetworkInterfacesOpen(void** aiHandle) {
  if (!aiHandle) return VELKORERR_Failure;
  EnumRecord* mystruct = new (std::nothrow) EnumRecord;
  if (!mystruct) {
    VELKOR_ASSERT(mystruct);
    return VELKORERR_Failure;
  }
  if (!ReadInterfaceTable(mystruct->mTable)) {
    delete mystruct;
    return VELKORERR_Failure;
  }
  *aiHandle = mystruct;
  return VELKORERR_Success;
}

VELKORERR CNetwork::NetworkInterfacesEnum(void* aiHandle, NetworkInterfaceInformation* aiInfo) {
  EnumRecord* mystruct = static_cast<EnumRecord*>(aiHandle);
  if (!mystruct) return VELKORERR_Failure;
  if (mystruct->mNext >= mystruct->mTable.size()) return VELKORERR_End;
  // The position advances even when aiInfo is null, so such a call skips an entry. Once the table
  // is used up, each further call returns VELKORERR_End.
  const InterfaceEntry& e = mystruct->mTable[mystruct->mNext++];
  VELKOR_ASSERT_TEXT(e.mMACLength == 6, "mystruct->mpCurrentAdapter->AddressLength==6");
  if (aiInfo) *aiInfo = e.mInfo;
  return VELKORERR_Success;
}

VELKORERR CNetwork::NetworkInterfacesClose(void** aiHandle) {
  // Closing clears the caller's handle, so a second close through the same variable fails here
  // instead of deleting twice.
  if (!aiHandle || !*aiHandle) return VELKORERR_Failure;
  delete static_cast<EnumRecord*>(*aiHandle);
  *aiHandle = nullptr;
  return VELKORERR_Success;
}

VELKORERR CNetwork::NetworkInterfaceGetIPAddress(unsigned aiIndex, uint8_t* aiOut) {
  return GetInterfaceField(aiIndex, InterfaceField::IP, aiOut);
}

VELKORERR CNetwork::NetworkInterfaceGetSubnetMask(unsigned aiIndex, uint8_t* aiOut) {
  return GetInterfaceField(aiIndex, InterfaceField::Mask, aiOut);
}

VELKORERR CNetwork::NetworkInterfaceGetMACAddress(unsigned aiIndex, uint8_t* aiOut) {
  return GetInterfaceField(aiIndex, InterfaceField::MAC, aiOut);
}

// The resolver's "nameserver" lines, IPv4 servers first, then IPv6 ones, each in file order.
VELKORERR CNetwork::GetDNSServers(infiniteListWithPtr<char>* aiList) {
  if (!aiList) {
    VELKOR_ASSERT(aiList);
    return VELKORERR_Failure;
  }
  FILE* f = fopen("/etc/resolv.conf", "re");
  if (!f) return VELKORERR_Failure;
  // Slot 0 collects IPv4 servers and slot 1 IPv6 ones, so that the two families can be appended in
  // that order whatever their order in the file.
  std::vector<std::string> lServers[2];
  char lLine[1024];
  while (fgets(lLine, sizeof lLine, f)) {
    char lKeyword[32], lValue[256];
    if (lLine[0] == '#' || lLine[0] == ';') continue;
    if (sscanf(lLine, "%31s %255s", lKeyword, lValue) != 2 || strcmp(lKeyword, "nameserver") != 0) continue;
    std::string lText;
    if (NormaliseNameServer(lValue, AF_INET, lText))
      lServers[0].push_back(lText);
    else if (NormaliseNameServer(lValue, AF_INET6, lText))
      lServers[1].push_back(lText);
  }
  fclose(f);
  for (const auto& lFamily : lServers) {
    for (const std::string& s : lFamily) {
      // The list stores plain pointers, so each text needs a heap copy that outlives the local
      // vectors.
      char* lCopy = strdup(s.c_str());
      if (lCopy) aiList->push_back(lCopy);
    }
  }
  // The count covers the whole list, including entries it held before the call.
  return aiList->count() == 0 ? VELKORERR_End : VELKORERR_Success;
}
