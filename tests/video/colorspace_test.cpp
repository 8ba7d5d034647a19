/*
 * Pins down how a stream's colours are derived, from the request to the numbers used for
 * conversion. The requested mode and dynamic range, with the display's HDR state, select a
 * colorspace, range and bit depth. That choice is then translated into FFmpeg's colour tags and
 * into the vectors that turn RGB into YUV. The tests are tables of inputs and expected values,
 * including unknown ids and the fallbacks they lead to.
 */
#include "video/colorspace.h"
#include "support/log_capture.h"
#include "video_test_support.h"

#include <gtest/gtest.h>

using video::colorspace_e;

TEST(StreamColorspace, ChoiceFromRequestAndDisplay) {
  struct case_t {
    // The lowest bit picks the range and the rest the matrix: 5 is full-range BT.2020. Mode 7 has
    // an unknown matrix and falls back to Rec. 709, but its odd value still gives full range.
    int csc_mode;
    int dynamic_range;
    // Matters only when dynamic_range is not 0. With both set, BT.2020 HDR wins over the requested
    // matrix: mode 2 with range 2 gives bt2020 on an HDR display and rec709 on an SDR one.
    bool display_hdr;
    colorspace_e colorspace;
    bool full_range;
    int bit_depth;
    const char *error;  // the one error line expected, or null
  };
  const case_t cases[] {
    {0, 0, false, colorspace_e::rec601, false, 8, nullptr},
    {1, 0, false, colorspace_e::rec601, true, 8, nullptr},
    {2, 0, false, colorspace_e::rec709, false, 8, nullptr},
    {3, 0, false, colorspace_e::rec709, true, 8, nullptr},
    {3, 0, true, colorspace_e::rec709, true, 8, nullptr},  // an SDR request stays SDR on an HDR display
    {4, 0, false, colorspace_e::rec709, false, 8, "BT.2020 SDR colorspace expects 10-bit color depth, falling back to Rec. 709"},
    {4, 1, false, colorspace_e::bt2020sdr, false, 10, nullptr},
    {4, 1, true, colorspace_e::bt2020, false, 10, nullptr},
    {5, 1, true, colorspace_e::bt2020, true, 10, nullptr},
    {2, 1, false, colorspace_e::rec709, false, 10, nullptr},  // HDR asked on an SDR display: 10-bit SDR
    {7, 0, false, colorspace_e::rec709, true, 8, "Unknown video colorspace in csc, falling back to Rec. 709"},
    {2, 2, false, colorspace_e::rec709, false, 10, "Unknown dynamicRange value, falling back to 10-bit color depth"},
    {2, 2, true, colorspace_e::bt2020, false, 10, "Unknown dynamicRange value, falling back to 10-bit color depth"},
  };
  for (auto &c : cases) {
    // A new capture for each case keeps the errors of earlier cases out of the count below.
    log_capture log;
    video::config_t config;
    config.encoder_csc_mode = c.csc_mode;
    config.dynamic_range = c.dynamic_range;
    auto chosen = video::choose_stream_colorspace(config, c.display_hdr);
    auto where = ::testing::Message() << "mode " << c.csc_mode << " range " << c.dynamic_range << " hdr " << c.display_hdr;
    EXPECT_EQ(chosen.colorspace, c.colorspace) << where;
    EXPECT_EQ(chosen.full_range, c.full_range) << where;
    EXPECT_EQ(chosen.bit_depth, c.bit_depth) << where;
    // Counting every error as well as looking for the text makes a second, unexpected error fail
    // the case.
    EXPECT_EQ(log.count("Error: "), c.error ? 1 : 0) << where << log.text();
    if (c.error) {
      EXPECT_TRUE(log.contains(c.error)) << where << log.text();
    }
  }
}

