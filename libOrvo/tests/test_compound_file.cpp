// The compound-file container: layout of a new container, streams written and read back, and
// containers that are broken or hostile.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "CBuffer.h"
#include "CCompoundFile.h"
#include "CompoundTestUtil.h"
#include "VelkorTest.h"

using ctest::Pattern;
using ctest::ReadContainerStream;
using ctest::WriteContainer;

namespace {

// Copies the bytes because the offset need not be aligned. The value comes out in host order, so
// the tests expect a little-endian machine. The offset is not checked, so four bytes must exist
// there.
uint32_t U32At(const std::string& aiBytes, size_t aiOffset) {
  uint32_t v = 0;
  memcpy(&v, aiBytes.data() + aiOffset, 4);
  return v;
}

void PutU32At(std::string* aoBytes, size_t aiOffset, uint32_t aiValue) { memcpy(&(*aoBytes)[aiOffset], &aiValue, 4); }

uint16_t U16At(const std::string& aiBytes, size_t aiOffset) {
  uint16_t v = 0;
  memcpy(&v, aiBytes.data() + aiOffset, 2);
  return v;
}

// The header fills the first 512 bytes, so sector 0 starts at 512 and sector 1 at 1024. Widening
// before the addition keeps large sector numbers from wrapping in 32 bits.
size_t SectorOffset(uint32_t aiSector) { return (size_t(aiSector) + 1) * 512; }

// FAT entry of a sector in a container whose FAT is the single sector 0 (small containers we wrote).
size_t FATEntryOffset(uint32_t aiSector) { return SectorOffset(0) + 4 * aiSector; }

// Directory entry n, following the directory's chain in a container whose FAT is sector 0.
size_t EntryOffset(const std::string& aiBytes, unsigned aiIndex) {
  // Header offset 48 holds the first directory sector, and a sector holds four entries of 128
  // bytes. Entry 6 needs 6 / 4 = 1 step through the FAT and then lies 2 * 128 = 256 bytes into
  // that sector.
  uint32_t lSector = U32At(aiBytes, 48);
  for (unsigned k = 0; k < aiIndex / 4; k++) lSector = U32At(aiBytes, FATEntryOffset(lSector));
  return SectorOffset(lSector) + 128 * (aiIndex % 4);
}

const char kWorkbook[] = "/Workbook";
// The path contains a real backslash and the digits 005. The container code turns this escape into
// the single character 5 when it stores or looks up the name.
const char kSummary[] = "/\\005SummaryInformation";
const char kDocSummary[] = "/\\005DocumentSummaryInformation";

}  // namespace

