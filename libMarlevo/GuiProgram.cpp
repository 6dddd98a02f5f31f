/*
 * Runs a tray program whose pages are served by a local web server: GuiProgram_Main creates the
 * application, initializes it, opens the browser page and sleeps until quitting is requested. The
 * tray menu, the watchdog and the application all end up setting one flag, which the main loop
 * reads once a second. CWebPagesApp starts the icon, the course manager and the server, and its
 * Shutdown takes them down. The port actually served travels back through a shared variable, so
 * the page opens where the server listens.
 */
#include "GuiProgram.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "PlatformInstance.h"
#include "PlatformOpen.h"
#include "PlatformProcess.h"
#include "TrayIcon.h"

namespace {

// Atomic because the tray and web callbacks may touch these outside the main loop. A served port
// of -1 means that no server has reported one.
std::atomic<bool> gbQuit{false};
std::atomic<CMarlevoApp*> gpApp{nullptr};
const SGuiProgram* gpProgram = nullptr;
std::atomic<int> giServedPort{-1};

}  // namespace

int GuiProgram_GetPort() {
  const char* lEnv = getenv("LAPTIMING_HTTP_PORT");
  if (lEnv && *lEnv) {
    char* lEnd = nullptr;
    long lPort = strtol(lEnv, &lEnd, 10);
    // The whole text must be a number in range: "8080" is taken, while "8080x" or "70000" is
    // logged and the program's own port is used.
    if (*lEnd == 0 && lPort >= 0 && lPort <= 65535) return static_cast<int>(lPort);
    LogSystem("LAPTIMING_HTTP_PORT=%s is not a port: using %d", lEnv, gpProgram ? gpProgram->miPort : 0);
  }
  return gpProgram ? gpProgram->miPort : 0;
}

void GuiProgram_SetServedPort(int aPort) { giServedPort = aPort; }

void GuiProgram_RequestQuit() { gbQuit = true; }
bool GuiProgram_IsQuitRequested() { return gbQuit; }
CMarlevoApp* GuiProgram_GetApp() { return gpApp; }

char* ToLowerInPlace(char* aText) {
  // The cast matters: tolower is undefined for negative values, which a plain char can hold for
  // accented letters. A null text is returned as it is.
  for (char* p = aText; p && *p; p++) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
  return aText;
}

void GuiProgram_OpenBrowserPage(void*) {
  if (gpProgram == nullptr) return;
  char lName[100];
  // A copy, because the lowering below works in place and must not alter the program's name.
  snprintf(lName, sizeof lName, "%s", gpProgram->mszName);
  const int lPort = giServedPort >= 0 ? giServedPort.load() : GuiProgram_GetPort();
  char lUrl[300];
  snprintf(lUrl, sizeof lUrl, "http://127.0.0.1:%d/pageWelcome.php?app=%s", lPort, ToLowerInPlace(lName));
  if (CShellOpen::Open(lUrl) != VELKORERR_Success) LogSystem("Could not open %s", lUrl);
}

// aUser is the application handed to TrayIcon_Start.
void GuiProgram_OnTrayQuit(void* aUser) {
  if (aUser) static_cast<CMarlevoApp*>(aUser)->RequestQuit();
}

void GuiProgram_InternalCallTrampoline(int argc, void** argv, char** answer, unsigned* length) {
  CMarlevoApp::CallWebFunction(gpApp, argc, reinterpret_cast<char**>(argv), answer, length);
}

