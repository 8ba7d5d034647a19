// The CUDA encode devices over the stand-in driver library and a runtime
// over host memory, which runs the kernel's own block arithmetic.

#include <gtest/gtest.h>

#include "cuda_host_runtime.h"
#include "support/log_capture.h"

#include "platform/linux/graphics_cuda.h"
#include "video/colorspace.h"

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_cuda.h>
}

#include <algorithm>
#include <cstring>

namespace {

  // Four bytes in the memory order of a captured pixel; picture exposes an array of these directly
  // as image data with a pixel pitch of 4.
  struct bgra {
    std::uint8_t b, g, r, a;
  };

  // The block arithmetic with every sample of one colour.
  struct flat_fetch {
    bgra colour;
    // Ignores the coordinates, so scale and viewport offset cannot influence the result, and
    // scales bytes to 0..1 as a normalised texture read would. Alpha is fixed at 1 whatever the
    // colour says.
    cuda::texel_t operator()(float, float) const {
      return {colour.b / 255.0f, colour.g / 255.0f, colour.r / 255.0f, 1.0f};
    }
  };

  struct block_bytes {
    std::uint8_t y[4];
    std::uint8_t u, v;
  };

  // Runs the kernel for the single block at (0, 0) of a 2x2 picture, which yields four luma
  // samples and one chroma pair. The colour vectors are copied bytewise, so cuda_color_t must keep
  // the same layout as the structure in video.
  block_bytes convert_block(bgra colour, int colorspace, bool full_range) {
    std::uint8_t y_plane[4] {};
    std::uint8_t uv_plane[2] {};
    cuda::cuda_color_t color;
    std::memcpy(&color, video::color_vectors_by_id(colorspace, full_range), sizeof(color));
    cuda::rgba_to_nv12_block(0, 0, flat_fetch {colour}, y_plane, uv_plane, 2, 2, 1.0f, {2, 2, 0, 0}, &color);
    return {{y_plane[0], y_plane[1], y_plane[2], y_plane[3]}, uv_plane[0], uv_plane[1]};
  }

  TEST(CudaKernelArithmetic, LumaSpansTheRangeAndChromaSaturatesWithoutWrapping) {
    struct block_case {
      const char *name;
      bgra colour;
      int colorspace;
      bool full_range;
      std::uint8_t y, u, v;
    };
    // Limited range puts luma at 16 to 235 and full range at 0 to 255, with 128 as neutral chroma.
    // Full-range red, for example, weighs 0.2126 in Rec. 709: 0.2126 x 255 = 54.2, stored as 54.
    const block_case cases[] {
      {"limited white", {255, 255, 255, 255}, 0, false, 235, 128, 128},
      {"limited black", {0, 0, 0, 255}, 0, false, 16, 128, 128},
      {"full white", {255, 255, 255, 255}, 1, true, 255, 128, 128},
      {"full black", {0, 0, 0, 255}, 1, true, 0, 128, 128},
      // Cb of pure blue is 1.0: 256 after scaling, held at 255.
      {"full blue", {255, 0, 0, 255}, 1, true, 18, 255, 116},
      {"full red", {0, 0, 255, 255}, 1, true, 54, 99, 255},
      {"limited red, Rec. 601", {0, 0, 255, 255}, 0, false, 81, 90, 240},
    };
    for (const auto &c : cases) {
      auto block = convert_block(c.colour, c.colorspace, c.full_range);
      for (auto luma : block.y) {
        EXPECT_EQ(luma, c.y) << c.name;
      }
      EXPECT_NEAR(block.u, c.u, 1) << c.name;
      EXPECT_NEAR(block.v, c.v, 1) << c.name;
      // The tolerance of 1 above would accept 254 for a saturated channel. These two checks demand
      // exactly 255 where it is expected and forbid it elsewhere.
      EXPECT_EQ(block.u == 255, c.u == 255) << c.name;
      EXPECT_EQ(block.v == 255, c.v == 255) << c.name;
    }
  }