// Checks the complete file byte range by byte range. The streams are exactly 4096 bytes long, the
// smallest size kept in normal sectors, so the file has no mini stream and no mini FAT.
TEST(CompoundFile, NewWorkbookContainerHasTheFixedLayout) {
  vtest::NoUnexpectedAssertions guard;
  const std::string lWorkbook = Pattern(4096, 1), lSummary = Pattern(4096, 2), lDocSummary = Pattern(4096, 3);
  const std::string lFile = WriteContainer({{kWorkbook, lWorkbook}, {kSummary, lSummary}, {kDocSummary, lDocSummary}});
  // 27 blocks of 512: the header, one FAT sector, one directory sector and 3 * 8 data sectors.
  ASSERT_EQ(lFile.size(), 13824u);

  // Header.
  EXPECT_EQ(vtest::Hex(lFile.substr(0, 8)), "d0cf11e0a1b11ae1");
  EXPECT_EQ(lFile.substr(8, 16), std::string(16, '\0'));
  EXPECT_EQ(U16At(lFile, 24), 0x003E);
  EXPECT_EQ(U16At(lFile, 26), 3);
  EXPECT_EQ(U16At(lFile, 28), 0xFFFE);
  // Sizes are stored as powers of two: 9 gives sectors of 512 bytes and 6 gives mini sectors of
  // 64.
  EXPECT_EQ(U16At(lFile, 30), 9);
  EXPECT_EQ(U16At(lFile, 32), 6);
  EXPECT_EQ(U32At(lFile, 40), 0u);
  EXPECT_EQ(U32At(lFile, 44), 1u);  // one FAT sector
  EXPECT_EQ(U32At(lFile, 48), 1u);  // directory in sector 1
  EXPECT_EQ(U32At(lFile, 56), 4096u);
  // No mini FAT chain and a count of 0, and in the next two lines the same for additional DIFAT
  // sectors.
  EXPECT_EQ(U32At(lFile, 60), CF_ENDOFCHAIN);
  EXPECT_EQ(U32At(lFile, 64), 0u);
  EXPECT_EQ(U32At(lFile, 68), CF_ENDOFCHAIN);
  EXPECT_EQ(U32At(lFile, 72), 0u);
  // The first of the 109 FAT locations in the header names sector 0; the other 108 must be marked
  // free.
  EXPECT_EQ(U32At(lFile, 76), 0u);
  for (unsigned i = 1; i < 109; i++) EXPECT_EQ(U32At(lFile, 76 + 4 * i), CF_FREESECT) << i;

  // FAT: sector 0 itself, the directory, then three runs of eight sectors.
  std::vector<uint32_t> lExpected = {CF_FATSECT, CF_ENDOFCHAIN};
  // Each entry names the next sector, and the last of a run ends the chain. The runs are 2 to 9,
  // 10 to 17 and 18 to 25; for sector 9, (9 - 1) % 8 is 0, so it is an end.
  for (uint32_t s = 2; s < 26; s++) lExpected.push_back((s - 1) % 8 == 0 ? CF_ENDOFCHAIN : s + 1);
  for (uint32_t s = 0; s < 128; s++)
    EXPECT_EQ(U32At(lFile, FATEntryOffset(s)), s < lExpected.size() ? lExpected[s] : CF_FREESECT) << s;

  // Directory: root, then the streams, each later one the right sibling of the one before.
  struct Expected {
    std::string name;
    uint8_t type;
    uint32_t left, right, child, start, size;
  };
  // The root's child is entry 1, and the right links lead on to 2 and 3, because each later name
  // is longer and so sorts after the one before. The last name is split into two literals since
  // the D would otherwise be read as another digit of the hex escape.
  const Expected lEntries[] = {
      {"Root Entry", 5, CF_NOSTREAM, CF_NOSTREAM, 1, CF_ENDOFCHAIN, 0},
      {"Workbook", 2, CF_NOSTREAM, 2, CF_NOSTREAM, 2, 4096},
      {"\x05SummaryInformation", 2, CF_NOSTREAM, 3, CF_NOSTREAM, 10, 4096},
      {"\x05" "DocumentSummaryInformation", 2, CF_NOSTREAM, CF_NOSTREAM, CF_NOSTREAM, 18, 4096},
  };
  for (unsigned i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    const size_t e = EntryOffset(lFile, i);
    std::string lName;
    // Names are stored as 16-bit units up to a zero unit. The cast to char is enough here because
    // the names contain only ASCII characters.
    for (unsigned c = 0; U16At(lFile, e + 2 * c) != 0; c++) lName += char(U16At(lFile, e + 2 * c));
    EXPECT_EQ(lName, lEntries[i].name);
    // The stored length is in bytes and includes the terminator: Workbook has 8 characters, so 2 *
    // 8 + 2 = 18.
    EXPECT_EQ(U16At(lFile, e + 64), 2 * lName.size() + 2);
    EXPECT_EQ(uint8_t(lFile[e + 66]), lEntries[i].type);
    EXPECT_EQ(uint8_t(lFile[e + 67]), 1);  // black
    EXPECT_EQ(U32At(lFile, e + 68), lEntries[i].left);
    EXPECT_EQ(U32At(lFile, e + 72), lEntries[i].right);
    EXPECT_EQ(U32At(lFile, e + 76), lEntries[i].child);
    EXPECT_EQ(U32At(lFile, e + 116), lEntries[i].start);
    EXPECT_EQ(U32At(lFile, e + 120), lEntries[i].size);
    EXPECT_EQ(U32At(lFile, e + 124), 0u);
  }
  EXPECT_EQ(vtest::Hex(lFile.substr(EntryOffset(lFile, 0) + 80, 16)), "2008020000000000c000000000000046");

  EXPECT_EQ(lFile.substr(SectorOffset(2), 4096), lWorkbook);
  std::string lRead;
  ASSERT_TRUE(ReadContainerStream(lFile, kWorkbook, &lRead));
  EXPECT_EQ(lRead, lWorkbook);
  ASSERT_TRUE(ReadContainerStream(lFile, kSummary, &lRead));
  EXPECT_EQ(lRead, lSummary);
  ASSERT_TRUE(ReadContainerStream(lFile, kDocSummary, &lRead));
  EXPECT_EQ(lRead, lDocSummary);
}

