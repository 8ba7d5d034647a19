// A stream's Opus encode thread.
#include "audio/audio.h"
#include "audio/stream_layout.h"

#include "foundation/logging.h"
#include "foundation/process_objects.h"
#include "platform/thread_priority.h"

#include <opus/opus_multistream.h>

#include <memory>
#include <optional>
#include <string>

namespace audio {

  namespace {

    struct encoder_deleter {
      void operator()(OpusMSEncoder *encoder) const { opus_multistream_encoder_destroy(encoder); }
    };
    using encoder_t = std::unique_ptr<OpusMSEncoder, encoder_deleter>;

    encoder_t create_encoder(const stream_layout_t &layout) {
      int error = OPUS_OK;
      encoder_t encoder(opus_multistream_encoder_create(layout.sample_rate, layout.channel_count, layout.streams,
                                                        layout.coupled_streams, layout.mapping.data(),
                                                        OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error));
      if (!encoder) {
        BOOST_LOG(error_log) << "Couldn't create Opus encoder: " << opus_strerror(error);
        return nullptr;
      }
      opus_multistream_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(layout.bitrate));
      opus_multistream_encoder_ctl(encoder.get(), OPUS_SET_VBR(0));
      BOOST_LOG(info_log) << "Opus initialized: " << layout.sample_rate / 1000 << " kHz, " << layout.channel_count
                          << " channels, " << layout.bitrate / 1000 << " kbps (total), LOWDELAY";
      return encoder;
    }

    // The packet, or nothing after logging why the frame could not be coded.
    std::optional<util::buffer_t<std::uint8_t>> encode_frame(OpusMSEncoder *encoder, const stream_layout_t &layout,
                                              const std::vector<float> &frame) {
      if (frame.size() != layout.samples_per_frame()) {
        BOOST_LOG(error_log) << "Couldn't encode audio: frame of "
                             << logging::wrap_in_brackets(std::to_string(frame.size())) << " samples, expected "
                             << logging::wrap_in_brackets(std::to_string(layout.samples_per_frame()));
        return std::nullopt;
      }
      util::buffer_t<std::uint8_t> packet(max_opus_packet_bytes);
      int bytes = opus_multistream_encode_float(encoder, frame.data(), layout.frame_size, packet.data(),
                                                max_opus_packet_bytes);
      if (bytes < 0) {
        BOOST_LOG(error_log) << "Couldn't encode audio: " << opus_strerror(bytes);
        return std::nullopt;
      }
      packet.truncate(static_cast<std::size_t>(bytes));
      return packet;
    }

  }  // namespace

  void opus_encode_thread(sample_queue_t samples, config_t config, void *channel_data, packet_queue_t packets) {
    if (!packets) {
      packets = process_mail_hub->get_or_create_queue<packet_t>("audio_packets");
    }
    auto layout = resolve_layout(config);
    platf::apply_thread_priority(2);
    auto encoder = layout ? create_encoder(*layout) : nullptr;

    while (encoder) {
      auto frame = samples->take();
      if (!frame) {
        break;
      }
      auto packet = encode_frame(encoder.get(), *layout, *frame);
      if (!packet) {
        break;
      }
      packets->push(channel_data, std::move(*packet));
    }
    // Ends this stream's audio only: the packet queue may be shared by every session,
    // so it stays open; closing the sample queue tells capture that nobody encodes.
    samples->close();
  }

}  // namespace audio