  TEST(CudaKernelArithmetic, BlockOutsideTheViewportWritesNothing) {
    std::uint8_t y_plane[16] {};
    std::uint8_t uv_plane[8] {};
    cuda::cuda_color_t color;
    std::memcpy(&color, video::color_vectors_by_id(0, false), sizeof(color));
    // Height 3: the grid covers one pair of rows; a thread for rows 2 and 3 does nothing.
    cuda::rgba_to_nv12_block(0, 2, flat_fetch {{255, 255, 255, 255}}, y_plane, uv_plane, 4, 4, 1.0f, {4, 2, 0, 0}, &color);
    // White would store 235 in limited range, so a single luma write from row 2, the first row
    // past the viewport's height of 2, would lower the count of zeros.
    EXPECT_EQ(std::count(std::begin(y_plane), std::end(y_plane), 0), 16);
  }

  // Fixture for the devices without GL. Tests create their own device as a local, so it is gone
  // before TearDown drops the contexts and before runtime_, which counts live objects, is
  // destroyed.
  class cuda_device_test: public ::testing::Test {
  protected:
    void SetUp() override {
      script_ = test_support::load_stand_in_cuda();
      ASSERT_TRUE(script_) << "stand-in libcuda.so.1 not found";
      *script_ = {};
      device_hw_ = av_hwdevice_ctx_alloc(AV_HWDEVICE_TYPE_CUDA);
      frames_hw_ = av_hwframe_ctx_alloc(device_hw_);
      set_format(AV_PIX_FMT_NV12);
    }
    // The frames context holds its own reference to the device context, so both references have to
    // be dropped.
    void TearDown() override {
      av_buffer_unref(&frames_hw_);
      av_buffer_unref(&device_hw_);
    }

    void set_format(AVPixelFormat format) {
      reinterpret_cast<AVHWFramesContext *>(frames_hw_->data)->sw_format = format;
    }

    // Reads the stream from the place the encoder takes it: the CUDA device context behind the
    // frames context, which set_frame fills in.
    CUstream encoder_stream() {
      auto *frames = reinterpret_cast<AVHWFramesContext *>(frames_hw_->data);
      return static_cast<AVCUDADeviceContext *>(frames->device_ctx->hwctx)->stream;
    }

    // An NV12 frame in host memory, as the host runtime's device memory.
    static AVFrame *nv12_frame(int width, int height) {
      auto *frame = av_frame_alloc();
      frame->width = width;
      frame->height = height;
      frame->buf[0] = av_buffer_allocz(static_cast<std::size_t>(width) * height * 3 / 2);
      frame->data[0] = frame->buf[0]->data;
      frame->data[1] = frame->data[0] + static_cast<std::size_t>(width) * height;
      frame->linesize[0] = frame->linesize[1] = width;
      return frame;
    }

    // Rows are found through linesize, not width, so the helper also holds for padded frames.
    static std::uint8_t luma_at(const AVFrame *frame, int x, int y) {
      return frame->data[0][static_cast<std::size_t>(y) * frame->linesize[0] + x];
    }
    // One interleaved pair covers 2x2 pixels, so y is halved and x rounded down to even; channel 0
    // is U and 1 is V. Pixel (1918, 1078) reads row 539, byte 1918.
    static std::uint8_t chroma_at(const AVFrame *frame, int x, int y, int channel) {
      return frame->data[1][static_cast<std::size_t>(y / 2) * frame->linesize[1] + (x & ~1) + channel];
    }

    // Moves ownership out of the base-class pointer into a cuda_t pointer so tests can reach its
    // fields. The cast is unchecked, and a null result stays null for the caller to assert on.
    std::unique_ptr<cuda::cuda_t> device(int width, int height, bool vram) {
      auto made = cuda::create_encode_device(width, height, vram);
      return std::unique_ptr<cuda::cuda_t> {static_cast<cuda::cuda_t *>(made.release())};
    }

    stand_in_cuda_script *script_ = nullptr;
    test_support::cuda_host_runtime runtime_;
    AVBufferRef *device_hw_ = nullptr;
    AVBufferRef *frames_hw_ = nullptr;
  };

  // Owns the pixels that image.data points into. Copying a picture would leave the copy's image
  // pointing at the first one's vector, so tests build it in place and keep it alive during the
  // transfer.
  struct picture {
    std::vector<bgra> pixels;
    platf::img_t image;
    picture(int width, int height, bgra colour): pixels(static_cast<std::size_t>(width) * height, colour) {
      image.data = reinterpret_cast<std::uint8_t *>(pixels.data());
      image.width = width;
      image.height = height;
      image.pixel_pitch = 4;
      image.row_pitch = width * 4;
    }
  };

