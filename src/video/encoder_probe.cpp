/*
 * Runs the encoder probe and publishes its outcome to sessions. A probe works on a private
 * probe_run_t: published_probe_run fills it from the atomics, find_working_encoder changes it, and
 * publish_probe_run writes it back. probe_encoder_support is the full path and holds the probe
 * mutex throughout, while a status record under a second mutex tells how far it got. The two short
 * wrappers lock nothing themselves, so their caller must hold the probe lock.
 */
#include "encoder_probe.h"

#include "foundation/config.h"
#include "foundation/logging.h"
#include "platform/common.h"
#include "video/probe_run.h"
#include "video/probe_test_seam.h"

#include <atomic>
#include <chrono>

namespace video {

  namespace {
    // Recursive, so a thread that holds the lock from try_lock_encoder_probe can still call
    // probe_encoder_support without blocking itself.
    std::recursive_mutex probe_mutex;

    // Written only under the probe lock, read by sessions at any time.
    std::atomic<encoder_t *> published_encoder {nullptr};
    std::atomic<std::int32_t> published_hevc_mode {-1};  // -1: not probed yet
    std::atomic<std::int32_t> published_av1_mode {-1};
    std::atomic<bool> published_ref_invalidation {false};
    std::array<std::atomic<bool>, 3> published_yuv444 {};

    // Also guards probe_started. It is separate from probe_mutex so that encoder_probe_status can
    // answer while a long probe is running.
    std::mutex status_mutex;
    encoder_probe_status_t status;
    std::chrono::steady_clock::time_point probe_started;

    // Under the status mutex.
    void publish_failure(std::int32_t state) {
      std::lock_guard lock {status_mutex};
      // Starting from an empty record keeps the modes of an earlier success from showing beside a
      // failed state.
      status = encoder_probe_status_t {};
      status.state = state;
    }

    void publish_ready(const probe_run_t &run) {
      std::lock_guard lock {status_mutex};
      status.state = probe_state::ready;
      status.hevc_mode = run.hevc_mode;
      status.av1_mode = run.av1_mode;
      status.ref_frame_invalidation = run.ref_frame_invalidation;
      status.yuv444_h264 = run.yuv444[0];
      status.yuv444_hevc = run.yuv444[1];
      status.yuv444_av1 = run.yuv444[2];
      status.separate_capture_thread = run.chosen && run.chosen->has(SEPARATE_CAPTURE_THREAD);
    }

    void publish_cleared(std::int32_t state) {
      auto run = published_probe_run();
      run.chosen = nullptr;
      publish_probe_run(run);
      publish_failure(state);
    }

    bool probe_blocked(std::uint8_t allowed_sessions) {
      auto &stream = probe_neighbours();
      if (stream.launch_session_pending && stream.launch_session_pending()) {
        return true;
      }
      // With 1 session running, an allowance of 0 blocks the probe (0 < 1) and an allowance of 1
      // lets it run.
      return stream.session_count && static_cast<int>(allowed_sessions) < stream.session_count();
    }
  }  // namespace

  std::function<int(std::uint8_t)> &probe_stand_in() {
    static std::function<int(std::uint8_t)> stand_in;
    return stand_in;
  }

  void publish_probe_status(const encoder_probe_status_t &published) {
    std::lock_guard lock {status_mutex};
    status = published;
    probe_started = std::chrono::steady_clock::now();
  }

  probe_neighbours_t &probe_neighbours() {
    static probe_neighbours_t neighbours;
    return neighbours;
  }

  encoder_codec_t &codec_of(encoder_t &encoder, int format) {
    switch (format) {
      case 1:
        return encoder.hevc;
      case 2:
        return encoder.av1;
      default:
        return encoder.h264;
    }
  }

  codec_bits_t &probe_run_t::bits_of(encoder_t &encoder) {
    for (auto &entry : checked) {
      if (entry.encoder == &encoder) {
        return entry.bits;
      }
    }
    // The first request for an encoder seeds its bits from the published ones; later changes stay
    // in this copy until publish_probe_run. The order here must be H.264, HEVC, AV1, because bits
    // are indexed by format.
    checked.push_back({&encoder, {encoder.h264.capabilities.load(), encoder.hevc.capabilities.load(), encoder.av1.capabilities.load()}});
    return checked.back().bits;
  }

