/*
 * Drives the Ceres stream parser as a connection would: bytes go in with Feed, in reads of any
 * size, and finished commands come out of a queue with PopCommand. The main rule under test is
 * that the commands depend on the bytes alone and not on where the reads were cut. Further tests
 * cover what the parser does with bytes that are no command, with a line broken off by the next
 * one, and with a line that does not end. A popped command belongs to the caller, while commands
 * still queued go with the parser.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CeresCommands.h"
#include "CodecTestUtil.h"
#include "VelkorTest.h"
#include "cmd_P.h"

namespace {

using vtest::NewBufferOf;
using vtest::Printable;
using vtest::TakeBytes;

// Pops every queued command, as its keyword and its encoding.
struct Popped {
  // Runs parallel to the encodings: the same index in both means the same command.
  std::vector<std::string> keywords;
  std::vector<std::string> encodings;
};

// Empties the queue until PopCommand reports failure, so a call made between two reads returns
// what was finished up to then and leaves an unfinished line pending.
Popped PopAll(CCeresCommandParser& aParser) {
  Popped lPopped;
  CCeresCommand* lCommand = nullptr;
  while (aParser.PopCommand(&lCommand) == VELKORERR_Success) {
    lPopped.keywords.push_back(lCommand->GetKeyword());
    lPopped.encodings.push_back(TakeBytes(lCommand->Encode()));
    // Popping hands over ownership, so the command is deleted here once its keyword and bytes are
    // copied.
    delete lCommand;
  }
  // After the loop the pointer would still hold the address of the last deleted command if a
  // failing PopCommand did not set it to null.
  EXPECT_EQ(nullptr, lCommand);
  return lPopped;
}

// Feeds the stream to a new parser, cut at the given offsets; an empty list means one single read.
// The queue is emptied after each piece and the results are appended, so the order of the stream
// is kept.
Popped FeedInPieces(const std::string& aStream, const std::vector<size_t>& aCuts) {
  CCeresCommandParser lParser;
  Popped lAll;
  for (const std::string& lPiece : vtest::CutAt(aStream, aCuts)) {
    EXPECT_EQ(VELKORERR_Success, lParser.Feed(NewBufferOf(lPiece)));
    Popped lSome = PopAll(lParser);
    lAll.keywords.insert(lAll.keywords.end(), lSome.keywords.begin(), lSome.keywords.end());
    lAll.encodings.insert(lAll.encodings.end(), lSome.encodings.begin(), lSome.encodings.end());
  }
  return lAll;
}

// A decoder's stream: every readable command once, each frame with its keyword.
const std::pair<const char*, std::string> kStream[] = {
    {"$P", "$P;01;     123;05;4;000001000;154\r\n"},
    {"$VA", "$VA\r\n"},
    {"$NV", "$NV"},
    {"$ST", "$ST"},
    {"$AR", "$AR"},
    {"$FA", "$FA"},
    {"$FI", "$FI"},
    {"TE", "TE"},
    {"#LV", "#LV5***"},
    {"$CK", "$CK"},
    {"$CK", "$CK1234\r\n"},
    {"$CP", "$CP0;0;0;0;1;1;0;0;0;0;0;0;0\r\n"},
    {"$M", "$M;START\r\n"},
    {"$T", "$T;STOP;\r\n"},
    {"$S", "$S;DE;BP;ON;\r\n"},
    {"$S", "$S;DE;RS;QuilletG3_123456;DN;nfc1;nfc2;nfc3;nfc4;nfc5;nfc6;nfc7;11.89;8.52;\r\n"},
    {"$O", "$O;DE;GPS;\r\n"},
    {"$O", "$O;TR;AR;1;\r\n"},
    {"$O", "$O;BO;SE;011;050;01;001;\r\n"},
    {"$B", "$B;02;00\r\n"},
    {"$B", "$B;DEG3012345;Finish  ;011;050;01;01;012;\r\n"},
    {"$G", "$G;a;b;c;d;e;123;\r\n"},
    {"RC", "RC1;ABCDEFGHIJ;2;3;4\r\n"},
    {"Mode Test", "Mode Test 01:02:003\r\n"},
    {"$P", "$P;000123;02;  654321;07;3;231015;3;101500123;1697364900123;012;\r\n"},
    {"$P", "$P;0;1/A02;    4660;00;0;;CHRFID;;45296780;045;\r\n"},
    {"$VA", "$VA\r\n"},
};

TEST(CeresParser, StreamIsCutIntoTheSameCommandsHoweverItIsSplit) {
  std::string stream;
  std::vector<std::string> keywords;
  for (const auto& frame : kStream) {
    // Frames are joined without separators. A "$NV" or a bare "$CK" is therefore followed directly
    // by the "$" of the next frame, and the parser has to find the border itself.
    stream += frame.second;
    keywords.push_back(frame.first);
  }
  Popped whole;
  {
    vtest::NoUnexpectedAssertions guard;
    vtest::LogCapture log;
    whole = FeedInPieces(stream, {});
    EXPECT_EQ(keywords, whole.keywords);
    // A well-formed stream must not log anything. The message behind << is evaluated only on
    // failure, so front() is not called on an empty list.
    EXPECT_TRUE(log.Lines().empty()) << log.Lines().front();
  }
  // Runs through the inner offsets of the stream, so neither piece is empty. The ASSERT stops at
  // the first offset that differs instead of repeating the failure for those after it.
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    Popped split = FeedInPieces(stream, {cut});
    ASSERT_EQ(whole.encodings, split.encodings) << "split at " << cut << ": " << Printable(stream.substr(0, cut));
  }
  // The extreme case, one byte a read, makes a line wait many times and not just once.
  std::vector<size_t> everyByte;
  for (size_t cut = 1; cut < stream.size(); ++cut) everyByte.push_back(cut);
  EXPECT_EQ(whole.encodings, FeedInPieces(stream, everyByte).encodings);
}

TEST(CeresParser, PassingSplitOverTwoReads) {
  vtest::NoUnexpectedAssertions guard;
  CCeresCommandParser parser;
  const std::string line = "$P;01;     123;05;4;000001000;154\r\n";
  parser.Feed(NewBufferOf(line.substr(0, 10)));
  // A non-null start value shows that a failing PopCommand clears the pointer. It is not
  // dereferenced.
  CCeresCommand* command = reinterpret_cast<CCeresCommand*>(1);
  EXPECT_EQ(VELKORERR_Failure, parser.PopCommand(&command));
  EXPECT_EQ(nullptr, command);
  parser.Feed(NewBufferOf(line.substr(10)));
  // Success has to be certain before the pointer is handed to the unique_ptr below.
  ASSERT_EQ(VELKORERR_Success, parser.PopCommand(&command));
  std::unique_ptr<CCeresCommand> owned(command);
  auto* passing = dynamic_cast<cmd_P*>(command);
  ASSERT_NE(nullptr, passing);
  EXPECT_EQ(1000u, passing->GetTimeMS());
  // One line gives one command, even though its start was looked at in both reads.
  EXPECT_EQ(VELKORERR_Failure, parser.PopCommand(&command));
}

TEST(CeresParser, CommandsOfOneReadAreQueuedInOrder) {
  vtest::NoUnexpectedAssertions guard;
  CCeresCommandParser parser;
  // "$VA" has no line end here; the next "$" is enough to separate the two commands.
  parser.Feed(NewBufferOf("$VA$NV\r\n"));
  Popped popped = PopAll(parser);
  EXPECT_EQ((std::vector<std::string>{"$VA", "$NV"}), popped.keywords);
}

TEST(CeresParser, PassingBehindAClockLineIsKept) {
  vtest::NoUnexpectedAssertions guard;
  CCeresCommandParser parser;
  // The clock line must stop at its own line end. A reader that consumed more would take the
  // passing with it.
  parser.Feed(NewBufferOf("$CP0;0;0;0;1;1;0;0;0;0;0;0;0\r\n$P;01;     123;05;4;000001000;154\r\n"));
  EXPECT_EQ((std::vector<std::string>{"$CP", "$P"}), PopAll(parser).keywords);
}

TEST(CeresParser, GarbageIsDroppedUpToTheNextDollar) {
  vtest::LogCapture log;
  CCeresCommandParser parser;
  parser.Feed(NewBufferOf("xy$VA"));
  EXPECT_EQ((std::vector<std::string>{"$VA"}), PopAll(parser).keywords);
  // The first count checks the message with the dropped bytes; the second checks that the parser
  // logged nothing else under its name.
  EXPECT_EQ(1u, log.Count("CCeresCommandParser ? : xy\n"));
  EXPECT_EQ(1u, log.Count("CCeresCommandParser"));
}

TEST(CeresParser, StreamWithoutAnyDollarIsDroppedWhole) {
  vtest::LogCapture log;
  CCeresCommandParser parser;
  parser.Feed(NewBufferOf("hello world"));
  EXPECT_TRUE(PopAll(parser).keywords.empty());
  EXPECT_EQ(1u, log.Count("CCeresCommandParser ?? : hello world\n"));
  EXPECT_EQ(1u, log.Count("CCeresCommandParser"));
  // Nothing was left pending: the next command is read at once.
  parser.Feed(NewBufferOf("$ST"));
  EXPECT_EQ((std::vector<std::string>{"$ST"}), PopAll(parser).keywords);
}

TEST(CeresParser, AtRequestOnTheLinkIsLoggedAndDropped) {
  vtest::LogCapture log;
  CCeresCommandParser parser;
  // The request is removed up to its line end, so the command behind it in the same read survives.
  parser.Feed(NewBufferOf("ATZ\r\n$VA"));
  EXPECT_EQ((std::vector<std::string>{"$VA"}), PopAll(parser).keywords);
  EXPECT_TRUE(log.Contains("Caught unexpected ATRequest on TCP link: ATZ\r\n"));
}

TEST(CeresParser, UnlockRequestOnTheLinkNeverLogsTheAccessCode) {
  vtest::LogCapture log;
  CCeresCommandParser parser;
  parser.Feed(NewBufferOf("AT@UNLOCK52814736\r\nAT@UNLOCK99887766\r\n"));
  EXPECT_TRUE(PopAll(parser).keywords.empty());
  // The code is replaced by asterisks in the log. Two requests in one read show that the second is
  // masked like the first.
  EXPECT_EQ(2u, log.Count("Caught unexpected ATRequest on TCP link: AT@UNLOCK********"));
  // Goes through the whole log and not just the expected message, so a code that slipped into
  // another message would be found too.
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(std::string::npos, line.find("52814736")) << line;
    EXPECT_EQ(std::string::npos, line.find("99887766")) << line;
  }
}

TEST(CeresParser, BrokenPassingLineDoesNotSwallowTheNextOne) {
  vtest::LogCapture log;
  CCeresCommandParser parser;
  // This piece has no line end and waits. The "$" of the next read ends it, and the complete
  // passing behind it is read normally.
  parser.Feed(NewBufferOf("$P;01;   12"));
  parser.Feed(NewBufferOf("$P;01;     123;05;4;000001000;154\r\n"));
  Popped popped = PopAll(parser);
  ASSERT_EQ(1u, popped.encodings.size());
  EXPECT_EQ("$P;01;     123;05;4;000001000;154\r\n", popped.encodings[0]);
  EXPECT_TRUE(log.Contains("Ceres passing line cut by the next command"));
}

TEST(CeresParser, PendingBytesAreBounded) {
  vtest::LogCapture log;
  CCeresCommandParser parser;
  // A message line that never ends, in reads of 1000 bytes.
  parser.Feed(NewBufferOf("$M;"));
  // With the "$M;" in front this comes to 80,003 bytes that wait for a line end. The single
  // overflow message shows that the limit is not reported again for each read after it.
  for (int i = 0; i < 80; ++i) parser.Feed(NewBufferOf(std::string(1000, 'a')));
  EXPECT_EQ(1u, log.Count("CCeresCommandParser overflow"));
  EXPECT_TRUE(PopAll(parser).keywords.empty());
  // Once the stream goes on with commands, they are read again.
  parser.Feed(NewBufferOf("$VA$P;01;     123;05;4;000001000;154\r\n"));
  EXPECT_EQ((std::vector<std::string>{"$VA", "$P"}), PopAll(parser).keywords);

  // One read far beyond the limit is cut to it at once, keeping what follows the last "$".
  log.Clear();
  CCeresCommandParser big;
  // Everything before the last "$" is given up, so what remains is a short message that still
  // lacks its end. The line end fed next completes it.
  big.Feed(NewBufferOf("$M;" + std::string(200000, 'b') + "$M;" + std::string(10, 'c')));
  EXPECT_EQ(1u, log.Count("CCeresCommandParser overflow"));
  big.Feed(NewBufferOf("\r\n"));
  Popped popped = PopAll(big);
  ASSERT_EQ(1u, popped.encodings.size());
  EXPECT_EQ("$M;cccccccccc\r\n", popped.encodings[0]);
}

// A line that waits for its end is read again only once its end may be there: a broken line of any
// length fed a byte a read logs its broken separator a bounded number of times, not once a read.
TEST(CeresParser, WaitingLineIsNotReadAgainForEveryByte) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("*dataStart == ';'");
  CCeresCommandParser parser;
  const std::string line = "$Mx" + std::string(2000, 'a') + "\r\n";
  // The line is 3 + 2000 + 2 = 2005 bytes long, hence 2005 reads. Decoding again on each read
  // would log the wrong separator about 2000 times; the bound of 16 leaves room for a few
  // attempts.
  for (char c : line) parser.Feed(NewBufferOf(std::string(1, c)));
  EXPECT_EQ((std::vector<std::string>{"$M;" + std::string(2000, 'a') + "\r\n"}), PopAll(parser).encodings);
  EXPECT_LT(guard.Log().Count("*dataStart == ';'"), 16u);
}

// While a line waits, only what can end it counts: a "$" ends a passing line but not a settings line.
TEST(CeresParser, WaitingLinesEndWhereTheirReaderEndsThem) {
  struct Row {
    std::string stream;
    std::vector<std::string> encodings;
  };
  const Row rows[] = {
      {"$M;" + std::string(20, 'a') + "$b\r\n", {"$M;" + std::string(20, 'a') + "$b\r\n"}},
      {"$S;DE;BP;" + std::string(20, '1') + "$;\r\n", {"$S;DE;BP;ON;\r\n"}},
      {"$P;01;     123;05;4;000001000;154$VA", {"$VA"}},
  };
  for (const Row& row : rows) {
    vtest::LogCapture log;
    CCeresCommandParser parser;
    // The same bytes go in one at a time here and in a single read below, and both parsers must
    // give the same commands.
    for (char c : row.stream) parser.Feed(NewBufferOf(std::string(1, c)));
    Popped popped = PopAll(parser);
    CCeresCommandParser whole;
    whole.Feed(NewBufferOf(row.stream));
    EXPECT_EQ(PopAll(whole).encodings, popped.encodings) << row.stream;
  }
}

TEST(CeresParser, QueuedCommandsAreDeletedWithTheParser) {
  auto* parser = new CCeresCommandParser();
  // Nothing is popped, so the four commands are still in the queue when the parser is destroyed.
  parser->Feed(NewBufferOf("$VA$ST$AR$P;01;     123;05;4;000001000;154\r\n"));
  delete parser;  // the sanitizer build reports any leak
}

TEST(CeresParser, FactoryWaitsOnAPossibleSettingsLine) {
  // The factory works on a borrowed buffer, which stays with this unique_ptr.
  std::unique_ptr<CBuffer> buffer(NewBufferOf("$S"));
  CCeresCommand* command = nullptr;
  uint32_t consumed = 0;
  // "$S" may become "$ST" or a settings line "$S;...", so two bytes are not enough to choose a
  // class.
  EXPECT_EQ(DecodeResult_NeedMore, CCeresCommand::DecodeAny(&command, &consumed, buffer.get()));
  EXPECT_EQ(nullptr, command);
}

}  // namespace
