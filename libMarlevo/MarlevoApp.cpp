/*
 * Dispatches the pages' calls to the race core and runs a thread that calls WatchdogQuit after a
 * day without one. A call enters through CallWebFunction, restarts the idle count, is looked up by
 * name in a fixed table and has its arguments checked; it is then answered here or passed to the
 * course manager through replaceable function pointers. The dispatcher and the watchdog thread
 * share the last call's tick, guarded by a mutex. The constructor starts that thread, so an object
 * has to end through Release, which stops the thread before the object is deleted.
 */
#include "MarlevoApp.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

#include "CFileSystem.h"
#include "CourseManagerAppHost.h"
#include "COSSignals.h"
#include "PlatformConsole.h"
#include "PlatformProcess.h"
#include "PlatformProfile.h"
#include "VelkorRoot.h"
#include "VelkorTime.h"

namespace {

// Order matters: the dispatcher takes the first name that matches.
const SMarlevoWebFunction kWebFunctions[] = {
    {"getAppName", 0, 0, {}},
    {"getClassement", 1, 1, {}},
    {"getClassementXml", 1, 1, {}},
    {"getChronoXml", 1, 1, {}},
    {"getTransponders", 1, 1, {}},
    {"getPassages", 2, 2, {"nb"}},
    {"getChronogramme", 1, 1, {}},
    {"getMaxPassages", 1, 1, {}},
    {"selectPlateau", 2, 2, {"plateau"}},
    {"unselectPlateau", 1, 1, {}},
    {"selectCourse", 2, 2, {"course"}},
    {"unselectCourse", 1, 1, {}},
    {"getActiveCourse", 1, 1, {}},
    {"getPlateau", 1, 1, {}},
    {"getPlateauConf", 2, 1, {"plateau"}},
    {"addCat", 3, 3, {"plateau", "cat"}},
    {"setPlateauConf", 3, 3, {"plateau", "conf"}},
    {"getRaceConf", 2, 2, {"course"}},
    {"setRaceConf", 3, 3, {"course", "conf"}},
    {"clearData", 1, 1, {}},
    {"editParts", 2, 2, {"plateau"}},
    {"getParts", 2, 2, {"plateau"}},
    {"setParts", 3, 3, {"plateau", "parts"}},
    {"getRaceState", 1, 1, {}},
    {"getRaceTime", 1, 1, {}},
    {"deletePlateau", 2, 2, {"plateau"}},
    {"deleteCourse", 2, 2, {"course"}},
    {"newPlateau", 2, 2, {"name"}},
    {"newCourse", 2, 2, {"name"}},
    {"getCourses", 2, 2, {"plateau"}},
    {"getPlateaux", 1, 1, {}},
    {"getPreferredReplayParams", 1, 1, {}},
    {"launchWorkdir", 2, 2, {"course"}},
    {"raceStart", 2, 2, {"h"}},
    {"removeRaceStart", 2, 2, {"h"}},
    {"addComment", 3, 3, {"h", "com"}},
    {"removeComment", 2, 2, {"h"}},
    {"raceStop", 2, 2, {"h"}},
    {"removeRaceStop", 2, 2, {"h"}},
    {"addLastLap", 2, 2, {"h"}},
    {"removeLastLap", 2, 2, {"h"}},
    {"addFlag", 3, 3, {"h", "flag"}},
    {"removeFlag", 3, 3, {"h", "flag"}},
    {"setFinisher", 3, 3, {"h", "transponder"}},
    {"unsetFinisher", 3, 3, {"h", "transponder"}},
    {"getManualEditFrom", 2, 2, {"h"}},
    {"setManualEditFrom", 3, 3, {"h", "text"}},
    {"addParticipant", 5, 5, {"h", "team", "after", "kind"}},
    {"addPassage", 3, 3, {"h", "transponder"}},
    {"removePassage", 3, 3, {"h", "transponder"}},
    {"removeStand", 3, 3, {"h", "team"}},
    {"forceUnignoreFrame", 3, 3, {"h", "transponder"}},
    {"ignoreFrame", 3, 3, {"h", "transponder"}},
    {"ignoreFromFrame", 3, 3, {"h", "transponder"}},
    {"unignoreFrame", 3, 3, {"h", "transponder"}},
    {"resultsExport", 14, 14,
     {"kind", "format", "rank", "teamNumber", "teamName", "teamCategory", "nbTours", "bestTime", "ecartPrev",
      "ecartPremier", "passedRaceStop", "viewedTransponder", "title"}},
    {"exit", 0, 0, {}},
    {"about", 0, 0, {}},
};

// Guards gHooks, which is replaced as a whole and read through Hooks().
std::mutex gHooksMutex;
// Every program gets the course manager unless a test replaces it.
SMarlevoCourseManagerHooks gHooks = {CourseManager_CreateForApp, CourseManager_RestoreLastSession,
                                     CourseManager_DeleteForApp, CourseManager_WebFunction};

// Returns a copy, so a caller tests and calls the same pointer even if the hooks are replaced in
// between, and the lock is not held while a hook runs.
SMarlevoCourseManagerHooks Hooks() {
  std::lock_guard<std::mutex> lLock(gHooksMutex);
  return gHooks;
}

const unsigned kWatchdogLogMinutes = 2;
// 24 * 60 minutes. The comparison is strict, so the quit comes when the idle count reads 1441.
const unsigned kWatchdogQuitMinutes = 1440;

}  // namespace

