// The lap chart display.
#include "DisplayLapChart.h"

#include <string>

#include "CBuffer.h"
#include "CXmlDocument.h"
#include "CXmlElement.h"
#include "CourseDataStorage.h"
#include "DisplayFormats.h"
#include "ResultsComputing.h"
#include "VelkorTime.h"

using namespace DisplayText;

// Writes the ranked teams with their passings and comments as one XML document, and answers with
// the previous output when the race can't be obtained in time. Dump takes the results mutex, then
// the storage's semaphore, copies what changed into a snapshot and releases the race before
// applying it. The document is then built from cpResults alone, dumped to the output buffer and
// copied into the cache. The cache has its own mutex, held just for reading or swapping it.
CAffichageChronogramme::CAffichageChronogramme()
    : cpCache(nullptr),
      ciStorageVersion(0),
      cpResults(new CResultsComputing()),
      ciCacheMutex("CAffichageChronogramme::ciCacheMutex"),
      ciResultsMutex("CAffichageChronogramme::ciResultsMutex") {}

CAffichageChronogramme::~CAffichageChronogramme() {
  delete cpCache;
  delete cpResults;
}

VELKORERR CAffichageChronogramme::Dump(CCourseDataStorage* apStorage, const char* aiszTimeText, CBuffer* apOut) {
  if (!apStorage || !apOut) return VELKORERR_Failure;
  const uint32_t startTick = GetTickMS();
  // Held until Dump returns, on the cached path too. Taking it before the semaphore means that a
  // dump waiting for another one doesn't keep the race busy meanwhile.
  CcppMutexLock resultsLock(ciResultsMutex);
  const VELKORERR obtained = apStorage->ObtainExternalAccessSemaphore(true, BusyTimeoutMs);
  if (obtained != VELKORERR_Success) {
    ciCacheMutex.Obtain();
    VELKORERR result = obtained;
    if (cpCache) {
      LogSystem("We use the cache for DumpChronogramme since DataFile is busy");
      ReplaceBy(apOut, cpCache);
      result = VELKORERR_Success;
    }
    ciCacheMutex.Release();
    return result;
  }

  // The race is held only for copies of what changed: the results are worked out and the document
  // written after it is released.
  CResultsComputing::Snapshot snapshot;
  const uint32_t version = static_cast<uint32_t>(apStorage->GetStorageVersion());
  const bool changed = version != ciStorageVersion;
  // Take reads the storage and so has to come before the release; Apply works from the snapshot
  // and can follow it. With an unchanged version both are skipped and the results of the earlier
  // dump serve again.
  if (changed) cpResults->Take(apStorage, true, &snapshot);
  apStorage->ReleaseExternalAccessSemaphore();
  if (changed) {
    cpResults->Apply(&snapshot);
    ciStorageVersion = version;
  }

  CXmlDocument* document = new CXmlDocument();
  CXmlElement* root = document->createElement("chronogramme");
  document->documentElement(root);
  root->setAttribute("timeGen", aiszTimeText ? aiszTimeText : "");
  // Both bounds start at the opposite end, so that the first element met can pull them in;
  // rangeMax never falls below 0.
  int64_t rangeMin = NoTime;
  int64_t rangeMax = 0;
  int maxLap = 0;

  // The walk's position is kept inside cpResults, one more reason for the results mutex to stay
  // locked through the loop.
  for (CResult* result = cpResults->GetFirstResult(); result; result = cpResults->GetNextResult()) {
    CXmlElement* team = document->createElement("team");
    root->appendChild(team);
    team->setAttribute("teamNumber", Int(result->GetTeamNumber()).c_str());
    team->setAttribute("teamName", result->GetTeamName());
    team->setAttribute("teamCategory", result->GetCategory());
    int bestLapNumber = 0;
    const std::string best = LapTime(static_cast<int64_t>(result->GetLapTimes(&bestLapNumber, false)));

    mylist<CDataFileElement>* passages = result->GetPassages();
    int lap = 0;
    for (auto it = passages->begin(); it != passages->end(); ++it) {
      CDataFileElement* element = *it;
      CResultTransponder* passing = dynamic_cast<CResultTransponder*>(element);
      CCourseEvent* comment = passing ? nullptr : dynamic_cast<CCourseEvent*>(element);
      // Elements that are neither passings nor events get no node and leave the lap count and the
      // time range alone.
      if (!passing && !comment) continue;

      CXmlElement* node = document->createElement(passing ? "transponder" : "comment");
      team->appendChild(node);
      const int64_t relative = element->GetRelativeTimeFromStartMS();
      node->setAttribute("index", Unsigned(element->GetIndex()).c_str());
      node->setAttribute("relativeTimeFromStartMS", Int64(relative).c_str());
      node->setAttribute("relativeHumanTime", Duration(relative).c_str());
      node->setAttribute("UTC", element->GetUTCTime());
      node->setAttribute("realTimeMS", Int64(static_cast<int64_t>(element->GetRealTimeMS())).c_str());
      // Stays true for comments; the passing branch alone can clear it.
      bool shouldBeIgnored = true;
      if (passing) {
        node->setAttribute("name", passing->GetTransponderName());
        node->setAttribute("GPSQOrTranspType", passing->GetGPSQOrTranspType());
        node->setAttribute("numSeenAntenna", Unsigned(passing->GetAntennaNumber()).c_str());
        node->setAttribute("hits", Unsigned(passing->ciHits).c_str());
        node->setAttribute("loopQuality", Unsigned(passing->ciBclQuality).c_str());
        node->setAttribute("battery", Unsigned(passing->ciBatt).c_str());
        node->setAttribute("manuallyAdded", Int(passing->ciManuallyAdd).c_str());
        node->setAttribute("status", Int(passing->GetStatus()).c_str());
        // The previous passing: the nearest earlier one not ignored by hand.
        const CTransponderInfo* previous = nullptr;
        // Walks back over comments and passings ignored by hand. With passings at 60000, 130000
        // (ignored) and 190000 ms, the third gets a lap time of 130000 ms, measured from the
        // first.
        for (auto back = it; back != passages->begin();) {
          --back;
          const CTransponderInfo* candidate = dynamic_cast<const CTransponderInfo*>(*back);
          if (candidate && candidate->ciIgnore == 0) {
            previous = candidate;
            break;
          }
        }
        if (previous) {
          node->setAttribute(
              "lapTime",
              Duration(static_cast<int64_t>(passing->GetRealTimeMS() - previous->GetRealTimeMS())).c_str());
        } else {
          node->setAttribute("lapTime", "0");
        }
        // The lap time is written even when it doesn't count; this flag tells the reader whether
        // both of its ends are valid for lap times.
        const bool valid = previous && passing->ValidForLapTime() && previous->ValidForLapTime();
        node->setAttribute("lapTimeIsValid", valid ? "1" : "0");
        // Ignored passings are numbered too: three passings with the second ignored get laps 1, 2
        // and 3. A comment takes the number of the passing before it, or 0 ahead of the first.
        ++lap;
        if (lap > maxLap) maxLap = lap;
        if (passing->ciIgnore == 1) {
          shouldBeIgnored = true;
        } else {
          VELKOR_ASSERT_TEXT(passing->TakenIntoAccount(), "lpTInfo->TakenIntoAccount()");
          shouldBeIgnored = false;
        }
      } else {
        node->setAttribute("data", comment->GetExtraData());
        node->setAttribute("manuallyAdded", "1");
      }
      node->setAttribute("lap", Int(lap).c_str());
      node->setAttribute("shouldBeIgnored", shouldBeIgnored ? "1" : "0");
      node->setAttribute("bestTime", best.c_str());
      if (relative < rangeMin) rangeMin = relative;
      if (relative > rangeMax) rangeMax = relative;
    }
  }

  // The ranges are known only after the loop, yet can still go on the root because nothing is
  // written out before dump.
  root->setAttribute("rangeMinTime", Int64(rangeMin).c_str());
  root->setAttribute("rangeMaxTime", Int64(rangeMax).c_str());
  root->setAttribute("rangeMaxLaps", Int(maxLap).c_str());
  document->version("1.0");
  document->encoding("utf-8");
  document->dump(apOut, false, 0);
  // Copied before the cache mutex is taken, so a reader of the cache waits only for the swap of
  // pointers.
  CBuffer* copy = CopyOf(apOut);
  ciCacheMutex.Obtain();
  delete cpCache;
  cpCache = copy;
  ciCacheMutex.Release();
  // Unsigned subtraction stays right when the tick counter wraps. The figure includes the waits
  // for the results mutex and the semaphore.
  const uint32_t elapsed = GetTickMS() - startTick;
  if (elapsed > 500) LogSystem("CAffichageChronogramme, Dump in %d ms", static_cast<int>(elapsed));
  delete document;
  return VELKORERR_Success;
}
