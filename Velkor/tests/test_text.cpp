/*
 * Checks the text conversions between Windows-1252, UTF-8 and UTF-16 and the functions that
 * inspect UTF-8 characters. Small wrappers call each converter, compare the count it returns with
 * the block it hands back, free that block and return a std::string. The table and random tests
 * take their expected bytes from Python's codecs through RunPython, while the other tests use
 * values written by hand for malformed input, limits, byte order marks and empty text. Expected
 * and actual bytes are often compared as hex so that zero bytes and unprintable ones show up in a
 * failure.
 */
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "VelkorTest.h"
#include "VelkorText.h"

namespace {

// Python's cp1252 codec refuses to decode these five bytes, so the table test leaves them out and
// a test of their own covers them.
const uint8_t kUndefined1252[] = {0x81, 0x8D, 0x8F, 0x90, 0x9D};

bool IsUndefined1252(int b) {
  for (uint8_t u : kUndefined1252)
    if (u == b) return true;
  return false;
}

using vtest::Hex;

// Reads two digits per byte, so "e282ac" gives three bytes. An odd last digit is dropped, an empty
// string gives an empty result, and std::stoi throws if a pair does not start with a hex digit.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

using vtest::RunPython;

// The count from AnsiToUtf8 includes the terminator, hence the + 1: one euro sign gives 3 + 1 = 4.
// The input goes in as a C string, so it must not contain a zero byte.
std::string AnsiToUtf8Str(const std::string& ansi) {
  uint8_t* out = nullptr;
  const int n = AnsiToUtf8(ansi.c_str(), &out, 0);
  std::string result(reinterpret_cast<char*>(out));
  EXPECT_EQ(n, static_cast<int>(result.size()) + 1);
  free(out);
  return result;
}

// Here the count leaves the terminator out, unlike AnsiToUtf8. Comparing it with strlen also
// catches a zero byte written inside the result, which would cut the text short for C callers.
std::string Utf8ToAnsiStr(const std::string& utf8, unsigned limit = 0) {
  char* out = nullptr;
  const int n = Utf8ToAnsiWithCharacterLoose(utf8.c_str(), &out, limit);
  std::string result(out, static_cast<size_t>(n));
  EXPECT_EQ(strlen(out), static_cast<size_t>(n));
  free(out);
  return result;
}

// Whole UTF-16 block (mark and terminator included).
std::string AnsiToUtf16Str(const std::string& ansi, bool bigEndian, bool noMark = false, unsigned length = 0) {
  char* out = nullptr;
  // Starts at -1 so that a size the call never sets cannot pass for an empty result. The string is
  // then built from pointer and size, because UTF-16 text is full of zero bytes.
  int size = -1;
  const int n = AnsiToUnicode2Bytes(ansi.c_str(), bigEndian, noMark, &out, &size, length);
  EXPECT_EQ(n, size);
  std::string result(out, static_cast<size_t>(size));
  free(out);
  return result;
}

std::string Utf8ToUtf16Str(const std::string& utf8, bool bigEndian, bool noMark = false, unsigned limit = 0) {
  uint16_t* out = nullptr;
  int size = -1;
  const int n = Utf8ToUnicode2Bytes(reinterpret_cast<const uint8_t*>(utf8.c_str()), bigEndian, noMark, &out, &size, limit);
  EXPECT_EQ(n, size);
  std::string result(reinterpret_cast<char*>(out), static_cast<size_t>(size));
  free(out);
  return result;
}

// Converts exactly the given bytes (kept in an exact-size heap block so overreads show under ASan).
std::string Utf16ToUtf8Str(const std::string& units, const char* mark, int* written = nullptr) {
  char* block = static_cast<char*>(malloc(units.size() + 1));
  memcpy(block, units.data(), units.size());
  uint8_t* out = nullptr;
  // With a null mark the byte order comes from the first two bytes of the text; otherwise the
  // argument names the order and the text carries no mark. The count excludes the final
  // terminator, which is why out[n] can be read below.
  const int n = Unicode2BytesToUtf8(block, static_cast<int>(units.size()), &out, mark);
  std::string result(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  EXPECT_EQ(out[n], 0);  // always terminated
  if (written) *written = n;
  free(out);
  free(block);
  return result;
}

// kZero16 is built from a count because a literal "\0\0" would be taken as an empty C string.
const std::string kLE = "\xFF\xFE", kBE = "\xFE\xFF", kZero16 = std::string(2, '\0');

TEST(Text, EveryWindows1252ByteAgreesWithPython) {
  std::ostringstream input;
  // Zero is left out because it would end the C string handed to the converters. That leaves 255
  // values, less the five undefined ones: the 250 rows asserted below.
  for (int b = 1; b < 256; b++)
    if (!IsUndefined1252(b)) input << b << " ";
  const auto lines = RunPython(
      "import sys\n"
      "for v in open(sys.argv[1]).read().split():\n"
      "    c = bytes([int(v)]).decode('cp1252')\n"
      "    print(v, c.encode('utf-8').hex(), c.encode('utf-16-le').hex(), c.encode('utf-16-be').hex())\n",
      input.str());
  ASSERT_EQ(lines.size(), 250u);
  std::string allAnsi, allUtf8, allLE, allBE;
  for (const std::string& line : lines) {
    std::istringstream fields(line);
    int b;
    std::string utf8Hex, leHex, beHex;
    fields >> b >> utf8Hex >> leHex >> beHex;
    const std::string ansi(1, static_cast<char>(b)), utf8 = Unhex(utf8Hex), le = Unhex(leHex), be = Unhex(beHex);
    EXPECT_EQ(Hex(AnsiToUtf8Str(ansi)), utf8Hex) << b;
    EXPECT_EQ(Utf8ToAnsiStr(utf8), ansi) << b;
    // For byte 0x80, the euro sign U+20AC, the whole block is ff fe ac 20 00 00: mark, unit,
    // terminator.
    EXPECT_EQ(Hex(AnsiToUtf16Str(ansi, false)), Hex(kLE + le + kZero16)) << b;
    EXPECT_EQ(Hex(AnsiToUtf16Str(ansi, true)), Hex(kBE + be + kZero16)) << b;
    EXPECT_EQ(Hex(Utf8ToUtf16Str(utf8, false)), Hex(kLE + le + kZero16)) << b;
    EXPECT_EQ(Hex(Utf8ToUtf16Str(utf8, true)), Hex(kBE + be + kZero16)) << b;
    // The terminating unit is converted and counted like any other, so the result ends in a zero
    // byte that the expected text has to include.
    EXPECT_EQ(Hex(Utf16ToUtf8Str(kLE + le + kZero16, nullptr)), Hex(utf8 + '\0')) << b;
    EXPECT_EQ(Hex(Utf16ToUtf8Str(kBE + be + kZero16, nullptr)), Hex(utf8 + '\0')) << b;
    // The rows are also joined, so that one call converts characters of one, two and three UTF-8
    // bytes side by side.
    allAnsi += ansi;
    allUtf8 += utf8;
    allLE += le;
    allBE += be;
  }
  // The same as one text.
  EXPECT_EQ(AnsiToUtf8Str(allAnsi), allUtf8);
  EXPECT_EQ(Utf8ToAnsiStr(allUtf8), allAnsi);
  EXPECT_EQ(AnsiToUtf16Str(allAnsi, true, true), allBE + kZero16);
  EXPECT_EQ(Utf8ToUtf16Str(allUtf8, false, true), allLE + kZero16);
}

TEST(Text, TheFiveFreeWindows1252BytesMapToThemselves) {
  for (uint8_t b : kUndefined1252) {
    const std::string ansi(1, static_cast<char>(b));
    // Every code point from U+0080 to U+00BF is encoded as C2 followed by its own value, so byte
    // 0x81 becomes C2 81.
    const std::string utf8 = {static_cast<char>(0xC2), static_cast<char>(b)};
    EXPECT_EQ(AnsiToUtf8Str(ansi), utf8) << int(b);
    EXPECT_EQ(Utf8ToAnsiStr(utf8), ansi) << int(b);
    EXPECT_EQ(AnsiToUtf16Str(ansi, false), kLE + ansi + '\0' + kZero16) << int(b);
    EXPECT_EQ(AnsiToUtf16Str(ansi, true), kBE + '\0' + ansi + kZero16) << int(b);
  }
}

TEST(Text, RandomBmpTextsAgreeWithPython) {
  // The fixed seed makes repeated runs of the same build use the same texts, so a failure can be
  // reproduced.
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> kind(0, 3);
  std::ostringstream input;
  std::vector<std::vector<uint16_t>> texts;
  for (int t = 0; t < 300; t++) {
    std::vector<uint16_t> units;
    const int len = static_cast<int>(rng() % 40);
    for (int i = 0; i < len; i++) {
      uint32_t cp;
      // The cases cover one-byte UTF-8 (1 to 0x7F), two-byte (0x80 to 0x7FF), and three-byte, the
      // last one reaching from 0x800 to 0xFFFF. Zero is never drawn, since it would end the text.
      switch (kind(rng)) {
        case 0: cp = 1 + rng() % 0x7F; break;
        case 1: cp = 0x80 + rng() % 0x780; break;
        case 2: cp = 0x2000 + rng() % 0x200; break;  // punctuation, euro, trade mark
        default: cp = 0x800 + rng() % (0x10000 - 0x800); break;
      }
      // Python refuses to encode a lone surrogate as UTF-8, so such a value is swapped for an
      // ordinary character.
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0x4E2D;
      units.push_back(static_cast<uint16_t>(cp));
    }
    texts.push_back(units);
    // The leading x keeps an empty text from becoming a blank line. The script puts the same
    // letter before each output field, because >> would skip an empty one and shift the rest.
    input << "x";
    for (uint16_t u : units) input << "," << u;
    input << "\n";
  }
  // The script spells out the loose rule for ANSI: the cp1252 byte if there is one, otherwise the
  // low byte of the code point, or a question mark if that byte is zero. U+4E2D gives 0x2D and
  // U+0100 gives '?'.
  const auto lines = RunPython(
      "import sys\n"
      "for line in open(sys.argv[1]):\n"
      "    s = ''.join(chr(int(v)) for v in line.strip().split(',')[1:])\n"
      "    ansi = b''\n"
      "    for c in s:\n"
      "        try: ansi += c.encode('cp1252')\n"
      "        except UnicodeEncodeError: ansi += bytes([ord(c) & 0xFF or ord('?')])\n"
      "    print('x' + s.encode('utf-8').hex(), 'x' + s.encode('utf-16-le').hex(), 'x' + s.encode('utf-16-be').hex(),"
      " 'x' + ansi.hex())\n",
      input.str());
  ASSERT_EQ(lines.size(), texts.size());
  for (const std::string& line : lines) {
    std::istringstream fields(line);
    std::string a, b, c, d;
    fields >> a >> b >> c >> d;
    const std::string utf8 = Unhex(a.substr(1)), le = Unhex(b.substr(1)), be = Unhex(c.substr(1)),
                      ansi = Unhex(d.substr(1));
    EXPECT_EQ(Hex(Utf8ToUtf16Str(utf8, false)), Hex(kLE + le + kZero16));
    EXPECT_EQ(Hex(Utf8ToUtf16Str(utf8, true)), Hex(kBE + be + kZero16));
    EXPECT_EQ(Hex(Utf16ToUtf8Str(kLE + le + kZero16, nullptr)), Hex(utf8 + '\0'));
    // These two calls pass text without a mark, so the byte order comes from the constant alone.
    EXPECT_EQ(Hex(Utf16ToUtf8Str(be + kZero16, UCS2_BOM_BIGENDIAN)), Hex(utf8 + '\0'));
    EXPECT_EQ(Hex(Utf16ToUtf8Str(le + kZero16, UCS2_BOM_LITTLEENDIAN)), Hex(utf8 + '\0'));
    EXPECT_EQ(Hex(Utf8ToAnsiStr(utf8)), Hex(ansi));
  }
}

TEST(Text, PartConversionExamples) {
  EXPECT_EQ(AnsiToUtf8Str("\x80"), "\xE2\x82\xAC");
  EXPECT_EQ(AnsiToUtf8Str("\xE9"), "\xC3\xA9");
  EXPECT_EQ(AnsiToUtf8Str("\x81"), "\xC2\x81");
  // U+201C has its own Windows-1252 byte, 0x93, so the low byte 0x1C is not used.
  EXPECT_EQ(Utf8ToAnsiStr("\xE2\x80\x9C"), "\x93");
  EXPECT_EQ(Utf8ToAnsiStr("\xC3\xA9"), "\xE9");
  EXPECT_EQ(Utf8ToAnsiStr("\xE4\xB8\xAD"), "\x2D");  // U+4E2D keeps its low byte
  EXPECT_EQ(Utf8ToAnsiStr("a\xC4\x80z\xE4\xB8\x80"), "a?z?");  // U+0100, U+4E00: a NUL would cut the text
  EXPECT_EQ(Utf8ToUtf16Str("", false), kLE + kZero16);
  EXPECT_EQ(Utf8ToUtf16Str("", true, true), kZero16);
}

TEST(Text, BadUtf8BecomesOneQuestionMarkPerByte) {
  vtest::NoUnexpectedAssertions guard;
  // Each byte that belongs to no complete character gives one question mark, and valid bytes after
  // it survive: E2 28 A1 becomes "?(?". Some literals are split in two because a following letter
  // such as b would be read as part of the hex escape.
  struct Case {
    const char* utf8;
    const char* ansi;
  } cases[] = {
      {"\xC3\x28", "?("},
      {"\x80", "?"},
      {"a\xFF" "b", "a?b"},
      {"\xE2\x82", "??"},                   // cut short by the end
      {"\xE2\x28\xA1", "?(?"},              // bad continuation
      {"\xF0\x9F\x98\x80x", "?x"},          // a complete 4-byte character: one unit
      {"\xF0\x9F\x98", "???"},
      {"\xF8\x88\x80\x80\x80", "?????"},
      {"\xC0\x80" "abc", ""},               // an overlong NUL ends the text
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8ToAnsiStr(c.utf8), c.ansi) << Hex(c.utf8);
  // The UTF-16 side also turns a four-byte character into a single '?' unit, not a surrogate pair.
  EXPECT_EQ(Hex(Utf8ToUtf16Str("\xF0\x9F\x98\x80", true)), "feff003f0000");
}

TEST(Text, LimitsAndMarks) {
  // Output size follows the length, not the text: (mark) + 2 x length + 2.
  EXPECT_EQ(AnsiToUtf16Str("abcdef", false, false, 3), kLE + std::string("a\0b\0c\0", 6) + kZero16);
  EXPECT_EQ(AnsiToUtf16Str("abcdef", true, true, 2), std::string("\0a\0b", 4) + kZero16);
  // Utf8ToUnicode2Bytes counts characters.
  EXPECT_EQ(Utf8ToUtf16Str("h\xC3\xA9llo", true, false, 2), kBE + std::string("\0h\0\xE9", 4) + kZero16);
  // A limit beyond the end does no harm: conversion stops at the terminator after two characters.
  EXPECT_EQ(Utf8ToUtf16Str("ab", true, false, 5), kBE + std::string("\0a\0b", 4) + kZero16);
  // The limit counts characters, not bytes: two euro signs are six bytes of input and two of
  // output.
  EXPECT_EQ(Utf8ToAnsiStr("\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", 2), "\x80\x80");
  // AnsiToUtf8 with a length: only that many bytes.
  uint8_t* out = nullptr;
  // Two input bytes of three UTF-8 bytes each, plus the terminator, make 7.
  EXPECT_EQ(AnsiToUtf8("\x80\x80\x80", &out, 2), 7);
  EXPECT_STREQ(reinterpret_cast<char*>(out), "\xE2\x82\xAC\xE2\x82\xAC");
  free(out);
  // Constants.
  EXPECT_EQ(std::string(UTF8_HEADER_CODE, 4), std::string("\xEF\xBB\xBF\0", 4));
  EXPECT_EQ(std::string(UCS2_BOM_BIGENDIAN, 4), std::string("\xFE\xFF\0\0", 4));
  EXPECT_EQ(std::string(UCS2_BOM_LITTLEENDIAN, 4), std::string("\xFF\xFE\0\0", 4));
}

TEST(Text, Utf16WithoutAMarkOrTerminator) {
  int written = -1;
  // No mark: the empty text.
  EXPECT_EQ(Utf16ToUtf8Str(std::string("a\0b\0", 4), nullptr, &written), "");
  EXPECT_EQ(written, 0);
  // One byte is too short to hold a mark, so this counts as text without one.
  EXPECT_EQ(Utf16ToUtf8Str(std::string("\xFF", 1), nullptr, &written), "");
  EXPECT_EQ(Utf16ToUtf8Str("", UCS2_BOM_LITTLEENDIAN, &written), "");
  EXPECT_EQ(Utf16ToUtf8Str("", "xx", &written), "");
  // No terminating unit: the bytes written are counted and a terminator follows anyway.
  EXPECT_EQ(Utf16ToUtf8Str(kLE + std::string("\xAC\x20", 2), nullptr, &written), "\xE2\x82\xAC");
  EXPECT_EQ(written, 3);
  // Zero units inside are written and counted; an odd last byte is ignored.
  EXPECT_EQ(Utf16ToUtf8Str(std::string("\0a\0\0\0b\0", 7), UCS2_BOM_BIGENDIAN, &written), std::string("a\0b", 3));
  // A surrogate unit alone becomes three bytes.
  EXPECT_EQ(Hex(Utf16ToUtf8Str(std::string("\xD8\x3D", 2), UCS2_BOM_BIGENDIAN)), "eda0bd");
}

TEST(Text, CharacterInfo) {
  struct Case {
    std::string bytes;
    int remaining;
    // The result is -1 for a byte that cannot start a character and 0 when nothing remains.
    // Otherwise it equals the length, even for a character cut short, so only complete tells E2 82
    // from a whole character.
    int result, length, complete;
  } cases[] = {
      {"a", 1, 1, 1, 1},
      {"\xC3\xA9", 2, 2, 2, 1},
      {"\xE2\x82\xAC", 3, 3, 3, 1},
      {"\xF0\x9F\x98\x80", 4, 4, 4, 1},
      {"\xE2\x82\xAC", 2, 2, 2, 0},   // fewer bytes remain than the length
      {"\xE2\x28\xAC", 3, 1, 1, 0},   // the length stops before the bad byte
      {"\x80", 1, -1, 0, 0},
      {"\xF8", 1, -1, 0, 0},
      {"\xFF", 1, -1, 0, 0},
      {"a", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    uint8_t* block = static_cast<uint8_t*>(malloc(c.bytes.size()));
    memcpy(block, c.bytes.data(), c.bytes.size());
    // No case expects 9, so an output the function leaves unset fails the comparison.
    char length = 9;
    int complete = 9;
    EXPECT_EQ(Utf8GetCurrentCharacterInfo(block, c.remaining, &length, &complete), c.result) << Hex(c.bytes);
    EXPECT_EQ(length, c.length) << Hex(c.bytes);
    EXPECT_EQ(complete, c.complete) << Hex(c.bytes);
    free(block);
  }
}

TEST(Text, LastCharacterInfo) {
  struct Case {
    std::string bytes;
    // The full byte count if the last character is complete, otherwise 0. Empty text also gives 0
    // but counts as complete, so a caller must look at both values.
    int result;
    int lastOffset, lastLength, lastComplete;
    bool assertion;
  } cases[] = {
      {"ab\xE2\x82\xAC", 5, 2, 3, 1, false},
      {"ab\xE2\x82", 0, 2, 2, 0, false},
      {"\xC3", 0, 0, 1, 0, false},
      {"a\x80z", 0, 1, 0, 0, true},
      {"", 0, 0, 0, 1, false},
  };
  for (const Case& c : cases) {
    // A new capture for each case keeps an assertion logged by one from being credited to the
    // next.
    vtest::LogCapture log;
    // Exact-size block without a terminator: the walk must stay inside it.
    char* block = static_cast<char*>(malloc(c.bytes.size() + 1));
    memcpy(block, c.bytes.data(), c.bytes.size());
    char* last = nullptr;
    char length = 9;
    int complete = 9;
    EXPECT_EQ(Utf8GetLastCharacterInfo(block, static_cast<int>(c.bytes.size()), &last, &length, &complete), c.result)
        << Hex(c.bytes);
    // The pointer returned points into the caller's block, so it is valid only until that block is
    // freed.
    EXPECT_EQ(last - block, c.lastOffset) << Hex(c.bytes);
    EXPECT_EQ(length, c.lastLength) << Hex(c.bytes);
    EXPECT_EQ(complete, c.lastComplete) << Hex(c.bytes);
    EXPECT_EQ(log.HasAssertion("linUtf8Result>0"), c.assertion) << Hex(c.bytes);
    free(block);
  }
}

TEST(Text, WholeTextChecks) {
  EXPECT_FALSE(AllUTF8Chars("\xC3"));
  EXPECT_TRUE(AllUTF8Chars("\xE2\x82\xAC"));
  EXPECT_TRUE(AllUTF8Chars(""));
  EXPECT_TRUE(AllUTF8Chars("h\xC3\xA9 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(AllUTF8Chars("\xE2\x28\xAC"));
  EXPECT_FALSE(AllUTF8Chars("a\xBF"));
  // This check is narrower than the conversions: 0xFF fails here, although AnsiToUtf8 converts it.
  EXPECT_TRUE(AllISOLatinChars("a\x80"));
  EXPECT_FALSE(AllISOLatinChars("a\x81"));
  EXPECT_FALSE(AllISOLatinChars("\xFF"));
  EXPECT_TRUE(AllISOLatinChars(""));
}

TEST(Text, PathConversionsAreCopies) {
  const char* path = "/data/Épreuve 2024/\xE2\x82\xAC.txt";
  char* ansi = nullptr;
  EXPECT_EQ(Utf8ToAnsiCodePage(path, &ansi, 0), static_cast<int>(strlen(path)));
  EXPECT_STREQ(ansi, path);
  free(ansi);
  // The limit counts characters: two bytes for the first and one for the t make 3, and the last
  // character is dropped.
  EXPECT_EQ(Utf8ToAnsiCodePage("\xC3\xA9t\xC3\xA9", &ansi, 2), 3);
  EXPECT_STREQ(ansi, "\xC3\xA9t");
  free(ansi);
  uint8_t* utf8 = nullptr;
  EXPECT_EQ(AnsiCodePageToUtf8(path, &utf8, 0), static_cast<int>(strlen(path)) + 1);
  EXPECT_STREQ(reinterpret_cast<char*>(utf8), path);
  free(utf8);
  // In this direction the limit counts bytes and the result includes the terminator: 3 + 1 = 4.
  EXPECT_EQ(AnsiCodePageToUtf8("abcdef", &utf8, 3), 4);
  EXPECT_STREQ(reinterpret_cast<char*>(utf8), "abc");
  free(utf8);
}

}  // namespace
