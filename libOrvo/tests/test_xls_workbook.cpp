// The binary workbook: its default content and properties, record edits with every stored stream
// position checked by an oracle, the file and its dumps, and reading files back, hostile ones too.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BiffRecordKit.h"
#include "CCompoundFile.h"
#include "CXlsBinWorkbook.h"
#include "VelkorTest.h"
#include "WorkbookOracleUtil.h"
#include "XlsBuildUtil.h"

namespace {

// Workbooks are built in memory, turned into bytes and compared by content, size and offset.
// ToBuffer and ToString convert between strings and CBuffer, while File and StreamOf pack and
// unpack compound files. Fixture supplies a three-sheet workbook; EmptyWorkbook parses a bare
// workbook stream without a container around it. The edit tests take the stream before and after a
// change, check its stored positions through Errors, and compare the growth with the distance the
// sheets moved. Environment changes, assertion guards and log captures are scoped objects, so they
// must be created before the calls they cover.
const unsigned char* Bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Copies by length rather than up to a terminator, so zero bytes inside a stream survive. The
// buffer still belongs to the caller.
std::string ToString(CBuffer* b) { return std::string(reinterpret_cast<const char*>(b->GetBuffer()), b->GetUsefulLength()); }

// The caller owns the returned buffer. An empty string gives a buffer to which nothing was
// appended.
CBuffer* ToBuffer(const std::string& s) {
  CBuffer* b = new CBuffer(0);
  if (!s.empty()) b->Append(Bytes(s), unsigned(s.size()), true, 512);
  return b;
}

// A workbook that can be emptied, to read a workbook stream into it directly.
class EmptyWorkbook : public CXlsBinWorkbook {
 public:
  // The base constructor has already made a globals substream and one sheet. Both go, and the
  // pointer is cleared so that nothing later uses or frees the deleted globals. A failed read can
  // then be recognised by a null globals pointer and no sheets.
  EmptyWorkbook() {
    ciDialogOrWorksheetSubstreams.deleteAll();
    delete cpGlobalsSubstream;
    cpGlobalsSubstream = nullptr;
  }
  // Hands the bytes straight to the stream parser. The buffer lives just for this call.
  VELKORERR Read(const std::string& stream) {
    std::unique_ptr<CBuffer> b(ToBuffer(stream));
    return ParseWorkbookStream(b.get());
  }
};

// Sets a variable for one scope, or removes it when the value is null, and puts the earlier state
// back at the end.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : cName(name) {
    // The old text is copied before setenv runs, because the pointer from getenv may not stay
    // valid after the environment changes. cHad tells an unset variable from one set to an empty
    // string.
    const char* old = getenv(name);
    cHad = old != nullptr;
    if (old) cOld = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  // A variable that did not exist before is removed again, not left behind as an empty string.
  ~EnvVar() {
    if (cHad)
      setenv(cName.c_str(), cOld.c_str(), 1);
    else
      unsetenv(cName.c_str());
  }

 private:
  std::string cName, cOld;
  bool cHad;
};

// Gives null when the property is missing or is held by another class, since dynamic_cast covers
// both.
CTypedPropertyValue* Property(CPropertySetStream* stream, uint32_t id) {
  return dynamic_cast<CTypedPropertyValue*>(stream->PropertySet0->FindProperty(id));
}

// Failure comes back as a short marker text instead of an assertion, so the caller's comparison
// fails and prints the reason. The container is declared before cf and therefore outlives it.
std::string StreamOf(const std::string& file, const char* path) {
  std::unique_ptr<CBuffer> container(ToBuffer(file));
  CCompoundFile cf;
  if (cf.Open(container.get(), "rb") != VELKORERR_Success) return "<no container>";
  // ReadStream hands over a new buffer through this pointer, and it is deleted here. It stays null
  // if nothing was delivered, which delete accepts.
  CBuffer* out = nullptr;
  std::string bytes = "<missing>";
  if (cf.ReadStream(path, &out) == VELKORERR_Success && out) bytes = ToString(out);
  delete out;
  cf.Close();
  return bytes;
}

// Takes pairs of stream path and content and writes them in the given order. The container's bytes
// are copied once Close has ended the writing.
std::string File(const std::vector<std::pair<std::string, std::string>>& streams) {
  CBuffer container(0);
  CCompoundFile cf;
  cf.Open(&container, "wb");
  for (const auto& s : streams) {
    std::unique_ptr<CBuffer> b(ToBuffer(s.second));
    cf.WriteStream(s.first.c_str(), b.get());
  }
  cf.Close();
  return ToString(&container);
}

// An empty result means that the oracle found no wrong position. Comparing with "" makes a failing
// test print the whole list, one error per line.
std::string Errors(const std::string& stream) {
  std::string all;
  for (const std::string& e : xlsoracle::CheckPositions(stream)) all += e + "\n";
  return all;
}

// Three sheets in stream order: "Deux" (40 rows of texts), "Trois" (empty), "Feuil1" (150 rows),
// with enough distinct strings for the table to continue over CONTINUE records.
struct Fixture {
  CXlsBinWorkbook wb;
  // These three pointers are borrowed: the sheets belong to wb and live as long as it does.
  CWorksheetSubstream* front;
  CWorksheetSubstream* middle;
  CWorksheetSubstream* last;

