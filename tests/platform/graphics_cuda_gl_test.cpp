// The NVENC device for DMA-BUF frames on Mesa's software rasteriser, with
// the stand-in driver library mapping its textures and a host runtime for
// its stream.

#include "cuda_host_runtime.h"
#include "gpu_context_fixture.h"

#include "support/log_capture.h"

#include "platform/linux/graphics_cuda_gl.h"

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
}

#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>

using test_support::gl_context_test;
using test_support::scoped_entry_point;

namespace {

  using images = test_support::scripted_egl_images;

  // Fixture that hands the base fixture's display and context over to a gl_cuda_vram_t, so a test
  // starts with an initialised 64x32 device that has no frame yet. Tests steer the driver through
  // script_ and the EGL imports through images_, then read the call counters back.
  class cuda_gl_device_test: public gl_context_test {
  protected:
    void SetUp() override {
      gl_context_test::SetUp();
      // A fatal assertion in the base SetUp only leaves that function, so without this check the
      // rest would run with no display or context.
      if (HasFatalFailure()) {
        return;
      }
      script_ = test_support::load_stand_in_cuda();
      ASSERT_TRUE(script_);
      *script_ = {};
      ASSERT_EQ(cuda::load_driver(), 0);
      egl::shader_directory = VELTRANE_SOURCE_DIR "/share/shaders/opengl";
      images_.bind_images_to_nothing();
      device_hw_ = av_hwdevice_ctx_alloc(AV_HWDEVICE_TYPE_CUDA);
      frames_hw_ = av_hwframe_ctx_alloc(device_hw_);
      set_format(AV_PIX_FMT_NV12);

      device_ = std::make_unique<cuda::gl_cuda_vram_t>();
      // The display goes in as a handle and the context is moved, so the device holds both from
      // here on. The next two lines empty the fixture's members, which would otherwise still name
      // a display that is no longer theirs.
      ASSERT_EQ(device_->init_with_gl(64, 32, 0, 0, platf::owned_fd {}, egl::display_handle {display_}, std::move(*context_)), 0);
      display_ = EGL_NO_DISPLAY;
      context_.reset();
    }

    void TearDown() override {
      // The device goes first, because destroying it still unregisters its textures and so calls
      // the driver while the rest of the fixture is in place.
      device_.reset();
      av_buffer_unref(&frames_hw_);
      av_buffer_unref(&device_hw_);
      gl_context_test::TearDown();
    }

    void set_format(AVPixelFormat format) {
      reinterpret_cast<AVHWFramesContext *>(frames_hw_->data)->sw_format = format;
    }

    // The pitch is twice the row, 128 bytes for 64 one-byte samples, so a copy that mixes up row
    // width and linesize shows in the recorded numbers.
    static AVFrame *cuda_frame(int width, int height, int bytes_per_sample) {
      auto *frame = av_frame_alloc();
      frame->width = width;
      frame->height = height;
      frame->buf[0] = av_buffer_allocz(static_cast<std::size_t>(width) * height * 3 * bytes_per_sample);
      frame->data[0] = frame->buf[0]->data;
      frame->data[1] = frame->data[0] + static_cast<std::size_t>(width) * height * bytes_per_sample;
      frame->linesize[0] = frame->linesize[1] = width * bytes_per_sample * 2;
      return frame;
    }

    // A captured frame that has not been grabbed yet.
    static egl::img_descriptor_t &blank_frame(egl::img_descriptor_t &frame) {
      frame.width = 64;
      frame.height = 32;
      frame.surface.width = 64;
      frame.surface.height = 32;
      return frame;
    }

    stand_in_cuda_script *script_ = nullptr;
    test_support::cuda_host_runtime runtime_;
    images images_;
    AVBufferRef *device_hw_ = nullptr;
    AVBufferRef *frames_hw_ = nullptr;
    std::unique_ptr<cuda::gl_cuda_vram_t> device_;
  };

  TEST_F(cuda_gl_device_test, TargetTexturesAreRegisteredAndCopiedPlaneByPlane) {
    struct format_case {
      AVPixelFormat format;
      int bytes_per_sample;
      std::size_t luma_row, chroma_row;
    };
    // Both planes have equal rows: 64 luma samples, or 32 chroma pairs of two samples, make 64
    // bytes at one byte per sample and 128 at two. Chroma has half the rows, 16 of 32.
    const format_case cases[] {
      {AV_PIX_FMT_NV12, 1, 64, 64},
      {AV_PIX_FMT_P010, 2, 128, 128},
    };
    // One device serves both formats while the script is cleared, so the counters below hold the
    // calls of a single case.
    for (const auto &c : cases) {
      *script_ = {};
      set_format(c.format);
      auto *frame = cuda_frame(64, 32, c.bytes_per_sample);
      ASSERT_EQ(device_->set_frame(frame, frames_hw_), 0);
      ASSERT_EQ(script_->register_calls, 2);
      EXPECT_EQ(script_->registered_textures[0], device_->target->textures()[0]);
      EXPECT_EQ(script_->registered_textures[1], device_->target->textures()[1]);
      device_->update_colorspace();

      egl::img_descriptor_t captured;
      ASSERT_EQ(device_->transfer_image(blank_frame(captured)), 0);
      ASSERT_EQ(script_->copy_calls, 2);
      EXPECT_EQ(script_->copies[0].width_bytes, c.luma_row) << av_get_pix_fmt_name(c.format);
      EXPECT_EQ(script_->copies[0].height, 32u);
      EXPECT_EQ(script_->copies[1].width_bytes, c.chroma_row) << av_get_pix_fmt_name(c.format);
      EXPECT_EQ(script_->copies[1].height, 16u);
      EXPECT_EQ(script_->copies[1].destination, reinterpret_cast<unsigned long long>(frame->data[1]));
      EXPECT_EQ(script_->copies[1].destination_pitch, static_cast<std::size_t>(frame->linesize[1]));
      EXPECT_EQ(script_->unmap_calls, 1);
    }
  }

