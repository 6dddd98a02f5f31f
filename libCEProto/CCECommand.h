// CE protocol of Chronelec decoders (UDP, two variants: CHRONELEC2009 and CHRONELECRFID2023): the
// command base class, the factory and the stream parser.
#pragma once

#include <cstdint>

#include "DecodeResult.h"
#include "DecoderTypes.h"
#include "VelkorLog.h"
#include "mylist.h"

class CBuffer;

class CCECommand {
 public:
  virtual ~CCECommand();
  // A new buffer owned by the caller holding the command's frame.
  virtual CBuffer* Encode() = 0;

  // Tries every reader of the variant (2 or 3) in the protocol's order.
  static DecodeResult DecodeAny(DecoderType aVariant, CCECommand** aCommand, uint32_t* aConsumed,
                                CBuffer* aBuffer);
};

class CCECommandParser {
 public:
  // Pending bytes beyond this are a stream that never completes its frame; they are dropped up to
  // the next byte that can start a frame.
  enum { MaxPendingBytes = 4 * 1024 };

  explicit CCECommandParser(DecoderType aVariant);
  virtual ~CCECommandParser();
  // Takes the buffer (deleted here), decodes every complete command into the queue; returns 0.
  virtual VELKORERR Feed(CBuffer* aBuffer);
  // The oldest decoded command (owned by the caller) and 0, or null and 1 when none is queued.
  virtual VELKORERR PopCommand(CCECommand** aCommand);
  // Bytes kept for a command that is not complete yet.
  uint32_t GetPendingLength() const;
  // Forgets those bytes (a datagram holds whole commands: what is left of one is never completed).
  void ClearPending();

 private:
  void DecodePending();
  void DropPending(uint32_t aCount);

  DecoderType ciDecoderType;
  CBuffer* cpPending;
  mylist<CCECommand> ciCommands;
};
