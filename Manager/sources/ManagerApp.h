// The Manager: the race core's web pages and web functions on port 5134, with no decoder and no web
// function of its own.
#pragma once

#include "GuiProgram.h"
#include "MVWebServer.h"
#include "PlatformTray.h"

class CManagerApp : public CMarlevoApp {
 public:
  static const SGuiProgram kProgram;
  static CMarlevoApp* Create();

  bool Initialize(const char* commandLine) override;
  CCourseManagerMain* GetCourseManager() override;
  void RequestQuit() override;
  void GetNameAndVersion(char* out) override;
  void WatchdogQuit() override;
  const char* GetAppName() override;

  CMVWebServer* GetWebServer() { return cpWebServer; }

 protected:
  CManagerApp();
  ~CManagerApp() override;

 private:
  HICON ciIcon = nullptr;
  CMVWebServer* cpWebServer = nullptr;
  CCourseManagerMain* cpCourseManager = nullptr;
  bool cibInitialized = false;
};
