/*
 * Converts between millisecond counts and texts, and reads the system clocks. Timestamps go
 * through MsToText and TextToMs, which serve the 1970 and the 1601 count alike: the exported
 * functions differ only in the reference date they pass, and both directions rest on the same day
 * arithmetic. Durations have their own pair, which works on plain numbers without a calendar. The
 * tick is a clock reading plus an offset shared between threads, and that offset is the sole state
 * kept here.
 */
#include "VelkorTime.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

const uint64_t kMsPerDay = 86400000ULL;
// 369 years of 365 days plus 89 leap days are 134774 days, times 86400000 ms.
const uint64_t kMs1601To1970 = 11644473600000ULL;
const unsigned kLastYear = 9999;

struct TimeRef {
  unsigned curYear;
  unsigned curMonth;
  unsigned curDay;
};
const TimeRef kRef1970 = {1970, 1, 1};
const TimeRef kRef1601 = {1601, 1, 1};

// Added to the clock modulo 2^32, so 0 leaves the tick as the clock gives it.
std::atomic<uint32_t> gTickOffset{0};

bool IsLeapYear(unsigned aiYear) { return (aiYear % 4 == 0 && aiYear % 100 != 0) || aiYear % 400 == 0; }

unsigned DaysInYear(unsigned aiYear) { return IsLeapYear(aiYear) ? 366 : 365; }

// aiMonth must be 1..12, as it indexes the table directly; callers check or count it before.
unsigned DaysInMonth(unsigned aiYear, unsigned aiMonth) {
  static const unsigned kLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (aiMonth == 2 && IsLeapYear(aiYear)) return 29;
  return kLengths[aiMonth - 1];
}

// Days from 1 January of year 1 to 1 January of aiYear (aiYear >= 1).
uint64_t DaysBeforeYear(unsigned aiYear) {
  // For 1970 lPast is 1969: 718685 + 492 - 19 + 4 = 719162 days. For 1601 the sum is 584388, and
  // the difference is the 134774 days between the two references.
  const uint64_t lPast = aiYear - 1;
  return lPast * 365 + lPast / 4 - lPast / 100 + lPast / 400;
}

// Days from the reference date to 1 January of aiYear (aiYear >= reference year).
uint64_t DaysToYear(const TimeRef& aiTimeRef, unsigned aiYear) {
  return DaysBeforeYear(aiYear) - DaysBeforeYear(aiTimeRef.curYear);
}

void MsToText(const TimeRef& aiTimeRef, uint64_t aiMs, char* aiszOut, bool aibWithMs, const char* aiszSuffix) {
  // The days left over at the end are added to curDay, which gives a right date only when the
  // reference is the first of a month.
  VELKOR_ASSERT_TEXT(aiTimeRef.curDay == 1, "aiTimeRef.curDay==1");
  // Beyond year 9999 the year would no longer take four digits: keep the text's width.
  const uint64_t lMaxMs = DaysToYear(aiTimeRef, kLastYear + 1) * kMsPerDay - 1;
  if (aiMs > lMaxMs) aiMs = lMaxMs;

  uint64_t lDays = aiMs / kMsPerDay;
  const uint64_t lRest = aiMs % kMsPerDay;
  // Whole years, then whole months: the same date as a day-by-day walk, in a few thousand steps.
  unsigned lYear = aiTimeRef.curYear;
  unsigned lMonth = aiTimeRef.curMonth;
  // Whole years can be taken off only from a 1 January, which both reference dates are.
  while (lMonth == 1 && lDays >= DaysInYear(lYear)) {
    lDays -= DaysInYear(lYear);
    lYear++;
  }
  // With 59 days left in 1970, January takes 31 and February 28, so 0 remain and the date is 1
  // March.
  while (lDays >= DaysInMonth(lYear, lMonth)) {
    lDays -= DaysInMonth(lYear, lMonth);
    if (++lMonth > 12) {
      lMonth = 1;
      lYear++;
    }
  }
  const unsigned lDay = aiTimeRef.curDay + static_cast<unsigned>(lDays);

  int lLen = sprintf(aiszOut, "%04u-%02u-%02uT%02u:%02u:%02u", lYear, lMonth, lDay,
                     static_cast<unsigned>(lRest / 3600000), static_cast<unsigned>(lRest / 60000 % 60),
                     static_cast<unsigned>(lRest / 1000 % 60));
  // A day is a whole number of seconds, so aiMs and lRest have the same milliseconds.
  if (aibWithMs) lLen += sprintf(aiszOut + lLen, ".%03u", static_cast<unsigned>(aiMs % 1000));
  strcpy(aiszOut + lLen, aiszSuffix ? aiszSuffix : "");
}

