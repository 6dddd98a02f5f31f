// Compiled into every test program that runs PHP: LeakSanitizer would report the interpreter's own
// start-up allocations, which live until the process ends (PHP is loaded once and never unloaded).
extern "C" const char* __lsan_default_suppressions() { return "leak:libphp\n"; }
