#pragma once
// Why the capture probe found nothing to capture. The back-ends note what
// stopped them while they probe; the probe turns the notes into the one line
// a user reads next to "Unable to initialize capture method".

#include <string>

namespace platf {

  // Forgets the notes of an earlier probe.
  void clear_capture_causes();
  // A short phrase, e.g. cannot open display ":1".
  void note_capture_cause(std::string cause);
  // Logs the notes as one line, or the missing session when nothing was
  // noted; a line equal to the last one logged is not repeated.
  void log_capture_cause(bool window_system_known);

}  // namespace platf
