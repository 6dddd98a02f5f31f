// Network texts shared by the interface tests; the interface line is the format of netif_reference.py.
#pragma once

#include <cstdint>
#include <string>

#include "CNetwork.h"

namespace nettest {

inline std::string Ipv4(const uint8_t* b) {
  char text[16];
  return CNetwork::BytesToIPV4String(b, text);
}

// "name mac address mask gateway dhcp\n", as netif_reference.py prints an interface.
inline std::string InterfaceLine(const NetworkInterfaceInformation& info) {
  char mac[18];
  return std::string(info.miszName) + " " + CNetwork::BytesToMACString(info.miMAC, mac) + " " + Ipv4(info.miIP) +
         " " + Ipv4(info.miMask) + " " + Ipv4(info.miGateway) + " " + (info.mibDHCP ? "1" : "0") + "\n";
}

}  // namespace nettest
