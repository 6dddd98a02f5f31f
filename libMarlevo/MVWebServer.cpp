#include "MVWebServer.h"

#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "CFileSystem.h"
#include "CHTTPServer.h"
#include "CPHPSAPI.h"

namespace {

// Copies aText into a 260-byte field; false (field emptied) when it does not fit.
bool SetPath(char (&aField)[260], const std::string& aText) {
  if (aText.size() >= sizeof(aField)) {
    aField[0] = '\0';
    return false;
  }
  memcpy(aField, aText.c_str(), aText.size() + 1);
  return true;
}

// Removes the copy at aDir ("/"-terminated): a link or a file put in its place goes as itself,
// so that nothing is ever deleted through a link.
void RemoveCopy(const char* aDir) {
  std::string lPath = aDir;
  while (lPath.size() > 1 && lPath.back() == '/') lPath.pop_back();
  struct stat lStat;
  if (lstat(lPath.c_str(), &lStat) != 0) return;
  if (S_ISDIR(lStat.st_mode))
    CFileSystem::DirDelete(aDir);
  else
    unlink(lPath.c_str());
}

}  // namespace

CMVWebServer::CMVWebServer(int aPort, char* aWebRoot, char* aAppName, bool aDuplicate) {
  char lURI[100];
  snprintf(lURI, sizeof(lURI), "tcp://0.0.0.0:%d?netinterface=127.0.0.1", aPort);
  cpHTTPServer = new CHTTPServer(lURI);
  cpHTTPServer->RegisterMIME("text/csv", "csv", false);

  // The served directory must not depend on where the current directory is later on.
  std::string lRoot = aWebRoot ? aWebRoot : "";
  if (lRoot.empty() || lRoot[0] != '/') {
    char lCwd[PATH_MAX + 2];
    if (CFileSystem::DirGetCwd(lCwd, sizeof(lCwd)) == VELKORERR_Success) lRoot = lCwd + lRoot;
  }
  if (lRoot.empty() || lRoot.back() != '/') lRoot += '/';
  if (!SetPath(ciszSourceWebRoot, lRoot)) {
    LogSystem("Web root path too long: %s", lRoot.c_str());
    VELKOR_ASSERT_FAILED("strlen(ciszSourceWebRoot) < sizeof(ciszSourceWebRoot)");
  }
  strcpy(ciszWebRoot, ciszSourceWebRoot);

  if (aDuplicate && ciszSourceWebRoot[0]) {
    std::string lCopy = ciszSourceWebRoot;
    lCopy.pop_back();
    size_t lSlash = lCopy.rfind('/');
    VELKOR_ASSERT_TEXT(lSlash != std::string::npos, "p");
    lCopy += std::string("_") + (aAppName ? aAppName : "") + "/";
    if (!SetPath(ciszWebRoot, lCopy)) {
      LogSystem("Web root copy path too long: %s", lCopy.c_str());
      VELKOR_ASSERT_FAILED("strlen(ciszWebRoot) < sizeof(ciszWebRoot)");
    } else {
      LogSystem("Initiating WWWROOT Duplication from %s to %s", ciszSourceWebRoot, ciszWebRoot);
      // A copy left by a program that did not end normally is made again from nothing.
      RemoveCopy(ciszWebRoot);
      CFileSystem::DirCreate(ciszWebRoot);
      ReccursiveCopy(ciszSourceWebRoot, ciszWebRoot);
    }
  } else {
    LogSystem("DEBUG: WWWROOT is working in original directory %s", ciszWebRoot);
  }
  cpHTTPServer->SetDocumentRoot(ciszWebRoot);
}

CMVWebServer::~CMVWebServer() {
  if (ciszWebRoot[0] && strcmp(ciszWebRoot, ciszSourceWebRoot) != 0) RemoveCopy(ciszWebRoot);
  cpHTTPServer->Release();
  cpHTTPServer = nullptr;
}

VELKORERR CMVWebServer::RegisterFunction(char* aName, void (*aFunction)(int, void**, char**, unsigned*)) {
  CPHPSAPI* lSapi = CPHPSAPI::GetPHPSAPI(true);
  if (!lSapi) return VELKORERR_Failure;
  return lSapi->RegisterPHPFunction(aName, aFunction);
}

