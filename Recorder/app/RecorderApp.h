// The Recorder: the race core's web pages on port 5132, one decoder manager per configured decoder,
// the course manager that records their passings, and the web functions that drive the decoders.
#pragma once

#include <atomic>
#include <mutex>

#include "CDecoderManagement.h"
#include "GuiProgram.h"
#include "MVWebServer.h"
#include "PlatformTray.h"
#include "RecorderHost.h"

// Makes the Recorder's course manager: one object that the race core sees as its course manager
// (aMain, may stay null) and the decoders as theirs. Filled in by the course manager's code; until
// then the Recorder runs without one and the functions that need a race answer their "no race" texts.
struct SRecorderCourseManagerFactory {
  IRecorderCourseManager* (*mpCreate)(CMarlevoApp* aApp, const char* aDataDirectory, CCourseManagerMain** aMain);
  // Restores the last active meeting and race: 0 when done.
  int (*mpRestoreLastSession)(IRecorderCourseManager* aManager, CCourseManagerMain* aMain);
  void (*mpDelete)(IRecorderCourseManager* aManager, CCourseManagerMain* aMain);
};
void RecorderApp_SetCourseManagerFactory(const SRecorderCourseManagerFactory* aFactory);

// One of the Recorder's own web functions with the argument count it expects (the name included).
struct SRecorderWebFunction {
  const char* mszName;
  int miArgc;
};
// The Recorder's own web functions, in the order its dispatcher compares names.
const SRecorderWebFunction* RecorderApp_GetWebFunctions(unsigned* aCount);

class CRecorderApp : public CMarlevoApp, public IRecorderHost {
 public:
  static const SGuiProgram kProgram;
  static CMarlevoApp* Create();

  bool Initialize(const char* commandLine) override;
  CCourseManagerMain* GetCourseManager() override;
  void RequestQuit() override;
  void GetNameAndVersion(char* out) override;
  // A day without a page is no reason to stop while a decoder is recording.
  void WatchdogQuit() override;
  const char* GetAppName() override;

  // IRecorderHost
  unsigned ReadIniFile(const char* aSection, const char* aKey, const char* aDefault, char* aOut,
                       unsigned aSize) override;
  bool WriteIniFile(const char* aSection, const char* aKey, const char* aValue) override;
  IRecorderCourseManager* GetRecorderCourseManager() override;

  // The n-th decoder manager (from 0), null when there are fewer; the reference keeps it alive.
  std::shared_ptr<CDecoderManagement> GetDecoderInstance(unsigned aIndex);
  unsigned GetDecoderCount();
  CMVWebServer* GetWebServer() { return cpWebServer; }

  // The web functions, as the PHP function "internalCall" calls them.
  void internalCall(int argc, char** argv, char** retValAsString, unsigned* retLen) override;

 protected:
  CRecorderApp();
  ~CRecorderApp() override;

 private:
  // True when the name is one of the Recorder's own web functions (then answered).
  bool RecorderCall(int argc, char** argv, char** aAnswer);
  void LaunchReadMMC(CDecoderManagement* aDecoder, const char* aWhich, char** aAnswer);

  HICON ciIcon = nullptr;
  CMVWebServer* cpWebServer = nullptr;
  CCourseManagerMain* cpCourseManager = nullptr;
  std::atomic<IRecorderCourseManager*> cpRecorderCourseManager{nullptr};
  CDecoderInstances ciDecoders;
  // Adding and removing managers, with the INI's count, one at a time.
  std::mutex ciDecoderListMutex;
  bool cibInitialized = false;
};