  explicit Fixture(unsigned frontRows = 40, unsigned lastRows = 150, unsigned padding = 20) {
    // This must come before AddSheet. The constructor's own sheet is the single entry now, but
    // each added sheet goes to the front of the list, so "Feuil1" ends up last.
    last = static_cast<CWorksheetSubstream*>(wb.GetSubstreams()->front()->cpSubstream);
    middle = xlsbuild::AddSheet(wb, "Trois");
    front = xlsbuild::AddSheet(wb, "Deux");
    std::vector<std::vector<std::string>> rows;
    // The first two texts differ in each row and "x" repeats, so 40 rows give 120 cells but 81
    // distinct strings.
    for (unsigned r = 0; r < frontRows; r++) rows.push_back({"Team " + std::to_string(r), "Caf\xC3\xA9 " + std::to_string(r), "x"});
    xlsbuild::AppendTextRows(wb, front, 0, rows);
    rows.clear();
    // Cyrillic letters make BIFF8 store the whole string with two bytes per character, while "N°"
    // fits in one, so both forms occur. With the defaults, the first column alone needs 10 × 58 +
    // 90 × 60 + 50 × 62 = 9080 bytes of characters, more than the 8224 bytes one record can hold.
    // That forces the CONTINUE.
    for (unsigned r = 0; r < lastRows; r++)
      rows.push_back({"\xD0\x9A\xD0\xBE\xD0\xBC\xD0\xB0\xD0\xBD\xD0\xB4\xD0\xB0 " + std::to_string(r) + std::string(padding, '.'),
                      "N\xC2\xB0 " + std::to_string(r)});
    xlsbuild::AppendTextRows(wb, last, 0, rows);
  }
};

bool HasContinue(const std::string& stream) {
  for (const xlsoracle::Rec& r : xlsoracle::Records(stream))
    if (r.type == RecordType_Continue) return true;
  return false;
}

// The substream type sits in bytes 2 and 3 of the BOF payload, low byte first: 10 00 gives 0x0010,
// a worksheet. The casts to uint8_t keep a signed char from spreading its sign bit. The payload
// must have at least four bytes.
uint16_t BofType(const std::string& payload) { return uint16_t(uint8_t(payload[2]) | (uint8_t(payload[3]) << 8)); }