  TEST_F(cuda_device_test, ConverterCentresThePictureAtEvenOffsets) {
    struct geometry_case {
      int in_width, in_height, out_width, out_height;
      cuda::viewport_t viewport;
      float scale;
    };
    // Scale is source pixels per output pixel, so shrinking 2560 to 1920 gives 1.333 and enlarging
    // 1024 to 1080 gives less than 1. Offsets are half the spare space rounded down to even: (1920
    // - 1081) / 2 = 419 becomes 418.
    const geometry_case cases[] {
      {1920, 1080, 1920, 1080, {1920, 1080, 0, 0}, 1.0f},
      {1440, 1080, 1920, 1080, {1440, 1080, 240, 0}, 1.0f},
      {2560, 1440, 1920, 1080, {1920, 1080, 0, 0}, 1.0f / 0.75f},
      // The centred offset 285 would split chroma pairs: 284.
      {1280, 1024, 1920, 1080, {1350, 1080, 284, 0}, 1024.0f / 1080.0f},
      {1000, 1000, 1920, 1081, {1081, 1081, 418, 0}, 1000.0f / 1081.0f},
      {1081, 1000, 1081, 1921, {1081, 1000, 0, 460}, 1.0f},
    };
    for (const auto &c : cases) {
      auto converter = cuda::converter_t::make(c.in_width, c.in_height, c.out_width, c.out_height);
      ASSERT_TRUE(converter);
      EXPECT_EQ(converter->viewport.width, c.viewport.width) << c.in_width << 'x' << c.in_height;
      EXPECT_EQ(converter->viewport.height, c.viewport.height) << c.in_width << 'x' << c.in_height;
      EXPECT_EQ(converter->viewport.offset_x, c.viewport.offset_x) << c.in_width << 'x' << c.in_height;
      EXPECT_EQ(converter->viewport.offset_y, c.viewport.offset_y) << c.in_width << 'x' << c.in_height;
      EXPECT_FLOAT_EQ(converter->scale, c.scale) << c.in_width << 'x' << c.in_height;
      EXPECT_EQ(converter->threads_per_block, 2048 / 32);
    }
  }

  TEST_F(cuda_device_test, DeviceIsAHardwareDeviceOfTheCapturedSize) {
    auto ram = device(1440, 1080, false);
    ASSERT_TRUE(ram);
    EXPECT_NE(dynamic_cast<cuda::cuda_ram_t *>(ram.get()), nullptr);
    // The value 1 is a non-null mark, not the address of a picture buffer.
    EXPECT_EQ(ram->data, reinterpret_cast<void *>(1));
    EXPECT_EQ(ram->width, 1440);
    // The last argument picks the class: false gives the device fed from system memory, true the
    // one fed from CUDA textures.
    auto vram = device(1440, 1080, true);
    EXPECT_NE(dynamic_cast<cuda::cuda_vram_t *>(vram.get()), nullptr);
  }

  TEST_F(cuda_device_test, TenBitFramesAreRefused) {
    auto ram = device(64, 32, false);
    // The format is changed after the device exists, because the refusal comes from set_frame,
    // which looks at the frames context it is handed.
    set_format(AV_PIX_FMT_P010);
    log_capture log;
    EXPECT_EQ(ram->set_frame(nv12_frame(64, 32), frames_hw_), -1);
    EXPECT_TRUE(log.contains("Error: cuda::cuda_t doesn't support any format other than AV_PIX_FMT_NV12"));
  }

