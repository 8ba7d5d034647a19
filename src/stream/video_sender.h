#pragma once
// The sending half of the video send thread: one encoded frame of one
// session becomes shards (with parameter sets replaced in key frames), sent
// in batches paced to about 100 000 bytes per millisecond across all frames
// and sessions, with the thread's four timing statistics.

#include "foundation/crypto_cipher.h"
#include "foundation/logging.h"
#include "stream/video_shards.h"
#include "video/packet.h"

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <functional>

namespace stream {

  // What the sender reads and advances of the frame's session.
  struct video_session_view {
    int packet_size = 0;
    int min_parity_shards = 0;
    crypto::aes_gcm_context *cipher = nullptr;  // null: video is not encrypted
    video_stream_state *state = nullptr;
    boost::asio::ip::udp::endpoint peer;
    boost::asio::ip::address source;
  };

  class video_sender {
  public:
    using clock = std::chrono::steady_clock;
    using sleep_until_fn = std::function<void(clock::time_point)>;

    // `socket` is the video socket; `sleep_until` the pacing timer.
    video_sender(int socket, sleep_until_fn sleep_until);

    // Throws on a failure of the frame; the caller logs it and goes on.
    void send_frame(video::packet_raw_t &packet, video_session_view &session);

  private:
    void send_block(const shard_block &block, const video_session_view &session, clock::time_point pace_start,
                    std::size_t &sent, std::size_t &since_pace);

    int socket_;
    sleep_until_fn sleep_until_;
    clock::time_point origin_;
    clock::time_point pacing_end_;

    logging::min_max_avg_periodic_logger<double> frame_processing_latency_;
    logging::min_max_avg_periodic_logger<double> batch_latency_;
    logging::min_max_avg_periodic_logger<double> block_latency_;
    logging::min_max_avg_periodic_logger<double> frame_network_latency_;
  };

}  // namespace stream
