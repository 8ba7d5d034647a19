#include "platform/linux/pa_record_stream.h"

#include "foundation/logging.h"
#include "platform/linux/pa_server.h"

#include <pulse/error.h>

#include <algorithm>

namespace platf::pa {

  namespace {

    bool layout_fits_speaker_table(std::span<const std::uint8_t> mapping, int channels) {
      if (channels < 1 || channels > speaker_count || mapping.size() < static_cast<std::size_t>(channels)) {
        return false;
      }
      return std::all_of(mapping.begin(), mapping.begin() + channels, [](std::uint8_t speaker) {
        return speaker < speaker_count;
      });
    }

  }  // namespace

  std::unique_ptr<mic_attr_t> open_record_stream(std::span<const std::uint8_t> mapping, int channels,
                                                 std::uint32_t sample_rate, std::uint32_t frame_size,
                                                 const std::string &monitor) {
    if (!layout_fits_speaker_table(mapping, channels)) {
      BOOST_LOG(error_log) << "Refusing record stream with " << logging::wrap_in_brackets(std::to_string(channels))
                           << " channels: the layout does not fit the speaker table";
      return nullptr;
    }
    auto mic = std::make_unique<mic_attr_t>();

    pa_sample_spec spec {PA_SAMPLE_FLOAT32LE, sample_rate, static_cast<std::uint8_t>(channels)};
    pa_channel_map map;
    map.channels = static_cast<std::uint8_t>(channels);
    for (int i = 0; i < channels; ++i) {
      map.map[i] = speaker_positions[mapping[i]];
    }
    pa_buffer_attr attr {};
    attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    // One encoder frame per fragment, so each read returns as soon as a frame is there.
    attr.fragsize = static_cast<std::uint32_t>(channels) * frame_size * sizeof(float);

    int error = 0;
    mic->record_stream = pa_simple_new(nullptr, "veltrane", PA_STREAM_RECORD, monitor.c_str(), "veltrane-record", &spec,
                                       &map, &attr, &error);
    if (!mic->record_stream) {
      BOOST_LOG(error_log) << "pa_simple_new() failed: " << pa_strerror(error);
      return nullptr;
    }
    return mic;
  }

  capture_status mic_attr_t::read_samples(std::span<float> samples) {
    int error = 0;
    if (pa_simple_read(record_stream, samples.data(), samples.size_bytes(), &error) != 0) {
      BOOST_LOG(error_log) << "pa_simple_read() failed: " << pa_strerror(error);
      return capture_status::failed;
    }
    return capture_status::captured;
  }

  mic_attr_t::~mic_attr_t() {
    if (record_stream) {
      pa_simple_free(record_stream);
    }
  }

}  // namespace platf::pa
