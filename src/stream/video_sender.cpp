#include "stream/video_sender.h"

#include "foundation/config.h"
#include "platform/datagram.h"
#include "stream/mail_instances.h"
#include "stream/nal_replace.h"

#include <algorithm>
#include <stdexcept>

namespace stream {

  namespace {

    using namespace std::chrono_literals;

    constexpr std::size_t packet_size_overhead = 16;
    constexpr std::size_t max_batch_shards = 64;
    constexpr std::size_t max_batch_bytes = 65536;
    constexpr auto statistics_interval = 20s;

    double milliseconds(std::chrono::steady_clock::duration d) {
      return std::chrono::duration<double, std::milli>(d).count();
    }

    // Shards per millisecond; a shard size beyond the rate's resolution still sends one per millisecond.
    std::size_t pacing_rate(std::size_t shard_size) {
      return std::max<std::size_t>(800000 / shard_size / 8, 1);
    }

    std::vector<std::uint8_t> frame_payload(video::packet_raw_t &packet) {
      std::span<const std::uint8_t> encoded {packet.data(), static_cast<std::size_t>(packet.data_size())};
      std::vector<std::uint8_t> payload(encoded.begin(), encoded.end());
      if (!packet.is_idr()) {
        return payload;
      }
      auto apply = [&payload](const video::replacement_list_t &list) {
        for (const auto &replacement : list) {
          payload = replace_nal_unit(payload, replacement.original, replacement.replacement);
        }
      };
      if (packet.replacements) {
        apply(*packet.replacements);
      }
      apply(packet.owned_replacements);
      return payload;
    }

    frame_type type_of(video::packet_raw_t &packet) {
      if (packet.is_idr()) {
        return frame_type::key;
      }
      return packet.after_ref_frame_invalidation ? frame_type::after_invalidation : frame_type::other;
    }

  }  // namespace

  video_sender::video_sender(int socket, sleep_until_fn sleep_until):
      socket_(socket),
      sleep_until_(std::move(sleep_until)),
      origin_(clock::now()),
      pacing_end_(origin_),
      frame_processing_latency_(make_statistics(1, "Frame processing latency", "ms", statistics_interval)),
      batch_latency_(make_statistics(1, "Network: each send_batch() latency", "ms", statistics_interval)),
      block_latency_(make_statistics(1, "Network: each FEC block latency", "ms", statistics_interval)),
      frame_network_latency_(make_statistics(1, "Network: frame's overall network latency", "ms", statistics_interval)) {}

  void video_sender::send_frame(video::packet_raw_t &packet, video_session_view &session) {
    const auto dequeued = clock::now();
    if (session.packet_size <= static_cast<int>(packet_size_overhead)) {
      throw std::invalid_argument("packet size leaves no room for shard data");
    }
    const auto packet_size = static_cast<std::size_t>(session.packet_size);
    const std::size_t shard_size = packet_size + packet_size_overhead;
    const auto payload = frame_payload(packet);

    std::uint16_t latency = 0;
    if (packet.frame_timestamp) {
      latency = processing_latency(*packet.frame_timestamp, clock::now());
      frame_processing_latency_.collect_and_log(latency / 10.0);
    }
    const auto header = make_frame_header(latency, type_of(packet), payload.size(), packet_size);
    auto shards = split_with_header_room(shard_header_size, packet_size - packet_size_overhead, header, payload);

    const auto plan = plan_frame(shards.size(), shard_size, config::stream.fec_percentage);
    if (!plan) {
      return;
    }

    const auto frame_index = static_cast<std::uint32_t>(packet.frame_index());
    const std::size_t rate = pacing_rate(shard_size);
    const auto pace_start = std::max(clock::now(), pacing_end_);
    std::size_t sent = 0;
    std::size_t since_pace = 0;
    for (std::size_t i = 0; i < plan->block_count; ++i) {
      const auto block_started = clock::now();
      const bool duplicate = !packet.frame_timestamp;
      block_context context;
      context.frame_index = frame_index;
      context.timestamp = rtp_timestamp(duplicate ? pacing_end_ : *packet.frame_timestamp, origin_);
      context.min_parity_shards = session.min_parity_shards;
      context.cipher = session.cipher;

      shard_block block;
      if (!build_block(shards, *plan, i, context, *session.state, block)) {
        throw std::runtime_error("video shard encryption failed");
      }
      block_latency_.collect_and_log(milliseconds(clock::now() - block_started));

      send_block(block, session, pace_start, sent, since_pace);
      pacing_end_ = pace_start + std::chrono::nanoseconds(sent * 1'000'000 / rate);

      BOOST_LOG(verbose_log) << "Sent Frame seq [" << frame_index << "] pts [" << context.timestamp << "] shards ["
                             << block.shard_count() << "/" << block.fec_percentage << "%]"
                             << (duplicate ? " Dupe" : "") << (packet.is_idr() ? " Key" : "")
                             << (packet.after_ref_frame_invalidation ? " RFI" : "");
    }
    frame_network_latency_.collect_and_log(milliseconds(clock::now() - dequeued));
  }

  void video_sender::send_block(const shard_block &block, const video_session_view &session,
                                clock::time_point pace_start, std::size_t &sent, std::size_t &since_pace) {
    const std::size_t shard_size = static_cast<std::size_t>(session.packet_size) + packet_size_overhead;
    const std::size_t rate = pacing_rate(shard_size);
    const std::size_t batch_limit = std::clamp<std::size_t>(max_batch_bytes / shard_size, 1, max_batch_shards);
    const bool encrypted = !block.prefixes.empty();
    const std::size_t count = block.shard_count();

    std::size_t batch_start = 0;
    while (batch_start < count) {
      const std::size_t batch = std::min(batch_limit, count - batch_start);
      if (since_pace >= rate || sent == 0) {
        sleep_until_(pace_start + std::chrono::nanoseconds(sent * 1'000'000 / rate));
        since_pace = 0;
      }

      platf::datagram_batch_request request {
        .headers = encrypted ? block.prefixes.data() : nullptr,
        .header_size = encrypted ? video_prefix_size : 0,
        .payload_buffers = block.payload(),
        .payload_size = shard_size,
        .block_offset = batch_start,
        .block_count = batch,
        .socket = socket_,
        .target_address = session.peer.address(),
        .target_port = session.peer.port(),
        .source_address = session.source,
      };
      const auto started = clock::now();
      const auto result = platf::send_datagram_batch(request);
      batch_latency_.collect_and_log(milliseconds(clock::now() - started));
      if (!result) {
        // Whatever the kernel already took must not go out twice.
        BOOST_LOG(verbose_log) << "Falling back to unbatched send";
        for (std::size_t k = batch_start + result.sent; k < batch_start + batch; ++k) {
          platf::send_datagram({
            .header = encrypted ? block.prefixes.data() + k * video_prefix_size : nullptr,
            .header_size = encrypted ? video_prefix_size : 0,
            .payload = block.shards[k],
            .payload_size = shard_size,
            .socket = socket_,
            .target_address = session.peer.address(),
            .target_port = session.peer.port(),
            .source_address = session.source,
          });
        }
      }
      sent += batch;
      since_pace += batch;
      batch_start += batch;
    }
  }

}  // namespace stream