const SMarlevoWebFunction* MarlevoApp_GetWebFunctions(unsigned* aCount) {
  if (aCount) *aCount = sizeof kWebFunctions / sizeof kWebFunctions[0];
  return kWebFunctions;
}

// The structure is copied, so the caller's need not outlive the call. Replace the hooks before a
// course manager exists: one made by the old mpCreate would be passed to the new mpDelete, or not
// deleted at all after a null aHooks.
void MarlevoApp_SetCourseManagerHooks(const SMarlevoCourseManagerHooks* aHooks) {
  std::lock_guard<std::mutex> lLock(gHooksMutex);
  gHooks = aHooks ? *aHooks : SMarlevoCourseManagerHooks{};
}

CCourseManagerMain* MarlevoApp_CreateCourseManager(CMarlevoApp* aApp, const char* aDataDirectory,
                                                   bool aReplayLostFrames) {
  SMarlevoCourseManagerHooks lHooks = Hooks();
  if (lHooks.mpCreate == nullptr) {
    LogSystem("%s: no course manager in this build, the race core's web functions answer \"error\"",
              aApp ? aApp->GetAppName() : "");
    return nullptr;
  }
  return lHooks.mpCreate(aApp, aDataDirectory, aReplayLostFrames);
}

// A null manager, as MarlevoApp_CreateCourseManager returns without hooks, gives the same 1 as a
// missing hook, so the result of the creation can be passed on untested.
int MarlevoApp_RestoreLastSession(CCourseManagerMain* aManager) {
  SMarlevoCourseManagerHooks lHooks = Hooks();
  if (aManager == nullptr || lHooks.mpRestoreLastSession == nullptr) return 1;
  return lHooks.mpRestoreLastSession(aManager);
}

void MarlevoApp_DeleteCourseManager(CCourseManagerMain* aManager) {
  SMarlevoCourseManagerHooks lHooks = Hooks();
  if (aManager != nullptr && lHooks.mpDelete != nullptr) lHooks.mpDelete(aManager);
}

CMarlevoApp::CMarlevoApp() : cpNoIHMCallbackThreadHandle(nullptr), ciLastIHMCallbackTick(GetTickMS()) {
  ciszRootDirectory[0] = 0;
  ciszIniFile[0] = 0;
  // Started in the body, when the members the thread uses, such as the clock's mutex and the
  // period, are already initialized.
  cpNoIHMCallbackThreadHandle = new CThread(SNoIHMCallbackThreadHandle, this, "NoIHMCallbackThreadHandle");
  cpNoIHMCallbackThreadHandle->TaskOpen();
}

CMarlevoApp::~CMarlevoApp() {
  // Release sets the handle to null once the thread has ended; a thread still running here would
  // go on using a destroyed object.
  VELKOR_ASSERT_TEXT(cpNoIHMCallbackThreadHandle == nullptr, "cpNoIHMCallbackThreadHandle==NULL");
}

