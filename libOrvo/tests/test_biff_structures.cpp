// BIFF8 strings, XF parts, range lists, the SXVDEX option, record-type names and parsed formulas.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "BiffRecordKit.h"
#include "CCellParsedFormula.h"
#include "CXFParts.h"
#include "CXLUnicodeString.h"
#include "RecordTypeName.h"
#include "VelkorTest.h"

using biffkit::FromHex;
using biffkit::ParseExact;
using biffkit::Written;
using biffkit::Xml;
using vtest::Hex;

namespace {

const char kEquipe[] = "\xC3\x89quipe";  // "Équipe" in UTF-8

// ---------------------------------------------------------------------------------------------
// Strings

struct StringCase {
  const char* name;
  int width;  // count field: 2, 1 or 0 (0: count 'fixed' given by the enclosing structure)
  unsigned fixed;
  const char* text;
  // Passed to SetText together with text. It decides how the input bytes are decoded and whether
  // the characters are stored in 8 or 16 bits.
  int flag;
  const char* hex;  // the structure written
  const char* utf8;  // GetText(RGBUTF8_AUTO)
  const char* ansi;  // GetText(RGBUTF8_FORCEANSI)
};

// Layout is the count field (when there is one), a flag byte, then the characters. With the
// automatic flag, ASCII text stays at one byte per character, while one accented letter widens the
// whole string: "Équipe" becomes count 06 00, flag 01 and six little-endian units starting with c9
// 00. The count is in 16-bit units, so "a" plus one four-byte character gives 3. The ansi column
// shows what narrowing yields: the euro sign becomes 0x80, U+03A9 keeps only its low byte A9, and
// a surrogate pair collapses into one question mark.
const StringCase kStringCases[] = {
    {"ascii_auto_long", 2, 0, "Resultats", RGBUTF8_AUTO, "09 00 00 526573756c74617473", "Resultats", "Resultats"},
    {"ascii_auto_short", 1, 0, "Resultats", RGBUTF8_AUTO, "09 00 526573756c74617473", "Resultats", "Resultats"},
    {"accented_auto", 2, 0, kEquipe, RGBUTF8_AUTO, "06 00 01 c900 7100 7500 6900 7000 6500", kEquipe, "\xC9quipe"},
    {"font_name_forced_unicode", 1, 0, "Arial", RGBUTF8_FORCEUNICODE, "05 01 4100 7200 6900 6100 6c00", "Arial",
     "Arial"},
    {"empty", 2, 0, "", RGBUTF8_AUTO, "00 00 00", "", ""},
    {"ansi_bytes", 2, 0, "\xC9t\xE9", RGBUTF8_FORCEANSI, "03 00 00 c974e9", "\xC3\x89t\xC3\xA9", "\xC9t\xE9"},
    {"euro_auto", 2, 0, "\xE2\x82\xAC", RGBUTF8_AUTO, "01 00 01 ac20", "\xE2\x82\xAC", "\x80"},
    {"outside_windows_1252", 2, 0, "\xCE\xA9", RGBUTF8_AUTO, "01 00 01 a903", "\xCE\xA9", "\xA9"},
    {"four_byte_character_is_a_surrogate_pair", 2, 0, "a\xF0\x9F\x98\x80", RGBUTF8_AUTO, "03 00 01 6100 3dd8 00de",
     "a\xF0\x9F\x98\x80", "a?"},
    {"no_count_field", 0, 3, "abc", RGBUTF8_AUTO, "00 616263", "abc", "abc"},
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// StringCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const StringCase& c, std::ostream* os) { *os << c.name; }

class StringCaseTest : public ::testing::TestWithParam<StringCase> {};

// Takes one table row through three steps: set and write, read the expected bytes into a fresh
// object, then read each shorter prefix into an object that already holds text.
TEST_P(StringCaseTest, WritesReadsBackAndRefusesEveryTruncation) {
  const StringCase& c = GetParam();
  vtest::NoUnexpectedAssertions guard;
  // The second argument carries a character count only when there is no count field (width 0). The
  // other widths pass 0xFFFF there.
  CXLUnicodeString s(uint8_t(c.width), c.width == 0 ? uint16_t(c.fixed) : 0xFFFF);
  s.SetText(c.text, c.flag);
  const std::string bytes = FromHex(c.hex);
  EXPECT_EQ(Hex(Written(&s)), Hex(bytes));
  EXPECT_EQ(s.GetFullBinarySize(), bytes.size());
  EXPECT_STREQ(s.GetText(RGBUTF8_AUTO), c.utf8);
  EXPECT_STREQ(s.GetText(RGBUTF8_FORCEANSI), c.ansi);

  // A new object is used so that nothing left over from SetText can hide a field the reader
  // forgets to fill.
  CXLUnicodeString read(uint8_t(c.width), c.width == 0 ? uint16_t(c.fixed) : 0xFFFF);
  ASSERT_EQ(ParseExact(&read, bytes), 0);
  EXPECT_EQ(Hex(Written(&read)), Hex(bytes));
  EXPECT_STREQ(read.GetText(RGBUTF8_AUTO), c.utf8);

  // Runs from the empty input up to one byte short. The result must be 3 at each length, and the
  // earlier text has to survive, so a reader may change the object only once the whole structure
  // has been found.
  for (size_t n = 0; n < bytes.size(); n++) {
    CXLUnicodeString cut(uint8_t(c.width), c.width == 0 ? uint16_t(c.fixed) : 0xFFFF);
    // The row without a count field fixes the count at 3, so its text must have three characters.
    // A four-letter text would differ from the fixed count and log an assertion, which the guard
    // does not allow here.
    const char* kept = c.width == 0 ? "kee" : "keep";
    cut.SetText(kept, RGBUTF8_AUTO);
    EXPECT_EQ(ParseExact(&cut, bytes.substr(0, n)), 3) << n;
    EXPECT_STREQ(cut.GetText(RGBUTF8_AUTO), kept) << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Strings, StringCaseTest, ::testing::ValuesIn(kStringCases),
                         [](const ::testing::TestParamInfo<StringCase>& i) { return std::string(i.param.name); });

// Covers both the normal dump and a string whose reserved flag bits are set. The bits have to show
// in the dump and also be written back.
TEST(XLUnicodeString, DumpsOneElementWithTheTextInUtf8) {
  CXLUnicodeString s;
  s.SetText(kEquipe, RGBUTF8_AUTO);
  EXPECT_EQ(Xml(&s), std::string("<XLUnicodeString cchAnyBytes=\"6\" A_fHighByte=\"0x1\" reserved=\"0x0\" asUtf8=\"") +
                         kEquipe + "\"/>");
  CXLUnicodeString reserved;
  // Flag byte 06 has bit 0 clear, so the text is 8-bit, and the remaining seven bits hold 06 >> 1
  // = 3, which is the reserved value in the dump.
  ASSERT_EQ(ParseExact(&reserved, FromHex("01 00 06 41")), 0);
  EXPECT_EQ(Xml(&reserved), "<XLUnicodeString cchAnyBytes=\"1\" A_fHighByte=\"0x0\" reserved=\"0x3\" asUtf8=\"A\"/>");
  EXPECT_EQ(Hex(Written(&reserved)), "01000641");
}

TEST(XLUnicodeString, TextsLongerThanTheCountFieldAreCutToItsMaximum) {
  vtest::NoUnexpectedAssertions guard;
  CShortXLUnicodeString shortString;
  // 300 characters do not fit a one-byte count. The text must be cut to 255; keeping the low byte
  // of the length would give a count of 44 in front of 300 characters.
  shortString.SetText(std::string(300, 'x').c_str(), RGBUTF8_AUTO);
  EXPECT_EQ(shortString.GetNumChars(), 255);
  std::string bytes = Written(&shortString);
  // One count byte, one flag byte and 255 characters of one byte each.
  ASSERT_EQ(bytes.size(), 2u + 255u);
  EXPECT_EQ(uint8_t(bytes[0]), 255);
  EXPECT_EQ(std::string(shortString.GetText(RGBUTF8_AUTO)), std::string(255, 'x'));
}

TEST(XLUnicodeString, FixedCountKeepsItsCountWhenTheTextDiffers) {
  vtest::NoUnexpectedAssertions guard;
  // Two assertions may be logged for the mismatch between text and count, but only this first one
  // is required below.
  guard.Allow("ciSpecifiedNumChars == numChars");
  guard.Allow("strlen((char*)rgb) == (cchAnyBytes)*liCharLen");
  // The enclosing structure owns the count, so it stays 2 whatever the text. From "abcd" only "ab"
  // is kept, written as flag byte 00 followed by 61 62 with no count in front.
  CXLUnicodeStringNoCch s(2);
  s.SetText("abcd", RGBUTF8_AUTO);
  EXPECT_TRUE(guard.Log().HasAssertion("ciSpecifiedNumChars == numChars"));
  EXPECT_EQ(s.GetNumChars(), 2);
  EXPECT_EQ(Hex(Written(&s)), "006162");
}

// Flag 7 is not one of the RGBUTF8 values used elsewhere. The text is still decoded from UTF-8,
// but the character width is whatever the string had before the call, so the same input is written
// in two ways.
TEST(XLUnicodeString, AnUnknownFlagKeepsTheWidthAndIsReported) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("0");
  CXLUnicodeString s;
  s.SetText("Zo\xC3\xAB", 7);
  EXPECT_TRUE(guard.Log().HasAssertion("0"));
  EXPECT_EQ(Hex(Written(&s)), Hex(FromHex("03 00 00 5a6feb")));
  // Forces the string to 16-bit characters first. The next call with flag 7 must then write eb 00
  // for the last letter, where the first call wrote the single byte eb.
  s.SetText("ab", RGBUTF8_FORCEUNICODE);
  s.SetText("Zo\xC3\xAB", 7);
  EXPECT_EQ(Hex(Written(&s)), Hex(FromHex("03 00 01 5a00 6f00 eb00")));
}

// Starts from a 16-bit string on purpose: the default must clear the flag byte as well as the
// count, leaving three zero bytes.
TEST(XLUnicodeString, SetDefaultGoesBackToTheEmpty8BitText) {
  CXLUnicodeString s;
  s.SetText(kEquipe, RGBUTF8_AUTO);
  s.SetDefault();
  EXPECT_EQ(Hex(Written(&s)), "000000");
}

// Without runs or phonetic data the rich string has the same bytes as a plain one: count, flags,
// characters. The calls reuse one object, so each text must also replace the width left by the one
// before.
TEST(RichString, SetTextStoresPlainEntries) {
  vtest::NoUnexpectedAssertions guard;
  CXLUnicodeRichExtendedString s;
  EXPECT_EQ(Hex(Written(&s)), "000000");
  s.SetText("abc", RGBUTF8_AUTO);
  EXPECT_EQ(Hex(Written(&s)), "030000616263");
  s.SetText(kEquipe, RGBUTF8_AUTO);
  EXPECT_EQ(Hex(Written(&s)), Hex(FromHex("06 00 01 c900 7100 7500 6900 7000 6500")));
  // Two count bytes, one flag byte and six characters of two bytes.
  EXPECT_EQ(s.GetFullBinarySize(), 15u);
  EXPECT_STREQ(s.GetText(RGBUTF8_FORCEANSI), "\xC9quipe");
  s.SetText("x", RGBUTF8_FORCEUNICODE);
  EXPECT_EQ(Hex(Written(&s)), "0100017800");
}

TEST(RichString, RunsAndPhoneticBlockAreReadAndWrittenBackWhole) {
  vtest::NoUnexpectedAssertions guard;
  // cch 2, fExtSt and fRichSt, two runs, 10 bytes of phonetic data.
  const std::string bytes = FromHex("02 00 0c 0200 0a000000 6869 01000500 02000600 00112233445566778899");
  CXLUnicodeRichExtendedString s;
  // Flag byte 0c sets bits 2 and 3, so the phonetic size and the run count are both present. The
  // run count (2 bytes) comes before the phonetic size (4 bytes), and both come before the text.
  ASSERT_EQ(ParseExact(&s, bytes), 0);
  // In file order: count and flags 3, run count 2, phonetic size 4, text 2, two runs of 4 bytes,
  // phonetic data 10, together 29.
  EXPECT_EQ(s.GetFullBinarySize(), 3u + 2 + 4 + 2 + 8 + 10);
  EXPECT_EQ(Hex(Written(&s)), Hex(bytes));
  EXPECT_STREQ(s.GetText(RGBUTF8_AUTO), "hi");
  // A run is dumped as one little-endian 32-bit number, so bytes 01 00 05 00 show as 0x50001. Of
  // the phonetic block only the size is dumped, so the byte comparison above is what proves that
  // its content is kept.
  EXPECT_EQ(Xml(&s),
            "<XLUnicodeRichExtendedString cch=\"2\" flags1.A_fHighByte=\"0\" flags1.B_reserved1=\"0\" "
            "flags1.C_fExtSt=\"1\" flags1.D_RichSt=\"1\" flags1.reserved2=\"0x0\" cRun=\"2\" cbExtRst=\"10\" "
            "asUtf8=\"hi\"><FormatRun val=\"0x50001\"/><FormatRun val=\"0x60002\"/></XLUnicodeRichExtendedString>");
  for (size_t n = 0; n < bytes.size(); n++) {
    CXLUnicodeRichExtendedString cut;
    cut.SetText("keep", RGBUTF8_AUTO);
    EXPECT_EQ(ParseExact(&cut, bytes.substr(0, n)), 3) << n;
    // The expected bytes are count 4, flag 0 and "keep". A cut in the runs or the phonetic data
    // comes after the text was already seen, and even then the old content must remain.
    EXPECT_EQ(Hex(Written(&cut)), "0400006b656570") << n;
  }
}

TEST(RichString, HugePhoneticSizeIsRefusedWithoutReading) {
  CXLUnicodeRichExtendedString s;
  // Flag 04 announces 0xFFFFFFFF phonetic bytes with one byte left. A size sum held in 32 bits
  // would wrap to a small number and pass the length check.
  EXPECT_EQ(ParseExact(&s, FromHex("01 00 04 ffffffff 41")), 3);
  // Flag 08 announces 65535 runs, or 262140 bytes, again with one byte left.
  EXPECT_EQ(ParseExact(&s, FromHex("01 00 08 ffff 41")), 3);
}

// ---------------------------------------------------------------------------------------------
// XF parts, SqRef, SXVDEX option

TEST(XFParts, DefaultsWriteTheFourteenBytesAndDump) {
  vtest::NoUnexpectedAssertions guard;
  CCellXF cell;
  CStyleXF style;
  // Three 32-bit words and one 16-bit word. The last two bytes c0 20 are the little-endian value
  // 0x20c0 shown as flags4 in the dump.
  EXPECT_EQ(Hex(Written(&cell)), "200000000000000000000000c020");
  EXPECT_EQ(Hex(Written(&cell)), Hex(FromHex("20 00 00 00 00 00 00 00 00 00 00 00 C0 20")));
  EXPECT_EQ(Hex(Written(&style)), Hex(FromHex("20 00 00 00 00 00 00 00 00 00 00 00 C0 20")));
  EXPECT_EQ(cell.GetFullBinarySize(), 14u);
  EXPECT_EQ(Xml(&cell), "<CellXF flags1=\"0x20\" flags2=\"0x0\" flags3=\"0x0\" flags4=\"0x20c0\"/>");
  // Same fourteen bytes as the cell part, but here the first word is dumped field by field: 0x20
  // has only bit 5 set, which is the value 2 in the three-bit alcV field starting at bit 4.
  EXPECT_EQ(Xml(&style),
            "<StyleXF alc=\"0\" alcV=\"2\" fWrap=\"0\" fJustLast=\"0\" cIndent=\"0\" fShrinkToFit=\"0\" "
            "reserved1=\"0x0\" iReadOrder=\"0\" trot=\"0\" unused=\"0xff\" flags2=\"0x0\" flags3=\"0x0\" "
            "flags4=\"0x20c0\"/>");
}

// The fourth byte has to be written back as read, yet a plain dump prints 0xff in its place, so
// two files that differ only there give the same dump.
TEST(XFParts, StyleUnusedByteShowsOnlyWithDumpFlagTwo) {
  CStyleXF style;
  // alc 1, fWrap, alcV 2, trot 45, cIndent 3, unused byte 0x12.
  const std::string bytes = FromHex("29 2d 03 12  01000000 02000000 0300");
  // First byte 0x29 is 0010 1001 in binary: alc takes bits 0 to 2 (1), fWrap is bit 3 (1) and alcV
  // is bits 4 to 6 (2). The second byte 0x2d is the rotation, 45.
  ASSERT_EQ(ParseExact(&style, bytes), 0);
  EXPECT_EQ(Hex(Written(&style)), Hex(bytes));
  std::string plain = Xml(&style, 0), shown = Xml(&style, 2);
  EXPECT_NE(plain.find("alc=\"1\" alcV=\"2\" fWrap=\"1\" fJustLast=\"0\" cIndent=\"3\""), std::string::npos) << plain;
  EXPECT_NE(plain.find("trot=\"45\" unused=\"0xff\""), std::string::npos) << plain;
  EXPECT_NE(shown.find("unused=\"0x12\""), std::string::npos) << shown;
}

TEST(XFParts, ShortPartsAreRefusedAndLongOnesReported) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("dataSize == 0");
  // Fifteen bytes: the fourteen of a complete part and one too many.
  const std::string bytes = FromHex("01000000 02000000 03000000 0400 ff");
  for (size_t n = 0; n < 14; n++) {
    CCellXF cell;
    CStyleXF style;
    EXPECT_EQ(ParseExact(&cell, bytes.substr(0, n)), 3);
    EXPECT_EQ(ParseExact(&style, bytes.substr(0, n)), 3);
    // The cell still holds its defaults, so a refused read has not stored the words that were
    // complete.
    EXPECT_EQ(Hex(Written(&cell)), "200000000000000000000000c020");
  }
  CCellXF cell;
  // A surplus byte is not an error for the caller: the read returns 0 and the leftover is reported
  // only through the assertion checked next.
  EXPECT_EQ(ParseExact(&cell, bytes), 0);
  EXPECT_TRUE(guard.Log().HasAssertion("dataSize == 0"));
  EXPECT_EQ(Hex(Written(&cell)), Hex(bytes.substr(0, 14)));
  EXPECT_EQ(*cell.Flags4(), 4);
}

TEST(SqRef, ReadsWritesAndDumpsItsRanges) {
  vtest::NoUnexpectedAssertions guard;
  CSqRef empty;
  EXPECT_EQ(empty.GetFullBinarySize(), 2u);
  EXPECT_EQ(Hex(Written(&empty)), "0000");
  EXPECT_EQ(Xml(&empty), "<SqRef cref=\"0\"/>");

  // Count 2, then eight bytes per range in the order first row, last row, first column, last
  // column. The dump prints the columns first, so bytes 01 02 03 04 appear as colFirst 3, colLast
  // 4, rwFirst 1, rwLast 2.
  const std::string bytes = FromHex("0200  0100 0200 0300 0400  0a00 0b00 0c00 0d00");
  CSqRef s;
  ASSERT_EQ(ParseExact(&s, bytes), 0);
  EXPECT_EQ(s.GetFullBinarySize(), 18u);
  EXPECT_EQ(Hex(Written(&s)), Hex(bytes));
  EXPECT_EQ(Xml(&s),
            "<SqRef cref=\"2\"><Ref8 colFirst=\"3\" colLast=\"4\" rwFirst=\"1\" rwLast=\"2\"/>"
            "<Ref8 colFirst=\"12\" colLast=\"13\" rwFirst=\"10\" rwLast=\"11\"/></SqRef>");
  for (size_t n = 0; n < bytes.size(); n++) {
    CSqRef cut;
    EXPECT_EQ(ParseExact(&cut, bytes.substr(0, n)), 3) << n;
    // Size 2 means a count field and no ranges: even when the first range was complete and the
    // second was cut, neither is kept.
    EXPECT_EQ(cut.GetFullBinarySize(), 2u);
  }
}

// The first two bytes are the length of the name, which sits at the end of the structure without a
// count of its own. The value ffff means that no name follows, not even its flag byte.
TEST(SXVDExOpt, SubNameIsPresentUnlessTheCountIsAllOnes) {
  vtest::NoUnexpectedAssertions guard;
  CSXVDEx_Opt none;
  ASSERT_EQ(ParseExact(&none, FromHex("ffff 00000000 00000000")), 0);
  EXPECT_EQ(none.GetFullBinarySize(), 10u);
  EXPECT_EQ(none.GetSubName(), nullptr);

  // Length 3, two 32-bit values, then the name as flag byte 00 and "abc", 14 bytes in all.
  const std::string named = FromHex("0300 01000000 02000000 00 616263");
  CSXVDEx_Opt opt;
  ASSERT_EQ(ParseExact(&opt, named), 0);
  EXPECT_EQ(opt.GetFullBinarySize(), 10u + 1 + 3);
  ASSERT_NE(opt.GetSubName(), nullptr);
  EXPECT_STREQ(opt.GetSubName()->GetText(RGBUTF8_AUTO), "abc");
  for (size_t n = 0; n < named.size(); n++) {
    CSXVDEx_Opt cut;
    EXPECT_EQ(ParseExact(&cut, named.substr(0, n)), 3) << n;
    // Also holds for the cuts at 10 to 13 bytes, where the fixed part is complete and only the
    // name is short.
    EXPECT_EQ(cut.GetSubName(), nullptr);
  }
}

// ---------------------------------------------------------------------------------------------
// Record-type names: the record parser's type table (name, then type), 71 records.

const char kParserTable[] =
    "Formula 0x0006, EOF 0x000A, CalcCount 0x000C, CalcMode 0x000D, CalcPrecision 0x000E, CalcRefMode 0x000F, "
    "CalcDelta 0x0010, CalcIter 0x0011, Protect 0x0012, Password 0x0013, Header 0x0014, Footer 0x0015, "
    "WinProtect 0x0019, Selection 0x001D, Date1904 0x0022, PrintRowCol 0x002A, PrintGrid 0x002B, Font 0x0031, "
    "Window1 0x003D, Backup 0x0040, CodePage 0x0042, Pls 0x004D, DefColWidth 0x0055, WriteAccess 0x005C, "
    "CalcSaveRecalc 0x005F, ColInfo 0x007D, Guts 0x0080, WsBool 0x0081, GridSet 0x0082, HCenter 0x0083, "
    "VCenter 0x0084, BoundSheet8 0x0085, Country 0x008C, HideObj 0x008D, BuiltInFnGroupCount 0x009C, "
    "Setup 0x00A1, MulRk 0x00BD, MulBlank 0x00BE, Mms 0x00C1, ObProj 0x00D3, DBCell 0x00D7, BookBool 0x00DA, "
    "XF 0x00E0, InterfaceHdr 0x00E1, InterfaceEnd 0x00E2, PhoneticInfo 0x00EF, SST 0x00FC, LabelSst 0x00FD, "
    "ExtSST 0x00FF, SXVDEx 0x0100, RRTabId 0x013D, UsesELFs 0x0160, DSF 0x0161, Prot4Rev 0x01AF, "
    "RefreshAll 0x01B7, CodeName 0x01BA, Prot4RevPass 0x01BC, Excel9File 0x01C0, RecalcId 0x01C1, "
    "Dimensions 0x0200, Blank 0x0201, Number 0x0203, Row 0x0208, Index 0x020B, DefaultRowHeight 0x0225, "
    "Window2 0x023E, RK 0x027E, Style 0x0293, Format 0x041E, BOF 0x0809, BookExt 0x0863";

// Reads the literal as pairs of words separated by blanks and returns them keyed by type. A type
// listed twice would overwrite its earlier name, which the size check in the test then catches as
// fewer than 71 entries.
std::map<unsigned, std::string> ParserTable() {
  std::map<unsigned, std::string> table;
  std::istringstream in(kParserTable);
  std::string name, type;
  while (in >> name >> type) {
    // The type word arrives as "0x0006," except for the last one, which has no comma.
    if (!type.empty() && type.back() == ',') type.pop_back();
    table[unsigned(strtoul(type.c_str(), nullptr, 16))] = name;
  }
  return table;
}

// Walks through all 65536 possible types, so it finds missing names, wrong names and names given
// to types outside the table.
TEST(RecordTypeName, AgreesWithTheRecordParserTableForEveryType) {
  const std::map<unsigned, std::string> table = ParserTable();
  ASSERT_EQ(table.size(), 71u);
  unsigned named = 0;
  // The counter is wider than 16 bits on purpose: a uint16_t would wrap from 0xFFFF to 0 and the
  // loop would not end.
  for (unsigned type = 0; type <= 0xFFFF; type++) {
    char name[RecordTypeNameSize];
    // Filled with a letter so that an unknown type must really store an empty string. A function
    // that left the buffer alone would otherwise pass on old zeros.
    memset(name, 'Z', sizeof(name));
    RecordTypeName(uint16_t(type), name);
    auto it = table.find(type);
    if (it == table.end()) {
      EXPECT_STREQ(name, "") << std::hex << type;
    } else {
      EXPECT_EQ(name, it->second) << std::hex << type;
      named++;
    }
  }
  EXPECT_EQ(named, 71u);
  char longest[RecordTypeNameSize];
  RecordTypeName(0x009C, longest);
  // BuiltInFnGroupCount has 19 characters, 20 with the terminator. It is the longest name in the
  // table, and RecordTypeNameSize must leave room for it.
  EXPECT_EQ(strlen(longest) + 1, 20u);
}

// ---------------------------------------------------------------------------------------------
// Parsed formulas

std::string Formula(const std::string& tokenHex, const std::string& extraHex = "") {
  // Puts the two-byte little-endian length in front of the tokens: "1e 0500" becomes 03 00 1e 05
  // 00. The extra bytes are appended after the tokens and are not counted in that length.
  std::string tokens = FromHex(tokenHex);
  std::string out;
  out += char(tokens.size() & 0xFF);
  out += char(tokens.size() >> 8);
  return out + tokens + FromHex(extraHex);
}

struct R1C1Case {
  const char* name;
  const char* tokens;
  // Cell holding the formula, counted from 1, while the rows and columns inside the tokens count
  // from 0.
  unsigned row, col;
  const char* text;
};

// In a reference, the top bit of the column word makes the row relative and the next bit makes the
// column relative. For "24 0000 01c0" in B3 the word is 0xC001: row 1 against 3 gives R[-2], and
// column 2 against 2 gives a plain C. For "44 0500 0180" the word is 0x8001, so only the row is
// relative: row 6 against 3 gives R[3], and the column stays absolute as C2. Integers are
// unsigned, so 409c reads as 40000.
const R1C1Case kR1C1Cases[] = {
    {"relative_sum_of_two_cells_in_B3", "24 0000 00c0  24 0000 01c0  03", 3, 2, "=R[-2]C[-1]+R[-2]C"},
    {"sum_of_area_in_A3", "25 0000 0100 00c0 00c0  19 10 0000", 3, 1, "=SUM(R[-2]C:R[-1]C)"},
    {"absolute_A1_in_B3", "24 0000 0000", 3, 2, "=R1C1"},
    {"own_cell", "24 0400 02c0", 5, 3, "=RC"},
    {"value_class_reference_below", "44 0500 0180", 3, 2, "=R[3]C2"},
    {"integer_5", "1e 0500", 1, 1, "=5"},
    {"integer_40000", "1e 409c", 1, 1, "=40000"},
    {"number_2_5", "1f 0000000000000440", 1, 1, "=2.500000"},
    {"difference_product_quotient", "1e 0700 1e 0200 04", 1, 1, "=7-2"},
    {"product", "1e 0700 1e 0200 05", 1, 1, "=7*2"},
    {"quotient", "1e 0700 1e 0200 06", 1, 1, "=7/2"},
};

void PrintTo(const R1C1Case& c, std::ostream* os) { *os << c.name; }

class R1C1Test : public ::testing::TestWithParam<R1C1Case> {};

TEST_P(R1C1Test, GivesTheTextRelativeToTheCellAndWritesTheBytesBack) {
  const R1C1Case& c = GetParam();
  vtest::NoUnexpectedAssertions guard;
  const std::string bytes = Formula(c.tokens);
  CCellParsedFormula f;
  ASSERT_EQ(ParseExact(&f, bytes), 0);
  EXPECT_EQ(f.GetFullBinarySize(), bytes.size());
  EXPECT_EQ(Hex(Written(&f)), Hex(bytes));
  // Checked first and fatally, because a null text is the answer for formulas that cannot be
  // shown.
  ASSERT_NE(f.ToR1C1Text(c.row, c.col), nullptr);
  EXPECT_STREQ(f.ToR1C1Text(c.row, c.col), c.text);
  // Made once: later calls give the same text whatever the cell.
  EXPECT_STREQ(f.ToR1C1Text(c.row + 7, c.col + 7), c.text);
}

INSTANTIATE_TEST_SUITE_P(Formulas, R1C1Test, ::testing::ValuesIn(kR1C1Cases),
                         [](const ::testing::TestParamInfo<R1C1Case>& i) { return std::string(i.param.name); });

TEST(ParsedFormula, AThirdOperandIsDroppedWithAnAssertion) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("stackErr == VELKORERR_Success");
  guard.Allow("lpStack->size() == 2");
  guard.Allow("lpStack->size() == 1");
  CCellParsedFormula f;
  // Five tokens: three references, a multiplication and an addition. Both operators come after the
  // third reference, so three operands would have to wait at once.
  ASSERT_EQ(ParseExact(&f, Formula("24 0000 00c0  24 0000 01c0  24 0000 02c0  05  03")), 0);
  // Only the equals sign remains, so the text is not null although the formula could not be
  // expressed.
  EXPECT_STREQ(f.ToR1C1Text(3, 4), "=");
  EXPECT_TRUE(guard.Log().HasAssertion("stackErr == VELKORERR_Success"));
}

