/*
 * Checks the HEVC SPS and VPS parsers and writers on generated units. An unchanged record must
 * write back to identical bytes, which also covers the parts kept only as raw bits. A changed
 * record must read back with its new values while the untouched fields and the trailing extension
 * bits survive. Truncated units and units of the wrong type must be refused.
 */
#include "bitstream_fixtures.h"
#include "video/bitstream/hevc_parameter_sets.h"

#include <gtest/gtest.h>

using namespace bitstream;

TEST(HevcParameterSets, ParsesTheFieldsARewriteNeeds) {
  // The shape drives the generated unit, so the values set here are the ones expected back from
  // the parser below.
  fixtures::hevc_shape shape;
  shape.conformance_window = true;
  shape.conf_right = 3;
  shape.conf_bottom = 4;
  auto sps = hevc::parse_sps(fixtures::hevc_sps(shape));
  ASSERT_TRUE(sps);
  EXPECT_EQ(sps->max_sub_layers_minus1, 1u);
  EXPECT_EQ(sps->pic_width_in_luma_samples, 1920u);
  EXPECT_EQ(sps->pic_height_in_luma_samples, 1088u);
  EXPECT_TRUE(sps->conformance_window_flag);
  EXPECT_EQ(sps->conf_win_right_offset, 3u);
  EXPECT_EQ(sps->conf_win_bottom_offset, 4u);
  EXPECT_FALSE(sps->general_progressive_source_flag);
  ASSERT_TRUE(sps->vui);
  EXPECT_EQ(sps->vui->colour_primaries, 6);
  EXPECT_EQ(sps->vui->def_disp_win_bottom_offset, 4u);
  EXPECT_EQ(sps->vui->vui_time_scale, 30u);
  ASSERT_TRUE(sps->vui->hrd_parameters);
  EXPECT_EQ(sps->vui->log2_max_mv_length_vertical, 15u);

  // The last two arguments are the tick length and time scale: 60000 / 1001 gives about 59.94
  // ticks per second.
  auto vps = hevc::parse_vps(fixtures::hevc_vps(shape, 1001, 60000));
  ASSERT_TRUE(vps);
  EXPECT_TRUE(vps->timing_info_present_flag);
  EXPECT_EQ(vps->num_units_in_tick, 1001u);
  EXPECT_EQ(vps->time_scale, 60000u);
  EXPECT_TRUE(vps->poc_proportional_to_timing_flag);
}

TEST(HevcParameterSets, UnchangedRecordsWriteTheSameBytes) {
  // The sub-layer count changes how many per-layer entries precede the later fields, and the VUI
  // may be absent, so each combination moves those fields to other bit positions.
  for (std::uint32_t sub_layers : {0u, 1u, 3u}) {
    for (bool vui : {false, true}) {
      fixtures::hevc_shape shape;
      shape.max_sub_layers_minus1 = sub_layers;
      shape.vui = vui;
      auto sps_unit = fixtures::hevc_sps(shape);
      auto sps = hevc::parse_sps(sps_unit);
      ASSERT_TRUE(sps) << sub_layers << vui;
      EXPECT_EQ(hevc::write_sps(*sps), sps_unit) << sub_layers << vui;
      auto vps_unit = fixtures::hevc_vps(shape);
      auto vps = hevc::parse_vps(vps_unit);
      ASSERT_TRUE(vps) << sub_layers;
      EXPECT_EQ(hevc::write_vps(*vps), vps_unit) << sub_layers;
    }
  }
}

// The HRD is kept as its bits, but it must be read past exactly for the
// bitstream restriction after it to be found: sub-picture parameters add two
// values to every CPB of both the NAL and the VCL HRD.
TEST(HevcParameterSets, HrdWithSubPictureParametersIsReadPast) {
  for (std::uint32_t sub_layers : {0u, 2u}) {
    fixtures::hevc_shape shape;
    shape.max_sub_layers_minus1 = sub_layers;
    shape.sub_picture_hrd = true;
    auto unit = fixtures::hevc_sps(shape);
    auto sps = hevc::parse_sps(unit);
    ASSERT_TRUE(sps) << sub_layers;
    ASSERT_TRUE(sps->vui);
    ASSERT_TRUE(sps->vui->hrd_parameters);
    EXPECT_TRUE(sps->vui->bitstream_restriction_flag);
    // These come after the HRD, so skipping one bit too many or too few would shift them and spoil
    // their values.
    EXPECT_EQ(sps->vui->max_bytes_per_pic_denom, 2u);
    EXPECT_EQ(sps->vui->log2_max_mv_length_horizontal, 15u);
    EXPECT_EQ(sps->vui->log2_max_mv_length_vertical, 15u);
    EXPECT_EQ(hevc::write_sps(*sps), unit) << sub_layers;
  }
}