// Needs a fully constructed object, since GetAppName is pure virtual here and names both the
// console and the log. A null commandLine is accepted, and the result is true in every case.
bool CMarlevoApp::Initialize(const char* commandLine) {
  COSSignals::InstallHandlers();
  cibQuitSignalsInstalled = CQuitSignals::Install(OnQuitSignal, this);
  if (commandLine && strstr(commandLine, "--console")) {
    char lTitle[300];
    snprintf(lTitle, sizeof lTitle, "%s DEBUG Window", GetAppName());
    CConsole::Open(lTitle);
    SetLogSystemEnableConsoleOutput(1);
  }
  // Absolute, so that nothing that changes the current directory later moves the log.
  char lCwd[260] = "";
  if (CFileSystem::DirGetCwd(lCwd, sizeof lCwd) != VELKORERR_Success) lCwd[0] = 0;
  char lCwdUri[300];
  CFileSystem::DirectoryToUriCompatible(lCwd, lCwdUri);
  char lLog[600];
  // If the current directory could not be read, lCwd is empty and the log gets a relative name,
  // "<name>.log".
  snprintf(lLog, sizeof lLog, "%s%s.log", lCwd[0] ? lCwdUri : "", GetAppName());
  LogSetFile(lLog);
  LogSystem("%s", "");
  LogSystem("========================");
  LogSystem("Demarrage de %s", GetAppName());
  LogSystem("Version %s", MARLEVO_VERSION);
  LogSystem("========================");
  return true;
}

// The longest path accepted has 259 characters plus the NUL; a longer one fails the assertion and
// leaves the previous root as it was.
void CMarlevoApp::SetRootDirectory(const char* aDirectory) {
  const size_t lLength = strlen(aDirectory);
  VELKOR_ASSERT_TEXT(lLength < sizeof ciszRootDirectory, "strlen(aDirectory) < sizeof ciszRootDirectory");
  if (lLength < sizeof ciszRootDirectory) memcpy(ciszRootDirectory, aDirectory, lLength + 1);
}

// Tries the current directory first, then the "workdir/" of the tree around it, and takes the one
// that holds "www/". The second case also changes the process's current directory. If neither
// fits, the assertion fails and the root stays the current directory set at the start.
void CMarlevoApp::DetectRootDirectory() {
  char lCwd[260] = "";
  if (CFileSystem::DirGetCwd(lCwd, sizeof lCwd) != VELKORERR_Success) {
    VELKOR_ASSERT_FAILED("0");
    return;
  }
  char lUri[300];
  CFileSystem::DirectoryToUriCompatible(lCwd, lUri);
  SetRootDirectory(lUri);
  char lWww[300];
  // The root is joined without a separator, so it has to end with "/".
  snprintf(lWww, sizeof lWww, "%swww/", ciszRootDirectory);
  if (CFileSystem::DirExists(lWww)) return;

  char lTree[260] = "";
  if (rootbase_get_rootdir_from_cwd(lTree, sizeof lTree) == VELKORERR_Success) {
    char lWorkdirWww[300];
    snprintf(lWorkdirWww, sizeof lWorkdirWww, "%sworkdir/www/", lTree);
    if (CFileSystem::DirExists(lWorkdirWww) && rootbase_chdir_workdir() == VELKORERR_Success &&
        CFileSystem::DirGetCwd(lCwd, sizeof lCwd) == VELKORERR_Success) {
      CFileSystem::DirectoryToUriCompatible(lCwd, lUri);
      SetRootDirectory(lUri);
      return;
    }
  }
  VELKOR_ASSERT_FAILED("0");
}

// Uses ciszIniFile as it stands; this class only empties it, so the subclass has to fill it before
// the first read or write.
unsigned CMarlevoApp::ReadIniFile(const char* section, const char* key, const char* defaultValue, char* out,
                                  unsigned size) {
  return CProfile::GetString(section, key, defaultValue, out, size, ciszIniFile);
}

bool CMarlevoApp::WriteIniFile(const char* section, const char* key, const char* value) {
  return CProfile::WriteString(section, key, value, ciszIniFile);
}

