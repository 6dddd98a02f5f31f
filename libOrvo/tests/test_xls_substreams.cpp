// Substreams and their iterator, the record-sequence grammar check, and the default globals and
// worksheet substreams.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "BiffRecordKit.h"
#include "CGlobalsSubstream.h"
#include "CWorksheetSubstream.h"
#include "VelkorTest.h"

namespace {

// Filter 0 matches every type, so the names come out in stream order.
std::vector<std::string> Names(CSubstream& s) {
  std::vector<std::string> out;
  char name[RecordTypeNameSize];
  for (auto it = s.Find(0); it != s.end(); ++it) {
    RecordTypeName((*it)->GetRecordType(), name);
    out.push_back(name);
  }
  return out;
}

// The verdict and warnings CheckABNF prints.
std::string CheckOutput(CSubstream& s, bool* ok = nullptr) {
  // The verdict goes to standard output, so the call runs inside a capture. Googletest allows one
  // stdout capture at a time, so no caller may have its own open around this function.
  testing::internal::CaptureStdout();
  bool result = s.CheckABNF();
  if (ok) *ok = result;
  return testing::internal::GetCapturedStdout();
}

// Changes an environment variable for the lifetime of the object and puts the former state back at
// the end, so one test's user name does not reach the next. A null value removes the variable.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : cName(name) {
    const char* old = getenv(name);
    cHad = old != nullptr;
    // The old value is copied before the change, because setenv may invalidate the text that
    // getenv returned.
    if (old) cOld = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvVar() {
    // cHad keeps a variable that was set but empty apart from one that was not set; the first is
    // restored as empty, the second removed.
    if (cHad)
      setenv(cName.c_str(), cOld.c_str(), 1);
    else
      unsetenv(cName.c_str());
  }

 private:
  std::string cName, cOld;
  bool cHad;
};

// BOF (20 bytes), DSF (6), EOF (4).
void FillSmall(CSubstream& s) {
  // The records start at offsets 0, 20 and 26 and end at 30, the numbers that the tests below
  // expect.
  s.Append(new CBOF());
  s.Append(new CDSF());
  s.Append(new CXlsEOF());
}

}  // namespace

TEST(Substream, EmptyHasNothingToFindOrWrite) {
  vtest::NoUnexpectedAssertions guard;
  CWorksheetSubstream s;
  EXPECT_EQ(s.GetFullBinarySize(), 0u);
  CBuffer out(0);
  // The running total is optional: null is accepted, and writing no records is a success that
  // leaves the buffer empty.
  EXPECT_EQ(s.Write(&out, nullptr), 0);
  EXPECT_EQ(out.GetUsefulLength(), 0u);
  EXPECT_TRUE(s.Find(0) == s.end());
  EXPECT_EQ(s.GetRecord(RecordType_BOF, 0), nullptr);
  EXPECT_EQ(s.GetRecord(0, 0), nullptr);
}

TEST(Substream, IteratorKeepsRunningOffsets) {
  vtest::NoUnexpectedAssertions guard;
  CWorksheetSubstream s;
  FillSmall(s);
  auto eof = s.Find(RecordType_EOF);
  ASSERT_NE(*eof, nullptr);
  EXPECT_EQ((*eof)->GetRecordType(), RecordType_EOF);
  EXPECT_EQ(eof.GetOffset(), 26u);
  // Stepping over the last record still adds its 4 bytes, so the end iterator reached this way
  // holds the size of the whole substream.
  ++eof;
  EXPECT_TRUE(eof == s.end());
  EXPECT_EQ(eof.GetOffset(), 30u);

  // Previous with a filter runs past the first record to the end, at offset 0, silently.
  auto dsf = s.Find(RecordType_DSF);
  EXPECT_EQ(dsf.GetOffset(), 20u);
  --dsf;
  EXPECT_TRUE(dsf == s.end());
  EXPECT_EQ(dsf.GetOffset(), 0u);

  auto any = s.Find(RecordType_EOF);
  // The iterator keeps the filter that Find gave it, so stepping back would look for another EOF.
  // With filter 0 it stops at the record just before, at 26 - 6 = 20.
  any.SetFilter(0);
  --any;
  EXPECT_EQ((*any)->GetRecordType(), RecordType_DSF);
  EXPECT_EQ(any.GetOffset(), 20u);

  unsigned accumulated = 0;
  CBuffer out(0);
  s.Write(&out, &accumulated);
  EXPECT_EQ(accumulated, 30u);
  EXPECT_EQ(out.GetUsefulLength(), 30u);
  // With type 0 the index counts records of every type from 0, so 2 is the third record and 3 is
  // past the end, which gives null.
  EXPECT_EQ(s.GetRecord(0, 2)->GetRecordType(), RecordType_EOF);
  EXPECT_EQ(s.GetRecord(0, 3), nullptr);
}

