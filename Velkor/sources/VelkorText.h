// Text encodings: UTF-8 (the system's own text), Windows-1252 and UTF-16 code units ("Unicode2Bytes",
// Basic Multilingual Plane only, one unit per character). Every output is a new malloc block that the
// caller frees with free(). A length or character limit of 0 means the whole NUL-terminated text.
#pragma once

#include <cstdint>

extern "C" {
// Four bytes each: EF BB BF 00, FE FF 00 00, FF FE 00 00 (the UTF-16 marks use their first two bytes).
extern const char UTF8_HEADER_CODE[4];
extern const char UCS2_BOM_BIGENDIAN[4];
extern const char UCS2_BOM_LITTLEENDIAN[4];

// The character at aiPos: returns its length from the lead byte (-1 for an invalid lead byte, both
// outputs then 0). *aoComplete is 0 when fewer than the length remain or a continuation byte is
// missing; the length is then cut to the bytes before it. Nothing at or past aiRemaining is read
// (aiRemaining <= 0 returns 0).
int Utf8GetCurrentCharacterInfo(const uint8_t* aiPos, int aiRemaining, char* aoLength, int* aoComplete);
// Walks aiSize bytes; the outputs describe the last character seen (the first incomplete or invalid
// one stops the walk). Returns aiSize when the text ends on a complete character, else 0.
int Utf8GetLastCharacterInfo(const char* aiszText, int aiSize, char** aoLastChar, char* aoLastLength,
                             int* aoLastComplete);

// Windows-1252 -> UTF-16 with a mark unless aibNoBOM, ending with a zero unit. Returns the block size
// in bytes, (mark) + 2 x length + 2, also stored in *aoOutSize.
int AnsiToUnicode2Bytes(const char* aiszText, bool aibBigEndian, bool aibNoBOM, char** aoOut, int* aoOutSize,
                        unsigned aiLength);
// UTF-16 -> UTF-8. The byte order comes from aiBOM when given (the data then has no mark), else from
// the data's own mark, which is skipped; no recognisable mark gives the empty text and 0. Returns the
// bytes written (a zero unit gives a NUL byte and is counted); the output is always NUL-terminated.
int Unicode2BytesToUtf8(const char* aiUnits, int aiSize, uint8_t** aoOut, const char* aiBOM);
// UTF-8 -> UTF-16, mark unless aibNoBOM, zero unit at the end. Each bad byte becomes one "?", a 4-byte
// character one "?". aiMaxChars limits the characters read. Returns (and stores) the size in bytes,
// mark and terminator included.
int Utf8ToUnicode2Bytes(const uint8_t* aiszText, bool aibBigEndian, bool aibNoBOM, uint16_t** aoOut, int* aoOutSize,
                        unsigned aiMaxChars);
// UTF-8 -> Windows-1252; a character without a Windows-1252 code becomes its low byte ("?" when that
// byte is 0, so that the text goes on). Returns the length of the output text.
int Utf8ToAnsiWithCharacterLoose(const char* aiszText, char** aoOut, unsigned aiMaxChars);
// Windows-1252 -> UTF-8. Returns the output size, terminator included.
int AnsiToUtf8(const char* aiszText, uint8_t** aoOut, unsigned aiLength);

// File names on Linux are UTF-8 bytes, so the conversions of paths to and from the ANSI code page are
// copies: use these for paths, the Windows-1252 functions above for file formats that declare it.
// Same arguments and results as Utf8ToAnsiWithCharacterLoose and AnsiToUtf8.
int Utf8ToAnsiCodePage(const char* aiszText, char** aoOut, unsigned aiMaxChars);
int AnsiCodePageToUtf8(const char* aiszText, uint8_t** aoOut, unsigned aiLength);

// True when no byte is above 0x80 (0x80 itself passes).
bool AllISOLatinChars(const char* aiszText);
// True when the text is a sequence of complete UTF-8 characters (the empty text is).
bool AllUTF8Chars(const char* aiszText);
}
