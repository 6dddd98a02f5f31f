/*
 * Checks that CCECommandParser cuts a byte stream into the same commands however the bytes arrive,
 * and how it treats line ends, stray bytes, endless messages and commands nobody pops. The tests
 * feed buffers to a parser, and PopAll drains its queue into strings made of class name and
 * encoded frame, which are then compared with each other or with the expected frames. FeedInPieces
 * joins both steps for a stream cut at given offsets. Captured log lines show which bytes were
 * dropped.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "CECommands.h"
#include "CodecTestUtil.h"
#include "VelkorTest.h"

namespace {

using vtest::BytesOfValues;
using vtest::NewBufferOf;
using vtest::Printable;
using vtest::TakeBytes;

const DecoderType V2 = DecoderType_Chronelec2009;
const DecoderType V3 = DecoderType_ChronelecRFID2023;

// Every queued command as its class name and its frame.
std::vector<std::string> PopAll(CCECommandParser& aParser) {
  std::vector<std::string> lCommands;
  CCECommand* lCommand = nullptr;
  // A popped command belongs to the caller, so it is deleted once its text is taken. The pointer
  // dangles until the next pop overwrites it; the check after the loop therefore also requires
  // that a failing pop sets it to null.
  while (aParser.PopCommand(&lCommand) == VELKORERR_Success) {
    lCommands.push_back(std::string(typeid(*lCommand).name()) + " " + Printable(TakeBytes(lCommand->Encode())));
    delete lCommand;
  }
  EXPECT_EQ(nullptr, lCommand);
  return lCommands;
}

std::vector<std::string> FeedInPieces(DecoderType aVariant, const std::string& aStream,
                                      const std::vector<size_t>& aCuts) {
  // A fresh parser for each call keeps runs independent. Popping after every piece, not once at
  // the end, makes the parser decide on incomplete input too.
  CCECommandParser lParser(aVariant);
  std::vector<std::string> lAll;
  for (const std::string& lPiece : vtest::CutAt(aStream, aCuts)) {
    EXPECT_EQ(VELKORERR_Success, lParser.Feed(NewBufferOf(lPiece)));
    std::vector<std::string> lSome = PopAll(lParser);
    lAll.insert(lAll.end(), lSome.begin(), lSome.end());
  }
  return lAll;
}

// Each frame must yield exactly one command: the test compares the number of frames with the
// number of commands and pairs them by index.
struct StreamCase {
  DecoderType variant;
  std::vector<std::string> frames;
};

const StreamCase kStreams[] = {
    {V2,
     {BytesOfValues({0x1B, 0x11}), BytesOfValues({0x07}), "<STA 012345 12:34'56\"789 07 12 3 1588>\r\n",
      BytesOfValues({0x1B, 0x12}), BytesOfValues({0x1B, 0x48, 1, 2, 3}), BytesOfValues({0x1B, 0x07}),
      BytesOfValues({0x1B, 0x05}), "[12:34'56\" 01 02 30 45]\r\n", BytesOfValues({0x1B, 0x13, 0x5C}),
      "DEPART_DONTCARE\r\n", "ANT2\r\n", BytesOfValues({0x1B, 0x01, 0x32, 0x9E, 0x49}), "ETAT_1\r\n",
      BytesOfValues({0x1B, 0x11})}},
    {V3,
     {BytesOfValues({0x1B, 0x11, 0x31, 0x39, 0x43}), BytesOfValues({0xAE, 0x43, 0xF3, 0xFF}),
      BytesOfValues({0x3C, 0x00, 0x12, 0x34, 0x12, 0x34, 0x56, 0x78, 0x00, 0x2D, 0x02, 0x00, 0x00, 0x00, 0x3E}),
      BytesOfValues({0x1B, 0x12, 0x31, 0x13, 0x2B}), BytesOfValues({0x1B, 0x07, 0xF5, 0x3E}),
      BytesOfValues({0x1B, 0x05, 0xD6, 0x2C}), BytesOfValues({0x1B, 0x13, 0x5C, 0xB2, 0x10}), "DEPART:12:00:00\r\n",
      "STOP:x\r\n", "ANT1\r\n", BytesOfValues({0x1B, 0x01, 0x33, 0x8F, 0xC0}),
      BytesOfValues({0x1B, 0x11, 0x31, 0x39, 0x43})}},
};

TEST(CEParser, StreamIsCutIntoTheSameCommandsHoweverItIsSplit) {
  for (const StreamCase& stream : kStreams) {
    std::string bytes;
    for (const std::string& frame : stream.frames) bytes += frame;
    std::vector<std::string> whole;
    {
      vtest::NoUnexpectedAssertions guard;
      vtest::LogCapture log;
      whole = FeedInPieces(stream.variant, bytes, {});
      ASSERT_EQ(stream.frames.size(), whole.size());
      for (size_t i = 0; i < whole.size(); ++i) {
        // The blank in front ties the match to the start of the encoded text, because PopAll puts
        // one between class name and frame. The class itself is not checked here.
        EXPECT_NE(std::string::npos, whole[i].find(" " + Printable(stream.frames[i]))) << whole[i];
      }
      EXPECT_TRUE(log.Lines().empty());
    }
    // A datagram brings a text message whole at least up to what tells it apart (see the next test).
    std::vector<bool> inName(bytes.size(), false);
    size_t start = 0;
    for (const std::string& frame : stream.frames) {
      // "ANT" names are known by their first three letters, others by their separator.
      size_t nameEnd = frame.compare(0, 3, "ANT") == 0 ? 2 : frame.find(stream.variant == V3 ? ':' : '_');
      if (frame[0] >= 'A' && frame[0] <= 'Z' && nameEnd != std::string::npos) {
        for (size_t i = 1; i <= nameEnd; ++i) inName[start + i] = true;
      }
      start += frame.size();
    }
    std::vector<size_t> everyByte;
    for (size_t cut = 1; cut < bytes.size(); ++cut) {
      if (inName[cut]) continue;
      everyByte.push_back(cut);
      vtest::LogCapture log;
      EXPECT_EQ(whole, FeedInPieces(stream.variant, bytes, {cut})) << "split at " << cut;
      // The streamed text is evaluated only when the expectation fails, so front() is not called
      // on an empty log.
      EXPECT_TRUE(log.Lines().empty()) << "split at " << cut << ": " << log.Lines().front();
    }
    // All permitted cuts at once: most pieces are a single byte, while message names still arrive
    // whole.
    EXPECT_EQ(whole, FeedInPieces(stream.variant, bytes, everyByte));
  }
}

// A message is no message until its separator is there: bytes before it are dropped one by one.
TEST(CEParser, MessageWithoutItsSeparatorYetLosesItsFirstLetters) {
  vtest::LogCapture log;
  std::vector<std::string> commands = FeedInPieces(V3, "DEPART:1\r\n", {3});
  // "DEP" is fed and popped first and is lost letter by letter; "ART:1" then arrives with its
  // separator and reads as a message of its own.
  ASSERT_EQ(1u, commands.size());
  EXPECT_EQ(std::string(typeid(CCE_Message).name()) + " ART:1\\x0D\\x0A", commands[0]);
  for (const char* dropped : {"? : D\n", "? : E\n", "? : P\n"}) EXPECT_EQ(1u, log.Count(dropped)) << dropped;
}

TEST(CEParser, LineEndsBeforeAFrameAreDroppedSilently) {
  vtest::LogCapture log;
  CCECommandParser parser(V2);
  parser.Feed(NewBufferOf("\r\n" + BytesOfValues({0x1B, 0x05})));
  std::vector<std::string> commands = PopAll(parser);
  ASSERT_EQ(1u, commands.size());
  // PopAll starts each string with the class name, so a match at position 0 identifies the type.
  EXPECT_EQ(0u, commands[0].find(typeid(CCE_StatusDecoder).name()));
  EXPECT_TRUE(log.Lines().empty());
}

TEST(CEParser, OtherBytesAreLoggedAndDroppedOneByOne) {
  vtest::LogCapture log;
  CCECommandParser parser(V3);
  parser.Feed(NewBufferOf("xy" + BytesOfValues({0x1B, 0x11, 0x31, 0x39, 0x43})));
  EXPECT_EQ(1u, PopAll(parser).size());
  EXPECT_EQ(1u, log.Count("CCECommandParser ? : x\n"));
  EXPECT_EQ(1u, log.Count("CCECommandParser ? : y\n"));
  // A stray capital letter does not hold back the binary frame behind it.
  log.Clear();
  parser.Feed(NewBufferOf("Q" + BytesOfValues({0x1B, 0x11, 0x31, 0x39, 0x43})));
  EXPECT_EQ(1u, PopAll(parser).size());
  EXPECT_EQ(1u, log.Count("CCECommandParser ? : Q\n"));
}

TEST(CEParser, PendingBytesAreBounded) {
  vtest::LogCapture log;
  CCECommandParser parser(V2);
  // A message whose value never ends.
  parser.Feed(NewBufferOf("M_"));
  // 2 + 10 * 1000 bytes without a line end must pass the limit. The overflow is expected in the
  // log before anything is popped, so Feed itself has to enforce it.
  for (int i = 0; i < 10; ++i) parser.Feed(NewBufferOf(std::string(1000, '1')));
  EXPECT_GE(log.Count("CCECommandParser overflow"), 1u);
  EXPECT_TRUE(PopAll(parser).empty());
  log.Clear();
  // What the overflow kept is at most the limit: the message that ends it still reads.
  parser.Feed(NewBufferOf("M_1\r\n" + BytesOfValues({0x1B, 0x11})));
  std::vector<std::string> commands = PopAll(parser);
  ASSERT_EQ(2u, commands.size());
  EXPECT_EQ(0u, commands[0].find(typeid(CCE_Message).name()));
  EXPECT_EQ(0u, commands[1].find(typeid(CCE_ACK).name()));
}

TEST(CEParser, OneLargeReadIsBoundedToo) {
  vtest::LogCapture log;
  CCECommandParser parser(V2);
  parser.Feed(NewBufferOf("M_" + std::string(100000, '1') + "\r\n" + BytesOfValues({0x1B, 0x11})));
  std::vector<std::string> commands = PopAll(parser);
  // The oversized message is lost although its line end is in the same buffer; the frame behind it
  // must survive.
  ASSERT_EQ(1u, commands.size());
  EXPECT_EQ(0u, commands[0].find(typeid(CCE_ACK).name()));
  EXPECT_GE(log.Count("CCECommandParser overflow"), 1u);
}

TEST(CEParser, QueuedCommandsAreDeletedWithTheParser) {
  auto* parser = new CCECommandParser(V3);
  // Two commands are queued and never popped, which leaves the parser's destructor as their last
  // owner.
  parser->Feed(NewBufferOf(BytesOfValues({0x1B, 0x11, 0x31, 0x39, 0x43}) + "ETAT:1\r\n"));
  delete parser;  // the sanitizer build reports any leak
}

}  // namespace