TEST(Substream, EraseMovesTheIteratorBackOrForward) {
  vtest::NoUnexpectedAssertions guard;
  CWorksheetSubstream s;
  FillSmall(s);
  auto first = s.Find(0);
  // Erase moves the iterator it is given. Nothing precedes the first record, so the iterator goes
  // forward to the DSF.
  s.Erase(first);
  ASSERT_NE(*first, nullptr);
  EXPECT_EQ((*first)->GetRecordType(), RecordType_DSF);
  auto eof = s.Find(RecordType_EOF);
  // After the last record is erased the iterator steps back to the DSF, although its filter is
  // EOF; code that goes on using it must not expect a record of the filtered type.
  s.Erase(eof);
  EXPECT_EQ((*eof)->GetRecordType(), RecordType_DSF);
  // The DSF is the only record left, so there is no neighbour in either direction and the iterator
  // becomes the end.
  s.Erase(eof);
  EXPECT_TRUE(eof == s.end());
  EXPECT_EQ(s.GetRecordCount(), 0u);

  // Inserting after the last record appends; an iterator of another substream is not owned.
  FillSmall(s);
  s.InsertAfter(s.Find(RecordType_EOF), new CDSF());
  EXPECT_EQ(s.GetRecord(0, 3)->GetRecordType(), RecordType_DSF);
  CWorksheetSubstream other;
  FillSmall(other);
  EXPECT_FALSE(s.Owns(other.Find(0)));
  // The end iterator belongs to its substream although it points at no record.
  EXPECT_TRUE(s.Owns(s.end()));
}

TEST(Substream, UnboundIteratorIsReported) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("it.cpSourceList");
  CWorksheetSubstream s;
  // A default iterator is bound to no record list, so Owns reports it and returns false, unlike an
  // iterator of another substream, which is refused silently.
  EXPECT_FALSE(s.Owns(CSubstream::RecordAdvancedIterator()));
  EXPECT_TRUE(guard.Log().HasAssertion("it.cpSourceList"));
}

TEST(Substream, DumpsShowEveryRecordWithItsOffset) {
  vtest::NoUnexpectedAssertions guard;
  CWorksheetSubstream s;
  FillSmall(s);
  CBuffer hex(0);
  // The second argument is the offset of the substream's first record; it is added to each
  // record's own, so 0, 20 and 26 are shown as 100, 120 and 126.
  s.DumpHex(&hex, 100, 1);
  const std::string text(reinterpret_cast<const char*>(hex.GetBuffer()), hex.GetUsefulLength());
  EXPECT_NE(text.find("    @000100 Record: 09 08 10 00 00 06"), std::string::npos) << text;
  EXPECT_NE(text.find("    @000120 Record: 61 01 02 00 00 00 \n"), std::string::npos) << text;
  EXPECT_NE(text.find("    @000126 Record: 0a 00 00 00 \n"), std::string::npos) << text;

  CXmlDocument doc;
  CXmlElement* root = doc.createElement("S");
  // The element has to be the document's root before the dump, which prints the document and not
  // the element.
  doc.documentElement(root);
  s.DumpXml(root, 100, 1);
  CBuffer xml(0);
  doc.dump(&xml, false, -1);
  const std::string dumped(reinterpret_cast<const char*>(xml.GetBuffer()), xml.GetUsefulLength());
  EXPECT_NE(dumped.find("<DSF value=\"0\" BinOffset=\"120\"/>"), std::string::npos) << dumped;
  EXPECT_NE(dumped.find("BinOffset=\"126\""), std::string::npos) << dumped;
}

