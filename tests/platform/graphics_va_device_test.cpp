// VAAPI devices binding the encoder's exported surface and converting into
// it, on Mesa's software rasteriser. The X11 platform imports no DMA-BUFs:
// the surface's planes import through a fake eglCreateImage, captured frames
// fail to import for real until a test lets them through.

#include "gpu_context_fixture.h"

#include "support/log_capture.h"

#include "platform/linux/graphics_va.h"

extern "C" {
#include <libavutil/hwcontext.h>
}

#include <fcntl.h>
#include <sys/mman.h>

using test_support::gl_context_test;
using test_support::scoped_entry_point;

namespace {

  constexpr std::uint32_t drm_r8 = 0x20203852;
  constexpr std::uint32_t drm_gr88 = 0x38385247;

  // A 1920 x 1080 NV12 surface exported as two layers of one object.
  VADRMPRIMESurfaceDescriptor exported_surface(std::uint32_t object_size, int fd = 5) {
    // Tests start from this valid export and then change counts, indices or sizes to describe a
    // surface that should be refused or only partly padded.
    VADRMPRIMESurfaceDescriptor prime {};
    prime.width = 1920;
    prime.height = 1080;
    prime.num_objects = 1;
    prime.objects[0] = {fd, object_size, 0x0100000000000001ULL};
    prime.num_layers = 2;
    prime.layers[0] = {drm_r8, 1, {0}, {0}, {2048}};
    // Chroma begins after 1088 rows of luma although the picture has 1080, so the padding shows
    // only in this offset and in the object size, never in the height.
    prime.layers[1] = {drm_gr88, 1, {0}, {2048u * 1088}, {2048}};
    return prime;
  }

  TEST(VaSurfaceLayers, PlanesArePaddedTo16RowsWhenTheObjectHoldsThem) {
    struct layer_case {
      std::uint32_t object_size;
      int luma_height, chroma_height;
    };
    // 1080 rounded up to a multiple of 16 is 1088, and half of that is 544. In the first case 2048
    // * 544 bytes remain past the chroma offset, so both layers grow. In the third the object ends
    // 8 rows short of the padded luma and before the chroma offset, so both keep 1080 and 540.
    // Size 0 also falls back to the unpadded heights, not to zero.
    const layer_case cases[] {
      {2048u * 1088 * 3 / 2, 1088, 544},
      // Sized for 1080 rows of chroma after the padded luma: only the luma layer holds 1088 rows.
      {2048u * 1088 + 2048u * 540, 1088, 540},
      {2048u * 1080, 1080, 540},
      {0, 1080, 540},
    };
    for (const auto &c : cases) {
      auto planes = va::layer_descriptors(exported_surface(c.object_size));
      EXPECT_EQ(planes[0].width, 1920);
      EXPECT_EQ(planes[1].width, 960);
      EXPECT_EQ(planes[0].height, c.luma_height) << c.object_size;
      EXPECT_EQ(planes[1].height, c.chroma_height) << c.object_size;
      EXPECT_EQ(planes[0].fourcc, drm_r8);
      EXPECT_EQ(planes[1].fourcc, drm_gr88);
      EXPECT_EQ(planes[1].modifier, 0x0100000000000001ULL);
      EXPECT_EQ(planes[0].fds[0], 5);
      // Both layers lie in object 0, so they report the same descriptor number.
      EXPECT_EQ(planes[1].fds[0], 5);
      // A layer has a single plane here, so the second slot keeps -1, the mark for no descriptor.
      EXPECT_EQ(planes[1].fds[1], -1);
      EXPECT_EQ(planes[1].offsets[0], 2048u * 1088);
      EXPECT_EQ(planes[1].pitches[0], 2048u);
    }
  }

  TEST(VaSurfaceLayers, PlaneOutsideTheObjectsHasNoDescriptor) {
    auto prime = exported_surface(2048u * 1088 * 2);
    // With num_objects at 1, index 3 points past the exported objects, so nothing may be read from
    // that slot. Object 0 is large enough for padding, which shows that the height of 540 comes
    // from the bad index and not from a small object.
    prime.layers[1].object_index[0] = 3;
    auto planes = va::layer_descriptors(prime);
    EXPECT_EQ(planes[1].fds[0], -1);
    EXPECT_EQ(planes[1].height, 540) << "no rows are known to be available";
  }

