// The BIFF8 record classes: each record written from its example values gives the example bytes,
// those bytes read back give an equal record, every truncation of them is refused (or, for the
// records made of lists, read without going past the payload), and the XML dumps are well-formed.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BiffRecordKit.h"
#include "VelkorTest.h"

using biffkit::FromHex;
using biffkit::NewRecord;
using biffkit::ParseExact;
using biffkit::Written;
using biffkit::Xml;
using vtest::Hex;

namespace {

const char kEquipe[] = "\xC3\x89quipe";  // "Équipe" in UTF-8

// One row of the record table. A row with a null make goes through the reading checks alone; the
// others are also built and written. The three limits describe shortened payloads: from listFrom
// on, or at a size in accepted, the result must be 0, from malformedFrom on it must be 1, and
// otherwise 3. Their UINT_MAX and empty defaults mean that each shortened payload must give 3.
struct Fixture {
  Fixture(std::string aName, std::function<CRecord*()> aMake, std::string aHex, std::string aXml,
          unsigned aListFrom = UINT_MAX, std::vector<unsigned> aAccepted = {}, unsigned aMalformedFrom = UINT_MAX)
      : name(aName),
        make(aMake),
        hex(aHex),
        xml(aXml),
        listFrom(aListFrom),
        accepted(aAccepted),
        malformedFrom(aMalformedFrom) {}
  std::string name;
  std::function<CRecord*()> make;  // the record built from the example values; null: read from hex
  std::string hex;                 // the whole record, header included
  std::string xml;
  unsigned listFrom;               // truncated payloads of at least this size are still records
  std::vector<unsigned> accepted;  // other truncated payload sizes that are still records
  unsigned malformedFrom;          // truncated payloads of at least this size are refused as malformed
  // Not a constructor argument, so a row that needs it is built as a named variable, changed and
  // then pushed. With 0 the font dump prints X for its unused bits, with 2 it prints their values.
  unsigned dumpFlags = 0;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show the raw bytes of the struct instead of the row's name.
void PrintTo(const Fixture& f, std::ostream* os) { *os << f.name; }

// Callers have to name T, because a lambda passed for a std::function parameter gives the compiler
// nothing to deduce it from. The returned function holds its own copy of setup and allocates a new
// record at each call, which the caller owns; the test puts it in a unique_ptr. Without a setup
// the record keeps what its constructor gave it.
template <class T>
std::function<CRecord*()> Make(std::function<void(T*)> setup = nullptr) {
  return [setup]() {
    T* r = new T();
    if (setup) setup(r);
    return static_cast<CRecord*>(r);
  };
}

// The value serves twice, as the expected payload and as the expected XML, and the row's record is
// made by NewRecord with nothing set on it. It therefore has to equal the class's default.
struct U16Row {
  uint16_t type;
  const char* element;
  uint16_t value;
};

// Type, element, default value of the two-byte records.
const U16Row kU16Rows[] = {
    {0x000C, "CalcCount", 100}, {0x000D, "CalcMode", 1},     {0x000E, "CalcPrecision", 1},
    {0x000F, "CalcRefMode", 1}, {0x0011, "CalcIter", 0},     {0x0012, "Protect", 0},
    {0x0013, "Password", 0},    {0x0019, "WinProtect", 0},   {0x0022, "Date1904", 0},
    {0x002A, "PrintRowCol", 0}, {0x0040, "Backup", 0},       {0x0042, "CodePage", 1200},
    {0x0055, "DefColWidth", 10}, {0x005F, "CalcSaveRecalc", 1}, {0x0082, "GridSet", 1},
    {0x0083, "HCenter", 0},     {0x0084, "VCenter", 0},      {0x008D, "HideObj", 0},
    {0x009C, "BuiltInFnGroupCount", 14}, {0x00E1, "InterfaceHdr", 1200}, {0x0160, "UsesELFs", 1},
    {0x0161, "DSF", 0},         {0x01AF, "Prot4Rev", 0},     {0x01B7, "RefreshAll", 0},
    {0x01BC, "Prot4RevPass", 0},
};

// Low byte first, as the file stores its words: 1200 is 0x04B0 and gives "b004".
std::string Le16(unsigned v) { return biff::Format("%02x%02x", v & 0xFF, (v >> 8) & 0xFF); }

// Builds the whole table afresh at each call. The names end up in the test names, so they must be
// unique and made of letters, digits and underscores. A new row also counts in the seed check of
// the fuzz corpus, which wants at least as many seeds as there are rows.
std::vector<Fixture> Fixtures() {
  std::vector<Fixture> f;
  // The code page row, for example, becomes "4200" + "0200" + "b004": the type, a payload length
  // of 2 and the value 1200.
  for (const U16Row& row : kU16Rows) {
    uint16_t type = row.type;
    f.push_back({std::string("u16_") + row.element, [type]() { return NewRecord(type); },
                 Le16(type) + "0200" + Le16(row.value),
                 biff::Format("<%s value=\"%u\"/>", row.element, unsigned(row.value))});
  }

  // Cell records
  f.push_back({"labelsst_default", Make<CLabelSst>(), "FD000A00 0000 0000 0F00 00000000",
               "<LabelSst cell-ixfe=\"15\" cell-rw=\"0\" cell-col=\"0\" isst=\"0\"/>"});
  f.push_back({"blank", Make<CBlank>([](CBlank* r) { r->rw = 2; r->col = 3; r->ixfe = 15; }), "0102 0600 0200 0300 0F00",
               "<Blank cell-ixfe=\"15\" cell-rw=\"2\" cell-col=\"3\"/>"});
  // 2.5 is the double 0x4004000000000000, so its little-endian bytes end in 0440.
  f.push_back({"number_2_5", Make<CNumber>([](CNumber* r) { r->rw = 1; r->num = 2.5; }),
               "0302 0E00 0100 0000 0F00 0000000000000440",
               "<Number cell-rw=\"1\" cell-col=\"0\" cell-ixfe=\"15\" num=\"2.500000\"/>"});
  // The low two bits of 0xFFFFFDAB are both set: an integer, to be divided by 100. The signed
  // value is -597, and shifting it right by two gives -150. The dump prints that integer before
  // the division, while GetValue returns -1.5.
  f.push_back({"rk_int_x100", Make<CRK>([](CRK* r) { r->rk.rk = 0xFFFFFDAB; }), "7E02 0A00 0000 0000 0F00 ABFDFFFF",
               "<RK rw=\"0\" col=\"0\" rkrec-ixfe=\"15\"><RkNumber A_fX100=\"1\" B_fInt=\"1\" value=\"-150\"/></RK>"});
  // Both low bits are clear here, so the word is the upper half of a double whose lower half is
  // zero: 0x3FF8000000000000 is 1.5.
  f.push_back({"rk_double", Make<CRK>([](CRK* r) { r->rw = 4; r->col = 2; r->ixfe = 16; r->rk.rk = 0x3FF80000; }),
               "7E02 0A00 0400 0200 1000 0000F83F",
               "<RK rw=\"4\" col=\"2\" rkrec-ixfe=\"16\"><RkNumber A_fX100=\"0\" B_fInt=\"0\" value=\"1.500000\"/></RK>"});
  // The last column is inclusive: two entries from column 2 end at column 3. Row, first and last
  // column take 6 bytes, so shorter payloads give 3. From 6 on the fields can be read but no
  // longer agree: cut to 8 bytes, the run has one entry, and the word 16 that was the second entry
  // is now taken as the last column.
  f.push_back({"mulblank",
               Make<CMulBlank>([](CMulBlank* r) {
                 r->rw = 1;
                 r->col = 2;
                 r->AddIxfe(15);
                 r->AddIxfe(16);
                 r->colLast = 3;
               }),
               "BE00 0A00 0100 0200 0F00 1000 0300",
               "<MulBlank rw=\"1\" colFirst=\"2\" colLast=\"3\"><IXFE value=\"15\"/><IXFE value=\"16\"/></MulBlank>",
               UINT_MAX,
               {},
               6});
  // SetInt shifts the number left by two and puts the flags in the low bits: 12 gives 48 + 2 =
  // 0x32, and 150 with the division flag gives 600 + 3 = 0x25B. An entry takes 6 bytes, so the
  // payload is 4 + 2 * 6 + 2 = 18 bytes.
  f.push_back(
      {"mulrk",
       Make<CMulRk>([](CMulRk* r) {
         RkRec a{15, {0}}, b{15, {0}};
         a.rk.SetInt(12, false);
         b.rk.SetInt(150, true);
         r->col = 1;
         r->AddRkRec(a);
         r->AddRkRec(b);
         r->colLast = 2;
       }),
       "BD00 1200 0000 0100 0F00 32000000 0F00 5B020000 0200",
       "<MulRk rw=\"0\" colFirst=\"1\" colLast=\"2\"><RkRec rkrec-ixfe=\"15\"><RkNumber A_fX100=\"0\" B_fInt=\"1\" "
       "value=\"12\"/></RkRec><RkRec rkrec-ixfe=\"15\"><RkNumber A_fX100=\"1\" B_fInt=\"1\" value=\"150\"/></RkRec>"
       "</MulRk>",
       UINT_MAX,
       {},
       6});
  // The cell is at row 2, column 1, counted from 0, and its tokens refer to row 0, columns 0 and
  // 1. The dump shows them relative to the cell, hence R[-2]C[-1] and R[-2]C. The stored result is
  // the double 10.0; the dump splits it into its top word, 0x4024 = 16420, and the six bytes
  // below, which are zero.
  f.push_back({"formula_in_B3", nullptr,
               "0600 2100 0200 0100 0F00 0000000000002440 0000 84007FFC 0B00 24000000C0 24000001C0 03",
               "<Formula cell-col=\"1\" cell-rw=\"2\" cell-ixfe=\"15\" val-fExprO=\"16420\" val=\"0x000000000000\" "
               "Flags1=\"0x0\" chn=\"0x84007ffc\" parsedFormula=\"=R[-2]C[-1]+R[-2]C\"/>"});

  // Row blocks, index, dimensions
  f.push_back({"row_default", Make<CRowRecord>(), "0802 1000 0000 0000 0000 FF00 0000 0000 0001 0F00",
               "<RowRecord rw=\"0\" colMic=\"0\" colMac=\"0\" miyRw=\"255\" reserved1=\"0x0\" unused1=\"0x0\" "
               "flags1=\"0x100\" flags2=\"0xf\"/>"});
  // After the 4-byte offset the payload is a plain list of words with no count of its own. A cut
  // from 4 bytes on is thus still a record with fewer entries; at 5 bytes it has none, and one
  // byte is left over.
  f.push_back({"dbcell", Make<CDBCell>([](CDBCell* r) {
                 r->dbRtrw = 52;
                 r->rgdb.push_back(new uint16_t(0));
                 r->rgdb.push_back(new uint16_t(20));
               }),
               "D700 0800 34000000 0000 1400", "<DBCell dbRtrw=\"52\"><rgdb value=\"0\"/><rgdb value=\"20\"/></DBCell>", 4});
  // Sixteen fixed bytes come before the list of 4-byte pointers, so a payload of 16 to 19 bytes is
  // a valid index without pointers.
  f.push_back({"index", Make<CIndex>([](CIndex* r) {
                 r->SetRwMac(1);
                 r->SetIbXF(500);
                 r->rgibRgDBCell.push_back(new uint32_t(700));
               }),
               "0B02 1400 00000000 00000000 01000000 F4010000 BC020000",
               "<Index reserved=\"0x0\" rwMic=\"0\" rwMac=\"1\" ibXF=\"500\"><FilePointer value=\"700\"/></Index>", 16});
  f.push_back({"dimensions", Make<CDimensions>([](CDimensions* r) {
                 r->SetRows(3, 6);
                 r->SetColumns(0, 3);
               }),
               "0002 0E00 03000000 06000000 0000 0300 0000",
               "<Dimensions rwMic=\"3\" rwMac=\"6\" colMic=\"0\" colMac=\"3\" reserved=\"0x0\"/>"});

  // Workbook-globals records
  f.push_back({"bof_default", Make<CBOF>(), "0908 1000 0006 0000 9B20 CD07 C9C00000 06030000",
               "<BOF version=\"1536\" dt=\"0\" rupBuild=\"8347\" rupYear=\"1997\" Flags1=\"0xc0c9\" Flags2=\"0x306\"/>"});
  // A record with no payload has nothing to shorten, so the truncation test passes over it without
  // a single check.
  f.push_back({"eof", Make<CXlsEOF>(), "0A00 0000", "<EOF/>"});
  f.push_back({"interfaceend", Make<CInterfaceEnd>(), "E200 0000", "<InterfaceEnd/>"});
  f.push_back({"excel9file", Make<CExcel9File>(), "C001 0000", "<Excel9File/>"});
  f.push_back({"mms", Make<CMms>(), "C100 0200 0000", "<Mms reserved1=\"0x0\" reserved2=\"0x0\"/>"});
  f.push_back({"bookbool", Make<CBookBool>(), "DA00 0200 0000", "<BookBool Flags=\"0x0\"/>"});
  f.push_back({"country", Make<CCountry>(), "8C00 0400 2100 2100", "<Country iCountryDef=\"33\" iCountryWinIni=\"33\"/>"});
  f.push_back({"recalcid", Make<CRecalcId>(), "C101 0800 C101 0000 22BE0100",
               "<RecalcId rt=\"449\" reserved=\"0x0\" dwBuild=\"114210\"/>"});
  f.push_back({"window1", Make<CWindow1>(), "3D00 1200 F000 8700 DC23 9411 3800 0000 0000 0100 5802",
               "<Window1 xWn=\"240\" yWn=\"135\" dxWn=\"9180\" dyWn=\"4500\" Flags=\"0x38\" itabCur=\"0\" itabFirst=\"0\" "
               "ctabSel=\"1\" wTabRatio=\"600\"/>"});
  f.push_back({"bookext", Make<CBookExt>(), "6308 1500 6308 0000 0000000000000000 15000000 00000000 CC",
               "<BookExt cb=\"21\" Flags=\"0x0\" grbit1=\"0xcc\"><frtHeader RT=\"2147\" grbitFr=\"0x0\" "
               "reserved=\"0x0000000000000000\"/></BookExt>"});
  // One byte longer than the row above, and the dump shows grbit2 as well. Cut to 21 bytes this
  // payload must be refused, although the row above is complete at that size: the two differ in
  // cb, 22 against 21, and in Flags.
  f.push_back({"bookext_both_grbits", nullptr, "6308 1600 6308 0000 0000000000000000 16000000 01000000 CC 02",
               "<BookExt cb=\"22\" Flags=\"0x1\" grbit1=\"0xcc\" grbit2=\"0x2\"><frtHeader RT=\"2147\" grbitFr=\"0x0\" "
               "reserved=\"0x0000000000000000\"/></BookExt>"});
  // The name is set explicitly because a new record takes it from the environment, which would
  // make the bytes depend on the machine. The payload has a fixed size of 112 bytes: 3 for the
  // string's count and flag, 7 for the name and 102 spaces. Shorter payloads are refused even when
  // they hold the whole name.
  f.push_back({"writeaccess_unknown", Make<CWriteAccess>([](CWriteAccess* r) { r->SetUserName("Unknown", RGBUTF8_FORCEANSI); }),
               "5C00 7000 0700 00 556E6B6E6F776E" + [] {
                     std::string s;
                     for (int i = 0; i < 102; i++) s += "20";
                     return s;
                   }(),
               "<WriteAccess userName=\"Unknown\"/>"});
  // The first id handed out by a new record is 1. The payload is nothing but a list, so even an
  // empty one is read.
  f.push_back({"rrtabid", Make<CRRTabId>([](CRRTabId* r) { r->AddTabIdLast(r->NewTabId()); }), "3D01 0200 0100",
               "<RRTabId><TabId value=\"1\"/></RRTabId>", 0});
  f.push_back({"boundsheet8_default", Make<CBoundSheet8>(), "8500 0E00 00000000 00 00 06 00 466575696C31",
               "<BoundSheet8 lbPlyPos=\"0\" Flags=\"0x0\" dt=\"0\" stName=\"Feuil1\"/>"});
  // With RGBUTF8_AUTO the accented letter makes the whole name two bytes per character, with the
  // flag byte at 1: 8 + 6 * 2 = 20 bytes. The plain "0.00" of the format row below stays at one
  // byte per character under the same setting.
  f.push_back({"boundsheet8_accented", Make<CBoundSheet8>([](CBoundSheet8* r) {
                 r->lbPlyPos = 1234;
                 r->SetName(kEquipe, RGBUTF8_AUTO);
               }),
               "8500 1400 D2040000 00 00 06 01 C900 7100 7500 6900 7000 6500",
               std::string("<BoundSheet8 lbPlyPos=\"1234\" Flags=\"0x0\" dt=\"0\" stName=\"") + kEquipe + "\"/>"});
  // Shared by two rows that differ in their dump flags alone. The name is stored with two bytes
  // per character although it is plain ASCII, so the payload is 14 + 2 + 10 = 26 bytes.
  const std::string fontHex = "3100 1A00 C800 00 00 FF7F 9001 0000 00 00 00 FF 05 01 4100 7200 6900 6100 6C00";
  const std::string fontName = "<XLUnicodeString cchAnyBytes=\"5\" A_fHighByte=\"0x1\" reserved=\"0x0\" asUtf8=\"Arial\"/>";
  f.push_back({"font_default", Make<CFontRecord>(), fontHex,
               "<Font dyHeight=\"200\" A_unused1=\"X\" B_fItalic=\"0\" C_unused2=\"X\" D_fStrikeOut=\"0\" E_fOutline=\"0\" "
               "F_fShadow=\"0\" G_fCondense=\"0\" H_fExtend=\"0\" reserved=\"0x0\" icv=\"32767\" bls=\"400\" sss=\"0\" "
               "uls=\"0\" bFamily=\"0\" bCharSet=\"0\" unused3=\"XX\">" +
                   fontName + "</Font>"});
  Fixture shown{"font_unused_shown", Make<CFontRecord>(), fontHex,
                "<Font dyHeight=\"200\" A_unused1=\"0x0\" B_fItalic=\"0\" C_unused2=\"0x0\" D_fStrikeOut=\"0\" "
                "E_fOutline=\"0\" F_fShadow=\"0\" G_fCondense=\"0\" H_fExtend=\"0\" reserved=\"0x0\" icv=\"32767\" "
                "bls=\"400\" sss=\"0\" uls=\"0\" bFamily=\"0\" bCharSet=\"0\" unused3=\"0xff\">" +
                    fontName + "</Font>"};
  shown.dumpFlags = 2;
  f.push_back(shown);
  f.push_back({"format", Make<CFormat>([](CFormat* r) { r->Set(164, "0.00", RGBUTF8_AUTO); }), "1E04 0900 A400 0400 00 302E3030",
               "<Format ifmt=\"164\" stFormat=\"0.00\"/>"});
  // The last 14 bytes of both XF rows. The same bytes are dumped as a StyleXF or a CellXF
  // depending on fStyle, bit 2 of the word before them: it is set in 0xFFF5 and clear in 0xFFF1.
  // The upper 12 bits of that word are the parent, 4095 in both.
  const std::string part = "20000000 00000000 00000000 C020";
  f.push_back({"xf_default", Make<CXF>(), "E000 1400 0000 0000 F5FF " + part,
               "<XF ifnt=\"0\" ifmt=\"0\" fLocked=\"1\" fHidden=\"0\" fStyle=\"1\" f123Prefix=\"0\" ixfparent=\"4095\">"
               "<StyleXF alc=\"0\" alcV=\"2\" fWrap=\"0\" fJustLast=\"0\" cIndent=\"0\" fShrinkToFit=\"0\" "
               "reserved1=\"0x0\" iReadOrder=\"0\" trot=\"0\" unused=\"0xff\" flags2=\"0x0\" flags3=\"0x0\" "
               "flags4=\"0x20c0\"/></XF>"});
  // Giving the record a cell part is enough to clear fStyle; nothing else is set here.
  f.push_back({"xf_cell", Make<CXF>([](CXF* r) { r->SetCellXF(new CCellXF()); }), "E000 1400 0000 0000 F1FF " + part,
               "<XF ifnt=\"0\" ifmt=\"0\" fLocked=\"1\" fHidden=\"0\" fStyle=\"0\" f123Prefix=\"0\" ixfparent=\"4095\">"
               "<CellXF flags1=\"0x20\" flags2=\"0x0\" flags3=\"0x0\" flags4=\"0x20c0\"/></XF>"});
  // The top bit of the first word marks a built-in style, followed by two data bytes. When it is
  // clear, as in the next row, a counted name follows instead.
  f.push_back({"style_default", Make<CStyleRecord>(), "9302 0400 0080 00FF",
               "<Style ixfe=\"0\" unused=\"0x0\" fBuiltIn=\"1\" builtInData=\"0xff00\"/>"});
  f.push_back({"style_user", nullptr, "9302 0900 1000 0400 00 4D696E65",
               "<Style ixfe=\"16\" unused=\"0x0\" fBuiltIn=\"0\" user=\"Mine\"/>"});
  // Dumped like an unknown record, with its type alone, yet still parsed by its own layout: each
  // shortened payload must give 3, whereas unknown types are read at any length.
  f.push_back({"codename", nullptr, "BA01 0800 0500 00 5368656574", "<Record RecordType=\"442\"/>"});
  f.push_back({"obproj", Make<CObProj>(), "D300 0000", "<Record RecordType=\"211\"/>"});
  // A name length of 0xFFFF means that no string follows the eight reserved bytes. In the next row
  // the length is 3 and the flag byte and characters come after those bytes, so the length and its
  // text are not adjacent.
  f.push_back({"sxvdex", nullptr, "0001 1400 0100 0200 0300 0400 0500 FFFF 00000000 00000000",
               "<Record RecordType=\"256\"/>"});
  f.push_back({"sxvdex_subname", nullptr, "0001 1800 0100 0200 0300 0400 0500 0300 00000000 00000000 00 616263",
               "<Record RecordType=\"256\"/>"});
  f.push_back({"unknown_type", nullptr, "3412 0200 ABCD", "<Record RecordType=\"4660\"/>", 0});
  f.push_back({"continue_is_unknown", nullptr, "3C00 0300 010203", "<Record RecordType=\"60\"/>", 0});

  // Worksheet records
  f.push_back({"calcdelta", Make<CCalcDelta>(), "1000 0800 FCA9F1D24D62503F", "<CalcDelta numDelta=\"0.001000\"/>"});
  f.push_back({"colinfo_default", Make<CColInfo>(), "7D00 0C00 0000 0000 0000 0000 0200 FF00",
               "<ColInfo colFirst=\"0\" colLast=\"0\" coldx=\"0\" ixfe=\"0\" Flags=\"2\" unused2=\"255\"/>"});
  // Needs the dump flag because the unused field is 0: without it the XML would say 255.
  Fixture colinfo{"colinfo_unused_shown", nullptr, "7D00 0C00 0100 0300 0009 0F00 0200 0000",
                  "<ColInfo colFirst=\"1\" colLast=\"3\" coldx=\"2304\" ixfe=\"15\" Flags=\"2\" unused2=\"0\"/>"};
  colinfo.dumpFlags = 2;
  f.push_back(colinfo);
  f.push_back({"defaultrowheight", Make<CDefaultRowHeight>(), "2502 0400 0000 FF00",
               "<DefaultRowHeight Flags1=\"0x0\" miyRw=\"255\"/>"});
  // Bit 0x2 of the flags decides what the second word means: here it is the height of hidden rows,
  // 20, and the dump names it miyRwHidden instead of miyRw.
  f.push_back({"defaultrowheight_hidden", nullptr, "2502 0400 0200 1400",
               "<DefaultRowHeight Flags1=\"0x2\" miyRwHidden=\"20\"/>"});
  f.push_back({"header_empty", Make<CHeader>(), "1400 0000", "<Header/>"});
  f.push_back({"footer_empty", Make<CFooter>(), "1500 0000", "<Footer/>"});
  // Cut to nothing, the payload is simply an empty header, so size 0 is accepted. Sizes 1 to 4
  // hold an incomplete string and are refused.
  f.push_back({"header_text", nullptr, "1400 0500 0200 00 2650", "<Header userName=\"&amp;P\"/>", UINT_MAX, {0}});
  f.push_back({"footer_unicode", nullptr, "1500 0700 0200 01 2600 AC20", "<Footer userName=\"&amp;\xE2\x82\xAC\"/>",
               UINT_MAX, {0}});
  f.push_back({"guts", Make<CGuts>(), "8000 0800 0000 0000 0000 0000",
               "<Guts unused1=\"0x0\" unused2=\"0x0\" iLevelRwMac=\"0\" iLevelColMac=\"0\"/>"});
  f.push_back({"phoneticinfo_default", Make<CPhoneticInfo>(), "EF00 0600 0000 3700 0000",
               "<PhoneticInfo phs=\"0x370000\"><SqRef cref=\"0\"/></PhoneticInfo>"});
  // The range is stored with its rows first, 0 to 5, then its columns, 0 to 2, while the dump
  // lists the columns first. The count comes before it, so the payload is 4 + 2 + 8 = 14 bytes.
  f.push_back({"phoneticinfo_range", nullptr, "EF00 0E00 0000 3700 0100 0000 0500 0000 0200",
               "<PhoneticInfo phs=\"0x370000\"><SqRef cref=\"1\"><Ref8 colFirst=\"0\" colLast=\"2\" rwFirst=\"0\" "
               "rwLast=\"5\"/></SqRef></PhoneticInfo>"});
  f.push_back({"pls_empty", nullptr, "4D00 0200 0000", "<Pls reserved=\"0x0\" rgb=\"\"/>", 2});
  // Whatever follows the reserved word belongs to rgb, so a cut from 2 bytes on is still a record,
  // even one that ends in the middle of a character.
  f.push_back({"pls_device", nullptr, "4D00 0600 0000 4800 5000", "<Pls reserved=\"0x0\" rgb=\"HP\"/>", 2});
  f.push_back({"printgrid", Make<CPrintGrid>(), "2B00 0200 0000", "<PrintGrid Flags1=\"0x0\"/>"});
  // Nine fixed bytes, then 6 per range: two row words and two column bytes. One range gives 15
  // bytes.
  f.push_back({"selection_default", Make<CSelection>(), "1D00 0F00 03 0000 0000 0000 0100 0000 0000 00 00",
               "<Selection pnn=\"3\" rwAct=\"0\" colAct=\"0\" irefAct=\"0\" cref=\"1\"><RefU colFirst=\"0\" "
               "colLast=\"0\" rwFirst=\"0\" rwLast=\"0\"/></Selection>"});
  // The active range index is signed, so 0xFFFF is dumped as -1. A count of 0 leaves the nine
  // fixed bytes alone.
  f.push_back({"selection_empty", nullptr, "1D00 0900 03 0500 0200 FFFF 0000",
               "<Selection pnn=\"3\" rwAct=\"5\" colAct=\"2\" irefAct=\"-1\" cref=\"0\"/>"});
  f.push_back({"setup_default", Make<CSetup>(),
               "A100 2200 0000 FF00 0100 0100 0100 0400 1500 0000 8A1D3CFCFD7EDF3F 8A1D3CFCFD7EDF3F 4231",
               "<Setup iPaperSize=\"0\" iScale=\"255\" iPageStart=\"1\" iFitWidth=\"1\" Flags1=\"0x4\" iRes=\"21\" "
               "iVRes=\"0\" numHdr=\"0.492126\" numFtr=\"0.492126\" iCopies=\"12610\"/>"});
  f.push_back({"window2_default", Make<CWindow2>(), "3E02 1200 B600 0000 0000 4000 0000 0000 0000 0000 0000",
               "<Window2 Flags1=\"0xb6\" rwTop=\"0\" colLeft=\"0\" icvHdr=\"64\" reserved2=\"0x0\" wScaleSLV=\"0\" "
               "wScaleNormal=\"0\" unused=\"0x0\" reserved3=\"0x0\"/>"});
  f.push_back({"wsbool", Make<CWsBool>(), "8100 0200 C104", "<WsBool Flags1=\"0x4c1\"/>"});
  return f;
}

class RecordFixture : public ::testing::TestWithParam<Fixture> {};

TEST_P(RecordFixture, WritesTheExampleBytesReadsThemBackAndDumps) {
  const Fixture& fx = GetParam();
  vtest::NoUnexpectedAssertions guard;
  const std::string bytes = FromHex(fx.hex);
  // The type and length are read straight from the first four bytes below, so a shorter example
  // has to stop the test here.
  ASSERT_GE(bytes.size(), 4u);
  const uint16_t type = biff::U16(reinterpret_cast<const unsigned char*>(bytes.data()));
  // Checks the table itself: a miscounted length in an example shows up as a fixture error and not
  // as a failure of the record class.
  ASSERT_EQ(biff::U16(reinterpret_cast<const unsigned char*>(bytes.data()) + 2), bytes.size() - 4) << "fixture header";
  const std::string payload = bytes.substr(4);

  if (fx.make) {
    std::unique_ptr<CRecord> made(fx.make());
    EXPECT_EQ(made->GetRecordType(), type);
    EXPECT_EQ(Hex(Written(made.get())), Hex(bytes));
    // The full size includes the 4-byte header, so it is compared with the whole record and not
    // with the payload.
    EXPECT_EQ(made->GetFullBinarySize(), bytes.size());
    EXPECT_EQ(Xml(made.get(), fx.dumpFlags), fx.xml);
  }

  // Reading starts from a new record of the type found in the bytes, so nothing set on the built
  // one can hide a field that the parser leaves out.
  std::unique_ptr<CRecord> read(NewRecord(type));
  ASSERT_EQ(ParseExact(read.get(), payload), 0);
  EXPECT_EQ(read->GetFullBinarySize(), bytes.size());
  EXPECT_EQ(Hex(Written(read.get())), Hex(bytes));
  EXPECT_EQ(Xml(read.get(), fx.dumpFlags), fx.xml);
}

// Tries each payload length from 0 up to one less than the full one; the full length is covered by
// the test above. A result of 0 means read, 3 too short and 1 readable but inconsistent.
TEST_P(RecordFixture, EveryTruncationIsRefusedOrReadWithinThePayload) {
  const Fixture& fx = GetParam();
  const std::string payload = FromHex(fx.hex).substr(4);
  const uint16_t type = biff::U16(reinterpret_cast<const unsigned char*>(FromHex(fx.hex).data()));
  for (unsigned n = 0; n < payload.size(); n++) {
    vtest::NoUnexpectedAssertions guard;
    // A list cut in the middle of an entry is read up to its last whole entry, and the bytes left
    // over are reported through this assertion.
    guard.Allow("dataSize == 0");
    std::unique_ptr<CRecord> r(NewRecord(type));
    int result = ParseExact(r.get(), payload.substr(0, n));
    bool accepted = n >= fx.listFrom;
    for (unsigned a : fx.accepted) accepted = accepted || a == n;
    if (accepted) {
      EXPECT_EQ(result, 0) << n;
      // Whatever was read is written in full and matches its size.
      EXPECT_EQ(Written(r.get()).size(), r->GetFullBinarySize()) << n;
    } else {
      // A run cut short no longer holds one entry per column it names.
      EXPECT_EQ(result, n >= fx.malformedFrom ? 1 : 3) << n;
    }
  }
}

// The row's name replaces the default numeric suffix, so a failing record can be found and run by
// name.
INSTANTIATE_TEST_SUITE_P(Records, RecordFixture, ::testing::ValuesIn(Fixtures()),
                         [](const ::testing::TestParamInfo<Fixture>& i) { return i.param.name; });

TEST(RecordDumps, AreWellFormedXmlForXmllint) {
  vtest::TempDir dir;
  CXmlDocument doc;
  doc.version("1.0");
  doc.encoding("utf-8");
  CXmlElement* root = doc.createElement("Records");
  doc.documentElement(root);
  for (const Fixture& fx : Fixtures()) {
    const std::string bytes = FromHex(fx.hex);
    // The records are read from the bytes and not built, so the rows without a maker are dumped
    // too.
    std::unique_ptr<CRecord> r(NewRecord(biff::U16(reinterpret_cast<const unsigned char*>(bytes.data()))));
    ASSERT_EQ(ParseExact(r.get(), bytes.substr(4)), 0) << fx.name;
    r->DumpXml(root, fx.dumpFlags);
  }
  CBuffer out(0);
  ASSERT_EQ(doc.dump(&out, false, 0), VELKORERR_Success);
  vtest::WriteFile(dir.File("records.xml"), std::string(reinterpret_cast<const char*>(out.GetBuffer()), out.GetUsefulLength()));
  int status = -1;
  std::string text = vtest::RunCommand("xmllint --noout " + dir.File("records.xml") + " 2>&1", &status);
  EXPECT_EQ(status, 0) << text;
  // Counting the root's children shows that each record adds exactly one top-level element; being
  // well-formed would not reveal a missing or doubled one.
  text = vtest::RunCommand("xmllint --xpath 'count(/Records/*)' " + dir.File("records.xml"), &status);
  // Drops the line end that xmllint prints. If the output held nothing else, npos + 1 wraps to 0
  // and the comparison is made with an empty string.
  EXPECT_EQ(text.substr(0, text.find_last_not_of("\r\n") + 1), std::to_string(Fixtures().size()));
}

TEST(RecordFuzzCorpus, EverySeedIsReadWrittenAndReadBackTheSame) {
  const std::string dir = std::string(LAPTIMING_SOURCE_DIR) + "/libOrvo/fuzz/corpus/fuzz_biff_record";
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr) << dir;
  // Skips "." and "..", along with hidden files.
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  closedir(d);
  // readdir returns names in no set order; sorting makes failures come out in the same order on
  // each run.
  std::sort(names.begin(), names.end());
  // A row added to the table without a seed in the corpus can make this fail.
  EXPECT_GE(names.size(), Fixtures().size());
  for (const std::string& name : names) {
    const std::string bytes = vtest::ReadFile(dir + "/" + name);
    EXPECT_TRUE(biffkit::CheckRecordInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) << name;
  }
}

// ---------------------------------------------------------------------------------------------
// Record base and two-byte records

TEST(RecordBase, HexDumpShowsEveryWrittenByte) {
  CCodePage codePage;
  CBuffer out(0);
  codePage.DumpHex(&out, 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.GetBuffer()), out.GetUsefulLength()),
            "Record: 42 00 02 00 b0 04 \n");
}