TEST(HevcParameterSets, ChangedFieldsReadBackAndTheRestIsKept) {
  fixtures::hevc_shape shape;
  auto original = hevc::parse_sps(fixtures::hevc_sps(shape));
  ASSERT_TRUE(original);
  // The copy takes the layout along with the fields; that is where the original payload bits and
  // their positions are held.
  auto changed = *original;
  changed.general_progressive_source_flag = true;
  changed.conformance_window_flag = true;
  changed.conf_win_bottom_offset = 4;
  // Built from nothing rather than edited, so the new VUI can differ in length from the old one
  // and the extension data behind it may land at another bit offset.
  hevc::vui_t vui;
  vui.video_signal_type_present_flag = true;
  vui.colour_description_present_flag = true;
  vui.colour_primaries = 9;
  vui.transfer_characteristics = 16;
  vui.matrix_coefficients = 9;
  vui.video_full_range_flag = true;
  vui.vui_timing_info_present_flag = true;
  vui.vui_num_units_in_tick = 1;  // zero runs: escaped on the way out
  vui.vui_time_scale = 60;
  vui.bitstream_restriction_flag = true;
  vui.restricted_ref_pic_lists_flag = true;
  vui.log2_max_mv_length_horizontal = 15;
  // No HRD is set in the new VUI, so the comparison further down also proves that none is carried
  // over from the original.
  changed.vui = vui;

  auto unit = hevc::write_sps(changed);
  auto reread = hevc::parse_sps(unit);
  ASSERT_TRUE(reread);
  EXPECT_TRUE(reread->general_progressive_source_flag);
  EXPECT_TRUE(reread->conformance_window_flag);
  EXPECT_EQ(reread->conf_win_bottom_offset, 4u);
  EXPECT_EQ(reread->vui, vui);
  EXPECT_EQ(reread->pic_width_in_luma_samples, original->pic_width_in_luma_samples);
  // The extension data after the VUI is copied bit for bit.
  auto tail = [](const hevc::sps_t &s) {
    auto &l = s.layout;
    std::vector<bool> bits;
    // Bits are read most significant first: position 13 is in byte 1 (13 >> 3), shifted right by 2
    // (7 - 5). Comparing single bits keeps the check independent of byte alignment, and the stop
    // bit itself is left out.
    for (auto p = l.vui_end; p < l.stop_bit; ++p) bits.push_back((l.rbsp[p >> 3] >> (7 - (p & 7))) & 1);
    return bits;
  };
  EXPECT_EQ(tail(*reread), tail(*original));
  // A fixed size keeps the comparison above from passing on two empty tails.
  EXPECT_EQ(tail(*original).size(), 14u);
}

TEST(HevcParameterSets, BrokenUnitsAreRejected) {
  fixtures::hevc_shape shape;
  auto sps = fixtures::hevc_sps(shape);
  // Two bytes are just the HEVC NAL header; the longer cuts end inside the payload.
  for (std::size_t keep : {2u, 3u, 10u, 20u, 40u}) {
    EXPECT_FALSE(hevc::parse_sps(std::span(sps).first(keep))) << keep;
  }
  auto vps = fixtures::hevc_vps(shape);
  EXPECT_FALSE(hevc::parse_vps(std::span(vps).first(12)));
  // A complete unit, but of another NAL type, so the type in the header has to be checked before
  // the fields are read.
  EXPECT_FALSE(hevc::parse_sps(vps));
  EXPECT_EQ(hevc::parse_slice_pps_id(fixtures::hevc_idr_slice()), 0u);
  auto ids = hevc::parse_pps_ids(fixtures::hevc_pps());
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->sps_id, 0u);
}
