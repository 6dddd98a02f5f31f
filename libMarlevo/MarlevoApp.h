// The application object of every GUI program: log file and optional console, root directory, the
// program's INI file, the race core's web-function dispatcher behind the PHP function "internalCall",
// and a watchdog that asks the program to quit after a day without any call reaching that dispatcher.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "CThread.h"
#include "VelkorLog.h"

class CCourseManagerMain;
class CMarlevoApp;

// The version the programs and the library show.
#define MARLEVO_VERSION "2.07.2503.1471"

// One web function of the race core: its name, the argument count the dispatcher expects (the name
// included; 0 for any) and the names of its arguments, used in the "missing" answer.
struct SMarlevoWebFunction {
  const char* mszName;
  int miArgc;
  // An argument from this position on may be absent or null (getPlateauConf); else miArgc.
  int miRequiredArgc;
  const char* mpszArgNames[13];
};

// The race core's web functions in the order the dispatcher compares names (first match wins).
const SMarlevoWebFunction* MarlevoApp_GetWebFunctions(unsigned* aCount);

// What the application shell needs of the course manager: the course manager's own functions by
// default. Set to null (tests), a program runs without one: no course manager is made, and the web
// functions that would call it answer "error".
struct SMarlevoCourseManagerHooks {
  // The program's course manager on the root's "data/" directory, with or without the replay of the
  // frame files left by a previous run.
  CCourseManagerMain* (*mpCreate)(CMarlevoApp* aApp, const char* aDataDirectory, bool aReplayLostFrames);
  // Restores the last active meeting and race.
  int (*mpRestoreLastSession)(CCourseManagerMain* aManager);
  void (*mpDelete)(CCourseManagerMain* aManager);
  // The web functions of the table other than getAppName, exit and about: aArgs holds
  // aFunction->miArgc - 1 arguments, every required one present and not null; the answer as
  // internalCall gives it.
  void (*mpWebFunction)(CMarlevoApp* aApp, const SMarlevoWebFunction* aFunction, char* const* aArgs,
                        char** aAnswer, unsigned* aLength);
};
void MarlevoApp_SetCourseManagerHooks(const SMarlevoCourseManagerHooks* aHooks);
// Through the hooks; without them: null (logged), 1, nothing.
CCourseManagerMain* MarlevoApp_CreateCourseManager(CMarlevoApp* aApp, const char* aDataDirectory,
                                                   bool aReplayLostFrames);
int MarlevoApp_RestoreLastSession(CCourseManagerMain* aManager);
void MarlevoApp_DeleteCourseManager(CCourseManagerMain* aManager);

class CMarlevoApp {
 protected:
  virtual void internalCall(int argc, char** argv, char** retValAsString, unsigned* retLen);
  CMarlevoApp();
  virtual ~CMarlevoApp();

 public:
  virtual bool Initialize(const char* commandLine);
  virtual VELKORERR Release();
  virtual const char* GetEventName();
  virtual CCourseManagerMain* GetCourseManager() = 0;
  virtual void RequestQuit() = 0;
  virtual void GetNameAndVersion(char* out) = 0;
  virtual void WatchdogQuit() = 0;
  virtual const char* GetAppName() = 0;

  unsigned ReadIniFile(const char* section, const char* key, const char* defaultValue, char* out, unsigned size);
  bool WriteIniFile(const char* section, const char* key, const char* value);

  const char* GetRootDirectory() const { return ciszRootDirectory; }
  const char* GetIniFile() const { return ciszIniFile; }

  // Tests: the watchdog's clock (tick milliseconds, as GetTickMS) and its turn; null and 500 restore
  // them. The watchdog starts counting from the clock's reading at the next turn.
  void SetWatchdogClock(uint32_t (*aClock)(void* aUser), void* aUser, unsigned aPeriodMs = 500);

  // The registered PHP function's way in: calls internalCall of aApp.
  static void CallWebFunction(CMarlevoApp* aApp, int argc, char** argv, char** answer, unsigned* length);

 protected:
  void DetectRootDirectory();
  // Starts the idle count again; whole minutes since the last start.
  void WatchdogRestartCount();
  unsigned WatchdogIdleMinutes();

  CThread* cpNoIHMCallbackThreadHandle;
  char ciszRootDirectory[260];
  char ciszIniFile[260];

 private:
  VELKORERR NoIHMCallbackThreadHandle(IThread* aThread);
  static VELKORERR SNoIHMCallbackThreadHandle(IThread* aThread, void* aApp);
  static void OnQuitSignal(void* aApp);
  void SetRootDirectory(const char* aDirectory);
  // The watchdog's clock now (tick milliseconds, or the test clock); called with cWatchdogClockLock held.
  uint32_t WatchdogNow();

  // The clock, its user and the last call's tick change together under cWatchdogClockLock: a tick of
  // one clock taken against the other reads as weeks without a call.
  std::mutex cWatchdogClockLock;
  uint32_t (*cpWatchdogClock)(void*) = nullptr;
  void* cpWatchdogClockUser = nullptr;
  uint32_t ciLastIHMCallbackTick;
  std::atomic<unsigned> ciWatchdogPeriodMs{500};
  std::atomic<bool> cibWatchdogRestart{false};
  bool cibQuitSignalsInstalled = false;
};