TEST(RecordBase, UnknownRecordKeepsItsPayloadAndWritesItBack) {
  vtest::NoUnexpectedAssertions guard;
  CUnknownRecord r(0x1234);
  EXPECT_EQ(r.GetFullBinarySize(), 4u);
  ASSERT_EQ(ParseExact(&r, FromHex("ABCD")), 0);
  EXPECT_EQ(r.GetFullBinarySize(), 6u);
  EXPECT_EQ(Xml(&r), "<Record RecordType=\"4660\"/>");
  CBuffer out(0);
  r.DumpHex(&out, 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.GetBuffer()), out.GetUsefulLength()),
            "Record: 34 12 02 00 ab cd \n");
  // A second Parse replaces the payload.
  ASSERT_EQ(ParseExact(&r, ""), 0);
  // The length in the header follows the new, empty payload, and nothing of the former two bytes
  // remains.
  EXPECT_EQ(Hex(Written(&r)), "34120000");
}

TEST(TwoByteRecords, ExtraBytesAreReportedAndShortPayloadsChangeNothing) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("dataSize == 0");
  CCodePage codePage;
  // A value that is neither the default nor the one about to be read, so the check for 1200 proves
  // that it came from the payload.
  codePage.value = 7;
  ASSERT_EQ(ParseExact(&codePage, FromHex("B0040000")), 0);
  EXPECT_EQ(codePage.value, 1200);
  EXPECT_EQ(guard.Log().Count("Assertion failed (dataSize == 0)"), 1u);
  EXPECT_EQ(ParseExact(&codePage, FromHex("01")), 3);
  EXPECT_EQ(codePage.value, 1200);
  CCalcCount count;
  count.value = 65535;
  EXPECT_EQ(Xml(&count), "<CalcCount value=\"65535\"/>");
  count.SetDefault();
  EXPECT_EQ(count.value, 100);
}

