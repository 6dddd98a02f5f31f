// Reads arbitrary bytes as AT requests, as an AT answer and as a configuration listing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ATCommands.h"
#include "CBuffer.h"
#include "CodecFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  CBuffer lBuffer(0);
  if (aSize > 0) lBuffer.Append(aData, static_cast<unsigned>(aSize), true, 500);
  // Requests one after the other, as a reader of a stream would take them.
  CBuffer lStream(lBuffer);
  for (;;) {
    CATRequest* lRequest = nullptr;
    uint32_t lConsumed = 0;
    if (CATRequest::DecodeAny(&lRequest, &lConsumed, &lStream) != DecodeResult_Decoded) break;
    if (lConsumed == 0 || lConsumed > lStream.GetUsefulLength()) __builtin_trap();
    delete lRequest->Encode();
    delete lRequest;
    lStream.shiftLeft(lConsumed);
  }
  CBuffer lDatagram(lBuffer);
  CATAnswer* lAnswer = nullptr;
  uint32_t lConsumed = 0;
  if (CATAnswer::Decode(&lAnswer, &lConsumed, &lDatagram) == DecodeResult_Decoded) {
    CAT_V_Answer lListing(lAnswer->GetGenericResult());
    if (lAnswer->GetCustomText() != nullptr) lListing.SetCustomText(lAnswer->GetCustomText());
    char lValue[32];
    lListing.GetValue("@IP", lValue, sizeof(lValue));
    delete lListing.Encode();
    CATAnswer* lCopy = lListing.Clone();
    delete lCopy;
    delete lAnswer;
  }
  // The raw text as a listing too (it may hold no CR LF at all).
  std::string lText(reinterpret_cast<const char*>(aData), aSize);
  CAT_V_Answer lRaw("OK");
  lRaw.SetCustomText(lText.c_str());
  delete lRaw.Encode();
  return 0;
}
