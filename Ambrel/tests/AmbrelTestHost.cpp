// A host program for the web server, as the programs run it: serves a document root until SIGTERM,
// then closes the server the way the programs do (Close, wait while its thread runs, Release).
// Arguments: document root, file to write the port into, a page's time limit in seconds.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "CHTTPServer.h"

namespace {

int gPipe[2];

void OnTerm(int) {
  char lByte = 1;
  if (write(gPipe[1], &lByte, 1) < 0) {
    // Nothing can be done in a signal handler.
  }
}

void WebFunction(int, void** argv, char** answer, unsigned*) {
  if (argv[0] && strcmp(static_cast<char*>(argv[0]), "sleep") == 0) sleep(3600);  // stuck for good
  *answer = strdup("ok");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || pipe(gPipe) != 0) return 2;
  struct sigaction lAction;
  memset(&lAction, 0, sizeof(lAction));
  lAction.sa_handler = OnTerm;
  sigaction(SIGTERM, &lAction, nullptr);  // before PHP starts, as the programs do

  CPHPSAPI::GetPHPSAPI(true)->RegisterPHPFunction("internalCall", WebFunction);
  auto* lServer = new CHTTPServer("tcp://0.0.0.0:0?netinterface=127.0.0.1");
  HTTPServerLimits lLimits;
  lLimits.mExecutionSeconds = static_cast<unsigned>(atoi(argv[3]));
  lServer->SetLimits(lLimits);
  lServer->SetDocumentRoot(argv[1]);
  if (lServer->Open() != VELKORERR_Success) return 3;
  lServer->LoadDefaultPHPHandler();
  lServer->AddDirectoryIndex("index.php");
  FILE* lPortFile = fopen(argv[2], "w");
  if (!lPortFile) return 4;
  fprintf(lPortFile, "%d\n", lServer->GetPort());
  fclose(lPortFile);

  char lByte;
  while (read(gPipe[0], &lByte, 1) != 1) {
  }
  lServer->Close();
  while (lServer->TaskIsRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  lServer->Release();
  return 0;
}
