// "Interface 0" of the simulator: the first interface of the system's list, whose address it listens
// on and reports. A machine (or network namespace) whose only interface is loopback has loopback as
// interface 0. The system's list leaves loopback out unless VELKOR_NETIF_INCLUDE_LOOPBACK is "1",
// which then puts it first: the switch tests use to choose the list.
#pragma once

#include "CNetwork.h"

// 0 with the interface; otherwise the enumeration's failure and a zeroed description.
VELKORERR QuilletGetInterface0(NetworkInterfaceInformation* aInfo);
