/*
 * Exercises the rootbase functions, which climb from the current directory to the folder whose
 * CMakeLists.txt declares the LapTiming project and change into that folder or into its workdir.
 * The tests build small trees in a temporary directory, step into them and compare the returned
 * path, which ends in a slash, with the expected one. The lookup starts from the process's current
 * directory, so a test changes directory before it calls. One test walks the real source and build
 * trees, and another checks plain path trimming without touching the disk.
 */
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "CFileSystem.h"
#include "VelkorRoot.h"
#include "VelkorTest.h"

namespace {

// getcwd reports a path without symbolic links, so expected paths must be resolved the same way
// before they are compared. A path that cannot be resolved gives an empty string.
std::string RealPath(const std::string& path) {
  char real[PATH_MAX];
  return realpath(path.c_str(), real) ? std::string(real) : std::string();
}

std::string Cwd() {
  char cwd[PATH_MAX];
  return getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string();
}

// True when some directory above this one holds the marker file (then "none up to the top" cannot
// be shown from here).
bool MarkerAbove(std::string directory) {
  // The directory passed in is not checked itself, only its parents: "/a/b" looks for the marker
  // in "/a" and then in "", which stands for "/", where the loop ends.
  while (!directory.empty() && directory != "/") {
    directory = directory.substr(0, directory.rfind('/'));
    if (CFileSystem::FileExists(((directory.empty() ? "" : directory) + "/CMakeLists.txt").c_str())) return true;
  }
  return false;
}

}  // namespace

TEST(RootLookup, FromANestedDirectoryAndIntoWorkdir) {
  vtest::TempDir dir;
  const std::string root = RealPath(dir.Path()) + "/tree/";
  ASSERT_EQ(CFileSystem::DirCreate(root.c_str()), VELKORERR_Success);
  for (const char* sub : {"a", "a/b", "workdir"}) ASSERT_EQ(CFileSystem::DirCreate((root + sub).c_str()), VELKORERR_Success);
  vtest::WriteFile(root + "CMakeLists.txt", "cmake_minimum_required(VERSION 3.25)\nproject( LapTiming LANGUAGES C CXX)\n");
  // A directory named like the marker does not count, nor the build file of a folder inside the tree.
  ASSERT_EQ(CFileSystem::DirCreate((root + "a/b/CMakeLists.txt").c_str()), VELKORERR_Success);
  // The project line is commented out here, so a lookup starting in a/b has to pass this file and
  // climb on to root.
  vtest::WriteFile(root + "a/CMakeLists.txt", "# project(LapTiming) is the top's\nadd_library(a a.cpp)\n");


  vtest::NoUnexpectedAssertions guard;
  vtest::ScopedChdir inside(root + "a/b");
  char out[260];
  ASSERT_EQ(rootbase_get_rootdir_from_cwd(out, sizeof out), VELKORERR_Success);
  EXPECT_EQ(std::string(out), root);
  EXPECT_EQ(Cwd(), root + "a/b") << "the lookup alone changes nothing";

  EXPECT_EQ(rootbase_chdir_workdir(), VELKORERR_Success);
  EXPECT_EQ(Cwd(), root + "workdir");
  EXPECT_EQ(rootbase_chdir_rootdir(), VELKORERR_Success);
  EXPECT_EQ(Cwd() + "/", root) << "the marker in the current directory itself is found at once";

  // No "workdir/" under the root: the change's failure comes back.
  vtest::ScopedChdir again(root + "a");
  ASSERT_EQ(CFileSystem::DirDelete((root + "workdir/").c_str()), VELKORERR_Success);
  EXPECT_EQ(rootbase_chdir_workdir(), VELKORERR_Failure);
  EXPECT_EQ(Cwd(), root + "a");
}

TEST(RootLookup, NoMarkerUpToTheTop) {
  vtest::TempDir dir;
  const std::string start = RealPath(dir.Path());
  // MarkerAbove skips the directory it is given, so the extra "/x" makes start the first folder
  // looked at.
  if (MarkerAbove(start + "/x")) GTEST_SKIP() << "a directory above " << start << " holds the marker file";
  ASSERT_EQ(CFileSystem::DirCreate((start + "/deep").c_str()), VELKORERR_Success);
  vtest::ScopedChdir inside(start + "/deep");
  // The buffer starts with text in it to show that a lookup without result empties it instead of
  // leaving it as it was.
  char out[260] = "garbage";
  EXPECT_EQ(rootbase_get_rootdir_from_cwd(out, sizeof out), VELKORERR_End);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(rootbase_chdir_rootdir(), VELKORERR_End);
  EXPECT_EQ(rootbase_chdir_workdir(), VELKORERR_End);
  EXPECT_EQ(Cwd(), start + "/deep");
  // A current directory that does not fit the caller's room: the directory query's failure.
  EXPECT_EQ(rootbase_get_rootdir_from_cwd(out, 4), VELKORERR_Failure);
}

