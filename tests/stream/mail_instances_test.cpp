#include "stream/mail_instances.h"

#include "foundation/config.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

namespace {

  TEST(stream_mail, the_video_packet_queue_is_shared_until_its_last_holder_goes) {
    auto hub = safe::make_mail_hub();
    auto sender = stream::video_packets(hub);
    auto encoder = stream::video_packets(hub);
    EXPECT_EQ(sender, encoder);
    encoder->push(std::make_unique<video::packet_raw_generic>(std::vector<std::uint8_t> {1, 2, 3}, 9, true));
    auto packet = sender->take();
    ASSERT_TRUE(packet);
    EXPECT_EQ((*packet).frame_index(), 9);

    encoder->push(std::make_unique<video::packet_raw_generic>(std::vector<std::uint8_t> {4}, 10, false));
    sender.reset();
    encoder.reset();  // the waiting packet goes with the queue
    EXPECT_FALSE(stream::video_packets(hub)->has_items());
    EXPECT_EQ(hub->registration_count(), 0u);
  }

  TEST(stream_mail, the_audio_packet_queue_lives_as_long_as_a_holder) {
    auto hub = safe::make_mail_hub();
    auto first = stream::audio_packets(hub);
    auto second = stream::audio_packets(hub);
    EXPECT_EQ(first, second);
    first->push(nullptr, util::buffer_t<std::uint8_t>(4));
    EXPECT_TRUE(second->has_items());

    first.reset();
    second.reset();
    auto fresh = stream::audio_packets(hub);
    EXPECT_FALSE(fresh->has_items());
    EXPECT_EQ(hub->registration_count(), 1u);

    // Capacity 32: the 33rd packet finds the queue emptied first.
    for (int i = 0; i < 33; ++i) fresh->push(reinterpret_cast<void *>(static_cast<std::intptr_t>(i + 1)), util::buffer_t<std::uint8_t>(1));
    EXPECT_EQ(fresh->take()->first, reinterpret_cast<void *>(33));
    EXPECT_FALSE(fresh->has_items());
  }

  TEST(stream_mail, a_full_ping_queue_keeps_only_the_newest_ping) {
    auto queue = stream::make_ping_queue();
    const boost::asio::ip::udp::endpoint client(boost::asio::ip::make_address("10.0.0.7"), 50000);
    for (int i = 0; i < 30; ++i) queue->push(client, "ping " + std::to_string(i));
    queue->push(client, "newest");
    auto taken = queue->take();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->second, "newest");
    EXPECT_EQ(taken->first, client);
    EXPECT_FALSE(queue->has_items());
  }

  TEST(stream_mail, statistics_below_the_minimum_level_stay_silent) {
    const int saved = config::host.min_log_level;
    config::host.min_log_level = 2;
    log_capture log;
    auto quiet = stream::make_statistics(1, "Frame processing latency", "ms", std::chrono::seconds(0));
    auto loud = stream::make_statistics(2, "Network latency", "ms", std::chrono::seconds(0));
    EXPECT_FALSE(quiet.enabled());
    EXPECT_TRUE(loud.enabled());
    // With a zero interval every sample after the first closes a period.
    for (int i = 0; i < 1000 && !log.contains("Network latency"); ++i) {
      quiet.collect_and_log(1.0);
      loud.collect_and_log(2.0);
    }
    EXPECT_TRUE(log.contains("Info: Network latency (min/max/avg): 2.00ms/2.00ms/2.00ms"));
    EXPECT_FALSE(log.contains("Frame processing latency"));
    config::host.min_log_level = saved;
  }

  TEST(stream_mail, hex16_writes_value_or_memory_order) {
    EXPECT_EQ(stream::hex16(0x010B, false), "010B");
    EXPECT_EQ(stream::hex16(0xABCD, false), "ABCD");
    const std::uint16_t probe = 1;
    const bool little_endian = *reinterpret_cast<const std::uint8_t *>(&probe) == 1;
    EXPECT_EQ(stream::hex16(0xABCD, true), little_endian ? "CDAB" : "ABCD");
  }

}  // namespace
