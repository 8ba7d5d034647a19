#include "stream/mail_instances.h"

#include "foundation/config.h"

#include <cstring>

namespace stream {

  namespace {

    logging::severity_logger *const loggers[] = {
      &logging::verbose_log, &logging::debug_log, &logging::info_log,
      &logging::warning_log, &logging::error_log, &logging::fatal_log,
    };

  }  // namespace

  video_packet_queue_t video_packets(const safe::mail_t &hub) {
    return hub->get_or_create_queue<video::packet_t>(video_packets_id, packet_queue_capacity);
  }

  audio::packet_queue_t audio_packets(const safe::mail_t &hub) {
    return hub->get_or_create_queue<audio::packet_t>(audio_packets_id, packet_queue_capacity);
  }

  ping_queue_t make_ping_queue() {
    return std::make_shared<safe::queue_t<ping_t>>(ping_queue_capacity);
  }

  logging::min_max_avg_periodic_logger<double> make_statistics(int level, std::string label, std::string unit,
                                                               std::chrono::seconds interval) {
    const int index = level < 0 ? 0 : (level > 5 ? 5 : level);
    return {*loggers[index], std::move(label), std::move(unit), interval, level >= config::host.min_log_level};
  }

  std::string hex16(std::uint16_t value, bool memory_order) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::uint8_t bytes[2];
    if (memory_order) {
      std::memcpy(bytes, &value, sizeof(value));
    } else {
      bytes[0] = static_cast<std::uint8_t>(value >> 8);
      bytes[1] = static_cast<std::uint8_t>(value);
    }
    return {digits[bytes[0] >> 4], digits[bytes[0] & 15], digits[bytes[1] >> 4], digits[bytes[1] & 15]};
  }

}  // namespace stream
