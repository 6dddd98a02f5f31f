/*
 * Turns a layer's URI into the settings that transports use and implements the side data attached
 * to buffers. The base constructor parses the URI, and the IP layer then splits the authority into
 * host and port and looks up its query parameters. Missing parts are logged or left at empty or
 * zero defaults, so construction still completes and derived layers must check the values.
 */
#include "CPhysicalLayer.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <thread>

#include "WirrowInternal.h"

extern "C" const char* Wirrow_GetVersion() { return "3.01.2203.272"; }

namespace wirrow {

void SleepMS(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Returns the first TCP entry, still owned by the buffer, or null; the cast passes over side data
// of other kinds.
CTCPAdditionalData* FindTCPAdditionalData(const CBuffer* buffer) {
  if (!buffer) return nullptr;
  for (CBufferAdditionalData* d = buffer->GetFirstAdditionalData(); d; d = buffer->GetNextAdditionalData()) {
    if (CTCPAdditionalData* t = dynamic_cast<CTCPAdditionalData*>(d)) return t;
  }
  return nullptr;
}

// Reads leading digits and ignores what follows: " -42x" gives -42, while null or text without
// digits gives 0.
int32_t ParseDecimal(const char* text) {
  if (!text) return 0;
  while (isspace(static_cast<unsigned char>(*text))) text++;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  long long value = 0;
  while (isdigit(static_cast<unsigned char>(*text))) {
    value = value * 10 + (*text++ - '0');
    // Capping at 2147483648 keeps long digit strings from overflowing. That value is one above
    // INT_MAX so that negating it gives exactly INT_MIN; without a minus sign it is clamped to
    // INT_MAX below.
    if (value > INT_MAX) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int32_t>(value);
}

}  // namespace wirrow

// ---- CPhysicalLayer ----

CPhysicalLayer::CPhysicalLayer(const char* uri) : ciOpenCloseMutex("PhysicalLayerOpenCloseMutex") {
  cpURI = new CURI(uri ? uri : "");
  VELKOR_ASSERT(cpURI);
}

CPhysicalLayer::~CPhysicalLayer() {
  delete cpURI;
  cpURI = nullptr;
}

// ---- CIPLayer ----

CIPLayer::CIPLayer(const char* uri) : CPhysicalLayer(uri) {
  ciszHost[0] = 0;
  ciszNetInterface[0] = 0;
  if (!cpURI) return;

  const char* lAuthority = cpURI->Hierpart_GetAuthorityString();
  if (!lAuthority || !lAuthority[0]) {
    LogSystem("Invalid authority");
  } else {
    char lCopy[URI_MAX_TEXT_SIZE];
    Velkor_CopyText(lCopy, sizeof lCopy, lAuthority);
    char* lColon = strchr(lCopy, ':');
    if (!lColon) {
      LogSystem("not implemented services search. uri has no port");
    } else {
      *lColon = 0;
      char* lSlash = strchr(lColon + 1, '/');
      if (lSlash) *lSlash = 0;
      ciPort = wirrow::ParseDecimal(lColon + 1);
      Velkor_CopyText(ciszHost, sizeof ciszHost, lCopy);
    }
  }

  char lValue[PARAMETER_MAX_VALUE_LENGTH];
  if (cpURI->Query_GetValueFromName("netinterface", lValue, sizeof lValue) == VELKORERR_Success && lValue[0]) {
    Velkor_CopyText(ciszNetInterface, sizeof ciszNetInterface, lValue);
  } else {
    LogSystem("netinterface is missing in UDP uri");
  }
  if (cpURI->Query_GetValueFromName("bindport", lValue, sizeof lValue) == VELKORERR_Success && lValue[0]) {
    cinLocalBindPort = wirrow::ParseDecimal(lValue);
  } else {
    cinLocalBindPort = 0;
  }
}

CIPLayer::~CIPLayer() {}

// ---- side data ----

CIPAdditionalData::CIPAdditionalData(const char* aiszSenderString, unsigned short aiPort) : _senderPort(aiPort) {
  if (!aiszSenderString) aiszSenderString = "";
  VELKOR_ASSERT_TEXT(strlen(aiszSenderString) < sizeof(_senderIPString),
                     "strlen(aiszSenderString)<sizeof(_senderIPString)");
  Velkor_CopyText(_senderIPString, sizeof _senderIPString, aiszSenderString);
}

CIPAdditionalData::CIPAdditionalData(const CIPAdditionalData& other)
    : CBufferAdditionalData(other), _senderPort(other._senderPort) {
  memcpy(_senderIPString, other._senderIPString, sizeof _senderIPString);
}

CIPAdditionalData::~CIPAdditionalData() {}

// Copies through a base pointer. Each derived class needs its own override, or the copy would lose
// the derived fields, such as the TCP event.
CBufferAdditionalData* CIPAdditionalData::clone() { return new CIPAdditionalData(*this); }

bool CIPAdditionalData::IsSenderBroadcast() const { return strcmp(_senderIPString, "!") == 0; }

CTCPAdditionalData::CTCPAdditionalData(TcpEvent aiEvent, const char* aiszSenderString, unsigned short aiPort)
    : CIPAdditionalData(aiszSenderString, aiPort), ciEvent(aiEvent) {}

CTCPAdditionalData::CTCPAdditionalData(const CTCPAdditionalData& other)
    : CIPAdditionalData(other), ciEvent(other.ciEvent) {}

CTCPAdditionalData::~CTCPAdditionalData() {}

CBufferAdditionalData* CTCPAdditionalData::clone() { return new CTCPAdditionalData(*this); }

CDirectoryAdditionalData::CDirectoryAdditionalData(DirectoryEvent aiEvent, const char* aiszPath) : ciEvent(aiEvent) {
  Velkor_CopyText(ciszPath, sizeof ciszPath, aiszPath);
}

CDirectoryAdditionalData::CDirectoryAdditionalData(const CDirectoryAdditionalData& other)
    : CBufferAdditionalData(other), ciEvent(other.ciEvent) {
  memcpy(ciszPath, other.ciszPath, sizeof ciszPath);
}

CDirectoryAdditionalData::~CDirectoryAdditionalData() {}

CBufferAdditionalData* CDirectoryAdditionalData::clone() { return new CDirectoryAdditionalData(*this); }
