// The stream parser of the decoder protocols: it gathers the bytes of successive reads and cuts them
// into commands. What differs between protocols comes from the Protocol parameter:
//
//   using Command = ...;                       the commands' base class
//   static constexpr uint32_t kMaxPendingBytes; pending bytes beyond this never complete a command
//   static constexpr const char* kName, kUnit;  the parser's name and what it cuts, for its log lines
//   DecodeResult DecodeAny(Command**, uint32_t* consumed, CBuffer*);  the factory
//   uint32_t OverflowDrop(const Bytes&);        how many bytes an overflow drops (at least the excess)
//   uint32_t SkipUnknown(CBuffer* pending);     bytes that start no command: how many to drop (they
//                                               may be handled on the way; never 0 when not empty)
//   bool MayComplete(const Bytes&, uint32_t from);  whether bytes that made every reader wait may
//                                               read otherwise once the bytes from "from" on are there
//
// MayComplete lets a long command that arrives in many reads be scanned once in all, not once a read.
#pragma once

#include <cstdint>

#include "CBuffer.h"
#include "CodecText.h"
#include "DecodeResult.h"
#include "VelkorLog.h"
#include "mylist.h"

namespace codec {

template <class Protocol>
class StreamParser {
 public:
  using Command = typename Protocol::Command;
  enum : uint32_t { MaxPendingBytes = Protocol::kMaxPendingBytes };

  explicit StreamParser(const Protocol& aProtocol) : cProtocol(aProtocol), cpPending(new CBuffer(0)), ciCommands(0) {}
  virtual ~StreamParser() {
    ciCommands.deleteAll();
    delete cpPending;
  }
  StreamParser(const StreamParser&) = delete;
  StreamParser& operator=(const StreamParser&) = delete;

  // Takes the buffer (deleted here), decodes every complete command into the queue; returns 0.
  virtual VELKORERR Feed(CBuffer* aBuffer) {
    // A large read is taken in slices of the pending limit, so that pending bytes never grow much
    // beyond it and bytes that start no command cost at most the limit's worth of rescanning each.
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

  // The oldest decoded command (owned by the caller) and 0, or null and 1 when none is queued.
  virtual VELKORERR PopCommand(Command** aCommand) {
    *aCommand = ciCommands.pop_front();
    return *aCommand != nullptr ? VELKORERR_Success : VELKORERR_Failure;
  }

  // Bytes kept for a command that is not complete yet.
  uint32_t GetPendingLength() const { return cpPending->GetUsefulLength(); }
  // Forgets those bytes (a datagram holds whole commands: what is left of one is never completed).
  void ClearPending() { DropPending(cpPending->GetUsefulLength()); }

 private:
  void DropPending(uint32_t aCount) {
    DropFront(cpPending, aCount);
    ciWaitedOn = 0;
  }

  void DecodePending() {
    for (;;) {
      Bytes lBytes = BytesOf(cpPending);
      // Still waiting for the end of the same command: nothing to read again.
      if (ciWaitedOn > 0 && lBytes.length <= MaxPendingBytes && lBytes.length >= ciWaitedOn &&
          !cProtocol.MayComplete(lBytes, ciWaitedOn - 1)) {
        ciWaitedOn = lBytes.length;
        return;
      }
      ciWaitedOn = 0;
      Command* lCommand = nullptr;
      uint32_t lConsumed = 0;
      DecodeResult lResult = cProtocol.DecodeAny(&lCommand, &lConsumed, cpPending);
      lBytes = BytesOf(cpPending);
      if (lResult == DecodeResult_NeedMore) {
        if (lBytes.length <= MaxPendingBytes) {
          ciWaitedOn = lBytes.length;
          return;
        }
        uint32_t lDrop = cProtocol.OverflowDrop(lBytes);
        LogSystem("%s overflow: %u pending bytes hold no complete %s, %u dropped\n", Protocol::kName, lBytes.length,
                  Protocol::kUnit, lDrop);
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
        LogSystem("%s HOUSTON antibug\n", Protocol::kName);
        return;
      }
      DropPending(cProtocol.SkipUnknown(cpPending));
    }
  }

  Protocol cProtocol;
  CBuffer* cpPending;
  mylist<Command> ciCommands;
  // Length of the pending bytes when every reader last asked for more (0: none since).
  uint32_t ciWaitedOn = 0;
};

}  // namespace codec