// ---------------------------------------------------------------------------------------------
// Cell records

TEST(CellRecords, RkNumberSetIntAndValues) {
  RkNumber rk{0};
  // The number sits above two flag bits: 12 * 4 + 2 = 50 = 0x32, and below 150 * 4 + 3 = 603 =
  // 0x25B. Reading undoes both steps, 603 >> 2 = 150 and then 150 / 100 = 1.5.
  rk.SetInt(12, false);
  EXPECT_EQ(rk.rk, 0x00000032u);
  rk.SetInt(150, true);
  EXPECT_EQ(rk.rk, 0x0000025Bu);
  EXPECT_DOUBLE_EQ(rk.GetValue(), 1.5);
  rk.rk = 0xFFFFFDAB;
  EXPECT_EQ(rk.GetInt(), -150);
  EXPECT_DOUBLE_EQ(rk.GetValue(), -1.5);
  // The division flag also applies to doubles. The flag bits are not part of the number: without
  // them 0x3FF80000 is 1.5, and a hundredth of it is 0.015.
  rk.rk = 0x3FF80001;
  EXPECT_DOUBLE_EQ(rk.GetValue(), 0.015);
}

// GetColMac is one past the last column. For a single cell it follows from the column, so
// SetColMac stores nothing: 5 is the one value that fits column 4, and 6 is reported and ignored.
// A run does store it, but as the inclusive colLast, so 6 becomes 5.
TEST(CellRecords, ColumnRangeOfSingleAndMultipleCells) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("aMac == GetColMic()+1");
  CRK rk;
  rk.col = 4;
  rk.SetColMac(5);
  EXPECT_EQ(guard.Log().Assertions().size(), 0u);
  rk.SetColMac(6);
  EXPECT_TRUE(guard.Log().HasAssertion("aMac == GetColMic()+1"));
  EXPECT_EQ(rk.GetColMic(), 4u);
  EXPECT_EQ(rk.GetColMac(), 5u);
  CMulBlank mul;
  mul.SetColMic(4);
  mul.SetColMac(6);
  EXPECT_EQ(mul.colLast, 5);
  EXPECT_EQ(mul.GetColMac(), 6u);
  mul.SetRow(9);
  EXPECT_EQ(mul.GetRow(), 9u);
}

