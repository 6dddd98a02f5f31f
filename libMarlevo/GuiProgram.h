// The life of a GUI program (Recorder, Viewer, Manager): one running instance per program name, the
// application object, the welcome page in the browser, a main thread that sleeps until asked to
// quit, and the release of everything. One program per process.
#pragma once

#include "MVWebServer.h"
#include "MarlevoApp.h"
#include "PlatformTray.h"

struct SGuiProgram {
  // The program name: the single-instance mutex "Local\<name>" and, in lower case, the page's "app".
  const char* mszName;
  // The web server's port (see GuiProgram_GetPort).
  int miPort;
  // Raise the process priority before the start (the Recorder).
  bool mbRaisePriority;
  // Constructs the program's application object.
  CMarlevoApp* (*mpCreateApp)();
};

// The program's entry point: returns the process's exit code (0). A second instance of the same
// program name only opens the welcome page of the running one and ends.
int GuiProgram_Main(const SGuiProgram* aProgram, int argc, char** argv);

// The port the program's web server listens on: the environment variable LAPTIMING_HTTP_PORT when
// set (tests; 0 lets the system pick one), else the program's own.
int GuiProgram_GetPort();
// The port the web server really got, for the welcome page (set by the program once it listens).
void GuiProgram_SetServedPort(int aPort);

// Asks the main loop to end (tray menu's "Quitter", the web function "exit", the watchdog, SIGTERM).
void GuiProgram_RequestQuit();
bool GuiProgram_IsQuitRequested();
// The application object while the program runs, else null.
CMarlevoApp* GuiProgram_GetApp();

// Opens "http://127.0.0.1:<port>/pageWelcome.php?app=<name in lower case>"; the argument is unused.
// Also the tray icon's open callback.
void GuiProgram_OpenBrowserPage(void* aUser);
// The tray icon's quit callback: aUser is the application object.
void GuiProgram_OnTrayQuit(void* aUser);
// Registered with the web server as "internalCall": forwards to the application object.
void GuiProgram_InternalCallTrampoline(int argc, void** argv, char** answer, unsigned* length);

// Every character through tolower, up to the terminating NUL; returns aText.
char* ToLowerInPlace(char* aText);

// A program that serves the race core's web pages and web functions with no decoder (Viewer,
// Manager): the tray icon, "<name>.ini" in the root directory, the course manager on "data/", the web
// server on "www/" and the last session restored; the subclass adds its own settings and functions.
class CWebPagesApp : public CMarlevoApp {
 public:
  bool Initialize(const char* commandLine) override;
  CCourseManagerMain* GetCourseManager() override;
  void RequestQuit() override;
  void GetNameAndVersion(char* out) override;
  void WatchdogQuit() override;
  const char* GetAppName() override;

  CMVWebServer* GetWebServer() { return cpWebServer; }

 protected:
  // aName: the program name, which names its INI file, its tray icon and its log lines.
  explicit CWebPagesApp(const char* aName);
  ~CWebPagesApp() override;
  // Closes the web server, the course manager and the tray icon; once. A subclass with web functions
  // or settings of its own calls it from its destructor, so that it still answers while they close.
  void Shutdown();

  // Once the INI file's path is known, before anything reads it.
  virtual void OnIniFileKnown() {}
  // Before the web server listens.
  virtual void PrepareWebServer(CMVWebServer*) {}

 private:
  const char* cszName;
  HICON ciIcon = nullptr;
  CMVWebServer* cpWebServer = nullptr;
  CCourseManagerMain* cpCourseManager = nullptr;
  bool cibInitialized = false;
};
