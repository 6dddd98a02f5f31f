// Rebuild of a race from a decoder's memory read-back, done in a dummy race: the saved recording
// ("<data file>.orig") is found in the read-back (the dummy race's own data file), merged with the
// read-back passings around it ("<data file>.merge"), then given unique indices and absolute times
// ("<data file>.reconstructed").
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "CBuffer.h"
#include "CFileSystem.h"
#include "DataFile.h"
#include "RecorderHost.h"

namespace {

// Saved passings closer than this in decoder time are consecutive enough to anchor the search.
const int64_t kAnchorSpanMS = 25000;
// The read-back range goes on while neighbouring passings are at most this far apart.
const int64_t kRangeGapSeconds = 480;
// Duplicates are renumbered downwards from here, see ReconstructFromMerge.
const uint32_t kFirstDuplicateIndex = 99999;

// The text is allocated by strdup and belongs to the caller, who releases it with free.
char* Answer(const std::string& aText) { return strdup(aText.c_str()); }

// Copies the pointers, not the records: they are usable only as long as the data file keeps its
// elements.
std::vector<CDataFileElement*> ElementsOf(CDataFile* aFile) {
  std::vector<CDataFileElement*> lOut;
  mylist<CDataFileElement>* lList = aFile->GetElements();
  for (auto it = lList->begin(); it != lList->end(); ++it) lOut.push_back(*it);
  return lOut;
}

CTransponderInfo* Passing(CDataFileElement* aElement) { return dynamic_cast<CTransponderInfo*>(aElement); }
bool IsEvent(CDataFileElement* aElement) { return dynamic_cast<CCourseEvent*>(aElement) != nullptr; }
bool IsStand(CDataFileElement* aElement) { return dynamic_cast<CStandEntering*>(aElement) != nullptr; }

// Decoder time alone is not enough, since two transponders can pass in the same millisecond; the
// name has to agree too.
bool SamePassing(const CTransponderInfo* aA, const CTransponderInfo* aB) {
  return aA->cDiscontinuousDecoderTime == aB->cDiscontinuousDecoderTime &&
         strcmp(aA->GetTransponderName(), aB->GetTransponderName()) == 0;
}

// Decoder clocks of different decoders need not be in step: differences are signed.
int64_t DecoderGap(uint64_t aLater, uint64_t aEarlier) {
  // For 1000 and 4000 this gives -3000, where unsigned arithmetic would give a huge gap and cut a
  // range short.
  return static_cast<int64_t>(aLater) - static_cast<int64_t>(aEarlier);
}

std::string LineOf(const CDataFileElement* aElement) {
  CBuffer lBuffer;
  aElement->DumpInto(&lBuffer);
  // Built from pointer and length, so the buffer needs no terminator.
  return std::string(reinterpret_cast<const char*>(lBuffer.GetBuffer()), lBuffer.GetBufferLength());
}

// Replaces aPath by a data file with the header only, then appends aLines; false on any file error.
bool WriteDataFile(const std::string& aPath, const std::vector<std::string>& aLines) {
  // The old file must go first, or the ReadFile below would load its records and write them out
  // again with the header.
  if (CFileSystem::FileExists(aPath.c_str()) && CFileSystem::FileDelete(aPath.c_str()) != VELKORERR_Success)
    return false;
  {
    CDataFile lEmpty(aPath.c_str());
    lEmpty.ReadFile();
    if (lEmpty.WriteFile(false) != VELKORERR_Success) return false;
  }
  void* lHandle = nullptr;
  VELKORERR lResult = CFileSystem::FileOpen(aPath.c_str(), "ab", &lHandle, 1000);
  VELKOR_ASSERT_TEXT(lResult == VELKORERR_Success, "res==VELKORERR_Success");
  if (lResult != VELKORERR_Success) return false;
  bool lGood = CFileSystem::FileSeek(lHandle, CFileSystem::SeekType_End, 0) == VELKORERR_Success;
  VELKOR_ASSERT_TEXT(lGood, "res==VELKORERR_Success");
  // Stops at the first failed write, yet the file is still closed below, and a failed close counts
  // as a failure too.
  for (size_t i = 0; lGood && i < aLines.size(); i++)
    lGood = CFileSystem::FileWriteString(lHandle, aLines[i].c_str()) == VELKORERR_Success;
  lResult = CFileSystem::FileClose(&lHandle);
  VELKOR_ASSERT_TEXT(lResult == VELKORERR_Success, "res==VELKORERR_Success");
  return lGood && lResult == VELKORERR_Success;
}

std::string WriteError(const std::string& aPath) {
  return "ERREUR. Le fichier " + aPath + " n'a pas pu etre ecrit.";
}

// The merge of the saved records with the read-back records aBegin..aEnd (positions, inclusive).
std::vector<std::string> MergeLines(const std::vector<CDataFileElement*>& aSaved,
                                    const std::vector<CDataFileElement*>& aReadBack, size_t aBegin, size_t aEnd) {
  std::vector<std::string> lLines;
  // r walks the read-back range and o the saved records; each pass of the loop moves at least one
  // of them on, so it ends.
  size_t r = aBegin, o = 0;
  // Stand entries are the operator's, never the decoder's: the read-back's are passed over.
  auto SkipStands = [&] {
    while (r <= aEnd && r < aReadBack.size() && IsStand(aReadBack[r])) r++;
  };
  SkipStands();
  // Goes on until both sides are used up. With saved passings at 1000 and 3000 and read-back ones
  // at 1000, 2000 and 3000, the result is saved 1000, read-back 2000, saved 3000.
  while (r <= aEnd || o < aSaved.size()) {
    CDataFileElement* lR = r <= aEnd ? aReadBack[r] : nullptr;
    CDataFileElement* lO = o < aSaved.size() ? aSaved[o] : nullptr;
    // Events and stand entries are written as soon as they are reached, without comparing times;
    // the read-back's event goes first when both sides have one.
    if (lR && IsEvent(lR)) {
      lLines.push_back(LineOf(lR));
      r++;
    } else if (lO && (IsEvent(lO) || IsStand(lO))) {
      lLines.push_back(LineOf(lO));
      o++;
    } else if (Passing(lR) && Passing(lO)) {
      CTransponderInfo* lRP = Passing(lR);
      CTransponderInfo* lOP = Passing(lO);
      // A passing added by hand has no counterpart to wait for in the read-back, so it is written
      // at its place in the saved order, whatever its decoder time.
      if (lOP->ciManuallyAdd != 0) {
        lLines.push_back(LineOf(lO));
        o++;
      } else if (SamePassing(lRP, lOP)) {
        // The saved line wins over its read-back twin, which keeps the absolute time that
        // ReconstructFromMerge needs to work out its offset.
        lLines.push_back(LineOf(lO));
        o++;
        r++;
      } else if (lRP->cDiscontinuousDecoderTime < lOP->cDiscontinuousDecoderTime) {
        lLines.push_back(LineOf(lR));
        r++;
      } else {
        lLines.push_back(LineOf(lO));
        o++;
      }
    } else if (lR) {
      // Reached when the two sides do not both offer a passing, mostly once one has run out.
      // Records that are not passings are dropped here.
      if (Passing(lR)) lLines.push_back(LineOf(lR));
      r++;
    } else if (lO) {
      if (Passing(lO)) lLines.push_back(LineOf(lO));
      o++;
    }
    SkipStands();
  }
  return lLines;
}

}  // namespace

