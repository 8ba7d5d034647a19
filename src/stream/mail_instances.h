#pragma once
// The mail the stream's threads share: the two packet queues between the
// pipelines and the send threads, the ping queues of the first-ping wait,
// and the periodic statistics of the video send thread.

#include "audio/audio.h"
#include "foundation/logging.h"
#include "foundation/mail.h"
#include "video/packet.h"

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace stream {

  constexpr const char *video_packets_id = "video_packets";
  constexpr const char *audio_packets_id = "audio_packets";
  constexpr std::int32_t packet_queue_capacity = 32;
  constexpr std::int32_t ping_queue_capacity = 30;

  using video_packet_queue_t = safe::mail_queue_t<video::packet_t>;

  // The process-wide packet queues: the live one, or a new empty one once
  // every earlier holder has let go.
  video_packet_queue_t video_packets(const safe::mail_t &hub);
  audio::packet_queue_t audio_packets(const safe::mail_t &hub);

  // A datagram that may be a client's first ping, with its sender. Held by
  // the waiting session and the receive thread only, never registered in a hub.
  using ping_t = std::pair<boost::asio::ip::udp::endpoint, std::string>;
  using ping_queue_t = std::shared_ptr<safe::queue_t<ping_t>>;
  ping_queue_t make_ping_queue();

  // A statistics collector writing at `level` (0 verbose .. 5 fatal); it is
  // disabled, and never logs, when the configured minimum level is above it.
  logging::min_max_avg_periodic_logger<double> make_statistics(int level, std::string label, std::string unit,
                                                               std::chrono::seconds interval);

  // Four uppercase hexadecimal digits, most significant first, or with
  // `memory_order` the two bytes in the order they lie in memory.
  std::string hex16(std::uint16_t value, bool memory_order);

}  // namespace stream
