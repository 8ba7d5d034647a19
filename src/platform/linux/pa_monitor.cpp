// Choosing the sink whose monitor a stream records.
#include "foundation/logging.h"
#include "foundation/config.h"
#include "platform/linux/pa_record_stream.h"
#include "platform/linux/pa_request.h"
#include "platform/linux/pa_server.h"

namespace platf::pa {

  std::string server_t::get_monitor_name(const std::string &sink) {
    std::string monitor;
    auto alarm = make_alarm();
    auto on_sink = [&](const pa_sink_info *info, int eol) {
      if (info) {
        if (info->monitor_source_name) {
          monitor = info->monitor_source_name;
        }
        return;
      }
      if (eol < 0) {
        BOOST_LOG(error_log) << "Couldn't get pulseaudio sink info for " << logging::wrap_in_brackets(sink) << ": "
                             << context_error_locked();
        alarm->ring(-1);
        return;
      }
      alarm->ring(0);
    };
    wait_for_request(loop_, *alarm, [&] {
      return pa_context_get_sink_info_by_name(context_, sink.c_str(), &forward_sink_info<decltype(on_sink)>, &on_sink);
    });
    return monitor;
  }

  std::unique_ptr<mic_t> server_t::open_microphone(std::span<const std::uint8_t> mapping, int channels,
                                                   std::uint32_t sample_rate, std::uint32_t frame_size) {
    std::string sink = config::audio.audio_sink;
    if (sink.empty()) {
      sink = last_default_sink();
    }
    if (sink.empty()) {
      sink = get_default_sink_name();
    }
    // An empty device would make the server pick its default source, which may be a
    // microphone: without the sink's monitor there is nothing this stream may record.
    if (sink.empty()) {
      BOOST_LOG(error_log) << "Couldn't find a sink to record; refusing to record any other source";
      return nullptr;
    }
    auto monitor = get_monitor_name(sink);
    if (monitor.empty()) {
      BOOST_LOG(error_log) << "Couldn't find the monitor of sink " << logging::wrap_in_brackets(sink)
                           << "; refusing to record any other source";
      return nullptr;
    }
    BOOST_LOG(info_log) << "Found default monitor by name: " << monitor;
    return open_record_stream(mapping, channels, sample_rate, frame_size, monitor);
  }

}  // namespace platf::pa
