// The decoders' access code: one 8-character setting of the whole system, sent with the AT unlock
// request by the Recorder and checked by the simulator. It is never written into a log line.
#pragma once

#include <cstddef>

#include "VelkorLog.h"

extern "C" {
// Number of characters of an access code.
enum { ATAccessCode_Length = 8 };
// Copies the current code (terminated) into aCode, which holds at least ATAccessCode_Length + 1 bytes.
void ATAccessCode_Get(char* aCode, size_t aSize);
// Replaces the code; a code that is not exactly ATAccessCode_Length characters is refused (1).
VELKORERR ATAccessCode_Set(const char* aCode);
// True when the aLength bytes of aCode are exactly the current code.
bool ATAccessCode_Matches(const char* aCode, size_t aLength);
}
