// The host's encoder probe until the video pipeline provides one: this build
// has no video encoder, so every probe fails.
#include "stream/encoder_probe.h"

#include <atomic>

namespace stream {

  namespace {
    std::recursive_mutex probe_mutex;
    std::atomic<int> state {probe_state::not_probed};
  }  // namespace

  encoder_probe_status_t encoder_probe_status() {
    encoder_probe_status_t status;
    status.state = state.load();
    return status;
  }

  std::unique_lock<std::recursive_mutex> try_lock_encoder_probe() {
    return std::unique_lock {probe_mutex, std::try_to_lock};
  }

  int probe_encoder_support(int) {
    state = probe_state::failed;
    return -1;
  }

}  // namespace stream
