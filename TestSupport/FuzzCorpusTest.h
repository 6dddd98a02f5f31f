// Replays a fuzz target's committed seed corpus, and each seed cut short at several lengths, through
// its entry point: in the sanitizer build a read past the input or a leak is caught by the test.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdint.h>

#include <algorithm>
#include <string>
#include <vector>

#include "VelkorTest.h"

namespace vtest {

// aCorpus: the corpus folder below the source tree; it must hold at least aMinSeeds seeds.
inline void ReplayFuzzCorpus(const std::string& aCorpus, size_t aMinSeeds,
                             int (*aEntry)(const uint8_t* aData, size_t aSize)) {
  const std::string lDir = std::string(LAPTIMING_SOURCE_DIR) + "/" + aCorpus;
  std::vector<std::string> lSeeds;
  DIR* lEntries = opendir(lDir.c_str());
  ASSERT_NE(lEntries, nullptr) << lDir;
  while (dirent* lEntry = readdir(lEntries)) {
    if (lEntry->d_name[0] != '.') lSeeds.push_back(lEntry->d_name);
  }
  closedir(lEntries);
  std::sort(lSeeds.begin(), lSeeds.end());
  ASSERT_GE(lSeeds.size(), aMinSeeds);
  vtest::LogCapture lLog;  // broken inputs are reported in the log; keep them out of the output
  for (const std::string& lSeed : lSeeds) {
    SCOPED_TRACE(lSeed);
    const std::string lBytes = vtest::ReadFile(lDir + "/" + lSeed);
    ASSERT_FALSE(lBytes.empty());
    for (size_t lCut : {lBytes.size(), lBytes.size() / 2, lBytes.size() / 3, size_t(600), size_t(47), size_t(7)}) {
      if (lCut > lBytes.size()) continue;
      EXPECT_EQ(aEntry(reinterpret_cast<const uint8_t*>(lBytes.data()), lCut), 0);
    }
  }
}

}  // namespace vtest
