// Results of the selected race for the pages: each kept as its last computed text until the storage
// reports a change (the transponder states and the passings are recomputed while the race runs), and
// the exported files in every output format.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "CBuffer.h"
#include "CXmlDocument.h"
#include "CXmlElement.h"
#include "CourseManagerMain.h"
#include "DisplayLapChart.h"
#include "DisplayPassings.h"
#include "DisplayRanking.h"
#include "DisplayTransponders.h"

namespace {

// Local time as day/month/year and time of day. It is put into the cached texts when they are
// built, so a page sees when the data was computed and not when it was asked for.
std::string GenerationTime() {
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char text[64];
  snprintf(text, sizeof text, "%.2d/%.2d/%.4d %.2d:%.2d:%.2d", local.tm_mday, local.tm_mon + 1, local.tm_year + 1900,
           local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

HeadersConfig_t WebRankingColumns() {
  HeadersConfig_t config;
  memset(&config, 0, sizeof config);
  // The kind is only used by exportResults to choose an export. The caches call their exporter
  // directly, so -1, which matches none of its cases, is enough.
  config.miKind = -1;
  config.mbRank = config.mbTeamNumber = config.mbTeamName = config.mbTeamCategory = true;
  config.mbBestTime = config.mbNbTours = config.mbEcartPrev = config.mbEcartPremier = true;
  config.mbPassedRaceStop = true;
  config.mbViewedTransponder = false;
  return config;
}

// Starts from the ranking columns and changes just two flags, so a column added there appears in
// the passings as well.
HeadersConfig_t WebPassingsColumns() {
  HeadersConfig_t config = WebRankingColumns();
  config.mbPassedRaceStop = false;
  config.mbViewedTransponder = true;
  return config;
}

// Gives the caller a copy to free, an empty text when there is nothing to copy. The used length is
// copied and a terminator added, so the copy does not depend on the buffer ending in zero.
char* CopyOfBuffer(CBuffer* apBuffer) {
  if (!apBuffer || !apBuffer->GetBuffer()) return strdup("");
  const size_t length = apBuffer->GetUsefulLength();
  char* text = static_cast<char*>(malloc(length + 1));
  memcpy(text, apBuffer->GetBuffer(), length);
  text[length] = 0;
  return text;
}

char* CopyOfXml(CXmlDocument* apDocument) {
  if (!apDocument) return strdup("");
  CBuffer text(0);
  apDocument->dump(&text, false, 0);
  return CopyOfBuffer(&text);
}

// Takes the pointer by reference because a null cache member means "not computed yet" to the
// getters; deleting without clearing would leave them a dead pointer.
template <class T>
void DeleteAndNull(T*& aPointer) {
  delete aPointer;
  aPointer = nullptr;
}

}  // namespace

// Afterwards each getter builds its text anew on its next call. ciMaxPassages is kept, so the
// chosen number of passings survives. No lock is taken here, while the getters use these members
// under ciGeneralDisplayComputeMutex.
void CCourseManagerMain::DropCaches() {
  DeleteAndNull(cpClassementBuffer);
  DeleteAndNull(cpClassementXml);
  DeleteAndNull(cpChronoBuffer);
  DeleteAndNull(cpChronoXml);
  DeleteAndNull(cpTranspondersBuffer);
  DeleteAndNull(cpPassagesBuffer);
  DeleteAndNull(cpChronogrammeBuffer);
}

// ---- exports

VELKORERR CCourseManagerMain::exportClassement(void* aDest, BufferFormat aFormat, BufferOrder aOrder,
                                               HeadersConfig_t* apConfig) {
  // Race and plateau are held as local strings, so the pointers passed on stay valid for the whole
  // Dump.
  const std::string race = getActiveCourse();
  const std::string plateau = SelectedPlateau();
  return cpAffichageClassement->Dump(plateau.c_str(), race.c_str(), GetCourseDataStorage(), aDest, aFormat, aOrder,
                                     apConfig);
}

VELKORERR CCourseManagerMain::exportChrono(void* aDest, BufferFormat aFormat, BufferOrder aOrder,
                                           HeadersConfig_t* apConfig) {
  const std::string race = getActiveCourse();
  const std::string plateau = SelectedPlateau();
  return cpAffichageClassement->DumpChrono(plateau.c_str(), race.c_str(), GetCourseDataStorage(), aDest, aFormat,
                                           aOrder, apConfig);
}

VELKORERR CCourseManagerMain::exportPassages(CBuffer* apOut, BufferFormat aFormat, BufferOrder aOrder,
                                             HeadersConfig_t* apConfig, unsigned aiCount) {
  return cpAffichagePassages->Dump(GetCourseDataStorage(), apOut, aFormat, aOrder, apConfig, aiCount);
}

VELKORERR CCourseManagerMain::exportChronogramme(CBuffer* apOut, const char* aiszTimeText) {
  return cpAffichageChronogramme->Dump(GetCourseDataStorage(), aiszTimeText, apOut);
}

// Chooses the export by miKind: 0 for the ranking, 1 for the passings, 2 for the best-lap ranking;
// any other value fails. On success the caller owns the buffer; on failure it is deleted and
// *aoOut is left untouched.
VELKORERR CCourseManagerMain::exportResults(BufferFormat aFormat, BufferOrder aOrder, HeadersConfig_t* apConfig,
                                            CBuffer** aoOut) {
  if (!apConfig || !aoOut) return VELKORERR_Failure;
  CBuffer* buffer = new CBuffer(0);
  buffer->AppendString("", true, 500);
  VELKORERR result = VELKORERR_Failure;
  switch (apConfig->miKind) {
    case 0: result = exportClassement(buffer, aFormat, aOrder, apConfig); break;
    case 1: result = exportPassages(buffer, aFormat, aOrder, apConfig, 0); break;
    case 2: result = exportChrono(buffer, aFormat, aOrder, apConfig); break;
    default: break;
  }
  if (result != VELKORERR_Success) {
    delete buffer;
    return result;
  }
  *aoOut = buffer;
  return VELKORERR_Success;
}

// ---- building the caches

void CCourseManagerMain::CreateRankingBuffer(bool aibXml, bool aibByBestLap) {
  HeadersConfig_t config = WebRankingColumns();
  VELKORERR (CCourseManagerMain::*exporter)(void*, BufferFormat, BufferOrder, HeadersConfig_t*) =
      aibByBestLap ? &CCourseManagerMain::exportChrono : &CCourseManagerMain::exportClassement;
  if (!aibXml) {
    // A reference to the member itself, so deleting and assigning here changes the cache and not a
    // local copy.
    CBuffer*& buffer = aibByBestLap ? cpChronoBuffer : cpClassementBuffer;
    DeleteAndNull(buffer);
    buffer = new CBuffer(0);
    // The generation time comes first, before a '|', and the exporter appends its own text behind
    // it.
    buffer->AppendString((GenerationTime() + "|").c_str(), true, 500);
    (this->*exporter)(buffer, BufferFormat_Pipe, BufferOrder_Display, &config);
    return;
  }
  CXmlDocument*& xml = aibByBestLap ? cpChronoXml : cpClassementXml;
  DeleteAndNull(xml);
  xml = new CXmlDocument();
  (this->*exporter)(xml, BufferFormat_XML, BufferOrder_Display, &config);
  CXmlElement* root = xml->documentElement(nullptr);
  VELKOR_ASSERT_TEXT(root && !strcmp(root->nodeName(), "mvXmlData"), "!strcmp(lpRootElement->nodeName(), \"mvXmlData\")");
  // Without a root there is nowhere to put the attributes. The document stays cached as it is
  // until the caches are dropped.
  if (!root) return;
  root->setAttribute("timegen", GenerationTime().c_str());
  root->setAttribute("eventName", cpApp ? cpApp->GetEventName() : "");
  root->setAttribute("race", getActiveCourse());
  root->setAttribute("plateau", SelectedPlateau().c_str());
}

void CCourseManagerMain::CreateClassementBuffer(bool aibXml) { CreateRankingBuffer(aibXml, false); }

void CCourseManagerMain::CreateChronoBuffer(bool aibXml) { CreateRankingBuffer(aibXml, true); }

void CCourseManagerMain::CreatePassagesBuffer() {
  DeleteAndNull(cpPassagesBuffer);
  HeadersConfig_t config = WebPassingsColumns();
  cpPassagesBuffer = new CBuffer(0);
  cpPassagesBuffer->AppendString(("timeGen|" + GenerationTime() + "\r\n").c_str(), true, 500);
  // A failed export leaves the member null, so the page gets an empty text and the next call tries
  // again instead of serving a heading with no rows.
  if (exportPassages(cpPassagesBuffer, BufferFormat_Pipe, BufferOrder_Display, &config,
                     static_cast<unsigned>(ciMaxPassages)) != VELKORERR_Success)
    DeleteAndNull(cpPassagesBuffer);
}

void CCourseManagerMain::CreateTranspondersBuffer(bool aibStarted) {
  DeleteAndNull(cpTranspondersBuffer);
  cpTranspondersBuffer = new CBuffer(0);
  cpTranspondersBuffer->AppendString((GenerationTime() + "|").c_str(), true, 500);
  cpAffichageTranspondeurs->Dump(GetCourseDataStorage(), cpTranspondersBuffer, aibStarted);
}

// Built like the passings: the generation time goes to the exporter, and a failure clears the
// cache so that the next call retries.
void CCourseManagerMain::CreateChronogrammeBuffer() {
  DeleteAndNull(cpChronogrammeBuffer);
  cpChronogrammeBuffer = new CBuffer(0);
  cpChronogrammeBuffer->AppendString("", true, 500);
  if (exportChronogramme(cpChronogrammeBuffer, GenerationTime().c_str()) != VELKORERR_Success)
    DeleteAndNull(cpChronogrammeBuffer);
}

// ---- answers

void CCourseManagerMain::getClassement(char** aoOut, bool aibXml) {
  // Held from the check to the end of the copy, so two pages cannot build the same cache at once
  // and the buffer cannot be replaced by another getter while it is copied.
  CcppMutexLock lock(ciGeneralDisplayComputeMutex);
  if (aibXml) {
    if (!cpClassementXml) CreateClassementBuffer(true);
    if (aoOut) *aoOut = CopyOfXml(cpClassementXml);
  } else {
    if (!cpClassementBuffer) CreateClassementBuffer(false);
    if (aoOut) *aoOut = CopyOfBuffer(cpClassementBuffer);
  }
}

void CCourseManagerMain::getChrono(char** aoOut, bool aibXml) {
  CcppMutexLock lock(ciGeneralDisplayComputeMutex);
  if (aibXml) {
    if (!cpChronoXml) CreateChronoBuffer(true);
    if (aoOut) *aoOut = CopyOfXml(cpChronoXml);
  } else {
    if (!cpChronoBuffer) CreateChronoBuffer(false);
    if (aoOut) *aoOut = CopyOfBuffer(cpChronoBuffer);
  }
}

void CCourseManagerMain::getTransponders(char** aoOut) {
  CcppMutexLock lock(ciGeneralDisplayComputeMutex);
  // The storage semaphore is taken while the display mutex is held. If it cannot be had in time,
  // the last known state decides whether to recompute.
  const int started = GetRaceStartedOrUnknown();
  // A running race recomputes at each call; otherwise the cached text serves until it is dropped.
  if (!cpTranspondersBuffer || started == 1) CreateTranspondersBuffer(started == 1);
  if (aoOut) *aoOut = CopyOfBuffer(cpTranspondersBuffer);
}

void CCourseManagerMain::getPassages(char** aoOut, int aiCount) {
  CcppMutexLock lock(ciGeneralDisplayComputeMutex);
  // The cached text holds the number of passings it was built with, so a new count makes it
  // useless even when the race is stopped. Asking for 50 after 20 rebuilds it; asking for 50 again
  // does not.
  if (aiCount != ciMaxPassages) {
    ciMaxPassages = aiCount;
    DeleteAndNull(cpPassagesBuffer);
  }
  const int started = GetRaceStartedOrUnknown();
  if (!cpPassagesBuffer || started == 1) CreatePassagesBuffer();
  if (aoOut) *aoOut = CopyOfBuffer(cpPassagesBuffer);
}

void CCourseManagerMain::getChronogramme(char** aoOut) {
  CcppMutexLock lock(ciGeneralDisplayComputeMutex);
  // Called for its refresh of ciLastRaceStarted; the returned state does not decide here, and the
  // chart is rebuilt only when its cache is null.
  GetRaceStartedOrUnknown();
  if (!cpChronogrammeBuffer) CreateChronogrammeBuffer();
  if (aoOut) *aoOut = CopyOfBuffer(cpChronogrammeBuffer);
}

void CCourseManagerMain::getMaxPassages(char** aoOut) {
  if (!aoOut) return;
  *aoOut = static_cast<char*>(malloc(20));
  // getPassages changes the count under this mutex, so it is read under it too. The 20 bytes hold
  // any 32-bit int with its sign and terminator, and the caller frees them.
  CcppMutexLock lock(ciGeneralDisplayComputeMutex);
  snprintf(*aoOut, 20, "%d", ciMaxPassages);
}