// The number of fields sscanf could read decides the case: 6 is a full timestamp, 3 a date alone,
// and anything between, such as "2024-05-06T07" with 4, is a failure.
VELKORERR TextToMs(const TimeRef& aiTimeRef, const char* aiszText, int64_t* aiOut) {
  VELKOR_ASSERT_TEXT(aiTimeRef.curDay == 1, "aiTimeRef.curDay==1");
  unsigned lYear = 0, lMonth = 0, lDay = 0, lHours = 0, lMinutes = 0, lSeconds = 0, lMillis = 0;
  VELKORERR lResult;
  const int r = sscanf(aiszText, "%04u-%02u-%02uT%02u:%02u:%02u", &lYear, &lMonth, &lDay, &lHours, &lMinutes,
                       &lSeconds);
  if (r == 6) {
    lResult = VELKORERR_Success;
    // The fraction is looked for right behind the 19 fixed characters; strnlen makes sure that
    // index 19 exists before it is read.
    if (strnlen(aiszText, 20) == 20 && aiszText[19] == '.') {
      const int r2 = sscanf(aiszText + 20, "%03u", &lMillis);
      VELKOR_ASSERT_TEXT(r2 == 1, "r2==1");
      if (r2 != 1) lMillis = 0;
    }
  } else if (r == 3) {
    lResult = VELKORERR_Timeout;
    lHours = lMinutes = lSeconds = 0;
  } else {
    *aiOut = 0;
    return VELKORERR_Failure;
  }
  // The month walk from the reference date ends only for dates after it and real months.
  if (lYear < aiTimeRef.curYear || lYear > kLastYear || lMonth < 1 || lMonth > 12) {
    *aiOut = 0;
    return VELKORERR_Failure;
  }
  int64_t lDays = static_cast<int64_t>(DaysToYear(aiTimeRef, lYear));
  // For 1970-03-01 the months add 31 + 28 and the day adds 0: 59 days, or 5097600000 ms.
  for (unsigned m = 1; m < lMonth; m++) lDays += DaysInMonth(lYear, m);
  lDays += static_cast<int64_t>(lDay) - 1;
  *aiOut = (((lDays * 24 + lHours) * 60 + lMinutes) * 60 + lSeconds) * 1000 + lMillis;
  return lResult;
}

uint32_t RawTickMS() {
  struct timespec lNow;
  clock_gettime(CLOCK_MONOTONIC, &lNow);
  return static_cast<uint32_t>(static_cast<uint64_t>(lNow.tv_sec) * 1000u + static_cast<uint64_t>(lNow.tv_nsec) / 1000000u);
}

}  // namespace

