#include "video/software_encode_device.h"
#include "video/colorspace.h"
#include "support/log_capture.h"
#include "video_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace {

  struct converted {
    std::unique_ptr<video::avcodec_software_encode_device_t> device;
    int status = -1;
  };

  // A device for an encoder frame of out_w x out_h in format, converting on
  // `threads` threads; null when it cannot be made.
  std::unique_ptr<video::avcodec_software_encode_device_t> make_device(int in_w, int in_h, int out_w, int out_h,
                                                                       AVPixelFormat format, AVColorRange range, int threads) {
    auto device = std::make_unique<video::avcodec_software_encode_device_t>();
    device->colorspace = {video::colorspace_e::rec709, range == AVCOL_RANGE_JPEG, 8};
    platf::av_frame_owner frame {av_frame_alloc()};
    frame->width = out_w;
    frame->height = out_h;
    frame->format = format;
    frame->color_range = range;
    if (device->init_scaler(in_w, in_h, frame.get(), format, false, threads) != 0 || device->set_frame(frame.release(), nullptr) != 0) {
      return nullptr;
    }
    device->update_colorspace();
    return device;
  }

  // A device as above, fed one pattern image.
  converted convert(int in_w, int in_h, int out_w, int out_h, AVPixelFormat format, AVColorRange range = AVCOL_RANGE_MPEG) {
    converted c;
    c.device = make_device(in_w, in_h, out_w, out_h, format, range, 1);
    if (!c.device) {
      return c;
    }
    auto img = test_support::make_image(in_w, in_h, 3);
    c.status = c.device->transfer_image(*img);
    return c;
  }

  // The encoder picture's bytes, plane by plane, without the row padding.
  std::vector<std::uint8_t> picture_bytes(const AVFrame *f) {
    auto *desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
    std::vector<std::uint8_t> bytes;
    for (int plane = 0; plane < av_pix_fmt_count_planes(static_cast<AVPixelFormat>(f->format)); ++plane) {
      int shift_h = plane == 0 ? 0 : desc->log2_chroma_h;
      int rows = -((-f->height) >> shift_h);
      int row_bytes = av_image_get_linesize(static_cast<AVPixelFormat>(f->format), f->width, plane);
      for (int row = 0; row < rows; ++row) {
        auto *start = f->data[plane] + static_cast<std::ptrdiff_t>(row) * f->linesize[plane];
        bytes.insert(bytes.end(), start, start + row_bytes);
      }
    }
    return bytes;
  }

  // Every sample of plane rows [y0, y1) and byte columns [x0, x1) equals value.
  ::testing::AssertionResult plane_is(const AVFrame *f, int plane, int x0, int x1, int y0, int y1, int value) {
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        auto v = f->data[plane][static_cast<std::ptrdiff_t>(y) * f->linesize[plane] + x];
        if (v != value) {
          return ::testing::AssertionFailure() << "plane " << plane << " (" << x << ", " << y << ") = " << int(v);
        }
      }
    }
    return ::testing::AssertionSuccess();
  }

  // No sample of the area is black.
  ::testing::AssertionResult plane_above(const AVFrame *f, int plane, int x0, int x1, int y0, int y1, int floor) {
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        auto v = f->data[plane][static_cast<std::ptrdiff_t>(y) * f->linesize[plane] + x];
        if (v <= floor) {
          return ::testing::AssertionFailure() << "plane " << plane << " (" << x << ", " << y << ") = " << int(v);
        }
      }
    }
    return ::testing::AssertionSuccess();
  }

}  // namespace

