// Ceres protocol of BeChronized decoders (ASCII lines over TCP): the command base class, the
// factory that recognises any command and the stream parser that cuts a byte stream into commands.
#pragma once

#include <cstdint>

#include "DecodeResult.h"
#include "VelkorLog.h"
#include "mylist.h"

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

class CCeresCommandParser {
 public:
  // Pending bytes beyond this are a stream that never completes its command; they are dropped up
  // to the next "$".
  enum { MaxPendingBytes = 64 * 1024 };

  CCeresCommandParser();
  virtual ~CCeresCommandParser();
  // Takes the buffer (deleted here), decodes every complete command into the queue; returns 0.
  virtual VELKORERR Feed(CBuffer* aBuffer);
  // The oldest decoded command (owned by the caller) and 0, or null and 1 when none is queued.
  virtual VELKORERR PopCommand(CCeresCommand** aCommand);

 private:
  void DecodePending();
  void DropPending(uint32_t aCount);

  CBuffer* cpPending;
  mylist<CCeresCommand> ciCommands;
};
