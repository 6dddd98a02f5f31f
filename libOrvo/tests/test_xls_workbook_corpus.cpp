// Replays the committed seed corpus of the fuzz_xls_workbook target, and each seed cut short at
// several lengths, through the fuzz entry point: in the sanitizer build a read past the input or a
// leak is caught here.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include "VelkorTest.h"

#include "../fuzz/fuzz_xls_workbook.cpp"

TEST(XlsWorkbookCorpus, SeedsReplay) {
  const std::string lDir = std::string(LAPTIMING_SOURCE_DIR) + "/libOrvo/fuzz/corpus/fuzz_xls_workbook";
  std::vector<std::string> lSeeds;
  DIR* lEntries = opendir(lDir.c_str());
  ASSERT_NE(lEntries, nullptr) << lDir;
  while (dirent* lEntry = readdir(lEntries)) {
    if (lEntry->d_name[0] != '.') lSeeds.push_back(lEntry->d_name);
  }
  closedir(lEntries);
  std::sort(lSeeds.begin(), lSeeds.end());
  ASSERT_GE(lSeeds.size(), 4u);
  vtest::LogCapture lLog;  // broken inputs are reported in the log; keep them out of the output
  testing::internal::CaptureStdout();  // and the grammar verdicts
  for (const std::string& lSeed : lSeeds) {
    SCOPED_TRACE(lSeed);
    const std::string lBytes = vtest::ReadFile(lDir + "/" + lSeed);
    ASSERT_FALSE(lBytes.empty());
    for (size_t lCut : {lBytes.size(), lBytes.size() / 2, lBytes.size() / 3, size_t(1500), size_t(600), size_t(47)}) {
      if (lCut > lBytes.size()) continue;
      EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(lBytes.data()), lCut), 0);
    }
  }
  testing::internal::GetCapturedStdout();
}
