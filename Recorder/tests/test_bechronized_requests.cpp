// The AT request queue of a BeChronized driver without any link: names matched exactly, waits that
// end when the request cannot be executed, and the expert codes answered without the decoder.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "RecorderAddress.h"
#include "RecorderTestSupport.h"
#include "VelkorTest.h"

namespace {

// A name ending in '=' or ':' is a prefix, and what follows it is the argument:
// "SetDecoderTCPPort:4001" gives "4001". A name without such an ending must equal the whole text,
// so a suffix or a trailing space is refused. A command name carried as an argument, as in
// "SendCustomATCmd=DetectDecoderParams", must not match as that command itself.
TEST(BeChronizedRequests, RequestNamesMatchExactly) {
  struct Case {
    const char* mText;
    const char* mName;
    bool mMatches;
    const char* mArgument;
  } cases[] = {
      {"DetectDecoderParams", "DetectDecoderParams", true, nullptr},
      {"DetectDecoderParams_Simple", "DetectDecoderParams", false, nullptr},
      {"SendCustomATCmd=DetectDecoderParams", "DetectDecoderParams", false, nullptr},
      {"SendCustomATCmd=DetectDecoderParams", "SendCustomATCmd=", true, "DetectDecoderParams"},
      {"SendCustomATCmd=AT@IP=1", "SendCustomATCmd=", true, "AT@IP=1"},
      {"XSendCustomATCmd=ATI", "SendCustomATCmd=", false, nullptr},
      {"SetDecoderTCPPort:4001", "SetDecoderTCPPort:", true, "4001"},
      {"ResetDecoder ", "ResetDecoder", false, nullptr},
  };
  for (const Case& c : cases) {
    // Reset for each case, so a pointer left by an earlier match cannot pass for this one's
    // argument.
    const char* lArgument = nullptr;
    EXPECT_EQ(CDecoderBECHRONIZED::RequestIs(c.mText, c.mName, &lArgument), c.mMatches) << c.mText;
    if (c.mArgument) {
      ASSERT_NE(lArgument, nullptr);
      EXPECT_STREQ(lArgument, c.mArgument);
    }
  }
}

// Exactly four groups of one to three digits, each at most 255, with nothing before or after them.
TEST(BeChronizedRequests, DottedAddressesAreCheckedWhole) {
  struct Case {
    const char* mText;
    bool mValid;
  } cases[] = {{"192.168.1.5", true},  {"0.0.0.0", true},        {"255.255.255.255", true}, {"192.168.1", false},
               {"192.168.1.256", false}, {"192.168.1.5x", false}, {" 192.168.1.5", false},  {"1.2.3.4.5", false},
               {"", false},            {"1..2.3", false},        {"0001.2.3.4", false}};
  for (const Case& c : cases) {
    uint8_t lBytes[4] = {9, 9, 9, 9};
    EXPECT_EQ(ParseDottedIPv4(c.mText, lBytes), c.mValid) << c.mText;
    if (!c.mValid) {
      EXPECT_EQ(lBytes[0], 9) << c.mText;
    }
  }
  uint8_t lBytes[4];
  // Leading zeros do not mean octal: "010" is 10, not 8.
  ASSERT_TRUE(ParseDottedIPv4("192.168.001.010", lBytes));
  EXPECT_EQ(lBytes[2], 1);
  EXPECT_EQ(lBytes[3], 10);
}

TEST(BeChronizedDetection, SubnetWarningSuggestsAnAddressInTheDecodersNetwork) {
  struct Case {
    uint8_t mDecoder[4], mPC[4], mMask[4];
    const char* mSuggestion;  // null: no warning
  } cases[] = {
      {{192, 168, 1, 10}, {192, 168, 0, 5}, {255, 255, 255, 0}, "192.168.1.1"},
      {{192, 168, 0, 10}, {10, 0, 0, 5}, {255, 0, 0, 0}, "192.1.1.1"},
      {{192, 168, 0, 10}, {192, 168, 0, 5}, {255, 255, 255, 0}, nullptr},
      {{10, 1, 2, 3}, {10, 200, 0, 1}, {255, 0, 0, 0}, nullptr},
  };
  for (const Case& c : cases) {
    std::string lWarning = CDecoderBECHRONIZED::SubnetWarning(c.mDecoder, c.mPC, c.mMask);
    if (!c.mSuggestion) {
      EXPECT_EQ(lWarning, "");
      continue;
    }
    EXPECT_EQ(lWarning,
              std::string("\n\nATTENTION. L'adresse IP du decodeur n'appartient pas au meme sous-reseau que votre PC."
                          "\nPour dialoguer correctement avec le decodeur, merci de regler l'adresse reseau de votre "
                          "PC sur ") +
                  c.mSuggestion + " (par exemple).");
  }
}

// A caller that waited instead would wait the whole PostUDPRequestMaxWaitMS (60 s).
TEST(BeChronizedRequestsWait, RequestThatCannotBeQueuedIsAnsweredAtOnce) {
  rtest::TestBeChronized lDriver(nullptr);
  // Nothing steps this driver, so the fifteen requests stay and fill the queue; the expert command
  // would be the sixteenth.
  for (int i = 0; i < 15; i++) ASSERT_EQ(lDriver.QueueUDPRequest("ResetDecoder"), VELKORERR_Success);
  char* lAnswer = nullptr;
  // The 20 s limit is well under the full wait, so a caller that sat it out would fail here.
  EXPECT_TRUE(vtest::EndsWithin([&] { lDriver.SendExpertCommand(1, "ATI", &lAnswer); }, 20000));
  EXPECT_EQ(lDriver.mQueuedRequests, 15);
  // A refused request still yields an allocated text, which the caller must free.
  ASSERT_NE(lAnswer, nullptr);
  EXPECT_STREQ(lAnswer, CDecoderBECHRONIZED::kNoAnswerCustomAT);
  free(lAnswer);
  // The shared result must not stay marked busy after a request that was never queued.
  EXPECT_FALSE(lDriver.CustomResult()->mbBusy);
}

TEST(BeChronizedRequestsWait, WaitEndsWhenTheDriverIsLetGoOf) {
  rtest::TestBeChronized lDriver(nullptr);
  char* lAnswer = nullptr;
  std::atomic<bool> lEnded{false};
  // The thread writes to locals of this test by reference, so it has to be joined before they are
  // read or go out of scope.
  std::thread lWeb([&] {
    lDriver.SendExpertCommand(6, "", &lAnswer);
    lEnded = true;
  });
  // Queued, so the caller waits for a step that never comes.
  EXPECT_TRUE(vtest::WaitUntil([&] { return lDriver.mQueuedRequests == 1; }, 20000));
  // Detaching is the only thing that can end the wait in time, since no step ever takes the
  // request from the queue.
  lDriver.MarkDetached();
  EXPECT_TRUE(vtest::WaitUntil([&] { return lEnded.load(); }, 20000));
  lWeb.join();
  ASSERT_NE(lAnswer, nullptr);
  EXPECT_STREQ(lAnswer, CDecoderBECHRONIZED::kNoAnswerReset);
  free(lAnswer);
  // Nothing is queued on a detached driver.
  lAnswer = nullptr;
  EXPECT_TRUE(vtest::EndsWithin([&] { lDriver.SendExpertCommand(1, "ATI", &lAnswer); }, 20000));
  // The one request is still the code 6 command from before; "ATI" was not added to it.
  EXPECT_EQ(lDriver.mQueuedRequests, 1);
  EXPECT_STREQ(lAnswer, CDecoderBECHRONIZED::kNoAnswerCustomAT);
  free(lAnswer);
}

// These codes need no step of the driver: the call returns on this same thread with its text
// already set. Codes 2 and 42 both get the unsupported text, so a low number is no sign of a known
// code.
TEST(BeChronizedRequestsWait, ExpertCodesAnsweredWithoutTheDecoder) {
  rtest::TestBeChronized lDriver(nullptr);
  struct Case {
    int mCode;
    const char* mAnswer;
  } cases[] = {{3, ""}, {4, "0||"}, {2, "Unsupported expert custom command type"},
               {42, "Unsupported expert custom command type"}};
  for (const Case& c : cases) {
    char* lAnswer = nullptr;
    lDriver.SendExpertCommand(c.mCode, "", &lAnswer);
    ASSERT_NE(lAnswer, nullptr) << c.mCode;
    EXPECT_STREQ(lAnswer, c.mAnswer) << c.mCode;
    free(lAnswer);
  }
  // Code 0 queues the text as it is; code 3 has queued a detection.
  lDriver.SendExpertCommand(0, "$LM", nullptr);
  // Only acceptance is checked: the few requests queued so far are far below the fifteen that fill
  // the queue.
  EXPECT_EQ(lDriver.QueueUDPRequest("x"), VELKORERR_Success);
}

}  // namespace