TEST(CompoundFile, StreamsOfEverySizeComeBackUnchanged) {
  vtest::NoUnexpectedAssertions guard;
  // Around the mini sector, the sector and the mini-stream cut-off, and one that needs a second FAT sector.
  const size_t lSizes[] = {0, 1, 63, 64, 65, 511, 512, 513, 4095, 4096, 4097, 100000};
  std::vector<std::pair<std::string, std::string>> lStreams;
  unsigned lSeed = 10;
  // Each stream gets its own seed, so bytes returned from a neighbouring stream would not compare
  // equal.
  for (size_t lSize : lSizes) lStreams.push_back({"/s" + std::to_string(lSize), Pattern(lSize, lSeed++)});
  const std::string lFile = WriteContainer(lStreams);
  ASSERT_FALSE(lFile.empty());
  EXPECT_EQ(lFile.size() % 512, 0u);
  EXPECT_EQ(U32At(lFile, 44), 2u);  // 100 000 bytes take more than 126 sectors
  for (const auto& lStream : lStreams) {
    SCOPED_TRACE(lStream.first);
    // Starts with other text so that the stream of length 0 must really be delivered as empty.
    std::string lRead = "unchanged";
    ASSERT_TRUE(ReadContainerStream(lFile, lStream.first, &lRead));
    EXPECT_EQ(lRead, lStream.second);
  }
}

TEST(CompoundFile, StreamTailsAreZero) {
  vtest::NoUnexpectedAssertions guard;
  // 4100 bytes go to normal sectors, eight full ones and a ninth with 4 bytes. 70 bytes are below
  // the cut-off and go to the mini stream.
  const std::string lFile = WriteContainer({{"/big", std::string(4100, 'x')}, {"/small", std::string(70, 'y')}});
  ASSERT_FALSE(lFile.empty());
  const size_t lBig = SectorOffset(U32At(lFile, EntryOffset(lFile, 1) + 116));
  // The ninth sector of the stream holds 4 bytes, then zeros.
  uint32_t lSector = U32At(lFile, EntryOffset(lFile, 1) + 116);
  // Eight steps along the FAT lead from the first sector of the stream to the ninth.
  for (int i = 0; i < 8; i++) lSector = U32At(lFile, FATEntryOffset(lSector));
  EXPECT_EQ(lFile.substr(SectorOffset(lSector), 512), std::string(4, 'x') + std::string(508, '\0'));
  EXPECT_EQ(lFile.substr(lBig, 4), "xxxx");
  // The mini stream: 70 bytes in two mini sectors, the rest of its sector zero.
  const uint32_t lMiniStream = U32At(lFile, EntryOffset(lFile, 0) + 116);
  // The root entry records the size of the mini stream in whole mini sectors: 70 bytes need two of
  // 64.
  EXPECT_EQ(U32At(lFile, EntryOffset(lFile, 0) + 120), 128u);
  EXPECT_EQ(lFile.substr(SectorOffset(lMiniStream), 512), std::string(70, 'y') + std::string(442, '\0'));
}

