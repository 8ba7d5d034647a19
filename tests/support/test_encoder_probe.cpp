#include "support/test_encoder_probe.h"

#include "video/probe_test_seam.h"

#include <atomic>

namespace test_support {

  namespace {
    std::atomic<int> result {-1};
    std::atomic<int> calls {0};

    // Installed before main: every probe of the executable comes here.
    const bool installed = [] {
      video::probe_stand_in() = [](std::uint8_t) {
        ++calls;
        return result.load();
      };
      return true;
    }();
  }  // namespace

  void set_encoder_probe(const video::encoder_probe_status_t &status, int probe_result) {
    (void) installed;
    // Stored before the status is published, so whoever reacts to the new status already gets the
    // matching answer.
    result = probe_result;
    video::publish_probe_status(status);
  }

  void set_h264_encoder() {
    video::encoder_probe_status_t h264;
    h264.state = video::probe_state::ready;
    set_encoder_probe(h264, 0);
  }

  int encoder_probe_calls() {
    return calls;
  }

}  // namespace test_support
