/*
 * Tests the AT requests and the access code that the unlock request carries. Request objects are
 * encoded and compared byte for byte, and received bytes go through the DecodeAny helper, which
 * runs the request factory and checks that the buffer is left unchanged. The factory chooses the
 * concrete class, so the tests cast the command before they read its fields. The access code is a
 * setting kept outside the requests: a test that changes it puts it back through a guard, because
 * other tests expect the default code.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <typeinfo>

#include "ATAccessCode.h"
#include "ATCommands.h"
#include "CodecTestUtil.h"
#include "VelkorTest.h"

namespace {

using vtest::Printable;
using vtest::TakeBytes;

// Restores the system's access code after a test that changes it.
struct AccessCodeGuard {
  // Create the guard before the first change, since it saves the code in force at that moment. The
  // destructor then restores it even when a fatal assertion leaves the test early.
  AccessCodeGuard() { ATAccessCode_Get(saved, sizeof(saved)); }
  ~AccessCodeGuard() { ATAccessCode_Set(saved); }
  // One byte more than the code, for the terminating NUL.
  char saved[ATAccessCode_Length + 1];
};

using DecodedRequest = vtest::Decoded<CATRequest>;

DecodedRequest DecodeAny(const std::string& aBytes) {
  DecodedRequest lDecoded = vtest::DecodeWith<CATRequest>(aBytes, &CATRequest::DecodeAny);
  // Checked on every decode: the factory offers the same buffer to several readers, so one that
  // altered it would spoil the bytes for the next. The answer reader differs here, as it writes
  // TABs over NUL bytes.
  EXPECT_EQ(aBytes, lDecoded.bufferAfter) << "a request reader changed its buffer";
  return lDecoded;
}

TEST(ATRequests, EncodeEveryRequestAndReadItBack) {
  vtest::NoUnexpectedAssertions guard;
  // A missing number and the number 0 are different requests, "ATI" and "ATI0". Ports and register
  // values are written as given, even when negative or empty.
  struct Row {
    // A function instead of an object, because each row builds a different class and the loop
    // takes ownership of what it returns.
    std::function<CATRequest*()> make;
    std::string bytes;
  } rows[] = {
      {[] { return new CAT_UNLOCK("52814736"); }, "AT@UNLOCK52814736\r\n"},
      {[] { return new CAT_I(); }, "ATI\r\n"},
      {[] { return new CAT_I(13); }, "ATI13\r\n"},
      {[] { return new CAT_I(0); }, "ATI0\r\n"},
      {[] { return new CAT_V(); }, "AT&V\r\n"},
      {[] { return new CAT_W(); }, "AT&W\r\n"},
      {[] { return new CAT_Z(); }, "ATZ\r\n"},
      {[] { return new CAT_Register("@IP", "192.168.001.010"); }, "AT@IP=192.168.001.010\r\n"},
      {[] { return new CAT_Register("S63", ""); }, "ATS63=\r\n"},
      {[] { return new CAT_L(4001); }, "AT@L4001\r\n"},
      {[] { return new CAT_L(-2); }, "AT@L-2\r\n"},
      {[] { return new CAT_E(true); }, "ATE1\r\n"},
      {[] { return new CAT_E(false); }, "ATE0\r\n"},
  };
  for (const Row& row : rows) {
    std::unique_ptr<CATRequest> request(row.make());
    EXPECT_EQ(row.bytes, TakeBytes(request->Encode()));
    DecodedRequest decoded = DecodeAny(row.bytes);
    ASSERT_EQ(DecodeResult_Decoded, decoded.result) << Printable(row.bytes);
    EXPECT_EQ(row.bytes.size(), decoded.consumed) << Printable(row.bytes);
    // typeid reports the class made at run time only when it is given the object; applied to the
    // pointers it would compare their declared types.
    const auto& lExpected = *request;
    const auto& lDecoded = *decoded.command;
    EXPECT_EQ(typeid(lExpected), typeid(lDecoded)) << Printable(row.bytes);
    EXPECT_EQ(row.bytes, TakeBytes(decoded.command->Encode()));
    EXPECT_EQ(std::string(request->GetName()), TakeBytes(request->EncodeName()));
  }
}

TEST(ATRequests, EveryTruncatedRequestWaitsForItsLineEnd) {
  vtest::NoUnexpectedAssertions guard;
  for (const std::string& request :
       {std::string("AT@UNLOCK52814736\r\n"), std::string("ATI13\r\n"), std::string("AT&V\r\n"),
        std::string("AT@IP=192.168.001.010\r\n"), std::string("AT@L4001\r\n"), std::string("ATE1\r\n")}) {
    // Takes every proper prefix, from nothing up to the request without its LF; "ATI13\r\n" gives
    // the lengths 0 to 6. Were "ATI1" decoded early, the number would come out as 1.
    for (size_t length = 0; length < request.size(); ++length) {
      DecodedRequest decoded = DecodeAny(request.substr(0, length));
      EXPECT_EQ(DecodeResult_NeedMore, decoded.result) << Printable(request.substr(0, length));
      EXPECT_EQ(nullptr, decoded.command);
    }
  }
}

TEST(ATRequests, FieldsReadFromTheRequestLine) {
  vtest::NoUnexpectedAssertions guard;
  DecodedRequest info = DecodeAny("ATI13\r\n");
  ASSERT_NE(nullptr, dynamic_cast<CAT_I*>(info.command.get()));
  EXPECT_EQ(13, static_cast<CAT_I*>(info.command.get())->GetNumber());
  info = DecodeAny("ATI\r\n");
  // -1 stands for a request that carried no number.
  EXPECT_EQ(-1, static_cast<CAT_I*>(info.command.get())->GetNumber());

  // A second request follows in the same buffer. The consumed count must stop behind the first
  // line end: 6 characters of "AT@IP=", 15 of address and CR LF make 23.
  DecodedRequest reg = DecodeAny("AT@IP=192.168.001.010\r\nATZ\r\n");
  ASSERT_NE(nullptr, dynamic_cast<CAT_Register*>(reg.command.get()));
  auto* registerRequest = static_cast<CAT_Register*>(reg.command.get());
  EXPECT_STREQ("@IP", registerRequest->GetRegister());
  EXPECT_STREQ("192.168.001.010", registerRequest->GetValue());
  EXPECT_EQ(23u, reg.consumed);

  // Only the first "=" separates; the word stops at the first blank.
  reg = DecodeAny("ATX=a=b c\r\n");
  registerRequest = static_cast<CAT_Register*>(reg.command.get());
  EXPECT_STREQ("X", registerRequest->GetRegister());
  EXPECT_STREQ("a=b", registerRequest->GetValue());

  DecodedRequest port = DecodeAny("AT@L4001\r\n");
  EXPECT_EQ(4001, static_cast<CAT_L*>(port.command.get())->GetPort());
  // The number is read as a truth value: 7 switches the echo on just as 1 does, and 0 switches it
  // off.
  DecodedRequest echo = DecodeAny("ATE7\r\n");
  EXPECT_TRUE(static_cast<CAT_E*>(echo.command.get())->GetEcho());
  echo = DecodeAny("ATE0\r\n");
  EXPECT_FALSE(static_cast<CAT_E*>(echo.command.get())->GetEcho());
}

TEST(ATRequests, FactoryAnswersNotThisOrNeedMore) {
  vtest::NoUnexpectedAssertions guard;
  // Text that can still become a request waits for its line end, even "ATZ\r" with only the LF
  // outstanding, whereas "X" is refused at once because it cannot begin with "AT". With the line
  // end present the decision is final. Upper case is required, and in "AT@IP =1" the blank ends
  // the word before the "=" is reached.
  struct Row {
    std::string bytes;
    DecodeResult result;
  } rows[] = {
      {"", DecodeResult_NeedMore},
      {"A", DecodeResult_NeedMore},
      {"AT", DecodeResult_NeedMore},
      {"ATI", DecodeResult_NeedMore},
      {"ATZ\r", DecodeResult_NeedMore},
      {"AT@UNLOCK5281", DecodeResult_NeedMore},
      {"X", DecodeResult_NotThis},
      {"$P;", DecodeResult_NotThis},
      {"at&v\r\n", DecodeResult_NotThis},
      // Numbers that cannot be read and register texts without "=" are not requests.
      {"ATE\r\n", DecodeResult_NotThis},
      {"ATEx\r\n", DecodeResult_NotThis},
      {"AT@L\r\n", DecodeResult_NotThis},
      {"AT@Lport\r\n", DecodeResult_NotThis},
      {"ATS63\r\n", DecodeResult_NotThis},
      {"AT\r\n", DecodeResult_NotThis},
      {"AT@IP =1\r\n", DecodeResult_NotThis},
      // The register word is at most 40 characters: an "=" beyond them is not seen.
      {"AT" + std::string(40, 'R') + "=1\r\n", DecodeResult_NotThis},
  };
  for (const Row& row : rows) {
    DecodedRequest decoded = DecodeAny(row.bytes);
    EXPECT_EQ(row.result, decoded.result) << Printable(row.bytes);
    EXPECT_EQ(nullptr, decoded.command) << Printable(row.bytes);
    EXPECT_EQ(0u, decoded.consumed) << Printable(row.bytes);
  }
}

TEST(ATRequests, RequestsTakenInTheFactorysOrder) {
  vtest::NoUnexpectedAssertions guard;
  // "ATI" comes before the register reader, which would otherwise take "ATI=5".
  DecodedRequest info = DecodeAny("ATI=5\r\n");
  ASSERT_NE(nullptr, dynamic_cast<CAT_I*>(info.command.get()));
  // "=5" cannot be read as a number, so the request counts as one without a number.
  EXPECT_EQ(-1, static_cast<CAT_I*>(info.command.get())->GetNumber());
  // A register that happens to start like "AT@L" but holds "=" is a register setting.
  DecodedRequest reg = DecodeAny("AT@L=5\r\n");
  ASSERT_NE(nullptr, dynamic_cast<CAT_Register*>(reg.command.get()));
  EXPECT_STREQ("@L", static_cast<CAT_Register*>(reg.command.get())->GetRegister());
}

TEST(ATRequests, OverLongRegisterTextsAreCutAndLogged) {
  vtest::LogCapture log;
  // 20 letters and "=1" stay within the 40 characters of the register word, so the request is
  // decoded and only the stored name is cut to 16.
  DecodedRequest reg = DecodeAny("AT" + std::string(20, 'R') + "=1\r\n");
  ASSERT_EQ(DecodeResult_Decoded, reg.result);
  auto* registerRequest = static_cast<CAT_Register*>(reg.command.get());
  EXPECT_EQ(std::string(16, 'R'), registerRequest->GetRegister());
  EXPECT_STREQ("1", registerRequest->GetValue());
  // "@X=" and 30 letters make 33 characters, again within the word; the cut to 26 happens when the
  // value is stored.
  reg = DecodeAny("AT@X=" + std::string(30, 'v') + "\r\n");
  ASSERT_EQ(DecodeResult_Decoded, reg.result);
  registerRequest = static_cast<CAT_Register*>(reg.command.get());
  EXPECT_STREQ("@X", registerRequest->GetRegister());
  EXPECT_EQ(std::string(26, 'v'), registerRequest->GetValue());
  EXPECT_TRUE(log.HasAssertion("strlen(aiszRegister) < sizeof(ciszRegister)"));
  EXPECT_TRUE(log.HasAssertion("strlen(aiszValue) < sizeof(ciszValue)"));
}

TEST(ATAccessCode, DefaultSettingIsSentWithTheUnlockRequest) {
  vtest::NoUnexpectedAssertions guard;
  char code[ATAccessCode_Length + 1];
  ATAccessCode_Get(code, sizeof(code));
  EXPECT_STREQ("52814736", code);
  // Built without an argument, the request takes the code from the setting.
  CAT_UNLOCK unlock;
  EXPECT_EQ("AT@UNLOCK52814736\r\n", TakeBytes(unlock.Encode()));
  EXPECT_TRUE(unlock.MatchesAccessCode());
  // The masked form keeps the length of the code, eight asterisks for eight digits.
  EXPECT_EQ("AT@UNLOCK********\r\n", unlock.MaskedText());
}

TEST(ATAccessCode, SettingReplacesTheCodeEverywhere) {
  AccessCodeGuard restore;
  vtest::LogCapture log;
  EXPECT_EQ(VELKORERR_Success, ATAccessCode_Set("11223344"));
  // Created after the change, so the default request has to carry the new code.
  EXPECT_EQ("AT@UNLOCK11223344\r\n", TakeBytes(CAT_UNLOCK().Encode()));
  EXPECT_TRUE(CAT_UNLOCK("11223344").MatchesAccessCode());
  EXPECT_FALSE(CAT_UNLOCK("52814736").MatchesAccessCode());
  // A code of another length is refused and the setting stays; the refused text is not logged.
  EXPECT_EQ(VELKORERR_Failure, ATAccessCode_Set("123456789"));
  EXPECT_EQ(VELKORERR_Failure, ATAccessCode_Set("1234567"));
  EXPECT_EQ(VELKORERR_Failure, ATAccessCode_Set(nullptr));
  EXPECT_TRUE(CAT_UNLOCK("11223344").MatchesAccessCode());
  // The accepted code must stay out of the log as well as the refused one.
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(std::string::npos, line.find("123456789")) << line;
    EXPECT_EQ(std::string::npos, line.find("11223344")) << line;
  }
}

TEST(ATAccessCode, ReceivedCodeIsComparedByItsExactLength) {
  vtest::NoUnexpectedAssertions guard;
  // The row with the NUL gives its length, 9 + 8 + 1 + 2 = 20 bytes, or the string would end
  // early. A comparison that stopped at the NUL would accept it. The blank before the digits is
  // not trimmed and makes the code wrong as well.
  struct Row {
    std::string bytes;
    bool matches;
  } rows[] = {
      {"AT@UNLOCK52814736\r\n", true},
      {"AT@UNLOCK528147360\r\n", false},  // the right code with one more character
      {"AT@UNLOCK5281473\r\n", false},
      {"AT@UNLOCK\r\n", false},
      {std::string("AT@UNLOCK52814736\0\r\n", 20), false},
      {"AT@UNLOCK52814737\r\n", false},
      {"AT@UNLOCK 52814736\r\n", false},
  };
  for (const Row& row : rows) {
    DecodedRequest decoded = DecodeAny(row.bytes);
    // A wrong code is still a well-formed request: decoding succeeds in every row, and only the
    // comparison tells them apart.
    ASSERT_EQ(DecodeResult_Decoded, decoded.result) << Printable(row.bytes);
    auto* unlock = dynamic_cast<CAT_UNLOCK*>(decoded.command.get());
    ASSERT_NE(nullptr, unlock) << Printable(row.bytes);
    EXPECT_EQ(row.matches, unlock->MatchesAccessCode()) << Printable(row.bytes);
    EXPECT_EQ(row.bytes.size(), decoded.consumed);
  }
}

TEST(ATAddress, FormattedWithThreeDigitsPerByte) {
  struct Row {
    uint8_t bytes[4];
    const char* text;
  } rows[] = {{{192, 168, 1, 10}, "192.168.001.010"},
              {{0, 0, 0, 0}, "000.000.000.000"},
              {{255, 255, 255, 255}, "255.255.255.255"}};
  for (const Row& row : rows) {
    // Four groups of three digits, three dots and the NUL fill the 16 bytes exactly.
    char text[16];
    EXPECT_STREQ(row.text, FormatATIPAddress(row.bytes, text, sizeof(text)));
  }
}

}  // namespace