// ---------------------------------------------------------------------------------------------
// Grammar check

TEST(Grammar, DefaultSubstreamsPass) {
  vtest::NoUnexpectedAssertions guard;
  CGlobalsSubstream globals;
  globals.CreateDefault();
  bool ok = false;
  EXPECT_EQ(CheckOutput(globals, &ok), "ABNF OK\n");
  EXPECT_TRUE(ok);
  CWorksheetSubstream sheet;
  sheet.CreateDefault();
  EXPECT_EQ(CheckOutput(sheet, &ok), "ABNF OK\n");
  EXPECT_TRUE(ok);
}

TEST(Grammar, DeparturesPrintTheirWarnings) {
  vtest::NoUnexpectedAssertions guard;
  struct Case {
    const char* name;
    std::function<void(CSubstream&)> spoil;
    bool globals;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"row block without DBCELL",
       [](CSubstream& s) {
         // Builds the sequence Dimensions, Row, Blank. A row with a cell calls for a DBCell after
         // it, and none is added.
         auto dims = s.Find(RecordType_Dimensions);
         CRowRecord* row = new CRowRecord();
         row->SetColumns(0, 1);
         s.InsertAfter(dims, row);
         auto r = s.Find(RecordType_Row);
         s.InsertAfter(r, new CBlank());
       },
       false,
       "ABNF WARNING: Expected 1 minimum count of 'DBCell', got 0\n"
       "ABNF Check warning (partial sequence found)\n"},
      {"ten XF records",
       [](CSubstream& s) {
         // Six of the sixteen default XF records go, which leaves ten. Find runs anew each time
         // because Erase moves the iterator off the XF records once it steps back past the first.
         for (int i = 0; i < 6; i++) {
           auto xf = s.Find(RecordType_XF);
           s.Erase(xf);
         }
       },
       true, "ABNF WARNING: Expected 16 minimum count of 'XF', got 10\nABNF Check failed\n"},
      {"cut after BOF",
       [](CSubstream& s) {
         while (s.GetRecordCount() > 1) {
           auto last = s.Find(0);
           // Find(0) stands on the first record, so count - 1 steps reach the last; of 3 records,
           // two steps. The loop erases from the back until only the BOF is left.
           for (unsigned i = 1; i < s.GetRecordCount(); i++) ++last;
           s.Erase(last);
         }
       },
       true,
       "ABNF WARNING: Unexpected end of stream while waiting for 1 minimum count of 'InterfaceHdr'\n"
       "ABNF Check failed\n"},
      {"unnamed record swallowed by an empty rule",
       [](CSubstream& s) { s.InsertAfter(s.Find(RecordType_BoundSheet8), new CUnknownRecord(0x0893)); },
       true, "ABNF OK\n"},
      {"records after EOF are not examined",
       [](CSubstream& s) { s.Append(new CDSF()); }, true, "ABNF OK\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<CSubstream> s;
    if (c.globals) {
      CGlobalsSubstream* g = new CGlobalsSubstream();
      g->CreateDefault();
      s.reset(g);
    } else {
      CWorksheetSubstream* w = new CWorksheetSubstream();
      w->CreateDefault();
      s.reset(w);
    }
    c.spoil(*s);
    EXPECT_EQ(CheckOutput(*s), c.expected);
  }
}

