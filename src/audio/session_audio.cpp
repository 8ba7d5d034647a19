// A stream's audio capture thread: sink choice, monitor capture, hand-off to the encoder.
#include "audio/audio.h"
#include "audio/audio_context.h"
#include "audio/stream_layout.h"

#include "foundation/config.h"
#include "foundation/logging.h"
#include "platform/thread_priority.h"

#include <chrono>
#include <thread>

namespace audio {

  namespace {

    using namespace std::chrono_literals;
    using shutdown_event_t = safe::mail_event_t<bool>;

    constexpr int sample_queue_capacity = 30;

    void report_capture_unavailable(const shutdown_event_t &shutdown) {
      BOOST_LOG(error_log) << "Unable to initialize audio capture. The stream will not have audio.";
      shutdown->wait_value();
    }

    bool shutdown_requested(const shutdown_event_t &shutdown) {
      return shutdown->is_set() || !shutdown->is_open();
    }

    // Polled, so that a value raised meanwhile stays in the event for every other holder.
    void wait_for_shutdown_at_most(const shutdown_event_t &shutdown, std::chrono::steady_clock::duration limit) {
      auto deadline = std::chrono::steady_clock::now() + limit;
      while (!shutdown_requested(shutdown) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
      }
    }

    std::string virtual_sink_for(const platf::virtual_sink_names &names, int channel_count) {
      switch (channel_count) {
        case 2:
          return names.stereo;
        case 6:
          return names.surround51;
        case 8:
          return names.surround71;
        default:
          return {};
      }
    }

    std::string candidate_sink(const audio_ctx_t &ctx, const config_t &config, int channel_count) {
      std::string candidate = !config::audio.audio_sink.empty() ? config::audio.audio_sink : ctx.sink.host_sink;
      if (ctx.sink.virtual_sinks && (!config.flags[config_t::host_audio] || candidate.empty())) {
        auto virtual_sink = virtual_sink_for(*ctx.sink.virtual_sinks, channel_count);
        if (!virtual_sink.empty()) {
          candidate = std::move(virtual_sink);
        }
      }
      return candidate;
    }

    // Only the first stream after a start switches; false when that switch was refused.
    bool select_sink_once(audio_ctx_t &ctx, const std::string &candidate) {
      if (ctx.sink_selected->exchange(true)) {
        return true;
      }
      if (candidate == ctx.sink.host_sink) {
        ctx.restore_sink = false;
        return true;
      }
      ctx.restore_sink = true;
      return ctx.control->set_default_sink(candidate) == 0;
    }

    std::unique_ptr<platf::mic_t> open_capture(platf::audio_control_t &control, const stream_layout_t &layout) {
      return control.open_microphone(layout.channel_mapping(), layout.channel_count, layout.sample_rate,
                                     layout.frame_size);
    }

    // Reopens the capture stream until it works or the stream shuts down.
    void reopen_capture(platf::audio_control_t &control, const stream_layout_t &layout,
                        std::unique_ptr<platf::mic_t> &mic, const shutdown_event_t &shutdown) {
      BOOST_LOG(info_log) << "Reinitializing audio capture";
      mic.reset();
      while (!(mic = open_capture(control, layout))) {
        BOOST_LOG(warning_log) << "Couldn't re-initialize audio input";
        wait_for_shutdown_at_most(shutdown, 5s);
        if (shutdown_requested(shutdown)) {
          return;
        }
      }
    }

    void capture_loop(platf::audio_control_t &control, const stream_layout_t &layout,
                      std::unique_ptr<platf::mic_t> &mic, const sample_queue_t &samples,
                      const shutdown_event_t &shutdown) {
      // The encoder closes the sample queue when it gives up; nothing would take the frames then.
      while (!shutdown_requested(shutdown) && samples->is_open()) {
        if (!mic) {
          return;
        }
        std::vector<float> frame(layout.samples_per_frame());
        switch (mic->read_samples(frame)) {
          case platf::capture_status::captured:
            samples->push(std::move(frame));
            break;
          case platf::capture_status::timed_out:
            break;
          case platf::capture_status::reinit_required:
            reopen_capture(control, layout, mic, shutdown);
            break;
          default:
            return;
        }
      }
    }

  }  // namespace

  void run_session_audio(safe::mail_t mail, config_t config, void *channel_data, packet_queue_t packets) {
    auto shutdown = mail->get_or_create_event<bool>("shutdown");
    if (!config::audio.stream_audio) {
      shutdown->wait_value();
      return;
    }

    auto layout = resolve_layout(config);
    if (!layout) {
      report_capture_unavailable(shutdown);
      return;
    }

    auto ref = acquire_audio_ctx();
    if (!ref) {
      return;
    }
    auto &ctx = *ref;
    if (!ctx.control) {
      report_capture_unavailable(shutdown);
      release_audio_ctx(ref);
      return;
    }

    if (!select_sink_once(ctx, candidate_sink(ctx, config, layout->channel_count))) {
      report_capture_unavailable(shutdown);
      release_audio_ctx(ref);
      return;
    }

    auto mic = open_capture(*ctx.control, *layout);
    if (!mic) {
      report_capture_unavailable(shutdown);
      release_audio_ctx(ref);
      return;
    }

    platf::apply_thread_priority(3);
    auto samples = std::make_shared<safe::queue_t<std::vector<float>>>(sample_queue_capacity);
    std::thread encoder(opus_encode_thread, samples, config, channel_data, std::move(packets));

    capture_loop(*ctx.control, *layout, mic, samples, shutdown);

    samples->close();
    encoder.join();
    shutdown->wait_value();

    mic.reset();
    samples.reset();
    release_audio_ctx(ref);
  }

}  // namespace audio