VELKORERR CMVWebServer::Open() {
  VELKORERR lResult = cpHTTPServer->Open();
  cpHTTPServer->LoadDefaultPHPHandler();
  cpHTTPServer->AddDirectoryIndex("index.php");
  return lResult;
}

VELKORERR CMVWebServer::Close() {
  VELKORERR lResult = cpHTTPServer->Close();
  while (cpHTTPServer->TaskIsRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return lResult;
}

void CMVWebServer::DuplicateSpecificSubDirectory(char* aDir) {
  if (!(aDir && strlen(aDir) && (aDir[strlen(aDir) - 1] == '/'))) {
    VELKOR_ASSERT_FAILED("apDir && strlen(apDir) && (apDir[strlen(apDir)-1]=='/')");
    return;
  }
  // Served from the web root itself, the "copy" would be each file copied onto itself: emptied.
  if (strcmp(ciszWebRoot, ciszSourceWebRoot) == 0) return;
  std::string lSource = std::string(ciszSourceWebRoot) + aDir;
  std::string lDestination = std::string(ciszWebRoot) + aDir;
  CFileSystem::DirCreate(lDestination.c_str());
  ReccursiveCopy(&lSource[0], &lDestination[0]);
}

int CMVWebServer::GetPort() const { return cpHTTPServer->GetPort(); }

void CMVWebServer::ReccursiveCopy(char* aSource, char* aDestination) {
  void* lDir = nullptr;
  if (CFileSystem::DirOpen(aSource, &lDir) != VELKORERR_Success) {
    LogSystem("Cannot open dir %s for enumeration", aSource);
    VELKOR_ASSERT_FAILED("0");
    return;
  }
  char lName[260];
  while (CFileSystem::DirEnum(lDir, lName, sizeof(lName)) == VELKORERR_Success) {
    if (lName[0] == '.' && strcmp(lName, ".publishing") != 0) continue;
    std::string lFrom = std::string(aSource) + lName;
    std::string lTo = std::string(aDestination) + lName;
    // The entry itself, not what a link points at: a link is copied as a link and never entered,
    // so a link to a parent directory cannot make the copy endless.
    struct stat lStat;
    if (lstat(lFrom.c_str(), &lStat) != 0) {
      LogSystem("Fail to copy file from %s to %s", lFrom.c_str(), lTo.c_str());
      VELKOR_ASSERT_FAILED("0");
    } else if (S_ISLNK(lStat.st_mode)) {
      std::string lTarget(static_cast<size_t>(lStat.st_size > 0 ? lStat.st_size : PATH_MAX) + 1, '\0');
      ssize_t lLength = readlink(lFrom.c_str(), &lTarget[0], lTarget.size());
      if (lLength < 0 || static_cast<size_t>(lLength) >= lTarget.size() ||
          symlink(lTarget.substr(0, static_cast<size_t>(lLength)).c_str(), lTo.c_str()) != 0) {
        LogSystem("Fail to copy link from %s to %s", lFrom.c_str(), lTo.c_str());
        VELKOR_ASSERT_FAILED("0");
      }
    } else if (S_ISDIR(lStat.st_mode)) {
      lFrom += '/';
      lTo += '/';
      CFileSystem::DirCreate(lTo.c_str());
      ReccursiveCopy(&lFrom[0], &lTo[0]);
    } else if (S_ISREG(lStat.st_mode)) {
      if (CFileSystem::FileCopy(lFrom.c_str(), lTo.c_str()) != VELKORERR_Success) {
        LogSystem("Fail to copy file from %s to %s", lFrom.c_str(), lTo.c_str());
        VELKOR_ASSERT_FAILED("0");
      }
    } else {
      // A pipe, a socket or a device: reading it could block the program's start for good.
      LogSystem("Not copying %s: neither a file, a directory nor a link", lFrom.c_str());
    }
  }
  VELKORERR lResult = CFileSystem::DirClose(&lDir);
  VELKOR_ASSERT_TEXT(lResult == VELKORERR_Success, "res == VELKORERR_Success");
}
