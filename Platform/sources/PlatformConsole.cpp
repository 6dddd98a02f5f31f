#include "PlatformConsole.h"

#include <unistd.h>

#include <cstdio>
#include <string>

bool CConsole::Open(const char* aTitle) {
  setvbuf(stdin, nullptr, _IONBF, 0);
  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);
  if (!isatty(STDOUT_FILENO)) return false;
  // The terminal's title sequence (OSC 0); a control character in the title would end it early.
  std::string lSequence = "\033]0;";
  for (const char* p = aTitle ? aTitle : ""; *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != 0x7f) lSequence += static_cast<char>(c);
  }
  lSequence += "\007";
  fwrite(lSequence.data(), 1, lSequence.size(), stdout);
  return true;
}
