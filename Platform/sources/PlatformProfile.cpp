#include "PlatformProfile.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "VelkorLog.h"

namespace {

// Web threads and the main thread write the same file: one read-modify-write at a time.
std::mutex gWriteMutex;

const char kBlanks[] = " \t";

std::string Trim(const std::string& aText) {
  size_t lStart = aText.find_first_not_of(kBlanks);
  if (lStart == std::string::npos) return std::string();
  size_t lEnd = aText.find_last_not_of(kBlanks);
  return aText.substr(lStart, lEnd - lStart + 1);
}

bool SameName(const std::string& aA, const char* aB) { return strcasecmp(aA.c_str(), aB) == 0; }

struct Line {
  std::string mText;  // without its line end
  std::string mEnd;   // "\n", "\r\n" or "" for a last line without one
};

enum class Kind { Other, Section, Key };

// What a line is, with the section's or the key's name.
Kind Classify(const std::string& aText, std::string* aName) {
  std::string lText = Trim(aText);
  if (lText.empty() || lText[0] == ';' || lText[0] == '#') return Kind::Other;
  if (lText[0] == '[') {
    size_t lClose = lText.find(']');
    if (lClose == std::string::npos) return Kind::Other;
    *aName = Trim(lText.substr(1, lClose - 1));
    return Kind::Section;
  }
  size_t lEqual = lText.find('=');
  if (lEqual == std::string::npos) return Kind::Other;
  *aName = Trim(lText.substr(0, lEqual));
  return Kind::Key;
}

struct Profile {
  std::string mBom;  // a UTF-8 byte-order mark kept in front of the first line
  std::vector<Line> mLines;

  void Parse(const std::string& aContent) {
    size_t lPos = 0;
    if (aContent.compare(0, 3, "\xEF\xBB\xBF") == 0) {
      mBom = aContent.substr(0, 3);
      lPos = 3;
    }
    while (lPos < aContent.size()) {
      size_t lEnd = aContent.find('\n', lPos);
      Line lLine;
      if (lEnd == std::string::npos) {
        lLine.mText = aContent.substr(lPos);
        lPos = aContent.size();
      } else {
        lLine.mText = aContent.substr(lPos, lEnd - lPos);
        lLine.mEnd = "\n";
        lPos = lEnd + 1;
      }
      if (!lLine.mText.empty() && lLine.mText.back() == '\r') {
        lLine.mText.pop_back();
        lLine.mEnd = lLine.mEnd.empty() ? "\r" : "\r\n";
      }
      mLines.push_back(lLine);
    }
  }

  std::string Serialise() const {
    std::string lOut = mBom;
    for (const Line& lLine : mLines) lOut += lLine.mText + lLine.mEnd;
    return lOut;
  }

  // The line end the file already uses, else "\n".
  std::string LineEnd() const {
    for (const Line& lLine : mLines)
      if (lLine.mEnd == "\r\n" || lLine.mEnd == "\n") return lLine.mEnd;
    return "\n";
  }

  // Index of the first header of the section, or -1.
  long FindSection(const char* aSection) const {
    std::string lName;
    for (size_t i = 0; i < mLines.size(); i++)
      if (Classify(mLines[i].mText, &lName) == Kind::Section && SameName(lName, aSection)) return static_cast<long>(i);
    return -1;
  }

  // One past the last line of the section that starts at aHeader.
  size_t SectionEnd(size_t aHeader) const {
    std::string lName;
    size_t i = aHeader + 1;
    while (i < mLines.size() && Classify(mLines[i].mText, &lName) != Kind::Section) i++;
    return i;
  }

  long FindKey(size_t aHeader, const char* aKey) const {
    std::string lName;
    for (size_t i = aHeader + 1, lEnd = SectionEnd(aHeader); i < lEnd; i++)
      if (Classify(mLines[i].mText, &lName) == Kind::Key && SameName(lName, aKey)) return static_cast<long>(i);
    return -1;
  }