TEST(Grammar, RepetitionBoundsAndRulesThatTakeNothing) {
  vtest::NoUnexpectedAssertions guard;
  CWorksheetSubstream records;
  for (int i = 0; i < 3; i++) records.Append(new CDSF());
  records.Append(new CXlsEOF());
  // Checks the same three DSF and one EOF against a small grammar. The first rule is the start
  // rule, marked by true; the others are added before it. The printed text carries the verdict, so
  // the result of Check is not used.
  auto run = [&](std::vector<const char*> rules) {
    CABNFDefinition g;
    for (size_t i = 1; i < rules.size(); i++) g.AddDefString(rules[i], false);
    g.AddDefString(rules[0], true);
    testing::internal::CaptureStdout();
    g.Check(records.GetRecords());
    return testing::internal::GetCapturedStdout();
  };
  // "*2DSF" takes two and leaves the third to the next element.
  EXPECT_EQ(run({"S = *2DSF DSF EOF"}), "ABNF OK\n");
  // Repetition does not go past its upper bound: two DSF are taken, and the third stands where EOF
  // is due.
  EXPECT_EQ(run({"S = *2DSF EOF"}), "ABNF WARNING: Expected 1 minimum count of 'EOF', got 0\nABNF Check failed\n");
  EXPECT_EQ(run({"S = 1*DSF EOF"}), "ABNF OK\n");
  // Without an upper bound the rule takes all three DSF, and the minimum of four is checked once
  // no more match.
  EXPECT_EQ(run({"S = 4*DSF EOF"}), "ABNF WARNING: Expected 4 minimum count of 'DSF', got 3\nABNF Check failed\n");
  // Alternatives are tried in the caller's mode: each failed one says why.
  EXPECT_EQ(run({"S = A / B", "A = BOF", "B = EOF"}),
            "ABNF WARNING: Expected 1 minimum count of 'BOF', got 0\n"
            "ABNF WARNING: Expected 1 minimum count of 'EOF', got 0\n"
            "ABNF WARNING: Unsatisfied alternative rule for S !\nABNF Check failed\n");
  // The failed first alternative leaves its warning in the output even though the second one
  // matches. The verdict is OK with two DSF and the EOF left over, so OK does not mean that every
  // record was used.
  EXPECT_EQ(run({"S = A / B", "A = BOF", "B = DSF"}), "ABNF WARNING: Expected 1 minimum count of 'BOF', got 0\nABNF OK\n");
  // A repeated rule that matches without taking a record must not loop.
  EXPECT_EQ(run({"S = *NOTHING 3*DSF EOF", "NOTHING = *Font"}), "ABNF OK\n");
  // EMPTY consists of optional parts only and so matches without taking a record; the repetition
  // has to stop there and let *DSF go on from the same place.
  EXPECT_EQ(run({"S = *EMPTY *DSF EOF", "EMPTY = [BOF] [Font]"}), "ABNF OK\n");
}

TEST(Grammar, DefinitionTextsAreSplitAndBounded) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("pEq");
  guard.Allow("(s=strlen(aDefName)) < sizeof(lpDef->ciszDefName)");
  guard.Allow("ciDefList.count()");
  CABNFDefinition g;
  // With no definitions the check reports that and returns false, here even with a null record
  // list.
  EXPECT_FALSE(g.Check(nullptr));
  EXPECT_TRUE(guard.Log().HasAssertion("ciDefList.count()"));
  g.AddDefString("  NAME   =   A B", false);
  CABNFDefinition::Def* def = nullptr;
  // Spaces around the equals sign are dropped, but those before the name stay part of it, so the
  // lookup has to include them.
  ASSERT_TRUE(g.FindDef("  NAME", &def));
  EXPECT_STREQ(def->ciszDefString, "A B");
  g.AddDefString("no equals sign", false);
  EXPECT_TRUE(guard.Log().HasAssertion("pEq"));
  g.AddDef(std::string(80, 'N').c_str(), "x", false);
  EXPECT_TRUE(guard.Log().HasAssertion("(s=strlen(aDefName)) < sizeof(lpDef->ciszDefName)"));
  // The 80-letter name is reported and then stored cut to 63 letters, so it is found only under
  // the shorter name.
  EXPECT_TRUE(g.FindDef(std::string(63, 'N').c_str()));
  g.AddDefString("START = x", true);
  // NAME, the cut name and START make three; the text without an equals sign was reported and
  // added nothing.
  EXPECT_EQ(g.Count(), 3u);
}

