#include "bitstream_fixtures.h"
#include "video/bitstream/hevc_parameter_sets.h"
#include "video/bitstream/parameter_set_rewrite.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace bitstream;

namespace {

  stream_description_t bt709_limited(int width = 1920, int height = 1080, int refs = 0) {
    stream_description_t stream;
    stream.color_primaries = 1;
    stream.color_trc = 1;
    stream.colorspace = 1;
    stream.full_range = false;
    stream.refs = refs;
    stream.width = width;
    stream.height = height;
    return stream;
  }

  // The unit of a byte-stream result, without its four-byte start code.
  std::span<const std::uint8_t> body(const std::vector<std::uint8_t> &annexb) {
    EXPECT_GE(annexb.size(), 5u);
    EXPECT_TRUE(std::equal(annexb.begin(), annexb.begin() + 4, std::begin({0, 0, 0, 1})));
    return std::span(annexb).subspan(4);
  }

  bool contains(const std::vector<std::uint8_t> &haystack, const std::vector<std::uint8_t> &needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
  }

}  // namespace

TEST(ParameterSetRewrite, ConformanceWindowOffsets) {
  struct case_t {
    int coded_w, coded_h, display_w, display_h;
    std::uint32_t chroma;
    bool separate;
    std::optional<window_offsets_t> expected;
  };
  const case_t cases[] {
    {1920, 1088, 1920, 1080, 1, false, window_offsets_t {0, 0, 0, 4}},
    {1922, 1080, 1921, 1080, 1, false, std::nullopt},  // odd difference in 4:2:0
    {1920, 1080, 1920, 1080, 1, false, std::nullopt},  // nothing to crop
    {1920, 1080, 1921, 1080, 1, false, std::nullopt},  // display larger than coded
    {0, 1080, 1920, 1080, 1, false, std::nullopt},
    {1920, 1080, -2, 1080, 1, false, std::nullopt},
    {1923, 1081, 1920, 1080, 3, false, window_offsets_t {0, 3, 0, 1}},
    {1923, 1081, 1920, 1080, 0, false, window_offsets_t {0, 3, 0, 1}},
    {1923, 1081, 1920, 1080, 2, true, window_offsets_t {0, 3, 0, 1}},
    {1924, 1081, 1920, 1080, 2, false, window_offsets_t {0, 2, 0, 1}},  // 4:2:2 halves only the width
    {1923, 1080, 1920, 1080, 2, false, std::nullopt},
    {1920, 1080, 1900, 1000, 4, false, std::nullopt},  // unknown chroma format
    {200000, 1080, 1, 1080, 3, false, std::nullopt},  // offset beyond 16 bits
    {131072, 1080, 2, 1080, 1, false, window_offsets_t {0, 65535, 0, 0}},
  };
  for (auto &c : cases) {
    EXPECT_EQ(conformance_window_offsets(c.coded_w, c.coded_h, c.display_w, c.display_h, c.chroma, c.separate), c.expected)
      << c.coded_w << "x" << c.coded_h << " -> " << c.display_w << "x" << c.display_h << " chroma " << c.chroma;
  }
}

