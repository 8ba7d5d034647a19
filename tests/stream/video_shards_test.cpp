#include "stream/video_shards.h"

#include "fec/fec.h"
#include "foundation/wire_bytes.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>

namespace {

  using namespace std::chrono_literals;
  using bytes = std::vector<std::uint8_t>;
  using byte_order::load_be;
  using byte_order::load_le;

  constexpr std::size_t packet_size = 1024;
  constexpr std::size_t shard_size = packet_size + 16;
  constexpr std::size_t room = packet_size - 16;

  class VideoShards: public ::testing::Test {
  protected:
    static void SetUpTestSuite() { fec_select_kernels(); }
  };

  bytes random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    bytes out(n);
    std::generate(out.begin(), out.end(), [&] { return static_cast<std::uint8_t>(random()); });
    return out;
  }

  // A frame's shard buffer of exactly `shards` shards' worth of data (the last one full).
  bytes shard_buffer(std::size_t shards) {
    const auto payload = random_bytes(shards * room - stream::frame_header_size, 7);
    const auto header = stream::make_frame_header(0, stream::frame_type::other, payload.size(), packet_size);
    return stream::split_with_header_room(32, room, header, payload);
  }

  struct built_frame {
    stream::frame_plan plan;
    std::vector<stream::shard_block> blocks;
  };

  built_frame build(bytes &buffer, int fec_percentage, int min_parity, stream::video_stream_state &state,
                    crypto::aes_gcm_context *cipher = nullptr) {
    built_frame frame;
    auto plan = stream::plan_frame(buffer.size(), shard_size, fec_percentage);
    EXPECT_TRUE(plan);
    frame.plan = *plan;
    for (std::size_t i = 0; i < plan->block_count; ++i) {
      stream::shard_block block;
      const stream::block_context context {.frame_index = 77, .timestamp = 0x01020304,
                                           .min_parity_shards = min_parity, .cipher = cipher};
      EXPECT_TRUE(stream::build_block(buffer, *plan, i, context, state, block));
      frame.blocks.push_back(std::move(block));
    }
    return frame;
  }

  TEST_F(VideoShards, SplittingPutsHeaderRoomBeforeEveryPiece) {
    const bytes first {1, 2, 3};
    const bytes second {4, 5, 6, 7, 8};
    const auto out = stream::split_with_header_room(2, 3, first, second);
    EXPECT_EQ(out, (bytes {0, 0, 1, 2, 3, 0, 0, 4, 5, 6, 0, 0, 7, 8}));
    EXPECT_TRUE(stream::split_with_header_room(2, 3, {}, {}).empty());
  }

  TEST_F(VideoShards, FrameHeaderCarriesTypeLatencyAndLastShardLength) {
    struct row {
      std::size_t payload;
      std::uint16_t last_shard;
    };
    // An encoded length plus 8 that fills the last shard exactly gives the full room.
    for (const auto &r : {row {room - 8, room}, row {2 * room - 8, room}, row {100, 108}, row {room, 8}}) {
      const auto header = stream::make_frame_header(0x1234, stream::frame_type::after_invalidation, r.payload, packet_size);
      EXPECT_EQ(header[0], 1);
      EXPECT_EQ(load_le<2>(header.data() + 1), 0x1234u);
      EXPECT_EQ(header[3], 5);
      EXPECT_EQ(load_le<2>(header.data() + 4), r.last_shard) << "payload " << r.payload;
      EXPECT_EQ(load_le<2>(header.data() + 6), 0u);
    }
  }

  TEST_F(VideoShards, LatencyAndTimestampArithmetic) {
    const auto t0 = std::chrono::steady_clock::time_point {} + 1h;
    EXPECT_EQ(stream::processing_latency(t0, t0 + 12'345'678ns), 123);  // 12.3 ms, rounded at 0.1 ms
    EXPECT_EQ(stream::processing_latency(t0, t0 - 100us), 0);
    EXPECT_EQ(stream::processing_latency(t0, t0 + 10s), 65535);
    // 90 kHz: 1 s is 90000 ticks; half a tick rounds to the even neighbour.
    EXPECT_EQ(stream::rtp_timestamp(t0 + 1s, t0), 90000u);
    EXPECT_EQ(stream::rtp_timestamp(t0 + 50us, t0), 4u);   // 4.5 ticks
    EXPECT_EQ(stream::rtp_timestamp(t0 + 150us, t0), 14u);  // 13.5 ticks
    EXPECT_EQ(stream::rtp_timestamp(t0 + 55556ns, t0), 5u);
  }

  TEST_F(VideoShards, BlocksFollowTheBudgetAndParityTheirPercentage) {
    // 20 %: 212 shards per block; 500 shards' worth makes 3 blocks of 167 (the last 166).
    auto buffer = shard_buffer(500);
    stream::video_stream_state state;
    auto frame = build(buffer, 20, 0, state);
    EXPECT_EQ(frame.plan.block_count, 3u);
    EXPECT_EQ(frame.plan.block_size, 167 * shard_size);
    ASSERT_EQ(frame.blocks.size(), 3u);
    EXPECT_EQ(frame.blocks[0].data_shards, 167u);
    EXPECT_EQ(frame.blocks[2].data_shards, 166u);
    for (const auto &block : frame.blocks) {
      EXPECT_EQ(block.parity_shards, 34u);
      EXPECT_EQ(block.fec_percentage, 20);
    }
    EXPECT_EQ(state.sequence, 167u + 34 + 167 + 34 + 166 + 34);
  }

  TEST_F(VideoShards, ParityMinimumAndItsLimits) {
    struct row {
      std::string name;
      std::size_t shards;
      int percentage;
      int minimum;
      std::size_t parity;
      int header_percentage;
      std::string log;
    };
    const std::vector<row> rows {
      {"minimum raises a small block", 2, 20, 3, 3, 150, "Increasing FEC percentage to 150 to meet parity shard minimum"},
      {"no parity at 0 percent, minimum or not", 2, 0, 3, 0, 0, ""},
      {"a minimum past one code is cut to fit", 200, 20, 100, 54, 27, "Limiting parity to [54] shards"},
      {"a percentage past its header field is written as 255", 1, 20, 4, 4, 255, ""},
    };
    for (const auto &r : rows) {
      log_capture log;
      auto buffer = shard_buffer(r.shards);
      stream::video_stream_state state;
      auto frame = build(buffer, r.percentage, r.minimum, state);
      ASSERT_EQ(frame.blocks.size(), 1u) << r.name;
      const auto &block = frame.blocks[0];
      EXPECT_LE(block.data_shards + block.parity_shards, 255u) << r.name;
      EXPECT_EQ(block.parity_shards, r.parity) << r.name;
      EXPECT_EQ(block.fec_percentage, r.header_percentage) << r.name;
      const std::uint32_t fec_info = static_cast<std::uint32_t>(load_le<4>(block.shards[0] + 28));
      EXPECT_EQ((fec_info >> 4) & 0xFF, static_cast<std::uint32_t>(r.header_percentage)) << r.name;
      for (std::size_t j = 0; j < block.data_shards + block.parity_shards; ++j) {
        const auto info = static_cast<std::uint32_t>(load_le<4>(block.shards[j] + 28));
        EXPECT_EQ(info >> 22, block.data_shards) << r.name;
        EXPECT_EQ((info >> 12) & 0x3FF, j) << r.name;
      }
      if (!r.log.empty()) {
        EXPECT_TRUE(log.contains(r.log)) << r.name;
      }
    }
  }

  TEST_F(VideoShards, ShardHeadersNumberEveryShardAcrossBlocksAndFrames) {
    stream::video_stream_state state {.sequence = 65530, .iv_counter = 0};
    for (int frame_number = 0; frame_number < 2; ++frame_number) {
      auto buffer = shard_buffer(300);
      auto frame = build(buffer, 20, 0, state);
      ASSERT_EQ(frame.plan.block_count, 2u);
      std::uint32_t expected_sequence = frame_number == 0 ? 65530 : 65530 + 150 + 30 + 150 + 30;
      for (std::size_t i = 0; i < frame.blocks.size(); ++i) {
        const auto &block = frame.blocks[i];
        const std::uint32_t block_start = expected_sequence;
        for (std::size_t j = 0; j < block.shard_count(); ++j) {
          const std::uint8_t *shard = block.shards[j];
          SCOPED_TRACE("frame " + std::to_string(frame_number) + " block " + std::to_string(i) + " shard " + std::to_string(j));
          EXPECT_EQ(shard[0], 0x90);
          EXPECT_EQ(load_be<2>(shard + 2), (block_start + j) & 0xFFFF);
          EXPECT_EQ(load_be<4>(shard + 4), 0x01020304u);
          EXPECT_EQ(load_le<4>(shard + 20), 77u);
          EXPECT_EQ(shard[27], 1 * 64 + i * 16);
          EXPECT_EQ(load_le<4>(shard + 28), (block.data_shards << 22) + (j << 12) + (20 << 4));
          if (j < block.data_shards) {
            EXPECT_EQ(load_le<4>(shard + 16), ((block_start + j) * 256) & 0xFFFFFFFFu);
            std::uint8_t flags = 0x01 | (j == 0 ? 0x04 : 0) | (j + 1 == block.data_shards ? 0x02 : 0);
            EXPECT_EQ(shard[24], flags);
            EXPECT_EQ(shard[26], 0x10);
          }
        }
        expected_sequence += static_cast<std::uint32_t>(block.shard_count());
      }
    }
  }

  TEST_F(VideoShards, AnyErasuresUpToTheParityCountRebuildTheFrame) {
    const auto payload = random_bytes(150 * room + 321, 11);
    const auto header = stream::make_frame_header(0, stream::frame_type::key, payload.size(), packet_size);
    auto buffer = stream::split_with_header_room(32, room, header, payload);
    stream::video_stream_state state;
    auto frame = build(buffer, 20, 2, state);

    std::mt19937 random(3);
    bytes rebuilt;
    for (auto &block : frame.blocks) {
      const std::size_t n = block.shard_count();
      std::vector<bytes> copies;
      for (std::size_t j = 0; j < n; ++j) copies.emplace_back(block.shards[j], block.shards[j] + shard_size);
      std::vector<std::size_t> order(n);
      std::iota(order.begin(), order.end(), 0);
      std::shuffle(order.begin(), order.end(), random);
      bytes marks(n, 0);
      for (std::size_t k = 0; k < block.parity_shards; ++k) {
        marks[order[k]] = 1;
        std::fill(copies[order[k]].begin(), copies[order[k]].end(), 0xEE);
      }
      // The receiver rebuilds over the shards as the parity saw them: bytes 0-15 and 28-31 zero.
      // Bytes 20-23 and 27 of a parity shard carry the frame's fields, so a rebuilt shard's
      // header is the block's to restore; its data comes back exactly.
      std::vector<std::uint8_t *> pointers;
      for (auto &copy : copies) {
        std::fill(copy.begin(), copy.begin() + 16, 0);
        std::fill(copy.begin() + 28, copy.begin() + 32, 0);
        pointers.push_back(copy.data());
      }
      auto *codec = fec_codec_create(static_cast<int>(block.data_shards), static_cast<int>(block.parity_shards));
      ASSERT_NE(codec, nullptr);
      ASSERT_EQ(fec_codec_decode(codec, pointers.data(), marks.data(), static_cast<int>(n), static_cast<int>(shard_size)), 0);
      fec_codec_release(codec);
      for (std::size_t j = 0; j < block.data_shards; ++j) {
        rebuilt.insert(rebuilt.end(), copies[j].begin() + 32, copies[j].end());
      }
    }
    ASSERT_GE(rebuilt.size(), header.size() + payload.size());
    EXPECT_TRUE(std::equal(header.begin(), header.end(), rebuilt.begin()));
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), rebuilt.begin() + header.size()));
    EXPECT_TRUE(std::all_of(rebuilt.begin() + header.size() + payload.size(), rebuilt.end(), [](auto b) { return b == 0; }));
  }

  TEST_F(VideoShards, EncryptedShardsUseConsecutiveCountersAndDecryptToTheShard) {
    const bytes key(16, 0x42);
    crypto::aes_gcm_context cipher(key, false);
    crypto::aes_gcm_context opener(key, false);
    auto buffer = shard_buffer(3);
    stream::video_stream_state state {.sequence = 0, .iv_counter = 41};
    auto plain_buffer = buffer;
    stream::video_stream_state plain_state;
    auto plain = build(plain_buffer, 20, 0, plain_state);
    auto frame = build(buffer, 20, 0, state, &cipher);

    const auto &block = frame.blocks[0];
    ASSERT_EQ(block.prefixes.size(), block.shard_count() * 32);
    EXPECT_EQ(state.iv_counter, 41 + block.shard_count());
    for (std::size_t j = 0; j < block.shard_count(); ++j) {
      const std::uint8_t *prefix = block.prefixes.data() + j * 32;
      EXPECT_EQ(load_le<8>(prefix), 41 + j);
      EXPECT_EQ(prefix[11], 'V');
      EXPECT_EQ(load_le<4>(prefix + 12), 77u);
      std::string tagged(reinterpret_cast<const char *>(prefix + 16), 16);
      tagged.append(reinterpret_cast<const char *>(block.shards[j]), shard_size);
      crypto::iv_t iv(prefix, prefix + 12);
      bytes opened;
      ASSERT_EQ(opener.decrypt(tagged, opened, iv), 0) << "shard " << j;
      EXPECT_EQ(opened, bytes(plain.blocks[0].shards[j], plain.blocks[0].shards[j] + shard_size)) << "shard " << j;
    }
  }

  TEST_F(VideoShards, FramesThatCannotBeDescribedAreRefused) {
    log_capture log;
    // Over four blocks' worth at 20 %: four blocks, no parity.
    auto large = stream::plan_frame(900 * shard_size, shard_size, 20);
    ASSERT_TRUE(large);
    EXPECT_EQ(large->block_count, 4u);
    EXPECT_EQ(large->fec_percentage, 0);
    EXPECT_TRUE(log.contains("Skipping FEC for abnormally large encoded frame (needed 5 FEC blocks)"));
    // Over 1023 shards in a block do not fit the shard fields.
    EXPECT_FALSE(stream::plan_frame(4 * 1024 * shard_size, shard_size, 20));
    EXPECT_TRUE(log.contains("Encoder produced a frame too large to send! Is the encoder broken? (needed 1024 packets)"));
  }

}  // namespace