// Looks the sheet up by pointer and returns the stream offset the workbook has noted for it, or
// ~0u if the workbook does not hold it.
unsigned OffsetOf(CXlsBinWorkbook& wb, CSubstream* s) {
  for (auto it = wb.GetSubstreams()->begin(); it != wb.GetSubstreams()->end(); ++it)
    if ((*it)->cpSubstream == s) return (*it)->ciStreamOffset;
  return ~0u;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction and properties

TEST(XlsWorkbook, NewWorkbookHoldsOneSheetAndDefaultProperties) {
  vtest::NoUnexpectedAssertions guard;
  // Both variables are removed before the workbook is constructed, so the last author falls back
  // to "Unknown" whatever account runs the test.
  EnvVar u("USERNAME", nullptr), u2("USER", nullptr);
  CXlsBinWorkbook wb;
  ASSERT_EQ(wb.GetSubstreams()->count(), 1u);
  CXlsBinWorkbook::SubStreamInfo_t* sheet = wb.GetSubstreams()->front();
  // The first sheet begins where the globals end, so the globals' size is its offset. BOUNDSHEET8
  // must store the same number.
  EXPECT_EQ(sheet->ciStreamOffset, wb.GetGlobalsSubstream()->GetFullBinarySize());
  EXPECT_EQ(static_cast<CBoundSheet8*>(wb.GetGlobalsSubstream()->GetRecord(RecordType_BoundSheet8, 0))->lbPlyPos,
            sheet->ciStreamOffset);
  CIndex* index = static_cast<CIndex*>(sheet->cpSubstream->GetRecord(RecordType_Index, 0));
  // Find gives an offset within the sheet, whereas ibXF counts from the start of the workbook
  // stream, hence the addition.
  EXPECT_EQ(index->ibXF, sheet->ciStreamOffset + sheet->cpSubstream->Find(RecordType_DefColWidth).GetOffset());

  EXPECT_STREQ(wb.GetAuthor(RGBUTF8_AUTO), "A Default libOrvo Author");
  EXPECT_STREQ(wb.GetLastAuthor(RGBUTF8_AUTO), "Unknown");
  // Property ids have their own meaning in each stream: here 12 and 13 are the creation and
  // last-save times and 18 is the application name. In the document summary below, 13 holds the
  // part titles, which include the sheet's name.
  CPropertySetStream* si = wb.GetSummaryInformation();
  EXPECT_STREQ(Property(si, 18)->GetString(0), "libOrvo 2.02.2203");
  EXPECT_EQ(Property(si, 12)->GetInt64(), Property(si, 13)->GetInt64());
  EXPECT_GT(Property(si, 12)->GetInt64(), 130000000000000000ull);  // after 2012, in 100 ns since 1601
  // At 4096 bytes a stream reaches the usual compound file cutoff and is stored in ordinary
  // sectors, not in the mini stream.
  EXPECT_EQ(si->GetFullBinarySize(), 4096u);
  CPropertySetStream* dsi = wb.GetDocumentSummaryInformation();
  EXPECT_EQ(dsi->GetFullBinarySize(), 4096u);
  EXPECT_STREQ(Property(dsi, 13)->GetString(0), "Feuil1");
  EXPECT_EQ(Property(dsi, 12)->GetVariantInt(VT_I4, 1), 1);
  EXPECT_EQ(Property(dsi, 23)->GetInt32(), 0x000B270F);

  EXPECT_TRUE(wb.SupportsFormat(libOrvo_XlsBinary));
  EXPECT_TRUE(wb.SupportsFormat(libOrvo_XlsBinaryXmlDump));
  EXPECT_TRUE(wb.SupportsFormat(libOrvo_XlsBinaryHexDump));
  EXPECT_FALSE(wb.SupportsFormat(libOrvo_XlsXml));
}

TEST(XlsWorkbook, LastAuthorComesFromTheEnvironment) {
  vtest::NoUnexpectedAssertions guard;
  // USER is left as the machine has it, so the test also needs USERNAME to win over USER. The
  // accented letter shows that UTF-8 passes through unchanged.
  EnvVar u("USERNAME", "Chronom\xC3\xA9treur");
  CXlsBinWorkbook wb;
  EXPECT_STREQ(wb.GetLastAuthor(RGBUTF8_AUTO), "Chronom\xC3\xA9treur");
}

TEST(XlsWorkbook, AuthorChangesKeepTheStreamsAtTheirSize) {
  vtest::NoUnexpectedAssertions guard;
  // The assertion must be allowed before SetAuthor is called with the other flag near the end,
  // where the test checks that it was indeed logged.
  guard.Allow("aiEncFlag == RGBUTF8_AUTO");
  guard.Allow("0");
  CXlsBinWorkbook wb;
  CPropertySet* set = wb.GetSummaryInformation()->PropertySet0;
  // The position of the last property shows whether the set was laid out again. The author grows
  // from 24 to 49 characters, which pushes later properties back, while the stream's padding
  // shrinks and keeps the total at 4096.
  const uint32_t lastOffsetBefore = set->GetPropertyOffset(set->GetNumProperties() - 1);
  EXPECT_EQ(wb.SetAuthor("Ligue r\xC3\xA9gionale de karting, service chronom\xC3\xA9trage", RGBUTF8_AUTO), VELKORERR_Success);
  EXPECT_STREQ(wb.GetAuthor(RGBUTF8_AUTO), "Ligue r\xC3\xA9gionale de karting, service chronom\xC3\xA9trage");
  EXPECT_EQ(wb.GetSummaryInformation()->GetFullBinarySize(), 4096u);
  EXPECT_GT(set->GetPropertyOffset(set->GetNumProperties() - 1), lastOffsetBefore);
  EXPECT_EQ(wb.SetLastAuthor("Moi", RGBUTF8_AUTO), VELKORERR_Success);
  EXPECT_STREQ(wb.GetLastAuthor(RGBUTF8_AUTO), "Moi");
  EXPECT_EQ(wb.SetDocPartName(0, "R\xC3\xA9sultats", RGBUTF8_AUTO), VELKORERR_Success);
  EXPECT_STREQ(Property(wb.GetDocumentSummaryInformation(), 13)->GetString(0), "R\xC3\xA9sultats");
  EXPECT_EQ(wb.GetDocumentSummaryInformation()->GetFullBinarySize(), 4096u);
  // Another flag is reported; the text is still taken as UTF-8.
  wb.SetAuthor("x", RGBUTF8_FORCEANSI);
  EXPECT_TRUE(guard.Log().HasAssertion("aiEncFlag == RGBUTF8_AUTO"));
  EXPECT_EQ(wb.OnSummaryPropertyResized(2, 0, nullptr), VELKORERR_Failure);
}

// ---------------------------------------------------------------------------------------------
// Record edits

TEST(XlsWorkbookEdits, EveryStoredPositionFollowsEachEdit) {
  // Marks a case whose growth is not compared with a fixed number. No edit here grows the stream
  // by anything near it.
  const int kAny = 1 << 30;
  struct Case {
    const char* name;
    std::function<void(Fixture&)> edit;
    int size;                // growth of the workbook stream (kAny: not fixed here)
    std::vector<bool> moves;  // whether the front, middle and last sheets move by that growth
    std::vector<std::string> allowed;
  };
  // Sizes count the 4-byte record header, so six payload bytes make 10. An edit moves the sheets
  // that start after it: one in the globals moves all three, one in the front sheet moves two, one
  // in the last sheet moves none. The last case adds two ROWs of 20, two LABELSSTs of 14, a DBCELL
  // of 12 and one 4-byte INDEX entry, 84 in total; the unused rows before row 320 add nothing.
  const std::vector<Case> cases = {
      {"10-byte record into the globals",
       [](Fixture& f) {
         CUnknownRecord* r = new CUnknownRecord(0x0893);
         const std::string payload = "123456";
         r->Parse(Bytes(payload), 6);
         f.wb.InsertRecordAfter(f.wb.GetGlobalsSubstream()->Find(RecordType_Window1), r);
       },
       10, {true, true, true}, {"0"}},
      {"cell into the cell table of the first of two sheets",
       [](Fixture& f) {
         // NUMBER has 14 payload bytes, so the stream grows by 18. The front sheet keeps its start
         // because the change lies inside it.
         CNumber* n = new CNumber();
         n->rw = 0;
         n->col = 5;
         f.wb.InsertRecordAfter(f.front->Find(RecordType_LabelSst), n);
         // DBCELL stores distances back to the rows and cells of its block. A changed cell table
         // makes them stale, so they are refreshed before the oracle looks at the stream.
         xlsbuild::UpdateDBCells(f.front);
       },
       18, {false, true, true}, {}},
      {"cell into the last sheet's first block",
       [](Fixture& f) {
         // BLANK has 6 payload bytes, 10 with its header. No sheet follows the last one, so no
         // sheet offset may change.
         CBlank* b = new CBlank();
         b->rw = 1;
         b->col = 2;
         f.wb.InsertRecordAfter(f.last->Find(RecordType_LabelSst), b);
         xlsbuild::UpdateDBCells(f.last);
       },
       10, {false, false, false}, {}},
      {"erase a globals record",
       [](Fixture& f) {
         // COUNTRY has 4 payload bytes, so the stream shrinks by 8 and the three sheets move
         // towards the start.
         auto it = f.wb.GetGlobalsSubstream()->Find(RecordType_Country);
         f.wb.EraseRecord(it);
       },
       -8, {true, true, true}, {"0"}},
      {"erase a cell of the first sheet",
       [](Fixture& f) {
         // A LABELSST takes 10 payload bytes plus its header, which is the 14 bytes lost.
         auto it = f.front->Find(RecordType_LabelSst);
         for (int i = 0; i < 100; i++) ++it;
         f.wb.EraseRecord(it);
         xlsbuild::UpdateDBCells(f.front);
       },
       -14, {false, true, true}, {}},
      {"replace a cell by a larger one",
       [](Fixture& f) {
         auto it = f.front->Find(RecordType_LabelSst);
         // The 14-byte LABELSST gives way to an 18-byte NUMBER, so the growth is the difference of
         // 4.
         CNumber* n = new CNumber();
         f.wb.ReplaceRecord(it, n);
         xlsbuild::UpdateDBCells(f.front);
       },
       4, {false, true, true}, {}},
      {"row columns changed: a zero change",
       [](Fixture& f) {
         // The edit is made directly on the record, so the workbook has to be told. A growth of 0
         // must leave the positions as they are.
         static_cast<CRowRecord*>(f.front->GetRecord(RecordType_Row, 0))->SetColumns(0, 3);
         f.wb.OnWorksheetResized(f.front, 0, RecordType_Row);
       },
       0, {false, false, false}, {}},
      {"sheet renamed to the same length: a zero change in the globals",
       [](Fixture& f) {
         // "Deux" and "Zwei" both have four characters, so BOUNDSHEET8 keeps its size. Reporting a
         // zero change in the globals logs the assertion allowed for this case.
         static_cast<CBoundSheet8*>(f.wb.GetGlobalsSubstream()->GetRecord(RecordType_BoundSheet8, 0))->SetName("Zwei", RGBUTF8_AUTO);
         f.wb.OnGlobalsResized(0, RecordType_BoundSheet8);
       },
       0, {false, false, false}, {"aiOffset && (aiModifiedRecordType != RecordType_WRONG)"}},
      {"a new shared string",
       [](Fixture& f) {
         uint32_t isst;
         // The growth depends on how the string table breaks over its records, so it is not fixed.
         // The test still requires the three sheets to move by exactly that amount.
         f.wb.AddSharedString("Nouvelle \xC3\xA9quipe", RGBUTF8_AUTO, &isst);
       },
       kAny, {true, true, true}, {}},
      {"a record before the first BOUNDSHEET8",
       [](Fixture& f) { f.wb.InsertRecordBefore(f.wb.GetGlobalsSubstream()->Find(RecordType_BoundSheet8), new CDSF()); },
       6, {true, true, true}, {"0"}},
      {"a new row block in the last sheet",
       [](Fixture& f) { xlsbuild::AppendTextRows(f.wb, f.last, 320, {{"x"}, {"x"}}); },
       2 * 20 + 2 * 14 + 12 + 4, {false, false, false}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new workbook, so no edit builds on an earlier one.
    Fixture f;
    const std::string before = xlsoracle::WorkbookStream(f.wb);
    // The stream must be right, and its string table continued, before the edit. Otherwise a later
    // error could not be blamed on the edit.
    ASSERT_EQ(Errors(before), "");
    ASSERT_TRUE(HasContinue(before));
    CWorksheetSubstream* sheets[3] = {f.front, f.middle, f.last};
    unsigned offsets[3];
    for (int i = 0; i < 3; i++) offsets[i] = OffsetOf(f.wb, sheets[i]);
    // The pointer is used again after the edit, so an edit in this table must not replace the
    // front sheet's INDEX record.
    CIndex* frontIndex = static_cast<CIndex*>(f.front->GetRecord(RecordType_Index, 0));
    const uint32_t frontIbXF = frontIndex->ibXF;
    {
      // The guard covers the edit alone, with the assertions this case permits.
      vtest::NoUnexpectedAssertions guard;
      for (const std::string& a : c.allowed) guard.Allow(a);
      c.edit(f);
    }
    const std::string after = xlsoracle::WorkbookStream(f.wb);
    EXPECT_EQ(Errors(after), "");
    const int growth = int(after.size()) - int(before.size());
    if (c.size != kAny) {
      EXPECT_EQ(growth, c.size);
    }
    for (int i = 0; i < 3; i++) EXPECT_EQ(int(OffsetOf(f.wb, sheets[i])) - int(offsets[i]), c.moves[i] ? growth : 0) << i;
    // ibXF points at DEFCOLWIDTH, which lies ahead of the cell table. If the front sheet has not
    // moved, growth among its cells or in later sheets must leave this value alone.
    if (!c.moves[0]) {
      EXPECT_EQ(frontIndex->ibXF, frontIbXF);
    }
  }
}

TEST(XlsWorkbookEdits, ZeroChangeRecomputesIndexAndDimensions) {
  vtest::NoUnexpectedAssertions guard;
  Fixture f;
  CRowRecord* row = static_cast<CRowRecord*>(f.last->GetRecord(RecordType_Row, 0));
  // An empty column range declares that row 0 holds no cells, although its cell records are still
  // in the sheet. The call that follows reports no growth but must still refresh INDEX and
  // DIMENSIONS.
  row->SetColumns(0, 0);
  f.wb.OnWorksheetResized(f.last, 0, RecordType_Row);
  CIndex* index = static_cast<CIndex*>(f.last->GetRecord(RecordType_Index, 0));
  EXPECT_EQ(index->rwMic, 1u);  // row 0 holds no cell any more
  EXPECT_EQ(index->rwMac, 150u);
  // DIMENSIONS still starts at row 0, unlike INDEX. The upper bounds are one past the last: 150
  // for row 149, and 2 for columns 0 and 1.
  CDimensions* dims = static_cast<CDimensions*>(f.last->GetRecord(RecordType_Dimensions, 0));
  EXPECT_EQ(dims->rwMic, 0u);
  EXPECT_EQ(dims->rwMac, 150u);
  EXPECT_EQ(dims->colMac, 2);
}

TEST(XlsWorkbookEdits, IteratorsOfNoSubstreamChangeNothing) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("0");
  guard.Allow("it.cpSourceList");
  CXlsBinWorkbook wb;
  // A complete sheet that the workbook does not hold, so its iterators are valid but point into a
  // foreign list.
  CWorksheetSubstream stranger;
  stranger.CreateDefault();
  const std::string before = xlsoracle::WorkbookStream(wb);
  CDSF* r = new CDSF();
  EXPECT_EQ(wb.InsertRecordAfter(stranger.Find(0), r), VELKORERR_Failure);
  // After a refused insert the record still belongs to the caller. After a successful one the
  // substream has it, which is why the other tests do not delete theirs.
  delete r;
  auto it = stranger.Find(0);
  EXPECT_EQ(wb.EraseRecord(it), VELKORERR_Failure);
  // This iterator is not attached to any record list and must be refused as well.
  CSubstream::RecordAdvancedIterator unbound;
  EXPECT_EQ(wb.EraseRecord(unbound), VELKORERR_Failure);
  EXPECT_EQ(xlsoracle::WorkbookStream(wb), before);
  // The lookup needs the exact start of a sheet; an offset where none starts gives null.
  EXPECT_EQ(wb.FindWorksheetSubstream(12345), nullptr);
  EXPECT_EQ(wb.FindWorksheetSubstream(wb.GetSubstreams()->front()->ciStreamOffset),
            wb.GetSubstreams()->front()->cpSubstream);
}

// ---------------------------------------------------------------------------------------------
// File and dumps

TEST(XlsWorkbookFile, DefaultFileHoldsThreeStreamsOf4096Bytes) {
  vtest::NoUnexpectedAssertions guard;
  CXlsBinWorkbook wb;
  const std::string file = xlsbuild::FileBytes(wb);
  const std::string stream = StreamOf(file, "/Workbook");
  ASSERT_EQ(stream.size(), 4096u);
  // The BOF header, low bytes first: type 0x0809, then a length of 16.
  EXPECT_EQ(stream.substr(0, 4), std::string("\x09\x08\x10\x00", 4));
  const std::string records = xlsoracle::WorkbookStream(wb);
  EXPECT_EQ(stream.substr(0, records.size()), records);
  // What follows the last record up to 4096 bytes must be zeros. The reader has to accept this
  // tail, since it is in the file of any small workbook.
  EXPECT_EQ(stream.substr(records.size()), std::string(4096 - records.size(), '\0'));
  // The path contains a backslash and the digits 005, not the control character itself.
  EXPECT_EQ(StreamOf(file, "/\\005SummaryInformation").size(), 4096u);
  EXPECT_EQ(StreamOf(file, "/\\005DocumentSummaryInformation").size(), 4096u);
  EXPECT_EQ(Errors(records), "");

  // Larger workbooks are written as they are, without padding.
  Fixture f;
  const std::string big = xlsoracle::WorkbookStream(f.wb);
  ASSERT_GT(big.size(), 4096u);
  EXPECT_EQ(StreamOf(xlsbuild::FileBytes(f.wb), "/Workbook"), big);
}

TEST(XlsWorkbookFile, ReadingBackGivesTheSameRecordsAndPositions) {
  vtest::NoUnexpectedAssertions guard;
  Fixture f;
  f.wb.SetAuthor("Quelqu'un", RGBUTF8_AUTO);
  const std::string file = xlsbuild::FileBytes(f.wb);
  CXlsBinWorkbook read;
  std::unique_ptr<CBuffer> b(ToBuffer(file));
  testing::internal::CaptureStdout();
  EXPECT_EQ(read.ParseBuffer(b.get()), VELKORERR_Success);
  // One line for the globals and one for each of the three sheets.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ABNF OK\nABNF OK\nABNF OK\nABNF OK\n");
  // The reading workbook had a default sheet of its own. A count of 3 shows that parsing replaces
  // the content instead of adding to it.
  ASSERT_EQ(read.GetSubstreams()->count(), 3u);
  auto a = f.wb.GetSubstreams()->begin();
  for (auto it = read.GetSubstreams()->begin(); it != read.GetSubstreams()->end(); ++it, ++a) {
    EXPECT_EQ((*it)->ciStreamOffset, (*a)->ciStreamOffset);
    EXPECT_EQ((*it)->cpSubstream->GetRecordCount(), (*a)->cpSubstream->GetRecordCount());
    EXPECT_NE(dynamic_cast<CWorksheetSubstream*>((*it)->cpSubstream), nullptr);
  }
  EXPECT_EQ(xlsoracle::WorkbookStream(read), xlsoracle::WorkbookStream(f.wb));
  EXPECT_STREQ(read.GetAuthor(RGBUTF8_AUTO), "Quelqu'un");
  EXPECT_EQ(xlsbuild::FileBytes(read), file);
  // Row 39 is the last of the front sheet's 40 rows, and column 1 holds the accented text.
  EXPECT_EQ(xlsoracle::TextCells(xlsoracle::WorkbookStream(read), 0).at({39, 1}), "Caf\xC3\xA9 39");
}

TEST(XlsWorkbookFile, DebugDumps) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("0");
  CXlsBinWorkbook wb;
  CBuffer text(0);
  ASSERT_EQ(wb.DumpToBuffer(&text, libOrvo_XlsBinaryHexDump, 1), VELKORERR_Success);
  const std::string t = ToString(&text);
  size_t at = 0;
  // Each search starts where the previous heading was found, so the headings must also come in
  // this order.
  for (const char* heading : {"--SummaryInformationSet--:\n", "--DocumentSummaryInformationSet--:\n",
                              "--WorkbookStream--:\n", "  GlobalsSubstream:\n", "  WorksheetSubstream:\n"}) {
    const size_t found = t.find(heading, at);
    ASSERT_NE(found, std::string::npos) << heading;
    at = found;
  }
  // The leading byte is dropped again by substr(1). What is searched for is four spaces, an @, the
  // sheet's offset padded to six digits, and the BOF type with its low byte first.
  const std::string sheetBof =
      biffkit::FromHex("00") + "    @" + biff::Format("%06u", wb.GetSubstreams()->front()->ciStreamOffset) + " Record: 09 08";
  EXPECT_NE(t.find(sheetBof.substr(1)), std::string::npos);

  vtest::TempDir dir;
  CBuffer xml(0);
  ASSERT_EQ(wb.DumpToBuffer(&xml, libOrvo_XlsBinaryXmlDump, 1), VELKORERR_Success);
  vtest::WriteFile(dir.File("dump.xml"), ToString(&xml));
  int status = -1;
  std::string out = vtest::RunCommand(
      "xmllint --xpath 'count(/CompoundFile/WorkbookStream/GlobalsSubstream/*)' " + dir.File("dump.xml"), &status);
  EXPECT_EQ(status, 0);
  // Comparing two characters ignores the line end that xmllint prints. The count covers the direct
  // child elements of the globals.
  EXPECT_EQ(out.substr(0, 2), "59");
  out = vtest::RunCommand("xmllint --xpath 'string(/CompoundFile/WorkbookStream/WorksheetSubstream/BOF/@BinOffset)' " +
                              dir.File("dump.xml"),
                          &status);
  // Trailing newlines are cut off first. Blank output would give npos + 1, which is 0, and so an
  // empty string rather than an error.
  EXPECT_EQ(out.substr(0, out.find_last_not_of("\n") + 1), std::to_string(wb.GetSubstreams()->front()->ciStreamOffset));
  EXPECT_EQ(ToString(&xml).substr(0, 38), "<?xml version=\"1.0\" encoding=\"utf-8\" ?");

  CBuffer none(0);
  // A format the workbook does not support fails without writing anything to the buffer.
  EXPECT_EQ(wb.DumpToBuffer(&none, libOrvo_XlsXml, 0), VELKORERR_Failure);
  EXPECT_EQ(none.GetUsefulLength(), 0u);
}

