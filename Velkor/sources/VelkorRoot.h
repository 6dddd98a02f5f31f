// Finds the top directory of the development tree (the nearest directory, from the current one
// upwards, that holds the tree's top-level "CMakeLists.txt", the one that declares the project
// "LapTiming": every folder of the tree has a "CMakeLists.txt") and its working area "workdir/".
// Directory texts use '/' and end with '/'.
#pragma once

#include "VelkorLog.h"

extern "C" {
// 0 with the root directory in out; DirGetCwd's failure; 3 (out empty) when no directory up to the
// top holds the marker file.
VELKORERR rootbase_get_rootdir_from_cwd(char* out, unsigned size);
VELKORERR rootbase_chdir_rootdir();
VELKORERR rootbase_chdir_workdir();
// "a/b/" becomes "a/"; "a/" becomes ""; 1 (unchanged) for "" or a text not ending with '/'.
VELKORERR rootbase_remove_last_directory(char* directory);
}