TEST(StreamColorspace, FfmpegPropertiesPerColorspace) {
  struct case_t {
    // A plain int, so that the table can hold 9, which is no known colorspace and must give
    // unspecified tags while still honouring the range flag.
    int colorspace;
    bool full_range;
    AVColorPrimaries primaries;
    AVColorTransferCharacteristic transfer;
    AVColorSpace matrix;
    AVColorRange range;
    int software_format;
  };
  const case_t cases[] {
    {0, false, AVCOL_PRI_SMPTE170M, AVCOL_TRC_SMPTE170M, AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG, 5},
    {1, true, AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_SPC_BT709, AVCOL_RANGE_JPEG, 1},
    {2, false, AVCOL_PRI_BT2020, AVCOL_TRC_BT2020_10, AVCOL_SPC_BT2020_NCL, AVCOL_RANGE_MPEG, 9},
    {3, false, AVCOL_PRI_BT2020, AVCOL_TRC_SMPTE2084, AVCOL_SPC_BT2020_NCL, AVCOL_RANGE_MPEG, 9},
    {9, true, AVCOL_PRI_UNSPECIFIED, AVCOL_TRC_UNSPECIFIED, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_JPEG, 5},
  };
  for (auto &c : cases) {
    // The depth is 8 in all rows, even for BT.2020, so the expected tags follow from the
    // colorspace and the range flag alone.
    video::stream_colorspace_t in {static_cast<colorspace_e>(c.colorspace), c.full_range, 8};
    auto out = video::avcodec_colorspace_of(in);
    EXPECT_EQ(out.primaries, c.primaries) << c.colorspace;
    EXPECT_EQ(out.transfer_function, c.transfer) << c.colorspace;
    EXPECT_EQ(out.matrix, c.matrix) << c.colorspace;
    EXPECT_EQ(out.range, c.range) << c.colorspace;
    EXPECT_EQ(out.software_format, c.software_format) << c.colorspace;
  }
  // Both have the same primaries, matrix and depth; the transfer function is what makes only the
  // first one HDR.
  EXPECT_TRUE(video::is_hdr_colorspace({colorspace_e::bt2020, false, 10}));
  EXPECT_FALSE(video::is_hdr_colorspace({colorspace_e::bt2020sdr, false, 10}));
}

TEST(StreamColorspace, ColourVectorsConvertRgbToYuv) {
  struct case_t {
    int colorspace;
    // The coefficients follow from Kr, Kg and Kb. For BT.601 (0.299, 0.587, 0.114), u0 = -0.299 /
    // (2 * (1 - 0.114)) = -0.168736 and v2 = -0.114 / (2 * (1 - 0.299)) = -0.081312.
    float u0, u1, v1, v2;
  };
  const case_t cases[] {
    {0, -0.168736f, -0.331264f, -0.418688f, -0.0813124f},
    {1, -0.114572f, -0.385428f, -0.454153f, -0.0458471f},
    {2, -0.13963f, -0.36037f, -0.459786f, -0.0402143f},
  };
  for (auto &c : cases) {
    auto *limited = video::color_vectors_by_id(c.colorspace, false);
    auto *full = video::color_vectors_by_id(c.colorspace, true);
    EXPECT_NE(limited, full);
    EXPECT_NEAR(limited->color_vec_u[0], c.u0, 1e-6);
    EXPECT_NEAR(limited->color_vec_u[1], c.u1, 1e-6);
    EXPECT_NEAR(limited->color_vec_v[1], c.v1, 1e-6);
    EXPECT_NEAR(limited->color_vec_v[2], c.v2, 1e-6);
    // White has full luma and neutral chroma; the vectors of one matrix share Kr, Kg, Kb.
    auto *y = limited->color_vec_y;
    EXPECT_NEAR(y[0] + y[1] + y[2], 1.0f, 1e-6);
    // For white the three colour weights cancel out, which leaves the offset of 0.5 in the fourth
    // element, the middle of the chroma range.
    EXPECT_NEAR(limited->color_vec_u[0] + limited->color_vec_u[1] + limited->color_vec_u[2] + limited->color_vec_u[3], 0.5f, 1e-6);
    EXPECT_NEAR(limited->color_vec_v[0] + limited->color_vec_v[1] + limited->color_vec_v[2] + limited->color_vec_v[3], 0.5f, 1e-6);
    // Limited range in 8-bit steps: luma spans 219/255 = 0.858824 above an offset of 16/255 =
    // 0.0627451, and chroma spans 224/255 = 0.878431.
    EXPECT_NEAR(limited->range_y[0], 0.858824f, 1e-6);
    EXPECT_NEAR(limited->range_y[1], 0.0627451f, 1e-6);
    EXPECT_NEAR(limited->range_uv[0], 0.878431f, 1e-6);
    EXPECT_EQ(full->range_y[0], 1.0f);
    EXPECT_EQ(full->range_uv[1], 0.0f);
  }
  // Pointers are compared, so these ids must share one table entry. The two BT.2020 variants
  // differ in transfer function, not in matrix, and an unknown id gets the entry of id 0 for the
  // same range.
  EXPECT_EQ(video::color_vectors_by_id(3, false), video::color_vectors_by_id(2, false));
  EXPECT_EQ(video::color_vectors_by_id(42, true), video::color_vectors_by_id(0, true));
  EXPECT_EQ(video::color_vectors_for({colorspace_e::rec709, true, 8}), video::color_vectors_by_id(1, true));
}
