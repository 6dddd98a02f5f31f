// Our containers checked by outside readers (olefile at its strictest, gsf), and containers made by
// other producers (gsf, LibreOffice) read by ours.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "CompoundTestUtil.h"
#include "VelkorTest.h"

namespace {

// Lists every stream with olefile (any defect raises) and saves each one's bytes as <dir>/<n>.bin.
// Output lines: n, path in our escaped form ("\005" for the character 5), size.
const char kOlefileDump[] = R"PY(
import os, sys, olefile
path, out = sys.argv[1], sys.argv[2]
ole = olefile.OleFileIO(path, raise_defects=olefile.DEFECT_UNSURE)
def esc(name):
    return ''.join('\\%03d' % ord(c) if ord(c) < 32 else c for c in name)
for n, entry in enumerate(ole.listdir(streams=True, storages=False)):
    data = ole.openstream(entry).read()
    with open(os.path.join(out, '%d.bin' % n), 'wb') as f:
        f.write(data)
    print('%d\t/%s\t%d' % (n, '/'.join(esc(p) for p in entry), len(data)))
ole.close()
)PY";

// One stream as olefile saw it. The path is in the script's escaped form, with a leading slash, so
// it can be handed to our reader or compared with our names unchanged.
struct OleStream {
  std::string path;
  std::string bytes;
};

// The script sends the bytes through numbered files in aiDir and prints just the tab-separated
// index, path and size, so binary data does not have to pass through the text output. File names
// start again at 0.bin on each run, so a directory shared by two calls would have its files
// overwritten. Checks here are EXPECT because ASSERT needs a function that returns void; the
// caller has to judge the returned list itself.
std::vector<OleStream> OlefileStreams(const std::string& aiFile, const vtest::TempDir& aiDir) {
  int lStatus = -1;
  const std::string lOut = ctest::RunReferencePython(kOlefileDump, {aiFile, aiDir.Path()}, &lStatus);
  EXPECT_EQ(lStatus, 0) << lOut;
  std::vector<OleStream> lStreams;
  std::istringstream lLines(lOut);
  std::string lLine;
  while (std::getline(lLines, lLine)) {
    std::istringstream lFields(lLine);
    std::string lIndex, lPath, lSize;
    std::getline(lFields, lIndex, '\t');
    std::getline(lFields, lPath, '\t');
    std::getline(lFields, lSize, '\t');
    OleStream lStream{lPath, vtest::ReadFile(aiDir.File(lIndex + ".bin"))};
    // Compares the length olefile reported with what was read from disk, so a missing or short
    // .bin file is not taken for the stream's content.
    EXPECT_EQ(std::to_string(lStream.bytes.size()), lSize) << lPath;
    lStreams.push_back(lStream);
  }
  return lStreams;
}

// Every stream that olefile finds is read by ours with the same bytes.
void ExpectOurReaderAgrees(const std::string& aiFile, size_t aiAtLeast) {
  vtest::TempDir lDir;
  const std::vector<OleStream> lStreams = OlefileStreams(aiFile, lDir);
  // Without a minimum, an empty list would let the loop below pass with nothing compared.
  EXPECT_GE(lStreams.size(), aiAtLeast);
  const std::string lContainer = vtest::ReadFile(aiFile);
  for (const OleStream& lStream : lStreams) {
    SCOPED_TRACE(lStream.path);
    std::string lOurs;
    // ASSERT leaves just this helper on failure; the calling test goes on with its next line.
    ASSERT_TRUE(ctest::ReadContainerStream(lContainer, lStream.path, &lOurs));
    EXPECT_EQ(lOurs.size(), lStream.bytes.size());
    // Compared through EXPECT_TRUE so that a mismatch does not print up to 100000 bytes of binary;
    // the size check above gives the first hint instead.
    EXPECT_TRUE(lOurs == lStream.bytes);
  }
}

}  // namespace

