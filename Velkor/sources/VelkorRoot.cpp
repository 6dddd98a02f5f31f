/*
 * Locates the project's root by climbing from the current directory, one level at a time, until a
 * build file that declares the project turns up. rootbase_get_rootdir_from_cwd drives the climb
 * inside the caller's buffer: IsTopBuildFile judges each level and rootbase_remove_last_directory
 * shortens the text. The two chdir functions run that search first and then change the current
 * directory, which the whole process shares.
 */
#include "VelkorRoot.h"

#include <cctype>
#include <cstring>
#include <fstream>
#include <string>

#include "CFileSystem.h"

namespace {
const char kMarkerFile[] = "CMakeLists.txt";
const char kProjectName[] = "LapTiming";
const unsigned kDirectorySize = 260;

// Every folder of the tree has a build file of that name; only the top one declares the project.
bool IsTopBuildFile(const std::string& path) {
  if (!CFileSystem::FileExists(path.c_str())) return false;
  std::ifstream file(path, std::ios::binary);
  // Only the first 64 KiB are searched, so the project line has to stand within them.
  std::string text(64 * 1024, '\0');
  file.read(&text[0], static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(file.gcount()));
  // Comments run from '#' to the end of the line.
  for (size_t hash = text.find('#'); hash != std::string::npos; hash = text.find('#', hash)) {
    const size_t end = text.find('\n', hash);
    text.erase(hash, end == std::string::npos ? std::string::npos : end - hash);
  }
  for (size_t at = text.find("project"); at != std::string::npos; at = text.find("project", at + 1)) {
    // Skips a match that is the tail of a longer word, as in "myproject(".
    if (at > 0 && (isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_')) continue;
    size_t p = at + 7;
    while (p < text.size() && isspace(static_cast<unsigned char>(text[p]))) ++p;
    if (p >= text.size() || text[p] != '(') continue;
    ++p;
    while (p < text.size() && isspace(static_cast<unsigned char>(text[p]))) ++p;
    const size_t length = strlen(kProjectName);
    if (text.compare(p, length, kProjectName) != 0) continue;
    p += length;
    // The name must end here: "LapTiming)" passes, "LapTimingTools" does not.
    if (p < text.size() && (isspace(static_cast<unsigned char>(text[p])) || text[p] == ')')) return true;
  }
  return false;
}
}  // namespace

extern "C" {

VELKORERR rootbase_remove_last_directory(char* directory) {
  if (!directory) return VELKORERR_Failure;
  size_t length = strlen(directory);
  if (length == 0 || directory[length - 1] != '/') return VELKORERR_Failure;
  directory[--length] = 0;
  // With the final slash gone, the last one left closes the parent: "/a/b/" is now "/a/b" and
  // becomes "/a/". The text "/" is already empty here and stays so.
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
    if (IsTopBuildFile(candidate)) return VELKORERR_Success;
    // Emptying the text when it cannot be shortened guarantees that the loop ends.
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

// When the search fails, the current directory stays as it was.
VELKORERR rootbase_chdir_workdir() {
  char root[kDirectorySize];
  const VELKORERR found = rootbase_get_rootdir_from_cwd(root, sizeof root);
  if (found != VELKORERR_Success) return found;
  VELKOR_ASSERT(strlen(root) < kDirectorySize);
  const std::string workdir = std::string(root) + "workdir/";
  return CFileSystem::DirSetCwd(workdir.c_str());
}
}
