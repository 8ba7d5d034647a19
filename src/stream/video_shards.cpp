#include "stream/video_shards.h"

#include "fec/fec.h"
#include "foundation/logging.h"
#include "foundation/wire_bytes.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace stream {

  namespace {

    // Keeps data plus parity shards of a block within one code at any percentage.
    constexpr std::size_t fec_budget = 25500;
    constexpr std::size_t packet_size_overhead = 16;  // shard size minus packet size

    namespace shard_field {
      constexpr std::size_t marker = 0;
      constexpr std::size_t sequence = 2;
      constexpr std::size_t timestamp = 4;
      constexpr std::size_t packet_index = 16;
      constexpr std::size_t frame_index = 20;
      constexpr std::size_t flags = 24;
      constexpr std::size_t extra = 26;
      constexpr std::size_t block_info = 27;
      constexpr std::size_t fec_info = 28;
    }  // namespace shard_field

    constexpr std::uint8_t shard_marker = 0x90;
    constexpr std::uint8_t flag_picture_data = 0x01;
    constexpr std::uint8_t flag_end_of_block = 0x02;
    constexpr std::uint8_t flag_start_of_block = 0x04;
    constexpr std::uint8_t extra_flags = 0x10;

    std::size_t ceil_div(std::size_t a, std::size_t b) {
      return (a + b - 1) / b;
    }

    struct parity_choice {
      std::size_t shards = 0;
      int percentage = 0;
    };

    // The client's minimum raises the parity of a small block; a code holds
    // at most 255 shards, so a large minimum is cut to what still fits.
    constexpr int max_header_percentage = 255;

    parity_choice choose_parity(std::size_t data_shards, int percentage, int min_parity_shards) {
      parity_choice choice {0, percentage};
      if (percentage <= 0) {
        return {0, 0};
      }
      choice.shards = ceil_div(static_cast<std::size_t>(percentage) * data_shards, 100);
      if (min_parity_shards > 0 && choice.shards < static_cast<std::size_t>(min_parity_shards)) {
        choice.percentage = static_cast<int>(static_cast<std::size_t>(min_parity_shards) * 100 / data_shards);
        choice.shards = static_cast<std::size_t>(min_parity_shards);
        BOOST_LOG(verbose_log) << "Increasing FEC percentage to " << choice.percentage
                               << " to meet parity shard minimum";
      }
      if (data_shards + choice.shards > max_shards_per_code) {
        const std::size_t room = data_shards < max_shards_per_code ? max_shards_per_code - data_shards : 0;
        choice.percentage = static_cast<int>(room * 100 / data_shards);
        choice.shards = ceil_div(static_cast<std::size_t>(choice.percentage) * data_shards, 100);
        BOOST_LOG(warning_log) << "Limiting parity to [" << choice.shards << "] shards for a block of ["
                               << data_shards << "] data shards";
      }
      // The percentage has 8 bits in the shard header; more would run into
      // the shard index. Clients then see at least as much parity as is sent.
      choice.percentage = std::min(choice.percentage, max_header_percentage);
      return choice;
    }

    void write_data_shard_fields(std::uint8_t *shard, std::uint32_t packet_index, std::uint32_t frame_index,
                                 std::uint8_t flags, std::uint8_t block_info) {
      byte_order::store_le32(shard + shard_field::packet_index, packet_index);
      byte_order::store_le32(shard + shard_field::frame_index, frame_index);
      shard[shard_field::flags] = flags;
      shard[shard_field::flags + 1] = 0;
      shard[shard_field::extra] = extra_flags;
      shard[shard_field::block_info] = block_info;
    }

    void write_common_fields(std::uint8_t *shard, std::uint16_t sequence, std::uint32_t timestamp,
                             std::uint32_t frame_index, std::uint8_t block_info, std::uint32_t fec_info) {
      shard[shard_field::marker] = shard_marker;
      byte_order::store_be16(shard + shard_field::sequence, sequence);
      byte_order::store_be32(shard + shard_field::timestamp, timestamp);
      byte_order::store_le32(shard + shard_field::frame_index, frame_index);
      shard[shard_field::block_info] = block_info;
      byte_order::store_le32(shard + shard_field::fec_info, fec_info);
    }

    bool encrypt_shard(std::uint8_t *shard, std::size_t shard_size, std::uint8_t *prefix, std::uint32_t frame_index,
                       crypto::aes_gcm_context &cipher, video_stream_state &state, crypto::iv_t &iv) {
      std::fill(iv.begin(), iv.end(), 0);
      byte_order::store_le64(iv.data(), state.iv_counter);
      iv[11] = 'V';
      ++state.iv_counter;
      std::memcpy(prefix, iv.data(), iv.size());
      byte_order::store_le32(prefix + 12, frame_index);
      const std::string_view plaintext {reinterpret_cast<const char *>(shard), shard_size};
      return cipher.encrypt_with_tag(plaintext, prefix + 16, shard, iv) >= 0;
    }

  }  // namespace

  std::array<std::uint8_t, frame_header_size> make_frame_header(std::uint16_t latency, frame_type type,
                                                                std::size_t payload_size, std::size_t packet_size) {
    const std::size_t room = packet_size - packet_size_overhead;
    std::size_t last_shard = (payload_size + frame_header_size) % room;
    if (last_shard == 0) {
      last_shard = room;
    }
    std::array<std::uint8_t, frame_header_size> header {};
    header[0] = 1;
    byte_order::store_le16(header.data() + 1, latency);
    header[3] = static_cast<std::uint8_t>(type);
    byte_order::store_le16(header.data() + 4, static_cast<std::uint16_t>(last_shard));
    return header;
  }

  std::uint16_t processing_latency(std::chrono::steady_clock::time_point capture,
                                   std::chrono::steady_clock::time_point now) {
    const std::int64_t elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - capture).count();
    if (elapsed < -149999) {
      return 0;
    }
    return static_cast<std::uint16_t>(std::min<std::int64_t>((elapsed / 1000 + 50) / 100, 65535));
  }

  std::uint32_t rtp_timestamp(std::chrono::steady_clock::time_point at, std::chrono::steady_clock::time_point origin) {
    const std::int64_t ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(at - origin).count() * 9;
    std::int64_t quotient = ticks / 100000;
    std::int64_t remainder = ticks % 100000;
    if (remainder < 0) {
      quotient -= 1;
      remainder += 100000;
    }
    if (remainder > 50000 || (remainder == 50000 && (quotient & 1) != 0)) {
      quotient += 1;
    }
    return static_cast<std::uint32_t>(quotient);
  }

  std::vector<std::uint8_t> split_with_header_room(std::size_t header_room, std::size_t piece_size,
                                                   std::span<const std::uint8_t> first,
                                                   std::span<const std::uint8_t> second) {
    const std::size_t total = first.size() + second.size();
    const std::size_t pieces = ceil_div(total, piece_size);
    std::vector<std::uint8_t> out(total + header_room * pieces);
    for (std::size_t k = 0; k < pieces; ++k) {
      std::uint8_t *to = out.data() + k * (header_room + piece_size) + header_room;
      const std::size_t begin = k * piece_size;
      const std::size_t end = std::min(begin + piece_size, total);
      for (std::size_t at = begin; at < end;) {
        if (at < first.size()) {
          const std::size_t n = std::min(end, first.size()) - at;
          std::memcpy(to, first.data() + at, n);
          to += n;
          at += n;
        } else {
          const std::size_t n = end - at;
          std::memcpy(to, second.data() + (at - first.size()), n);
          to += n;
          at += n;
        }
      }
    }
    return out;
  }

  std::optional<frame_plan> plan_frame(std::size_t total, std::size_t shard_size, int fec_percentage) {
    frame_plan plan;
    plan.shard_size = shard_size;
    plan.total = total;
    plan.fec_percentage = std::max(fec_percentage, 0);
    const std::size_t budget_shards = std::max<std::size_t>(fec_budget / (static_cast<std::size_t>(plan.fec_percentage) + 100), 1);
    plan.block_count = std::max<std::size_t>(ceil_div(total, budget_shards * shard_size), 1);
    if (plan.block_count > max_fec_blocks) {
      BOOST_LOG(warning_log) << "Skipping FEC for abnormally large encoded frame (needed " << plan.block_count
                             << " FEC blocks)";
      plan.block_count = max_fec_blocks;
      plan.fec_percentage = 0;
      plan.fec_skipped = true;
    }
    BOOST_LOG(verbose_log) << "Generating " << plan.block_count << " FEC blocks";

    plan.block_size = ceil_div(total / plan.block_count, shard_size) * shard_size;
    if (plan.block_size / shard_size > max_shards_per_block) {
      // The block's shard count would not fit its 10-bit field: no client could rebuild the frame.
      BOOST_LOG(error_log) << "Encoder produced a frame too large to send! Is the encoder broken? (needed "
                           << plan.block_size / shard_size << " packets)";
      return std::nullopt;
    }
    if ((plan.block_count - 1) * plan.block_size >= total) {
      BOOST_LOG(error_log) << "Broadcast video failed " << "FEC block out of range";
      return std::nullopt;
    }
    return plan;
  }

  bool build_block(std::vector<std::uint8_t> &frame_buffer, const frame_plan &plan, std::size_t index,
                   const block_context &context, video_stream_state &state, shard_block &block) {
    const std::size_t S = plan.shard_size;
    const std::size_t begin = index * plan.block_size;
    const std::size_t end = std::min(begin + plan.block_size, plan.total);
    const std::size_t d = ceil_div(end - begin, S);
    const std::size_t last_length = end - begin - (d - 1) * S;
    const bool short_last = last_length < S;
    const std::uint32_t q = state.sequence;
    const auto block_info = static_cast<std::uint8_t>((plan.block_count - 1) * 64 + index * 16);

    auto parity = choose_parity(d, plan.fec_percentage, context.min_parity_shards);
    fec_codec *codec = nullptr;
    if (parity.shards > 0) {
      codec = fec_codec_create(static_cast<std::int32_t>(d), static_cast<std::int32_t>(parity.shards));
      if (codec == nullptr) {
        BOOST_LOG(error_log) << "No parity for a block of [" << d << "] data and [" << parity.shards
                             << "] parity shards";
        parity = {0, 0};
      }
    }

    block.data_shards = d;
    block.parity_shards = parity.shards;
    block.fec_percentage = parity.percentage;
    block.tail.assign(((short_last ? 1 : 0) + parity.shards) * S, 0);
    block.shards.resize(d + parity.shards);
    std::uint8_t *block_start = frame_buffer.data() + begin;
    for (std::size_t k = 0; k < d; ++k) {
      block.shards[k] = block_start + k * S;
    }
    if (short_last) {
      std::memcpy(block.tail.data(), block_start + (d - 1) * S, last_length);
      block.shards[d - 1] = block.tail.data();
    }
    for (std::size_t j = 0; j < parity.shards; ++j) {
      block.shards[d + j] = block.tail.data() + ((short_last ? 1 : 0) + j) * S;
    }

    for (std::size_t k = 0; k < d; ++k) {
      std::uint8_t flags = flag_picture_data;
      if (k == 0) {
        flags |= flag_start_of_block;
      }
      if (k == d - 1) {
        flags |= flag_end_of_block;
      }
      write_data_shard_fields(block.shards[k], static_cast<std::uint32_t>((q + k) * 256), context.frame_index, flags,
                              block_info);
    }

    if (codec != nullptr) {
      fec_codec_encode(codec, block.shards.data(), static_cast<std::int32_t>(d + parity.shards),
                       static_cast<std::int32_t>(S));
      fec_codec_release(codec);
    }

    const std::size_t count = d + parity.shards;
    block.prefixes.assign(context.cipher != nullptr ? count * video_prefix_size : 0, 0);
    crypto::iv_t iv(12);
    for (std::size_t j = 0; j < count; ++j) {
      const auto fec_info = static_cast<std::uint32_t>((d << 22) + (j << 12) +
                                                       (static_cast<std::size_t>(parity.percentage) << 4));
      write_common_fields(block.shards[j], static_cast<std::uint16_t>(q + j), context.timestamp, context.frame_index,
                          block_info, fec_info);
      if (context.cipher != nullptr &&
          !encrypt_shard(block.shards[j], S, block.prefixes.data() + j * video_prefix_size, context.frame_index,
                         *context.cipher, state, iv)) {
        return false;
      }
    }

    block.buffer_count = 0;
    const std::size_t full_shards = short_last ? d - 1 : d;
    if (full_shards > 0) {
      block.buffers[block.buffer_count++] = {block_start, full_shards * S};
    }
    if (!block.tail.empty()) {
      block.buffers[block.buffer_count++] = {block.tail.data(), block.tail.size()};
    }
    state.sequence = q + static_cast<std::uint32_t>(count);
    return true;
  }

}  // namespace stream
