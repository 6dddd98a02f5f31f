/*
 * Checks the byte form of the Ceres commands other than the passing line, in both directions. A
 * command is built by its constructor, encoded, read back through the factory and, where the form
 * allows it, encoded once more and compared. The other tests start from raw bytes and look at the
 * fields, the result code and the count of consumed bytes, including for lines that yield no
 * command. Assertions logged by the library are part of the expected results and are matched by
 * the text of their condition, so rewording a condition in the library breaks tests here.
 * Ownership of a new or decoded command lies with a smart pointer in the test.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <typeinfo>

#include "CeresCommands.h"
#include "CodecTestUtil.h"
#include "VelkorTest.h"
#include "cmd_P.h"

namespace {

using vtest::Printable;
using vtest::TakeBytes;

using Decoded = vtest::Decoded<CCeresCommand>;

// Goes through the factory rather than a class's own reader, so the choice of class by keyword is
// tested together with the fields. The answer holds the result code, the consumed count and the
// command, which is null when the bytes give none.
Decoded DecodeAny(const std::string& aBytes) {
  return vtest::DecodeWith<CCeresCommand>(aBytes, &CCeresCommand::DecodeAny);
}

// The values stand in the order of the report constructor's parameters. The reader accepts a
// report only with eleven pieces after "RS", so dropping one here would make the line consumed
// without a command.
const char* kRS[11] = {
    "QuilletG3_123456", "DN", "nfc1", "nfc2", "nfc3", "nfc4", "nfc5", "nfc6", "nfc7", "11.89", "8.52"};

// Hands a new object to the caller, who must delete it. It is a plain function so that it fits the
// same slot of the table as the lambdas.
cmd_S* NewReport() {
  return new cmd_S("DE", "RS", kRS[0], kRS[1], kRS[2], kRS[3], kRS[4], kRS[5], kRS[6], kRS[7], kRS[8], kRS[9], kRS[10]);
}

// Every command and the bytes it is written as; the readable ones read back to a command of the
// same class that writes the same bytes again.
struct EncodeRow {
  // Returns a new command that the caller owns. Building it inside the loop, not in the table,
  // lets the test watch the constructors for assertions too.
  std::function<CCeresCommand*()> make;
  // The exact encoding, including the line end where the command has one; "$VA", for instance, is
  // written without.
  std::string bytes;
  // False when the bytes do not come back as the same command: only the encoding is checked then.
  // "$T;START;" shows why: the reader keeps the last ";" as text, so a second encoding would carry
  // one ";" more.
  bool readable;
};

// Several rows pair the special case of a writer with its normal one. A tick of -1 writes a bare
// "$CK" while -7 is written as a number, and a loop number of 2 gives the short "$B" line while 0
// gives the long one. The text "ABC" of "RC" is padded to ten characters, and since "%10s" skips
// leading blanks and then runs on over the ";", that line cannot come back unchanged.
const EncodeRow kEncodeRows[] = {
    {[] { return new cmd_VA(); }, "$VA", true},
    {[] { return new cmd_NV(); }, "$NV", true},
    {[] { return new cmd_ST(); }, "$ST", true},
    {[] { return new cmd_AR(); }, "$AR", true},
    {[] { return new cmd_FA(); }, "$FA", true},
    {[] { return new cmd_FI(); }, "$FI", true},
    {[] { return new cmd_TE(); }, "TE", true},
    {[] { return new cmd_Test_ST(); }, "#ST****", false},
    {[] { return new cmd_Test_AR(); }, "#AR****", false},
    {[] { return new cmd_LV(5); }, "#LV5***", true},
    {[] { return new cmd_LV(0); }, "#LV0***", true},
    {[] { return new cmd_CK(-1); }, "$CK", false},  // "$CK" alone waits for what follows
    {[] { return new cmd_CK(1234); }, "$CK1234\r\n", true},
    {[] { return new cmd_CK(-7); }, "$CK-7\r\n", true},
    {[] { return new cmd_CP(); }, "$CP0;0;0;0;1;1;0;0;0;0;0;0;0\r\n", true},
    {[] { return new cmd_M("START"); }, "$M;START\r\n", true},
    {[] { return new cmd_M(""); }, "$M;\r\n", true},
    {[] { return new cmd_T("START"); }, "$T;START;\r\n", false},  // reads back as "START;"
    {[] { return new cmd_S("DE", "BP", "ON"); }, "$S;DE;BP;ON;\r\n", true},
    {[] { return new cmd_S("DE", "HP", "12"); }, "$S;DE;HP;12;\r\n", false},  // read as BP
    {[] { return new cmd_S("DE", "TZ", "+1"); }, "$S;DE;TZ;+1;\r\n", false},
    {NewReport, "$S;DE;RS;QuilletG3_123456;DN;nfc1;nfc2;nfc3;nfc4;nfc5;nfc6;nfc7;11.89;8.52;\r\n", true},
    {[] { return new cmd_O("DE", "GPS", "", "", ""); }, "$O;DE;GPS;\r\n", true},
    {[] { return new cmd_O("DE", "RAD", "", "", ""); }, "$O;DE;RAD;\r\n", false},
    {[] { return new cmd_O("DE", "RAT", "231015", "101500", "111500"); }, "$O;DE;RAT;231015;101500;111500;\r\n", false},
    {[] { return new cmd_O("TR", "SG", 0); }, "$O;TR;SG;0;\r\n", true},
    {[] { return new cmd_O("TR", "AR", 1); }, "$O;TR;AR;1;\r\n", true},
    {[] { return new cmd_O("BO", "SE", 11, 50, 1, '0', '0', '1'); }, "$O;BO;SE;011;050;01;001;\r\n", true},
    {[] { return new cmd_B(2, "", "", 0, 0, 0, '0', '1', 0); }, "$B;02;00\r\n", true},
    {[] { return new cmd_B(0, "DEG3012345", "Finish  ", 11, 50, 1, '0', '1', 12); },
     "$B;DEG3012345;Finish  ;011;050;01;01;012;\r\n", true},
    {[] { return new cmd_G("a", "b", "c", "d", "e", 1697364900123ull); }, "$G;a;b;c;d;e;1697364900123;\r\n", true},
    {[] { return new cmd_RC(1, "ABCDEFGHIJ", 2, 3, 4); }, "RC1;ABCDEFGHIJ;2;3;4\r\n", true},
    {[] { return new cmd_RC(1, "ABC", 2, 3, 4); }, "RC1;       ABC;2;3;4\r\n", false},
    {[] { return new cmd_ModeTest(1, 2, 3); }, "Mode Test 01:02:003\r\n", true},
};

// Takes a row through up to four steps: build, encode, decode, encode again. Comparing the second
// encoding with the same expected bytes shows that no field was lost on the way, without naming
// the fields of each class.
TEST(CeresCommands, EveryCommandEncodesToItsBytesAndReadsBack) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("0");  // "HP" and "TZ" are read as "BP" settings; only the writer is checked for them
  for (const EncodeRow& row : kEncodeRows) {
    std::unique_ptr<CCeresCommand> command(row.make());
    EXPECT_EQ(row.bytes, TakeBytes(command->Encode()));
    if (!row.readable) continue;
    Decoded decoded = DecodeAny(row.bytes);
    // The two ASSERTs leave the test at the first row that fails, because the lines below
    // dereference the command.
    ASSERT_EQ(DecodeResult_Decoded, decoded.result) << Printable(row.bytes);
    ASSERT_NE(nullptr, decoded.command) << Printable(row.bytes);
    // typeid gives the dynamic class only for an object of a polymorphic type, not for a pointer
    // to it. The references provide that object and keep the dereferencing out of the typeid
    // expression.
    const auto& lExpected = *command;
    const auto& lDecoded = *decoded.command;
    EXPECT_EQ(typeid(lExpected), typeid(lDecoded)) << Printable(row.bytes);
    // The reader must take the line end as well; leftover bytes would stand in front of the next
    // command of a stream.
    EXPECT_EQ(row.bytes.size(), decoded.consumed) << Printable(row.bytes);
    EXPECT_EQ(row.bytes, TakeBytes(decoded.command->Encode())) << Printable(row.bytes);
    EXPECT_STREQ(command->GetKeyword(), decoded.command->GetKeyword());
  }
}

// Reads single fields that a comparison of encodings cannot show. The static_casts rely on the
// keyword of the line above them, so a line and its cast must be changed together.
TEST(CeresCommands, FieldsReadBack) {
  vtest::NoUnexpectedAssertions guard;
  Decoded lv = DecodeAny("#LV7***");
  EXPECT_EQ(7, static_cast<cmd_LV*>(lv.command.get())->GetLevel());
  Decoded ck = DecodeAny("$CK-5\r\n");
  EXPECT_EQ(-5, static_cast<cmd_CK*>(ck.command.get())->GetTick());

  Decoded t = DecodeAny("$T;STARTED;12;\r\n");
  // The text runs to the line end and keeps its semicolons, unlike the lines that are split into
  // pieces.
  EXPECT_STREQ("STARTED;12;", static_cast<cmd_T*>(t.command.get())->GetText());
  Decoded m = DecodeAny("$M;RESTART\r\n");
  auto* message = static_cast<cmd_M*>(m.command.get());
  EXPECT_STREQ("RESTART", message->GetText());
  // Encoding after a change shows that the bytes are built from the current text and not kept from
  // the line that was read.
  message->SetText("STOP");
  EXPECT_EQ("$M;STOP\r\n", TakeBytes(message->Encode()));

  // The temporary unique_ptr lives until the end of this statement, long enough for the encoding
  // to be taken and read back.
  Decoded report = DecodeAny(TakeBytes(std::unique_ptr<cmd_S>(NewReport())->Encode()));
  auto* s = static_cast<cmd_S*>(report.command.get());
  EXPECT_STREQ("RS", s->GetSubKeyword());
  EXPECT_STREQ("QuilletG3_123456", s->GetRSParam1());
  EXPECT_STREQ("11.89", s->GetRSParam10());
  EXPECT_STREQ("8.52", s->GetRSParam11());

  Decoded tr = DecodeAny("$O;TR;AR;1;\r\n");
  auto* o = static_cast<cmd_O*>(tr.command.get());
  EXPECT_STREQ("TR", o->GetOptionKeyword());
  EXPECT_STREQ("AR", o->GetTRSubKeyword());
  // The last piece holds three characters, not a number, so letters are accepted there.
  Decoded bo = DecodeAny("$O;BO;SE;011;050;01;0ab;\r\n");
  o = static_cast<cmd_O*>(bo.command.get());
  EXPECT_STREQ("BO", o->GetOptionKeyword());
  EXPECT_STREQ("SE", o->GetSubKeyword());
  // Numbers with leading zeros are read as decimal: "011" is 11, where an octal reading would give
  // 9.
  EXPECT_EQ(11, o->GetLoopID());
  EXPECT_EQ(50, o->GetPower());

  Decoded longB = DecodeAny("$B;DEG3012345;Finish  ;011;050;01;01;012;\r\n");
  auto* b = static_cast<cmd_B*>(longB.command.get());
  // The long form has no piece for the loop number, which stays 0. The same 0 makes the writer
  // choose the long form again.
  EXPECT_EQ(0, b->GetLoopNumber());
  EXPECT_STREQ("DEG3012345", b->GetDecoderID());
  // The blanks that fill up the name belong to the text and are not trimmed.
  EXPECT_STREQ("Finish  ", b->GetLoopName());
  EXPECT_EQ(11, b->GetLoopID());
  EXPECT_EQ(50, b->GetPower());
  EXPECT_EQ(1, b->GetNumber());
  EXPECT_EQ('0', b->GetChar1());
  EXPECT_EQ('1', b->GetChar2());
  EXPECT_EQ(12, b->GetValue());
  Decoded shortB = DecodeAny("$B;02;00\r\n");
  b = static_cast<cmd_B*>(shortB.command.get());
  EXPECT_EQ(2, b->GetLoopNumber());
  EXPECT_STREQ("", b->GetDecoderID());
  // The short line has no piece for these two characters. They are '0' and '1' although the line
  // ends in "00", so they do not come from it.
  EXPECT_EQ('0', b->GetChar1());
  EXPECT_EQ('1', b->GetChar2());
  EXPECT_EQ(0, b->GetLoopID());

  // "RC" reads its text with "%10s": a shorter text takes the ";" and what follows.
  Decoded rc = DecodeAny("RC1;ABC;2;3;4\r\n");
  // "%10s" takes the nine characters "ABC;2;3;4" and stops at the "\r", which leaves nothing for
  // the three numbers: they stay 0. The writer then pads the nine characters to ten with one
  // blank.
  EXPECT_EQ("RC1; ABC;2;3;4;0;0;0\r\n", TakeBytes(rc.command->Encode()));
  Decoded modeTest = DecodeAny("Mode Test x\r\n");
  // Numbers that could not be read are -1. Padding with zeros to two places leaves "-1", to three
  // places it gives "-01".
  EXPECT_EQ("Mode Test -1:-1:-01\r\n", TakeBytes(modeTest.command->Encode()));
}

// Readers' consumed counts and their "not this" / "need more" answers.
TEST(CeresCommands, ReadersConsumeWhatThePartsOfTheirLinesSay) {
  vtest::NoUnexpectedAssertions guard;
  struct Row {
    std::string bytes;
    DecodeResult result;
    const char* keyword;  // class of the decoded command by its keyword; null: none
    // Counts from the start of the bytes and is 0 unless the result is Decoded. How much of a line
    // end is included depends on the command: "$VA\r\n" takes 5 bytes, "$ST\r\n" takes 3 and
    // leaves the line end. "$VA\r" is decoded at once with 4 bytes, while "$NV\r" waits for the
    // next byte.
    uint32_t consumed;
  } rows[] = {
      {"", DecodeResult_NeedMore, nullptr, 0},
      {"$", DecodeResult_NeedMore, nullptr, 0},
      {"$S", DecodeResult_NeedMore, nullptr, 0},
      {"T", DecodeResult_NeedMore, nullptr, 0},
      {"Mode T", DecodeResult_NeedMore, nullptr, 0},
      {"xyz", DecodeResult_NotThis, nullptr, 0},
      {"\r\n", DecodeResult_NotThis, nullptr, 0},
      {"$X", DecodeResult_NotThis, nullptr, 0},
      {"$VA\r\n", DecodeResult_Decoded, "$VA", 5},
      {"$VA\r", DecodeResult_Decoded, "$VA", 4},
      {"$VA$P;", DecodeResult_Decoded, "$VA", 3},
      {"$VA\n", DecodeResult_Decoded, "$VA", 3},
      {"$NV", DecodeResult_Decoded, "$NV", 3},
      {"$NV\r\n", DecodeResult_Decoded, "$NV", 5},
      {"$NV\r", DecodeResult_NeedMore, nullptr, 0},
      {"$NV$VA", DecodeResult_Decoded, "$NV", 3},
      {"$NVx", DecodeResult_NotThis, nullptr, 0},
      {"$NV\rx", DecodeResult_NotThis, nullptr, 0},
      {"$ST\r\n", DecodeResult_Decoded, "$ST", 3},
      {"$AR", DecodeResult_Decoded, "$AR", 3},
      {"TE\r\n", DecodeResult_Decoded, "TE", 2},
      {"#LV5**", DecodeResult_NeedMore, nullptr, 0},
      {"#LV5***\r\n", DecodeResult_Decoded, "#LV", 7},
      {"$CK", DecodeResult_NeedMore, nullptr, 0},
      {"$CK\r\n", DecodeResult_Decoded, "$CK", 3},
      {"$CK12", DecodeResult_NeedMore, nullptr, 0},
      {"$CK12\r\n$VA", DecodeResult_Decoded, "$CK", 7},
      {"$CP", DecodeResult_NeedMore, nullptr, 0},
      {"$CP0;0", DecodeResult_NeedMore, nullptr, 0},
      {"$CP0;0;0\r\n$P;01", DecodeResult_Decoded, "$CP", 10},
      {"$CP0;0$VA", DecodeResult_Decoded, "$CP", 6},
      {"$M", DecodeResult_NeedMore, nullptr, 0},
      {"$M;START", DecodeResult_NeedMore, nullptr, 0},
      {"$M;START\r", DecodeResult_NeedMore, nullptr, 0},
      {"$M;a;b\r\n$VA", DecodeResult_Decoded, "$M", 8},
      {"$T;x;\r\n", DecodeResult_Decoded, "$T", 7},
      {"$S;DE;BP;ON;\r", DecodeResult_NeedMore, nullptr, 0},
      {"$S;DE;\r\n$VA", DecodeResult_Decoded, nullptr, 8},  // too few pieces: no command
      {"$O;DE;\r\n", DecodeResult_Decoded, nullptr, 8},
      {"$G;1;2", DecodeResult_NeedMore, nullptr, 0},
      {"$B;02;00", DecodeResult_NeedMore, nullptr, 0},
      {"RC1;A", DecodeResult_NeedMore, nullptr, 0},
      {"Mode Test 01", DecodeResult_NeedMore, nullptr, 0},
  };
  for (const Row& row : rows) {
    // A new capture for each row keeps the log of one row apart from that of the next.
    vtest::LogCapture log;
    Decoded decoded = DecodeAny(row.bytes);
    EXPECT_EQ(row.result, decoded.result) << Printable(row.bytes);
    EXPECT_EQ(row.consumed, decoded.consumed) << Printable(row.bytes);
    // A null keyword covers two cases: a result that is not Decoded, and a line that is consumed
    // although it yields no command, such as "$S;DE;\r\n" with its 8 bytes.
    if (row.keyword) {
      ASSERT_NE(nullptr, decoded.command) << Printable(row.bytes);
      EXPECT_STREQ(row.keyword, decoded.command->GetKeyword()) << Printable(row.bytes);
    } else {
      EXPECT_EQ(nullptr, decoded.command) << Printable(row.bytes);
    }
  }
}

// Lines whose content is not understood are consumed whole, with the assertion the Part names.
TEST(CeresCommands, LinesNotUnderstoodYieldNoCommand) {
  struct Row {
    std::string line;
    // Text of the condition that must be logged. A report with ten values, for example, fails
    // "liAllParams.size()==11", and the piece "0a" fails "strlen(lpABC)>=3". A plain "0" marks a
    // keyword that no branch knows.
    const char* assertion;
  } rows[] = {
      {"$S;XX;BP;ON;\r\n", "0"},
      {"$S;DE;ZZ;ON;\r\n", "0"},
      {"$S;DE;RS;1;2;3;4;5;6;7;8;9;10;\r\n", "liAllParams.size()==11"},
      {"$O;DE;RAD;\r\n", "0"},
      {"$O;XX;YY;\r\n", "0"},
      {"$O;TR;SG;\r\n", "liAllParams.size()==1"},
      {"$O;TR;XX;1;\r\n", "0"},
      {"$O;BO;SE;1;2;3;\r\n", "liAllParams.size()==4"},
      {"$O;BO;XX;1;2;3;abc;\r\n", "0"},
      {"$O;BO;SE;011;050;01;0a;\r\n", "strlen(lpABC)>=3"},
      {"$B;DEG3;Finish;011;050;01;01;\r\n", "liAllParams.size()==7"},
      {"$B;DEG3;Finish;011;050;01;0;012;\r\n", "strlen(lpAB)>=2"},
      {"$G;a;b;c;d;e;\r\n", "liAllParams.size()==6"},
  };
  for (const Row& row : rows) {
    vtest::LogCapture log;
    // The "$VA" behind the line shows that the reader stops at the end of its own line: the
    // consumed count must be the length of the line without those three bytes.
    Decoded decoded = DecodeAny(row.line + "$VA");
    EXPECT_EQ(DecodeResult_Decoded, decoded.result) << Printable(row.line);
    EXPECT_EQ(nullptr, decoded.command) << Printable(row.line);
    EXPECT_EQ(row.line.size(), decoded.consumed) << Printable(row.line);
    EXPECT_TRUE(log.HasAssertion(row.assertion)) << Printable(row.line);
  }
}

// The sub-keyword is lost in reading but the value is kept, so the line is written back as a "BP"
// setting. The assertion is what tells this case from a real "BP" line.
TEST(CeresCommands, HpAndTzSettingsAreReadAsBpSettings) {
  vtest::LogCapture log;
  Decoded decoded = DecodeAny("$S;DE;HP;12;\r\n");
  ASSERT_NE(nullptr, decoded.command);
  EXPECT_STREQ("BP", static_cast<cmd_S*>(decoded.command.get())->GetSubKeyword());
  EXPECT_EQ("$S;DE;BP;12;\r\n", TakeBytes(decoded.command->Encode()));
  EXPECT_TRUE(log.HasAssertion("0"));
}

// Whatever stands in the place of the ";" is skipped, so "$M:HELLO" has the text "HELLO". With the
// line end directly after the keyword the text is empty, and the four bytes of the line are still
// consumed.
TEST(CeresCommands, MissingSemicolonAfterKeywordIsLoggedAndRead) {
  vtest::LogCapture log;
  Decoded decoded = DecodeAny("$M:HELLO\r\n");
  ASSERT_NE(nullptr, decoded.command);
  EXPECT_STREQ("HELLO", static_cast<cmd_M*>(decoded.command.get())->GetText());
  EXPECT_TRUE(log.HasAssertion("*dataStart == ';'"));
  decoded = DecodeAny("$M\r\n");
  ASSERT_NE(nullptr, decoded.command);
  EXPECT_STREQ("", static_cast<cmd_M*>(decoded.command.get())->GetText());
  EXPECT_EQ(4u, decoded.consumed);
}

// A wrong keyword is logged and the object is created all the same. For "O" the three time texts
// depend on the sub-keyword: "GPS" and "RAD" want them empty, "RAT" wants them filled, and the
// rows break one of these conditions at a time.
TEST(CeresCommands, ConstructorsCheckTheirKeywords) {
  struct Row {
    std::function<CCeresCommand*()> make;
    const char* assertion;
  } rows[] = {
      {[] { return new cmd_S("XX", "BP", "ON"); }, "!strcmp(aiszDE, \"DE\")"},
      {[] { return new cmd_S("DE", "ZZ", "ON"); }, "0"},
      {[] { return new cmd_O("XX", "GPS", "", "", ""); }, "!strcmp(aiszDE, \"DE\")"},
      {[] { return new cmd_O("DE", "GPS", "1", "", ""); }, "!strcmp(aiszYYMMDD, \"\")"},
      {[] { return new cmd_O("DE", "RAD", "", "2", ""); }, "!strcmp(aiszHHMMSS1, \"\")"},
      {[] { return new cmd_O("DE", "GPS", "", "", "3"); }, "!strcmp(aiszHHMMSS2, \"\")"},
      {[] { return new cmd_O("DE", "RAT", "", "1", "2"); }, "strcmp(aiszYYMMDD, \"\")"},
      {[] { return new cmd_O("DE", "RAT", "1", "", "2"); }, "strcmp(aiszHHMMSS1, \"\")"},
      {[] { return new cmd_O("DE", "RAT", "1", "2", ""); }, "strcmp(aiszHHMMSS2, \"\")"},
      {[] { return new cmd_O("XX", "SG", 1); }, "!strcmp(aiszTR, \"TR\")"},
      {[] { return new cmd_O("XX", "SE", 1, 2, 3, 'a', 'b', 'c'); }, "!strcmp(aiszBO, \"BO\")"},
  };
  for (const Row& row : rows) {
    vtest::LogCapture log;
    // The capture above must exist before this call, since the assertion is logged while the
    // constructor runs.
    std::unique_ptr<CCeresCommand> command(row.make());
    EXPECT_TRUE(log.HasAssertion(row.assertion)) << row.assertion;
  }
  // A BO option with another sub-keyword keeps its numbers at 0.
  vtest::LogCapture log;
  // The values 11 and 50 are passed in, so the zeros below show that they were not taken over.
  cmd_O bo("BO", "XX", 11, 50, 1, 'a', 'b', 'c');
  EXPECT_TRUE(log.HasAssertion("0"));
  EXPECT_EQ(0, bo.GetLoopID());
  EXPECT_EQ(0, bo.GetPower());
}

// Texts are cut to the field size less one for the terminating NUL, with one logged assertion for
// each text that is too long. The rest of the line is still read, so a command comes out.
TEST(CeresCommands, OverLongTextsAreCutToTheirFields) {
  vtest::LogCapture log;
  const std::string longId(40, 'D');
  const std::string longName(40, 'N');
  Decoded decoded = DecodeAny("$B;" + longId + ";" + longName + ";011;050;01;01;012;\r\n");
  ASSERT_NE(nullptr, decoded.command);
  auto* b = static_cast<cmd_B*>(decoded.command.get());
  // 40 characters are given and 29 are kept for the id; the name has a larger field and keeps 32.
  EXPECT_EQ(std::string(29, 'D'), b->GetDecoderID());
  EXPECT_EQ(std::string(32, 'N'), b->GetLoopName());
  EXPECT_TRUE(log.HasAssertion("strlen(aiszDecoderID) < sizeof(ciszDecoderID)"));
  EXPECT_TRUE(log.HasAssertion("strlen(aiszLoopName) < sizeof(ciszLoopName)"));

  // The counts further down are exact, so the assertions of the step before must be cleared first.
  log.Clear();
  decoded = DecodeAny("$S;DE;RS;" + std::string(25, 'r') + ";2;3;4;5;6;7;8;9;10;11;\r\n");
  ASSERT_NE(nullptr, decoded.command);
  EXPECT_EQ(std::string(19, 'r'), static_cast<cmd_S*>(decoded.command.get())->GetRSParam1());
  EXPECT_EQ(1u, log.Assertions().size());

  log.Clear();
  decoded = DecodeAny("$G;" + std::string(50, 'a') + ";b;c;d;" + std::string(50, 'e') + ";7;\r\n");
  ASSERT_NE(nullptr, decoded.command);
  EXPECT_EQ("$G;" + std::string(19, 'a') + ";b;c;d;" + std::string(35, 'e') + ";7;\r\n",
            TakeBytes(decoded.command->Encode()));
  // Two of the six pieces are too long, the first and the fifth, hence two assertions. Their
  // fields differ in size: 19 and 35 characters are kept.
  EXPECT_EQ(2u, log.Assertions().size());

  log.Clear();
  decoded = DecodeAny("$O;TR;SG;5;\r\n");
  // The string behind c_str() is gone after this statement, so the check below also shows that the
  // command keeps its own copy.
  cmd_O longSub("TR", std::string(30, 's').c_str(), 1);
  EXPECT_EQ(std::string(19, 's'), longSub.GetTRSubKeyword());
}

// A NUL byte in a field never cuts a line short of its end: it is written as "?".
TEST(CeresCommands, EveryLineIsWrittenWithItsEnd) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("0");
  struct Row {
    std::function<CCeresCommand*()> make;
    // Empty when the row leaves the exact bytes open; the checks on the line end and on NUL bytes
    // apply to it as well.
    std::string bytes;
  };
  const Row rows[] = {
      {[] { return new cmd_B(0, "DEG3012345", "Finish", 11, 50, 1, '\0', 'A', 12); },
       "$B;DEG3012345;Finish;011;050;01;?A;012;\r\n"},
      {[] { return new cmd_O("BO", "SE", 11, 50, 1, '0', '\0', '1'); }, "$O;BO;SE;011;050;01;0?1;\r\n"},
      {[] { return new cmd_O("BO", "XX", 11, 50, 1, '0', '0', '1'); }, ""},
  };
  for (const Row& row : rows) {
    std::unique_ptr<CCeresCommand> command(row.make());
    const std::string bytes = TakeBytes(command->Encode());
    if (!row.bytes.empty()) {
      EXPECT_EQ(row.bytes, bytes);
    }
    // Must come before the substr below: with fewer than three bytes, size() - 3 would wrap around
    // to a huge offset and substr would throw.
    ASSERT_GE(bytes.size(), 3u);
    EXPECT_EQ(";\r\n", bytes.substr(bytes.size() - 3)) << Printable(bytes);
    EXPECT_EQ(std::string::npos, bytes.find('\0')) << Printable(bytes);
  }
  // A report whose two characters start with a NUL reads back and goes out whole.
  static const char kReport[] = "$B;DEG3012345;Finish;011;050;01;\0A;012;\r\n";
  // The length is passed explicitly because a string made from the bare pointer would end at the
  // NUL inside the line. The 1 taken off is the NUL the compiler adds at the end.
  Decoded report = DecodeAny(std::string(kReport, sizeof(kReport) - 1));
  ASSERT_EQ(DecodeResult_Decoded, report.result);
  ASSERT_NE(nullptr, report.command);
  EXPECT_EQ("$B;DEG3012345;Finish;011;050;01;?A;012;\r\n", TakeBytes(report.command->Encode()));
}

}  // namespace
