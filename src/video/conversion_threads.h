#pragma once
// How the colour conversion of a software encoder's input shares the cores
// with the encoder's slice threads.

namespace video {

  // The cores this machine reports, at least one.
  int machine_cores();

  // Converting the next image while the encoder encodes the current one
  // pays while the encoder's slice threads and the conversion's (as many) fit
  // in half the cores, the rest left to the capture, the X server and the
  // stream; with more, both running at once slowed the encoder more than the
  // overlap saved.
  bool conversion_ahead_fits(int encoder_threads, int cores);

  // Threads of the conversion. Beside the encoder it takes as many as the
  // encoder; taking turns with it (converting, then encoding), the encoder's
  // threads are idle while it converts, so it takes twice as many, at most
  // one per core.
  int conversion_threads(int encoder_threads, int cores);

}  // namespace video
