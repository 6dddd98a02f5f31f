// Rebuild of a race from a decoder's memory read-back, on hand-made data files: the saved recording
// found again in the read-back, the range around it, the merge without duplicates, the rebuilt file
// with unique indices and absolute times, and the error answers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "DataFile.h"
#include "RecorderHost.h"
#include "VelkorTest.h"

namespace {

bool Exists(const std::string& aPath) {
  struct stat lStat;
  return stat(aPath.c_str(), &lStat) == 0;
}

// A transponder line: index, real time, decoder time, transponder, manual flag, UTC text.
std::string P(unsigned aIndex, uint64_t aDecoderMs, const std::string& aName, uint64_t aReal = 0,
              const std::string& aUTC = "", int aManual = 0) {
  // Numeric transponder identifiers are read as 8 digits.
  const std::string lName = aName.find_first_not_of("0123456789") == std::string::npos && aName.size() < 8
                                ? std::string(8 - aName.size(), '0') + aName
                                : aName;
  char lLine[300];
  snprintf(lLine, sizeof lLine, "%u;%llu;transponder;%llu;%s;0;1;0;0;0;%d;0;0;;%s;G2\r\n", aIndex,
           static_cast<unsigned long long>(aReal), static_cast<unsigned long long>(aDecoderMs), lName.c_str(),
           aManual, aUTC.c_str());
  return lLine;
}
std::string E(unsigned aIndex, const std::string& aName, uint64_t aReal = 0, const std::string& aUTC = "") {
  return std::to_string(aIndex) + ";" + std::to_string(aReal) + ";event;" + aName + ";" + aUTC + "\r\n";
}
std::string S(unsigned aIndex, int aTeam, uint64_t aReal, const std::string& aUTC) {
  return std::to_string(aIndex) + ";" + std::to_string(aReal) + ";stand;" + std::to_string(aTeam) + ";" + aUTC +
         "\r\n";
}

// The course manager of a dummy race: its data file is the read-back.
class DummyRace : public IRecorderCourseManager {
 public:
  explicit DummyRace(const std::string& aDataPath) : cPath(aDataPath) {}
  int ProcessDecoderCommand(unsigned, DecoderType, CCeresCommand*, CCeresCommand** aAnswer) override {
    *aAnswer = nullptr;
    return 1;
  }
  void SetReadMMCState(int) override {}
  bool GetSelectedDataFilePath(char* aOut, unsigned aSize) override {
    if (!mSelected) return false;
    snprintf(aOut, aSize, "%s", cPath.c_str());
    return true;
  }
  CDataFile* ObtainReadBackDataFile() override {
    if (!mHasReadBack) return nullptr;
    mHeld++;
    mReadBack.reset(new CDataFile(cPath.c_str()));
    mReadBack->ReadFile();
    return mReadBack.get();
  }
  void ReleaseReadBackDataFile() override { mHeld--; }

  std::string Load() { return Call(&IRecorderCourseManager::LoadDataRangeSearch); }
  std::string Rebuild() { return Call(&IRecorderCourseManager::ReconstructFromMerge); }

  bool mSelected = true;
  bool mHasReadBack = true;
  int mHeld = 0;

 private:
  std::string Call(void (IRecorderCourseManager::*aOperation)(char**)) {
    char* lAnswer = nullptr;
    (this->*aOperation)(&lAnswer);
    std::string lText = lAnswer ? lAnswer : "(null)";
    free(lAnswer);
    return lText;
  }
  std::string cPath;
  std::unique_ptr<CDataFile> mReadBack;
};

class RaceRebuild : public ::testing::Test {
 protected:
  void SetUp() override {
    mData = mDir.Path() + "/data.csv";
    CDataFile lEmpty((mDir.Path() + "/empty.csv").c_str());
    lEmpty.ReadFile();
    ASSERT_EQ(VELKORERR_Success, lEmpty.WriteFile(false));
    mHeader = vtest::ReadFile(mDir.Path() + "/empty.csv");
    ASSERT_FALSE(mHeader.empty());
  }
  void Write(const std::string& aPath, const std::vector<std::string>& aLines) {
    std::string lText = mHeader;
    for (const std::string& lLine : aLines) lText += lLine;
    vtest::WriteFile(aPath, lText);
  }
  // The record lines of a file written by the rebuild (its header must be the empty file's).
  std::vector<std::string> Records(const std::string& aPath) {
    std::string lText = vtest::ReadFile(aPath);
    EXPECT_EQ(0u, lText.compare(0, mHeader.size(), mHeader)) << aPath;
    std::vector<std::string> lLines;
    for (size_t lAt = mHeader.size(), lEnd; (lEnd = lText.find("\r\n", lAt)) != std::string::npos; lAt = lEnd + 2)
      lLines.push_back(lText.substr(lAt, lEnd - lAt + 2));
    return lLines;
  }