TEST(CellRecords, EntryListsAreReadByTheirCountAndIndexesPastThemAreSafe) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("dataSize == 0");
  guard.Allow("ainIndex < ciRgixfe.count()");
  guard.Allow("ainIndex < ciRgrkrec.count()");
  CMulBlank blank;
  // The number of entries comes from the payload size: (10 - 6) / 2 = 2.
  ASSERT_EQ(ParseExact(&blank, FromHex("0100 0200 0F00 1000 0300")), 0);
  EXPECT_EQ(blank.ciRgixfe.count(), 2u);
  EXPECT_EQ(blank.GetIxfe(1), 16);
  // An index past the end is reported and gives 0, the value of an empty entry, instead of reading
  // beyond the list.
  EXPECT_EQ(blank.GetIxfe(2), 0);
  EXPECT_TRUE(guard.Log().HasAssertion("ainIndex < ciRgixfe.count()"));
  // Returns the index of the new entry. The size below grows with it: 4 for the header, 6 fixed
  // and 3 * 2 for the entries.
  EXPECT_EQ(blank.AddIxfe(17), 2u);
  EXPECT_EQ(blank.GetFullBinarySize(), 4u + 6 + 6);

  CMulRk mulrk;
  ASSERT_EQ(ParseExact(&mulrk, FromHex("0000 0100 0F00 32000000 0F00 5B020000 0200")), 0);
  EXPECT_EQ(mulrk.ciRgrkrec.count(), 2u);
  EXPECT_EQ(guard.Log().Count("dataSize == 0"), 0u);
  // Parsing again into the same record replaces its entries; they would number four if they were
  // added. Of the 20 bytes, two whole entries are taken, the last column is read right after them,
  // and the final two bytes are left over and reported.
  ASSERT_EQ(ParseExact(&mulrk, FromHex("0000 0100 0F00 32000000 0F00 5B020000 0200 AAAA")), 0);
  EXPECT_EQ(mulrk.ciRgrkrec.count(), 2u);
  EXPECT_EQ(guard.Log().Count("dataSize == 0"), 1u);
  EXPECT_EQ(mulrk.GetRkRec(1).rk.rk, 0x25Bu);
  EXPECT_EQ(mulrk.GetRkRec(5).ixfe, 0);
}