TEST(CompoundFile, EscapedNamesAndMissingStreams) {
  vtest::NoUnexpectedAssertions guard;
  const std::string lFile = WriteContainer({{kSummary, "abc"}, {"/Workbook", std::string(5000, 'w')}});
  ASSERT_FALSE(lFile.empty());
  EXPECT_EQ(U16At(lFile, EntryOffset(lFile, 1)), 5);  // the name starts with the character 5
  EXPECT_EQ(U16At(lFile, EntryOffset(lFile, 1) + 2), 'S');

  CBuffer* lContainer = ctest::ToBuffer(lFile);
  CCompoundFile lCF;
  ASSERT_EQ(lCF.Open(lContainer, "rb"), VELKORERR_Success);
  // A marker value that is compared but not dereferenced. A failed read must leave the caller's
  // pointer as it was, not even set it to null.
  CBuffer* lOut = reinterpret_cast<CBuffer*>(0x1);
  // In order: the name without its leading character 5, a path that goes below a stream, a
  // different letter case, an unknown name and an empty path part.
  const char* const lMissing[] = {"/SummaryInformation", "/Workbook/x", "/workbook", "/Nothing", "//Workbook"};
  for (const char* lPath : lMissing) {
    EXPECT_EQ(lCF.ReadStream(lPath, &lOut), VELKORERR_Failure) << lPath;
    EXPECT_EQ(lOut, reinterpret_cast<CBuffer*>(0x1)) << lPath;
  }
  CBuffer* lData = nullptr;
  // An escape with a single digit finds the same stream as the three-digit form used when writing.
  ASSERT_EQ(lCF.ReadStream("/\\5SummaryInformation", &lData), VELKORERR_Success);
  EXPECT_EQ(ctest::ToString(lData), "abc");
  delete lData;
  // The container works on this buffer while it is open, so it is closed before the buffer is
  // deleted.
  lCF.Close();
  delete lContainer;
}

// Each case changes a copy of one good container in a single respect, so the refusal can be traced
// to that field.
TEST(CompoundFile, OpenRefusesWhatIsNotAVersion3Container) {
  const std::string lGood = WriteContainer({{kWorkbook, Pattern(4096, 7)}});
  ASSERT_FALSE(lGood.empty());
  struct Case {
    const char* what;
    std::function<void(std::string*)> change;
    const char* mode;
    VELKORERR result;
  };
  // Input too short for the header gives End, and wrong content gives Failure. The cut-off case
  // writes 0x20 over the second byte of 4096 (0x1000), making it 8192. The root case changes the
  // type of entry 0 from 5 to 1. The last case leaves the bytes alone and passes a mode that does
  // not exist.
  const Case lCases[] = {
      {"shorter than a header", [](std::string* b) { b->resize(511); }, "rb", VELKORERR_End},
      {"empty", [](std::string* b) { b->clear(); }, "rb", VELKORERR_End},
      {"signature", [](std::string* b) { (*b)[0] = 0; }, "rb", VELKORERR_Failure},
      {"major version 4", [](std::string* b) { (*b)[26] = 4; (*b)[30] = 12; }, "rb", VELKORERR_Failure},
      {"byte order", [](std::string* b) { (*b)[28] = 0; }, "rb", VELKORERR_Failure},
      {"mini sector shift", [](std::string* b) { (*b)[32] = 7; }, "rb", VELKORERR_Failure},
      {"cut-off", [](std::string* b) { (*b)[57] = 0x20; }, "rb", VELKORERR_Failure},
      {"directory sector count", [](std::string* b) { (*b)[40] = 1; }, "rb", VELKORERR_Failure},
      {"header CLSID", [](std::string* b) { (*b)[8] = 1; }, "rb", VELKORERR_Failure},
      {"no root entry", [](std::string* b) { (*b)[EntryOffset(*b, 0) + 66] = 1; }, "rb", VELKORERR_Failure},
      {"unknown mode", [](std::string*) {}, "x", VELKORERR_Failure},
  };
  for (const Case& lCase : lCases) {
    SCOPED_TRACE(lCase.what);
    vtest::LogCapture lLog;
    std::string lBytes = lGood;
    lCase.change(&lBytes);
    CBuffer* lBuffer = ctest::ToBuffer(lBytes);
    CCompoundFile lCF;
    EXPECT_EQ(lCF.Open(lBuffer, lCase.mode), lCase.result);
    if (std::string(lCase.mode) == "x") {
      EXPECT_TRUE(lLog.HasAssertion("0"));
    }
    // The buffer is detached: nothing can be read.
    CBuffer* lOut = nullptr;
    EXPECT_EQ(lCF.ReadStream(kWorkbook, &lOut), VELKORERR_Failure);
    EXPECT_EQ(lOut, nullptr);
    // Opening must not alter the caller's buffer, whatever the outcome.
    EXPECT_EQ(ctest::ToString(lBuffer), lBytes);
    delete lBuffer;
  }
}