void IRecorderCourseManager::LoadDataRangeSearch(char** aAnswer) {
  if (!aAnswer) return;
  char lPath[300];
  if (!GetSelectedDataFilePath(lPath, sizeof lPath)) {
    *aAnswer = Answer("ERREUR. Aucune course factice selectionnee");
    return;
  }
  const std::string lDataPath = lPath;

  CDataFile lSavedFile((lDataPath + ".orig").c_str());
  lSavedFile.ReadFile();
  const std::vector<CDataFileElement*> lSaved = ElementsOf(&lSavedFile);

  // Three saved passings close enough together to be found again in the read-back.
  CTransponderInfo* lA = nullptr;
  CTransponderInfo* lB = nullptr;
  CTransponderInfo* lC = nullptr;
  // Slides a window of three valid passings until the first and third are under 25 s apart. With
  // times 0, 20000, 30000 and 40000 ms, the third is 30 s after the first, so the window moves on,
  // and 20000, 30000 and 40000 are taken.
  for (CDataFileElement* lElement : lSaved) {
    CTransponderInfo* lPassing = Passing(lElement);
    if (!lPassing || !lPassing->ValidForLapTime()) continue;
    if (!lA) {
      lA = lPassing;
    } else if (!lB) {
      lB = lPassing;
    } else if (DecoderGap(lPassing->cDiscontinuousDecoderTime, lA->cDiscontinuousDecoderTime) < kAnchorSpanMS) {
      lC = lPassing;
      break;
    } else {
      lA = lB;
      lB = lPassing;
    }
  }
  if (!lC) {
    *aAnswer = Answer("ERREUR. L'algorithme ne trouve pas 3 transpondeurs 'assez consecutifs' dans le fichier .orig");
    return;
  }

  // From here on every way out has to call ReleaseReadBackDataFile, and only after the last use of
  // lReadBack or lAPrime, which point into that file.
  CDataFile* lReadBackFile = ObtainReadBackDataFile();
  if (!lReadBackFile) {
    *aAnswer = Answer("ERREUR. Impossible de lire le fichier de donnees MMC de la course factice.");
    return;
  }
  const std::vector<CDataFileElement*> lReadBack = ElementsOf(lReadBackFile);

  // The anchors, in a row (other records between them do not break it).
  CTransponderInfo* const lAnchors[3] = {lA, lB, lC};
  // Positions in lReadBack, not record indices: the first seeds the backward search and the last
  // the forward one.
  size_t lPositions[3] = {0, 0, 0};
  int lMatched = 0;
  for (size_t i = 0; i < lReadBack.size() && lMatched < 3; i++) {
    CTransponderInfo* lPassing = Passing(lReadBack[i]);
    if (!lPassing) continue;
    if (SamePassing(lPassing, lAnchors[lMatched])) lPositions[lMatched++] = i;
    else lMatched = 0;
  }
  if (lMatched < 3) {
    ReleaseReadBackDataFile();
    *aAnswer = Answer("ERREUR. Les donnees du .orig n'ont pas ete trouvees dans le fichier de relecture MMC.");
    return;
  }
  const CTransponderInfo* lAPrime = Passing(lReadBack[lPositions[0]]);
  char lLine[300];
  snprintf(lLine, sizeof lLine,
           "OK. Les donnees du fichier .orig ont ete trouvees dans le fichier de relecture MMC a l'index %u.\n",
           lAPrime->GetIndex());
  std::string lReport = lLine;

  // Start of the range: backwards from A' while the passings stay close together.
  bool lHasStart = false;
  size_t lStart = 0;
  // The reference moves along with each accepted passing, so the limit applies to the gap between
  // neighbours and not to the length of the whole range.
  uint64_t lReference = lAPrime->cDiscontinuousDecoderTime;
  for (size_t i = lPositions[0]; i-- > 0;) {
    CDataFileElement* lElement = lReadBack[i];
    // An event closes the range and is itself part of it.
    if (IsEvent(lElement)) {
      lHasStart = true;
      lStart = i;
      break;
    }
    CTransponderInfo* lPassing = Passing(lElement);
    if (!lPassing) continue;
    // Whole seconds are compared: a gap of 480999 ms counts as 480 and stays in, 481000 ms ends
    // the range.
    if (DecoderGap(lReference, lPassing->cDiscontinuousDecoderTime) / 1000 > kRangeGapSeconds) break;
    lHasStart = true;
    lStart = i;
    lReference = lPassing->cDiscontinuousDecoderTime;
  }
  if (lHasStart) {
    snprintf(lLine, sizeof lLine, "Le debut de plage suggere dans les lectures relues MMC est a l'index %u.\n",
             lReadBack[lStart]->GetIndex());
    lReport += lLine;
  } else {
    lReport += "ERREUR. Le debut de plage dans les lectures relues MMC n'a pu etre trouve tout seul\n";
  }

  // End of the range: forwards from C', the first gap measured from A'.
  bool lHasEnd = false;
  size_t lEnd = 0;
  lReference = lAPrime->cDiscontinuousDecoderTime;
  for (size_t i = lPositions[2] + 1; i < lReadBack.size(); i++) {
    CDataFileElement* lElement = lReadBack[i];
    if (IsEvent(lElement)) {
      lHasEnd = true;
      lEnd = i;
      break;
    }
    CTransponderInfo* lPassing = Passing(lElement);
    if (!lPassing) continue;
    if (DecoderGap(lPassing->cDiscontinuousDecoderTime, lReference) / 1000 > kRangeGapSeconds) break;
    // Set only by a record after C', so a read-back that ends with C' has no suggested end and no
    // merge is generated.
    lHasEnd = true;
    lEnd = i;
    lReference = lPassing->cDiscontinuousDecoderTime;
  }
  if (lHasEnd) {
    snprintf(lLine, sizeof lLine, "La fin de plage suggeree dans les lectures relues MMC est a l'index %u.\n",
             lReadBack[lEnd]->GetIndex());
    lReport += lLine;
  } else {
    lReport += "ERREUR. La fin de plage dans les lectures relues MMC n'a pu etre trouve tout seul\n";
  }

  // Without both bounds the operator writes the merge by hand: an existing one is left as it is.
  if (!lHasStart || !lHasEnd) {
    ReleaseReadBackDataFile();
    *aAnswer = Answer(lReport);
    return;
  }
  const std::vector<std::string> lLines = MergeLines(lSaved, lReadBack, lStart, lEnd);
  // The merged lines are copies of the text, so the read-back file can go before they are written.
  ReleaseReadBackDataFile();
  const std::string lMergePath = lDataPath + ".merge";
  if (!WriteDataFile(lMergePath, lLines)) {
    *aAnswer = Answer(WriteError(lMergePath));
    return;
  }
  lReport +=
      "Un fichier data.csv.merge a ete genere. Aller le verifier, ou le creer a la main avant de lancer "
      "l'operation de reconstruction.\n";
  *aAnswer = Answer(lReport);
}

