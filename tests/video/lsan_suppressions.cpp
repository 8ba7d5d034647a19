// libx265 3.5 leaks a few frame-filter buffers from every encoder it opens,
// even one closed at once; those are not ours to report.
extern "C" const char *__lsan_default_suppressions() {
  return "leak:libx265.so\n";
}
