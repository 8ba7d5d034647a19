// Client-given audio parameters: whatever a session announces, the layout either
// is refused or stays inside the speaker table and the encoder reads only its frame.
#include "audio/audio.h"
#include "audio/stream_layout.h"

#include <boost/log/core.hpp>

#include <cstdint>
#include <cstring>
#include <thread>

namespace {

  // Cuts the fuzzer's bytes into fields. Once the input runs out, the remaining bits and bytes
  // read as zero, so even an empty input gives a complete configuration.
  struct field_reader {
    const std::uint8_t *data;
    std::size_t size;

    std::int32_t next_int() {
      std::uint32_t value = 0;
      // Lowest byte first: an input of just 2C 01 gives 300.
      for (int i = 0; i < 4 && size > 0; ++i, ++data, --size) {
        value |= std::uint32_t(*data) << (8 * i);
      }
      return std::int32_t(value);
    }
    std::uint8_t next_byte() {
      if (size == 0) {
        return 0;
      }
      --size;
      return *data++;
    }
  };

  void encode_one_frame(const audio::config_t &config, const audio::stream_layout_t &layout) {
    auto samples = std::make_shared<safe::queue_t<std::vector<float>>>(30);
    auto hub = safe::make_mail_hub();
    auto packets = hub->get_or_create_queue<audio::packet_t>("audio_packets");
    std::thread encoder(audio::opus_encode_thread, samples, config, nullptr, packets);
    // The vector holds exactly one frame, so an encoder reading further leaves the allocation,
    // which an address sanitizer reports.
    samples->push(std::vector<float>(layout.samples_per_frame(), 0.25f));
    // The queue is closed only after the encoder has taken the frame.
    while (samples->has_items()) {
      std::this_thread::yield();
    }
    samples->close();
    encoder.join();
    // The encoder has been joined, so nothing else touches the queue between has_items and take.
    while (packets->has_items()) {
      if (packets->take()->second.size() > std::size_t(audio::max_opus_packet_bytes)) {
        __builtin_trap();
      }
    }
  }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  boost::log::core::get()->set_logging_enabled(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  field_reader in {data, size};
  audio::config_t config;
  // The order of these reads is the input format; changing it gives saved inputs another meaning.
  config.packet_duration = in.next_int();
  config.channels = in.next_int();
  config.custom_stream_params.channel_count = in.next_int();
  config.custom_stream_params.streams = in.next_int();
  config.custom_stream_params.coupled_streams = in.next_int();
  for (auto &speaker : config.custom_stream_params.mapping) {
    speaker = in.next_byte();
  }
  config.flags = in.next_byte();

  auto layout = audio::resolve_layout(config);
  // Refusal is a valid outcome; only accepted layouts must keep the rules below.
  if (!layout) {
    return 0;
  }
  if (layout->channel_count < 1 || layout->channel_count > 8 || layout->frame_size <= 0) {
    __builtin_trap();
  }
  // Speaker indexes run from 0 to 7.
  for (auto speaker : layout->channel_mapping()) {
    if (speaker >= 8) {
      __builtin_trap();
    }
  }
  encode_one_frame(config, *layout);
  return 0;
}