TEST(CompoundFile, AnyMinorVersionIsRead) {
  vtest::NoUnexpectedAssertions guard;
  std::string lFile = WriteContainer({{kWorkbook, Pattern(4096, 8)}});
  // Replaces the low byte of the minor version, normally 0x3E. In contrast to the major version, a
  // different value must not stop the file from being opened.
  lFile[24] = 0x3B;
  std::string lRead;
  ASSERT_TRUE(ReadContainerStream(lFile, kWorkbook, &lRead));
  EXPECT_EQ(lRead, Pattern(4096, 8));
}

// The header has room for 109 FAT sectors, and the writer has to stop there instead of adding a
// 110th. What was written before the failure must remain readable.
TEST(CompoundFile, WritingStopsAtTheLastFATSectorOfTheHeader) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("ciHeader.mNumberOfFATSectors < 109");
  guard.Allow("libRes");
  guard.Allow("err == VELKORERR_Success");
  CBuffer lContainer(0);
  CCompoundFile lCF;
  ASSERT_EQ(lCF.Open(&lContainer, "wb"), VELKORERR_Success);
  const std::string lFirst = Pattern(5000, 1);
  CBuffer* lData = ctest::ToBuffer(lFirst);
  ASSERT_EQ(lCF.WriteStream("/First", lData), VELKORERR_Success);
  delete lData;
  // 109 FAT sectors map 13 952 sectors: this stream cannot fit.
  lData = ctest::ToBuffer(Pattern(109u * 128u * 512u, 2));
  EXPECT_EQ(lCF.WriteStream("/Huge", lData), VELKORERR_Failure);
  delete lData;
  EXPECT_TRUE(guard.Log().HasAssertion("ciHeader.mNumberOfFATSectors < 109"));
  EXPECT_EQ(lCF.GetHeader().mNumberOfFATSectors, 109u);
  lCF.Close();
  const std::string lFile = ctest::ToString(&lContainer);
  // The header's DIFAT holds the 109 FAT sectors and nothing was written past it into sector 0.
  EXPECT_EQ(U32At(lFile, 44), 109u);
  // The list of FAT sectors begins at offset 76 and ends at 76 + 109 * 4 = 512, so one entry more
  // would overwrite this first entry of sector 0.
  EXPECT_EQ(U32At(lFile, 512), CF_FATSECT);
  std::string lRead;
  ASSERT_TRUE(ReadContainerStream(lFile, "/First", &lRead));
  EXPECT_EQ(lRead, lFirst);
}