  // The scripted export and the fake image creation.
  VADRMPRIMESurfaceDescriptor next_export;
  VAStatus export_status = VA_STATUS_SUCCESS;
  VASurfaceID exported_id = 0;
  // Stands in for the driver's export call. The descriptor is filled in whatever status is
  // scripted, so a failed export must be recognised by its status and not by an empty descriptor.
  VAStatus scripted_export(VADisplay, VASurfaceID surface, uint32_t memory_type, uint32_t flags, void *descriptor) {
    exported_id = surface;
    EXPECT_EQ(memory_type, VA_SURFACE_ATTRIB_MEM_TYPE_DRM_PRIME_2);
    EXPECT_EQ(flags, 6u);
    *static_cast<VADRMPRIMESurfaceDescriptor *>(descriptor) = next_export;
    return export_status;
  }
  const char *error_text(VAStatus) {
    return "scripted error";
  }

  using images = test_support::scripted_egl_images;

  bool is_open(int fd) {
    // F_GETFD fails on a closed descriptor and changes nothing on an open one. The answer is about
    // the number, so ask before anything else can open a file and reuse it.
    return ::fcntl(fd, F_GETFD) != -1;
  }

  class va_device_test: public gl_context_test {
  protected:
    void SetUp() override {
      gl_context_test::SetUp();
      // A fatal assertion in the base SetUp returns from that function alone; without this check
      // the steps below would run with no GL context.
      if (HasFatalFailure()) {
        return;
      }
      egl::shader_directory = VELTRANE_SOURCE_DIR "/share/shaders/opengl";
      // The copy has to be taken before the first override, because TearDown writes it back for
      // the tests that follow.
      saved_calls_ = va::calls;
      va::calls.export_surface_handle = scripted_export;
      va::calls.error_str = error_text;
      export_status = VA_STATUS_SUCCESS;
      images_.bind_images_to_nothing();

      device_hw_ = av_hwdevice_ctx_alloc(AV_HWDEVICE_TYPE_VAAPI);
      // The frames context is allocated but not initialised, which spares the test a real VA
      // display. The tests use it to pass a software format to set_frame.
      frames_hw_ = av_hwframe_ctx_alloc(device_hw_);
      reinterpret_cast<AVHWFramesContext *>(frames_hw_->data)->sw_format = AV_PIX_FMT_NV12;
    }

    void TearDown() override {
      // The devices go first: they hold the GL context and display taken over in make_device, as
      // well as the exported descriptors.
      devices_.clear();
      // The frames context keeps its own reference to the device context, so both references have
      // to be dropped.
      av_buffer_unref(&frames_hw_);
      av_buffer_unref(&device_hw_);
      va::calls = saved_calls_;
      gl_context_test::TearDown();
    }

    // The device takes the test's display and context over.
    template <class Device>
    Device &make_device(int width, int height) {
      auto device = std::make_unique<Device>();
      // EXPECT is used because gtest's fatal assertions compile only in functions that return
      // void.
      EXPECT_EQ(device->init_with_gl(width, height, platf::owned_fd {}, egl::display_handle {display_},
                                     std::move(*context_)),
                0);
      // The handles now belong to the device, so the fixture gives up its copies. That also limits
      // a test to one call, since context_ is empty afterwards.
      display_ = EGL_NO_DISPLAY;
      context_.reset();
      auto &made = *device;
      // The vector holds pointers, so the returned reference survives its growth and ends with
      // devices_.clear().
      devices_.push_back(std::move(device));
      return made;
    }

    // An encoder frame on VA surface 7, whose buffer already exists.
    static AVFrame *encoder_frame(int width, int height) {
      auto *frame = av_frame_alloc();
      frame->width = width;
      frame->height = height;
      frame->buf[0] = av_buffer_alloc(1);
      // For VAAPI frames libavutil stores the surface ID itself in data[3], so this pointer must
      // never be dereferenced. The tests look for the same 7 in exported_id and in the error text.
      frame->data[3] = reinterpret_cast<std::uint8_t *>(static_cast<std::uintptr_t>(7));
      return frame;
    }

