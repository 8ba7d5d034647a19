/*
 * Pins down the encoder tables and their lookups: the order in which encoders are probed, the
 * platform formats derived for each one, the mapping of FFmpeg device and pixel types to platform
 * kinds, and the codec that serves a requested video format. Expected values are spelled out per
 * encoder, so a changed table entry fails here under that encoder's name.
 */
#include "video/encoder_definitions.h"
#include "support/log_capture.h"
#include "video_test_support.h"

#include <gtest/gtest.h>

using platf::memory_kind;
using platf::pixel_format;

TEST(EncoderDefinitions, ProbeOrderAndDerivedPlatformFormats) {
  auto &order = video::encoder_probe_order();
  // An assertion rather than an expectation, because the lines below index three entries and must
  // not run on a shorter list.
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0]->name, "nvenc");
  EXPECT_EQ(order[1]->name, "vaapi");
  EXPECT_EQ(order[2]->name, "software");

  struct case_t {
    video::encoder_t *encoder;
    memory_kind kind;
    pixel_format f8, f10, f444_8, f444_10;
  };
  const case_t cases[] {
    {&video::nvenc, memory_kind::cuda, pixel_format::nv12, pixel_format::p010, pixel_format::unknown, pixel_format::unknown},
    {&video::vaapi, memory_kind::vaapi, pixel_format::nv12, pixel_format::p010, pixel_format::unknown, pixel_format::unknown},
    {&video::software, memory_kind::system, pixel_format::yuv420p, pixel_format::yuv420p10, pixel_format::unknown, pixel_format::unknown},
  };
  for (auto &c : cases) {
    auto &f = *c.encoder->platform_formats;
    EXPECT_EQ(f.dev_type, c.kind) << c.encoder->name;
    EXPECT_EQ(f.pix_fmt_8bit, c.f8) << c.encoder->name;
    EXPECT_EQ(f.pix_fmt_10bit, c.f10) << c.encoder->name;
    EXPECT_EQ(f.pix_fmt_yuv444_8bit, c.f444_8) << c.encoder->name;
    EXPECT_EQ(f.pix_fmt_yuv444_10bit, c.f444_10) << c.encoder->name;
  }
  // Only the software encoder can take 4:4:4, and it offers no AV1.
  EXPECT_TRUE(video::software.has(video::YUV444_CAPABLE));
  EXPECT_FALSE(video::nvenc.has(video::YUV444_CAPABLE) || video::vaapi.has(video::YUV444_CAPABLE));
  EXPECT_TRUE(video::software.av1.name.empty());
}

TEST(EncoderDefinitions, DeviceTypesAndPixelFormatsMapToPlatformKinds) {
  // A device type or pixel format with no platform counterpart has to map to unknown.
  EXPECT_EQ(video::memory_kind_of(AV_HWDEVICE_TYPE_VDPAU), memory_kind::unknown);
  EXPECT_EQ(video::memory_kind_of(AV_HWDEVICE_TYPE_D3D11VA), memory_kind::dxgi);
  EXPECT_EQ(video::memory_kind_of(AV_HWDEVICE_TYPE_VIDEOTOOLBOX), memory_kind::videotoolbox);
  EXPECT_EQ(video::memory_kind_of(AV_HWDEVICE_TYPE_DRM), memory_kind::unknown);
  EXPECT_EQ(video::platform_format_of(AV_PIX_FMT_NONE), pixel_format::unknown);
  EXPECT_EQ(video::platform_format_of(AV_PIX_FMT_RGB24), pixel_format::unknown);
}

TEST(EncoderDefinitions, CodecForFormatFallsBackToH264WithOneError) {
  video::config_t config;
  for (int format : {0, 1, 2}) {
    config.video_format = format;
    auto &codec = video::codec_for_format(video::vaapi, config);
    // Addresses are compared, so the lookup must return the encoder's own table entry; a copy
    // would not carry the capabilities a probe stores there.
    EXPECT_EQ(&codec, format == 0 ? &video::vaapi.h264 : format == 1 ? &video::vaapi.hevc : &video::vaapi.av1);
  }
  // Capturing starts after the valid formats, so the count of one belongs to the single lookup
  // with format 3.
  log_capture log;
  config.video_format = 3;
  EXPECT_EQ(&video::codec_for_format(video::software, config), &video::software.h264);
  EXPECT_EQ(log.count("Error: Unknown video format 3, falling back to H.264"), 1) << log.text();
}
