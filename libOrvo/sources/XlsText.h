// Text conversions of the file formats: UTF-16 with surrogate pairs, as BIFF8 strings hold it, and
// Windows-1252 with "?" for what it cannot hold, as 8-bit property strings declare it. The utility
// library's conversions keep only the Basic Multilingual Plane and the low byte of other characters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace xlstext {

// UTF-8 -> UTF-16 code units, a pair for each character beyond U+FFFF. A byte that starts no valid
// character becomes one "?".
std::vector<uint16_t> Utf8ToUtf16(const char* aiszText);
// The number of UTF-16 code units of the UTF-8 text.
unsigned Utf16Length(const char* aiszText);
// aiCount little-endian UTF-16 code units -> UTF-8; a lone surrogate becomes "?".
std::string Utf16LeToUtf8(const unsigned char* aiUnits, unsigned aiCount);
// UTF-8 -> Windows-1252; a character Windows-1252 does not hold becomes "?".
std::string Utf8ToCp1252(const char* aiszText);

}  // namespace xlstext