TEST(SoftwareEncodeDevice, ScalesAndLetterboxesIntoTheEncoderPicture) {
  struct case_t {
    int in_w, in_h, out_w, out_h;
    int scaled_w, scaled_h, offset_x, offset_y;
  };
  const case_t cases[] {
    {1920, 1080, 1280, 720, 1280, 720, 0, 0},
    {1920, 1200, 1920, 1080, 1728, 1080, 96, 0},
    {1280, 1024, 1920, 1080, 1350, 1080, 285, 0},
    {1920, 800, 1920, 1080, 1920, 800, 0, 140},
  };
  for (auto &c : cases) {
    auto where = ::testing::Message() << c.in_w << "x" << c.in_h << " -> " << c.out_w << "x" << c.out_h;
    auto result = convert(c.in_w, c.in_h, c.out_w, c.out_h, AV_PIX_FMT_YUV420P);
    ASSERT_EQ(result.status, 0) << where;
    auto &d = *result.device;
    EXPECT_EQ(d.scaled_width(), c.scaled_w) << where;
    EXPECT_EQ(d.scaled_height(), c.scaled_h) << where;
    EXPECT_EQ(d.offset_x, c.offset_x) << where;
    EXPECT_EQ(d.offset_y, c.offset_y) << where;
    auto *f = d.sw_frame.get();
    ASSERT_EQ(f, d.frame);
    int right = c.offset_x + c.scaled_w;
    int bottom = c.offset_y + c.scaled_h;
    // Bars: limited-range black (Y 16, chroma 128) in every plane.
    EXPECT_TRUE(plane_is(f, 0, 0, c.offset_x, 0, c.out_h, 16)) << where;
    EXPECT_TRUE(plane_is(f, 0, right, c.out_w, 0, c.out_h, 16)) << where;
    EXPECT_TRUE(plane_is(f, 0, 0, c.out_w, 0, c.offset_y, 16)) << where;
    EXPECT_TRUE(plane_is(f, 0, 0, c.out_w, bottom, c.out_h, 16)) << where;
    for (int plane : {1, 2}) {
      EXPECT_TRUE(plane_is(f, plane, 0, c.offset_x / 2, 0, c.out_h / 2, 128)) << where;
      EXPECT_TRUE(plane_is(f, plane, (right + 1) / 2, c.out_w / 2, 0, c.out_h / 2, 128)) << where;
    }
    // The picture fills the rest, right up to the bars.
    EXPECT_TRUE(plane_above(f, 0, c.offset_x, right, c.offset_y, bottom, 30)) << where;
  }
}

TEST(SoftwareEncodeDevice, Nv12ChromaIsCopiedInPairsAtHalfTheOffset) {
  auto result = convert(1920, 1200, 1920, 1080, AV_PIX_FMT_NV12);
  ASSERT_EQ(result.status, 0);
  auto *f = result.device->sw_frame.get();
  EXPECT_TRUE(plane_is(f, 0, 0, 96, 0, 1080, 16));
  EXPECT_TRUE(plane_is(f, 1, 0, 96, 0, 540, 128));  // 48 interleaved U/V pairs
  EXPECT_TRUE(plane_is(f, 1, 1824, 1920, 0, 540, 128));
  bool chroma_written = false;
  for (int x = 96; x < 1824 && !chroma_written; ++x) {
    chroma_written = f->data[1][270 * f->linesize[1] + x] != 128;
  }
  EXPECT_TRUE(chroma_written);
}

TEST(SoftwareEncodeDevice, FullRangeBarsAreFullRangeBlack) {
  auto result = convert(1920, 1200, 1920, 1080, AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG);
  ASSERT_EQ(result.status, 0);
  auto *f = result.device->sw_frame.get();
  EXPECT_TRUE(plane_is(f, 0, 0, 96, 0, 1080, 0));
  EXPECT_TRUE(plane_is(f, 1, 0, 48, 0, 540, 128));
}

TEST(SoftwareEncodeDevice, TenBitOutputKeepsBarsBlack) {
  auto result = convert(1920, 1200, 1920, 1080, AV_PIX_FMT_YUV420P10);
  ASSERT_EQ(result.status, 0);
  auto *f = result.device->sw_frame.get();
  auto sample = [&](int plane, int x, int y) {
    return reinterpret_cast<const std::uint16_t *>(f->data[plane] + static_cast<std::ptrdiff_t>(y) * f->linesize[plane])[x];
  };
  EXPECT_EQ(sample(0, 0, 500), 64);
  EXPECT_EQ(sample(0, 1919, 500), 64);
  EXPECT_EQ(sample(1, 10, 100), 512);
  EXPECT_GT(sample(0, 960, 500), 100);
}