// ---------------------------------------------------------------------------------------------
// Default substreams

TEST(GlobalsSubstream, DefaultContent) {
  vtest::NoUnexpectedAssertions guard;
  // With both variables removed the user name falls back to "Unknown", so the expected text does
  // not depend on who runs the test.
  EnvVar user("USERNAME", nullptr), user2("USER", nullptr);
  CGlobalsSubstream g;
  g.CreateDefault();
  const std::vector<std::string> expected = {
      "BOF", "InterfaceHdr", "Mms", "InterfaceEnd", "WriteAccess", "CodePage", "DSF", "Excel9File", "RRTabId",
      "BuiltInFnGroupCount", "WinProtect", "Protect", "Password", "Prot4Rev", "Prot4RevPass", "Window1", "Backup",
      "HideObj", "Date1904", "CalcPrecision", "RefreshAll", "BookBool", "Font", "Font", "Font", "Font", "Format",
      "Format", "Format", "Format", "Format", "Format", "Format", "Format", "XF", "XF", "XF", "XF", "XF", "XF", "XF",
      "XF", "XF", "XF", "XF", "XF", "XF", "XF", "XF", "XF", "Style", "UsesELFs", "BoundSheet8", "Country",
      "RecalcId", "SST", "ExtSST", "BookExt", "EOF"};
  EXPECT_EQ(Names(g), expected);
  EXPECT_EQ(static_cast<CBOF*>(g.GetRecord(RecordType_BOF, 0))->dt, 0x0005);
  EXPECT_STREQ(static_cast<CWriteAccess*>(g.GetRecord(RecordType_WriteAccess, 0))->GetUserName(RGBUTF8_AUTO),
               "Unknown");
  CRRTabId* tabs = static_cast<CRRTabId*>(g.GetRecord(RecordType_RRTabId, 0));
  ASSERT_EQ(tabs->ciTabIds.count(), 1u);
  EXPECT_EQ(*tabs->ciTabIds.at(0), 1);
  // The single sheet has tab id 1, so the next free id is 2.
  EXPECT_EQ(tabs->ciFreeTabId, 2);
  EXPECT_EQ(static_cast<CCalcPrecision*>(g.GetRecord(RecordType_CalcPrecision, 0))->value, 1);
  EXPECT_EQ(static_cast<CFormat*>(g.GetRecord(RecordType_Format, 0))->ifmt, 5);
  EXPECT_STREQ(static_cast<CFormat*>(g.GetRecord(RecordType_Format, 4))->GetFormat(RGBUTF8_AUTO),
               "_(\"\xE2\x82\xAC\"* #,##0_);_(\"\xE2\x82\xAC\"* \\(#,##0\\);_(\"\xE2\x82\xAC\"* \"-\"_);_(@_)");
  EXPECT_STREQ(static_cast<CFormat*>(g.GetRecord(RecordType_Format, 7))->GetFormat(RGBUTF8_AUTO),
               "_(* #,##0.00_);_(* \\(#,##0.00\\);_(* \"-\"?\?_);_(@_)");
  EXPECT_EQ(g.GetXF(1)->ifnt, 1);
  EXPECT_EQ(g.GetXF(4)->ifnt, 2);
  EXPECT_EQ(g.GetXF(5)->ifnt, 0);
  // The default XF records are numbered 0 to 15. The last is the cell format, with parent 0;
  // number 14 is a style format, which has 0xFFF in place of a parent. Index 16 gives null.
  CXF* cell = g.GetXF(15);
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ(cell->flags & 4, 0);       // fStyle 0
  EXPECT_EQ(cell->flags >> 4, 0);      // ixfParent 0
  EXPECT_NE(cell->GetCellXF(), nullptr);
  EXPECT_EQ(g.GetXF(14)->flags >> 4, 0xFFF);
  EXPECT_EQ(g.GetXF(16), nullptr);
  EXPECT_STREQ(static_cast<CBoundSheet8*>(g.GetRecord(RecordType_BoundSheet8, 0))->GetName(RGBUTF8_AUTO), "Feuil1");
}

