/*
 * Checks the time functions of VelkorTime against fixed examples and two outside references:
 * glibc's gmtime_r and timegm, and Python's datetime. Instants supplies the test moments in ms
 * since 1601, and subtracting kMs1601To1970 gives the signed ms since 1970 that the glibc helpers
 * take. Text1970 and Text1601 wrap the formatters, whose results are compared with GlibcText, and
 * the parsers are then fed the same texts to prove the round trip. Later tests cover durations,
 * the clocks, the 32-bit tick and htonll. The tick test moves a process-wide tick and has to put
 * it back before it ends.
 */
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VelkorTest.h"
#include "VelkorTime.h"

namespace {

// The 369 years from 1601 to 1970 hold 89 leap days, so 369 * 365 + 89 = 134774 days of 86400000
// ms.
const uint64_t kMs1601To1970 = 11644473600000ULL;

std::string Text1970(uint64_t ms, bool withMs = false, const char* suffix = "") {
  char out[64];
  TimeInMillisec1970ToHumanYYYYMMDDTHHIISSZ(ms, out, withMs, suffix);
  return out;
}

std::string Text1601(uint64_t ms, bool withMs = false, const char* suffix = "") {
  char out[64];
  TimeInMillisec1601ToHumanYYYYMMDDTHHIISSZ(ms, out, withMs, suffix);
  return out;
}

// The reference text from glibc for a time in ms since 1970 (negative before 1970).
std::string GlibcText(int64_t ms1970, bool withMs) {
  // C++ division truncates toward zero, so an instant before 1970 needs a correction to the second
  // below it. For -1 ms this gives seconds 0 and millis -1, then -1 and 999, which prints
  // 1969-12-31T23:59:59.999.
  int64_t seconds = ms1970 / 1000, millis = ms1970 % 1000;
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  time_t t = static_cast<time_t>(seconds);
  struct tm tmv;
  EXPECT_NE(gmtime_r(&t, &tmv), nullptr);
  char out[64];
  int n = snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday,
                   tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
  if (withMs) snprintf(out + n, sizeof out - n, ".%03d", static_cast<int>(millis));
  return out;
}

// Reads whole seconds only: sscanf stops after the sixth number, so a fraction or a "Z" is ignored
// and the caller adds the milliseconds itself. timegm takes the fields as UTC, which keeps the
// result independent of the machine's time zone.
int64_t GlibcMs(const std::string& text) {
  struct tm tmv = {};
  int y, mo, d, h, mi, s;
  EXPECT_EQ(sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &s), 6);
  tmv.tm_year = y - 1900;
  tmv.tm_mon = mo - 1;
  tmv.tm_mday = d;
  tmv.tm_hour = h;
  tmv.tm_min = mi;
  tmv.tm_sec = s;
  return static_cast<int64_t>(timegm(&tmv)) * 1000;
}

// Random instants from 1601-01-01 to 2200-12-31, as ms since 1601, with the calendar's edges added.
std::vector<uint64_t> Instants(size_t count) {
  // The fixed seed gives the same instants on each run, so a failure can be repeated.
  std::mt19937_64 rng(20240517);
  const uint64_t lEnd1601 = kMs1601To1970 + 7289654400000ULL;  // 2201-01-01
  std::uniform_int_distribution<uint64_t> pick(0, lEnd1601 - 1);
  // The edges are the first instant of 1601, both sides of 1970, the last ms of 2200, 2000-02-29
  // (a century year with a leap day) and 2100-03-01 (the day after 28 February in one without).
  std::vector<uint64_t> lAll = {0, kMs1601To1970 - 1, kMs1601To1970, lEnd1601 - 1,
                                kMs1601To1970 + 951782400000ULL, kMs1601To1970 + 4107542400000ULL};
  // 28 Feb / 29 Feb / 1 Mar around every century year and 2000.
  for (int year : {1700, 1800, 1900, 2000, 2100, 2200}) {
    struct tm tmv = {};
    tmv.tm_year = year - 1900;
    tmv.tm_mon = 1;
    tmv.tm_mday = 28;
    int64_t ms = static_cast<int64_t>(timegm(&tmv)) * 1000;
    // The offsets are the first and last ms of 28 February and of the day after it. That next day
    // is 29 February in 2000 but 1 March in the other five years. timegm is negative for the years
    // before 1970, so the sum stays signed until the 1601 offset has made it positive.
    for (int64_t delta : {int64_t(0), int64_t(86399999), int64_t(86400000), int64_t(2 * 86400000 - 1)})
      lAll.push_back(static_cast<uint64_t>(ms + delta + static_cast<int64_t>(kMs1601To1970)));
  }
  while (lAll.size() < count) lAll.push_back(pick(rng));
  return lAll;
}