// The threaded conversion must hand the encoder exactly the picture one
// thread makes, frame after frame, also where the scaler's filters reach
// across the bands the threads split the picture into (downscaling,
// letterboxing, odd sizes, 4:2:0 chroma rows, more threads than chroma rows).
TEST(SoftwareEncodeDevice, ThreadedConversionGivesTheSingleThreadPictureByteForByte) {
  struct case_t {
    int in_w, in_h, out_w, out_h;
    AVPixelFormat format;
    AVColorRange range;
  };
  const case_t cases[] {
    {1920, 1080, 1920, 1080, AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG},
    {1920, 1080, 1280, 720, AV_PIX_FMT_NV12, AVCOL_RANGE_MPEG},
    {1920, 1200, 1920, 1080, AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG},
    {1366, 768, 1280, 720, AV_PIX_FMT_YUV420P10, AVCOL_RANGE_MPEG},
    {1365, 767, 1366, 768, AV_PIX_FMT_YUV444P, AVCOL_RANGE_MPEG},
    {64, 20, 64, 20, AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG},
  };
  for (auto &c : cases) {
    auto reference = make_device(c.in_w, c.in_h, c.out_w, c.out_h, c.format, c.range, 1);
    ASSERT_TRUE(reference);
    for (int threads : {2, 5, 12}) {
      auto where = ::testing::Message() << c.in_w << "x" << c.in_h << " -> " << c.out_w << "x" << c.out_h << " "
                                        << av_get_pix_fmt_name(c.format) << ", " << threads << " threads";
      auto threaded = make_device(c.in_w, c.in_h, c.out_w, c.out_h, c.format, c.range, threads);
      ASSERT_TRUE(threaded) << where;
      for (int frame = 1; frame <= 3; ++frame) {
        // Moving edges, then noise: every filter tap sees a different value.
        auto img = test_support::make_image(c.in_w, c.in_h, frame * 40);
        if (frame == 3) {
          std::mt19937 random {7};
          std::generate_n(img->data, static_cast<std::size_t>(img->row_pitch) * img->height, [&] {
            return static_cast<std::uint8_t>(random());
          });
        }
        ASSERT_EQ(reference->transfer_image(*img), 0) << where;
        ASSERT_EQ(threaded->transfer_image(*img), 0) << where;
        EXPECT_TRUE(picture_bytes(reference->sw_frame.get()) == picture_bytes(threaded->sw_frame.get()))
          << where << ", frame " << frame;
      }
    }
  }
}

TEST(SoftwareEncodeDevice, ImagesWithoutPixelsAreRefused) {
  auto result = convert(64, 64, 64, 64, AV_PIX_FMT_YUV420P);
  ASSERT_EQ(result.status, 0);
  test_support::bgrx_image empty(64, 64);
  empty.data = nullptr;
  EXPECT_EQ(result.device->transfer_image(empty), -1);
}

// The encode loop converts into the second picture while the encoder reads
// the first, then swaps them: the encoder's input must not change before the
// swap, must be the converted image after it, and must keep a key-frame request.
TEST(SoftwareEncodeDevice, SecondPictureTakesTheConversionAndSwapsInWithTheKeyFrameRequest) {
  auto device = make_device(96, 48, 64, 48, AV_PIX_FMT_NV12, AVCOL_RANGE_MPEG, 1);
  auto reference = make_device(96, 48, 64, 48, AV_PIX_FMT_NV12, AVCOL_RANGE_MPEG, 1);
  ASSERT_TRUE(device && reference);
  auto first = test_support::make_image(96, 48, 1);
  auto second = test_support::make_image(96, 48, 9);
  ASSERT_EQ(device->transfer_image(*first), 0);
  ASSERT_EQ(device->add_second_picture(), 0);

  ASSERT_EQ(device->transfer_into_second_picture(*second), 0);
  ASSERT_EQ(reference->transfer_image(*first), 0);
  EXPECT_TRUE(picture_bytes(device->frame) == picture_bytes(reference->frame));

  device->frame->key_frame = 1;
  device->frame->pict_type = AV_PICTURE_TYPE_I;
  auto *before = device->frame;
  device->swap_pictures();
  EXPECT_NE(device->frame, before);
  EXPECT_EQ(device->frame, device->sw_frame.get());
  ASSERT_EQ(reference->transfer_image(*second), 0);
  EXPECT_TRUE(picture_bytes(device->frame) == picture_bytes(reference->frame));  // bars included
  EXPECT_EQ(device->frame->key_frame, 1);
  EXPECT_EQ(device->frame->pict_type, AV_PICTURE_TYPE_I);
}

TEST(EncodeDeviceBase, DefaultsFailOrDoNothing) {
  log_capture log;
  platf::avcodec_encode_device_t base;
  platf::av_frame_owner frame {av_frame_alloc()};
  EXPECT_EQ(base.set_frame(frame.get(), nullptr), -1);
  EXPECT_TRUE(log.contains("Error: Illegal call to hwdevice_t::set_frame(). Did you forget to override it?")) << log.text();
  test_support::bgrx_image img(4, 4);
  EXPECT_EQ(base.transfer_image(img), -1);
  EXPECT_EQ(base.prepare_device_derivation(AV_HWDEVICE_TYPE_CUDA), 0);
}
