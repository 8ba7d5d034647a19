#include "voice/mic_test.h"

#include "voice/companion_state.h"
#include "voice/default_source.h"
#include "voice/mic_route.h"

#include "foundation/config.h"
#include "foundation/logging.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace sonobus {

  namespace {

    constexpr int block_samples = 480;  // 10 ms of mono at 48 kHz
    constexpr std::uint32_t block_bytes = block_samples * sizeof(float);

    struct test_mic_state_t {
      std::mutex mutex;
      std::thread reader;
      std::atomic<bool> running {false};
      std::atomic<float> level {0.0f};

      // Under `mutex`: ends a running test, or joins a reader that ended by itself.
      void stop_reader() {
        running = false;
        if (reader.joinable()) {
          reader.join();
        }
        level = 0.0f;
      }

      // A test still running when the host exits is ended before the state goes.
      ~test_mic_state_t() { stop_reader(); }
    };

    test_mic_state_t &test_mic_state() {
      static test_mic_state_t state;
      return state;
    }

    float block_level(const float *samples) {
      double sum = 0.0;
      for (int i = 0; i < block_samples; ++i) {
        sum += double(samples[i]) * double(samples[i]);
      }
      return std::min(static_cast<float>(std::sqrt(sum / block_samples)), 1.0f);
    }

    void read_levels(pa_simple *connection) {
      auto &state = test_mic_state();
      std::vector<float> block(block_samples);
      while (state.running) {
        int error = 0;
        if (pa_simple_read(connection, block.data(), block_bytes, &error) < 0) {
          BOOST_LOG(warning_log) << "Sonobus test mic: pa_simple_read() failed: " << pa_strerror(error);
          break;
        }
        state.level = block_level(block.data());
      }
      pa_simple_free(connection);
      state.level = 0.0f;
      state.running = false;
    }

    std::optional<std::string> companion_microphone() {
      auto &companion = companion_state();
      std::lock_guard lock {companion.mutex};
      if (companion.routing_active && !companion.virtual_source.empty()) {
        return companion.virtual_source;
      }
      return std::nullopt;
    }

    std::optional<std::string> choose_source() {
      if (config::voice.sonobus_virtual_audio) {
        if (auto microphone = find_source(audio::mic_source_name)) {
          return microphone;
        }
      }
      if (auto microphone = companion_microphone()) {
        return microphone;
      }
      if (!config::voice.sonobus_default_source.empty()) {
        return config::voice.sonobus_default_source;
      }
      if (auto streamed = find_source("sink-veltrane-stereo.monitor")) {
        return streamed;
      }
      if (!config::voice.sonobus_output_device.empty()) {
        if (auto monitor = monitor_source_name()) {
          return monitor;
        }
        return config::voice.sonobus_output_device;
      }
      auto current = default_device_name();
      if (current && current->empty()) {
        return std::nullopt;
      }
      return current;
    }

  }  // namespace

  bool test_mic_start() {
    auto &state = test_mic_state();
    std::lock_guard lock {state.mutex};
    // A new reader only ever goes into an empty slot: at most one recording.
    state.stop_reader();

    const auto source = choose_source();
    if (!source) {
      BOOST_LOG(warning_log) << "Sonobus test mic: no source configured; unable to start.";
      return false;
    }

    pa_sample_spec format {PA_SAMPLE_FLOAT32LE, 48000, 1};
    pa_buffer_attr buffering;
    buffering.maxlength = static_cast<std::uint32_t>(-1);
    buffering.tlength = static_cast<std::uint32_t>(-1);
    buffering.prebuf = static_cast<std::uint32_t>(-1);
    buffering.minreq = static_cast<std::uint32_t>(-1);
    buffering.fragsize = block_bytes;
    int error = 0;
    pa_simple *connection = pa_simple_new(nullptr, "veltrane", PA_STREAM_RECORD, source->c_str(), "veltrane-test-mic",
                                          &format, nullptr, &buffering, &error);
    if (!connection) {
      BOOST_LOG(warning_log) << "Sonobus test mic: pa_simple_new() failed: " << pa_strerror(error);
      return false;
    }

    state.running = true;
    state.level = 0.0f;
    try {
      state.reader = std::thread {read_levels, connection};
    }
    catch (const std::system_error &e) {
      BOOST_LOG(warning_log) << "Sonobus test mic: unable to start the reader: " << e.what();
      state.running = false;
      pa_simple_free(connection);
      return false;
    }
    return true;
  }

  void test_mic_stop() {
    auto &state = test_mic_state();
    std::lock_guard lock {state.mutex};
    state.stop_reader();
  }

  bool test_mic_running() {
    return test_mic_state().running;
  }

  float test_mic_level() {
    return test_mic_state().level;
  }

}  // namespace sonobus
