#pragma once
// pacat playing a raw file (or /dev/zero) into a sink of the private sound
// server until the object goes; stopped by its pid.

#include <sys/types.h>

#include <string>
#include <vector>

namespace voice_test {

  class playback {
  public:
    // 48 kHz float32le with the given channel count.
    playback(const std::string &sink, const std::string &file, int channels = 2);
    ~playback();
    playback(const playback &) = delete;
    playback &operator=(const playback &) = delete;

  private:
    pid_t pid_ = -1;
  };

  // Names of the sinks the server's playback streams play into, in listing order.
  std::vector<std::string> sinks_of_streams();

}  // namespace voice_test
