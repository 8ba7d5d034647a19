#include "stream/nal_replace.h"

#include <gtest/gtest.h>

#include <string>

namespace {

  using bytes = std::vector<std::uint8_t>;

  bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto &part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  }

  const bytes sc4 {0, 0, 0, 1};
  const bytes sc3 {0, 0, 1};
  // H.264 units: SPS (7), PPS (8), IDR slice (5).
  const bytes sps {0x67, 0x42, 0x00, 0x1f, 0xaa};
  const bytes new_sps {0x67, 0x42, 0x00, 0x1f, 0xbb, 0xcc, 0xdd};
  const bytes pps {0x68, 0xce, 0x3c, 0x80};
  const bytes idr {0x65, 0x88, 0x84, 0x21, 0x43};
  // HEVC units: VPS (32), SPS (33), PPS (34), IDR (19).
  const bytes hevc_vps {0x40, 0x01, 0x0c, 0x01};
  const bytes hevc_sps {0x42, 0x01, 0x01, 0x60};
  const bytes hevc_new_sps {0x42, 0x01, 0x01, 0x60, 0x99, 0x98, 0x97, 0x96};
  const bytes hevc_pps {0x44, 0x01, 0xc1, 0x72};
  const bytes hevc_idr {0x26, 0x01, 0xaf, 0x06};

  bytes replace(const bytes &frame, const bytes &old_unit, const bytes &new_unit) {
    return stream::replace_nal_unit(frame, old_unit, new_unit);
  }

  struct splice_case {
    std::string name;
    bytes frame;
    bytes old_unit;
    bytes new_unit;
    bytes expected;
  };

  class nal_replace: public ::testing::TestWithParam<splice_case> {};

  TEST_P(nal_replace, gives_the_expected_frame) {
    const auto &c = GetParam();
    EXPECT_EQ(replace(c.frame, c.old_unit, c.new_unit), c.expected);
  }

  const bytes annexb_frame = cat({sc4, sps, sc4, pps, sc3, idr});
  const bytes far_frame = cat({sc4, bytes(4100, 0x55), sc4, sps, sc4, idr});
  const bytes straddling_frame = cat({sc4, bytes(4088, 0x55), sc4, sps, sc4, idr});
  const bytes prefixed_hevc = cat({{0, 0, 0, 4}, hevc_vps, {0, 0, 0, 4}, hevc_sps, {0, 0, 0, 4}, hevc_pps, {0, 0, 0, 4}, hevc_idr});
  // Splits with 2-byte prefixes only: read as 4-byte prefixes the first length is 0x00040000.
  const bytes two_byte_prefixed = cat({{0, 5}, sps, {0, 4}, pps, {0, 5}, idr});

  INSTANTIATE_TEST_SUITE_P(
    cases, nal_replace,
    ::testing::Values(
      splice_case {"start_coded_old_and_new_are_exchanged", annexb_frame, cat({sc4, sps}), cat({sc4, new_sps}),
                   cat({sc4, new_sps, sc4, pps, sc3, idr})},
      splice_case {"bare_old_after_a_start_code_is_exchanged_in_place", annexb_frame, pps, {0x68, 0x11},
                   cat({sc4, sps, sc4, {0x68, 0x11}, sc3, idr})},
      // The same bytes at offset 0 are no unit boundary; the SPS is replaced by type instead.
      splice_case {"bare_old_at_the_frame_start_falls_back_to_the_type", cat({sps, sc4, sps, sc4, idr}), sps, new_sps,
                   cat({sps, sc4, new_sps, sc4, idr})},
      splice_case {"old_beyond_the_window_counts_as_not_found_and_the_type_decides", far_frame, cat({sc4, sps}),
                   cat({sc4, new_sps}), cat({sc4, bytes(4100, 0x55), sc4, new_sps, sc4, idr})},
      splice_case {"old_straddling_the_window_counts_as_not_found", straddling_frame, cat({sc4, sps}), cat({sc4, new_sps}),
                   cat({sc4, bytes(4088, 0x55), sc4, new_sps, sc4, idr})},
      splice_case {"a_non_parameter_set_whose_old_bytes_are_missing_changes_nothing", annexb_frame, {9, 9, 9},
                   cat({sc4, {0x65, 0x01}}), annexb_frame},
      splice_case {"empty_new_bytes_change_nothing", annexb_frame, cat({sc4, sps}), {}, annexb_frame},
      splice_case {"empty_old_bytes_change_nothing", annexb_frame, {}, cat({sc4, new_sps}), annexb_frame},
      splice_case {"a_longer_hevc_sps_gets_a_new_four_byte_prefix", prefixed_hevc, {1, 2, 3},
                   cat({{0, 0, 0, 8}, hevc_new_sps}),
                   cat({{0, 0, 0, 4}, hevc_vps, {0, 0, 0, 8}, hevc_new_sps, {0, 0, 0, 4}, hevc_pps, {0, 0, 0, 4}, hevc_idr})},
      splice_case {"a_frame_with_two_byte_prefixes_keeps_them", two_byte_prefixed, {1, 2, 3}, new_sps,
                   cat({{0, 7}, new_sps, {0, 4}, pps, {0, 5}, idr})}),
    [](const auto &info) { return info.param.name; });

  TEST(nal_replace_of_type, a_frame_without_that_type_gives_nothing) {
    EXPECT_FALSE(stream::replace_nal_unit_of_type(cat({sc4, pps, sc4, idr}), false, 7, new_sps));
    EXPECT_FALSE(stream::replace_nal_unit_of_type(cat({sc4, sps}), true, 33, hevc_new_sps));
    EXPECT_FALSE(stream::replace_nal_unit_of_type({}, false, 7, new_sps));
  }

  TEST(nal_replace_of_type, empty_units_between_start_codes_are_skipped) {
    const auto replaced = stream::replace_nal_unit_of_type(cat({sc3, sc4, sps, sc4, idr}), false, 7, new_sps);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(*replaced, cat({sc3, sc4, new_sps, sc4, idr}));
  }

  TEST(nal_replace_of_type, a_unit_too_long_for_the_frames_prefix_is_refused) {
    const bytes frame = cat({{5}, sps, {5}, idr});  // one-byte prefixes
    bytes long_sps(300, 0x11);
    long_sps[0] = 0x67;
    EXPECT_FALSE(stream::replace_nal_unit_of_type(frame, false, 7, long_sps));
    EXPECT_EQ(replace(frame, {1, 2}, long_sps), frame);
  }

}  // namespace