  bool probe_run_t::has(encoder_t &encoder, int format, capability_e capability) {
    return video::has(bits_of(encoder)[format], capability);
  }

  probe_run_t published_probe_run() {
    probe_run_t run;
    run.chosen = published_encoder.load();
    auto hevc = published_hevc_mode.load();
    auto av1 = published_av1_mode.load();
    run.hevc_mode = hevc < 0 ? config::video.hevc_mode : hevc;
    run.av1_mode = av1 < 0 ? config::video.av1_mode : av1;
    run.ref_frame_invalidation = published_ref_invalidation.load();
    for (int i = 0; i < 3; ++i) {
      run.yuv444[i] = published_yuv444[i].load();
    }
    return run;
  }

  void publish_probe_run(const probe_run_t &run) {
    for (auto &entry : run.checked) {
      for (int format = 0; format < 3; ++format) {
        codec_of(*entry.encoder, format).capabilities.store(entry.bits[format]);
      }
    }
    published_hevc_mode.store(run.hevc_mode);
    published_av1_mode.store(run.av1_mode);
    published_ref_invalidation.store(run.ref_frame_invalidation);
    for (int i = 0; i < 3; ++i) {
      published_yuv444[i].store(run.yuv444[i]);
    }
    // Stored last, so a session that loads a newly chosen encoder finds its modes and capability
    // bits already in place.
    published_encoder.store(run.chosen);
  }

  encoder_t *chosen_encoder() {
    return published_encoder.load();
  }

  std::int32_t active_hevc_mode() {
    auto mode = published_hevc_mode.load();
    return mode < 0 ? config::video.hevc_mode : mode;
  }

  std::int32_t active_av1_mode() {
    auto mode = published_av1_mode.load();
    return mode < 0 ? config::video.av1_mode : mode;
  }

  // Does not wait: the caller must test owns_lock, which is false while another thread is probing.
  std::unique_lock<std::recursive_mutex> try_lock_encoder_probe() {
    return std::unique_lock {probe_mutex, std::try_to_lock};
  }

  encoder_probe_status_t encoder_probe_status() {
    std::lock_guard lock {status_mutex};
    auto copy = status;
    // Before the first probe probe_started holds no real time, so an age would be meaningless.
    // Afterwards the age counts from the start of the probe, not from its end.
    if (copy.state != probe_state::not_probed) {
      copy.age_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - probe_started).count();
    }
    return copy;
  }

  int find_working_encoder() {
    auto run = published_probe_run();
    auto result = find_working_encoder(run);
    publish_probe_run(run);
    return result;
  }

  bool check_encoder_capabilities(encoder_t &encoder, bool expect_failure) {
    auto run = published_probe_run();
    auto result = check_encoder_capabilities(run, encoder, expect_failure);
    publish_probe_run(run);
    return result;
  }

  int probe_encoder_support(std::uint8_t allowed_sessions) {
    std::lock_guard probe_lock {probe_mutex};
    if (auto &stand_in = probe_stand_in()) {
      return stand_in(allowed_sessions);
    }

    // A blocked probe leaves the earlier result and the status alone, and succeeds if an encoder
    // is already chosen.
    if (probe_blocked(allowed_sessions)) {
      return chosen_encoder() ? 0 : -1;
    }

    {
      // The lock must end with this block: the publish functions below take status_mutex again,
      // and a std::mutex locked twice by one thread is undefined behaviour.
      std::lock_guard lock {status_mutex};
      status.state = probe_state::probing;
      probe_started = std::chrono::steady_clock::now();
    }

    try {
      if (auto capture = platf::probe_capture_backends(); capture != 0) {
        publish_cleared(capture == 2 ? probe_state::gpu_reserved : probe_state::failed);
        return -1;
      }

      auto run = published_probe_run();
      auto result = find_working_encoder(run);
      // find_working_encoder can fail with the earlier choice still in the run, when no display
      // device is active. Clearing it keeps that encoder from being published again.
      if (result != 0) {
        run.chosen = nullptr;
      }
      publish_probe_run(run);
      if (result != 0) {
        publish_failure(probe_state::failed);
        return -1;
      }
      publish_ready(run);
      return 0;
    }
    catch (...) {
      // The unfinished run went out of scope with the exception, so publish_cleared starts from
      // the published values and removes the chosen encoder.
      publish_cleared(probe_state::failed);
      return -1;
    }
  }

}  // namespace video