// A run is refused unless it holds exactly one entry per column from its first to its last: a
// wrong one made every walk over the sheet's cells run through billions of columns.
TEST(CellRecords, RunsWhoseColumnsDoNotMatchTheirEntriesAreMalformed) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("dataSize == 0");
  // Both ends count: 2 to 3 needs two entries. The case ending at 0xFFFF has two entries for its
  // two columns, 0xFFFE and 0xFFFF, and is refused all the same, so a matching count is not
  // enough. In the case one entry short, columns 1 to 3 would need three entries and the payload
  // holds one.
  struct Case {
    const char* name;
    uint16_t type;
    const char* payload;
    int result;
  } cases[] = {
      {"blank run of two", RecordType_MulBlank, "0100 0200 0F00 1000 0300", 0},
      {"blank run last before first", RecordType_MulBlank, "0100 0300 0F00 1000 0200", 1},
      {"blank run without entry", RecordType_MulBlank, "0100 0200 0700", 1},
      {"blank run of 0xFFFF columns", RecordType_MulBlank, "0100 0000 0F00 1000 FFFF", 1},
      {"blank run ending at column 0xFFFF", RecordType_MulBlank, "0100 FEFF 0F00 1000 FFFF", 1},
      {"blank run with an entry too many", RecordType_MulBlank, "0100 0200 0F00 1000 1100 0300", 1},
      {"number run of two", RecordType_MulRk, "0000 0100 0F00 32000000 0F00 5B020000 0200", 0},
      {"number run last before first", RecordType_MulRk, "0000 0500 0F00 32000000 0F00 5B020000 0000", 1},
      {"number run of 0xFFFF columns", RecordType_MulRk, "0000 0100 0F00 32000000 0F00 5B020000 FFFF", 1},
      {"number run one entry short", RecordType_MulRk, "0000 0100 0F00 32000000 0300", 1},
  };
  for (const Case& c : cases) {
    std::unique_ptr<CRecord> r(NewRecord(c.type));
    EXPECT_EQ(ParseExact(r.get(), FromHex(c.payload)), c.result) << c.name;
    CCellRecord* cell = r->AsCellRecord();
    ASSERT_NE(cell, nullptr) << c.name;
    if (c.result == 0) {
      // The upper bound is exclusive, so the difference is the number of cells. After a refusal
      // the columns are not looked at.
      EXPECT_EQ(cell->GetColMac() - cell->GetColMic(), 2u) << c.name;
    }
  }
}