const char* CMarlevoApp::GetEventName() { return ""; }

// The order matters: the quit signal callback holds this object's address and goes first, then the
// watchdog thread, which calls virtual methods, has to end before the destructors run. The object
// must have been made with new and must not be touched after the call.
VELKORERR CMarlevoApp::Release() {
  if (cibQuitSignalsInstalled) {
    CQuitSignals::Remove();
    cibQuitSignalsInstalled = false;
  }
  if (cpNoIHMCallbackThreadHandle) {
    cpNoIHMCallbackThreadHandle->TaskClose();
    while (cpNoIHMCallbackThreadHandle->TaskIsRunning()) usleep(100 * 1000);
    cpNoIHMCallbackThreadHandle->TaskRelease();
    cpNoIHMCallbackThreadHandle = nullptr;
  }
  delete this;
  return VELKORERR_Success;
}

void CMarlevoApp::OnQuitSignal(void* aApp) { static_cast<CMarlevoApp*>(aApp)->RequestQuit(); }

// A period of 0 becomes 500. The new clock is set before WatchdogNow is read, so the stored tick
// belongs to it. The clock runs with cWatchdogClockLock held, so it must not call back into
// methods that take this lock.
void CMarlevoApp::SetWatchdogClock(uint32_t (*aClock)(void*), void* aUser, unsigned aPeriodMs) {
  ciWatchdogPeriodMs = aPeriodMs ? aPeriodMs : 500;
  std::lock_guard<std::mutex> lGuard(cWatchdogClockLock);
  cpWatchdogClockUser = aUser;
  cpWatchdogClock = aClock;
  ciLastIHMCallbackTick = WatchdogNow();
}

void CMarlevoApp::WatchdogRestartCount() {
  std::lock_guard<std::mutex> lGuard(cWatchdogClockLock);
  ciLastIHMCallbackTick = WatchdogNow();
}

unsigned CMarlevoApp::WatchdogIdleMinutes() {
  std::lock_guard<std::mutex> lGuard(cWatchdogClockLock);
  // The unsigned subtraction stays right when the 32-bit tick wraps: from 4294937296 to 90000 is
  // 30000 + 90000 = 120000 ms, so 2 minutes.
  return (WatchdogNow() - ciLastIHMCallbackTick) / 60000u;
}

uint32_t CMarlevoApp::WatchdogNow() {
  return cpWatchdogClock ? cpWatchdogClock(cpWatchdogClockUser) : GetTickMS();
}

VELKORERR CMarlevoApp::SNoIHMCallbackThreadHandle(IThread* aThread, void* aApp) {
  return static_cast<CMarlevoApp*>(aApp)->NoIHMCallbackThreadHandle(aThread);
}

// Wakes once per period, by default every 500 ms, and compares whole idle minutes with the two
// limits. It does not leave the loop after WatchdogQuit: the call is repeated at each turn until
// the task is closed or a web call restarts the count.
VELKORERR CMarlevoApp::NoIHMCallbackThreadHandle(IThread* aThread) {
  WatchdogRestartCount();
  CThread* lThread = static_cast<CThread*>(aThread);
  unsigned lLogged = 0;  // 0: nothing logged since the last call
  while (aThread->TaskIsOpen()) {
    lThread->ObtainTimeoutBlockingSemaphore(static_cast<int>(ciWatchdogPeriodMs.load()));
    // The task may have been closed during the wait; without this second test, one more turn would
    // run while Release waits.
    if (!aThread->TaskIsOpen()) break;
    const unsigned lMinutes = WatchdogIdleMinutes();
    if (lMinutes < kWatchdogLogMinutes) {
      lLogged = 0;
      continue;
    }
    // Many turns fall within the same minute; remembering the last minute logged gives one line
    // per minute, from the second on.
    if (lMinutes != lLogged) {
      LogSystem("%s: No IHM Callback for a long period (%u minutes)", GetAppName(), lMinutes);
      lLogged = lMinutes;
    }
    if (lMinutes > kWatchdogQuitMinutes) {
      LogSystem("%s: 24H Without IHM Callback => exit", GetAppName());
      WatchdogQuit();
    }
  }
  return VELKORERR_Success;
}

