#include "CCECommand.h"

#include "CBuffer.h"
#include "CECommands.h"
#include "CodecText.h"

using codec::Bytes;
using codec::BytesOf;
using codec::TryReader;

namespace {

// Bytes with which a frame of either variant can start.
bool CanStartFrame(uint8_t aByte) {
  return aByte == 0x1B || aByte == '<' || aByte == '[' || aByte == 0x07 || aByte == 0xAE ||
         (aByte >= 'A' && aByte <= 'Z');
}

}  // namespace

CCECommand::~CCECommand() = default;

DecodeResult CCECommand::DecodeAny(DecoderType aVariant, CCECommand** aCommand, uint32_t* aConsumed,
                                   CBuffer* aBuffer) {
  *aCommand = nullptr;
  *aConsumed = 0;
  const bool lV2 = aVariant != DecoderType_ChronelecRFID2023;
  bool lNeedMore = false;
#define CE_TRY(call) \
  if ((call) == DecodeResult_Decoded) return DecodeResult_Decoded;
  CE_TRY(TryReader(&CCE_ACK::Decode, aVariant, aBuffer, aCommand, aConsumed, &lNeedMore))
  if (lV2) {
    CE_TRY(TryReader(&CCE_NACK::Decode, aBuffer, aCommand, aConsumed, &lNeedMore))
  } else {
    CE_TRY(TryReader(&CCE_NoPassing::Decode, aBuffer, aCommand, aConsumed, &lNeedMore))
  }
  CE_TRY(TryReader(&CCE_PassingRecord::Decode, aVariant, aBuffer, aCommand, aConsumed, &lNeedMore))
  CE_TRY(TryReader(&CCE_RepeatLastPassing::Decode, aVariant, aBuffer, aCommand, aConsumed, &lNeedMore))
  if (lV2) CE_TRY(TryReader(&CCE_SetTime::Decode, aBuffer, aCommand, aConsumed, &lNeedMore))
  CE_TRY(TryReader(&CCE_Start::Decode, aVariant, aBuffer, aCommand, aConsumed, &lNeedMore))
  CE_TRY(TryReader(&CCE_StatusDecoder::Decode, aVariant, aBuffer, aCommand, aConsumed, &lNeedMore))
  if (lV2) CE_TRY(TryReader(&CCE_StatusRecord::Decode, aBuffer, aCommand, aConsumed, &lNeedMore))
  CE_TRY(TryReader(&CCE_Stop::Decode, aVariant, aBuffer, aCommand, aConsumed, &lNeedMore))
  CE_TRY(TryReader(&CCE_Message::Decode, aVariant, aBuffer, aCommand, aConsumed, &lNeedMore))
  CE_TRY(TryReader(&CCE_ConfigureAntennaNumber::Decode, aVariant, aBuffer, aCommand, aConsumed, &lNeedMore))
#undef CE_TRY
  *aConsumed = 0;
  return lNeedMore ? DecodeResult_NeedMore : DecodeResult_NotThis;
}

// ---------------------------------------------------------------------------------------------
CCECommandParser::CCECommandParser(DecoderType aVariant)
    : ciDecoderType(aVariant), cpPending(new CBuffer(0)), ciCommands(0) {}

CCECommandParser::~CCECommandParser() {
  ciCommands.deleteAll();
  delete cpPending;
}

VELKORERR CCECommandParser::PopCommand(CCECommand** aCommand) {
  *aCommand = ciCommands.pop_front();
  return *aCommand != nullptr ? VELKORERR_Success : VELKORERR_Failure;
}

VELKORERR CCECommandParser::Feed(CBuffer* aBuffer) {
  // A large input is taken in slices of the pending limit, so that bytes that start no frame cost
  // at most the limit's worth of rescanning each.
  Bytes lInput = BytesOf(aBuffer);
  uint32_t lOffset = 0;
  do {
    uint32_t lSlice = lInput.length - lOffset;
    if (lSlice > MaxPendingBytes) lSlice = MaxPendingBytes;
    if (lSlice > 0) cpPending->Append(lInput.data + lOffset, lSlice, true, 500);
    lOffset += lSlice;
    DecodePending();
  } while (lOffset < lInput.length);
  delete aBuffer;
  return VELKORERR_Success;
}

void CCECommandParser::DropPending(uint32_t aCount) { codec::DropFront(cpPending, aCount); }

uint32_t CCECommandParser::GetPendingLength() const { return cpPending->GetUsefulLength(); }

void CCECommandParser::ClearPending() { codec::DropFront(cpPending, cpPending->GetUsefulLength()); }

void CCECommandParser::DecodePending() {
  for (;;) {
    CCECommand* lCommand = nullptr;
    uint32_t lConsumed = 0;
    DecodeResult lResult = CCECommand::DecodeAny(ciDecoderType, &lCommand, &lConsumed, cpPending);
    Bytes lBytes = BytesOf(cpPending);
    if (lResult == DecodeResult_NeedMore) {
      if (lBytes.length <= MaxPendingBytes) return;
      // Drop at least what exceeds the limit, then up to the next byte that can start a frame.
      uint32_t lDrop = lBytes.length - MaxPendingBytes;
      while (lDrop < lBytes.length && !CanStartFrame(lBytes.data[lDrop])) ++lDrop;
      LogSystem("CCECommandParser overflow: %u pending bytes hold no complete frame, %u dropped\n",
                lBytes.length, lDrop);
      DropPending(lDrop);
      continue;
    }
    if (lResult == DecodeResult_Decoded) {
      VELKOR_ASSERT_TEXT(lConsumed != 0, "linNumBytesRead");
      DropPending(lConsumed != 0 ? lConsumed : 1);
      if (lCommand != nullptr) ciCommands.push_back(lCommand);
      if (cpPending->GetUsefulLength() == 0) return;
      continue;
    }
    if (lBytes.length == 0) {
      LogSystem("CCECommandParser HOUSTON antibug\n");
      return;
    }
    if (lBytes.data[0] != '\r' && lBytes.data[0] != '\n') {
      LogSystem("CCECommandParser ? : %c\n", lBytes.data[0]);
    }
    DropPending(1);
  }
}