// The length field covers the five token bytes only. The three bytes behind them must be written
// back after the tokens, and asking for the text gives null.
TEST(ParsedFormula, ExtraBytesAreKeptAndBlockTheText) {
  vtest::NoUnexpectedAssertions guard;
  // A shared-formula pointer followed by bytes after the token array.
  const std::string bytes = Formula("02 0100 0200", "aa bb cc");
  CCellParsedFormula f;
  ASSERT_EQ(ParseExact(&f, bytes), 0);
  EXPECT_EQ(f.ToR1C1Text(1, 1), nullptr);
  EXPECT_EQ(Hex(Written(&f)), Hex(bytes));
}

TEST(ParsedFormula, UnknownTokenIsKeptRawAndWrittenBackByteForByte) {
  vtest::NoUnexpectedAssertions guard;
  // A reference, then a string token (not handled), then an addition.
  const std::string bytes = Formula("24 0000 00c0  17 03 00 78797a  03");
  CCellParsedFormula f;
  // Result 1 differs from both success (0) and truncation (3): the bytes were taken in, but part
  // of them was not understood.
  EXPECT_EQ(ParseExact(&f, bytes), 1);
  EXPECT_TRUE(guard.Log().Contains("libOrvo does not support a part of a Formula"));
  // Parsing stops at the first token it does not know. Later tokens are not searched for, since
  // the length of an unknown token cannot be relied on to find where the next one starts.
  EXPECT_EQ(f.ciTokens.count(), 1u);
  ASSERT_NE(f.cpExtraData, nullptr);
  // The six bytes of the string token plus the addition token behind it. With the two length bytes
  // and the five-byte reference this makes the full 14 bytes.
  EXPECT_EQ(f.cpExtraData->GetUsefulLength(), 7u);
  EXPECT_EQ(f.GetFullBinarySize(), bytes.size());
  EXPECT_EQ(Hex(Written(&f)), Hex(bytes));
  EXPECT_EQ(f.ToR1C1Text(1, 1), nullptr);
}

