// The notification-area icon of a GUI program, behind one interface with a backend per kind of
// machine: the desktop's status-icon area (GTK 3, X11), or nothing on a machine without a desktop.
#pragma once

// A program icon: straight (not premultiplied) RGBA pixels, row after row, top row first.
struct PlatformIconImage {
  int miWidth;
  int miHeight;
  const unsigned char* mpRGBA;
};
typedef const PlatformIconImage* HICON;

// The program's icon by its resource number; every number gives the one built-in icon of the
// system (a chequered flag), which lives as long as the process.
HICON Platform_LoadIcon(unsigned aResourceId);

class ITrayBackend {
 public:
  typedef void (*Callback)(void* aUser);

  virtual ~ITrayBackend() {}
  // Shows the icon, aTip as its tip, on a thread of the backend's own, and returns at once: the icon
  // appears when the thread has made it. A double click of the left button, and the menu's first
  // item (aTip), call aOnOpen; the right button shows the menu: aTip, a separator and "Quitter",
  // which calls aOnQuit. Callbacks run on the backend's thread with aUser. A null aIcon shows the
  // built-in icon. Only one icon is shown at a time in a process.
  virtual void Start(const char* aTip, HICON aIcon, void* aUser, Callback aOnQuit, Callback aOnOpen) = 0;
  // Removes the icon and ends the thread (at once when called from a callback).
  virtual void Stop() = 0;
  // "none" or "gtk".
  virtual const char* GetName() = 0;
};

// The backend for this machine: the desktop's when a display is named (DISPLAY), else one that
// shows nothing. The caller deletes it after Stop.
ITrayBackend* Platform_CreateTrayBackend();
