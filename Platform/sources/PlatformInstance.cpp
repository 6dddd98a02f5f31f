#include "PlatformInstance.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "VelkorLog.h"

namespace {

// A directory that only this user can change (no symbolic link, owned, no group or other write).
bool IsPrivateDirectory(const char* aPath) {
  struct stat lStat;
  return lstat(aPath, &lStat) == 0 && S_ISDIR(lStat.st_mode) && lStat.st_uid == geteuid() &&
         (lStat.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

bool CNamedMutex::GetRuntimeDirectory(char* aOut, unsigned aSize) {
  std::string lDir;
  const char* lRuntime = getenv("XDG_RUNTIME_DIR");
  if (lRuntime && lRuntime[0] == '/' && IsPrivateDirectory(lRuntime)) {
    lDir = lRuntime;
  } else {
    lDir = "/tmp/laptiming-" + std::to_string(geteuid());
    if (mkdir(lDir.c_str(), 0700) != 0 && errno != EEXIST) lDir.clear();
    if (!lDir.empty() && !IsPrivateDirectory(lDir.c_str())) {
      LogSystem("The runtime directory %s is not private to this user", lDir.c_str());
      lDir.clear();
    }
  }
  if (lDir.empty() || lDir.size() + 1 > aSize) {
    if (aSize) aOut[0] = '\0';
    return false;
  }
  memcpy(aOut, lDir.c_str(), lDir.size() + 1);
  return true;
}

CNamedMutex* CNamedMutex::Create(const char* aName, bool* aAlreadyExists) {
  if (aAlreadyExists) *aAlreadyExists = false;
  char lDir[4096];
  if (!aName || !*aName || !GetRuntimeDirectory(lDir, sizeof(lDir))) return nullptr;
  // The name becomes one file name: "Local\Manager" gives "Local_Manager.lock".
  std::string lFile;
  for (const char* p = aName; *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    lFile += (isalnum(c) || c == '.' || c == '-' || c == '_') && !(p == aName && c == '.') ? static_cast<char>(c) : '_';
  }
  std::string lPath = std::string(lDir) + "/" + lFile + ".lock";
  // Close-on-exec: a page or browser started by the program must not inherit the lock.
  int lFd = open(lPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lFd < 0) {
    LogSystem("Cannot open the lock file %s (%s)", lPath.c_str(), strerror(errno));
    return nullptr;
  }
  int lResult;
  do {
    lResult = flock(lFd, LOCK_EX | LOCK_NB);
  } while (lResult != 0 && errno == EINTR);
  if (lResult != 0) {
    if (errno != EWOULDBLOCK) {
      LogSystem("Cannot lock %s (%s)", lPath.c_str(), strerror(errno));
      close(lFd);
      return nullptr;
    }
    if (aAlreadyExists) *aAlreadyExists = true;
  }
  return new CNamedMutex(lFd);
}

void CNamedMutex::Close() {
  close(ciFd);  // releases the lock when this descriptor holds it
  delete this;
}