  vtest::TempDir mDir;
  std::string mData, mHeader;
};

const uint64_t S1 = 1000;

TEST_F(RaceRebuild, FindsTheSavedRaceInTheReadBackAndMergesEveryPassingOnce) {
  // Saved: A at 50 s, B 60 s, C 70 s (the one at 1 s is too far from the next two), a gap of lost
  // passings, then D at 400 s; a stand entry and a passing added by hand.
  Write(mData + ".orig", {P(1, 1 * S1, "7", 1001000, "t1"), P(2, 50 * S1, "1", 1050000, "t50"),
                         P(3, 60 * S1, "2", 1060000, "t60"), S(4, 3, 1065000, "s65"),
                         P(5, 70 * S1, "3", 1070000, "t70"), P(6, 0, "9", 1080000, "m80", 1),
                         P(7, 400 * S1, "4", 1400000, "t400")});
  // Read-back: decoder time only; two passings before the race, a stand entry, the lost passings at
  // 200 s and 300 s, then a later race's passing 600 s after the last one.
  Write(mData, {P(10, 10 * S1, "8"), P(11, 20 * S1, "8"), S(12, 1, 5, "x"), P(13, 40 * S1, "1"),
                P(14, 50 * S1, "1"), P(15, 60 * S1, "2"), P(16, 70 * S1, "3"), P(17, 200 * S1, "5"),
                P(18, 300 * S1, "5"), P(19, 400 * S1, "4"), P(20, 1000 * S1, "8")});
  DummyRace lRace(mData);
  const std::string lReport = lRace.Load();
  EXPECT_EQ(
      "OK. Les donnees du fichier .orig ont ete trouvees dans le fichier de relecture MMC a l'index 14.\n"
      "Le debut de plage suggere dans les lectures relues MMC est a l'index 10.\n"
      "La fin de plage suggeree dans les lectures relues MMC est a l'index 19.\n"
      "Un fichier data.csv.merge a ete genere. Aller le verifier, ou le creer a la main avant de lancer "
      "l'operation de reconstruction.\n",
      lReport);
  EXPECT_EQ(0, lRace.mHeld);
  // Saved records where both have them; the read-back's lost passings in decoder-time order; the
  // read-back's stand entry passed over; nothing of the later race.
  const std::vector<std::string> lExpected = {
      P(1, 1 * S1, "7", 1001000, "t1"), P(10, 10 * S1, "8"), P(11, 20 * S1, "8"), P(13, 40 * S1, "1"),
      P(2, 50 * S1, "1", 1050000, "t50"), P(3, 60 * S1, "2", 1060000, "t60"), S(4, 3, 1065000, "s65"),
      P(5, 70 * S1, "3", 1070000, "t70"), P(6, 0, "9", 1080000, "m80", 1), P(17, 200 * S1, "5"),
      P(18, 300 * S1, "5"), P(7, 400 * S1, "4", 1400000, "t400")};
  EXPECT_EQ(lExpected, Records(mData + ".merge"));
}

TEST_F(RaceRebuild, RangeBoundsFollowTheGapsAndRaceEvents) {
  const std::vector<std::string> lSaved = {P(1, 1000 * S1, "1", 1, "a"), P(2, 1010 * S1, "2", 2, "b"),
                                           P(3, 1020 * S1, "3", 3, "c")};
  Write(mData + ".orig", lSaved);
  struct Case {
    const char* mName;
    std::vector<std::string> mReadBack;
    std::string mStartLine, mEndLine;
  } lCases[] = {
      // 800, 200 and 100 s before A': the walk stops at the 600 s gap.
      {"gaps",
       {P(5, 200 * S1, "9"), P(6, 800 * S1, "9"), P(7, 900 * S1, "9"), P(8, 1000 * S1, "1"), P(9, 1010 * S1, "2"),
        P(10, 1020 * S1, "3"), P(11, 1400 * S1, "9"), P(12, 2000 * S1, "9")},
       "Le debut de plage suggere dans les lectures relues MMC est a l'index 6.\n",
       "La fin de plage suggeree dans les lectures relues MMC est a l'index 11.\n"},
      // A race start between the second and the third passing before A' ends the walk on itself.
      {"race start",
       {P(5, 200 * S1, "9"), E(4, "raceStart"), P(6, 800 * S1, "9"), P(7, 900 * S1, "9"), P(8, 1000 * S1, "1"),
        P(9, 1010 * S1, "2"), P(10, 1020 * S1, "3"), E(13, "raceStop")},
       "Le debut de plage suggere dans les lectures relues MMC est a l'index 4.\n",
       "La fin de plage suggeree dans les lectures relues MMC est a l'index 13.\n"},
      // A' first and C' last: no bound.
      {"no bounds",
       {P(8, 1000 * S1, "1"), P(9, 1010 * S1, "2"), P(10, 1020 * S1, "3")},
       "ERREUR. Le debut de plage dans les lectures relues MMC n'a pu etre trouve tout seul\n",
       "ERREUR. La fin de plage dans les lectures relues MMC n'a pu etre trouve tout seul\n"},
      // Another decoder's clock behind: a negative gap is no gap.
      {"clock behind",
       {P(6, 5 * S1, "9"), P(7, 999 * S1, "9"), P(8, 1000 * S1, "1"), P(9, 1010 * S1, "2"), P(10, 1020 * S1, "3"),
        P(11, 3 * S1, "9")},
       "Le debut de plage suggere dans les lectures relues MMC est a l'index 7.\n",
       "La fin de plage suggeree dans les lectures relues MMC est a l'index 11.\n"},
  };
  for (const Case& lCase : lCases) {
    SCOPED_TRACE(lCase.mName);
    remove((mData + ".merge").c_str());
    Write(mData, lCase.mReadBack);
    DummyRace lRace(mData);
    const std::string lReport = lRace.Load();
    EXPECT_NE(std::string::npos, lReport.find(lCase.mStartLine)) << lReport;
    EXPECT_NE(std::string::npos, lReport.find(lCase.mEndLine)) << lReport;
    const bool lBoth = lCase.mStartLine[0] != 'E' && lCase.mEndLine[0] != 'E';
    EXPECT_EQ(lBoth, Exists(mData + ".merge"));
    EXPECT_EQ(lBoth, lReport.find("Un fichier data.csv.merge a ete genere.") != std::string::npos);
  }
}

TEST_F(RaceRebuild, TheFirstRunOfTheAnchorsIsUsed) {
  Write(mData + ".orig", {P(1, 1000 * S1, "1", 1, "a"), P(2, 1010 * S1, "2", 2, "b"), P(3, 1020 * S1, "3", 3, "c")});
  // A broken run (A, B, then another passing), the anchors twice.
  Write(mData, {P(40, 1000 * S1, "1"), P(41, 1010 * S1, "2"), P(42, 1015 * S1, "X"), P(43, 1000 * S1, "1"),
                E(44, "comment"), P(45, 1010 * S1, "2"), P(46, 1020 * S1, "3"), P(47, 1000 * S1, "1"),
                P(48, 1010 * S1, "2"), P(49, 1020 * S1, "3")});
  DummyRace lRace(mData);
  EXPECT_EQ(0u, lRace.Load().find("OK. Les donnees du fichier .orig ont ete trouvees dans le fichier de "
                                  "relecture MMC a l'index 43.\n"));
}

TEST_F(RaceRebuild, ErrorsAnswerTheirTextAndWriteNothing) {
  const std::string kNoTriple =
      "ERREUR. L'algorithme ne trouve pas 3 transpondeurs 'assez consecutifs' dans le fichier .orig";
  {
    DummyRace lRace(mData);
    lRace.mSelected = false;
    EXPECT_EQ("ERREUR. Aucune course factice selectionnee", lRace.Load());
    EXPECT_EQ("ERREUR. Aucune course factice selectionnee", lRace.Rebuild());
  }
  {
    DummyRace lRace(mData);
    EXPECT_EQ(kNoTriple, lRace.Load()) << "no .orig";
  }
  // Too far apart, or only by hand.
  Write(mData + ".orig", {P(1, 0, "1", 1, "a"), P(2, 20 * S1, "2", 2, "b"), P(3, 40 * S1, "3", 3, "c"),
                          P(4, 41 * S1, "4", 4, "d", 1)});
  EXPECT_EQ(kNoTriple, DummyRace(mData).Load());

  Write(mData + ".orig", {P(1, 0, "1", 1, "a"), P(2, 10 * S1, "2", 2, "b"), P(3, 20 * S1, "3", 3, "c")});
  {
    DummyRace lRace(mData);
    lRace.mHasReadBack = false;
    EXPECT_EQ("ERREUR. Impossible de lire le fichier de donnees MMC de la course factice.", lRace.Load());
  }
  Write(mData, {P(1, 0, "1"), P(2, 10 * S1, "2"), P(3, 21 * S1, "3")});
  {
    DummyRace lRace(mData);
    EXPECT_EQ("ERREUR. Les donnees du .orig n'ont pas ete trouvees dans le fichier de relecture MMC.", lRace.Load());
    EXPECT_EQ(0, lRace.mHeld);
  }
  EXPECT_FALSE(Exists(mData + ".merge"));
}

TEST_F(RaceRebuild, FileErrorsAnswerAnErrorNamingTheFile) {
  Write(mData + ".orig", {P(1, 1000 * S1, "1", 1, "a"), P(2, 1010 * S1, "2", 2, "b"), P(3, 1020 * S1, "3", 3, "c")});
  Write(mData, {E(4, "raceStart"), P(8, 1000 * S1, "1"), P(9, 1010 * S1, "2"), P(10, 1020 * S1, "3"),
                E(13, "raceStop")});
  // A directory stands where each file is to be written.
  ASSERT_EQ(0, mkdir((mData + ".merge").c_str(), 0755));
  ASSERT_EQ(0, mkdir((mData + ".merge/x").c_str(), 0755));
  EXPECT_EQ("ERREUR. Le fichier " + mData + ".merge n'a pas pu etre ecrit.", DummyRace(mData).Load());
  ASSERT_EQ(0, mkdir((mData + ".reconstructed").c_str(), 0755));
  ASSERT_EQ(0, mkdir((mData + ".reconstructed/x").c_str(), 0755));
  EXPECT_EQ("ERREUR. Le fichier " + mData + ".reconstructed n'a pas pu etre ecrit.", DummyRace(mData).Rebuild());
}

TEST_F(RaceRebuild, ReconstructionGivesUniqueIndicesAndAbsoluteTimes) {
  // The first passing with a UTC text gives the offset: real 5000000 at decoder 1000 s.
  Write(mData + ".merge",
        {E(12, "raceStart"), P(300, 990 * S1, "1"), P(12, 1000 * S1, "2", 5000000, "2026-12-17T10:00:00"),
         P(12, 1005 * S1, "3"), S(12, 4, 0, ""), P(7, 1010 * S1, "4", 5010500, "keep")});
  DummyRace lRace(mData);
  EXPECT_EQ("Un fichier data.csv.reconstructed a ete genere !", lRace.Rebuild());
  const std::vector<std::string> lRecords = Records(mData + ".reconstructed");
  ASSERT_EQ(6u, lRecords.size());
  // The event before any time gets 0; each later one the time of the record before it.
  CDataFile lRebuilt((mData + ".reconstructed").c_str());
  ASSERT_EQ(VELKORERR_Success, lRebuilt.ReadFile());
  std::vector<CDataFileElement*> lElements;
  for (auto it = lRebuilt.GetElements()->begin(); it != lRebuilt.GetElements()->end(); ++it) lElements.push_back(*it);
  ASSERT_EQ(6u, lElements.size());
  const uint32_t kIndices[] = {12, 300, 99999, 99998, 99997, 7};
  const uint64_t kTimes[] = {0, 4990000, 5000000, 5005000, 5005000, 5010500};
  for (size_t i = 0; i < 6; i++) {
    EXPECT_EQ(kIndices[i], lElements[i]->GetIndex()) << i;
    EXPECT_EQ(kTimes[i], lElements[i]->GetRealTimeMS()) << i;
  }
  EXPECT_STREQ("keep", lElements[5]->GetUTCTime());
  EXPECT_STRNE("", lElements[3]->GetUTCTime());
}

TEST_F(RaceRebuild, DuplicatesPastTheCounterTakeTheNextFreeIndex) {
  // The highest index seen is above the counter: a duplicate gets one more than it.
  Write(mData + ".merge", {P(100000, 1 * S1, "1", 1, "a"), P(100000, 2 * S1, "2", 2, "b"), P(5, 3 * S1, "3", 3, "c"),
                           P(5, 4 * S1, "4", 4, "d")});
  EXPECT_EQ("Un fichier data.csv.reconstructed a ete genere !", DummyRace(mData).Rebuild());
  CDataFile lRebuilt((mData + ".reconstructed").c_str());
  ASSERT_EQ(VELKORERR_Success, lRebuilt.ReadFile());
  std::vector<uint32_t> lIndices;
  for (auto it = lRebuilt.GetElements()->begin(); it != lRebuilt.GetElements()->end(); ++it)
    lIndices.push_back((*it)->GetIndex());
  EXPECT_EQ((std::vector<uint32_t>{100000, 100001, 5, 100002}), lIndices);
}

}  // namespace
