// GTK's font set-up keeps fontconfig's pattern cache for the life of the
// process and never frees it at exit; that is not a leak of the tray's.
extern "C" const char *__lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}
