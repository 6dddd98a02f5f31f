// Process-wide services of a GUI program: its priority and the signals that ask it to quit.
#pragma once

class CProcessPriority {
 public:
  // Raises every thread of the process (and the threads they start later) to a high priority, as
  // far as the user is allowed to: false when the system refused, and nothing changed then.
  static bool RaiseToHigh();
};

class CQuitSignals {
 public:
  typedef void (*QuitFunction)(void* aUser);

  // From now on SIGINT and SIGTERM call aOnQuit(aUser) on a thread of their own, as the tray menu's
  // "Quitter" does; the same signal again while the program is ending ends it at once. False when
  // the signals could not be taken (nothing is installed then).
  static bool Install(QuitFunction aOnQuit, void* aUser);
  // Gives the signals back to the handlers they had before and ends the thread.
  static void Remove();
};