TEST(CellRecords, FormulaWithAnUnknownTokenIsKeptAndWrittenBackByteForByte) {
  vtest::NoUnexpectedAssertions guard;
  // =A1&"xyz": a reference, a string token and a concatenation the library does not read.
  const std::string bytes =
      FromHex("0600 2200 0200 0100 0F00 FFFF000000000000 0000 84007FFC 0B00 24000000C0 17 0300 78797A 08");
  std::unique_ptr<CRecord> r(NewRecord(RecordType_Formula));
  EXPECT_EQ(ParseExact(r.get(), bytes.substr(4)), 0);
  EXPECT_EQ(Hex(Written(r.get())), Hex(bytes));
  // An unknown token does not make the parse fail; the formula's text is just left empty in the
  // dump, while the bytes are kept for writing.
  EXPECT_NE(Xml(r.get()).find("parsedFormula=\"\""), std::string::npos);
}

TEST(CellRecords, FormulaMadeByItsConstructorWritesItsFixedPart) {
  // A new formula writes neither tokens nor their length word: 4 + 20 = 24 bytes. Its ixfe is 0,
  // unlike the 15 that the other new cell records here start with.
  CFormula f;
  EXPECT_EQ(f.GetFullBinarySize(), 24u);
  EXPECT_EQ(Hex(Written(&f)), Hex(FromHex("0600 1400 0000 0000 0000 0000000000000000 0000 84007FFC")));
}

