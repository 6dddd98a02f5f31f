// Opens a web page, a file or a folder for the user with the desktop's own choice of program, as a
// double click would ("xdg-open", started directly, never through a shell).
#pragma once

#include "VelkorLog.h"

class CShellOpen {
 public:
  // The environment variable that, when set to a file path, makes Open append each target to that
  // file, one a line, instead of starting anything (tests, machines without a desktop).
  static constexpr const char* kRecordVariable = "LAPTIMING_OPEN_RECORD";

  // Starts the opener on aTarget (a URL or an absolute path) and returns without waiting for it.
  // Refused (1): a null or empty target, one that begins with "-" (an opener's option), one with a
  // control character, or no desktop to show it on (neither DISPLAY nor WAYLAND_DISPLAY set).
  static VELKORERR Open(const char* aTarget);

  // Records the targets in aFile instead of opening them, whatever the environment says; null goes
  // back to the environment variable.
  static void SetRecordFile(const char* aFile);
};
