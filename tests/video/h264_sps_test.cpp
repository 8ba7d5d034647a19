/*
 * Round-trips H.264 sequence parameter sets through the writer and parser, with all optional parts
 * and without them, and checks that damaged units are refused. It also reads the ids that link a
 * slice to its PPS and a PPS to its SPS.
 */
#include "bitstream_fixtures.h"
#include "video/bitstream/h264_sps.h"

#include <gtest/gtest.h>

using namespace bitstream;

TEST(H264Sps, WriteThenParseGivesTheSameRecord) {
  auto sps = fixtures::h264_sps();
  auto unit = h264::write_sps(sps);
  auto parsed = h264::parse_sps(unit);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, sps);
  // num_units_in_tick = 1 puts 00 00 00 01 into the payload: it must have been escaped.
  auto rbsp = unescape_rbsp(std::span(unit).subspan(1));
  EXPECT_GT(unit.size() - 1, rbsp.size());
  EXPECT_EQ(h264::write_sps(*parsed), unit);
}

TEST(H264Sps, RecordsWithoutOptionalPartsRoundTrip) {
  auto sps = fixtures::h264_sps();
  sps.profile_idc = 66;  // baseline: no chroma format, bit depth or scaling fields
  sps.pic_order_cnt_type = 2;
  // Values behind absent syntax are reset too: they are not written, so the parser cannot restore
  // them and the record comparison would fail.
  sps.offset_for_ref_frame.clear();
  sps.offset_for_non_ref_pic = sps.offset_for_top_to_bottom_field = 0;
  sps.seq_scaling_matrix_present_flag = false;
  for (auto &list : sps.scaling_lists) list.reset();
  sps.frame_mbs_only_flag = false;
  sps.mb_adaptive_frame_field_flag = true;
  sps.frame_cropping_flag = false;
  sps.frame_crop_bottom_offset = 0;
  sps.vui.reset();
  auto parsed = h264::parse_sps(h264::write_sps(sps));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, sps);
}

TEST(H264Sps, BrokenUnitsAreRejected) {
  auto unit = h264::write_sps(fixtures::h264_sps());
  // The cuts run from the header byte alone to well inside the fields.
  for (std::size_t keep : {1u, 2u, 5u, 12u}) {
    EXPECT_FALSE(h264::parse_sps(std::span(unit).first(keep))) << keep;
  }
  auto extra = unit;
  extra.insert(extra.end(), {0xff, 0x80});  // data after the stop bit
  EXPECT_FALSE(h264::parse_sps(extra));
  auto pps = fixtures::h264_pps();
  EXPECT_FALSE(h264::parse_sps(pps));
  auto ids = h264::parse_pps_ids(pps);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->sps_id, 0u);
  EXPECT_EQ(h264::parse_slice_pps_id(fixtures::h264_idr_slice()), 0u);
}