// ---------------------------------------------------------------------------------------------
// Row blocks

TEST(RowBlocks, ListsAreReadByCountAndDimensionsKeepTheLowWords) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("dataSize == 0");
  CDBCell db;
  // (9 - 4) / 2 gives two entries and one byte left over.
  ASSERT_EQ(ParseExact(&db, FromHex("10000000 0100 0200 03")), 0);
  EXPECT_EQ(db.rgdb.count(), 2u);
  EXPECT_EQ(guard.Log().Count("dataSize == 0"), 1u);
  CIndex index;
  ASSERT_EQ(ParseExact(&index, FromHex("00000000 00000000 01000000 F4010000")), 0);
  EXPECT_EQ(index.rgibRgDBCell.count(), 0u);
  EXPECT_EQ(index.GetIbXF(), 500u);
  index.SetDefault();
  EXPECT_EQ(index.GetRwMac(), 0u);
  CDimensions dims;
  dims.SetRows(3, 6);
  EXPECT_EQ(dims.rwMic, 3u);
  EXPECT_EQ(dims.GetRwMac(), 6);
  // The field is 32 bits wide but the getter returns its low 16, so 0x10007 comes back as 7.
  dims.rwMac = 0x10007;
  EXPECT_EQ(dims.GetRwMac(), 7);
}

// ---------------------------------------------------------------------------------------------
// Workbook-globals records

class EnvGuard {
 public:
  // The values are copied into strings because a later setenv or unsetenv may invalidate the
  // pointer getenv returned.
  EnvGuard() {
    for (const char* name : {"USERNAME", "USER"}) {
      const char* v = getenv(name);
      cSaved.push_back({name, v ? std::string(v) : std::string(), v != nullptr});
    }
  }
  // Runs even when a failed ASSERT leaves the test early, so later tests see the environment as it
  // was.
  ~EnvGuard() {
    for (auto& s : cSaved) {
      if (s.set)
        setenv(s.name, s.value.c_str(), 1);
      else
        unsetenv(s.name);
    }
  }

 private:
  struct Saved {
    const char* name;
    std::string value;
    // Tells a variable that was not set from one set to an empty string; value is empty in both
    // cases.
    bool set;
  };
  std::vector<Saved> cSaved;
};

// A new record looks up USERNAME first, then USER, then falls back to "Unknown". The lookup
// happens on construction, hence a new record in each block after the environment has changed.
TEST(WriteAccess, UserNameComesFromTheEnvironmentAsText) {
  EnvGuard env;
  unsetenv("USERNAME");
  unsetenv("USER");
  {
    CWriteAccess w;
    EXPECT_STREQ(w.GetUserName(RGBUTF8_AUTO), "Unknown");
    EXPECT_EQ(Written(&w).size(), 116u);
  }
  setenv("USER", "pierre", 1);
  {
    CWriteAccess w;
    EXPECT_STREQ(w.GetUserName(RGBUTF8_AUTO), "pierre");
  }
  // USER still holds "pierre" here, so this also shows that USERNAME wins.
  setenv("USERNAME", "Zo\xC3\xAB", 1);
  {
    CWriteAccess w;
    EXPECT_STREQ(w.GetUserName(RGBUTF8_AUTO), "Zo\xC3\xAB");
    const std::string bytes = Written(&w);
    ASSERT_EQ(bytes.size(), 116u);
    EXPECT_EQ(Hex(bytes.substr(4, 9)), Hex(FromHex("0300 01 5A00 6F00 EB00")));
    // The count, the flag and three two-byte characters take 9 of the 112 payload bytes; spaces
    // fill the rest.
    EXPECT_EQ(bytes.substr(13), std::string(112 - 9, ' '));
  }
}