TEST(GlobalsSubstream, UserNameBeyondAsciiIsStoredAsText) {
  vtest::NoUnexpectedAssertions guard;
  // USER is left as it is, so the expected name also needs USERNAME to come first.
  EnvVar user("USERNAME", "Jos\xC3\xA9");
  CGlobalsSubstream g;
  g.CreateDefault();
  EXPECT_STREQ(static_cast<CWriteAccess*>(g.GetRecord(RecordType_WriteAccess, 0))->GetUserName(RGBUTF8_AUTO),
               "Jos\xC3\xA9");
}

TEST(GlobalsSubstream, ExtSSTFollowsTheStrings) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("0");
  guard.Allow("aiModifiedRecordType != RecordType_WRONG");
  CGlobalsSubstream g;
  g.CreateDefault();
  CSST* sst = g.GetSST();
  CExtSST* ext = g.GetExtSST();
  for (int i = 0; i < 10; i++) sst->AddString(("text " + std::to_string(i)).c_str());
  // The strings went straight into the table, so the index entries are added by hand. They hold
  // wrong values, reserved 7 among them, to show that the update below writes all three fields.
  ext->rgISSTInf.push_back(new ISSTInf{0, 0, 7});
  ext->rgISSTInf.push_back(new ISSTInf{0, 0, 7});
  g.OnRecordModified(RecordType_SST);
  const unsigned P = g.Find(RecordType_SST).GetOffset();
  EXPECT_EQ(ext->GetISSTInf(0)->ib, P + 12);
  EXPECT_EQ(ext->GetISSTInf(0)->cbOffset, 12);
  EXPECT_EQ(ext->GetISSTInf(0)->reserved, 0);
  // The second bucket starts at the ninth string. "text 0" to "text 7" take 3 + 6 bytes each, so
  // it lies at 12 + 72 = 84 from the SST header.
  EXPECT_EQ(ext->GetISSTInf(1)->ib, P + 12 + 8 * (3 + 6));
  EXPECT_EQ(ext->GetISSTInf(1)->cbOffset, 12 + 8 * (3 + 6));

  // Another type changes nothing and is reported once; so is type 0.
  const std::string before = biffkit::Written(ext);
  // A wrong value put in on purpose: it would be corrected if a change of XF recalculated the
  // index.
  ext->GetISSTInf(1)->ib = 1;
  g.OnRecordModified(RecordType_XF);
  EXPECT_EQ(ext->GetISSTInf(1)->ib, 1u);
  EXPECT_EQ(guard.Log().Count("Assertion failed (0)"), 1u);
  g.OnRecordModified(0);
  EXPECT_TRUE(guard.Log().HasAssertion("aiModifiedRecordType != RecordType_WRONG"));
  (void)before;
}

TEST(WorksheetSubstream, DefaultContent) {
  vtest::NoUnexpectedAssertions guard;
  CWorksheetSubstream w;
  w.CreateDefault();
  const std::vector<std::string> expected = {
      "BOF",    "Index",          "CalcMode",    "CalcCount",  "CalcRefMode", "CalcIter",   "CalcDelta",
      "CalcSaveRecalc", "PrintRowCol", "PrintGrid", "GridSet",  "Guts",        "DefaultRowHeight", "WsBool",
      "Header", "Footer",         "HCenter",     "VCenter",    "Setup",       "DefColWidth", "Dimensions",
      "Window2", "Selection",     "PhoneticInfo", "EOF"};
  EXPECT_EQ(Names(w), expected);
  EXPECT_EQ(static_cast<CBOF*>(w.GetRecord(RecordType_BOF, 0))->dt, 0x0010);
  EXPECT_EQ(static_cast<CWindow2*>(w.GetRecord(RecordType_Window2, 0))->Flags1, 0x00B6 | 0x0600);
  EXPECT_EQ(static_cast<CDefColWidth*>(w.GetRecord(RecordType_DefColWidth, 0))->value, 10);
}