  TEST_F(cuda_gl_device_test, NewFrameUnregistersTheTexturesItReplaces) {
    ASSERT_EQ(device_->set_frame(cuda_frame(64, 32, 1), frames_hw_), 0);
    EXPECT_EQ(script_->unregister_calls, 0);
    // Two planes make two registrations per frame: the second frame drops the first pair and
    // brings the total to four, and destroying the device drops the last pair.
    ASSERT_EQ(device_->set_frame(cuda_frame(64, 32, 1), frames_hw_), 0);
    EXPECT_EQ(script_->unregister_calls, 2) << "the old registrations name deleted textures";
    EXPECT_EQ(script_->register_calls, 4);
    device_.reset();
    EXPECT_EQ(script_->unregister_calls, 4);
  }

  TEST_F(cuda_gl_device_test, MappedTexturesAreUnmappedOnEveryFailure) {
    ASSERT_EQ(device_->set_frame(cuda_frame(64, 32, 1), frames_hw_), 0);
    egl::img_descriptor_t captured;
    blank_frame(captured);

    // The luma plane's array is fetched and copied before the second fetch fails, hence one copy.
    // The unmap must still follow, or the textures would stay mapped.
    script_->mapped_array_failing_call = 2;  // the chroma plane
    log_capture log;
    EXPECT_EQ(device_->transfer_image(captured), -1);
    EXPECT_TRUE(log.contains("Error: Couldn't get mapped plane array: CUDA_ERROR_UNKNOWN:unknown error"));
    EXPECT_EQ(script_->unmap_calls, 1);
    EXPECT_EQ(script_->copy_calls, 1);

    EXPECT_EQ(device_->transfer_image(captured), 0) << "the next frame maps again";
    EXPECT_EQ(script_->map_calls, 2);
    EXPECT_EQ(script_->unmap_calls, 2);

    // An unmap error is enough to fail the transfer, even when mapping gives no error.
    script_->unmap_result = 999;
    log_capture unmap;
    EXPECT_EQ(device_->transfer_image(captured), -1);
    EXPECT_TRUE(unmap.contains("Error: Couldn't unmap GL textures from CUDA: CUDA_ERROR_UNKNOWN:unknown error"));

    script_->unmap_result = 0;
    script_->map_result = 999;
    // The count is taken afresh because the failing unmap above may have been counted too.
    auto unmaps = script_->unmap_calls;
    EXPECT_EQ(device_->transfer_image(captured), -1);
    EXPECT_EQ(script_->unmap_calls, unmaps) << "nothing mapped, nothing to unmap";
  }

  TEST_F(cuda_gl_device_test, FailedRegistrationFailsTheFrame) {
    // Index 1 is the second registration, the chroma plane. The failed set_frame leaves the device
    // unable to convert, so the transfer after it must fail as well.
    script_->register_results[1] = 999;
    log_capture log;
    EXPECT_EQ(device_->set_frame(cuda_frame(64, 32, 1), frames_hw_), -1);
    EXPECT_TRUE(log.contains("Error: Couldn't register UV plane texture: CUDA_ERROR_UNKNOWN:unknown error"));
    egl::img_descriptor_t captured;
    EXPECT_EQ(device_->transfer_image(blank_frame(captured)), -1);
  }

  TEST_F(cuda_gl_device_test, FrameWhoseImportFailedIsImportedAgainWhenRepeated) {
    ASSERT_EQ(device_->set_frame(cuda_frame(64, 32, 1), frames_hw_), 0);
    egl::img_descriptor_t captured;
    blank_frame(captured);
    captured.sequence = 9;
    captured.surface.fourcc = 0x34325258;
    captured.surface.modifier = egl::modifier_invalid;
    captured.surface.fds[0] = ::memfd_create("frame", MFD_CLOEXEC);
    captured.surface.pitches[0] = 256;

    log_capture log;
    EXPECT_EQ(device_->transfer_image(captured), -1);
    // The same sequence number is offered again. Had the failed attempt been remembered as
    // imported, this call would skip the import and the log would hold one message, not two.
    EXPECT_EQ(device_->transfer_image(captured), -1);
    EXPECT_EQ(log.count("Couldn't import RGB Image"), 2);
    EXPECT_EQ(script_->map_calls, 0) << "nothing was converted";

    images::succeed_next(1);
    EXPECT_EQ(device_->transfer_image(captured), 0);
    EXPECT_EQ(device_->sequence, 9u);
    // Sequence 9 is now recorded as imported, so offering it once more succeeds from the existing
    // image and the EGL call count stays put.
    auto calls = images::calls;
    EXPECT_EQ(device_->transfer_image(captured), 0);
    EXPECT_EQ(images::calls, calls);
  }

  TEST(CudaGlDevice, NoDrmNodeForTheCudaDeviceGivesNoDevice) {
    auto *script = test_support::load_stand_in_cuda();
    ASSERT_TRUE(script);
    *script = {};
    // The driver reports upper-case hex digits while the lookup, as the message shows, uses lower
    // case: 0C becomes 0c.
    std::strcpy(script->pci_bus_id, "0000:0C:00.0");
    log_capture log;
    EXPECT_FALSE(cuda::create_gl_interop_device(1920, 1080, 0, 0));
    EXPECT_TRUE(log.contains("Error: Unable to find DRM device with PCI bus ID: 0000:0c:00.0")) << log.text();
    EXPECT_TRUE(log.contains("Error: Couldn't open DRM FD for CUDA device: "));
  }

}  // namespace
