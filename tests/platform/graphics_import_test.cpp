// DMA-BUF import and render targets on Mesa's software rasteriser. Its X11
// platform imports no DMA-BUFs, so every real import fails with
// EGL_BAD_PARAMETER; the paths past a successful import use a fake
// eglCreateImage.

#include "gpu_context_fixture.h"

#include "support/log_capture.h"

#include "platform/linux/graphics_import.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

using test_support::gl_context_test;
using test_support::scoped_entry_point;

namespace {

  constexpr std::uint32_t xrgb8888 = 0x34325258;  // 'XR24'

  egl::surface_descriptor descriptor_with(std::initializer_list<int> fds, std::uint64_t modifier) {
    egl::surface_descriptor d;
    d.width = 64;
    d.height = 32;
    d.fourcc = xrgb8888;
    d.modifier = modifier;
    int i = 0;
    for (int fd : fds) {
      d.fds[i] = fd;
      d.pitches[i] = 256u * (i + 1);
      d.offsets[i] = 4096u * i;
      ++i;
    }
    return d;
  }

  TEST(AttributeList, PlanesModifiersAndTheirExtension) {
    struct attribute_case {
      const char *name;
      egl::surface_descriptor descriptor;
      std::vector<EGLAttrib> expected;
    };
    const attribute_case cases[] {
      {"one plane, no modifier",
       descriptor_with({7, -1, -1, -1}, egl::modifier_invalid),
       {0x3057, 64, 0x3056, 32, 0x3271, xrgb8888, 0x3272, 7, 0x3273, 0, 0x3274, 256, 0x3038}},
      {"one plane with a modifier split into halves",
       descriptor_with({7}, 0x0100000000000002ULL),
       {0x3057, 64, 0x3056, 32, 0x3271, xrgb8888, 0x3272, 7, 0x3273, 0, 0x3274, 256, 0x3443, 2, 0x3444, 0x01000000,
        0x3038}},
      {"planes 0 and 3 only",
       descriptor_with({7, -1, -1, 9}, egl::modifier_invalid),
       {0x3057, 64, 0x3056, 32, 0x3271, xrgb8888, 0x3272, 7, 0x3273, 0, 0x3274, 256, 0x3440, 9, 0x3441, 12288, 0x3442,
        1024, 0x3038}},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(egl::make_attribute_list(c.descriptor), c.expected) << c.name;
    }

    // The four-plane codes, and unsigned fields kept unsigned in 64 bits.
    auto d = descriptor_with({3, 4, 5, 6}, 0xFFFFFFFF00000001ULL);
    d.fourcc = 0x80000001u;
    auto list = egl::make_attribute_list(d);
    ASSERT_EQ(list.size(), 6u + 4 * 10 + 1);
    EXPECT_EQ(list[5], static_cast<EGLAttrib>(0x80000001u));
    const EGLAttrib codes[4][5] {{0x3272, 0x3273, 0x3274, 0x3443, 0x3444},
                                 {0x3275, 0x3276, 0x3277, 0x3445, 0x3446},
                                 {0x3278, 0x3279, 0x327A, 0x3447, 0x3448},
                                 {0x3440, 0x3441, 0x3442, 0x3449, 0x344A}};
    for (int plane = 0; plane < 4; ++plane) {
      for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(list[6 + plane * 10 + k * 2], codes[plane][k]) << "plane " << plane;
      }
      EXPECT_EQ(list[6 + plane * 10 + 9], static_cast<EGLAttrib>(0xFFFFFFFFu)) << "high half, zero-extended";
    }
    EXPECT_EQ(list.back(), EGL_NONE);
  }

  // Memory that passes for a DMA-BUF in a descriptor, and is not one.
  class memfd_planes {
  public:
    memfd_planes() {
      for (auto &fd : fds) {
        fd = ::memfd_create("plane", MFD_CLOEXEC);
        ::ftruncate(fd, 64 * 1024);
      }
    }
    ~memfd_planes() {
      for (int fd : fds) {
        if (is_open(fd)) {
          ::close(fd);
        }
      }
    }
    static bool is_open(int fd) { return fd >= 0 && ::fcntl(fd, F_GETFD) != -1; }
    std::array<int, 4> fds {};
  };

  TEST_F(gl_context_test, FailedImportWithoutModifierReportsOneCode) {
    memfd_planes planes;
    log_capture log;
    auto surface = egl::import_rgb_surface(display_, descriptor_with({planes.fds[0]}, egl::modifier_invalid));
    EXPECT_FALSE(surface);
    EXPECT_TRUE(log.contains("Error: Couldn't import RGB Image (fourcc=0x34325258 egl=0x0000300C)")) << log.text();
    EXPECT_EQ(log.count("Couldn't import"), 1) << "no retry without a modifier";
    EXPECT_TRUE(memfd_planes::is_open(planes.fds[0])) << "the descriptor stays the caller's";
  }

  TEST_F(gl_context_test, FailedImportWithModifierRetriesAndReportsBothCodes) {
    memfd_planes planes;
    log_capture log;
    auto surface = egl::import_rgb_surface(display_, descriptor_with({planes.fds[0]}, 0x0100000000000002ULL));
    EXPECT_FALSE(surface);
    EXPECT_TRUE(log.contains("Error: Couldn't import RGB Image (fourcc=0x34325258 modifier=0x0100000000000002 "
                             "egl=0x0000300C egl_no_mod=0x0000300C)"))
      << log.text();
  }

  using images = test_support::scripted_egl_images;

  class scripted_images: public gl_context_test {
  protected:
    void SetUp() override {
      gl_context_test::SetUp();
      images_.bind_images_to_nothing();
    }
    images images_;
  };

  TEST_F(scripted_images, ImportThatWorksOnlyWithoutModifierWarnsEveryTime) {
    memfd_planes planes;
    for (int round = 1; round <= 2; ++round) {
      images::answers = {nullptr, images::fake(0x10)};
      images::attributes.clear();
      log_capture log;
      {
        auto surface = egl::import_rgb_surface(display_, descriptor_with({planes.fds[0]}, 0x0100000000000002ULL));
        ASSERT_TRUE(surface);
        EXPECT_EQ(surface->image(), images::fake(0x10));
        EXPECT_NE(surface->texture(), 0u);
      }
      EXPECT_TRUE(log.contains("Warning: DMABUF import failed with modifier (fourcc=0x34325258 "
                               "modifier=0x0100000000000002 egl=0x0000300C); retry without modifier succeeded"))
        << log.text();
      ASSERT_EQ(images::attributes.size(), 2u);
      EXPECT_EQ(images::attributes[0].size(), images::attributes[1].size() + 4) << "the retry drops both modifier halves";
      EXPECT_EQ(images::destroyed, std::vector<EGLImage> {images::fake(0x10)}) << "round " << round;
      images::destroyed.clear();
    }
  }

  TEST_F(scripted_images, TargetWhoseChromaFailsDestroysLumaAndKeepsTheDescriptors) {
    memfd_planes planes;
    auto fds = planes.fds;
    images::answers = {images::fake(0x20), nullptr};
    log_capture log;
    auto target = egl::import_yuv_target(display_, fds, descriptor_with({planes.fds[0]}, egl::modifier_invalid),
                                         descriptor_with({planes.fds[1]}, egl::modifier_invalid));
    EXPECT_FALSE(target);
    EXPECT_TRUE(log.contains("Error: Couldn't import YUV target (egl_y=0x00003000 egl_uv=0x0000300C)")) << log.text();
    EXPECT_EQ(images::destroyed, std::vector<EGLImage> {images::fake(0x20)});
    EXPECT_EQ(fds, planes.fds);
    for (int fd : planes.fds) {
      EXPECT_TRUE(memfd_planes::is_open(fd));
    }
  }

  TEST_F(gl_context_test, TargetWhosePlanesBothFailReportsBothCodes) {
    memfd_planes planes;
    auto fds = planes.fds;
    log_capture log;
    auto target = egl::import_yuv_target(display_, fds, descriptor_with({planes.fds[0]}, egl::modifier_invalid),
                                         descriptor_with({planes.fds[1]}, egl::modifier_invalid));
    EXPECT_FALSE(target);
    EXPECT_TRUE(log.contains("Error: Couldn't import YUV target (egl_y=0x0000300C egl_uv=0x0000300C)")) << log.text();
    EXPECT_EQ(fds, planes.fds);
  }

  TEST_F(scripted_images, ImportedTargetOwnsTheDescriptorsAndClosesThem) {
    memfd_planes planes;
    auto fds = planes.fds;
    images::answers = {images::fake(0x30), images::fake(0x31)};
    {
      auto target = egl::import_yuv_target(display_, fds, descriptor_with({planes.fds[0]}, egl::modifier_invalid),
                                           descriptor_with({planes.fds[1]}, egl::modifier_invalid));
      ASSERT_TRUE(target);
      EXPECT_EQ(fds, (std::array<int, 4> {-1, -1, -1, -1})) << "taken over";
      EXPECT_EQ(target->fds(), planes.fds);
      for (int fd : planes.fds) {
        EXPECT_TRUE(memfd_planes::is_open(fd));
      }
    }
    EXPECT_EQ(images::destroyed, (std::vector<EGLImage> {images::fake(0x30), images::fake(0x31)}));
    for (int fd : planes.fds) {
      EXPECT_FALSE(memfd_planes::is_open(fd));
    }
  }

  TEST_F(gl_context_test, TextureTargetsFollowTheFormatsDepthAndStartCleared) {
    struct format_case {
      AVPixelFormat format;
      GLint luma, chroma;
      int chroma_width, chroma_height;
    };
    const format_case cases[] {
      {AV_PIX_FMT_NV12, GL_R8, GL_RG8, 32, 16},
      {AV_PIX_FMT_P010, GL_R16, GL_RG16, 32, 16},
      {AV_PIX_FMT_YUV420P12, GL_R16, GL_RG16, 32, 16},
      {AV_PIX_FMT_YUV444P, GL_R8, GL_RG8, 64, 32},
    };
    for (const auto &c : cases) {
      auto target = egl::create_yuv_target(64, 32, c.format);
      ASSERT_TRUE(target) << av_get_pix_fmt_name(c.format);
      const auto &textures = target->textures();
      EXPECT_EQ(texture_parameter(textures[0], GL_TEXTURE_INTERNAL_FORMAT), c.luma);
      EXPECT_EQ(texture_parameter(textures[1], GL_TEXTURE_INTERNAL_FORMAT), c.chroma);
      EXPECT_EQ(texture_parameter(textures[0], GL_TEXTURE_WIDTH), 64);
      EXPECT_EQ(texture_parameter(textures[1], GL_TEXTURE_WIDTH), c.chroma_width);
      EXPECT_EQ(texture_parameter(textures[1], GL_TEXTURE_HEIGHT), c.chroma_height);
      auto luma = read_texture(textures[0], 64, 32, GL_RED, GL_UNSIGNED_BYTE, 1);
      auto chroma = read_texture(textures[1], c.chroma_width, c.chroma_height, GL_RG, GL_UNSIGNED_BYTE, 2);
      EXPECT_EQ(std::count(luma.begin(), luma.end(), 0), static_cast<long>(luma.size()));
      for (auto value : chroma) {
        ASSERT_NEAR(value, 128, 1) << av_get_pix_fmt_name(c.format);
      }
      EXPECT_EQ(target->fds(), (std::array<int, 4> {-1, -1, -1, -1}));
    }
  }

  TEST_F(gl_context_test, TargetDeeperThanSixteenBitsIsRefused) {
    log_capture log;
    EXPECT_FALSE(egl::create_yuv_target(64, 32, AV_PIX_FMT_GRAYF32LE));
    EXPECT_TRUE(log.contains("Error: Unsupported target pixel format: " + std::to_string(AV_PIX_FMT_GRAYF32LE)));
  }

  TEST_F(gl_context_test, BlankSurfaceIsZeroedAtTheFramesSize) {
    platf::img_t frame;
    frame.width = 40;
    frame.height = 20;
    auto surface = egl::create_blank_rgb_surface(frame);
    EXPECT_EQ(surface.image(), EGL_NO_IMAGE);
    EXPECT_EQ(texture_parameter(surface.texture(), GL_TEXTURE_WIDTH), 40);
    EXPECT_EQ(texture_parameter(surface.texture(), GL_TEXTURE_HEIGHT), 20);
    auto pixels = read_texture(surface.texture(), 40, 20, GL_RGBA, GL_UNSIGNED_BYTE, 4);
    EXPECT_EQ(std::count(pixels.begin(), pixels.end(), 0), static_cast<long>(pixels.size()));
  }

}  // namespace