// Hostile containers: every case ends with a failure and never with other bytes than were written.
TEST(CompoundFile, BrokenContainersFailQuickly) {
  // A takes ten normal sectors. B and C are below the cut-off and share the mini stream, where B
  // uses mini sectors 0 and 1. Both kinds of chain can therefore be damaged in the same file.
  const std::string lA = Pattern(5000, 21), lB = Pattern(100, 22), lC = Pattern(700, 23);
  const std::string lGood = WriteContainer({{"/A", lA}, {"/B", lB}, {"/C", lC}});
  ASSERT_FALSE(lGood.empty());
  // These positions are read once from the good file and captured by reference in the table, so
  // they must outlive the cases.
  const uint32_t lStartA = U32At(lGood, EntryOffset(lGood, 1) + 116);
  const uint32_t lDirectory = U32At(lGood, 48);
  const uint32_t lMiniFAT = U32At(lGood, 60);
  struct Case {
    const char* what;
    std::function<void(std::string*)> change;
    const char* path;  // the stream that must not be read; null: Open must fail
  };
  // The offsets rely on the order of writing: sectors of A follow each other, so lStartA + 9 is
  // its last one. Offset 4 in the mini FAT is the entry for mini sector 1, the second of B. Within
  // a directory entry, 68 is the left link, 72 the right link, 76 the child, 116 the start sector
  // and 120 the size.
  const Case lCases[] = {
      {"stream chain loops back", [&](std::string* b) { PutU32At(b, FATEntryOffset(lStartA + 9), lStartA); }, "/A"},
      {"stream chain on itself", [&](std::string* b) { PutU32At(b, FATEntryOffset(lStartA), lStartA); }, "/A"},
      {"stream sector past the end", [&](std::string* b) { PutU32At(b, FATEntryOffset(lStartA + 3), 0x00FFFFFF); },
       "/A"},
      {"stream starts past the end", [&](std::string* b) { PutU32At(b, EntryOffset(*b, 1) + 116, 5000); }, "/A"},
      {"stream chain ends early", [&](std::string* b) { PutU32At(b, FATEntryOffset(lStartA + 4), CF_ENDOFCHAIN); },
       "/A"},
      {"stream chain reaches a free sector", [&](std::string* b) { PutU32At(b, FATEntryOffset(lStartA + 4), CF_FREESECT); },
       "/A"},
      {"stream size beyond the data", [&](std::string* b) { PutU32At(b, EntryOffset(*b, 1) + 120, 0xFFFFFFF0u); },
       "/A"},
      {"mini chain loops", [&](std::string* b) { PutU32At(b, SectorOffset(lMiniFAT) + 4, 0); }, "/B"},
      {"mini sector past the mini stream", [&](std::string* b) { PutU32At(b, SectorOffset(lMiniFAT) + 4, 4000); },
       "/B"},
      {"directory chain loops", [&](std::string* b) { PutU32At(b, FATEntryOffset(lDirectory), lDirectory); }, nullptr},
      {"directory past the end", [&](std::string* b) { PutU32At(b, 48, 0x00100000); }, nullptr},
      {"FAT count beyond the data", [&](std::string* b) { PutU32At(b, 44, 0x7FFFFFFF); }, nullptr},
      {"FAT sector past the end", [&](std::string* b) { PutU32At(b, 76, 0x00FFFFFF); }, nullptr},
      {"mini FAT count beyond the data", [&](std::string* b) { PutU32At(b, 64, 0xFFFFFFF0u); }, nullptr},
      {"mini FAT chain loops", [&](std::string* b) {
         // The count is raised together with the loop, because a reader that needs just one mini
         // FAT sector would stop before following the link.
         PutU32At(b, 64, 3);
         PutU32At(b, FATEntryOffset(lMiniFAT), lMiniFAT);
       }, nullptr},
      {"mini stream chain loops", [&](std::string* b) {
         // The start sector of the root entry is where the mini stream begins.
         const uint32_t lMini = U32At(*b, EntryOffset(*b, 0) + 116);
         PutU32At(b, FATEntryOffset(lMini), lMini);
       }, nullptr},
      {"sibling cycle", [&](std::string* b) { PutU32At(b, EntryOffset(*b, 3) + 68, 1); }, "/Missing"},
      {"child cycle", [&](std::string* b) {
         (*b)[EntryOffset(*b, 1) + 66] = 1;  // A becomes a storage whose child is the root's child
         PutU32At(b, EntryOffset(*b, 1) + 76, 1);
       }, "/A/A/A/Missing"},
      {"entry index past the directory", [&](std::string* b) { PutU32At(b, EntryOffset(*b, 1) + 72, 0x00FFFFFF); },
       "/Missing"},
      {"name length beyond its field", [&](std::string* b) { (*b)[EntryOffset(*b, 1) + 64] = char(0xF0); }, "/Missing"},
  };
  for (const Case& lCase : lCases) {
    SCOPED_TRACE(lCase.what);
    vtest::LogCapture lLog;
    std::string lBytes = lGood;
    lCase.change(&lBytes);
    CBuffer* lBuffer = ctest::ToBuffer(lBytes);
    CCompoundFile lCF;
    const VELKORERR lOpen = lCF.Open(lBuffer, "rb");
    // Damage to the directory, the FAT or the mini structures must already show when opening;
    // damage to a single stream or entry shows only when a path is read.
    if (!lCase.path) {
      EXPECT_NE(lOpen, VELKORERR_Success);
    } else {
      ASSERT_EQ(lOpen, VELKORERR_Success);
      CBuffer* lOut = nullptr;
      EXPECT_EQ(lCF.ReadStream(lCase.path, &lOut), VELKORERR_Failure);
      EXPECT_EQ(lOut, nullptr);
      delete lOut;
      // The other streams are still read right, or refused; never read wrong.
      const std::pair<const char*, const std::string*> lAll[] = {{"/A", &lA}, {"/B", &lB}, {"/C", &lC}};
      for (const auto& lOther : lAll) {
        CBuffer* lData = nullptr;
        // The read comes first in the condition, so it runs for each stream even where the
        // comparison is skipped. The contents are not compared for the stream named by the case,
        // nor for any stream in the sibling cycle case.
        if (lCF.ReadStream(lOther.first, &lData) == VELKORERR_Success &&
            std::string(lOther.first) != lCase.path && std::string(lCase.what) != "sibling cycle") {
          EXPECT_EQ(ctest::ToString(lData), *lOther.second) << lOther.first;
        }
        delete lData;
      }
      lCF.Close();
    }
    // Bounded reports: a broken file is a few lines, not one per sector of a loop.
    EXPECT_LT(lLog.Lines().size(), 20u);
    delete lBuffer;
  }
}

