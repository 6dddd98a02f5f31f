/*
 * Tests the AT answers in both directions: the plain answer, an optional custom text followed by a
 * generic result, and the configuration listing, whose custom text is a table of TAB-separated
 * rows. Fields are turned into bytes by Encode, and expected bytes are read back through the local
 * Decode helper, with result, consumed count and texts compared. Tests that expect no assertion
 * hold a guard object, while tests of bad input capture the log and then check that the answer is
 * still usable. The listing tests also feed a decoded custom text into a second listing, the path
 * a received table takes.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ATCommands.h"
#include "CodecTestUtil.h"
#include "VelkorTest.h"

namespace {

using vtest::Printable;
using vtest::TakeBytes;

// Compared with the text of a logged assertion, so the backslashes are doubled: the string holds a
// backslash and an r, not a CR.
const char kCustomAssert[] = "(len > 2) && (aiszCustomField[len-2]=='\\r') && (aiszCustomField[len-1]=='\\n')";

using DecodedAnswer = vtest::Decoded<CATAnswer>;

DecodedAnswer Decode(const std::string& aBytes) { return vtest::DecodeWith<CATAnswer>(aBytes, &CATAnswer::Decode); }

TEST(ATAnswers, EncodeAndReadBack) {
  vtest::NoUnexpectedAssertions guard;
  struct Row {
    const char* generic;
    // A custom text brings its own CR LF, so the generic result follows it directly, without
    // another LF in between.
    const char* custom;  // null: none
    std::string bytes;
  } rows[] = {
      {"OK", nullptr, "\nOK\r\n"},
      {"Unlocked", nullptr, "\nUnlocked\r\n"},
      {"ERREUR", nullptr, "\nERREUR\r\n"},
      {"OK", "SOFT0489\r\n", "\nSOFT0489\r\nOK\r\n"},
      {"OK", "Tondrel Quillet\r\n", "\nTondrel Quillet\r\nOK\r\n"},
      {"OK", "line 1\r\nline 2\r\n", "\nline 1\r\nline 2\r\nOK\r\n"},
  };
  for (const Row& row : rows) {
    CATAnswer answer(row.generic);
    if (row.custom) answer.SetCustomText(row.custom);
    EXPECT_EQ(row.bytes, TakeBytes(answer.Encode()));
    // Reads the expected bytes, not the encoder's output, so the reader is tested even when the
    // comparison above failed.
    DecodedAnswer decoded = Decode(row.bytes);
    // Fatal on purpose: the lines below dereference the command, which is null when nothing was
    // decoded.
    ASSERT_EQ(DecodeResult_Decoded, decoded.result) << Printable(row.bytes);
    EXPECT_EQ(row.bytes.size(), decoded.consumed);
    EXPECT_STREQ(row.generic, decoded.command->GetGenericResult());
    if (row.custom) {
      ASSERT_NE(nullptr, decoded.command->GetCustomText());
      EXPECT_STREQ(row.custom, decoded.command->GetCustomText());
    } else {
      EXPECT_EQ(nullptr, decoded.command->GetCustomText());
    }
  }
}

TEST(ATAnswers, DatagramsThatAreNoAnswer) {
  vtest::NoUnexpectedAssertions guard;
  // A leading LF with no CR yet waits for more. Once a CR is there, the datagram has to end in CR
  // LF: "\nOK\r" is refused although its LF could still arrive, and so is a byte behind the line
  // end.
  struct Row {
    std::string bytes;
    DecodeResult result;
  } rows[] = {
      {"", DecodeResult_NeedMore},         {"\n", DecodeResult_NeedMore},        {"\nOK", DecodeResult_NeedMore},
      {"OK\r\n", DecodeResult_NotThis},    {"\r\nOK\r\n", DecodeResult_NotThis}, {"\nOK\r", DecodeResult_NotThis},
      {"\nOK\r\nX", DecodeResult_NotThis}, {"\nOK\n\r", DecodeResult_NotThis},
  };
  for (const Row& row : rows) {
    DecodedAnswer decoded = Decode(row.bytes);
    EXPECT_EQ(row.result, decoded.result) << Printable(row.bytes);
    EXPECT_EQ(nullptr, decoded.command);
    EXPECT_EQ(0u, decoded.consumed);
  }
}

TEST(ATAnswers, NulBytesOfTheDatagramBecomeTabs) {
  vtest::NoUnexpectedAssertions guard;
  // The length is given because a string built from the literal alone would end at the NUL: LF, A,
  // NUL, B, CR, LF, O, K, CR, LF make 10 bytes.
  DecodedAnswer decoded = Decode(std::string("\nA\0B\r\nOK\r\n", 10));
  ASSERT_EQ(DecodeResult_Decoded, decoded.result);
  EXPECT_STREQ("A\tB\r\n", decoded.command->GetCustomText());
  // The TAB is written into the buffer that was passed in, not just into the decoded text.
  EXPECT_EQ("\nA\tB\r\nOK\r\n", decoded.bufferAfter);
}

TEST(ATAnswers, CustomTextWithoutLineEndIsLoggedAndKept) {
  // The condition wants more than two characters ending in CR LF. "OK" and the empty text are too
  // short, "\r\n" has the line end but nothing before it, and "ab\n" is long enough but lacks the
  // CR.
  for (const char* text : {"OK", "\r\n", "ab\n", ""}) {
    // A new capture for each text, so that an assertion from the previous pass cannot satisfy the
    // check.
    vtest::LogCapture log;
    CATAnswer answer("OK");
    answer.SetCustomText(text);
    EXPECT_TRUE(log.HasAssertion(kCustomAssert)) << Printable(text);
    EXPECT_STREQ(text, answer.GetCustomText());
  }
}

TEST(ATAnswers, CloneIsADeepCopy) {
  vtest::NoUnexpectedAssertions guard;
  CATAnswer answer("OK");
  answer.SetCustomText("SOFT0489\r\n");
  std::unique_ptr<CATAnswer> copy(answer.Clone());
  // Changed after cloning: a copy that shared its text with the original would now show "other".
  answer.SetCustomText("other\r\n");
  EXPECT_STREQ("SOFT0489\r\n", copy->GetCustomText());
  EXPECT_EQ("\nSOFT0489\r\nOK\r\n", TakeBytes(copy->Encode()));
}

// ---------------------------------------------------------------------------------------------
// Configuration listing
std::string Tabs(int aCount) { return std::string(aCount, '\t'); }

// With a TAB stop every 8 columns, names start at column 8, values at 24 and commands at 48, and a
// text gets as many TABs as it takes to reach the next start. "IP" ends at column 10 and needs two
// TABs to reach 24; "00032" ends at 29 and needs three to reach 48.
TEST(ATListing, RowsAreWrittenWithTabsToTheirColumns) {
  vtest::NoUnexpectedAssertions guard;
  CAT_V_Answer listing("OK");
  listing.AddRow("Admin port", "00032", "@A");
  listing.AddRow("IP", "192.168.001.010", "@IP");
  // 16 characters fill the name column exactly, so no TAB separates name and value. With an empty
  // command the TABs behind the value are left out too.
  listing.AddRow("Sixteen chars 16", "v", "");
  listing.AddRow("Mac", "00:11:22:33:44:55", "");
  listing.AddRow("Value of 24", "abcdefghijklmnopqrstuvwx", "@X");
  // One row a line, as the listing shows it.
  // clang-format off
  const std::string expected = "\n"
                               "\tField" + Tabs(2) + "Value" + Tabs(3) + "AT Cmd\r\n"
                               "\t---------" + Tabs(1) + "-----------------" + Tabs(1) + "------\r\n"
                               "\tAdmin port" + Tabs(1) + "00032" + Tabs(3) + "@A\r\n"
                               "\tIP" + Tabs(2) + "192.168.001.010" + Tabs(2) + "@IP\r\n"
                               "\tSixteen chars 16v\r\n"
                               "\tMac" + Tabs(2) + "00:11:22:33:44:55\r\n"
                               "\tValue of 24" + Tabs(1) + "abcdefghijklmnopqrstuvwx@X\r\n"
                               "OK\r\n";
  // clang-format on
  EXPECT_EQ(expected, TakeBytes(listing.Encode()));
}

TEST(ATListing, ReceivedListingReadsBackRowForRow) {
  vtest::NoUnexpectedAssertions guard;
  CAT_V_Answer sent("OK");
  sent.AddRow("IP", "192.168.001.010", "@IP");
  sent.AddRow("Submask", "255.255.255.000", "@SM");
  sent.AddRow("Admin port", "00032", "@A");
  sent.AddRow("Serial", "048013605572", "");
  // Blanks in the name and an "=" in the value must survive, since the fields are separated by
  // TABs alone.
  sent.AddRow("CD  Control", "CD = Link", "&Cn");
  const std::string bytes = TakeBytes(sent.Encode());

  DecodedAnswer decoded = Decode(bytes);
  ASSERT_EQ(DecodeResult_Decoded, decoded.result);
  ASSERT_NE(nullptr, decoded.command->GetCustomText());
  // Decode gives a plain answer; the rows come into being when its custom text is set on a
  // listing.
  CAT_V_Answer received(decoded.command->GetGenericResult());
  received.SetCustomText(decoded.command->GetCustomText());
  // The header rows are read as rows too, so the listing writes the same bytes again.
  EXPECT_EQ(bytes, TakeBytes(received.Encode()));

  char value[32];
  struct Row {
    const char* key;
    const char* value;
  } rows[] = {{"@IP", "192.168.001.010"},   {"@SM", "255.255.255.000"}, {"@A", "00032"},   {"Serial", "048013605572"},
              {"CD  Control", "CD = Link"}, {"&Cn", "CD = Link"},       {"Field", "Value"}};
  // "Serial" is found by its name, its command being empty; "CD  Control" and "&Cn" reach the same
  // row by name and by command; "Field" finds the header row.
  for (const Row& row : rows) {
    ASSERT_TRUE(received.GetValue(row.key, value, sizeof(value))) << row.key;
    EXPECT_STREQ(row.value, value) << row.key;
  }
  EXPECT_FALSE(received.GetValue("DNS", value, sizeof(value)));
}

TEST(ATListing, KeyMatchesTheCommandBeforeTheName) {
  vtest::NoUnexpectedAssertions guard;
  CAT_V_Answer listing("OK");
  // The rows are crossed: one has the name "IP" with another command, the other the command "@IP"
  // with another name. A lookup that confused the two would return the wrong address.
  listing.AddRow("IP", "1.1.1.1", "@X");
  listing.AddRow("Other", "2.2.2.2", "@IP");
  char value[32];
  ASSERT_TRUE(listing.GetValue("@IP", value, sizeof(value)));
  EXPECT_STREQ("2.2.2.2", value);
  ASSERT_TRUE(listing.GetValue("IP", value, sizeof(value)));
  EXPECT_STREQ("1.1.1.1", value);
}

TEST(ATListing, TableHoldsTwentyRows) {
  CAT_V_Answer listing("OK");
  {
    // Covers only the rows that fit. The two header rows use two of the twenty places, which
    // leaves 18 for R0 to R17; the block ends before an assertion is expected.
    vtest::NoUnexpectedAssertions guard;
    for (int i = 0; i < 18; ++i) listing.AddRow(("R" + std::to_string(i)).c_str(), "v", "");
  }
  vtest::LogCapture log;
  listing.AddRow("R18", "v", "");
  EXPECT_TRUE(log.HasAssertion("0"));
  char value[8];
  EXPECT_TRUE(listing.GetValue("R17", value, sizeof(value)));
  EXPECT_FALSE(listing.GetValue("R18", value, sizeof(value)));

  // A received listing with more than 18 data rows keeps the first 18.
  std::string text = "\tField\t\tValue\t\t\tAT Cmd\r\n\t-\t-\t-\r\n";
  for (int i = 0; i < 25; ++i) text += "\tN" + std::to_string(i) + "\tv" + std::to_string(i) + "\r\n";
  CAT_V_Answer received("OK");
  received.SetCustomText(text.c_str());
  EXPECT_TRUE(received.GetValue("N17", value, sizeof(value)));
  EXPECT_STREQ("v17", value);
  EXPECT_FALSE(received.GetValue("N18", value, sizeof(value)));
}

TEST(ATListing, OverLongRowTextsAreCutAndLogged) {
  vtest::LogCapture log;
  CAT_V_Answer listing("OK");
  // All three texts exceed their limits, 30 characters for 16, 40 for 24 and 9 for 6, and each cut
  // logs one assertion, hence the count of three below.
  listing.AddRow(std::string(30, 'n').c_str(), std::string(40, 'v').c_str(), "@ABCDEFGH");
  char value[64];
  ASSERT_TRUE(listing.GetValue(std::string(16, 'n').c_str(), value, sizeof(value)));
  EXPECT_EQ(std::string(24, 'v'), value);
  ASSERT_TRUE(listing.GetValue("@ABCDE", value, sizeof(value)));
  EXPECT_EQ(3u, log.Assertions().size());
  // A caller's text smaller than the value gets a terminated, cut copy.
  char small[5];
  // Five bytes hold four characters and the NUL; the call still reports success although the value
  // was cut.
  ASSERT_TRUE(listing.GetValue("@ABCDE", small, sizeof(small)));
  EXPECT_STREQ("vvvv", small);
}

TEST(ATListing, MalformedListingsLogAndStop) {
  // The texts break the row pattern at different places: no leading TAB, no TAB after the name, no
  // line end after the value or after the command, and a CR without its LF.
  struct Row {
    std::string text;
    const char* assertion;
  } rows[] = {
      {"Name\tValue\r\n", "*pos == '\\t'"}, {"\tNameOnly\r\n", "posEnd"},          {"\tName\tValue", "posEnd"},
      {"\tName\tValue\tCmd", "posEnd"},     {"\tName\tValue\rX", "*pos == '\\n'"},
  };
  for (const Row& row : rows) {
    vtest::LogCapture log;
    CAT_V_Answer listing("OK");
    listing.SetCustomText(row.text.c_str());
    EXPECT_TRUE(log.HasAssertion(row.assertion)) << Printable(row.text);
  }
  // A line without its leading TAB is read all the same.
  CAT_V_Answer listing("OK");
  vtest::LogCapture log;
  listing.SetCustomText("Name\tValue\t@N\r\n");
  char value[16];
  ASSERT_TRUE(listing.GetValue("@N", value, sizeof(value)));
  EXPECT_STREQ("Value", value);
}

TEST(ATListing, CloneKeepsTheRows) {
  vtest::NoUnexpectedAssertions guard;
  CAT_V_Answer listing("OK");
  listing.AddRow("IP", "1.2.3.4", "@IP");
  std::unique_ptr<CATAnswer> copy(listing.Clone());
  // The cast fails if Clone copied only the CATAnswer part, which would lose the row lookup.
  auto* copiedListing = dynamic_cast<CAT_V_Answer*>(copy.get());
  ASSERT_NE(nullptr, copiedListing);
  char value[16];
  ASSERT_TRUE(copiedListing->GetValue("@IP", value, sizeof(value)));
  EXPECT_STREQ("1.2.3.4", value);
  EXPECT_EQ(TakeBytes(listing.Encode()), TakeBytes(copy->Encode()));
}

}  // namespace