TEST(XlsWorkbookFile, OversizedRecordsAreRefused) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("0");
  CXlsBinWorkbook wb;
  CUnknownRecord* big = new CUnknownRecord(0x0893);
  // 9000 bytes exceed the 8224 a BIFF8 record may carry. Inserting such a record works; the
  // refusal comes when the workbook is written. Type 0x0893 is the 2195 in the message.
  const std::string payload(9000, 'b');
  big->Parse(Bytes(payload), unsigned(payload.size()));
  wb.InsertRecordAfter(wb.GetGlobalsSubstream()->Find(RecordType_Window1), big);
  CBuffer out(0);
  testing::internal::CaptureStdout();
  EXPECT_NE(wb.DumpToBuffer(&out, libOrvo_XlsBinary, 0), VELKORERR_Success);
  const std::string console = testing::internal::GetCapturedStdout();
  // Takes the text after the last newline, or the whole output if there is none.
  EXPECT_EQ(console.substr(console.find_last_of('\n') + 1), "Dump Workbook Error, cannot continue");
  EXPECT_TRUE(guard.Log().Contains("XLS Binary record type 2195 too large to write (9000 bytes)"));
}

// ---------------------------------------------------------------------------------------------
// Reading other substreams and hostile streams

TEST(XlsWorkbookRead, SheetsJoinAtTheirBofWhateverTheirKind) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("0");
  Fixture f;
  const std::vector<xlsoracle::Rec> recs = xlsoracle::Records(xlsoracle::WorkbookStream(f.wb));
  // Rebuilds a record as stored: type and payload length in two bytes each, low byte first, then
  // the payload.
  auto bytes = [](const xlsoracle::Rec& r) {
    std::string s;
    s += char(r.type & 0xFF);
    s += char(r.type >> 8);
    s += char(r.payload.size() & 0xFF);
    s += char(r.payload.size() >> 8);
    return s + r.payload;
  };
  const std::string chartBof = biffkit::FromHex("0908 1000 0006 2000 1d20 cd07 c9c00000 06030000");
  const std::string eof = biffkit::FromHex("0a00 0000");
  // The front sheet without its WSBOOL, the middle one a chart sheet, a chart inside the last one.
  std::string stream;
  // Counts the worksheet BOFs met so far, so 1 means the copy is inside the front sheet, 2 the
  // middle and 3 the last.
  int sheetBofs = 0;
  for (const xlsoracle::Rec& r : recs) {
    const bool sheetBof = r.type == RecordType_BOF && BofType(r.payload) == 0x0010;
    if (sheetBof) sheetBofs++;
    // Dropping WSBOOL shortens the stream by 6 bytes while the stored positions stay as they were.
    // BOUNDSHEET8 is then 6 too high for the later sheets, so the reader must find them by their
    // BOF. The final comparison shows that these values are not rewritten on reading.
    if (r.type == RecordType_WsBool && sheetBofs == 1) continue;
    // Only the BOF is exchanged; the records after it are still those of the empty middle sheet.
    if (sheetBof && sheetBofs == 2) {
      stream += chartBof;
      continue;
    }
    // The BOF and EOF of the embedded chart must not start or end a sheet. They stay inside the
    // last one, which explains its two additional records below.
    if (r.type == RecordType_Window2 && sheetBofs == 3) stream += chartBof + eof;
    stream += bytes(r);
  }
  EmptyWorkbook wb;
  testing::internal::CaptureStdout();
  ASSERT_EQ(wb.Read(stream), VELKORERR_Success);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(wb.GetSubstreams()->count(), 3u);
  auto it = wb.GetSubstreams()->begin();
  EXPECT_NE(dynamic_cast<CWorksheetSubstream*>((*it)->cpSubstream), nullptr);
  EXPECT_EQ((*it)->cpSubstream->GetRecord(RecordType_WsBool, 0), nullptr);
  EXPECT_EQ((*it)->cpSubstream->GetRecordCount(), f.front->GetRecordCount() - 1);
  ++it;
  // A chart sheet is kept as an opaque substream that remembers the type from its BOF.
  COpaqueSubstream* chart = dynamic_cast<COpaqueSubstream*>((*it)->cpSubstream);
  ASSERT_NE(chart, nullptr);
  EXPECT_EQ(chart->GetSubstreamType(), 0x0020);
  ++it;
  EXPECT_NE(dynamic_cast<CWorksheetSubstream*>((*it)->cpSubstream), nullptr);
  EXPECT_EQ((*it)->cpSubstream->GetRecordCount(), f.last->GetRecordCount() + 2);
  // Records come back as they were read.
  EXPECT_EQ(xlsoracle::WorkbookStream(wb), stream);
}