// Opening or reading may fail at any cut. What must not happen is a read that reports success with
// bytes other than those written.
TEST(CompoundFile, TruncatedContainersNeverGiveWrongBytes) {
  const std::string lA = Pattern(5000, 31), lB = Pattern(100, 32), lC = Pattern(4096, 33);
  const std::string lGood = WriteContainer({{"/A", lA}, {"/B", lB}, {"/C", lC}});
  ASSERT_FALSE(lGood.empty());
  const std::pair<const char*, const std::string*> lAll[] = {{"/A", &lA}, {"/B", &lB}, {"/C", &lC}};
  for (size_t lCut = 0; lCut < lGood.size(); lCut += 512) {
    SCOPED_TRACE(lCut);
    // Each cut is tried at a sector boundary and again 100 bytes further on, which leaves a
    // partial sector at the end.
    for (size_t lExtra : {size_t(0), size_t(100)}) {
      vtest::LogCapture lLog;
      CBuffer* lBuffer = ctest::ToBuffer(lGood.substr(0, lCut + lExtra));
      CCompoundFile lCF;
      if (lCF.Open(lBuffer, "rb") == VELKORERR_Success) {
        for (const auto& lStream : lAll) {
          CBuffer* lData = nullptr;
          if (lCF.ReadStream(lStream.first, &lData) == VELKORERR_Success) {
            EXPECT_EQ(ctest::ToString(lData), *lStream.second) << lStream.first;
          }
          // Also reached after a failed read, when the pointer is still null and the delete does
          // nothing.
          delete lData;
        }
        lCF.Close();
      }
      delete lBuffer;
    }
  }
  // Whole, every stream reads.
  for (const auto& lStream : lAll) {
    std::string lRead;
    EXPECT_TRUE(ReadContainerStream(lGood, lStream.first, &lRead));
  }
}

