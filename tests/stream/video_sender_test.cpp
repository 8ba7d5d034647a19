#include "stream/video_sender.h"

#include "fec/fec.h"
#include "foundation/config.h"
#include "foundation/wire_bytes.h"
#include "loopback_receiver.h"
#include "platform/linux/datagram_calls.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>

namespace {

  using bytes = std::vector<std::uint8_t>;
  using byte_order::load_be;
  using byte_order::load_le;

  constexpr int packet_size = 1024;
  constexpr std::size_t shard_size = packet_size + 16;
  constexpr std::size_t room = packet_size - 16;

  bytes frame_bytes(std::size_t n, std::uint8_t seed) {
    bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13);
    return b;
  }

  // The frame's bytes as the client reassembles them from the data shards.
  bytes reassemble(const std::vector<bytes> &datagrams) {
    bytes out;
    for (const auto &d : datagrams) {
      const std::uint32_t fec_info = static_cast<std::uint32_t>(load_le<4>(d.data() + 28));
      const std::size_t data_shards = fec_info >> 22;
      const std::size_t index = (fec_info >> 12) & 0x3FF;
      if (index < data_shards) out.insert(out.end(), d.begin() + 32, d.end());
    }
    return out;
  }

  class VideoSender: public ::testing::Test {
  protected:
    static void SetUpTestSuite() { fec_select_kernels(); }
    void SetUp() override { config::stream.fec_percentage = 20; }

    stream::video_session_view view() {
      stream::video_session_view v;
      v.packet_size = packet_size;
      v.min_parity_shards = 0;
      v.state = &state;
      v.peer = net.receiver_endpoint();
      v.source = boost::asio::ip::make_address("127.0.0.1");
      return v;
    }

    stream::video_sender sender_without_pacing() {
      return stream::video_sender(net.sender_fd(), [](auto) {});
    }

    test_support::loopback_pair net;
    stream::video_stream_state state;
  };

  TEST_F(VideoSender, KeyFramesGetTheirReplacementsAndOtherFramesDoNot) {
    const bytes old_sps {0, 0, 0, 1, 0x67, 0x01, 0x02};
    const bytes new_sps {0, 0, 0, 1, 0x67, 0x01, 0x02, 0x03, 0x04};
    bytes encoded = old_sps;
    const auto slice = frame_bytes(3000, 5);
    encoded.insert(encoded.end(), slice.begin(), slice.end());
    auto replacements = std::make_shared<video::replacement_list_t>(video::replacement_list_t {{old_sps, new_sps}});

    auto sender = sender_without_pacing();
    auto v = view();
    for (bool key : {true, false}) {
      video::packet_raw_generic packet(encoded, key ? 10 : 11, key);
      packet.replacements = replacements;
      sender.send_frame(packet, v);
      const auto datagrams = net.receive(4);  // 3 data shards and 1 parity shard
      ASSERT_EQ(datagrams.size(), 4u);
      for (const auto &d : datagrams) ASSERT_EQ(d.size(), shard_size);
      bytes expected = key ? new_sps : old_sps;
      expected.insert(expected.end(), slice.begin(), slice.end());
      const auto frame = reassemble(datagrams);
      EXPECT_EQ(frame[3], key ? 2 : 1);
      EXPECT_EQ(load_le<2>(frame.data() + 4), (expected.size() + 8) % room);
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), frame.begin() + 8)) << "key " << key;
      EXPECT_EQ(load_le<4>(datagrams[0].data() + 20), key ? 10u : 11u);
    }
    EXPECT_EQ(state.sequence, 8u);  // sequence numbers run on across frames
  }

  TEST_F(VideoSender, FramesWithoutCaptureTimeAreDuplicatesOnThePacingClock) {
    log_capture log;
    auto sender = sender_without_pacing();
    auto v = view();
    video::packet_raw_generic timed(frame_bytes(100, 1), 1, false);
    timed.frame_timestamp = std::chrono::steady_clock::now();
    sender.send_frame(timed, v);
    video::packet_raw_generic dupe(frame_bytes(100, 2), 2, false);
    sender.send_frame(dupe, v);
    const auto datagrams = net.receive(4);
    ASSERT_EQ(datagrams.size(), 4u);  // one data and one parity shard each
    const auto timed_ts = load_be<4>(datagrams[0].data() + 4);
    const auto dupe_ts = load_be<4>(datagrams[2].data() + 4);
    EXPECT_GE(dupe_ts, timed_ts);
    EXPECT_EQ(load_le<2>(reassemble({datagrams[2]}).data() + 1), 0u);  // no latency without a capture time
  }

  // The first multi-shard send goes through, every later one fails: the
  // batch finishes one shard at a time from where the kernel stopped.
  std::atomic<int> offload_sends {0};
  ssize_t fail_second_offload(int socket, const msghdr *message, int flags) {
    std::size_t total = 0;
    for (std::size_t i = 0; i < message->msg_iovlen; ++i) total += message->msg_iov[i].iov_len;
    if (total > shard_size && ++offload_sends > 1) {
      errno = EIO;
      return -1;
    }
    return ::sendmsg(socket, message, flags);
  }

  TEST_F(VideoSender, APartlyFailedBatchSendsTheRestOnceEach) {
    const platf::detail::datagram_calls calls {fail_second_offload, ::sendmmsg, ::poll};
    platf::detail::set_datagram_calls(&calls);
    auto sender = sender_without_pacing();
    auto v = view();
    video::packet_raw_generic packet(frame_bytes(55 * room, 3), 4, false);  // 56 data + 12 parity shards
    sender.send_frame(packet, v);
    platf::detail::set_datagram_calls(nullptr);

    const auto datagrams = net.receive(100, std::chrono::milliseconds(500));
    ASSERT_EQ(datagrams.size(), 68u);
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
      EXPECT_EQ(load_be<2>(datagrams[i].data() + 2), i) << "datagram " << i;
    }
  }

}  // namespace
