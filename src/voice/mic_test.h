#pragma once
// The microphone level test of the web administration pages: records the
// source host applications would hear and reports its level (RMS of each
// 10 ms block, 0 to 1) while it runs. Independent of a companion session.

namespace sonobus {

  // Stops a running test, picks the source, opens the recording and starts
  // its reader; true when recording started.
  bool test_mic_start();
  // Ends the test and joins its reader; the level goes back to 0.
  void test_mic_stop();
  bool test_mic_running();
  float test_mic_level();

}  // namespace sonobus
