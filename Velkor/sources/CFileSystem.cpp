#include "CFileSystem.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "CBuffer.h"
#include "VelkorTime.h"

namespace {

struct FileBox {
  int fd;
  std::string path;
};

struct DirBox {
  std::vector<std::string> names;
  size_t next;
};

std::atomic<VelkorFileFaultHook> gFaultHook{nullptr};
std::atomic<void*> gFaultContext{nullptr};

// Inputs may use either separator; the system only knows '/'.
std::string Normalize(const char* path) {
  std::string p(path ? path : "");
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

// A directory path without its trailing separators ("/" stays "/").
std::string WithoutTrailingSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

int FdOf(void* handle) { return static_cast<FileBox*>(handle)->fd; }

void PauseMs(unsigned ms) {
  struct timespec t = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Windows wildcards in the last component: '*' any run, '?' one character.
bool WildMatch(const char* pattern, const char* name) {
  const char* starPattern = nullptr;
  const char* starName = nullptr;
  while (*name) {
    if (*pattern == '*') {
      starPattern = ++pattern;
      starName = name;
    } else if (*pattern == '?' || *pattern == *name) {
      ++pattern;
      ++name;
    } else if (starPattern) {
      pattern = starPattern;
      name = ++starName;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == 0;
}

// A final ".*" also matches names without any dot, as "*.*" lists every entry on Windows.
bool PatternMatches(const std::string& pattern, const char* name) {
  if (WildMatch(pattern.c_str(), name)) return true;
  if (pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, ".*") == 0)
    return WildMatch(pattern.substr(0, pattern.size() - 2).c_str(), name);
  return false;
}

// A bijection of 64-bit values (the splitmix64 finaliser).
uint64_t Mix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Fairness of timed opens. An opener that waits for a held file declares it with a shared
// open-file-description lock on one byte far beyond any content (flock, which holds the file itself,
// is not affected); openers that are not waiting find the declaration and answer "held", so a reader
// re-opening the file in a loop cannot starve a writer that waits. The declaration goes with the
// waiter's descriptor, also when its process dies.
const off_t kWaitIntentOffset = static_cast<off_t>(1) << 62;

// The lock of type aType on the wait declaration's byte.
struct flock WaitIntentLock(short aType) {
  struct flock lock;
  memset(&lock, 0, sizeof lock);
  lock.l_type = aType;
  lock.l_whence = SEEK_SET;
  lock.l_start = kWaitIntentOffset;
  lock.l_len = 1;
  return lock;
}

bool SomeoneWaitsFor(int fd) {
  struct flock probe = WaitIntentLock(F_WRLCK);
  return fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

class WaitIntent {
 public:
  WaitIntent() = default;
  WaitIntent(const WaitIntent&) = delete;
  WaitIntent& operator=(const WaitIntent&) = delete;
  ~WaitIntent() { Drop(); }
  // Declares (again, when the path now names another file) the wait for the file at path.
  void Declare(const std::string& path) {
    struct stat named;
    if (stat(path.c_str(), &named) != 0) {
      Drop();
      return;
    }
    if (cFd >= 0 && SameFile(named, cFile)) return;
    Drop();
    cFd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (cFd < 0) return;
    struct flock intent = WaitIntentLock(F_RDLCK);
    if (fstat(cFd, &cFile) != 0 || !S_ISREG(cFile.st_mode) || fcntl(cFd, F_OFD_SETLK, &intent) != 0) Drop();
  }

 private:
  void Drop() {
    if (cFd >= 0) close(cFd);
    cFd = -1;
  }
  int cFd = -1;
  struct stat cFile;
};

// waiting: the caller has declared its wait, and so does not give way to other waiters.
VELKORERR OpenOnce(const char* aPath, const char* aMode, void** aHandle, bool waiting = false) {
  if (aHandle) *aHandle = nullptr;
  if (!aPath || !aMode || !aHandle) return VELKORERR_Failure;
  const bool read = strchr(aMode, 'r') != nullptr;
  const bool write = strchr(aMode, 'w') != nullptr;
  const bool append = strchr(aMode, 'a') != nullptr;
  const bool plus = strchr(aMode, '+') != nullptr;
  int flags;
  bool truncate = false;
  bool toEnd = false;
  if (read) {
    VELKOR_ASSERT_TEXT(!write, "strchr(aMode, 'w')==NULL");
    flags = plus ? O_RDWR : O_RDONLY;
  } else if (write) {
    // Never O_TRUNC: a file held by another opener must stay intact, so it is emptied only once
    // the lock is ours.
    flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT;
    truncate = true;
  } else if (append) {
    flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT;
    toEnd = true;
  } else {
    return VELKORERR_Failure;
  }
  const std::string path = Normalize(aPath);
  // A file deleted or replaced between our open and our lock is not the one the path names any
  // more: open again (the crash-safe writer's lock files come and go like that).
  for (int attempt = 0; attempt < 16; ++attempt) {
    int fd = open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
    if (fd < 0) return VELKORERR_Failure;
    struct stat opened;
    if (fstat(fd, &opened) != 0 || S_ISDIR(opened.st_mode)) {
      close(fd);
      return VELKORERR_Failure;
    }
    if (!waiting && SomeoneWaitsFor(fd)) {
      close(fd);
      return VELKORERR_Timeout;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      close(fd);
      if (error == EWOULDBLOCK || error == EAGAIN) return VELKORERR_Timeout;
      return VELKORERR_Failure;
    }
    struct stat named;
    if (stat(path.c_str(), &named) != 0 || !SameFile(named, opened)) {
      close(fd);
      continue;
    }
    // Reads and writes of a regular file ignore O_NONBLOCK: only other kinds need it cleared.
    if (!S_ISREG(opened.st_mode)) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (truncate && ftruncate(fd, 0) != 0) {
      close(fd);
      return VELKORERR_Failure;
    }
    if (toEnd) lseek(fd, 0, SEEK_END);
    *aHandle = new FileBox{fd, path};
    return VELKORERR_Success;
  }
  return VELKORERR_Timeout;
}

// Holds an entry that delete or move is about to take away: a regular file is opened and locked so
// that one an opener holds is refused. Returns the descriptor to close after the operation, -1 to
// refuse (gone, a directory, held), -2 when there is nothing to hold (no regular file, or no rights
// to open it).
int HoldForRemoval(const std::string& path) {
  struct stat seen;
  if (lstat(path.c_str(), &seen) != 0 || S_ISDIR(seen.st_mode)) return -1;
  if (!S_ISREG(seen.st_mode)) return -2;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno == EACCES ? -2 : -1;
  struct stat opened;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 || fstat(fd, &opened) != 0 || !SameFile(opened, seen)) {
    close(fd);
    return -1;
  }
  return fd;
}

int RenameNoReplace(const std::string& from, const std::string& to) {
#ifdef RENAME_NOREPLACE
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
#endif
  struct stat st;
  if (lstat(to.c_str(), &st) == 0) return -1;
  return rename(from.c_str(), to.c_str());
}

}  // namespace

extern "C" void Velkor_SetFileFaultHook(VelkorFileFaultHook hook, void* context) {
  gFaultHook.store(nullptr);
  gFaultContext.store(context);
  gFaultHook.store(hook);
}

void VelkorFileFaultPoint(const char* point, const char* path) {
  if (VelkorFileFaultHook hook = gFaultHook.load()) hook(point, path, gFaultContext.load());
}

// ---- path forms

void CFileSystem::FileToUriCompatible(const char* in, char* out) {
  if (!in || !out) return;
  size_t i = 0;
  for (; in[i]; ++i) out[i] = in[i] == '\\' ? '/' : in[i];
  out[i] = 0;
}

void CFileSystem::DirectoryToUriCompatible(const char* in, char* out) {
  if (!in || !out) return;
  FileToUriCompatible(in, out);
  size_t length = strlen(out);
  if (length == 0 || out[length - 1] != '/') {
    out[length] = '/';
    out[length + 1] = 0;
  }
}

void CFileSystem::DirectoryToPlatform(const char* in, char* out) {
  if (!in || !out) return;
  size_t i = 0;
  for (; in[i]; ++i) out[i] = in[i] == '/' ? '\\' : in[i];
  out[i] = 0;
  if (i == 0 || out[i - 1] != '\\') {
    out[i] = '\\';
    out[i + 1] = 0;
  }
}

// ---- directories

VELKORERR CFileSystem::DirGetCwd(char* buffer, unsigned size) {
  if (!buffer) return VELKORERR_Failure;
  std::vector<char> cwd(PATH_MAX + 1);
  if (!getcwd(cwd.data(), cwd.size())) return VELKORERR_Failure;
  std::string text = cwd.data();
  if (text.empty() || text.back() != '/') text += '/';
  if (text.size() + 1 > size) return VELKORERR_Failure;
  memcpy(buffer, text.c_str(), text.size() + 1);
  return VELKORERR_Success;
}

VELKORERR CFileSystem::DirSetCwd(const char* path) {
  if (!path) return VELKORERR_Failure;
  return chdir(Normalize(path).c_str()) == 0 ? VELKORERR_Success : VELKORERR_Failure;
}

bool CFileSystem::DirExists(const char* path) {
  if (!path || !*path) return false;
  struct stat st;
  return stat(WithoutTrailingSlash(Normalize(path)).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

VELKORERR CFileSystem::DirCreate(const char* path) {
  if (!path || !*path) return VELKORERR_Failure;
  return mkdir(Normalize(path).c_str(), 0777) == 0 ? VELKORERR_Success : VELKORERR_Failure;
}

VELKORERR CFileSystem::DirMove(const char* from, const char* to) {
  if (!from || !to) return VELKORERR_Failure;
  const std::string source = WithoutTrailingSlash(Normalize(from));
  const std::string target = WithoutTrailingSlash(Normalize(to));
  struct stat st;
  if (lstat(source.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return VELKORERR_Failure;
  return RenameNoReplace(source, target) == 0 ? VELKORERR_Success : VELKORERR_Failure;
}

VELKORERR CFileSystem::DirOpen(const char* path, void** handle) {
  if (!handle) return VELKORERR_Failure;
  *handle = nullptr;
  if (!path) return VELKORERR_Failure;
  std::string pattern = Normalize(path);
  if (pattern.find('*') == std::string::npos) pattern += "*.*";
  const size_t slash = pattern.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : pattern.substr(0, slash + 1);
  const std::string namePattern = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
  if (directory.find('*') != std::string::npos || directory.find('?') != std::string::npos)
    return VELKORERR_Failure;
  DIR* dir = opendir(directory.c_str());
  if (!dir) return VELKORERR_Failure;
  auto* box = new DirBox{{}, 0};
  while (struct dirent* entry = readdir(dir)) {
    if (PatternMatches(namePattern, entry->d_name)) box->names.emplace_back(entry->d_name);
  }
  closedir(dir);
  if (box->names.empty()) {
    delete box;
    return VELKORERR_Failure;
  }
  // The system's listing order is arbitrary; callers show and replay entries in listing order.
  std::sort(box->names.begin(), box->names.end());
  *handle = box;
  return VELKORERR_Success;
}

VELKORERR CFileSystem::DirEnum(void* handle, char* name, unsigned size) {
  if (!handle) return VELKORERR_Failure;
  auto* box = static_cast<DirBox*>(handle);
  if (box->next >= box->names.size()) return VELKORERR_End;
  const std::string& entry = box->names[box->next++];
  if (name && size > 0) {
    const size_t length = std::min<size_t>(entry.size(), size - 1);
    memcpy(name, entry.data(), length);
    name[length] = 0;
  }
  return VELKORERR_Success;
}

VELKORERR CFileSystem::DirClose(void** handle) {
  if (!handle || !*handle) return VELKORERR_Failure;
  delete static_cast<DirBox*>(*handle);
  *handle = nullptr;
  return VELKORERR_Success;
}

VELKORERR CFileSystem::DirFlush(const char* path) {
  void* handle = nullptr;
  if (DirOpen(path, &handle) != VELKORERR_Success) return VELKORERR_Failure;
  const std::string base = Normalize(path);
  char name[260];
  while (DirEnum(handle, name, sizeof name) == VELKORERR_Success) {
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    const std::string full = base + name;
    // lstat, not DirExists: a link to a directory is removed as a link, its target left alone.
    struct stat st;
    if (lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      const std::string sub = full + "/";
      DirFlush(sub.c_str());
      if (DirFlush(sub.c_str()) == VELKORERR_Success) rmdir(full.c_str());
    } else {
      FileDelete(full.c_str());
    }
  }
  DirClose(&handle);
  return VELKORERR_Success;
}

VELKORERR CFileSystem::DirDelete(const char* path) {
  const VELKORERR flushed = DirFlush(path);
  if (flushed != VELKORERR_Success) return flushed;
  return rmdir(WithoutTrailingSlash(Normalize(path)).c_str()) == 0 ? VELKORERR_Success : VELKORERR_Failure;
}

VELKORERR CFileSystem::DirSync(const char* path) {
  std::string directory = Normalize(path);
  if (directory.empty()) directory = ".";
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return VELKORERR_Failure;
  const int rc = fsync(fd);
  close(fd);
  if (rc != 0) return VELKORERR_Failure;
  VelkorFileFaultPoint("fsync-dir", directory.c_str());
  return VELKORERR_Success;
}

// ---- files by path

bool CFileSystem::FileExists(const char* path) {
  if (!path || !*path) return false;
  struct stat st;
  return stat(Normalize(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

int64_t CFileSystem::FileGetModificationTime(const char* path) {
  if (!path) return -1;
  struct stat st;
  if (stat(Normalize(path).c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtime);
}

uint64_t CFileSystem::FileGetSize(const char* path) {
  if (!path) return 0;
  struct stat st;
  if (stat(Normalize(path).c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

uint64_t CFileSystem::FileGetSignature(const char* path) {
  struct stat st;
  if (!path || stat(Normalize(path).c_str(), &st) != 0) return ~0ull;
  // Seconds plus size collides (one second later and one byte shorter). Mixing the size into the
  // nanosecond time through a bijection keeps the signature distinct whenever only one of the two
  // differs; when both differ, equal signatures are a 2^-64 accident.
  const uint64_t nanoseconds =
      static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<uint64_t>(st.st_mtim.tv_nsec);
  uint64_t signature = Mix64(nanoseconds ^ Mix64(static_cast<uint64_t>(st.st_size)));
  // All ones means "absent", all ones but the lowest bit "not read yet", 0 "never read".
  if (signature == 0 || signature >= ~1ull) signature ^= 1ull << 63;
  return signature;
}

VELKORERR CFileSystem::FileDelete(const char* path) {
  if (!path) return VELKORERR_Failure;
  const std::string p = Normalize(path);
  const int fd = HoldForRemoval(p);
  if (fd == -1) return VELKORERR_Failure;
  const int rc = unlink(p.c_str());
  if (fd >= 0) close(fd);
  if (rc != 0) return VELKORERR_Failure;
  VelkorFileFaultPoint("delete", p.c_str());
  return VELKORERR_Success;
}

VELKORERR CFileSystem::FileMove(const char* from, const char* to) {
  if (!from || !to) return VELKORERR_Failure;
  const std::string source = Normalize(from);
  const std::string target = Normalize(to);
  const int fd = HoldForRemoval(source);
  if (fd == -1) return VELKORERR_Failure;
  const int rc = RenameNoReplace(source, target);
  if (fd >= 0) close(fd);
  return rc == 0 ? VELKORERR_Success : VELKORERR_Failure;
}

namespace {

VELKORERR CopyFrom(void* source, const char* to) {
  void* target = nullptr;
  if (CFileSystem::FileOpen(to, "wb", &target) != VELKORERR_Success) {
    CFileSystem::FileClose(&source);
    return VELKORERR_Failure;
  }
  VELKORERR result = VELKORERR_Success;
  std::vector<unsigned char> chunk(65536);
  for (;;) {
    unsigned got = 0;
    const VELKORERR r = CFileSystem::FileRead(source, chunk.data(), static_cast<unsigned>(chunk.size()), &got);
    if (r == VELKORERR_End) break;
    if (r != VELKORERR_Success) {
      result = VELKORERR_Failure;
      break;
    }
    unsigned written = 0;
    if (CFileSystem::FileWrite(target, chunk.data(), got, &written) != VELKORERR_Success) {
      result = VELKORERR_Failure;
      break;
    }
  }
  CFileSystem::FileClose(&source);
  if (CFileSystem::FileClose(&target) != VELKORERR_Success) result = VELKORERR_Failure;
  return result;
}

}  // namespace

VELKORERR CFileSystem::FileCopy(const char* from, const char* to) {
  void* source = nullptr;
  if (FileOpen(from, "rb", &source) != VELKORERR_Success) return VELKORERR_Failure;
  return CopyFrom(source, to);
}

VELKORERR CFileSystem::FileCopy(const char* from, const char* to, unsigned timeoutMs) {
  void* source = nullptr;
  if (FileOpen(from, "rb", &source, timeoutMs) != VELKORERR_Success) return VELKORERR_Failure;
  return CopyFrom(source, to);
}

VELKORERR CFileSystem::FileReadFullBuffer(const char* path, CBuffer** out) {
  void* handle = nullptr;
  const VELKORERR opened = FileOpen(path, "rb", &handle);
  if (opened != VELKORERR_Success) return opened;
  const VELKORERR result = FileReadFullBuffer(handle, out);
  FileClose(&handle);
  return result;
}

// ---- open files

VELKORERR CFileSystem::FileOpen(const char* path, const char* mode, void** handle) {
  return OpenOnce(path, mode, handle);
}

VELKORERR CFileSystem::FileOpen(const char* path, const char* mode, void** handle, unsigned timeoutMs) {
  const uint32_t start = GetTickMS();
  WaitIntent intent;
  bool waiting = false;
  for (;;) {
    const VELKORERR result = OpenOnce(path, mode, handle, waiting);
    // Only a held file is worth waiting for: a missing one will not appear by itself.
    if (result != VELKORERR_Timeout) return result;
    if (path) intent.Declare(Normalize(path));
    waiting = true;
    PauseMs(50);
    if (static_cast<uint32_t>(GetTickMS() - start) > timeoutMs) return VELKORERR_Timeout;
  }
}

VELKORERR CFileSystem::FileClose(void** handle) {
  if (!handle || !*handle) return VELKORERR_Failure;
  auto* box = static_cast<FileBox*>(*handle);
  // Linux releases the descriptor even when close reports an error: the box goes in any case.
  const int rc = close(box->fd);
  delete box;
  *handle = nullptr;
  return rc == 0 ? VELKORERR_Success : VELKORERR_Failure;
}

VELKORERR CFileSystem::FileRead(void* handle, unsigned char* data, unsigned size, unsigned* aRead) {
  if (!handle) return VELKORERR_Failure;
  if (aRead) *aRead = 0;
  const int fd = FdOf(handle);
  size_t total = 0;
  bool failed = false;
  while (total < size) {
    const ssize_t n = ::read(fd, data + total, size - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  if (aRead) *aRead = static_cast<unsigned>(total);
  if (total > 0) return VELKORERR_Success;
  if (failed) return VELKORERR_Failure;
  struct stat st;
  const off_t position = lseek(fd, 0, SEEK_CUR);
  if (fstat(fd, &st) == 0 && position >= 0 && position >= st.st_size) return VELKORERR_End;
  return VELKORERR_Failure;
}

VELKORERR CFileSystem::FileReadString(void* handle, char* text, unsigned size) {
  if (!handle || !text || size == 0) return VELKORERR_Failure;
  unsigned got = 0;
  const VELKORERR result = FileRead(handle, reinterpret_cast<unsigned char*>(text), size - 1, &got);
  if (result != VELKORERR_Success) {
    text[0] = 0;
    return result;
  }
  unsigned keep = got;
  for (unsigned i = 0; i < got; ++i) {
    if (text[i] == '\n') {
      keep = i + 1;
      break;
    }
  }
  if (keep < got) lseek(FdOf(handle), -static_cast<off_t>(got - keep), SEEK_CUR);
  text[keep] = 0;
  return VELKORERR_Success;
}

VELKORERR CFileSystem::FileWrite(void* handle, const unsigned char* data, unsigned size, unsigned* written) {
  if (!handle) return VELKORERR_Failure;
  const int fd = FdOf(handle);
  size_t total = 0;
  while (total < size) {
    const ssize_t n = ::write(fd, data + total, size - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  if (written) *written = static_cast<unsigned>(total);
  if (total == size) return VELKORERR_Success;
  return total == 0 ? VELKORERR_Failure : VELKORERR_End;
}

VELKORERR CFileSystem::FileWriteString(void* handle, const char* text) {
  if (!text) return VELKORERR_Failure;
  unsigned written = 0;
  return FileWrite(handle, reinterpret_cast<const unsigned char*>(text), static_cast<unsigned>(strlen(text)),
                   &written);
}

VELKORERR CFileSystem::FileSeek(void* handle, SeekType from, int64_t offset) {
  if (!handle) return VELKORERR_Failure;
  const int whence = from == SeekType_Begin ? SEEK_SET : from == SeekType_Current ? SEEK_CUR : SEEK_END;
  return lseek(FdOf(handle), static_cast<off_t>(offset), whence) < 0 ? VELKORERR_Failure : VELKORERR_Success;
}

uint64_t CFileSystem::FileCurPos(void* handle) {
  if (!handle) return 0;
  const off_t position = lseek(FdOf(handle), 0, SEEK_CUR);
  return position < 0 ? 0 : static_cast<uint64_t>(position);
}

uint64_t CFileSystem::FileGetSize(void* handle) {
  if (!handle) return 0;
  struct stat st;
  if (fstat(FdOf(handle), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

VELKORERR CFileSystem::FileSetEnd(void* apHandle) {
  VELKOR_ASSERT(apHandle);
  if (!apHandle) return VELKORERR_Failure;
  const off_t position = lseek(FdOf(apHandle), 0, SEEK_CUR);
  if (position < 0) return VELKORERR_Failure;
  return ftruncate(FdOf(apHandle), position) == 0 ? VELKORERR_Success : VELKORERR_Failure;
}

VELKORERR CFileSystem::FileTruncate(void* apHandle, int64_t size) {
  VELKOR_ASSERT(apHandle);
  if (!apHandle || size < 0) return VELKORERR_Failure;
  if (lseek(FdOf(apHandle), static_cast<off_t>(size), SEEK_SET) < 0) return VELKORERR_Failure;
  return ftruncate(FdOf(apHandle), static_cast<off_t>(size)) == 0 ? VELKORERR_Success : VELKORERR_Failure;
}

VELKORERR CFileSystem::FileReadFullBuffer(void* handle, CBuffer** out) {
  if (!handle || !out) return VELKORERR_Failure;
  const uint64_t size = FileGetSize(handle);
  if (size >= UINT32_MAX) return VELKORERR_Failure;
  CBuffer* buffer = new CBuffer(static_cast<unsigned>(size));
  unsigned got = 0;
  VELKORERR result = FileRead(handle, buffer->GetBuffer(), buffer->GetBufferLength(), &got);
  if (result == VELKORERR_End && size == 0) result = VELKORERR_Success;
  if (result != VELKORERR_Success) {
    delete buffer;
    return result;
  }
  buffer->SetUsefulLength(got);
  *out = buffer;
  buffer->AppendString("", true, 500);
  return VELKORERR_Success;
}

VELKORERR CFileSystem::FileSync(void* handle) {
  if (!handle) return VELKORERR_Failure;
  auto* box = static_cast<FileBox*>(handle);
  if (fsync(box->fd) != 0) return VELKORERR_Failure;
  VelkorFileFaultPoint("fsync", box->path.c_str());
  return VELKORERR_Success;
}
