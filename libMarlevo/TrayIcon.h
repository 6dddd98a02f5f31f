// The program's icon in the desktop's notification area, on a thread of its own.
#pragma once

#include "PlatformTray.h"

extern "C" {
// Shows the icon with aTip (at most 127 bytes of it) as its tip and the first item of its menu. A
// double click or the menu's first item calls aOnOpen(aUser); the menu item "Quitter" calls
// aOnQuit(aUser); both run on the icon's thread. Returns at once; without a desktop, or when the
// icon cannot be made, the program goes on without it. A second start replaces the first icon.
void TrayIcon_Start(char* aTip, HICON aIcon, void* aUser, void (*aOnQuit)(void*), void (*aOnOpen)(void*));
// Removes the icon and ends its thread.
void TrayIcon_Stop();
}
