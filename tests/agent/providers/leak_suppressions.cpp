// Fontconfig, which cairo loads to draw the test PDFs' text, keeps a
// process-lifetime cache that the leak checker reports at exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