TEST(XlsWorkbookRead, HostileStreamsFailCleanly) {
  // There are fewer rows here, so longer padding keeps the string table over one record: 10 × 258
  // + 50 × 260 = 15580 bytes of characters in the first column.
  Fixture f(10, 60, 120);
  const std::string stream = xlsoracle::WorkbookStream(f.wb);
  ASSERT_TRUE(HasContinue(stream));
  const std::vector<xlsoracle::Rec> recs = xlsoracle::Records(stream);
  vtest::LogCapture quiet;
  testing::internal::CaptureStdout();
  // Cut at every record boundary, with and without zero padding after the cut.
  for (size_t i = 0; i < recs.size(); i++) {
    // Zeros after the cut look like headers of type 0 and length 0 and must not make a shortened
    // stream pass. A cut exactly between two sheets fails too, though what remains ends with a
    // whole sheet.
    for (const std::string& tail : {std::string(), std::string(64, '\0')}) {
      EmptyWorkbook wb;
      EXPECT_EQ(wb.Read(stream.substr(0, recs[i].pos) + tail), VELKORERR_Failure) << recs[i].pos;
      // A failed read leaves no half-built globals or sheets behind.
      EXPECT_EQ(wb.GetGlobalsSubstream(), nullptr);
      EXPECT_EQ(wb.GetSubstreams()->count(), 0u);
    }
  }
  {
    EmptyWorkbook wb;
    EXPECT_EQ(wb.Read(stream + std::string(100, '\0')), VELKORERR_Success);
  }
  // Wrong lengths in every header: read or refused, never past the bytes.
  for (size_t i = 0; i < recs.size(); i += 3) {
    // One byte too long, one too short, and 0x10000 as a marker for the largest length, 0xFFFF.
    // For a record without payload, such as EOF, -1 wraps round to 0xFFFF as well.
    for (int delta : {1, -1, 0x10000}) {
      std::string bad = stream;
      const unsigned len = delta == 0x10000 ? 0xFFFF : unsigned(int(recs[i].payload.size()) + delta) & 0xFFFF;
      bad[recs[i].pos + 2] = char(len & 0xFF);
      bad[recs[i].pos + 3] = char(len >> 8);
      EmptyWorkbook wb;
      // The result is ignored because either outcome is allowed; the parse just has to return.
      wb.Read(bad);
    }
  }
  // A worksheet BOF inside a sheet, a second globals substream, a sheet before the globals.
  const std::string sheetBof = biffkit::FromHex("0908 1000 0006 1000 1d20 cd07 c9c00000 06030000");
  const std::string globalsBof = biffkit::FromHex("0908 1000 0006 0500 1d20 cd07 c9c00000 06030000");
  const unsigned firstSheet = OffsetOf(f.wb, f.front);
  // A BOF takes 20 bytes with its header, so firstSheet + 20 is the point right after the front
  // sheet's own BOF.
  for (const std::string& bad :
       {stream.substr(0, firstSheet + 20) + sheetBof + stream.substr(firstSheet + 20),
        stream.substr(0, firstSheet) + globalsBof + stream.substr(firstSheet),
        sheetBof + stream}) {
    EmptyWorkbook wb;
    EXPECT_EQ(wb.Read(bad), VELKORERR_Failure);
  }
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(quiet.Contains("CWorkbook::Parse"));
}

