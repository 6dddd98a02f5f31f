// Compiled into every test program that runs PHP. PHP loads the shared extensions named in the files
// of its ini scan directory (opcache among them) with RTLD_DEEPBIND, which ThreadSanitizer refuses:
// under it the tests run, and start their helper programs, with an empty scan directory.
#include <stdlib.h>

#if defined(__SANITIZE_THREAD__)
#define AMBREL_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define AMBREL_TEST_TSAN 1
#endif
#endif

#ifdef AMBREL_TEST_TSAN
namespace {
struct EmptyIniScanDirectory {
  EmptyIniScanDirectory() { setenv("PHP_INI_SCAN_DIR", "", 1); }
} const gEmptyIniScanDirectory;
}  // namespace
#endif