  // A line that another one will follow needs a real line end: a last line without one, or ending
  // in a lone CR (which readers do not take for a line break), would run into the new line.
  void EndLine(size_t aIndex) {
    Line& lLine = mLines[aIndex];
    if (lLine.mEnd != "\n" && lLine.mEnd != "\r\n") lLine.mEnd = LineEnd();
  }
  void EndLastLine() {
    if (!mLines.empty()) EndLine(mLines.size() - 1);
  }
};

// 0 with the content, ENOENT for a missing file, another errno on failure.
int ReadWhole(const char* aPath, std::string* aContent) {
  aContent->clear();
  int lFd = open(aPath, O_RDONLY | O_CLOEXEC);
  if (lFd < 0) return errno;
  char lChunk[8192];
  for (;;) {
    ssize_t lGot = read(lFd, lChunk, sizeof(lChunk));
    if (lGot < 0 && errno == EINTR) continue;
    if (lGot < 0) {
      int lError = errno;
      close(lFd);
      return lError;
    }
    if (lGot == 0) break;
    aContent->append(lChunk, static_cast<size_t>(lGot));
  }
  close(lFd);
  return 0;
}

// The process's file-creation mask, read without changing it (umask() would race other threads).
mode_t CurrentUmask() {
  mode_t lMask = 022;
  if (FILE* lStatus = fopen("/proc/self/status", "re")) {
    char lLine[256];
    while (fgets(lLine, sizeof(lLine), lStatus)) {
      unsigned lValue = 0;
      if (sscanf(lLine, "Umask: %o", &lValue) == 1) {
        lMask = static_cast<mode_t>(lValue);
        break;
      }
    }
    fclose(lStatus);
  }
  return lMask;
}

bool WriteAll(int aFd, const std::string& aData) {
  size_t lDone = 0;
  while (lDone < aData.size()) {
    ssize_t lPut = write(aFd, aData.data() + lDone, aData.size() - lDone);
    if (lPut < 0 && errno == EINTR) continue;
    if (lPut <= 0) return false;
    lDone += static_cast<size_t>(lPut);
  }
  return true;
}

// Writes a sibling temporary file and renames it over the target.
bool ReplaceFile(const std::string& aPath, const std::string& aContent) {
  std::string lTemp = aPath + ".XXXXXX";
  int lFd = mkostemp(&lTemp[0], O_CLOEXEC);
  if (lFd < 0) return false;
  struct stat lOld;
  mode_t lMode = stat(aPath.c_str(), &lOld) == 0 ? (lOld.st_mode & 07777) : (0666 & ~CurrentUmask());
  bool lOk = WriteAll(lFd, aContent) && fchmod(lFd, lMode) == 0 && fsync(lFd) == 0;
  if (close(lFd) != 0) lOk = false;
  if (lOk && rename(lTemp.c_str(), aPath.c_str()) != 0) lOk = false;
  if (!lOk) {
    unlink(lTemp.c_str());
    return false;
  }
  size_t lSlash = aPath.rfind('/');
  std::string lDir = lSlash == std::string::npos ? "." : (lSlash == 0 ? "/" : aPath.substr(0, lSlash));
  int lDirFd = open(lDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lDirFd >= 0) {
    fsync(lDirFd);
    close(lDirFd);
  }
  return true;
}

bool HasLineBreak(const char* aText) { return aText && strpbrk(aText, "\r\n"); }

}  // namespace

