// INI profile files as the programs keep their settings in them: "[Section]" lines, "key=value"
// lines, everything else (comments, blank lines, lines before the first section) kept as it is.
// Section and key names compare without regard to ASCII case; the first match wins; names and
// values are read without their surrounding blanks, and a value wrapped in a pair of matching
// quotes is read without them.
#pragma once

class CProfile {
 public:
  // Copies the value of aKey in aSection of aFile into aOut (at most aSize - 1 characters, always
  // NUL-terminated) and returns the number of characters copied. A missing file, section or key
  // copies aDefault instead (null reads as ""), without its trailing blanks.
  static unsigned GetString(const char* aSection, const char* aKey, const char* aDefault, char* aOut,
                            unsigned aSize, const char* aFile);

  // Sets aKey of aSection to aValue, creating the file, the section and the key as needed; a null
  // aValue deletes the key, a null aKey the whole section. The file is replaced at once (a reader
  // sees the old content or the new one, never a mix, even after a crash). False, with the file
  // untouched, for a name or value that the file could not hold (a line break, a "=" in a key, a
  // "]" in a section name) or when the file cannot be written.
  static bool WriteString(const char* aSection, const char* aKey, const char* aValue, const char* aFile);
};