TEST(XlsWorkbookRead, ARecordItsClassCannotReadIsKeptAndTheRestRead) {
  Fixture f(40, 40);
  const std::string stream = xlsoracle::WorkbookStream(f.wb);
  // The sheet's start plus the record's offset within it gives the position in the whole stream,
  // which the log message must report.
  const unsigned window2 = OffsetOf(f.wb, f.front) + f.front->Find(RecordType_Window2).GetOffset();
  // Type 0x0042, length 1 and a single byte. CODEPAGE needs two bytes, so its class cannot read
  // this one.
  const std::string shortCodePage = biffkit::FromHex("4200 0100 b0");
  EmptyWorkbook wb;
  vtest::LogCapture log;
  testing::internal::CaptureStdout();
  ASSERT_EQ(wb.Read(stream.substr(0, window2) + shortCodePage + stream.substr(window2)), VELKORERR_Success);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(log.Contains("CWorkbook::Parse record type 66 at stream position " + std::to_string(window2) + " kept unread"));
  ASSERT_EQ(wb.GetSubstreams()->count(), 3u);
  CSubstream* front = wb.GetSubstreams()->front()->cpSubstream;
  CRecord* kept = front->GetRecord(RecordType_CodePage, 0);
  ASSERT_NE(kept, nullptr);
  EXPECT_NE(dynamic_cast<CUnknownRecord*>(kept), nullptr);
  // Four header bytes and the one payload byte: the record is kept whole as an unknown record.
  EXPECT_EQ(kept->GetFullBinarySize(), 5u);
  EXPECT_EQ(wb.GetSubstreams()->back()->cpSubstream->GetRecordCount(), f.last->GetRecordCount());
}

