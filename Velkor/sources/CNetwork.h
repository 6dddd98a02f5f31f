// The PC's network interfaces and DNS servers, and conversions between address texts and bytes.
// Address bytes are in network order, as written in the text.
#pragma once

#include <cstdint>

#include "VelkorLog.h"
#include "infiniteList.h"

struct NetworkInterfaceInformation {
  char miszName[260];
  uint8_t miMAC[6];
  uint8_t miIP[4];
  uint8_t miMask[4];
  uint8_t miGateway[4];
  bool mibDHCP;
};

// Set to "1" in the environment, the enumeration also lists loopback interfaces (tests only: the
// system's interface list never holds one).
#define VELKOR_NETIF_LOOPBACK_ENV "VELKOR_NETIF_INCLUDE_LOOPBACK"

class CNetwork {
 public:
  static bool IPV4StringToBytes(const char* aiszText, uint8_t* aiOut);
  static char* BytesToIPV4String(const uint8_t* aiBytes, char* aiszOut);
  static bool IPV6StringToBytes(const char* aiszText, uint8_t* aiOut);
  static char* BytesToIPV6String(const uint8_t* aiBytes, char* aiszOut);
  static bool MACStringToBytes(const char* aiszText, uint8_t* aiOut);
  static char* BytesToMACString(const uint8_t* aiBytes, char* aiszOut);
  // A new 42-byte block (released with free) holding the full form of an IPv6 text; a text that
  // cannot be brought to that form gives an empty text.
  static char* EventuallyExpandIPV6(const char* aiszText);

  static uint8_t* MakeMaskIPV4(unsigned aiBits, uint8_t* aiOut);
  static uint8_t* MakeMaskIPV6(unsigned aiBits, uint8_t* aiOut);
  static uint8_t* MaskAddressIPV4(const uint8_t* aiAddress, const uint8_t* aiMask, uint8_t* aiOut);
  static uint8_t* MaskAddressIPV6(const uint8_t* aiAddress, const uint8_t* aiMask, uint8_t* aiOut);

  static bool IsMulticastAddress(const char* aiszText);
  static bool IsLoopbackAddress(const char* aiszText);

  static VELKORERR NetworkInterfacesOpen(void** aiHandle);
  static VELKORERR NetworkInterfacesEnum(void* aiHandle, NetworkInterfaceInformation* aiInfo);
  static VELKORERR NetworkInterfacesClose(void** aiHandle);
  static VELKORERR NetworkInterfaceGetIPAddress(unsigned aiIndex, uint8_t* aiOut);
  static VELKORERR NetworkInterfaceGetSubnetMask(unsigned aiIndex, uint8_t* aiOut);
  static VELKORERR NetworkInterfaceGetMACAddress(unsigned aiIndex, uint8_t* aiOut);

  // The interface that holds the local IPv4 address aiIP (4 bytes), loopback included, whatever the
  // enumeration lists: its name (room for 16 characters), index and the address's mask (4 bytes).
  // False when no interface holds it. Any output may be null.
  static bool FindInterfaceOfAddress(const uint8_t* aiIP, char* aoName, unsigned* aoIndex, uint8_t* aoMask);

  static VELKORERR GetDNSServers(infiniteListWithPtr<char>* aiList);
};