TEST(CompoundFile, SiblingsAreOrderedByLengthThenName) {
  vtest::NoUnexpectedAssertions guard;
  // Created in this order: BB first (the root's child), then A, AA, C and a second "BB"-long name.
  const std::string lFile =
      WriteContainer({{"/BB", "1"}, {"/A", "2"}, {"/AA", "3"}, {"/C", "4"}, {"/CC", "5"}, {"/BBB", "6"}});
  ASSERT_FALSE(lFile.empty());
  // Entries are numbered in order of creation: BB 1, A 2, AA 3, C 4, CC 5, BBB 6. Offset 68 is the
  // left link and 72 the right one.
  auto lLeft = [&](unsigned i) { return U32At(lFile, EntryOffset(lFile, i) + 68); };
  auto lRight = [&](unsigned i) { return U32At(lFile, EntryOffset(lFile, i) + 72); };
  // The first stream stays the top of the tree; later names are hung below it without rebalancing.
  // Length decides before the letters do, which is why C goes to the left of AA.
  EXPECT_EQ(U32At(lFile, EntryOffset(lFile, 0) + 76), 1u);  // BB
  EXPECT_EQ(lLeft(1), 2u);                                   // A: shorter than BB
  EXPECT_EQ(lLeft(2), CF_NOSTREAM);
  EXPECT_EQ(lRight(2), 3u);  // AA: longer than A
  EXPECT_EQ(lLeft(3), 4u);   // C: shorter than AA
  EXPECT_EQ(lRight(1), 5u);  // CC: same length as BB, greater
  EXPECT_EQ(lRight(5), 6u);  // BBB: longer than CC
  // The lookup has to use the same order as the insertion, or names deeper in the tree would not
  // be found.
  for (const char* lPath : {"/BB", "/A", "/AA", "/C", "/CC", "/BBB"}) {
    std::string lRead;
    EXPECT_TRUE(ReadContainerStream(lFile, lPath, &lRead)) << lPath;
  }
}

TEST(CompoundFile, NamesAreBoundedAndPathsChecked) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("strlen(liszFileName) <= 31");
  guard.Allow("strlen(liszFileName)");
  guard.Allow("*pDir == '/'");
  CBuffer lContainer(0);
  CCompoundFile lCF;
  ASSERT_EQ(lCF.Open(&lContainer, "wb"), VELKORERR_Success);
  CBuffer* lData = ctest::ToBuffer("data");
  // 31 characters are the limit: with the terminator they fill the 32 units of 16 bits in the
  // 64-byte name field.
  EXPECT_EQ(lCF.WriteStream(("/" + std::string(31, 'n')).c_str(), lData), VELKORERR_Success);
  EXPECT_EQ(lCF.WriteStream(("/" + std::string(32, 'n')).c_str(), lData), VELKORERR_Failure);
  // These three are refused for an empty name, a missing leading slash and a parent that does not
  // exist.
  EXPECT_EQ(lCF.WriteStream("/", lData), VELKORERR_Failure);
  EXPECT_EQ(lCF.WriteStream("Workbook", lData), VELKORERR_Failure);
  EXPECT_EQ(lCF.WriteStream("/Missing/Stream", lData), VELKORERR_Failure);
  delete lData;
  CBuffer* lOut = nullptr;
  // A name far too long to be stored is an ordinary failed lookup, and the pointer stays null for
  // the next read.
  EXPECT_EQ(lCF.ReadStream(("/" + std::string(300, 'n')).c_str(), &lOut), VELKORERR_Failure);
  EXPECT_EQ(lCF.ReadStream(("/" + std::string(31, 'n')).c_str(), &lOut), VELKORERR_Success);
  EXPECT_EQ(ctest::ToString(lOut), "data");
  delete lOut;
  lCF.Close();
}
