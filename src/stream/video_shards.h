#pragma once
// Cutting one encoded frame into the video stream's shards: an 8-byte frame
// header in front of the encoded bytes, fixed-size shards with a 32-byte
// header each, at most four forward-error-correction blocks with
// Reed-Solomon parity shards, and, when the session encrypts video, an
// AES-GCM prefix per shard. The bytes are final once a block is built; the
// send thread only paces and sends them.

#include "foundation/crypto_cipher.h"
#include "platform/datagram.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace stream {

  inline constexpr std::size_t shard_header_size = 32;
  inline constexpr std::size_t frame_header_size = 8;
  inline constexpr std::size_t video_prefix_size = 32;
  inline constexpr std::size_t max_fec_blocks = 4;
  // The shard index and count fields of the FEC information are 10 bits wide.
  inline constexpr std::size_t max_shards_per_block = 1023;
  inline constexpr std::size_t max_shards_per_code = 255;

  // What a session's video sender keeps from frame to frame.
  struct video_stream_state {
    std::uint32_t sequence = 0;
    std::uint64_t iv_counter = 0;
  };

  // Frame type byte of the frame header.
  enum class frame_type : std::uint8_t {
    other = 1,
    key = 2,
    after_invalidation = 5,
  };

  // `latency` in units of 0.1 ms; `payload_size` the encoded bytes' length.
  std::array<std::uint8_t, frame_header_size> make_frame_header(std::uint16_t latency, frame_type type,
                                                                std::size_t payload_size, std::size_t packet_size);

  // Host processing latency in 0.1 ms from the capture time to `now`.
  std::uint16_t processing_latency(std::chrono::steady_clock::time_point capture,
                                   std::chrono::steady_clock::time_point now);

  // 90 kHz timestamp of `at` counted from `origin`, rounded half to even.
  std::uint32_t rtp_timestamp(std::chrono::steady_clock::time_point at, std::chrono::steady_clock::time_point origin);

  // The two ranges concatenated and cut into pieces of `piece_size` bytes, each
  // behind `header_room` zero bytes; the last piece holds what is left.
  std::vector<std::uint8_t> split_with_header_room(std::size_t header_room, std::size_t piece_size,
                                                   std::span<const std::uint8_t> first,
                                                   std::span<const std::uint8_t> second);

  // How a frame's shard buffer is divided into blocks.
  struct frame_plan {
    std::size_t shard_size = 0;
    std::size_t total = 0;  // bytes of the shard buffer
    std::size_t block_count = 0;
    std::size_t block_size = 0;  // bytes, a multiple of shard_size
    int fec_percentage = 0;
    bool fec_skipped = false;  // the frame needed more blocks than allowed
  };

  // Nothing, after the error log, when the frame cannot be described on the
  // wire: a block of more than 1023 shards, or a block past the frame's end.
  std::optional<frame_plan> plan_frame(std::size_t total, std::size_t shard_size, int fec_percentage);

  // One block, ready to send: data shards in the frame buffer, a padded copy
  // of a short last data shard and the parity shards in `tail`.
  struct shard_block {
    std::size_t data_shards = 0;
    std::size_t parity_shards = 0;
    int fec_percentage = 0;
    std::vector<std::uint8_t *> shards;
    std::vector<std::uint8_t> tail;
    std::vector<std::uint8_t> prefixes;  // one per shard when encrypted, else empty
    std::array<platf::payload_buffer, 2> buffers {};
    std::size_t buffer_count = 0;

    std::size_t shard_count() const { return data_shards + parity_shards; }
    std::span<const platf::payload_buffer> payload() const { return {buffers.data(), buffer_count}; }
  };

  struct block_context {
    std::uint32_t frame_index = 0;
    std::uint32_t timestamp = 0;
    int min_parity_shards = 0;
    crypto::aes_gcm_context *cipher = nullptr;  // null: sent in the clear
  };

  // Writes the headers of block `index`, computes its parity and encrypts it;
  // advances the state's sequence by every shard and its IV counter by every
  // encrypted shard. False when encryption fails (nothing may be sent then).
  bool build_block(std::vector<std::uint8_t> &frame_buffer, const frame_plan &plan, std::size_t index,
                   const block_context &context, video_stream_state &state, shard_block &block);

}  // namespace stream