    // Two memfds standing for the exported objects.
    std::array<int, 2> export_two_objects(std::uint32_t layers) {
      // Real descriptors are needed so that closing them can be observed. The returned numbers are
      // for checking only: set_frame takes the descriptors over through the export, and a test
      // must not close them itself.
      std::array<int, 2> fds {::memfd_create("luma", MFD_CLOEXEC), ::memfd_create("chroma", MFD_CLOEXEC)};
      next_export = exported_surface(2048u * 1088 * 2, fds[0]);
      next_export.num_objects = 2;
      next_export.objects[1] = {fds[1], 2048u * 1088, 0};
      next_export.layers[1].object_index[0] = 1;
      // Both objects stay in the export whatever the layer count, so a refusal has two descriptors
      // to close even with one layer.
      next_export.num_layers = layers;
      return fds;
    }

    std::vector<std::unique_ptr<platf::avcodec_encode_device_t>> devices_;
    AVBufferRef *device_hw_ = nullptr;
    AVBufferRef *frames_hw_ = nullptr;
    va::call_table saved_calls_ {};
    images images_;
  };

  TEST_F(va_device_test, SurfaceWithoutTwoLayersIsRefusedAndItsDescriptorsClosed) {
    auto &device = make_device<va::va_ram_t>(1920, 1080);
    // One layer too few and one too many; the same device takes both, so a refusal leaves it
    // usable for the next call.
    for (std::uint32_t layers : {1u, 3u}) {
      auto fds = export_two_objects(layers);
      log_capture log;
      EXPECT_EQ(device.set_frame(encoder_frame(1920, 1080), frames_hw_), -1);
      EXPECT_TRUE(log.contains("Error: Invalid layer count for VA surface: expected 2, got " + std::to_string(layers)));
      EXPECT_EQ(exported_id, 7u);
      EXPECT_FALSE(is_open(fds[0]));
      EXPECT_FALSE(is_open(fds[1]));
    }
  }

  TEST_F(va_device_test, FailedExportNamesTheSurface) {
    auto &device = make_device<va::va_ram_t>(1920, 1080);
    export_status = VA_STATUS_ERROR_INVALID_SURFACE;
    log_capture log;
    EXPECT_EQ(device.set_frame(encoder_frame(1920, 1080), frames_hw_), -1);
    EXPECT_TRUE(log.contains("Error: Couldn't export va surface handle: [7]: scripted error"));
  }

  TEST_F(va_device_test, SurfaceThatDoesNotImportKeepsNothingOpen) {
    auto &device = make_device<va::va_ram_t>(1920, 1080);
    // The export is valid and no image creation has been allowed to succeed, so the failure comes
    // from the import. The log line carries an error for each of the two planes.
    auto fds = export_two_objects(2);
    log_capture log;
    EXPECT_EQ(device.set_frame(encoder_frame(1920, 1080), frames_hw_), -1);
    EXPECT_TRUE(log.contains("Error: Couldn't import YUV target (egl_y=0x0000300C egl_uv=0x0000300C)")) << log.text();
    EXPECT_FALSE(is_open(fds[0]));
    EXPECT_FALSE(is_open(fds[1]));
  }

  TEST_F(va_device_test, BoundSurfaceTakesTheDescriptorsAndConverts) {
    auto &device = make_device<va::va_ram_t>(64, 32);
    auto fds = export_two_objects(2);
    // One success for each plane, luma and chroma.
    images::succeed_next(2);
    ASSERT_EQ(device.set_frame(encoder_frame(128, 64), frames_hw_), 0);
    // Both are dereferenced below, so the test stops here if either is missing.
    ASSERT_TRUE(device.target && device.conversion);
    EXPECT_EQ(device.target->fds()[0], fds[0]);
    EXPECT_EQ(device.target->fds()[1], fds[1]);
    EXPECT_TRUE(is_open(fds[0]));
    // Capture at 64 x 32 and encoder at 128 x 64 share the 2:1 shape, so the picture doubles and
    // fills the full width.
    EXPECT_EQ(device.conversion->placement().width, 128);

    device.update_colorspace();
    std::vector<std::uint8_t> pixels(64 * 32 * 4, 0x80);
    platf::img_t image;
    image.data = pixels.data();
    image.width = 64;
    image.height = 32;
    image.pixel_pitch = 4;
    image.row_pitch = 64 * 4;
    EXPECT_EQ(device.transfer_image(image), 0);

    devices_.clear();
    EXPECT_FALSE(is_open(fds[0])) << "the target closes them with the device";
    EXPECT_FALSE(is_open(fds[1]));
  }