unsigned CProfile::GetString(const char* aSection, const char* aKey, const char* aDefault, char* aOut, unsigned aSize,
                             const char* aFile) {
  if (!aOut || aSize == 0) return 0;
  std::string lValue = aDefault ? aDefault : "";
  size_t lLast = lValue.find_last_not_of(kBlanks);
  lValue.resize(lLast == std::string::npos ? 0 : lLast + 1);

  std::string lContent;
  if (aSection && aKey && aFile && ReadWhole(aFile, &lContent) == 0) {
    Profile lProfile;
    lProfile.Parse(lContent);
    long lHeader = lProfile.FindSection(aSection);
    long lKey = lHeader < 0 ? -1 : lProfile.FindKey(static_cast<size_t>(lHeader), aKey);
    if (lKey >= 0) {
      const std::string& lText = lProfile.mLines[static_cast<size_t>(lKey)].mText;
      lValue = Trim(lText.substr(lText.find('=') + 1));
      if (lValue.size() >= 2 && (lValue[0] == '"' || lValue[0] == '\'') && lValue.back() == lValue[0])
        lValue = lValue.substr(1, lValue.size() - 2);
    }
  }
  size_t lCount = lValue.size() < aSize - 1 ? lValue.size() : aSize - 1;
  memcpy(aOut, lValue.data(), lCount);
  aOut[lCount] = '\0';
  return static_cast<unsigned>(lCount);
}

bool CProfile::WriteString(const char* aSection, const char* aKey, const char* aValue, const char* aFile) {
  if (!aFile || !*aFile || !aSection || !*aSection) return false;
  // Names and values that would read back as something else, or break the file's lines.
  if (HasLineBreak(aSection) || strchr(aSection, ']') || HasLineBreak(aValue)) return false;
  if (aKey) {
    std::string lKey = Trim(aKey);
    if (lKey.empty() || HasLineBreak(aKey) || strchr(aKey, '=') || lKey[0] == '[' || lKey[0] == ';' ||
        lKey[0] == '#')
      return false;
  }

  // Through a symbolic link, the file it names is rewritten, not the link replaced.
  std::string lPath = aFile;
  char lResolved[PATH_MAX];
  struct stat lLink;
  if (lstat(aFile, &lLink) == 0 && S_ISLNK(lLink.st_mode) && realpath(aFile, lResolved)) lPath = lResolved;

  std::lock_guard<std::mutex> lLock(gWriteMutex);
  std::string lContent;
  int lRead = ReadWhole(lPath.c_str(), &lContent);
  if (lRead != 0 && lRead != ENOENT) return false;
  Profile lProfile;
  lProfile.Parse(lContent);

  long lHeader = lProfile.FindSection(aSection);
  if (!aKey) {  // the whole section goes
    if (lHeader < 0) return true;
    size_t lEnd = lProfile.SectionEnd(static_cast<size_t>(lHeader));
    lProfile.mLines.erase(lProfile.mLines.begin() + lHeader, lProfile.mLines.begin() + static_cast<long>(lEnd));
  } else if (!aValue) {  // only the key goes
    long lKey = lHeader < 0 ? -1 : lProfile.FindKey(static_cast<size_t>(lHeader), aKey);
    if (lKey < 0) return true;
    lProfile.mLines.erase(lProfile.mLines.begin() + lKey);
  } else {
    std::string lLine = std::string(aKey) + "=" + aValue;
    std::string lEnd = lProfile.LineEnd();
    if (lHeader < 0) {
      lProfile.EndLastLine();
      lProfile.mLines.push_back({"[" + std::string(aSection) + "]", lEnd});
      lProfile.mLines.push_back({lLine, lEnd});
    } else {
      long lKey = lProfile.FindKey(static_cast<size_t>(lHeader), aKey);
      if (lKey >= 0) {
        Line& lOld = lProfile.mLines[static_cast<size_t>(lKey)];
        if (lOld.mText == lLine) return true;
        lOld.mText = lLine;
      } else {
        // After the section's last non-blank line, so that a blank line before the next one stays.
        size_t lAt = lProfile.SectionEnd(static_cast<size_t>(lHeader));
        while (lAt > static_cast<size_t>(lHeader) + 1 && Trim(lProfile.mLines[lAt - 1].mText).empty()) lAt--;
        lProfile.EndLine(lAt - 1);
        lProfile.mLines.insert(lProfile.mLines.begin() + static_cast<long>(lAt), Line{lLine, lEnd});
      }
    }
  }
  if (!ReplaceFile(lPath, lProfile.Serialise())) {
    LogSystem("Cannot write the settings file %s (%s)", lPath.c_str(), strerror(errno));
    return false;
  }
  return true;
}
