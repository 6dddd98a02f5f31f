/*
 * Keeps at most one tray backend for the process, with start and stop serialized by one mutex.
 */
#include "TrayIcon.h"

#include <string.h>

#include <mutex>

namespace {

// One icon per process.
std::mutex gTrayMutex;
ITrayBackend* gTray = nullptr;
char gTip[128];

}  // namespace

void TrayIcon_Start(char* aTip, HICON aIcon, void* aUser, void (*aOnQuit)(void*), void (*aOnOpen)(void*)) {
  std::lock_guard<std::mutex> lLock(gTrayMutex);
  if (gTray) {
    gTray->Stop();
    delete gTray;
  }
  // Cut on a character boundary of the UTF-8 text.
  size_t lLength = aTip ? strlen(aTip) : 0;
  if (lLength > sizeof(gTip) - 1) {
    // If byte 127 continues a character, the cut backs up to its lead byte: a three-byte character
    // starting at 126 leaves 126 bytes.
    lLength = sizeof(gTip) - 1;
    while (lLength > 0 && (static_cast<unsigned char>(aTip[lLength]) & 0xC0) == 0x80) lLength--;
  }
  if (lLength) memcpy(gTip, aTip, lLength);
  gTip[lLength] = '\0';
  gTray = Platform_CreateTrayBackend();
  gTray->Start(gTip, aIcon, aUser, aOnQuit, aOnOpen);
}

void TrayIcon_Stop() {
  std::lock_guard<std::mutex> lLock(gTrayMutex);
  if (!gTray) return;
  gTray->Stop();
  delete gTray;
  // Null makes a repeated stop return early and keeps the next start from deleting this backend
  // again.
  gTray = nullptr;
}