  TEST_F(va_device_test, FailedPipelineKeepsTheBoundTarget) {
    auto &device = make_device<va::va_ram_t>(64, 32);
    export_two_objects(2);
    images::succeed_next(2);
    ASSERT_EQ(device.set_frame(encoder_frame(128, 64), frames_hw_), 0);
    // The address alone could stay the same if a new target were built in the same place, so the
    // texture is remembered too.
    const auto *target = &*device.target;
    auto old_textures = device.target->textures()[0];

    export_two_objects(2);
    // Both imports succeed this time, which moves the failure past them to the choice of pipeline
    // for the changed software format.
    images::succeed_next(2);
    reinterpret_cast<AVHWFramesContext *>(frames_hw_->data)->sw_format = AV_PIX_FMT_YUV420P9;
    log_capture log;
    EXPECT_EQ(device.set_frame(encoder_frame(128, 64), frames_hw_), -1);
    EXPECT_TRUE(log.contains("Unsupported pixel format for EGL frame"));
    EXPECT_EQ(&*device.target, target);
    EXPECT_EQ(device.target->textures()[0], old_textures);
  }

  // The captured frame's import fails until the test lets one through.
  TEST_F(va_device_test, FrameWhoseImportFailedIsImportedAgainWhenRepeated) {
    auto &device = make_device<va::va_vram_t>(64, 32);
    export_two_objects(2);
    images::succeed_next(2);
    ASSERT_EQ(device.set_frame(encoder_frame(64, 32), frames_hw_), 0);

    egl::img_descriptor_t frame;
    frame.width = 64;
    frame.height = 32;
    frame.surface.width = 64;
    frame.surface.height = 32;
    frame.surface.fourcc = 0x34325258;
    frame.surface.modifier = egl::modifier_invalid;
    frame.surface.fds[0] = ::memfd_create("frame", MFD_CLOEXEC);
    frame.surface.pitches[0] = 256;

    EXPECT_EQ(device.transfer_image(frame), 0) << "sequence 0 converts a blank picture";
    // The two calls are the planes of the encoder's surface from set_frame.
    EXPECT_EQ(images::calls, 2) << "no import for it";

    frame.sequence = 4;
    log_capture log;
    // The sequence may be stored only after a successful import. Were 4 stored here, the repeat
    // would pass for a frame already imported and convert without a picture.
    EXPECT_EQ(device.transfer_image(frame), -1);
    EXPECT_EQ(device.transfer_image(frame), -1) << "the repeat must not convert an empty surface";
    EXPECT_EQ(log.count("Couldn't import RGB Image"), 2) << "the repeat imports again";
    EXPECT_EQ(device.sequence, 0u);

    images::succeed_next(1);
    EXPECT_EQ(device.transfer_image(frame), 0);
    EXPECT_EQ(device.sequence, 4u);
    // Counted after the successful import, so an unchanged count shows that the repeat reused the
    // image.
    auto calls = images::calls;
    EXPECT_EQ(device.transfer_image(frame), 0);
    EXPECT_EQ(images::calls, calls) << "the same sequence imports once";
  }

  TEST_F(va_device_test, ImageBeforeAnyFrameIsRefused) {
    auto &device = make_device<va::va_ram_t>(64, 32);
    platf::img_t image;
    log_capture log;
    // No set_frame has run, so there is no target to convert into and the call has to fail instead
    // of drawing.
    EXPECT_EQ(device.transfer_image(image), -1);
  }

}  // namespace