TEST(WriteAccess, LongNamesAreCutToFitTheRecord) {
  vtest::NoUnexpectedAssertions guard;
  CWriteAccess w;
  w.SetUserName(std::string(200, 'a').c_str(), RGBUTF8_AUTO);
  // 112 - 3 leaves 109 bytes for the text, so 109 characters at one byte each.
  EXPECT_EQ(std::string(w.GetUserName(RGBUTF8_AUTO)), std::string(109, 'a'));
  std::string bytes = Written(&w);
  EXPECT_EQ(bytes.size(), 116u);
  EXPECT_EQ(w.GetFullBinarySize(), 116u);
  std::string accented;
  for (int i = 0; i < 80; i++) accented += "\xC3\xA9";
  w.SetUserName(accented.c_str(), RGBUTF8_AUTO);
  bytes = Written(&w);
  EXPECT_EQ(bytes.size(), 116u);
  // At two bytes each, 54 characters fit into the 109 bytes. They use 108, and the odd byte at the
  // end is filled with a space.
  EXPECT_EQ(biff::U16(reinterpret_cast<const unsigned char*>(bytes.data()) + 4), 54);
  EXPECT_EQ(bytes.substr(4 + 3 + 108), std::string(1, ' '));
}

TEST(WriteAccess, AReadRecordKeepsAllItsBytes) {
  vtest::NoUnexpectedAssertions guard;
  // 3 + 4 + 105 makes the usual 112 bytes, and "tail" goes 4 beyond them. A record that was read
  // keeps its own length and is not cut back to the fixed size.
  std::string payload = FromHex("0400 00 6A65616E") + std::string(105, ' ') + "tail";
  CWriteAccess w;
  ASSERT_EQ(ParseExact(&w, payload), 0);
  EXPECT_STREQ(w.GetUserName(RGBUTF8_AUTO), "jean");
  EXPECT_EQ(w.GetFullBinarySize(), 4u + payload.size());
  EXPECT_EQ(Written(&w).substr(4), payload);
  // A name running past the payload is refused.
  EXPECT_EQ(ParseExact(&w, FromHex("FF00 00") + std::string(109, 'x')), 3);
  EXPECT_STREQ(w.GetUserName(RGBUTF8_AUTO), "jean");
}

TEST(RRTabId, IdsReadGiveTheNextFreeIdAndRepeatsAreReported) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("tabId != ciFreeTabId");
  guard.Allow("ciTabIds.count() == 0");
  CRRTabId r;
  ASSERT_EQ(ParseExact(&r, FromHex("0200 0500")), 0);
  EXPECT_EQ(r.ciTabIds.count(), 2u);
  // The next free id is one past the 5 that was read. NewTabId returns this counter and then
  // advances it, which gives 6 and then 7 below.
  EXPECT_EQ(r.ciFreeTabId, 6);
  EXPECT_EQ(r.AddTabIdFirst(6), 2u);
  EXPECT_TRUE(guard.Log().HasAssertion("tabId != ciFreeTabId"));
  EXPECT_EQ(Hex(Written(&r)), Hex(FromHex("3D01 0600 0600 0200 0500")));
  EXPECT_EQ(r.NewTabId(), 6);
  EXPECT_EQ(r.NewTabId(), 7);
  r.SetDefault();
  EXPECT_TRUE(guard.Log().HasAssertion("ciTabIds.count() == 0"));
  // SetDefault expects an empty list; on a filled one it reports that and leaves the ids in place.
  EXPECT_EQ(r.ciTabIds.count(), 3u);
}

TEST(BoundSheet8, NamesAreStoredByTheirFlagAndTheDefaultComesBack) {
  vtest::NoUnexpectedAssertions guard;
  CBoundSheet8 b;
  // The input is single-byte text here, stored at one byte per character: 6 + 2 + 3. Reading it
  // with RGBUTF8_AUTO returns UTF-8. Forcing Unicode on the plain "Tours" doubles its 5 characters
  // to 10 bytes.
  b.SetName("\xC9t\xE9", RGBUTF8_FORCEANSI);
  EXPECT_STREQ(b.GetName(RGBUTF8_AUTO), "\xC3\x89t\xC3\xA9");
  EXPECT_EQ(b.GetFullBinarySize(), 4u + 6 + 2 + 3);
  b.SetName("Tours", RGBUTF8_FORCEUNICODE);
  EXPECT_EQ(b.GetFullBinarySize(), 4u + 6 + 2 + 10);
  b.lbPlyPos = 99;
  b.SetDefault();
  EXPECT_STREQ(b.GetName(RGBUTF8_FORCEANSI), "Feuil1");
  // SetDefault resets the name but not the sheet's position.
  EXPECT_EQ(b.lbPlyPos, 99u);
}

TEST(StyleRecord, BuiltInStyleSetsTheFlagAndItsData) {
  CStyleRecord s;
  *s.GetIxfeWord() = 0x0010;
  // Sets the top bit of the first word and leaves the ixfe in its lower bits alone: 0x0010 becomes
  // 0x8010, written 1080.
  s.SetBuiltInStyle(BuiltInStyle{3, 0xFF});
  EXPECT_EQ(Hex(Written(&s)), Hex(FromHex("9302 0400 1080 03FF")));
}

TEST(DefaultRowHeight, HiddenHeightLeavesTheVisibleOneAlone) {
  CDefaultRowHeight d;
  // A preset height shows that parsing a record with the hidden flag stores its word in
  // miyRwHidden and does not touch miyRw.
  d.miyRw = 300;
  ASSERT_EQ(ParseExact(&d, FromHex("0200 1400")), 0);
  EXPECT_EQ(d.miyRw, 300);
  EXPECT_EQ(d.miyRwHidden, 20);
  EXPECT_EQ(Hex(Written(&d)), Hex(FromHex("2502 0400 0200 1400")));
}

TEST(Selection, RangesBeyondThePayloadAreRefusedAndNothingChanges) {
  CSelection s;
  // cref 2 with room for one range only.
  EXPECT_EQ(ParseExact(&s, FromHex("03 0000 0000 0000 0200 0000 0000 00 00")), 3);
  // Two ranges need 12 bytes after the nine fixed ones and 6 are there. The count is still the
  // default 1, so the parser must not store it before it knows that the ranges fit.
  EXPECT_EQ(Hex(Written(&s)), Hex(FromHex("1D00 0F00 03 0000 0000 0000 0100 0000 0000 00 00")));
}

TEST(ColInfo, UnusedFieldReadsAs255WithoutTheDumpFlag) {
  CColInfo c;
  c.unused2 = 0;
  EXPECT_NE(Xml(&c, 0).find("unused2=\"255\""), std::string::npos);
  EXPECT_NE(Xml(&c, 2).find("unused2=\"0\""), std::string::npos);
}

TEST(HeaderFooter, EmptyPayloadDropsTheString) {
  CHeader h;
  ASSERT_EQ(ParseExact(&h, FromHex("0200 00 2650")), 0);
  EXPECT_STREQ(h.GetText(RGBUTF8_AUTO), "&P");
  ASSERT_EQ(ParseExact(&h, ""), 0);
  // With no payload there is no string at all: the getter returns null and not an empty text, so
  // callers have to check for it.
  EXPECT_EQ(h.GetText(RGBUTF8_AUTO), nullptr);
  EXPECT_EQ(Hex(Written(&h)), "14000000");
}

}  // namespace