TEST(ParameterSetRewrite, H264SpsGetsColourAndRestrictionsAndKeepsTheRest) {
  auto source = fixtures::h264_sps(4);
  auto au = fixtures::h264_access_unit(source);
  auto stream = bt709_limited();
  stream.colorspace = 5;  // distinct from the primaries, to see each field land in its place
  auto result = h264_vui_sps(stream, au);
  ASSERT_FALSE(result.empty());
  EXPECT_TRUE(contains(au, result.original));
  EXPECT_EQ(result.original, annexb_unit(h264::write_sps(source)));

  auto sps = h264::parse_sps(body(result.new_unit));
  ASSERT_TRUE(sps);
  ASSERT_TRUE(sps->vui);
  auto &vui = *sps->vui;
  EXPECT_TRUE(vui.video_signal_type_present_flag);
  EXPECT_EQ(vui.video_format, 5);
  EXPECT_FALSE(vui.video_full_range_flag);
  EXPECT_TRUE(vui.colour_description_present_flag);
  EXPECT_EQ(vui.colour_primaries, 1);
  EXPECT_EQ(vui.transfer_characteristics, 1);
  EXPECT_EQ(vui.matrix_coefficients, 5);
  EXPECT_FALSE(vui.aspect_ratio_info_present_flag);  // the old VUI is cleared, not merged
  EXPECT_FALSE(vui.timing_info_present_flag);
  EXPECT_FALSE(vui.nal_hrd);
  EXPECT_TRUE(vui.bitstream_restriction_flag);
  EXPECT_TRUE(vui.motion_vectors_over_pic_boundaries_flag);
  EXPECT_EQ(vui.log2_max_mv_length_horizontal, 16u);
  EXPECT_EQ(vui.log2_max_mv_length_vertical, 16u);
  EXPECT_EQ(vui.max_num_reorder_frames, 0u);
  // refs 0 keeps the encoder's reference count.
  EXPECT_EQ(sps->max_num_ref_frames, 4u);
  EXPECT_EQ(vui.max_dec_frame_buffering, 4u);
  auto expected = source;
  expected.vui = vui;
  EXPECT_EQ(*sps, expected);
}

TEST(ParameterSetRewrite, H264ClientReferenceLimitAndFullRange) {
  auto au = fixtures::h264_access_unit(fixtures::h264_sps(4));
  auto stream = bt709_limited(1920, 1080, 1);
  stream.full_range = true;
  auto result = h264_vui_sps(stream, au);
  auto sps = h264::parse_sps(body(result.new_unit));
  ASSERT_TRUE(sps && sps->vui);
  EXPECT_EQ(sps->max_num_ref_frames, 1u);
  EXPECT_EQ(sps->vui->max_dec_frame_buffering, 1u);
  EXPECT_TRUE(sps->vui->video_full_range_flag);
  EXPECT_TRUE(sps_has_vui(au, codec_t::h264));
  auto bare = fixtures::h264_sps();
  bare.vui.reset();
  EXPECT_FALSE(sps_has_vui(fixtures::h264_access_unit(bare), codec_t::h264));
}

TEST(ParameterSetRewrite, HevcVuiTakesTimingFromTheVpsAndCropsToTheRequest) {
  fixtures::hevc_shape shape;  // coded 1920x1088, no window
  auto au = fixtures::hevc_access_unit(shape);
  auto stream = bt709_limited(1920, 1080);
  auto result = hevc_vui_sps(stream, au);
  ASSERT_FALSE(result.empty());
  EXPECT_TRUE(contains(au, result.vps.original));
  EXPECT_TRUE(contains(au, result.sps.original));

  auto vps = hevc::parse_vps(body(result.vps.new_unit));
  ASSERT_TRUE(vps);
  EXPECT_TRUE(vps->general_progressive_source_flag);
  auto sps = hevc::parse_sps(body(result.sps.new_unit));
  ASSERT_TRUE(sps && sps->vui);
  EXPECT_TRUE(sps->general_progressive_source_flag);
  EXPECT_TRUE(sps->conformance_window_flag);
  EXPECT_EQ(sps->conf_win_right_offset, 0u);
  EXPECT_EQ(sps->conf_win_bottom_offset, 4u);
  auto &vui = *sps->vui;
  EXPECT_EQ(vui.colour_primaries, 1);
  EXPECT_EQ(vui.transfer_characteristics, 1);
  EXPECT_EQ(vui.matrix_coefficients, 1);
  EXPECT_EQ(vui.video_format, 5);
  EXPECT_TRUE(vui.vui_timing_info_present_flag);
  EXPECT_EQ(vui.vui_num_units_in_tick, 1u);
  EXPECT_EQ(vui.vui_time_scale, 60u);  // the VPS's, not the old VUI's 30
  EXPECT_TRUE(vui.vui_poc_proportional_to_timing_flag);
  EXPECT_FALSE(vui.hrd_parameters);
  EXPECT_FALSE(vui.default_display_window_flag);
  EXPECT_TRUE(vui.bitstream_restriction_flag);
  EXPECT_TRUE(vui.restricted_ref_pic_lists_flag);
  EXPECT_EQ(vui.min_spatial_segmentation_idc, 0u);
  EXPECT_EQ(vui.max_bytes_per_pic_denom, 0u);
  EXPECT_EQ(vui.log2_max_mv_length_horizontal, 15u);
  EXPECT_EQ(vui.log2_max_mv_length_vertical, 15u);
}