  // A 4:3 picture in a 16:9 frame: black bars from the colour space, then
  // the picture between them through the linear texture.
  TEST_F(cuda_device_test, NarrowPictureLandsBetweenBlackBars) {
    auto ram = device(1440, 1080, false);
    auto *frame = nv12_frame(1920, 1080);
    ASSERT_EQ(ram->set_frame(frame, frames_hw_), 0);
    EXPECT_EQ(encoder_stream(), ram->stream.get()) << "the encoder shares the conversion's stream";
    // Filtering follows from the sizes, not the scale: this picture is converted at scale 1.0, yet
    // 1440x1080 differs from 1920x1080 and so selects the linear texture.
    EXPECT_TRUE(ram->linear_interpolation);
    ram->update_colorspace();
    // No picture has been transferred yet, so these values come from update_colorspace painting
    // the frame black: luma 16 and chroma 128 in limited range.
    EXPECT_EQ(luma_at(frame, 0, 0), 16);
    EXPECT_EQ(luma_at(frame, 1919, 1079), 16);
    EXPECT_EQ(chroma_at(frame, 1918, 1078, 0), 128);

    picture white {1440, 1080, {255, 255, 255, 255}};
    ASSERT_EQ(ram->transfer_image(white.image), 0);
    ASSERT_FALSE(runtime_.launches.empty());
    EXPECT_EQ(runtime_.launches.back().filter, cuda::runtime::filter_mode::linear);
    // The picture spans columns 240 to 240 + 1440 - 1 = 1679. Both edges are checked on the first,
    // a middle and the last row, so a shift of one column or a missing row shows.
    for (int row : {0, 539, 1079}) {
      EXPECT_EQ(luma_at(frame, 239, row), 16) << "left bar";
      EXPECT_EQ(luma_at(frame, 240, row), 235) << "picture";
      EXPECT_EQ(luma_at(frame, 1679, row), 235);
      EXPECT_EQ(luma_at(frame, 1680, row), 16) << "right bar";
    }
    EXPECT_EQ(chroma_at(frame, 240, 540, 0), 128);
  }

  TEST_F(cuda_device_test, PictureOfTheFramesSizeIsReadTexelForTexel) {
    auto ram = device(8, 4, false);
    auto *frame = nv12_frame(8, 4);
    ASSERT_EQ(ram->set_frame(frame, frames_hw_), 0);
    EXPECT_FALSE(ram->linear_interpolation);
    ram->update_colorspace();
    picture stripes {8, 4, {0, 0, 0, 255}};
    for (int y = 0; y < 4; ++y) {
      // Column 3 shares its 2x2 block with column 2, so luma has to be computed per pixel. Any
      // blending between texels would lift a neighbouring column above 16.
      stripes.pixels[static_cast<std::size_t>(y) * 8 + 3] = {255, 255, 255, 255};
    }
    ASSERT_EQ(ram->transfer_image(stripes.image), 0);
    EXPECT_EQ(runtime_.launches.back().filter, cuda::runtime::filter_mode::point);
    EXPECT_EQ(runtime_.launches.back().scale, 1.0f);
    for (int x = 0; x < 8; ++x) {
      EXPECT_EQ(luma_at(frame, x, 1), x == 3 ? 235 : 16) << "column " << x;
    }
  }

  TEST_F(cuda_device_test, VideoMemoryDeviceConvertsCudaImagesOnly) {
    auto vram = device(4, 2, true);
    auto *frame = nv12_frame(4, 2);
    ASSERT_EQ(vram->set_frame(frame, frames_hw_), 0);
    vram->update_colorspace();

    cuda::img_t image;
    image.width = 4;
    image.height = 2;
    image.pixel_pitch = 4;
    image.row_pitch = 16;
    auto texture = cuda::texture_t::make(4, 2);
    ASSERT_TRUE(texture);
    image.texture = std::move(*texture);
    std::vector<bgra> white(8, bgra {255, 255, 255, 255});
    // Host memory plays the part of device memory here: eight pixels form two rows of 4 x 4 = 16
    // bytes.
    ASSERT_EQ(image.texture.copy_from_device(white.data(), 2, 16), 0);
    ASSERT_EQ(vram->transfer_image(image), 0);
    EXPECT_EQ(luma_at(frame, 2, 1), 235);

    picture system_memory {4, 2, {0, 0, 0, 255}};
    log_capture log;
    // A plain platf::img_t carries no CUDA texture, so this device has to turn it down instead of
    // reading its data pointer.
    EXPECT_EQ(vram->transfer_image(system_memory.image), -1);
  }