TEST(CompoundFileReaders, OlefileAndGsfReadOurStreamsAtTheirStrictest) {
  vtest::NoUnexpectedAssertions guard;
  // The sizes sit around the 4096-byte cutoff of the compound file format: 4095 bytes still go to
  // the mini stream, while 4096 and 4097 take regular sectors. Size 0 is the stream without data,
  // and 100000 needs a long sector chain.
  const size_t lSizes[] = {0, 1, 4095, 4096, 4097, 100000};
  std::vector<std::pair<std::string, std::string>> lStreams;
  // Seeds run from 40 to 45 in the order of lSizes, and the summary stream gets 46. The gsf check
  // below rebuilds each pattern from 40 + i, so the order and the first seed must stay in step
  // with it.
  unsigned lSeed = 40;
  for (size_t lSize : lSizes) lStreams.push_back({"/Stream" + std::to_string(lSize), ctest::Pattern(lSize, lSeed++)});
  // The doubled backslash puts the four characters \005 in the path, our escaped form for the
  // character 5, which is also how the olefile script prints it.
  lStreams.push_back({"/\\005SummaryInformation", ctest::Pattern(4096, lSeed++)});
  const std::string lContainer = ctest::WriteContainer(lStreams);
  ASSERT_FALSE(lContainer.empty());
  vtest::TempDir lDir;
  const std::string lFile = lDir.File("ours.cfb");
  vtest::WriteFile(lFile, lContainer);

  vtest::TempDir lOut;
  const std::vector<OleStream> lFound = OlefileStreams(lFile, lOut);
  // Equal counts, together with every written path being found below, mean that the container
  // shows no additional stream.
  ASSERT_EQ(lFound.size(), lStreams.size());
  for (const auto& lStream : lStreams) {
    SCOPED_TRACE(lStream.first);
    bool lSeen = false;
    for (const OleStream& lOle : lFound) {
      if (lOle.path != lStream.first) continue;
      lSeen = true;
      EXPECT_TRUE(lOle.bytes == lStream.second);
    }
    EXPECT_TRUE(lSeen);
  }

  ASSERT_TRUE(ctest::HaveTool("gsf")) << "libgsf-bin is not installed";
  int lStatus = -1;
  const std::string lList = vtest::RunCommand("gsf list '" + lFile + "' 2>&1", &lStatus);
  ASSERT_EQ(lStatus, 0) << lList;
  // Walks lSizes, so gsf is asked about the six plain streams and not about the summary stream.
  for (unsigned i = 0; i < sizeof(lSizes) / sizeof(lSizes[0]); i++) {
    const size_t lSize = lSizes[i];
    const std::string lName = "Stream" + std::to_string(lSize);
    SCOPED_TRACE(lName);
    // "f" then the size, then the name, in one line of the listing.
    std::istringstream lLines(lList);
    std::string lLine;
    bool lListed = false;
    while (std::getline(lLines, lLine)) {
      std::istringstream lWords(lLine);
      std::vector<std::string> lWord;
      for (std::string w; lWords >> w;) lWord.push_back(w);
      // The last word must equal the name in full. A search for part of the line would take
      // Stream1 to be present wherever Stream100000 is.
      if (lWord.size() >= 3 && lWord.front() == "f" && lWord.back() == lName) {
        lListed = true;
        EXPECT_EQ(lWord[lWord.size() - 2], std::to_string(lSize));
      }
    }
    EXPECT_TRUE(lListed) << lList;
    // Unlike the listing, this command does not merge the error output, since a message mixed into
    // the bytes would spoil the comparison.
    const std::string lCat = vtest::RunCommand("gsf cat '" + lFile + "' " + lName, &lStatus);
    EXPECT_EQ(lStatus, 0);
    EXPECT_TRUE(lCat == ctest::Pattern(lSize, 40 + i));
  }
}

TEST(CompoundFileReaders, OurReaderAgreesWithOlefileOnGsfContainers) {
  ASSERT_TRUE(ctest::HaveTool("gsf")) << "libgsf-bin is not installed";
  vtest::TempDir lDir;
  std::string lInputs;
  const size_t lSizes[] = {5, 64, 4095, 4096, 5000, 100000};
  // Seeds 60 to 65 follow the order of lSizes, so the 4095-byte part, third in the list, has seed
  // 62, which the last check of this test uses.
  unsigned lSeed = 60;
  for (size_t lSize : lSizes) {
    const std::string lName = lDir.File("part" + std::to_string(lSize));
    vtest::WriteFile(lName, ctest::Pattern(lSize, lSeed++));
    lInputs += " '" + lName + "'";
  }
  const std::string lFile = lDir.File("gsf.ole");
  int lStatus = -1;
  const std::string lOut = vtest::RunCommand("gsf createole '" + lFile + "'" + lInputs + " 2>&1", &lStatus);
  ASSERT_EQ(lStatus, 0) << lOut;
  ExpectOurReaderAgrees(lFile, 6);
  std::string lPart;
  // Compares one stream with its source as well. Agreement between the two readers alone would not
  // show that the bytes are those given to gsf.
  ASSERT_TRUE(ctest::ReadContainerStream(vtest::ReadFile(lFile), "/part4095", &lPart));
  EXPECT_TRUE(lPart == ctest::Pattern(4095, 62));
}

TEST(CompoundFileReaders, OurReaderAgreesWithOlefileOnALibreOfficeWorkbook) {
  if (!ctest::HaveTool("soffice")) GTEST_SKIP() << "LibreOffice (soffice) is not installed";
  vtest::TempDir lDir;
  std::string lCsv = "Rang,Equipe,Tours\n";
  // The 300 rows make the Workbook stream large enough to pass the 4096-byte cutoff, which the
  // last check confirms; a tiny sheet could leave it in the mini stream.
  for (int i = 1; i <= 300; i++) lCsv += std::to_string(i) + ",Equipe " + std::to_string(i) + "," + std::to_string(500 - i) + "\n";
  vtest::WriteFile(lDir.File("ranking.csv"), lCsv);
  // A profile of its own, so that no other LibreOffice of this machine is disturbed or waited for.
  const std::string lCommand = "cd '" + lDir.Path() + "' && HOME='" + lDir.Path() +
                               "' timeout 180 soffice -env:UserInstallation=file://" + lDir.Path() +
                               "/profile --headless --norestore --convert-to xls --outdir '" + lDir.Path() +
                               "' ranking.csv 2>&1";
  int lStatus = -1;
  const std::string lOut = vtest::RunCommand(lCommand, &lStatus);
  const std::string lFile = lDir.File("ranking.xls");
  ASSERT_EQ(lStatus, 0) << lOut;
  // A zero exit status alone does not prove that the workbook was written, so the file is checked
  // before the readers get it.
  ASSERT_FALSE(vtest::ReadFile(lFile).empty()) << lOut;
  ExpectOurReaderAgrees(lFile, 3);
  std::string lWorkbook;
  ASSERT_TRUE(ctest::ReadContainerStream(vtest::ReadFile(lFile), "/Workbook", &lWorkbook));
  EXPECT_GT(lWorkbook.size(), 4096u);
}
