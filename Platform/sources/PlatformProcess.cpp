#include "PlatformProcess.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "VelkorLog.h"

bool CProcessPriority::RaiseToHigh() {
  // Linux keeps a priority per thread: every thread there is now gets it, later ones inherit it.
  const int kHigh = -10;
  bool lAny = false;
  if (DIR* lTasks = opendir("/proc/self/task")) {
    while (dirent* lEntry = readdir(lTasks)) {
      if (lEntry->d_name[0] == '.') continue;
      id_t lTid = static_cast<id_t>(strtoul(lEntry->d_name, nullptr, 10));
      if (setpriority(PRIO_PROCESS, lTid, kHigh) == 0) lAny = true;
    }
    closedir(lTasks);
  }
  if (setpriority(PRIO_PROCESS, 0, kHigh) == 0) lAny = true;
  return lAny;
}

namespace {

const int kQuitSignals[] = {SIGINT, SIGTERM};

std::mutex gInstallMutex;
bool gInstalled = false;
int gPipe[2] = {-1, -1};
std::thread gWatcher;
CQuitSignals::QuitFunction gOnQuit = nullptr;
void* gUser = nullptr;
struct sigaction gPrevious[2];
volatile sig_atomic_t gRequested = 0;

// Async-signal-safe: a byte down the pipe; a second signal once the quit has been asked for ends
// the program as the signal would have without us.
void OnSignal(int aSignal) {
  int lSaved = errno;
  if (gRequested) {
    signal(aSignal, SIG_DFL);
    raise(aSignal);
  }
  gRequested = 1;
  unsigned char lByte = static_cast<unsigned char>(aSignal);
  ssize_t lIgnored = write(gPipe[1], &lByte, 1);
  (void)lIgnored;
  errno = lSaved;
}

std::atomic<bool> gWatcherClosesPipe{false};

void Watch(int aReadFd) {
  pthread_setname_np(pthread_self(), "QuitSignals");
  for (;;) {
    unsigned char lByte = 0;
    ssize_t lGot = read(aReadFd, &lByte, 1);
    if (lGot < 0 && errno == EINTR) continue;
    if (lGot <= 0 || lByte == 0) {  // 0: Remove() asks the thread to end
      if (gWatcherClosesPipe.exchange(false)) close(aReadFd);
      return;
    }
    LogSystem("Signal %d received: the program is asked to quit", lByte);
    if (gOnQuit) gOnQuit(gUser);
  }
}

}  // namespace

bool CQuitSignals::Install(QuitFunction aOnQuit, void* aUser) {
  std::lock_guard<std::mutex> lLock(gInstallMutex);
  if (gInstalled) {
    gOnQuit = aOnQuit;
    gUser = aUser;
    return true;
  }
  if (pipe2(gPipe, O_CLOEXEC) != 0) return false;
  gOnQuit = aOnQuit;
  gUser = aUser;
  gRequested = 0;
  // The watcher takes the signals too (its read goes on after the handler): when every other
  // thread blocks them, it still does.
  sigset_t lQuit, lOld;
  sigemptyset(&lQuit);
  for (int lSignal : kQuitSignals) sigaddset(&lQuit, lSignal);
  pthread_sigmask(SIG_UNBLOCK, &lQuit, &lOld);
  gWatcher = std::thread(Watch, gPipe[0]);
  pthread_sigmask(SIG_SETMASK, &lOld, nullptr);

  struct sigaction lAction;
  memset(&lAction, 0, sizeof(lAction));
  lAction.sa_handler = OnSignal;
  sigemptyset(&lAction.sa_mask);
  lAction.sa_flags = SA_RESTART;
  for (int i = 0; i < 2; i++) sigaction(kQuitSignals[i], &lAction, &gPrevious[i]);
  gInstalled = true;
  return true;
}

void CQuitSignals::Remove() {
  std::lock_guard<std::mutex> lLock(gInstallMutex);
  if (!gInstalled) return;
  for (int i = 0; i < 2; i++) sigaction(kQuitSignals[i], &gPrevious[i], nullptr);
  unsigned char lStop = 0;
  ssize_t lIgnored = write(gPipe[1], &lStop, 1);
  (void)lIgnored;
  if (gWatcher.get_id() == std::this_thread::get_id()) {
    // Removed from a quit function: the thread ends after it and closes its own end.
    gWatcherClosesPipe = true;
    gWatcher.detach();
  } else {
    gWatcher.join();
    close(gPipe[0]);
  }
  close(gPipe[1]);
  gPipe[0] = gPipe[1] = -1;
  gOnQuit = nullptr;
  gUser = nullptr;
  gInstalled = false;
}
