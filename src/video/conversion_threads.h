#pragma once
// How the colour conversion of a software encoder's input shares the cores
// with the encoder's slice threads.

namespace video {

  // The cores this machine reports, at least one.
  int machine_cores();

  struct conversion_plan_t {
    bool ahead;  // the next image is converted while the encoder encodes
    int threads;
  };

  // Converting the next image while the encoder encodes the current one
  // pays while the encoder's slice threads and the conversion's (as many) fit
  // in half the cores, the rest left to the capture, the X server and the
  // stream; with more, both running at once slowed the encoder more than the
  // overlap saved. Taking turns with the encoder instead (converting, then
  // encoding), the conversion borrows the encoder's idle threads and as many
  // again, at most one per core.
  conversion_plan_t plan_conversion(int encoder_threads, int cores);

}  // namespace video