TEST(XlsWorkbookRead, AFailedReadKeepsTheWorkbookAsItWas) {
  vtest::NoUnexpectedAssertions guard;
  CXlsBinWorkbook wb;
  wb.SetAuthor("Gardien", RGBUTF8_AUTO);
  // Taken after the author was set, so the comparisons below cover the properties as well as the
  // records.
  const std::string before = xlsbuild::FileBytes(wb);
  CXlsBinWorkbook source;
  const std::string good = xlsbuild::FileBytes(source);
  const std::string goodStream = StreamOf(good, "/Workbook");
  const std::string summary = StreamOf(good, "/\\005SummaryInformation");
  const std::string docSummary = StreamOf(good, "/\\005DocumentSummaryInformation");
  struct Case {
    const char* name;
    std::string file;
    const char* message;
  };
  // Each file gets one step further before it fails. In the last one the Workbook stream is good
  // and the summary is broken, so the old content may not be replaced until the property sets have
  // been read too.
  const std::vector<Case> cases = {
      {"not a compound file", std::string(1024, 'x'), "CWorkbook::Parse Error opening compound file"},
      {"no Workbook stream", File({{"/\\005SummaryInformation", summary}}),
       "CWorkbook::Parse Error Cannot find Workbook stream inside compound file"},
      {"cut Workbook stream", File({{"/Workbook", goodStream.substr(0, 300)}, {"/\\005SummaryInformation", summary},
                                    {"/\\005DocumentSummaryInformation", docSummary}}),
       "CWorkbook::Parse Workbook Parse Error"},
      {"broken SummaryInformation",
       File({{"/Workbook", goodStream}, {"/\\005SummaryInformation", "xx"}, {"/\\005DocumentSummaryInformation", docSummary}}),
       "CWorkbook::Parse SummaryInformation Parse Error"},
  };
  // The same workbook goes through the cases one after another, so damage from one would also show
  // in the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<CBuffer> b(ToBuffer(c.file));
    // A new capture for each case, so the expected message cannot come from an earlier one.
    vtest::LogCapture log;
    testing::internal::CaptureStdout();
    EXPECT_NE(wb.ParseBuffer(b.get()), VELKORERR_Success);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(log.Contains(c.message));
    EXPECT_STREQ(wb.GetAuthor(RGBUTF8_AUTO), "Gardien");
    EXPECT_EQ(xlsbuild::FileBytes(wb), before);
  }
  // Without its property sets a workbook is read with those of a new workbook.
  std::unique_ptr<CBuffer> b(ToBuffer(File({{"/Workbook", goodStream}})));
  vtest::LogCapture log;
  testing::internal::CaptureStdout();
  EXPECT_EQ(wb.ParseBuffer(b.get()), VELKORERR_Success);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(log.Contains("CWorkbook::Parse Error Cannot find DocumentSummaryInformation stream inside compound file"));
  EXPECT_STREQ(wb.GetAuthor(RGBUTF8_AUTO), "A Default libOrvo Author");
  EXPECT_EQ(wb.GetDocumentSummaryInformation()->GetFullBinarySize(), 4096u);
}
