// The debug console of "--console": on Linux the program's own terminal, when it has one.
#pragma once

class CConsole {
 public:
  // Makes the standard input, output and error streams unbuffered, so that every trace appears at
  // once, and titles the terminal with aTitle when the standard output is one (control characters
  // of the title are left out). True when the standard output is a terminal.
  static bool Open(const char* aTitle);
};