int GuiProgram_Main(const SGuiProgram* aProgram, int argc, char** argv) {
  gpProgram = aProgram;
  gbQuit = false;
  giServedPort = -1;
  std::string lCommandLine;
  for (int i = 1; i < argc; i++) {
    if (i > 1) lCommandLine += ' ';
    lCommandLine += argv[i];
  }

  char lMutexName[200];
  snprintf(lMutexName, sizeof lMutexName, "Local\\%s", aProgram->mszName);
  bool lAlreadyRunning = false;
  CNamedMutex* lMutex = CNamedMutex::Create(lMutexName, &lAlreadyRunning);

  CMarlevoApp* lApp = aProgram->mpCreateApp();
  gpApp = lApp;
  if (lAlreadyRunning) {
    // A second instance is never initialized and skips the loop: it opens the page on the
    // configured port, then leaves.
    gbQuit = true;
  } else {
    if (aProgram->mbRaisePriority) CProcessPriority::RaiseToHigh();
    lApp->Initialize(lCommandLine.c_str());
  }
  // The second instance too: it so shows the page of the running one.
  GuiProgram_OpenBrowserPage(nullptr);

  while (!gbQuit) usleep(1000 * 1000);

  lApp->Release();
  gpApp = nullptr;
  usleep(2000 * 1000);
  // Closed after the application is released, so a new start during the shutdown still finds this
  // one running.
  if (lMutex) lMutex->Close();
  gpProgram = nullptr;
  return 0;
}

CWebPagesApp::CWebPagesApp(const char* aName) : cszName(aName) { Velkor_Init(); }

CWebPagesApp::~CWebPagesApp() {
  Shutdown();
  Velkor_Destroy();
}

// The flag makes a second call do nothing, which lets the destructor call it again. The server
// closes before the course manager is deleted, because its pages may still be using it.
void CWebPagesApp::Shutdown() {
  if (cibInitialized) {
    cibInitialized = false;
    LogSystem("HTTP Server Shutdown ...");
    cpWebServer->Close();
    delete cpWebServer;
    cpWebServer = nullptr;
    MarlevoApp_DeleteCourseManager(cpCourseManager);
    cpCourseManager = nullptr;
    TrayIcon_Stop();
    usleep(1000 * 1000);
    LogSystem("Fermeture de l'application.");
  }
}

bool CWebPagesApp::Initialize(const char* commandLine) {
  CMarlevoApp::Initialize(commandLine);
  ciIcon = Platform_LoadIcon(101);
  TrayIcon_Start(const_cast<char*>(cszName), ciIcon, this, GuiProgram_OnTrayQuit, GuiProgram_OpenBrowserPage);
  // Must come before the paths below, which are all built from ciszRootDirectory.
  DetectRootDirectory();
  const std::string lIni = std::string(ciszRootDirectory) + cszName + ".ini";
  VELKOR_ASSERT_TEXT(lIni.size() < sizeof ciszIniFile, "strlen(ini) < sizeof ciszIniFile");
  snprintf(ciszIniFile, sizeof ciszIniFile, "%.*s", static_cast<int>(sizeof ciszIniFile - 1), lIni.c_str());
  OnIniFileKnown();

  char lDirectory[300];
  snprintf(lDirectory, sizeof lDirectory, "%sdata/", ciszRootDirectory);
  cpCourseManager = MarlevoApp_CreateCourseManager(this, lDirectory, false);

  LogSystem("HTTP Server is starting ...");
  snprintf(lDirectory, sizeof lDirectory, "%swww/", ciszRootDirectory);
  cpWebServer = new CMVWebServer(GuiProgram_GetPort(), lDirectory, const_cast<char*>(cszName), true);
  PrepareWebServer(cpWebServer);
  // Registered before Open, so that no request can arrive while the function is unknown.
  cpWebServer->RegisterFunction(const_cast<char*>("internalCall"), GuiProgram_InternalCallTrampoline);
  if (cpWebServer->Open() == VELKORERR_Success) GuiProgram_SetServedPort(cpWebServer->GetPort());
  else LogSystem("%s: the web server could not listen on port %d", cszName, GuiProgram_GetPort());

  int lResult = MarlevoApp_RestoreLastSession(cpCourseManager);
  cibInitialized = true;
  // The result tells only whether the last session was restored; a server that could not listen is
  // logged and the program goes on.
  return lResult == 0;
}

CCourseManagerMain* CWebPagesApp::GetCourseManager() { return cpCourseManager; }

void CWebPagesApp::RequestQuit() { GuiProgram_RequestQuit(); }

void CWebPagesApp::GetNameAndVersion(char* out) { sprintf(out, "%s %s", cszName, MARLEVO_VERSION); }

void CWebPagesApp::WatchdogQuit() { RequestQuit(); }

const char* CWebPagesApp::GetAppName() { return cszName; }
