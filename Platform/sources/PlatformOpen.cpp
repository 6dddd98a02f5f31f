#include "PlatformOpen.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>

extern char** environ;

namespace {

std::mutex gRecordMutex;
std::string gRecordFile;  // set by SetRecordFile; empty: the environment decides

std::string RecordFile() {
  std::lock_guard<std::mutex> lLock(gRecordMutex);
  if (!gRecordFile.empty()) return gRecordFile;
  const char* lFile = getenv(CShellOpen::kRecordVariable);
  return lFile ? lFile : "";
}

VELKORERR Record(const std::string& aFile, const char* aTarget) {
  std::string lLine = std::string(aTarget) + "\n";
  int lFd = open(aFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (lFd < 0) {
    LogSystem("Cannot record the page to open in %s (%s)", aFile.c_str(), strerror(errno));
    return VELKORERR_Failure;
  }
  // One write: lines from several threads or programs never interleave.
  ssize_t lPut = write(lFd, lLine.data(), lLine.size());
  close(lFd);
  return lPut == static_cast<ssize_t>(lLine.size()) ? VELKORERR_Success : VELKORERR_Failure;
}

}  // namespace

void CShellOpen::SetRecordFile(const char* aFile) {
  std::lock_guard<std::mutex> lLock(gRecordMutex);
  gRecordFile = aFile ? aFile : "";
}

VELKORERR CShellOpen::Open(const char* aTarget) {
  if (!aTarget || !*aTarget || aTarget[0] == '-') return VELKORERR_Failure;
  for (const char* p = aTarget; *p; p++)
    if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) return VELKORERR_Failure;

  std::string lRecord = RecordFile();
  if (!lRecord.empty()) return Record(lRecord, aTarget);

  const char* lX11 = getenv("DISPLAY");
  const char* lWayland = getenv("WAYLAND_DISPLAY");
  if ((!lX11 || !*lX11) && (!lWayland || !*lWayland)) {
    // Without a desktop the opener would fall back on a text browser in the program's terminal.
    LogSystem("No desktop to open %s on", aTarget);
    return VELKORERR_Failure;
  }

  posix_spawn_file_actions_t lActions;
  posix_spawnattr_t lAttributes;
  posix_spawn_file_actions_init(&lActions);
  posix_spawn_file_actions_addopen(&lActions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_init(&lAttributes);
  // The calling thread may be a web thread with the quit signals blocked, and the program catches
  // them: the opener starts with neither, in a session of its own (a Ctrl-C in the program's
  // terminal is not the browser's).
  sigset_t lNone, lDefault;
  sigemptyset(&lNone);
  sigemptyset(&lDefault);
  for (int lSignal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD, SIGQUIT}) sigaddset(&lDefault, lSignal);
  posix_spawnattr_setsigmask(&lAttributes, &lNone);
  posix_spawnattr_setsigdefault(&lAttributes, &lDefault);
  short lFlags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_SETSID
  lFlags |= POSIX_SPAWN_SETSID;
#endif
  posix_spawnattr_setflags(&lAttributes, lFlags);

  char lProgram[] = "xdg-open";
  std::string lArgument = aTarget;
  char* lArgv[] = {lProgram, &lArgument[0], nullptr};
  pid_t lPid = 0;
  int lError = posix_spawnp(&lPid, lProgram, &lActions, &lAttributes, lArgv, environ);
  posix_spawn_file_actions_destroy(&lActions);
  posix_spawnattr_destroy(&lAttributes);
  if (lError != 0) {
    LogSystem("Cannot start xdg-open for %s (%s)", aTarget, strerror(lError));
    return VELKORERR_Failure;
  }
  // Reaped in the background: the opener may outlive this call by a while.
  std::thread([lPid] {
    int lStatus = 0;
    while (waitpid(lPid, &lStatus, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return VELKORERR_Success;
}