  TEST_F(cuda_device_test, FailedLaunchFailsTheTransfer) {
    auto ram = device(4, 2, false);
    ASSERT_EQ(ram->set_frame(nv12_frame(4, 2), frames_hw_), 0);
    // Set after set_frame has succeeded, so the error can only surface in the conversion launched
    // by transfer_image.
    runtime_.launch_error = 9;
    picture image {4, 2, {0, 0, 0, 255}};
    log_capture log;
    EXPECT_EQ(ram->transfer_image(image.image), -1);
    EXPECT_TRUE(log.contains("Error: RGBA_to_NV12 failed: cudaErrorScripted:scripted failure")) << log.text();
  }

  TEST_F(cuda_device_test, NoStreamNoFrame) {
    auto ram = device(4, 2, false);
    // The device already exists when the error is scripted, which shows that the stream is made in
    // set_frame and not at creation.
    runtime_.stream_create_error = 2;
    log_capture log;
    EXPECT_EQ(ram->set_frame(nv12_frame(4, 2), frames_hw_), -1);
    EXPECT_TRUE(log.contains("Error: Couldn't create cuda stream: cudaErrorMemoryAllocation:scripted failure"));
  }

  TEST_F(cuda_device_test, DeviceReleasesEverythingItMade) {
    {
      auto ram = device(16, 8, false);
      ASSERT_EQ(ram->set_frame(nv12_frame(16, 8), frames_hw_), 0);
      ram->update_colorspace();
      // A second frame of another size replaces the resources of the first instead of adding to
      // them: still one stream, and one array read through two textures.
      ASSERT_EQ(ram->set_frame(nv12_frame(32, 16), frames_hw_), 0);
      EXPECT_EQ(runtime_.streams_alive, 1);
      EXPECT_EQ(runtime_.arrays_alive, 1);
      EXPECT_EQ(runtime_.textures_alive, 2);
    }
    // The inner scope has destroyed the device while runtime_ lives on, so its counters can show
    // that nothing was left behind.
    EXPECT_EQ(runtime_.streams_alive, 0);
    EXPECT_EQ(runtime_.arrays_alive, 0);
    EXPECT_EQ(runtime_.textures_alive, 0);
  }

  TEST_F(cuda_device_test, DriverThatDoesNotInitialiseGivesNoDevice) {
    // Scripted before any device is created, since the driver is initialised as part of
    // create_encode_device.
    script_->init_result = 100;
    log_capture log;
    EXPECT_FALSE(cuda::create_encode_device(64, 32, false));
    EXPECT_TRUE(log.contains("Error: Couldn't initialize cuda: CUDA_ERROR_NO_DEVICE:no CUDA-capable device is detected"))
      << log.text();
  }

  TEST_F(cuda_device_test, HostWithoutTheCudaRuntimeRefusesDevices) {
    // The call table is shared by the whole process, so it is saved and put back for later tests.
    // The checks in between are EXPECT and not ASSERT, which would return early and skip the
    // restore.
    auto saved = cuda::runtime::calls;
    cuda::runtime::calls.available = false;
    log_capture log;
    EXPECT_FALSE(cuda::create_encode_device(64, 32, false));
    EXPECT_TRUE(log.contains("Error: Couldn't make a CUDA encode device: this host was built without the CUDA toolkit"));
    cuda::runtime::calls = saved;
  }

  TEST_F(cuda_device_test, DeviceWithoutADrmNodeForItsBusIdIsReported) {
    // No device is created in this test, so the driver has to be loaded by hand before its bus ID
    // can be queried.
    ASSERT_EQ(cuda::load_driver(), 0);
    // The upper-case AB comes back as ab in the message, the spelling used for the lookup.
    std::strcpy(script_->pci_bus_id, "0000:AB:00.0");
    log_capture log;
    EXPECT_EQ(cuda::open_device_drm_node(0), -1);
    EXPECT_TRUE(log.contains("Error: Failed to read sysfs: No such file or directory")) << log.text();
    EXPECT_TRUE(log.contains("Error: Unable to find DRM device with PCI bus ID: 0000:ab:00.0"));

    // From here the driver query itself fails, so the function gives up with a different message
    // before it has an ID to look for.
    script_->pci_bus_id_result = 999;
    log_capture failed;
    EXPECT_EQ(cuda::open_device_drm_node(0), -1);
    EXPECT_TRUE(failed.contains("Error: Couldn't get CUDA device PCI bus ID: CUDA_ERROR_UNKNOWN:unknown error"));
  }

}  // namespace
