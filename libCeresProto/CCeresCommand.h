// Ceres protocol of BeChronized decoders (ASCII lines over TCP): the command base class, the
// factory that recognises any command and the stream parser that cuts a byte stream into commands.
#pragma once

#include <cstdint>

#include "CodecStreamParser.h"
#include "DecodeResult.h"
#include "VelkorLog.h"

class CBuffer;

class CCeresCommand {
 public:
  explicit CCeresCommand(const char* aKeyword);
  virtual ~CCeresCommand();
  // A new buffer owned by the caller; the base writes the keyword alone (no separator, no line end).
  virtual CBuffer* Encode();
  const char* GetKeyword() const { return ciszKeyword; }

  // First step of every reader: the keyword at the start of the buffer.
  static DecodeResult CheckKeyword(CBuffer* aBuffer, const char* aKeyword, uint32_t* aConsumed);
  // Tries every reader in the protocol's order. A decoded line may yield no command (null) when
  // its content is not understood; its bytes are consumed all the same.
  static DecodeResult DecodeAny(CCeresCommand** aCommand, uint32_t* aConsumed, CBuffer* aBuffer);

 protected:
  char ciszKeyword[10];
};

// What the stream parser needs of the Ceres protocol.
struct CCeresStream {
  using Command = CCeresCommand;
  static constexpr uint32_t kMaxPendingBytes = 64 * 1024;
  static constexpr const char* kName = "CCeresCommandParser";
  static constexpr const char* kUnit = "command";

  DecodeResult DecodeAny(CCeresCommand** aCommand, uint32_t* aConsumed, CBuffer* aBuffer) const {
    return CCeresCommand::DecodeAny(aCommand, aConsumed, aBuffer);
  }
  // At least the excess, then up to the next "$".
  uint32_t OverflowDrop(const codec::Bytes& aBytes) const;
  // An AT request is logged and dropped; other bytes are dropped up to the next "$".
  uint32_t SkipUnknown(CBuffer* aPending) const;
  // Once the keyword is known, a waiting line reads otherwise only when its CR LF arrives (or, for
  // the lines that the next command cuts, a "$").
  bool MayComplete(const codec::Bytes& aBytes, uint32_t aFrom) const;
};

// Pending bytes beyond MaxPendingBytes are a stream that never completes its command; they are
// dropped up to the next "$".
class CCeresCommandParser : public codec::StreamParser<CCeresStream> {
 public:
  CCeresCommandParser() : StreamParser(CCeresStream{}) {}
};