TEST(RootLookup, RemoveLastDirectoryRows) {
  struct Row {
    const char* in;
    int result;
    const char* out;
  };
  // Text after the last slash but one is cut, and the input must end in a slash: "a/b/" becomes
  // "a/", while "a/b" fails and stays as it was. A single component such as "C:/" leaves an empty
  // string.
  const Row rows[] = {
      {"a/b/", VELKORERR_Success, "a/"},
      {"a/", VELKORERR_Success, ""},
      {"C:/dev/tree/build/", VELKORERR_Success, "C:/dev/tree/"},
      {"C:/", VELKORERR_Success, ""},
      {"/home/user/", VELKORERR_Success, "/home/"},
      {"/", VELKORERR_Success, ""},
      {"a/b", VELKORERR_Failure, "a/b"},
      {"", VELKORERR_Failure, ""},
  };
  for (const Row& row : rows) {
    // The function edits its argument in place, so each literal is copied to a writable array
    // first; the longest row has 18 characters.
    char text[64];
    strcpy(text, row.in);
    EXPECT_EQ(rootbase_remove_last_directory(text), row.result) << row.in;
    EXPECT_STREQ(text, row.out) << row.in;
  }
  EXPECT_EQ(rootbase_remove_last_directory(nullptr), VELKORERR_Failure);
}

// From every folder of this tree, its tests folders and the build tree: the tree's top.
TEST(RootLookup, FromEveryFolderOfThisTreeAndItsBuildTree) {
  const std::string source = RealPath(LAPTIMING_SOURCE_DIR) + "/";
  const std::string build = RealPath(LAPTIMING_BINARY_DIR);
  // RealPath gives an empty string on failure, which would turn source into "/" and send the
  // folders below to the top of the disk.
  ASSERT_NE(source, "/");
  std::vector<std::string> starts;
  for (const char* folder : {"Velkor", "QoXML", "Wirrow", "libOrvo", "libMarlevo", "libCEProto", "libCeresProto",
                             "libATCommands", "Ambrel", "Recorder", "Quillet", "Viewer", "Manager", "TestSupport",
                             "scripts", "cmake"})
    for (const char* below : {"", "/sources", "/tests"}) {
      const std::string path = source + folder + below;
      if (CFileSystem::DirExists(path.c_str())) starts.push_back(path);
    }
  starts.push_back(build);
  starts.push_back(build + "/Velkor");
  // Folders that do not exist were left out above, so this bound keeps the test from passing with
  // hardly a start to try.
  ASSERT_GE(starts.size(), 10u);
  for (const std::string& start : starts) {
    if (!CFileSystem::DirExists(start.c_str())) continue;
    vtest::ScopedChdir inside(start);
    char out[260];
    ASSERT_EQ(rootbase_get_rootdir_from_cwd(out, sizeof out), VELKORERR_Success) << start;
    EXPECT_EQ(std::string(out), source) << "from " << start;
  }
}

// Which build files name the top of the tree.
TEST(RootLookup, OnlyTheBuildFileThatDeclaresTheProjectMarksTheTop) {
  struct Row {
    const char* content;
    bool top;
  };
  const Row rows[] = {
      {"project(LapTiming)\n", true},
      {"cmake_minimum_required(VERSION 3.25)\nproject (\n  LapTiming LANGUAGES C CXX)\n", true},
      {"project(LapTimingTools)\n", false},
      {"subproject(LapTiming)\n", false},
      {"project(Other)\nadd_subdirectory(LapTiming)\n", false},
      {"", false},
  };
  vtest::TempDir dir;
  // outer holds a valid marker, so a rejected inner file still ends in success, one level higher:
  // "project(LapTimingTools)" gives outer, "project(LapTiming)" gives outer + "inner/".
  const std::string outer = RealPath(dir.Path()) + "/";
  vtest::WriteFile(outer + "CMakeLists.txt", "project(LapTiming)\n");
  ASSERT_EQ(CFileSystem::DirCreate((outer + "inner").c_str()), VELKORERR_Success);
  ASSERT_EQ(CFileSystem::DirCreate((outer + "inner/deep").c_str()), VELKORERR_Success);
  vtest::ScopedChdir inside(outer + "inner/deep");
  for (const Row& row : rows) {
    vtest::WriteFile(outer + "inner/CMakeLists.txt", row.content);
    char out[260];
    ASSERT_EQ(rootbase_get_rootdir_from_cwd(out, sizeof out), VELKORERR_Success) << row.content;
    EXPECT_EQ(std::string(out), row.top ? outer + "inner/" : outer) << row.content;
  }
}
