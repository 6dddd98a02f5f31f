// Linked into every test program: before any test runs, the directory holding only the configured
// Python interpreter (as "python3") goes first on PATH, so that every "python3" a test starts, through
// a shell or not, is that interpreter and never a slower wrapper found earlier on the caller's PATH.
#include <cstdlib>
#include <string>

namespace {

struct PythonFirstOnPath {
  PythonFirstOnPath() {
    const char* lPath = getenv("PATH");
    std::string lNew = LAPTIMING_PYTHON_DIR;
    if (lPath != nullptr && *lPath != '\0') lNew += std::string(":") + lPath;
    setenv("PATH", lNew.c_str(), 1);
    setenv("LAPTIMING_PYTHON", LAPTIMING_PYTHON, 1);
  }
} const gPythonFirstOnPath;

}  // namespace
