#include "support/test_encoder_probe.h"

#include <mutex>

namespace test_support {

  namespace {
    std::recursive_mutex probe_mutex;
    std::mutex state_mutex;
    stream::encoder_probe_status_t status;
    int result = -1;
    int calls = 0;
  }  // namespace

  void set_encoder_probe(const stream::encoder_probe_status_t &new_status, int probe_result) {
    std::lock_guard lock {state_mutex};
    status = new_status;
    result = probe_result;
  }

  void set_h264_encoder() {
    stream::encoder_probe_status_t h264;
    h264.state = stream::probe_state::ready;
    set_encoder_probe(h264, 0);
  }

  int encoder_probe_calls() {
    std::lock_guard lock {state_mutex};
    return calls;
  }

}  // namespace test_support

namespace stream {

  encoder_probe_status_t encoder_probe_status() {
    std::lock_guard lock {test_support::state_mutex};
    return test_support::status;
  }

  std::unique_lock<std::recursive_mutex> try_lock_encoder_probe() {
    return std::unique_lock {test_support::probe_mutex, std::try_to_lock};
  }

  int probe_encoder_support(int) {
    std::lock_guard lock {test_support::state_mutex};
    ++test_support::calls;
    return test_support::result;
  }

}  // namespace stream