TEST(WorksheetSubstream, IndexAndDimensionsFollowRowsAndCells) {
  vtest::NoUnexpectedAssertions guard;
  CWorksheetSubstream w;
  w.CreateDefault();
  CIndex* index = static_cast<CIndex*>(w.GetRecord(RecordType_Index, 0));
  CDimensions* dims = static_cast<CDimensions*>(w.GetRecord(RecordType_Dimensions, 0));
  // A wrong first row, to show that the update writes it. Without rows the two records differ:
  // Index ends at 1, Dimensions at 0.
  index->rwMic = 9;
  w.OnRecordModified(RecordType_Row);
  EXPECT_EQ(index->rwMic, 0u);
  EXPECT_EQ(index->rwMac, 1u);
  EXPECT_EQ(dims->rwMic, 0u);
  EXPECT_EQ(dims->rwMac, 0u);

  auto it = w.Find(RecordType_Dimensions);
  CRowRecord* row3 = new CRowRecord();
  row3->rw = 3;
  CRowRecord* row5 = new CRowRecord();
  row5->rw = 5;
  row5->SetColumns(2, 7);
  w.InsertAfter(it, row5);
  // Both rows go in right after Dimensions, so the one inserted last comes first and the order is
  // row 3, row 5.
  w.InsertAfter(it, row3);
  w.OnRecordModified(RecordType_Row);
  // Index starts at row 5, the only row given columns, while Dimensions also counts the empty row
  // 3. In both, rwMac is one past the last row.
  EXPECT_EQ(index->rwMic, 5u);
  EXPECT_EQ(index->rwMac, 6u);
  EXPECT_EQ(dims->rwMic, 3u);
  EXPECT_EQ(dims->rwMac, 6u);

  auto r5 = w.Find(RecordType_Row);
  // The filter is still Row, so this step goes from row 3 to row 5, and the cells below are placed
  // after their own row.
  ++r5;
  CLabelSst* label = new CLabelSst();
  label->rw = 5;
  label->col = 2;
  CMulBlank* blanks = new CMulBlank();
  blanks->rw = 5;
  blanks->col = 4;
  blanks->colLast = 6;
  for (int i = 0; i < 3; i++) blanks->AddIxfe(15);
  // Again the later insertion comes first: the label in column 2, then the blanks in columns 4 to
  // 6, so the cells stand in column order.
  w.InsertAfter(r5, blanks);
  w.InsertAfter(r5, label);
  w.OnRecordModified(RecordType_LabelSst);
  EXPECT_EQ(dims->colMic, 2);
  // colMac is one past the last column: the blank run ends at 6, which gives 7. The run's last
  // column counts, not its first.
  EXPECT_EQ(dims->colMac, 7);
  CNumber* far = new CNumber();
  far->rw = 5;
  far->col = 20;
  w.InsertAfter(w.Find(RecordType_MulBlank), far);
  w.OnRecordModified(RecordType_Number);
  // Column 20 gives 21 although row 5 was set to columns 2 to 7, so the bounds follow the cells.
  EXPECT_EQ(dims->colMac, 21);

  // Any other type leaves both records as they were.
  const std::string indexBefore = biffkit::Written(index), dimsBefore = biffkit::Written(dims);
  // Unlike the globals substream, which reports a type it does not handle, the worksheet substream
  // ignores it; no assertion is allowed for in this test.
  w.OnRecordModified(RecordType_Selection);
  EXPECT_EQ(biffkit::Written(index), indexBefore);
  EXPECT_EQ(biffkit::Written(dims), dimsBefore);
}
