// The Opus encode thread on its own: frames in, decodable packets out, and the
// failures that end one stream's audio without touching the shared packet queue.
#include "audio/audio.h"
#include "audio/stream_layout.h"
#include "foundation/process_objects.h"

#include "audio/audio_requests.h"
#include "support/log_capture.h"
#include "audio/tone.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

using audio::config_t;
using audio::packet_t;
using test_requests::custom;
using test_requests::request;

namespace {

  int channel_tag;


  class OpusEncodeThread: public testing::Test {
  protected:
    void SetUp() override { process_mail_hub = safe::make_mail_hub(); }
    void TearDown() override { process_mail_hub.reset(); }

    audio::sample_queue_t samples = std::make_shared<safe::queue_t<std::vector<float>>>(30);
    safe::mail_t hub = safe::make_mail_hub();
    audio::packet_queue_t packets = hub->get_or_create_queue<packet_t>("audio_packets", 200);
  };

  std::vector<packet_t> drain(const audio::packet_queue_t &queue) {
    std::vector<packet_t> all;
    while (queue->has_items()) {
      all.push_back(std::move(*queue->take()));
    }
    return all;
  }

}  // namespace

// Every layout: each channel's pitch comes back on the same channel, at 48 kHz, in packets of at most 1400 bytes.
TEST_F(OpusEncodeThread, EveryLayoutRoundTripsItsChannels) {
  struct layout_case {
    config_t config;
    const char *initialized;
  } cases[] {
    {request(2, false), "Opus initialized: 48 kHz, 2 channels, 96 kbps (total), LOWDELAY"},
    {request(2, true), "Opus initialized: 48 kHz, 2 channels, 512 kbps (total), LOWDELAY"},
    {request(6, false), "Opus initialized: 48 kHz, 6 channels, 256 kbps (total), LOWDELAY"},
    {request(6, true), "Opus initialized: 48 kHz, 6 channels, 1536 kbps (total), LOWDELAY"},
    {request(8, false), "Opus initialized: 48 kHz, 8 channels, 450 kbps (total), LOWDELAY"},
    {request(8, true), "Opus initialized: 48 kHz, 8 channels, 2048 kbps (total), LOWDELAY"},
    // Longer packets cannot hold the high-quality surround rates: every channel must still sound.
    {request(6, true, 10), "Opus initialized: 48 kHz, 6 channels, 1110 kbps (total), LOWDELAY"},
    {request(8, true, 10), "Opus initialized: 48 kHz, 8 channels, 1107 kbps (total), LOWDELAY"},
    {request(8, true, 20), "Opus initialized: 48 kHz, 8 channels, 553 kbps (total), LOWDELAY"},
    {request(2, true, 20), "Opus initialized: 48 kHz, 2 channels, 512 kbps (total), LOWDELAY"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.initialized);
    log_capture log;
    auto layout = *audio::resolve_layout(c.config);
    samples = std::make_shared<safe::queue_t<std::vector<float>>>(30);
    std::thread encoder(audio::opus_encode_thread, samples, c.config, &channel_tag, packets);
    constexpr int frames = 40;
    for (int i = 0; i < frames; ++i) {
      samples->push(tone::sines(layout.channel_count, layout.frame_size, std::int64_t(i) * layout.frame_size));
      // Keep well under the sample queue's capacity so no frame is dropped.
      while (samples->has_items()) {
        std::this_thread::yield();
      }
    }
    // Every frame has been taken, so closing now only ends the wait for the next one.
    samples->close();
    encoder.join();
    EXPECT_TRUE(log.contains(c.initialized));

    auto got = drain(packets);
    ASSERT_EQ(got.size(), std::size_t(frames));
    tone::decoder decoder(layout.channel_count, layout.streams, layout.coupled_streams, layout.mapping.data());
    ASSERT_TRUE(decoder.ok());
    std::vector<float> decoded;
    for (const auto &[tag, packet] : got) {
      EXPECT_EQ(tag, &channel_tag);
      EXPECT_LE(packet.size(), 1400u);
      EXPECT_EQ(packet.capacity(), 1400u);
      auto pcm = decoder.decode(packet.span());
      ASSERT_EQ(pcm.size(), layout.samples_per_frame());
      decoded.insert(decoded.end(), pcm.begin(), pcm.end());
    }
    // Skip the codec's start-up frames.
    std::span<const float> settled(decoded.data() + decoded.size() / 2, decoded.size() / 2);
    for (int channel = 0; channel < layout.channel_count; ++channel) {
      EXPECT_NEAR(tone::estimated_pitch(settled, layout.channel_count, channel), tone::pitch(channel),
                  tone::pitch(channel) * 0.05)
        << "channel " << channel;
    }
    EXPECT_TRUE(packets->is_open());
  }
}

TEST_F(OpusEncodeThread, WithoutAQueueThePacketsGoToTheProcessWideOne) {
  auto config = request(2, false);
  std::thread encoder(audio::opus_encode_thread, samples, config, &channel_tag, nullptr);
  auto shared = process_mail_hub->get_or_create_queue<packet_t>("audio_packets");
  samples->push(tone::sines(2, 240));
  auto packet = shared->take();
  samples->close();
  encoder.join();
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->first, &channel_tag);
  EXPECT_GT(packet->second.size(), 0u);
}

TEST_F(OpusEncodeThread, EncoderThatOpusRefusesEndsOnlyThisStreamsAudio) {
  log_capture log;
  // Two coupled streams in one stream: more coupled streams than streams.
  auto config = custom(2, false, {2, 1, 2, {0, 1}});
  audio::opus_encode_thread(samples, config, &channel_tag, packets);
  EXPECT_TRUE(log.contains("Couldn't create Opus encoder: "));
  EXPECT_FALSE(log.contains("Opus initialized"));
  EXPECT_FALSE(samples->is_open());  // capture learns that nobody encodes
  EXPECT_TRUE(packets->is_open());
  EXPECT_FALSE(packets->has_items());
}

TEST_F(OpusEncodeThread, FrameThatCannotBeEncodedEndsOnlyThisStreamsAudio) {
  log_capture log;
  auto shared = process_mail_hub->get_or_create_queue<packet_t>("audio_packets");
  samples->push(tone::sines(2, 240));
  samples->push(std::vector<float>(100));  // shorter than one 5 ms stereo frame
  samples->push(tone::sines(2, 240));
  audio::opus_encode_thread(samples, request(2, false), &channel_tag, nullptr);

  EXPECT_TRUE(log.contains("Couldn't encode audio: frame of [100] samples, expected [480]"));
  EXPECT_FALSE(samples->is_open());
  EXPECT_TRUE(shared->is_open());  // every other native session still sends through it
  ASSERT_EQ(drain(shared).size(), 1u);
}
