// CE protocol of Chronelec decoders (UDP, two variants: CHRONELEC2009 and CHRONELECRFID2023): the
// command base class, the factory and the stream parser.
#pragma once

#include <cstdint>

#include "CodecStreamParser.h"
#include "DecodeResult.h"
#include "DecoderTypes.h"
#include "VelkorLog.h"

class CBuffer;

class CCECommand {
 public:
  virtual ~CCECommand();
  // A new buffer owned by the caller holding the command's frame.
  virtual CBuffer* Encode() = 0;

  // Tries every reader of the variant (2 or 3) in the protocol's order.
  static DecodeResult DecodeAny(DecoderType aVariant, CCECommand** aCommand, uint32_t* aConsumed, CBuffer* aBuffer);
};

// What the stream parser needs of the CE protocol.
struct CCEStream {
  using Command = CCECommand;
  static constexpr uint32_t kMaxPendingBytes = 4 * 1024;
  static constexpr const char* kName = "CCECommandParser";
  static constexpr const char* kUnit = "frame";
  DecoderType ciDecoderType;

  DecodeResult DecodeAny(CCECommand** aCommand, uint32_t* aConsumed, CBuffer* aBuffer) const {
    return CCECommand::DecodeAny(ciDecoderType, aCommand, aConsumed, aBuffer);
  }
  // At least the excess, then up to the next byte that can start a frame.
  uint32_t OverflowDrop(const codec::Bytes& aBytes) const;
  // One byte (logged unless it is a line end).
  uint32_t SkipUnknown(CBuffer* aPending) const;
  // Frames are short: reading them again costs little.
  bool MayComplete(const codec::Bytes&, uint32_t) const { return true; }
};

// Pending bytes beyond MaxPendingBytes are a stream that never completes its frame; they are dropped
// up to the next byte that can start a frame.
class CCECommandParser : public codec::StreamParser<CCEStream> {
 public:
  explicit CCECommandParser(DecoderType aVariant) : StreamParser(CCEStream{aVariant}) {}
};
