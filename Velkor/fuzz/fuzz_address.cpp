// Outside address and URI texts (the decoder address of an INI file, a URI built from one): the
// IPv6 expansion stays within its block, the parses never overread, and a URI's parts stay within
// their fields and survive a rebuild.
#include <cstdlib>
#include <cstring>
#include <string>

#include "CNetwork.h"
#include "CURI.h"
#include "VelkorLog.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetLogSystemEnableConsoleOutput(0);
  LogSetFile("/dev/null");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2048) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* c = text.c_str();

  char* full = CNetwork::EventuallyExpandIPV6(c);
  if (!full || strlen(full) > 39) abort();
  uint8_t bytes16[16];
  if (CNetwork::IPV6StringToBytes(full, bytes16)) {
    char back[40];
    CNetwork::BytesToIPV6String(bytes16, back);
  }
  free(full);
  uint8_t bytes4[4];
  if (CNetwork::IPV4StringToBytes(c, bytes4)) {
    char dotted[16];
    CNetwork::BytesToIPV4String(bytes4, dotted);
    uint8_t again[4];
    if (!CNetwork::IPV4StringToBytes(dotted, again) || memcmp(again, bytes4, 4) != 0) abort();
  }
  CNetwork::IsMulticastAddress(c);
  CNetwork::IsLoopbackAddress(c);
  uint8_t mac[6];
  CNetwork::MACStringToBytes(c, mac);

  CURI uri(c);
  if (strlen(uri.c_str()) >= URI_MAX_TEXT_SIZE) abort();
  uri.Hierpart_GetAddress();
  uri.Hierpart_GetPathStringForOS();
  char value[16];
  uri.Query_GetValueFromName("netinterface", value, sizeof value);
  uri.SortQueryParameters();
  uri.Query_AddParameter("bindport", c);
  uri.Hierpart_SetPort(c);
  CURI reparsed(uri.c_str());
  uri.equals(&reparsed, true);

  char encoded[64], decoded[64];
  CURI::encodeURIComponent(c, encoded, sizeof encoded, false, size % 2 == 0);
  CURI::decodeURIComponent(c, decoded, sizeof decoded);
  if (strlen(encoded) >= sizeof encoded || strlen(decoded) >= sizeof decoded) abort();
  return 0;
}
