#include "VelkorRoot.h"

#include <cstring>
#include <string>

#include "CFileSystem.h"

namespace {
const char kMarkerFile[] = "CMakeLists.txt";
const unsigned kDirectorySize = 260;
}  // namespace

extern "C" {

VELKORERR rootbase_remove_last_directory(char* directory) {
  if (!directory) return VELKORERR_Failure;
  size_t length = strlen(directory);
  if (length == 0 || directory[length - 1] != '/') return VELKORERR_Failure;
  directory[--length] = 0;
  char* slash = strrchr(directory, '/');
  if (slash)
    slash[1] = 0;
  else
    directory[0] = 0;
  return VELKORERR_Success;
}

VELKORERR rootbase_get_rootdir_from_cwd(char* out, unsigned size) {
  if (!out || size == 0) return VELKORERR_Failure;
  const VELKORERR cwd = CFileSystem::DirGetCwd(out, size);
  if (cwd != VELKORERR_Success) return cwd;
  while (out[0]) {
    VELKOR_ASSERT(strlen(out) < kDirectorySize);
    // Formed outside the caller's buffer, so a long directory is still examined whole.
    const std::string candidate = std::string(out) + kMarkerFile;
    if (CFileSystem::FileExists(candidate.c_str())) return VELKORERR_Success;
    if (rootbase_remove_last_directory(out) != VELKORERR_Success) out[0] = 0;
  }
  return VELKORERR_End;
}

VELKORERR rootbase_chdir_rootdir() {
  char root[kDirectorySize];
  const VELKORERR found = rootbase_get_rootdir_from_cwd(root, sizeof root);
  if (found != VELKORERR_Success) return found;
  return CFileSystem::DirSetCwd(root);
}

VELKORERR rootbase_chdir_workdir() {
  char root[kDirectorySize];
  const VELKORERR found = rootbase_get_rootdir_from_cwd(root, sizeof root);
  if (found != VELKORERR_Success) return found;
  VELKOR_ASSERT(strlen(root) < kDirectorySize);
  const std::string workdir = std::string(root) + "workdir/";
  return CFileSystem::DirSetCwd(workdir.c_str());
}
}