// Token 19 is told apart by its second byte: 10 is the sum, while 08 here is reported with an
// assertion and result 1, and its bytes are kept.
TEST(ParsedFormula, AttributeOtherThanSumIsNotHandled) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("0");
  const std::string bytes = Formula("1e 0100 19 08 0000");
  CCellParsedFormula f;
  EXPECT_EQ(ParseExact(&f, bytes), 1);
  EXPECT_TRUE(guard.Log().HasAssertion("0"));
  EXPECT_EQ(Hex(Written(&f)), Hex(bytes));
}

// The full formula has 2 length bytes and tokens of 9, 4, 9 and 1 bytes, so the cuts fall inside
// tokens as well as between them.
TEST(ParsedFormula, EveryTruncationIsRefusedAndStillWrittenBackAsRead) {
  const std::string bytes = Formula("25 0000 0100 00c0 00c0  19 10 0000  1f 0000000000000440  03");
  for (size_t n = 0; n < bytes.size(); n++) {
    vtest::NoUnexpectedAssertions guard;
    CCellParsedFormula f;
    const std::string cut = bytes.substr(0, n);
    EXPECT_EQ(ParseExact(&f, cut), 3) << n;
    // Below two bytes there is no complete length field to write back. From two on, the length is
    // written as it was read, 23, even though fewer token bytes follow it.
    if (n >= 2) {
      EXPECT_EQ(Hex(Written(&f)), Hex(cut)) << n;
    }
  }
}

