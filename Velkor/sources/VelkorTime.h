// Clock and time texts: UTC milliseconds since 1970 or 1601, the wrapping millisecond tick, race
// durations and "YYYY-MM-DDTHH:MM:SS" timestamps in both directions.
#pragma once

#include <cstdint>

#include "VelkorLog.h"

extern "C" {
// Current UTC time in milliseconds; the two counts differ by 11644473600000 ms.
uint64_t GetTimeInMillisec1601();
uint64_t GetTimeInMillisec1970();

// Millisecond tick of a monotonic clock, truncated to 32 bits: it wraps after 2^32 ms, so users
// subtract two readings as unsigned values.
uint32_t GetTickMS();
// Tests only: GetTickMS counts on from aiTick (to bring the wrap near); Reset returns to the clock.
void VelkorTime_TestSetTick(uint32_t aiTick);
void VelkorTime_TestResetTick();

// "-1:02:03,45" / "1:03,00": sign, [hours:]minutes:seconds,hundredths (truncated). At most 24 bytes.
void MSToHumanDuration(int64_t aiMs, char* aiszOut);
// Reads "[-]h:m:s,hh", else "[-]m:s,hh", else "[-]s,hh"; the last field always counts hundredths.
void HumanDurationToMS(const char* aiszText, int64_t* aiOut);

// "%04u-%02u-%02uT%02u:%02u:%02u", then ".%03u" with aibWithMs, then the suffix. Times after
// 9999-12-31T23:59:59.999 (a negative time passed as unsigned included) are written as that instant,
// so the text keeps its width: 19 characters, 23 with milliseconds, plus the suffix.
void TimeInMillisec1970ToHumanYYYYMMDDTHHIISSZ(uint64_t aiMs, char* aiszOut, bool aibWithMs, const char* aiszSuffix);
void TimeInMillisec1601ToHumanYYYYMMDDTHHIISSZ(uint64_t aiMs, char* aiszOut, bool aibWithMs, const char* aiszSuffix);

// 0: full timestamp (optional ".mmm"); 2 (VELKORERR_Timeout): date alone, 00:00:00; 1: malformed,
// or a year before the reference year (1970 / 1601) or after 9999, or a month outside 1..12; *aiOut
// is then 0.
VELKORERR HumanTimeYYYYMMDDTHHIISSZToTimeInMillisec1970(const char* aiszText, int64_t* aiOut);
VELKORERR HumanTimeYYYYMMDDTHHIISSZToTimeInMillisec1601(const char* aiszText, int64_t* aiOut);

// 64-bit value in network byte order (most significant byte first in memory).
uint64_t htonll(uint64_t aiValue);
}
