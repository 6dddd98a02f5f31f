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

namespace {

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
  for (char* p = aText; p && *p; p++) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
  return aText;
}

void GuiProgram_OpenBrowserPage(void*) {
  if (gpProgram == nullptr) return;
  char lName[100];
  snprintf(lName, sizeof lName, "%s", gpProgram->mszName);
  const int lPort = giServedPort >= 0 ? giServedPort.load() : GuiProgram_GetPort();
  char lUrl[300];
  snprintf(lUrl, sizeof lUrl, "http://127.0.0.1:%d/pageWelcome.php?app=%s", lPort, ToLowerInPlace(lName));
  if (CShellOpen::Open(lUrl) != VELKORERR_Success) LogSystem("Could not open %s", lUrl);
}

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
  if (lMutex) lMutex->Close();
  gpProgram = nullptr;
  return 0;
}