// Works on the merge file in its existing order, whether generated or written by hand. A first
// pass finds the offset between decoder and absolute time, a second gives each record a unique
// index and a time.
void IRecorderCourseManager::ReconstructFromMerge(char** aAnswer) {
  if (!aAnswer) return;
  char lPath[300];
  if (!GetSelectedDataFilePath(lPath, sizeof lPath)) {
    *aAnswer = Answer("ERREUR. Aucune course factice selectionnee");
    return;
  }
  const std::string lDataPath = lPath;
  CDataFile lMerge((lDataPath + ".merge").c_str());
  lMerge.ReadFile();
  const std::vector<CDataFileElement*> lElements = ElementsOf(&lMerge);

  int64_t lOffset = 0;
  for (CDataFileElement* lElement : lElements) {
    CTransponderInfo* lPassing = Passing(lElement);
    if (lPassing && lPassing->GetUTCTime()[0]) {
      // The first passing with an absolute time fixes the offset: real time 1000500 at decoder
      // time 500 gives 1000000, so a passing at 2500 becomes 1002500. Without such a passing it
      // stays 0 and decoder times are used as they are.
      lOffset = static_cast<int64_t>(lPassing->GetRealTimeMS()) - static_cast<int64_t>(lPassing->cDiscontinuousDecoderTime);
      break;
    }
  }

  std::vector<std::string> lLines;
  std::set<uint32_t> lGiven;
  uint32_t lHighest = 0;
  uint32_t lNextDuplicate = kFirstDuplicateIndex;
  uint64_t lPreviousTime = 0;
  auto Given = [&](uint32_t aIndex) { return lGiven.count(aIndex) != 0; };
  auto Remember = [&](uint32_t aIndex) { lGiven.insert(aIndex); };
  for (CDataFileElement* lElement : lElements) {
    uint32_t lIndex = lElement->GetIndex();
    // The first record with an index keeps it, and later ones get another: 5, 5, 6 becomes 5,
    // 99999, 6. An original index that equals one already handed out is treated as a duplicate as
    // well.
    if (!Given(lIndex)) {
      if (lIndex > lHighest) lHighest = lIndex;
    } else if (lNextDuplicate > lHighest) {
      lIndex = lNextDuplicate--;
    } else {
      // Once the downward numbers meet the highest original index, numbering goes on above both:
      // with a highest index of 120000 the next duplicate gets 120001. Raising lHighest keeps
      // later duplicates on this branch.
      lIndex = (lHighest > kFirstDuplicateIndex ? lHighest : kFirstDuplicateIndex) + 1;
      lHighest = lIndex;
    }
    lElement->SetIndex(lIndex);
    Remember(lIndex);

    CTransponderInfo* lPassing = Passing(lElement);
    if (lPassing) {
      // Times already present are kept; only passings that lack one are computed from the offset.
      if (!lPassing->GetUTCTime()[0])
        lPassing->SetRealTimeMS(static_cast<uint64_t>(static_cast<int64_t>(lPassing->cDiscontinuousDecoderTime) + lOffset),
                                true);
    } else if (IsEvent(lElement) || IsStand(lElement)) {
      // Events and stand entries have no decoder time to convert, so they take the time of the
      // record written before them, or 0 at the start of the file.
      if (!lElement->GetUTCTime()[0]) lElement->SetRealTimeMS(lPreviousTime, true);
    } else {
      VELKOR_ASSERT_FAILED("0");
      continue;
    }
    lLines.push_back(LineOf(lElement));
    // Read back after any change above, so that a run of records without times inherits the same
    // value.
    lPreviousTime = lElement->GetRealTimeMS();
  }

  const std::string lOutPath = lDataPath + ".reconstructed";
  if (!WriteDataFile(lOutPath, lLines)) {
    *aAnswer = Answer(WriteError(lOutPath));
    return;
  }
  *aAnswer = Answer("Un fichier data.csv.reconstructed a ete genere !");
}
