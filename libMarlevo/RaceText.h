// Text helpers of the race files: bounded copies into the fixed text fields of the records, the
// cleaning of texts that reach a ';'-separated line, and the number readers of those lines.
#pragma once

#include <cstddef>
#include <cstdint>

// Copies at most size - 1 bytes, never cutting a UTF-8 character in two; always terminates.
// Returns true when the whole text fitted.
bool RaceTextCopy(char* aoDest, size_t aiSize, const char* aiszSource);

// RaceTextCopy, then every ';' becomes ',' and every CR or LF a space: the text can no longer shift
// the fields of a data-file line nor start a line of its own.
bool RaceFieldCopy(char* aoDest, size_t aiSize, const char* aiszSource);

// Leading decimal value as the C library's atoi reads it (blanks, sign, digits), without its
// undefined behaviour: a value beyond the range is cut to the range, then to 32 bits.
int64_t RaceParseInt64(const char* aiszText);
int32_t RaceParseInt32(const char* aiszText);
// The same leading value, or false when its digits do not fit in 32 bits: a number typed by a user
// is refused then, never wrapped into another team or transponder.
bool RaceParseInt32Checked(const char* aiszText, int32_t* aoValue);

// A transponder identifier as it enters the system: when the text's leading decimal value is not 0
// it is written with 8 digits and leading zeros ("%08d"), otherwise the text stays as it is.
void RaceNormaliseTransponderId(char* aoDest, size_t aiSize, const char* aiszSource);

// Drops the NUL bytes among the first aiLength bytes and terminates what is left: a file read as one
// text must not end at a stray NUL byte (a zeroed block), hiding the lines after it. Returns the new
// length.
size_t RaceDropNulBytes(char* aioData, size_t aiLength);
