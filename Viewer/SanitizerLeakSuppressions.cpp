// Sanitizer builds only: the PHP interpreter and the desktop libraries keep start-up allocations for
// the whole life of the process, which LeakSanitizer would report at its end.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libphp\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libgdk_pixbuf-2.0.so\n"
         "leak:libdbus-1.so\n"
         "leak:libfontconfig.so\n"
         "leak:libpango\n"
         "leak:libcairo.so\n"
         "leak:libharfbuzz.so\n"
         "leak:libX11.so\n"
         "leak:libatk\n";
}