// One object goes through several token kinds in a row, so each maker must also drop the token
// made before it. The sizes show this: 5, then 4, then 9, not their sum.
TEST(ParsedFormula, TokenMakersGiveFreshTokensOfTheirKind) {
  CPtg t;
  EXPECT_EQ(t.GetFullBinarySize(), 0u);
  unsigned char* p = t.MakePtgRef();
  EXPECT_EQ(p[0], 0x24);
  // The returned pointer is the token's own buffer, so bytes changed through it change what is
  // written.
  EXPECT_EQ(t.cpPtgRef, p);
  EXPECT_EQ(t.GetFullBinarySize(), 5u);
  p = t.MakePtgAttrSum();
  EXPECT_EQ(t.cpPtgRef, nullptr);
  EXPECT_EQ(p[0], 0x19);
  EXPECT_EQ(p[1], 0x10);
  EXPECT_EQ(t.GetFullBinarySize(), 4u);
  EXPECT_EQ(t.MakePtgNum()[0], 0x1f);
  EXPECT_EQ(t.GetFullBinarySize(), 9u);
  // An emptied token has size 0 and writes nothing, just like a newly constructed one.
  t.Reset();
  EXPECT_EQ(t.GetFullBinarySize(), 0u);
  EXPECT_EQ(Written(&t), "");
}

}  // namespace
