/*
 * Checks the passing command by itself, without the stream parser: its four forms, their lines and
 * the check value of the G2 form. Passings are made by the static New functions or read by
 * cmd_P::Decode, and the encoding of one side is compared with the other. A line of six pieces is
 * read as G2. A line of ten is G3 or one of the Chronelec forms, told apart by its seventh piece.
 * Odd content is mostly logged and still answered with a command, so many tests check both the log
 * and the fields.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include "CeresCommands.h"
#include "CodecTestUtil.h"
#include "VelkorTest.h"
#include "cmd_P.h"

namespace {

using vtest::Printable;
using vtest::TakeBytes;

// Must match the text of the logged condition character for character, including the variable name
// in it.
const char kNameAssert[] = "strlen(aiszTransponderName) < sizeof(lpP->ciszTransponderName)";

using Decoded = vtest::Decoded<cmd_P>;

// The lambda only reorders the arguments: the helper passes the buffer last, as the factory takes
// it, while cmd_P::Decode wants it first.
Decoded DecodeP(const std::string& aBytes) {
  return vtest::DecodeWith<cmd_P>(aBytes, [](cmd_P** aPassing, uint32_t* aConsumed, CBuffer* aBuffer) {
    return cmd_P::Decode(aBuffer, aPassing, aConsumed);
  });
}

// The check value of a G2 line, written here from its definition: 255 below 30 characters, else
// the bitwise NOT of the XOR of the first 30.
int IndependentG2Check(const std::string& aLine) {
  if (aLine.size() < 30) return 255;
  unsigned x = 0;
  for (size_t i = 0; i < 30; ++i) x ^= static_cast<unsigned char>(aLine[i]);
  // The mask drops the high bits that ~ sets in the wider unsigned value.
  return static_cast<int>(~x & 0xFF);
}

// The writer fills the fields to fixed widths: two digits for loop and hits, eight characters for
// the name, nine digits for the time. Reading does not undo this, so the name "123" comes back
// with five blanks in front.
TEST(CeresPassing, G2PassingEncodesToTheDecodersLine) {
  vtest::NoUnexpectedAssertions guard;
  std::unique_ptr<cmd_P> passing(cmd_P::NewG2(1, "123", 5, 4, 1000, false));
  const std::string line = TakeBytes(passing->Encode());
  EXPECT_EQ("$P;01;     123;05;4;000001000;154\r\n", line);
  Decoded decoded = DecodeP(line);
  ASSERT_EQ(DecodeResult_Decoded, decoded.result);
  ASSERT_NE(nullptr, decoded.command);
  EXPECT_EQ(line.size(), decoded.consumed);
  const cmd_P& p = *decoded.command;
  EXPECT_EQ(TransponderType_BeChronizedG2, p.GetTransponderType());
  EXPECT_STREQ("01", p.GetLoopIDAndAntenna());
  EXPECT_STREQ("     123", p.GetTransponderName());
  EXPECT_EQ(5, p.GetHits());
  EXPECT_EQ(4, p.GetBattery());
  EXPECT_EQ(1000u, p.GetTimeMS());
  EXPECT_FALSE(p.GetCheckError());
  EXPECT_STREQ("$P", p.GetKeyword());
}

TEST(CeresPassing, G2CheckValueAgreesWithAnIndependentComputation) {
  vtest::NoUnexpectedAssertions guard;
  // The fixed seed makes a failing passing come up again in the next run.
  std::mt19937 random(20260417);
  for (int i = 0; i < 2000; ++i) {
    char name[9];
    // Eight digits at most, which together with the terminating NUL just fill the array.
    snprintf(name, sizeof(name), "%u", static_cast<unsigned>(random() % 100000000));
    // Stays within nine digits. A longer time would widen the line and move the check value away
    // from offset 30.
    uint64_t time = random() % 1000000000ULL;
    std::unique_ptr<cmd_P> passing(cmd_P::NewG2(random() % 100, name, random() % 100, random() % 10, time, false));
    const std::string line = TakeBytes(passing->Encode());
    // 3 for "$P;", 3 for the loop, 9 for the name, 3 for the hits, 2 for the battery, 10 for the
    // time, 3 for the check value and 2 for the line end. The substr below relies on this.
    ASSERT_EQ(35u, line.size()) << line;
    EXPECT_EQ(IndependentG2Check(line), atoi(line.substr(30, 3).c_str())) << line;
    Decoded decoded = DecodeP(line);
    ASSERT_NE(nullptr, decoded.command);
    EXPECT_FALSE(decoded.command->GetCheckError()) << line;
    EXPECT_EQ(time, decoded.command->GetTimeMS());
  }
}

TEST(CeresPassing, G2CheckCoversExactlyTheFirstThirtyCharacters) {
  // A line with an eleven-digit time: its last digit (offset 30) lies beyond the checked characters.
  std::string line = "$P;01;     123;05;4;00000001000;";
  // The value is 145 here. Offset 30, the last 0 of the time, and the ";" behind it have no part
  // in it.
  line += std::to_string(IndependentG2Check(line)) + "\r\n";
  {
    vtest::NoUnexpectedAssertions guard;
    Decoded decoded = DecodeP(line);
    ASSERT_NE(nullptr, decoded.command);
    EXPECT_FALSE(decoded.command->GetCheckError());
  }
  std::string changedAfter = line;
  // The time changes from 1000 to 1007 while the check value stays right, which shows that offset
  // 30 is outside the checked range.
  changedAfter[30] = '7';
  Decoded decoded = DecodeP(changedAfter);
  ASSERT_NE(nullptr, decoded.command);
  EXPECT_FALSE(decoded.command->GetCheckError());
  EXPECT_EQ(1007u, decoded.command->GetTimeMS());

  // Starts behind "$P;", because a change there would alter the kind of line and not just its
  // content.
  for (size_t offset = 3; offset < 30; ++offset) {
    // Replacing a ";" would join two pieces, and the line would no longer be read as G2.
    if (line[offset] == ';') continue;
    std::string changed = line;
    // Picks a digit that differs from the present character. Changing one single byte always
    // changes the XOR, so each of these lines must be reported.
    changed[offset] = changed[offset] == '9' ? '8' : '9';
    vtest::LogCapture log;
    Decoded bad = DecodeP(changed);
    ASSERT_NE(nullptr, bad.command) << changed;
    EXPECT_TRUE(bad.command->GetCheckError()) << changed;
    EXPECT_TRUE(log.Contains("wrong check value")) << changed;
  }
}

TEST(CeresPassing, ShortG2LineHasCheckValue255) {
  vtest::NoUnexpectedAssertions guard;
  // The text has 13 characters, below the 30 the check needs. The value is then fixed at 255, and
  // the lines below show that the reader compares it like any other.
  EXPECT_EQ(255, cmd_P::ComputeG2Check("$P;1;2;3;4;5;", 13));
  Decoded decoded = DecodeP("$P;1;2;3;4;5;255\r\n");
  ASSERT_NE(nullptr, decoded.command);
  EXPECT_FALSE(decoded.command->GetCheckError());
  decoded = DecodeP("$P;1;2;3;4;5;254\r\n");
  EXPECT_TRUE(decoded.command->GetCheckError());
}

// Here the name and the numbers are already at full width in the input, so reading and writing
// must give identical bytes.
TEST(CeresPassing, G3LineReadsAndWritesTheSameText) {
  vtest::NoUnexpectedAssertions guard;
  const std::string line = "$P;000123;02;  654321;07;3;231015;3;101500123;1697364900123;012;\r\n";
  Decoded decoded = DecodeP(line);
  ASSERT_NE(nullptr, decoded.command);
  const cmd_P& p = *decoded.command;
  EXPECT_EQ(TransponderType_BeChronizedG3, p.GetTransponderType());
  EXPECT_STREQ("02", p.GetLoopIDAndAntenna());
  EXPECT_STREQ("  654321", p.GetTransponderName());
  EXPECT_EQ(7, p.GetLoopQuality());
  EXPECT_EQ(3, p.GetBattery());
  EXPECT_STREQ("231015", p.GetYYMMDD());
  EXPECT_STREQ("3", p.GetGPSQOrTranspType());
  EXPECT_STREQ("101500123", p.GetHHMMSSCCC());
  EXPECT_EQ(1697364900123ull, p.GetTimeMS());
  EXPECT_EQ(12, p.GetHits());
  EXPECT_EQ(line, TakeBytes(decoded.command->Encode()));
}

TEST(CeresPassing, ChronelecFormsKeepTheirLoopText) {
  vtest::NoUnexpectedAssertions guard;
  // The loop is given as text and goes out as it is, unlike the two-digit loop number of G2 and
  // G3. The pieces this form has no value for are written as zeros or left empty.
  std::unique_ptr<cmd_P> rfid(cmd_P::NewChronelecRFID("1/A02", "4660", 45296780, 45));
  const std::string rfidLine = "$P;0;1/A02;    4660;00;0;;CHRFID;;45296780;045;\r\n";
  EXPECT_EQ(rfidLine, TakeBytes(rfid->Encode()));
  Decoded decoded = DecodeP(rfidLine);
  ASSERT_NE(nullptr, decoded.command);
  EXPECT_EQ(TransponderType_ChronelecRFID, decoded.command->GetTransponderType());
  EXPECT_STREQ("1/A02", decoded.command->GetLoopIDAndAntenna());
  EXPECT_STREQ("    4660", decoded.command->GetTransponderName());
  EXPECT_EQ(45296780u, decoded.command->GetTimeMS());
  EXPECT_EQ(45, decoded.command->GetHits());
  EXPECT_EQ(rfidLine, TakeBytes(decoded.command->Encode()));

  const std::string batteryLine = "$P;0;1/A01;  123456;07;3;;CHBAT;;45296780;012;\r\n";
  // "CHBAT" in the seventh piece selects the form with battery, which also carries quality and
  // battery; with "CHRFID" both are written as 0.
  decoded = DecodeP(batteryLine);
  ASSERT_NE(nullptr, decoded.command);
  EXPECT_EQ(TransponderType_ChronelecWithBattery, decoded.command->GetTransponderType());
  EXPECT_STREQ("1/A01", decoded.command->GetLoopIDAndAntenna());
  EXPECT_EQ(7, decoded.command->GetLoopQuality());
  EXPECT_EQ(3, decoded.command->GetBattery());
  EXPECT_EQ(batteryLine, TakeBytes(decoded.command->Encode()));
  // The small distinct values 1 to 4 show the order of the parameters: quality, battery, time,
  // hits.
  std::unique_ptr<cmd_P> battery(cmd_P::NewChronelecWithBattery("STA", "77", 1, 2, 3, 4));
  EXPECT_EQ("$P;0;STA;      77;01;2;;CHBAT;;3;004;\r\n", TakeBytes(battery->Encode()));
}

TEST(CeresPassing, InconsistentChronelecFieldsAreLoggedAndReadAllTheSame) {
  vtest::LogCapture log;
  // The seventh piece alone decides the form. The counter 5, quality 07, battery 3 and the two
  // filled time texts contradict it, and each gives its own assertion.
  Decoded decoded = DecodeP("$P;5;1/A01;4660;07;3;231015;CHRFID;101500123;100;045;\r\n");
  ASSERT_NE(nullptr, decoded.command);
  EXPECT_EQ(TransponderType_ChronelecRFID, decoded.command->GetTransponderType());
  for (const char* assertion : {"!strcmp(lpYYMMDD, \"\")", "!strcmp(lpHHMMSSCCC, \"\")", "atoi(lpCounter)==0",
                                "atoi(lpBattery)==0", "atoi(lpLoopQuality)==0"}) {
    EXPECT_TRUE(log.HasAssertion(assertion)) << assertion;
  }
}

TEST(CeresPassing, LinesWithAnotherFieldCountAreConsumedWithoutCommand) {
  // Eight, zero and eleven pieces fit neither known count. The line is still consumed to its end,
  // so the command behind it can be read.
  for (const std::string& line : {std::string("$P;1;2;3;4;5;6;7;8;\r\n"), std::string("$P;\r\n"),
                                  std::string("$P;1;2;3;4;5;6;7;8;9;10;11;\r\n")}) {
    vtest::LogCapture log;
    Decoded decoded = DecodeP(line + "$VA");
    EXPECT_EQ(DecodeResult_Decoded, decoded.result) << Printable(line);
    EXPECT_EQ(nullptr, decoded.command);
    EXPECT_EQ(line.size(), decoded.consumed) << Printable(line);
    EXPECT_TRUE(log.HasAssertion("0"));
  }
}

TEST(CeresPassing, IncompleteLinesNeedMoreBytes) {
  vtest::NoUnexpectedAssertions guard;
  const std::string line = "$P;01;     123;05;4;000001000;154\r\n";
  // Tries each proper prefix, from no bytes at all up to the line that lacks just its "\n".
  for (size_t length = 0; length < line.size(); ++length) {
    Decoded decoded = DecodeP(line.substr(0, length));
    EXPECT_EQ(DecodeResult_NeedMore, decoded.result) << length;
    EXPECT_EQ(0u, decoded.consumed);
    EXPECT_EQ(nullptr, decoded.command);
  }
  EXPECT_EQ(DecodeResult_NotThis, DecodeP("$VA").result);
  EXPECT_EQ(DecodeResult_NotThis, DecodeP("P;").result);
}

TEST(CeresPassing, ThirdByteOtherThanSemicolonIsLogged) {
  vtest::LogCapture log;
  // The ":" is logged and skipped like a ";", so the loop is still read as "01".
  Decoded decoded = DecodeP("$P:01;     123;05;4;000001000;154\r\n");
  EXPECT_TRUE(log.HasAssertion("*dataStart == ';'"));
  ASSERT_NE(nullptr, decoded.command);
  EXPECT_STREQ("01", decoded.command->GetLoopIDAndAntenna());
}

TEST(CeresPassing, LineCutByTheNextCommandEndsThere) {
  vtest::LogCapture log;
  const std::string broken = "$P;01;    12";
  const std::string next = "$P;01;     123;05;4;000001000;154\r\n";
  Decoded decoded = DecodeP(broken + next);
  EXPECT_EQ(DecodeResult_Decoded, decoded.result);
  EXPECT_EQ(nullptr, decoded.command);
  // The cut falls directly before the second "$", after 12 bytes, and leaves the next line whole.
  EXPECT_EQ(broken.size(), decoded.consumed);
  EXPECT_TRUE(log.Contains("Ceres passing line cut by the next command: " + broken));
  // Without its line end yet, the broken line is cut as soon as the next "$" is there.
  decoded = DecodeP(broken + "$");
  EXPECT_EQ(broken.size(), decoded.consumed);
}

TEST(CeresPassing, OverLongTextsAreCutToTheirFields) {
  {
    vtest::LogCapture log;
    // The check value 154 no longer fits this line, since the long name fills the checked range; a
    // command is made all the same.
    Decoded decoded = DecodeP("$P;01;" + std::string(25, '7') + ";05;4;000001000;154\r\n");
    ASSERT_NE(nullptr, decoded.command);
    EXPECT_EQ(std::string(19, '7'), decoded.command->GetTransponderName());
    EXPECT_TRUE(log.HasAssertion(kNameAssert));
  }
  {
    vtest::LogCapture log;
    std::unique_ptr<cmd_P> p(cmd_P::NewChronelecRFID(std::string(60, 'L').c_str(), "1", 0, 0));
    EXPECT_EQ(std::string(49, 'L'), p->GetLoopIDAndAntenna());
    EXPECT_TRUE(log.HasAssertion("strlen(aiszLoopIDAndAntenna)<sizeof(lpP->ciszLoopIDAndAntenna)"));
  }
  {
    vtest::LogCapture log;
    std::string longText(30, 'x');
    std::unique_ptr<cmd_P> p(cmd_P::NewG3(1, 2, "3", 4, 5, longText.c_str(), longText.c_str(), longText.c_str(), 6, 7));
    EXPECT_EQ(std::string(19, 'x'), p->GetYYMMDD());
    EXPECT_EQ(std::string(19, 'x'), p->GetGPSQOrTranspType());
    EXPECT_EQ(std::string(19, 'x'), p->GetHHMMSSCCC());
    // One assertion for each of the three long texts. The remaining arguments fit their fields and
    // add none.
    EXPECT_EQ(3u, log.Assertions().size());
  }
}

TEST(CeresPassing, AccessorsOfFieldsTheFormDoesNotCarryLogAndAnswer) {
  std::unique_ptr<cmd_P> rfid(cmd_P::NewChronelecRFID("1/A01", "1", 5, 6));
  std::unique_ptr<cmd_P> g2(cmd_P::NewG2(1, "1", 2, 3, 4, true));
  // Set up after both passings exist, so that it holds only what the accessors log.
  vtest::LogCapture log;
  EXPECT_EQ(0, rfid->GetBattery());
  EXPECT_TRUE(
      log.HasAssertion("(ciTransponderType == TransponderType_BeChronizedG2) ||(ciTransponderType == "
                       "TransponderType_BeChronizedG3) ||(ciTransponderType == TransponderType_ChronelecWithBattery)"));
  EXPECT_STREQ("", g2->GetYYMMDD());
  EXPECT_TRUE(log.HasAssertion("ciTransponderType == TransponderType_BeChronizedG3"));
  EXPECT_TRUE(g2->GetCheckError());
  g2->SetTimeMS(123456);
  EXPECT_EQ(123456u, g2->GetTimeMS());
}

// The default constructor leaves a passing that can be read at once: the loop text is "0" and not
// empty.
TEST(CeresPassing, NewPassingHasLoopTextZero) {
  cmd_P p;
  EXPECT_STREQ("0", p.GetLoopIDAndAntenna());
  EXPECT_STREQ("", p.GetTransponderName());
  EXPECT_EQ(0u, p.GetTimeMS());
}

TEST(CeresPassing, G2TimeIsWrittenAsItsLow32BitsSigned) {
  vtest::NoUnexpectedAssertions guard;
  // The part above 32 bits is dropped: 4294967296 + 5 is written as 5.
  std::unique_ptr<cmd_P> wrapped(cmd_P::NewG2(1, "1", 0, 0, (1ull << 32) + 5, false));
  EXPECT_NE(std::string::npos, TakeBytes(wrapped->Encode()).find(";000000005;"));
  // 3000000000 is above the signed 32-bit maximum of 2147483647, so it is written as 3000000000 -
  // 4294967296 = -1294967296.
  std::unique_ptr<cmd_P> negative(cmd_P::NewG2(1, "1", 0, 0, 3000000000ull, false));
  EXPECT_NE(std::string::npos, TakeBytes(negative->Encode()).find(";-1294967296;"));
}

}  // namespace
