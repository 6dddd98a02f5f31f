#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "../../libATCommands/tests/CodecTestUtil.h"
#include "CECommands.h"
#include "VelkorTest.h"

namespace {

using ctest::Hex;
using ctest::NewBuffer;
using ctest::Show;
using ctest::Take;

const DecoderType V2 = DecoderType_Chronelec2009;
const DecoderType V3 = DecoderType_ChronelecRFID2023;

// Every queued command as its class name and its frame.
std::vector<std::string> PopAll(CCECommandParser& aParser) {
  std::vector<std::string> lCommands;
  CCECommand* lCommand = nullptr;
  while (aParser.PopCommand(&lCommand) == VELKORERR_Success) {
    lCommands.push_back(std::string(typeid(*lCommand).name()) + " " + Show(Take(lCommand->Encode())));
    delete lCommand;
  }
  EXPECT_EQ(nullptr, lCommand);
  return lCommands;
}

std::vector<std::string> FeedInPieces(DecoderType aVariant, const std::string& aStream, const std::vector<size_t>& aCuts) {
  CCECommandParser lParser(aVariant);
  std::vector<std::string> lAll;
  for (const std::string& lPiece : ctest::Pieces(aStream, aCuts)) {
    EXPECT_EQ(VELKORERR_Success, lParser.Feed(NewBuffer(lPiece)));
    std::vector<std::string> lSome = PopAll(lParser);
    lAll.insert(lAll.end(), lSome.begin(), lSome.end());
  }
  return lAll;
}

struct StreamCase {
  DecoderType variant;
  std::vector<std::string> frames;
};

const StreamCase kStreams[] = {
    {V2,
     {Hex({0x1B, 0x11}), Hex({0x07}), "<STA 012345 12:34'56\"789 07 12 3 1588>\r\n", Hex({0x1B, 0x12}),
      Hex({0x1B, 0x48, 1, 2, 3}), Hex({0x1B, 0x07}), Hex({0x1B, 0x05}), "[12:34'56\" 01 02 30 45]\r\n",
      Hex({0x1B, 0x13, 0x5C}), "DEPART_DONTCARE\r\n", "ANT2\r\n", Hex({0x1B, 0x01, 0x32, 0x9E, 0x49}),
      "ETAT_1\r\n", Hex({0x1B, 0x11})}},
    {V3,
     {Hex({0x1B, 0x11, 0x31, 0x39, 0x43}), Hex({0xAE, 0x43, 0xF3, 0xFF}),
      Hex({0x3C, 0x00, 0x12, 0x34, 0x12, 0x34, 0x56, 0x78, 0x00, 0x2D, 0x02, 0x00, 0x00, 0x00, 0x3E}),
      Hex({0x1B, 0x12, 0x31, 0x13, 0x2B}), Hex({0x1B, 0x07, 0xF5, 0x3E}), Hex({0x1B, 0x05, 0xD6, 0x2C}),
      Hex({0x1B, 0x13, 0x5C, 0xB2, 0x10}), "DEPART:12:00:00\r\n", "STOP:x\r\n", "ANT1\r\n",
      Hex({0x1B, 0x01, 0x33, 0x8F, 0xC0}), Hex({0x1B, 0x11, 0x31, 0x39, 0x43})}},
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
        EXPECT_NE(std::string::npos, whole[i].find(" " + Show(stream.frames[i]))) << whole[i];
      }
      EXPECT_TRUE(log.Lines().empty());
    }
    for (size_t cut = 1; cut < bytes.size(); ++cut) {
      vtest::LogCapture log;
      EXPECT_EQ(whole, FeedInPieces(stream.variant, bytes, {cut})) << "split at " << cut;
      EXPECT_TRUE(log.Lines().empty()) << "split at " << cut << ": " << log.Lines().front();
    }
    std::vector<size_t> everyByte;
    for (size_t cut = 1; cut < bytes.size(); ++cut) everyByte.push_back(cut);
    EXPECT_EQ(whole, FeedInPieces(stream.variant, bytes, everyByte));
  }
}

TEST(CEParser, LineEndsBeforeAFrameAreDroppedSilently) {
  vtest::LogCapture log;
  CCECommandParser parser(V2);
  parser.Feed(NewBuffer("\r\n" + Hex({0x1B, 0x05})));
  std::vector<std::string> commands = PopAll(parser);
  ASSERT_EQ(1u, commands.size());
  EXPECT_EQ(0u, commands[0].find(typeid(CCE_StatusDecoder).name()));
  EXPECT_TRUE(log.Lines().empty());
}

TEST(CEParser, OtherBytesAreLoggedAndDroppedOneByOne) {
  vtest::LogCapture log;
  CCECommandParser parser(V3);
  parser.Feed(NewBuffer("xy" + Hex({0x1B, 0x11, 0x31, 0x39, 0x43})));
  EXPECT_EQ(1u, PopAll(parser).size());
  EXPECT_EQ(1u, log.Count("CCECommandParser ? : x\n"));
  EXPECT_EQ(1u, log.Count("CCECommandParser ? : y\n"));
  // A stray capital letter does not hold back the binary frame behind it.
  log.Clear();
  parser.Feed(NewBuffer("Q" + Hex({0x1B, 0x11, 0x31, 0x39, 0x43})));
  EXPECT_EQ(1u, PopAll(parser).size());
  EXPECT_EQ(1u, log.Count("CCECommandParser ? : Q\n"));
}

TEST(CEParser, PendingBytesAreBounded) {
  vtest::LogCapture log;
  CCECommandParser parser(V2);
  // Letters that could start a message but never end it.
  for (int i = 0; i < 10; ++i) parser.Feed(NewBuffer(std::string(1000, 'M')));
  EXPECT_GE(log.Count("CCECommandParser overflow"), 1u);
  EXPECT_TRUE(PopAll(parser).empty());
  log.Clear();
  parser.Feed(NewBuffer("_1\r\n" + Hex({0x1B, 0x11})));
  std::vector<std::string> commands = PopAll(parser);
  ASSERT_EQ(2u, commands.size());
  EXPECT_EQ(0u, commands[0].find(typeid(CCE_Message).name()));
  // The message kept at most the limit of pending bytes.
  EXPECT_LE(commands[0].size(), 4096u + 64u);
  EXPECT_EQ(0u, commands[1].find(typeid(CCE_ACK).name()));
}

TEST(CEParser, OneLargeReadIsBoundedToo) {
  vtest::LogCapture log;
  CCECommandParser parser(V2);
  parser.Feed(NewBuffer(std::string(100000, 'M') + "\r\n" + Hex({0x1B, 0x11})));
  std::vector<std::string> commands = PopAll(parser);
  ASSERT_EQ(1u, commands.size());
  EXPECT_EQ(0u, commands[0].find(typeid(CCE_ACK).name()));
  EXPECT_GE(log.Count("CCECommandParser overflow"), 1u);
}

TEST(CEParser, QueuedCommandsAreDeletedWithTheParser) {
  auto* parser = new CCECommandParser(V3);
  parser->Feed(NewBuffer(Hex({0x1B, 0x11, 0x31, 0x39, 0x43}) + "ETAT:1\r\n"));
  delete parser;  // the sanitizer build reports any leak
}

}  // namespace