extern "C" {

uint64_t GetTimeInMillisec1970() {
  struct timespec lNow;
  clock_gettime(CLOCK_REALTIME, &lNow);
  return static_cast<uint64_t>(lNow.tv_sec) * 1000u + static_cast<uint64_t>(lNow.tv_nsec) / 1000000u;
}

uint64_t GetTimeInMillisec1601() { return GetTimeInMillisec1970() + kMs1601To1970; }

// Relaxed order is enough, as the offset publishes no other data. The sum wraps like the clock
// reading itself.
uint32_t GetTickMS() { return RawTickMS() + gTickOffset.load(std::memory_order_relaxed); }

// The difference wraps too: for aiTick 0xFFFFFF00 at a reading of 0x100 the offset is 0xFFFFFE00,
// and their sum is aiTick again.
void VelkorTime_TestSetTick(uint32_t aiTick) { gTickOffset.store(aiTick - RawTickMS()); }

void VelkorTime_TestResetTick() { gTickOffset.store(0); }

// 3723450 ms is 3723 s and 45 hundredths, "1:02:03,45". INT64_MIN gives 13 digits of hours, so
// sign, hours, ":mm:ss,hh" and the NUL fill 24 bytes.
void MSToHumanDuration(int64_t aiMs, char* aiszOut) {
  const char* lSign = "";
  // Unsigned magnitude: also right for INT64_MIN.
  uint64_t lMs = static_cast<uint64_t>(aiMs);
  if (aiMs < 0) {
    lSign = "-";
    lMs = 0 - lMs;
  }
  const uint64_t lSeconds = lMs / 1000;
  const unsigned lHundredths = static_cast<unsigned>((lMs - lSeconds * 1000) / 10);
  const uint64_t lMinutes = lSeconds / 60;
  const unsigned long long lHours = lMinutes / 60;
  if (lHours != 0)
    sprintf(aiszOut, "%s%llu:%02u:%02u,%02u", lSign, lHours, static_cast<unsigned>(lMinutes % 60),
            static_cast<unsigned>(lSeconds % 60), lHundredths);
  else
    sprintf(aiszOut, "%s%u:%02u,%02u", lSign, static_cast<unsigned>(lMinutes), static_cast<unsigned>(lSeconds % 60),
            lHundredths);
}

// Tries the longest form first. A failed sscanf leaves the fields it did read, so they are zeroed
// before the next try: "1:03,00" first sets hours to 1 and minutes to 3, then reads as 63000 ms.
void HumanDurationToMS(const char* aiszText, int64_t* aiOut) {
  bool lNegative = false;
  if (*aiszText == '-') {
    lNegative = true;
    aiszText++;
  }
  unsigned lHours = 0, lMinutes = 0, lSeconds = 0, lHundredths = 0;
  if (sscanf(aiszText, "%u:%u:%u,%u", &lHours, &lMinutes, &lSeconds, &lHundredths) != 4) {
    lHours = lMinutes = lSeconds = lHundredths = 0;
    if (sscanf(aiszText, "%u:%u,%u", &lMinutes, &lSeconds, &lHundredths) != 3) {
      lHours = lMinutes = lSeconds = lHundredths = 0;
      // The last try is not checked: "7" gives 7000 ms, and text without a number gives 0.
      sscanf(aiszText, "%u,%u", &lSeconds, &lHundredths);
    }
  }
  int64_t lMs = (static_cast<int64_t>(lHours) * 3600 + static_cast<int64_t>(lMinutes) * 60 + lSeconds) * 1000 +
                static_cast<int64_t>(lHundredths) * 10;
  *aiOut = lNegative ? -lMs : lMs;
}

void TimeInMillisec1970ToHumanYYYYMMDDTHHIISSZ(uint64_t aiMs, char* aiszOut, bool aibWithMs, const char* aiszSuffix) {
  MsToText(kRef1970, aiMs, aiszOut, aibWithMs, aiszSuffix);
}

void TimeInMillisec1601ToHumanYYYYMMDDTHHIISSZ(uint64_t aiMs, char* aiszOut, bool aibWithMs, const char* aiszSuffix) {
  MsToText(kRef1601, aiMs, aiszOut, aibWithMs, aiszSuffix);
}

VELKORERR HumanTimeYYYYMMDDTHHIISSZToTimeInMillisec1970(const char* aiszText, int64_t* aiOut) {
  return TextToMs(kRef1970, aiszText, aiOut);
}

VELKORERR HumanTimeYYYYMMDDTHHIISSZToTimeInMillisec1601(const char* aiszText, int64_t* aiOut) {
  return TextToMs(kRef1601, aiszText, aiOut);
}

// Builds the bytes by shifting, so the result does not depend on the host's byte order:
// 0x0102030405060708 lies in memory as 01 to 08. Applying it twice restores the value.
uint64_t htonll(uint64_t aiValue) {
  uint8_t lBytes[8];
  for (int i = 0; i < 8; i++) lBytes[i] = static_cast<uint8_t>(aiValue >> (56 - 8 * i));
  uint64_t lResult;
  memcpy(&lResult, lBytes, sizeof lResult);
  return lResult;
}

}  // extern "C"
