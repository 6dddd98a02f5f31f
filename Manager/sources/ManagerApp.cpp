#include "ManagerApp.h"

#include <stdio.h>
#include <unistd.h>

#include <string>

#include "TrayIcon.h"

const SGuiProgram CManagerApp::kProgram = {"Manager", 5134, false, CManagerApp::Create};

CMarlevoApp* CManagerApp::Create() { return new CManagerApp(); }

CManagerApp::CManagerApp() { Velkor_Init(); }

CManagerApp::~CManagerApp() {
  if (cibInitialized) {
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
  Velkor_Destroy();
}

bool CManagerApp::Initialize(const char* commandLine) {
  CMarlevoApp::Initialize(commandLine);
  ciIcon = Platform_LoadIcon(101);
  TrayIcon_Start(const_cast<char*>("Manager"), ciIcon, this, GuiProgram_OnTrayQuit, GuiProgram_OpenBrowserPage);
  DetectRootDirectory();
  const std::string lIni = std::string(ciszRootDirectory) + "Manager.ini";
  VELKOR_ASSERT_TEXT(lIni.size() < sizeof ciszIniFile, "strlen(ini) < sizeof ciszIniFile");
  snprintf(ciszIniFile, sizeof ciszIniFile, "%.*s", static_cast<int>(sizeof ciszIniFile - 1), lIni.c_str());

  char lDirectory[300];
  snprintf(lDirectory, sizeof lDirectory, "%sdata/", ciszRootDirectory);
  cpCourseManager = MarlevoApp_CreateCourseManager(this, lDirectory, false);

  LogSystem("HTTP Server is starting ...");
  snprintf(lDirectory, sizeof lDirectory, "%swww/", ciszRootDirectory);
  cpWebServer = new CMVWebServer(GuiProgram_GetPort(), lDirectory, const_cast<char*>("Manager"), true);
  cpWebServer->RegisterFunction(const_cast<char*>("internalCall"), GuiProgram_InternalCallTrampoline);
  if (cpWebServer->Open() == VELKORERR_Success) GuiProgram_SetServedPort(cpWebServer->GetPort());
  else LogSystem("Manager: the web server could not listen on port %d", GuiProgram_GetPort());

  int lResult = MarlevoApp_RestoreLastSession(cpCourseManager);
  cibInitialized = true;
  return lResult == 0;
}

CCourseManagerMain* CManagerApp::GetCourseManager() { return cpCourseManager; }

void CManagerApp::RequestQuit() { GuiProgram_RequestQuit(); }

void CManagerApp::GetNameAndVersion(char* out) { sprintf(out, "%s %s", "Manager", MARLEVO_VERSION); }

void CManagerApp::WatchdogQuit() { RequestQuit(); }

const char* CManagerApp::GetAppName() { return "Manager"; }