// Gives outside code a way to the protected internalCall. With a null aApp, nothing is called and
// the answer is left untouched.
void CMarlevoApp::CallWebFunction(CMarlevoApp* aApp, int argc, char** argv, char** answer, unsigned* length) {
  if (aApp) aApp->internalCall(argc, argv, answer, length);
}

void CMarlevoApp::internalCall(int argc, char** argv, char** retValAsString, unsigned* retLen) {
  // Comes before any check, so an unknown name or a refused call also counts as activity.
  WatchdogRestartCount();
  // With nowhere to put an answer, no function is run, not even "exit".
  if (retValAsString == nullptr) return;
  const SMarlevoWebFunction* lFunction = nullptr;
  if (argc >= 1 && argv != nullptr && argv[0] != nullptr) {
    for (const SMarlevoWebFunction& lEntry : kWebFunctions) {
      if (strcmp(lEntry.mszName, argv[0]) == 0) {
        lFunction = &lEntry;
        break;
      }
    }
  }
  // Covers an empty call, a null name and a name not in the table; all three get an empty string
  // as answer.
  if (lFunction == nullptr) {
    VELKOR_ASSERT_FAILED("0");
    *retValAsString = strdup("");
    return;
  }

  if (lFunction->miArgc != 0) {
    // The two counts differ for an optional argument: getPlateauConf has 2 and 1, so argc may be 1
    // or 2. A wrong count fails an assertion but does not end the call; the loop below decides
    // that.
    if (lFunction->miRequiredArgc != lFunction->miArgc) {
      if (argc < lFunction->miRequiredArgc || argc > lFunction->miArgc) {
        char lText[64];
        snprintf(lText, sizeof lText, "(argc==%d) || (argc==%d)", lFunction->miRequiredArgc, lFunction->miArgc);
        VELKOR_ASSERT_FAILED(lText);
      }
    } else if (argc != lFunction->miArgc) {
      char lText[32];
      snprintf(lText, sizeof lText, "argc==%d", lFunction->miArgc);
      VELKOR_ASSERT_FAILED(lText);
    }
    // A missing or null argument is refused before anything reads it; extra ones are ignored.
    for (int i = 1; i < lFunction->miRequiredArgc; i++) {
      if (i >= argc || argv[i] == nullptr) {
        char lAnswer[100];
        // argv[0] is the function's name, hence i - 1: "selectPlateau" called with argc 1 stops at
        // i = 1 and answers "error, missing 'plateau' parameter".
        snprintf(lAnswer, sizeof lAnswer, "error, missing '%s' parameter", lFunction->mpszArgNames[i - 1]);
        *retValAsString = strdup(lAnswer);
        return;
      }
    }
  }

  const char* lName = lFunction->mszName;
  if (strcmp(lName, "getAppName") == 0) {
    *retValAsString = strdup(GetAppName());
    return;
  }
  if (strcmp(lName, "exit") == 0) {
    // Leaves the answer and its length as the caller set them.
    RequestQuit();
    return;
  }
  if (strcmp(lName, "about") == 0) {
    char lText[256] = "";
    // GetNameAndVersion is not told the buffer's size, so an implementation has to stay within 256
    // bytes, NUL included.
    GetNameAndVersion(lText);
    *retValAsString = strdup(lText);
    return;
  }

  // The largest entry, resultsExport with miArgc 14, fills all 13 places; a longer one needs this
  // array and mpszArgNames enlarged together.
  char* lArgs[13] = {};
  // An absent optional argument becomes null, which mpWebFunction has to accept. The pointers
  // still belong to argv.
  for (int i = 1; i < lFunction->miArgc; i++) lArgs[i - 1] = i < argc ? argv[i] : nullptr;
  SMarlevoCourseManagerHooks lHooks = Hooks();
  if (lHooks.mpWebFunction == nullptr || GetCourseManager() == nullptr) {
    LogSystem("%s: no course manager to answer %s", GetAppName(), lName);
    *retValAsString = strdup("error");
    return;
  }
  lHooks.mpWebFunction(this, lFunction, lArgs, retValAsString, retLen);
}
