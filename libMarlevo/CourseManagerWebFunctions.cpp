// The race core's web functions on the program's course manager: argument conversions, the calls and
// their answers. Every answer is a new text (malloc) that the PHP layer frees.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "CBuffer.h"
#include "CourseManagerAppHost.h"
#include "MarlevoApp.h"
#include "PlatformOpen.h"

namespace {

// Time, kind, format, transponder, flag and team arguments are taken as at most 199 characters.
struct SArgText {
  // snprintf always ends the text within the 200 bytes, so a longer argument is cut and a null one
  // reads as "". A temporary SArgText lives until the end of the full expression, so its mszText
  // may be passed straight into a call but must not be kept after it.
  char mszText[200];
  explicit SArgText(const char* aText) {
    snprintf(mszText, sizeof mszText, "%s", aText ? aText : "");
  }
};

char* Dup(const char* aText) { return strdup(aText ? aText : ""); }

// Copies the useful bytes and adds a closing zero, so a null or empty buffer gives "". The caller
// still owns aBuffer. Returns null only when malloc fails.
char* DupBuffer(CBuffer* aBuffer) {
  const unsigned lLength = aBuffer ? aBuffer->GetUsefulLength() : 0;
  char* lText = static_cast<char*>(malloc(lLength + 1));
  if (!lText) return nullptr;
  if (lLength) memcpy(lText, aBuffer->GetBuffer(), lLength);
  lText[lLength] = 0;
  return lText;
}

// The manager's own text answers (malloc) are handed over as they are; none becomes "".
char* Owned(char* aText) { return aText ? aText : Dup(""); }

// Opens only what exists under the data directory: the manager's builders already refuse names that
// could leave it, so an empty path means a refused name.
bool OpenExisting(const char* aPath, bool aDirectory) {
  if (!aPath || !aPath[0]) return false;
  struct stat lStat;
  // lstat does not follow a link in the last part of the path: a symbolic link is seen as itself,
  // is neither directory nor regular file, and is refused below.
  if (lstat(aPath, &lStat) != 0) return false;
  if (aDirectory ? !S_ISDIR(lStat.st_mode) : !S_ISREG(lStat.st_mode)) return false;
  return CShellOpen::Open(aPath) == VELKORERR_Success;
}

bool Is(const char* aName, const char* aWord) { return strcmp(aName, aWord) == 0; }

bool IsOneOf(const char* aName, const char* const* aWords, unsigned aCount) {
  for (unsigned i = 0; i < aCount; i++)
    if (Is(aName, aWords[i])) return true;
  return false;
}

// Reads thirteen arguments: kind at 0, format at 1, ten switches at 2 to 11 and the title at 12.
// On false, *aFormat has not been set and must not be read.
bool ExportConfig(char* const* aArgs, HeadersConfig_t* aConfig, BufferFormat* aFormat) {
  memset(aConfig, 0, sizeof *aConfig);
  // -1 stays in place when the kind matches none of the words below.
  aConfig->miKind = -1;
  const SArgText lKind(aArgs[0]);
  const SArgText lFormat(aArgs[1]);
  if (Is(lKind.mszText, "classement")) {
    aConfig->miKind = 0;
  } else if (Is(lKind.mszText, "chrono")) {
    aConfig->miKind = 2;
  } else if (Is(lKind.mszText, "passages")) {
    aConfig->miKind = 1;
  } else {
    VELKOR_ASSERT_FAILED("0");
  }
  // The order here is the order of the arguments: mbRank is read from aArgs[2],
  // mbViewedTransponder from aArgs[11]. Adding or moving a switch shifts what the caller must
  // send, and the title's fixed index 12 with it.
  bool* const lSwitches[] = {&aConfig->mbRank,        &aConfig->mbTeamNumber,   &aConfig->mbTeamName,
                             &aConfig->mbTeamCategory, &aConfig->mbNbTours,      &aConfig->mbBestTime,
                             &aConfig->mbEcartPrev,    &aConfig->mbEcartPremier, &aConfig->mbPassedRaceStop,
                             &aConfig->mbViewedTransponder};
  for (unsigned i = 0; i < sizeof lSwitches / sizeof lSwitches[0]; i++) *lSwitches[i] = atoi(aArgs[2 + i]) != 0;
  snprintf(aConfig->mszTitle, sizeof aConfig->mszTitle, "%s", aArgs[12]);
  if (Is(lFormat.mszText, "csv")) {
    *aFormat = BufferFormat_CSV;
  } else if (Is(lFormat.mszText, "xml")) {
    *aFormat = BufferFormat_XmlSpreadsheet;
  } else if (Is(lFormat.mszText, "xls")) {
    *aFormat = BufferFormat_XLS;
  } else if (Is(lFormat.mszText, "display")) {
    *aFormat = BufferFormat_HTML;
  } else {
    return false;
  }
  return true;
}

// The edits that take a time of an element to add ("now" or a duration).
const char* EditAt(CCourseManagerMain* aManager, const char* aName, char* const* aArgs) {
  static const char* const kNames[] = {"raceStart", "raceStop", "addLastLap", "addComment",
                                       "addFlag",   "addPassage", "addParticipant"};
  // Null tells Answer that the name belongs elsewhere. It is checked before aArgs is touched, so
  // another function's argument is never parsed as a time. A new edit needs both an entry in
  // kNames and a branch below: with the entry alone it would end at the last return and count as
  // unknown.
  if (!IsOneOf(aName, kNames, sizeof kNames / sizeof kNames[0])) return nullptr;
  const SArgText lTime(aArgs[0]);
  int64_t lAt = 0;
  // The time is parsed before any branch, so an unreadable one is answered without the manager
  // being asked to change anything.
  if (!CCourseManagerMain::ParseEditTime(lTime.mszText, &lAt)) return CCourseManagerMain::kInvalidTime;
  if (Is(aName, "raceStart")) return aManager->AddRaceStart(lAt);
  if (Is(aName, "raceStop")) return aManager->AddRaceStop(lAt);
  if (Is(aName, "addLastLap")) return aManager->AddLastLap(lAt);
  // The comment is passed whole, not through SArgText, so it is not cut at 199 characters.
  if (Is(aName, "addComment")) return aManager->AddComment(lAt, aArgs[1]);
  if (Is(aName, "addFlag")) return aManager->AddXXXFlag(lAt, SArgText(aArgs[1]).mszText);
  if (Is(aName, "addPassage")) return aManager->AddPassage(lAt, SArgText(aArgs[1]).mszText, 1, false);
  if (Is(aName, "addParticipant")) {
    // The fourth argument goes through atoi, which gives 0 for a text that does not begin with a
    // number.
    return aManager->AddParticipant(lAt, SArgText(aArgs[1]).mszText, SArgText(aArgs[2]).mszText,
                                    atoi(SArgText(aArgs[3]).mszText), false);
  }
  return nullptr;
}

// The edits of an existing element, named by its real time.
const char* EditOf(CCourseManagerMain* aManager, const char* aName, char* const* aArgs) {
  static const char* const kNames[] = {"removeRaceStart", "removeComment",      "removeRaceStop", "removeLastLap",
                                       "setManualEditFrom", "removeFlag",       "setFinisher",    "unsetFinisher",
                                       "removePassage",   "removeStand",        "forceUnignoreFrame",
                                       "ignoreFrame",     "ignoreFromFrame",    "unignoreFrame"};
  if (!IsOneOf(aName, kNames, sizeof kNames / sizeof kNames[0])) return nullptr;
  const SArgText lTime(aArgs[0]);
  int64_t lAt = 0;
  if (!CCourseManagerMain::ParseRealTime(lTime.mszText, &lAt)) return CCourseManagerMain::kInvalidTime;
  // The edits below take the time unsigned, except SetManualEditFrom, which gets the signed lAt.
  const uint64_t lReal = static_cast<uint64_t>(lAt);
  if (Is(aName, "removeRaceStart")) return aManager->RemoveRaceStart(lReal);
  if (Is(aName, "removeComment")) return aManager->RemoveComment(lReal);
  if (Is(aName, "removeRaceStop")) return aManager->RemoveRaceStop(lReal);
  if (Is(aName, "removeLastLap")) return aManager->RemoveLastLap(lReal);
  if (Is(aName, "setManualEditFrom")) return aManager->SetManualEditFrom(lAt, aArgs[1]);
  // Read only from here on because the four removals above take a time alone, and
  // setManualEditFrom passes its second argument uncut.
  const SArgText lSecond(aArgs[1]);
  if (Is(aName, "removeFlag")) return aManager->RemoveXXXFlag(lReal, lSecond.mszText);
  if (Is(aName, "setFinisher")) return aManager->SetFinisher(lReal, lSecond.mszText);
  if (Is(aName, "unsetFinisher")) return aManager->UnsetFinisher(lReal, lSecond.mszText);
  if (Is(aName, "removePassage")) return aManager->RemovePassage(lReal, lSecond.mszText);
  if (Is(aName, "removeStand")) return aManager->RemoveStand(lReal, lSecond.mszText);
  if (Is(aName, "forceUnignoreFrame")) return aManager->ForceUnignoreFrame(lReal, lSecond.mszText);
  if (Is(aName, "ignoreFrame")) return aManager->IgnoreFrame(lReal, lSecond.mszText);
  if (Is(aName, "ignoreFromFrame")) return aManager->IgnoreFromFrame(lReal, lSecond.mszText);
  if (Is(aName, "unignoreFrame")) return aManager->UnignoreFrame(lReal, lSecond.mszText);
  return nullptr;
}

// Lists the courses of aPlateau, or the plateaux when it is null. Each name is followed by "|",
// the last one too: names A and B give "A|B|", and an empty list gives "".
char* Enumerate(CCourseManagerMain* aManager, const char* aPlateau) {
  std::string lText;
  // Held over the whole walk, since the first and next calls depend on a position kept between
  // them. Any return added inside the loops would have to release it first.
  aManager->ObtainCourseEnumerationSemaphore();
  if (aPlateau) {
    for (const char* n = aManager->getFirstCourseName(aPlateau); n; n = aManager->getNextCourseName(aPlateau)) {
      lText += n;
      lText += "|";
    }
  } else {
    for (const char* n = aManager->getFirstPlateau(); n; n = aManager->getNextPlateau()) {
      lText += n;
      lText += "|";
    }
  }
  aManager->ReleaseCourseEnumerationSemaphore();
  return Dup(lText.c_str());
}

// Runs the first branch whose name matches and returns a malloc text the caller must free.
// *aLength is written only by a successful resultsExport; every other answer is measured by its
// closing zero.
char* Answer(CCourseManagerMain* m, const char* aName, char* const* a, unsigned* aLength) {
  char* lOut = nullptr;
  // The comma makes the manager fill lOut before Owned reads it. If lOut is still null after the
  // call, the answer is "". The getters below work the same way.
  if (Is(aName, "getClassement")) return m->getClassement(&lOut, false), Owned(lOut);
  if (Is(aName, "getClassementXml")) return m->getClassement(&lOut, true), Owned(lOut);
  if (Is(aName, "getChronoXml")) return m->getChrono(&lOut, true), Owned(lOut);
  if (Is(aName, "getTransponders")) return m->getTransponders(&lOut), Owned(lOut);
  if (Is(aName, "getPassages")) return m->getPassages(&lOut, atoi(a[0])), Owned(lOut);
  if (Is(aName, "getChronogramme")) return m->getChronogramme(&lOut), Owned(lOut);
  if (Is(aName, "getMaxPassages")) return m->getMaxPassages(&lOut), Owned(lOut);
  if (Is(aName, "selectPlateau")) return m->selectPlateau(a[0]), Dup("");
  if (Is(aName, "unselectPlateau")) return m->unselectPlateau(), Dup("");
  if (Is(aName, "selectCourse")) return m->selectActiveCourse(a[0]), Dup("");
  if (Is(aName, "unselectCourse")) return m->unselectActiveCourse(), Dup("");
  if (Is(aName, "getActiveCourse")) return Dup(m->getActiveCourse());
  if (Is(aName, "getPlateau")) return Dup(m->getPlateau());
  if (Is(aName, "getPlateauConf") || Is(aName, "getRaceConf") || Is(aName, "getParts")) {
    CBuffer* lBuffer = nullptr;
    VELKORERR lResult;
    if (Is(aName, "getPlateauConf")) {
      // A null argument means the plateau currently selected. The name is copied into a string of
      // our own before the manager is called again.
      const std::string lPlateau = a[0] ? a[0] : m->getPlateau();
      lResult = m->getPlateauConf(lPlateau.c_str(), &lBuffer);
    } else if (Is(aName, "getRaceConf")) {
      lResult = m->getRaceConf(a[0], &lBuffer);
    } else {
      lResult = m->getParts(a[0], &lBuffer);
    }
    if (lResult != VELKORERR_Success) {
      // The buffer is ours even after a failure; deleting a null one does nothing.
      delete lBuffer;
      // A failed getParts says "error", while the two configuration reads answer "" as they would
      // for an empty one.
      return Dup(Is(aName, "getParts") ? "error" : "");
    }
    char* lText = DupBuffer(lBuffer);
    delete lBuffer;
    return lText;
  }
  // The manager's edits return non-zero for failure, so a true result is the one that becomes
  // "error". The same holds down to deleteCourse.
  if (Is(aName, "addCat")) return Dup(m->QuickAddCategory(a[0], SArgText(a[1]).mszText) ? "error" : "");
  if (Is(aName, "setPlateauConf")) return Dup(m->setPlateauConf(a[0], a[1]) ? "error" : "");
  if (Is(aName, "setRaceConf")) return Dup(m->setRaceConf(a[0], a[1]) ? "error" : "");
  if (Is(aName, "clearData")) return Dup(m->ClearData() ? "error" : "");
  if (Is(aName, "deletePlateau")) return Dup(m->DeletePlateau(a[0]) ? "error" : "");
  if (Is(aName, "deleteCourse")) return Dup(m->DeleteCourse(a[0]) ? "error" : "");
  if (Is(aName, "editParts")) {
    // Starts empty so that, if no path is written into it, OpenExisting refuses it and the answer
    // is "error".
    char lPath[260] = "";
    m->GetNamesAssociationFileName(a[0], lPath, sizeof lPath);
    return Dup(OpenExisting(lPath, false) ? "" : "error");
  }
  if (Is(aName, "launchWorkdir")) {
    char lPath[260] = "";
    m->getWorkdir(a[0], lPath, sizeof lPath);
    return Dup(OpenExisting(lPath, true) ? "" : "error");
  }
  if (Is(aName, "setParts")) {
    m->setParts(a[0], a[1], &lOut);
    return Owned(lOut);
  }
  if (Is(aName, "getRaceState")) {
    char lText[16];
    // The longest int, -2147483648, takes 11 characters and the closing zero, so 16 bytes are
    // enough.
    snprintf(lText, sizeof lText, "%d", m->GetRaceStartedOrUnknown());
    return Dup(lText);
  }
  if (Is(aName, "getRaceTime")) return m->GetRaceTimeHuman(&lOut), Owned(lOut);
  if (Is(aName, "newPlateau")) {
    if (!a[0][0]) return Dup("Le nom de plateau ne doit pas etre vide !");
    // Non-zero means the plateau was not added. The length is asked about only then, to choose
    // between the two messages; newCourse follows the same steps.
    if (m->AddNewPlateau(a[0])) {
      if (m->IsPlateauNameTooLong(a[0])) return Dup(CCourseManagerMain::kPlateauNameTooLong);
      return Dup("Le nom de plateau est incorrect : existe deja ou contient des caracteres invalides.");
    }
    return Dup("");
  }
  if (Is(aName, "newCourse")) {
    if (!a[0][0]) return Dup("Le nom de course ne doit pas etre vide !");
    if (m->AddNewCourse(a[0])) {
      if (m->IsCourseNameTooLong(a[0])) return Dup(CCourseManagerMain::kCourseNameTooLong);
      return Dup("Le nom de course est incorrect : existe deja ou contient des caracteres invalides.");
    }
    return Dup("");
  }
  if (Is(aName, "getCourses")) return Enumerate(m, a[0]);
  if (Is(aName, "getPlateaux")) return Enumerate(m, nullptr);
  if (Is(aName, "getPreferredReplayParams")) return Owned(m->GetPreferredReplayParams());
  if (Is(aName, "getManualEditFrom")) {
    int64_t lStart = 0;
    if (!CCourseManagerMain::ParseRealTime(SArgText(a[0]).mszText, &lStart))
      return Dup(CCourseManagerMain::kInvalidTime);
    const char* lError = m->GetManualEditFrom(lStart, &lOut);
    // A non-empty error wins over any text already produced, which must then be freed here because
    // it is not handed on.
    if (lError && lError[0]) {
      free(lOut);
      return Dup(lError);
    }
    return Owned(lOut);
  }
  if (Is(aName, "resultsExport")) {
    HeadersConfig_t lConfig;
    BufferFormat lFormat;
    // lFormat is unset after a false return, so nothing may use it past this point.
    if (!ExportConfig(a, &lConfig, &lFormat)) return Dup("error");
    CBuffer* lBuffer = nullptr;
    // Success without a buffer is also answered as an error, so the code below can use lBuffer
    // unchecked.
    if (m->exportResults(lFormat, BufferOrder_Export, &lConfig, &lBuffer) != VELKORERR_Success || !lBuffer) {
      delete lBuffer;
      return Dup("error");
    }
    const unsigned lLength = lBuffer->GetUsefulLength();
    char* lBytes = static_cast<char*>(malloc(lLength + 1));
    if (lBytes) {
      if (lLength) memcpy(lBytes, lBuffer->GetBuffer(), lLength);
      lBytes[lLength] = 0;
      // An export may hold zero bytes, so its size is reported apart from the text. The added zero
      // is not counted: 10 useful bytes allocate 11 and report 10.
      if (aLength) *aLength = lLength;
    }
    delete lBuffer;
    return lBytes;
  }
  const char* lEdit = EditAt(m, aName, a);
  // The two edit lists share no name, so the order of the two calls does not matter. A name that
  // neither knows falls through to the assertion and an empty answer.
  if (!lEdit) lEdit = EditOf(m, aName, a);
  if (lEdit) return Dup(lEdit);
  VELKOR_ASSERT_FAILED("0");
  return Dup("");
}

}  // namespace

// Entry point: finds the manager and stores the answer in *aAnswer, which the caller frees.
// aLength may be null, and should be set beforehand by a caller that reads it, since most
// functions leave it alone.
void CourseManager_WebFunction(CMarlevoApp* aApp, const SMarlevoWebFunction* aFunction, char* const* aArgs,
                               char** aAnswer, unsigned* aLength) {
  CCourseManagerMain* lManager = aApp ? aApp->GetCourseManager() : nullptr;
  // Without a place for the answer nothing is run, not even an edit.
  if (!aAnswer) return;
  if (!lManager || !aFunction) {
    *aAnswer = Dup("error");
    return;
  }
  *aAnswer = Answer(lManager, aFunction->mszName, aArgs, aLength);
}