TEST(ParameterSetRewrite, HevcVuiKeepsTheWindowWhenNoneFits) {
  fixtures::hevc_shape shape;
  shape.width = 1922;
  shape.height = 1080;
  auto result = hevc_vui_sps(bt709_limited(1921, 1080), fixtures::hevc_access_unit(shape));
  ASSERT_FALSE(result.empty());
  auto sps = hevc::parse_sps(body(result.sps.new_unit));
  ASSERT_TRUE(sps && sps->vui);
  EXPECT_FALSE(sps->conformance_window_flag);
  EXPECT_EQ(sps->vui->colour_primaries, 1);
}

TEST(ParameterSetRewrite, HevcCropOnlyWhenTheDisplaySizeDiffers) {
  fixtures::hevc_shape exact;
  exact.conformance_window = true;
  exact.conf_bottom = 4;  // 1088 - 2 * 4 = 1080 already
  EXPECT_FALSE(hevc_crop_sps(bt709_limited(), fixtures::hevc_access_unit(exact)));

  fixtures::hevc_shape uncropped;
  auto au = fixtures::hevc_access_unit(uncropped);
  auto crop = hevc_crop_sps(bt709_limited(), au);
  ASSERT_TRUE(crop);
  EXPECT_TRUE(contains(au, crop->original));
  auto before = hevc::parse_sps(body(crop->original));
  auto after = hevc::parse_sps(body(crop->new_unit));
  ASSERT_TRUE(before && after);
  EXPECT_TRUE(after->conformance_window_flag);
  EXPECT_EQ(after->conf_win_bottom_offset, 4u);
  EXPECT_EQ(after->vui, before->vui);  // nothing else changes
  EXPECT_EQ(after->general_progressive_source_flag, before->general_progressive_source_flag);

  EXPECT_FALSE(hevc_crop_sps(bt709_limited(1921, 1080), au));  // odd: no window exists
}

TEST(ParameterSetRewrite, UnreadableOrIncompletePacketsGiveNothing) {
  auto h264 = fixtures::h264_access_unit(fixtures::h264_sps());
  std::vector<std::uint8_t> no_slice(h264.begin(), h264.end() - static_cast<long>(fixtures::h264_idr_slice().size() + 4));
  EXPECT_TRUE(h264_vui_sps(bt709_limited(), no_slice).empty());
  auto broken = h264;
  broken[5] = 0xff;  // profile stays, the rest of the SPS turns to garbage
  broken[8] = 0x00;
  broken[9] = 0x00;
  broken[10] = 0x00;
  broken[11] = 0x00;
  EXPECT_TRUE(h264_vui_sps(bt709_limited(), broken).empty());
  EXPECT_TRUE(h264_vui_sps(bt709_limited(), {}).empty());

  fixtures::hevc_shape shape;
  std::vector<std::uint8_t> without_vps;
  fixtures::append(without_vps, fixtures::hevc_sps(shape));
  fixtures::append(without_vps, fixtures::hevc_pps());
  fixtures::append(without_vps, fixtures::hevc_idr_slice());
  EXPECT_TRUE(hevc_vui_sps(bt709_limited(), without_vps).empty());
  EXPECT_TRUE(hevc_crop_sps(bt709_limited(), without_vps));  // cropping needs no VPS
  EXPECT_FALSE(hevc_crop_sps(bt709_limited(), std::vector<std::uint8_t> {0, 0, 1, 0x26, 0x01}));
}