TEST(Time, PartDatesAsText) {
  EXPECT_EQ(Text1970(0), "1970-01-01T00:00:00");
  EXPECT_EQ(Text1970(0, true, "Z"), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(Text1970(951782400000ULL), "2000-02-29T00:00:00");
  EXPECT_EQ(Text1970(4107542400000ULL), "2100-03-01T00:00:00");
  // The added 1234 ms must carry into the seconds: 16:00:00 becomes 16:00:01.234.
  EXPECT_EQ(Text1970(1651420800000ULL + 1234, true, "Z"), "2022-05-01T16:00:01.234Z");
  EXPECT_EQ(Text1601(0), "1601-01-01T00:00:00");
  EXPECT_EQ(Text1601(kMs1601To1970, false, "Z"), "1970-01-01T00:00:00Z");
}

TEST(Time, TextAgreesWithGlibcFrom1601To2200) {
  vtest::NoUnexpectedAssertions guard;
  for (uint64_t ms1601 : Instants(20000)) {
    const int64_t ms1970 = static_cast<int64_t>(ms1601) - static_cast<int64_t>(kMs1601To1970);
    // The parity of the instant chooses the form, so both the text with milliseconds and the one
    // without are exercised over the whole range.
    const bool withMs = ms1601 % 2 == 0;
    ASSERT_EQ(Text1601(ms1601, withMs, "Z"), GlibcText(ms1970, withMs) + "Z") << ms1601;
    // The 1970 form takes an unsigned count, so instants before 1970 are compared in the 1601 form
    // alone.
    if (ms1970 >= 0) {
      ASSERT_EQ(Text1970(static_cast<uint64_t>(ms1970), withMs), GlibcText(ms1970, withMs)) << ms1970;
    }
  }
}

TEST(Time, ParseAgreesWithGlibcAndRoundTrips) {
  vtest::NoUnexpectedAssertions guard;
  for (uint64_t ms1601 : Instants(20000)) {
    const int64_t ms1970 = static_cast<int64_t>(ms1601) - static_cast<int64_t>(kMs1601To1970);
    const std::string text = GlibcText(ms1970, true);
    // Adding 1000 before the second remainder makes the milliseconds non-negative. For -1 ms,
    // GlibcMs gives -1000 and this term gives 999, which sum to -1 again.
    const int64_t expected = GlibcMs(text) + (ms1970 % 1000 + 1000) % 1000;
    // The two glibc helpers must first agree with each other; otherwise a mismatch further down
    // would say nothing about the parser.
    ASSERT_EQ(expected, ms1970);
    // No instant in the range gives -7 here, so a parser that succeeds without writing its output
    // is caught.
    int64_t out = -7;
    // This text ends in "Z" and the one for the 1970 form below does not, so the loop covers both
    // endings.
    ASSERT_EQ(HumanTimeYYYYMMDDTHHIISSZToTimeInMillisec1601((text + "Z").c_str(), &out), VELKORERR_Success) << text;
    ASSERT_EQ(out, static_cast<int64_t>(ms1601)) << text;
    if (ms1970 >= 0) {
      ASSERT_EQ(HumanTimeYYYYMMDDTHHIISSZToTimeInMillisec1970(text.c_str(), &out), VELKORERR_Success) << text;
      ASSERT_EQ(out, ms1970) << text;
    }
    // The date alone: midnight of that day, result 2.
    const std::string date = text.substr(0, 10);
    ASSERT_EQ(HumanTimeYYYYMMDDTHHIISSZToTimeInMillisec1601(date.c_str(), &out), VELKORERR_Timeout) << date;
    // Both epochs start at midnight and each day counts 86400000 ms, so dropping the remainder
    // gives the start of the day.
    ASSERT_EQ(out, static_cast<int64_t>(ms1601 - ms1601 % 86400000ULL)) << date;
  }
}

// A second reference that adds a timedelta to 1601-01-01 instead of using glibc's calendar
// conversion. The instants go through a file, and the answers come back one per line in the same
// order.
TEST(Time, AgreesWithPythonDatetime) {
  std::ostringstream input;
  std::vector<uint64_t> lTimes;
  for (uint64_t ms : Instants(300)) {
    lTimes.push_back(ms);
    input << ms << " ";
  }
  vtest::TempDir dir;
  vtest::WriteFile(dir.File("in.txt"), input.str());
  int status = -1;
  const std::string out = vtest::RunCommand(
      "python3 -c 'import sys, datetime\n"
      "base = datetime.datetime(1601, 1, 1)\n"
      "for v in open(sys.argv[1]).read().split():\n"
      "    t = base + datetime.timedelta(milliseconds=int(v))\n"
      "    print(t.strftime(\"%Y-%m-%dT%H:%M:%S\") + \".%03d\" % (t.microsecond // 1000))\n' " +
          dir.File("in.txt"),
      &status);
  ASSERT_EQ(status, 0);
  std::istringstream lines(out);
  std::string line;
  size_t i = 0;
  while (std::getline(lines, line)) {
    // Stops before an extra output line could index past lTimes; the count after the loop catches
    // missing lines.
    ASSERT_LT(i, lTimes.size());
    EXPECT_EQ(Text1601(lTimes[i], true), line);
    ++i;
  }
  EXPECT_EQ(i, lTimes.size());
}

TEST(Time, PartParseExamples) {
  vtest::NoUnexpectedAssertions guard;
  int64_t out = 0;
  EXPECT_EQ(HumanTimeYYYYMMDDTHHIISSZToTimeInMillisec1970("2022-05-01T16:00:00.000", &out), VELKORERR_Success);
  EXPECT_EQ(out, 1651420800000LL);
  EXPECT_EQ(HumanTimeYYYYMMDDTHHIISSZToTimeInMillisec1970("2022-05-01", &out), VELKORERR_Timeout);
  // A date alone counts from midnight, 16 hours or 57600000 ms before the value above.
  EXPECT_EQ(out, 1651363200000LL);
  EXPECT_EQ(HumanTimeYYYYMMDDTHHIISSZToTimeInMillisec1970("2022-05-01T16:00:00.250Z", &out), VELKORERR_Success);
  EXPECT_EQ(out, 1651420800250LL);
  EXPECT_EQ(HumanTimeYYYYMMDDTHHIISSZToTimeInMillisec1601("1970-01-01T00:00:00Z", &out), VELKORERR_Success);
  EXPECT_EQ(out, static_cast<int64_t>(kMs1601To1970));
}

TEST(Time, MalformedAndOutOfCalendarTextsGiveOneAndZero) {
  vtest::NoUnexpectedAssertions guard;
  struct Case {
    const char* text;
    bool in1970;
  } cases[] = {
      {"", true},
      {"garbage", true},
      {"2022-05", true},
      {"2022-05-01T16", true},
      {"2022-05-01T16:00", true},
      {"1969-12-31T23:59:59", true},   // before the reference year
      {"1600-12-31T23:59:59", false},
      {"2022-13-01T00:00:00", true},   // month outside 1..12
      {"2022-00-01", false},
      {"-001-01-01T00:00:00", false},  // "%u" takes a sign: the year would be enormous
  };
  for (const Case& c : cases) {
    // Starting at 99 shows that a failing parse writes 0 and does not merely leave the output
    // alone.
    int64_t out = 99;
    VELKORERR r = c.in1970 ? HumanTimeYYYYMMDDTHHIISSZToTimeInMillisec1970(c.text, &out)
                           : HumanTimeYYYYMMDDTHHIISSZToTimeInMillisec1601(c.text, &out);
    EXPECT_EQ(r, VELKORERR_Failure) << c.text;
    EXPECT_EQ(out, 0) << c.text;
  }
  // The same instant before 1970 is fine in the 1601 form.
  int64_t out = 0;
  EXPECT_EQ(HumanTimeYYYYMMDDTHHIISSZToTimeInMillisec1601("1969-12-31T23:59:59", &out), VELKORERR_Success);
  EXPECT_EQ(out, static_cast<int64_t>(kMs1601To1970) - 1000);
}

TEST(Time, BadMillisecondsLogTheAssertionAndCountZero) {
  vtest::LogCapture log;
  int64_t out = 0;
  // An unreadable fraction does not fail the parse: the seconds are kept, the milliseconds count
  // as 0, and the log holds the failed check.
  EXPECT_EQ(HumanTimeYYYYMMDDTHHIISSZToTimeInMillisec1970("2022-05-01T16:00:00.xyz", &out), VELKORERR_Success);
  EXPECT_EQ(out, 1651420800000LL);
  EXPECT_TRUE(log.HasAssertion("r2==1"));
  // A short text is never read past its end when looking for the point.
  log.Clear();
  EXPECT_EQ(HumanTimeYYYYMMDDTHHIISSZToTimeInMillisec1970("2022-5-1T1:2:3", &out), VELKORERR_Success);
  // One-digit fields are accepted: 01:02:03 is 3723000 ms after the midnight value 1651363200000.
  EXPECT_EQ(out, 1651366923000LL);
  EXPECT_TRUE(log.Assertions().empty());
}

TEST(Time, TimesPastYear9999KeepTheTextWidth) {
  EXPECT_EQ(Text1970(UINT64_MAX, true, "Z"), "9999-12-31T23:59:59.999Z");
  // -1000 turned unsigned is close to 2^64, so it counts as a time far past year 9999 and not as
  // one second before 1970.
  EXPECT_EQ(Text1970(static_cast<uint64_t>(int64_t(-1000))), "9999-12-31T23:59:59");
  EXPECT_EQ(Text1601(UINT64_MAX), "9999-12-31T23:59:59");
  int64_t last = 0;
  ASSERT_EQ(HumanTimeYYYYMMDDTHHIISSZToTimeInMillisec1970("9999-12-31T23:59:59.999", &last), VELKORERR_Success);
  EXPECT_EQ(Text1970(static_cast<uint64_t>(last), true), "9999-12-31T23:59:59.999");
  // One ms past the last four-digit year repeats the final text, so the year never grows to five
  // digits.
  EXPECT_EQ(Text1970(static_cast<uint64_t>(last) + 1, true), "9999-12-31T23:59:59.999");
}

// Hundredths are cut, not rounded, so 59999 ms stays 0:59,99. Hours appear only when there are
// some, and they keep counting past 24 instead of turning into days. A negative duration is its
// positive text with "-" in front.
TEST(Time, DurationTexts) {
  struct Case {
    int64_t ms;
    const char* text;
  } cases[] = {
      {3723456, "1:02:03,45"}, {63009, "1:03,00"},       {-1500, "-0:01,50"},       {3600000, "1:00:00,00"},
      {59999, "0:59,99"},      {0, "0:00,00"},           {9, "0:00,00"},            {-3723456, "-1:02:03,45"},
      {86400000, "24:00:00,00"}, {360000000000LL, "100000:00:00,00"},
  };
  for (const Case& c : cases) {
    char out[32];
    MSToHumanDuration(c.ms, out);
    EXPECT_STREQ(out, c.text) << c.ms;
  }
  char out[32];
  // The magnitude of INT64_MIN does not fit in int64_t, so plain negation would overflow. It is
  // one ms more than INT64_MAX, and since 808 and 807 ms both cut to 80 hundredths, the two texts
  // differ only by the sign.
  MSToHumanDuration(INT64_MIN, out);
  EXPECT_STREQ(out, "-2562047788015:12:55,80");
  MSToHumanDuration(INT64_MAX, out);
  EXPECT_STREQ(out, "2562047788015:12:55,80");
}

// The digits after the comma are a number of hundredths, not a decimal fraction: "1,5" is 1 s and
// 5 hundredths, 1050 ms, while "1,50" is 1500 ms. Text without a number gives 0.
TEST(Time, DurationParsing) {
  struct Case {
    const char* text;
    int64_t ms;
  } cases[] = {
      {"-1:00,50", -60500}, {"1,5", 1050},          {"1,50", 1500},        {"1:02:03,45", 3723450},
      {"1:03,00", 63000},   {"0:59,99", 59990},     {"-0:01,50", -1500},   {"12", 12000},
      {"", 0},              {"abc", 0},             {"2:03", 2000},  // no form takes two fields: the last reads seconds
  };
  for (const Case& c : cases) {
    int64_t out = -1;
    HumanDurationToMS(c.text, &out);
    EXPECT_EQ(out, c.ms) << c.text;
  }
}

TEST(Time, DurationRoundTripsToTheHundredth) {
  std::mt19937_64 rng(3);
  std::uniform_int_distribution<int64_t> pick(-400000000000LL, 400000000000LL);
  for (int i = 0; i < 20000; i++) {
    // The first 100 values step from -50000 to 48703 and so cross zero. At i = 50 the value is
    // -150, where the sign has to survive although minutes and seconds are both 0.
    const int64_t ms = i < 100 ? i * 997 - 50000 : pick(rng);
    char text[32];
    MSToHumanDuration(ms, text);
    int64_t back = 0;
    HumanDurationToMS(text, &back);
    // The remainder has the sign of ms, so this cuts toward zero as the text does: -1234 becomes
    // -1230.
    ASSERT_EQ(back, ms - ms % 10) << text;
  }
}

TEST(Time, ClocksAgreeWithTheSystem) {
  const uint64_t before = static_cast<uint64_t>(time(nullptr)) * 1000;
  const uint64_t a1970 = GetTimeInMillisec1970();
  const uint64_t a1601 = GetTimeInMillisec1601();
  const uint64_t b1970 = GetTimeInMillisec1970();
  // time() drops the fraction of the second, so the upper bound needs a full second more.
  const uint64_t after = static_cast<uint64_t>(time(nullptr)) * 1000 + 1000;
  EXPECT_LE(before, a1970);
  EXPECT_LE(b1970, after);
  // The 1601 reading was taken between two 1970 readings and must lie between them once shifted.
  // This holds as long as the system clock is not set back during the test.
  EXPECT_LE(a1970 + kMs1601To1970, a1601);
  EXPECT_LE(a1601, b1970 + kMs1601To1970);
}

TEST(Time, TickCountsMillisecondsAcrossTheWrap) {
  const uint32_t t0 = GetTickMS();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const uint32_t t1 = GetTickMS();
  // Unsigned subtraction works modulo 2^32, so elapsed time comes out right even when the counter
  // has wrapped. The bound of 45 leaves some slack below the 50 ms slept.
  EXPECT_GE(static_cast<uint32_t>(t1 - t0), 45u);
  EXPECT_LT(static_cast<uint32_t>(t1 - t0), 60000u);

  // Puts the tick 21 ms before it returns to 0. After 60 ms it reads about 39, and 39 - (2^32 -
  // 21) is 60 modulo 2^32.
  VelkorTime_TestSetTick(0xFFFFFFFFu - 20);
  const uint32_t beforeWrap = GetTickMS();
  EXPECT_GE(beforeWrap, 0xFFFFFFFFu - 40);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  const uint32_t afterWrap = GetTickMS();
  EXPECT_LT(afterWrap, 60000u);  // wrapped
  EXPECT_GE(static_cast<uint32_t>(afterWrap - beforeWrap), 55u);
  EXPECT_LT(static_cast<uint32_t>(afterWrap - beforeWrap), 60000u);

  // Undoes the shifted tick for whatever runs later in this process; the small distance from t1
  // shows that the normal count is back.
  VelkorTime_TestResetTick();
  const uint32_t reset = GetTickMS();
  EXPECT_LT(static_cast<uint32_t>(reset - t1), 60000u);
}

TEST(Time, HtonllPutsTheMostSignificantByteFirst) {
  const uint64_t value = 0x0102030405060708ULL;
  const uint64_t net = htonll(value);
  uint8_t bytes[8];
  // Copying the bytes out shows their order in memory whatever the host's own byte order is.
  memcpy(bytes, &net, 8);
  for (int i = 0; i < 8; i++) EXPECT_EQ(bytes[i], i + 1);
  EXPECT_EQ(htonll(htonll(0xF0E1D2C3B4A59687ULL)), 0xF0E1D2C3B4A59687ULL);
}

}  // namespace
