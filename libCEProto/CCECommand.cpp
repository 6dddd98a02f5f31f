/*
 * Finds the CE command at the start of a buffer by offering it to the readers of one decoder
 * variant in turn, and tells the stream parser how to go on when nothing fits. The first reader
 * that decodes ends the search. Otherwise a single reader waiting for bytes is enough for
 * NeedMore, and NotThis means that no reader could still complete a frame. The CCEStream methods
 * then shorten the pending bytes, either after an overflow or by one unrecognised byte.
 */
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

DecodeResult CCECommand::DecodeAny(DecoderType aVariant, CCECommand** aCommand, uint32_t* aConsumed, CBuffer* aBuffer) {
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
uint32_t CCEStream::OverflowDrop(const Bytes& aBytes) const {
  // Call only with more than kMaxPendingBytes pending, or the unsigned subtraction wraps. With
  // 4100 bytes at least 4 are dropped.
  uint32_t lDrop = aBytes.length - kMaxPendingBytes;
  while (lDrop < aBytes.length && !CanStartFrame(aBytes.data[lDrop])) ++lDrop;
  return lDrop;
}

uint32_t CCEStream::SkipUnknown(CBuffer* aPending) const {
  Bytes lBytes = BytesOf(aPending);
  // Reads the first byte, so at least one must be pending.
  if (lBytes.data[0] != '\r' && lBytes.data[0] != '\n') LogSystem("CCECommandParser ? : %c\n", lBytes.data[0]);
  return 1;
}
