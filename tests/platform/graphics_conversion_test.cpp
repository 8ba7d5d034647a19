// The GPU colour conversion on Mesa's software rasteriser, against libswscale
// as the reference converter, with the tree's own shader files.

#include "gpu_context_fixture.h"

#include "support/log_capture.h"
#include "support/temp_directory.h"

#include "platform/linux/graphics_conversion.h"
#include "platform/linux/graphics_import.h"
#include "video/colorspace.h"

extern "C" {
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <filesystem>
#include <fstream>

using test_support::gl_context_test;
using test_support::scoped_entry_point;

namespace {

  // Converts small synthetic pictures to NV12 or P010 on the GPU, reads the planes back and
  // compares them with libswscale's result or with values worked out by hand. Pictures come from
  // two builders, and the conversion fixture runs them through a new target and pipeline on the
  // OpenGL context its base class opens. A derived fixture works on a private copy of the shader
  // files, so that tests can break or remove one and check the logged error. The last tests load
  // GPU textures instead of memory images and check when the pipeline samples a frame directly and
  // when it draws it into its own input first. The shader directory is global, so each set-up
  // assigns it again.
  struct bgra {
    std::uint8_t b, g, r, a;
  };

  // Flat tiles of 16 x 16 pixels, so every 2 x 2 chroma block lies in one tile.
  constexpr int tile = 16;
  // In memory order blue, green, red, alpha, so the first entry is pure red. All are opaque.
  constexpr bgra tile_colours[] {
    {0, 0, 255, 255},    {0, 255, 0, 255},     {255, 0, 0, 255},   {255, 255, 255, 255},
    {0, 0, 0, 255},      {128, 128, 128, 255}, {0, 255, 255, 255}, {255, 255, 0, 255},
    {255, 0, 255, 255},  {0, 128, 255, 255},   {200, 30, 90, 255}, {20, 180, 60, 255},
    {90, 90, 200, 255},  {10, 220, 240, 255},  {240, 10, 130, 255}, {60, 60, 60, 255},
  };

  // image->data points into the pixels vector. Moving the struct keeps that buffer and the pointer
  // valid, but a copy would share the image and still point at the first object's pixels, so the
  // original must outlive it.
  struct test_picture {
    int width;
    int height;
    std::vector<bgra> pixels;
    std::shared_ptr<platf::img_t> image = std::make_shared<platf::img_t>();
  };

  test_picture tiles(int width, int height) {
    test_picture p {width, height, std::vector<bgra>(static_cast<std::size_t>(width) * height)};
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // Tiles are numbered row by row and the colours repeat after sixteen. At width 128 there
        // are eight per row, so pixel (40, 20) is in tile 1 * 8 + 2 = 10 and gets {200, 30, 90}.
        auto index = static_cast<std::size_t>((y / tile) * (width / tile) + x / tile) % std::size(tile_colours);
        p.pixels[static_cast<std::size_t>(y) * width + x] = tile_colours[index];
      }
    }
    p.image->data = reinterpret_cast<std::uint8_t *>(p.pixels.data());
    p.image->width = width;
    p.image->height = height;
    p.image->pixel_pitch = 4;
    // Rows are packed without padding: four bytes per pixel times the width.
    p.image->row_pitch = width * 4;
    return p;
  }

  test_picture flat(int width, int height, bgra colour) {
    test_picture p {width, height, std::vector<bgra>(static_cast<std::size_t>(width) * height, colour)};
    p.image->data = reinterpret_cast<std::uint8_t *>(p.pixels.data());
    p.image->width = width;
    p.image->height = height;
    p.image->pixel_pitch = 4;
    p.image->row_pitch = width * 4;
    return p;
  }

  struct nv12_planes {
    std::vector<std::uint8_t> y;
    std::vector<std::uint8_t> uv;
  };

  // libswscale's NV12 of the picture, from full-range RGB.
  nv12_planes reference_nv12(const test_picture &p, int colorspace, bool full_range) {
    // Input and output sizes are equal, so only the colour format changes and the picture is not
    // rescaled.
    auto *ctx = sws_getContext(p.width, p.height, AV_PIX_FMT_BGRA, p.width, p.height, AV_PIX_FMT_NV12,
                               SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP, nullptr, nullptr, nullptr);
    // The first 1 marks the RGB input as full range; full_range decides the output only.
    // Brightness 0 with contrast and saturation at 1 << 16, which is 1.0 in 16.16 fixed point,
    // leaves the colours unadjusted.
    sws_setColorspaceDetails(ctx, sws_getCoefficients(colorspace), 1, sws_getCoefficients(colorspace),
                             full_range ? 1 : 0, 0, 1 << 16, 1 << 16);
    // Luma has a byte per pixel and the interleaved chroma half as many: 8192 and 4096 bytes for
    // 128 x 64.
    nv12_planes out {std::vector<std::uint8_t>(static_cast<std::size_t>(p.width) * p.height),
                     std::vector<std::uint8_t>(static_cast<std::size_t>(p.width) * p.height / 2)};
    const std::uint8_t *source[] {p.image->data};
    const int source_stride[] {p.image->row_pitch};
    std::uint8_t *destination[] {out.y.data(), out.uv.data()};
    // Both strides equal the width, because a chroma row holds width / 2 pairs of two bytes.
    const int destination_stride[] {p.width, p.width};
    sws_scale(ctx, source, source_stride, 0, p.height, destination, destination_stride);
    sws_freeContext(ctx);
    return out;
  }

  class conversion_test: public gl_context_test {
  protected:
    void SetUp() override {
      // The base set-up makes the context current, which the GL calls in the tests need.
      gl_context_test::SetUp();
      egl::shader_directory = VELTRANE_SOURCE_DIR "/share/shaders/opengl";
    }

    // Converts the picture into a new target of the given frame size and format.
    nv12_planes convert(const test_picture &p, int frame_width, int frame_height,
                        const video::stream_colorspace_t *colorspace = nullptr, AVPixelFormat format = AV_PIX_FMT_NV12) {
      auto target = egl::create_yuv_target(frame_width, frame_height, format);
      auto pipeline = egl::conversion_pipeline::create(p.width, p.height, frame_width, frame_height, format);
      EXPECT_TRUE(target && pipeline);
      // ASSERT macros need a function returning void, so the failure is recorded above and empty
      // planes are returned. Callers check the plane sizes before indexing.
      if (!target || !pipeline) {
        return {};
      }
      // Without a colour space the pipeline keeps the one it was created with, which the tests
      // expect to be Rec. 601 in limited range.
      if (colorspace) {
        pipeline->apply_colorspace(*colorspace);
      }
      // The picture must be loaded before converting, since convert is given only the framebuffers
      // to draw into.
      pipeline->load_system_image(*p.image);
      EXPECT_EQ(pipeline->convert(target->framebuffers()), 0);
      return read_planes(*target, frame_width, frame_height, format);
    }

    nv12_planes read_planes(const egl::yuv_target &target, int width, int height, AVPixelFormat format) {
      const auto &textures = target.textures();
      if (format == AV_PIX_FMT_P010) {
        // The top eight of the ten bits, to compare with 8-bit references.
        auto y = read_texture(textures[0], width, height, GL_RED, GL_UNSIGNED_SHORT, 2);
        auto uv = read_texture(textures[1], width / 2, height / 2, GL_RG, GL_UNSIGNED_SHORT, 4);
        nv12_planes out;
        // Each sample is two bytes, low byte first, and the shift keeps the high one: bytes 0x00
        // and 0xEB make 0xEB00 and give 235.
        for (std::size_t i = 0; i + 1 < y.size(); i += 2) {
          out.y.push_back(static_cast<std::uint8_t>((y[i] | y[i + 1] << 8) >> 8));
        }
        // Stepping by one sample rather than one pair keeps U and V interleaved, the layout the
        // 8-bit reference has.
        for (std::size_t i = 0; i + 1 < uv.size(); i += 2) {
          out.uv.push_back(static_cast<std::uint8_t>((uv[i] | uv[i + 1] << 8) >> 8));
        }
        return out;
      }
      return {read_texture(textures[0], width, height, GL_RED, GL_UNSIGNED_BYTE, 1),
              read_texture(textures[1], width / 2, height / 2, GL_RG, GL_UNSIGNED_BYTE, 2)};
    }

    // Every luma and chroma sample away from the tile edges.
    static void expect_tiles_match(const nv12_planes &actual, const nv12_planes &expected, int width, int height) {
      // The loops index both sets of planes by the same positions, so a size mismatch has to end
      // the comparison here.
      ASSERT_EQ(actual.y.size(), expected.y.size());
      ASSERT_EQ(actual.uv.size(), expected.uv.size());
      int worst_luma = 0;
      int worst_chroma = 0;
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          // Keeps columns and rows 3 to 12 of each 16-pixel tile. Near an edge, chroma filtering
          // mixes neighbouring colours, and the two converters need not do that alike.
          if (x % tile < 3 || x % tile > tile - 4 || y % tile < 3 || y % tile > tile - 4) {
            continue;
          }
          auto i = static_cast<std::size_t>(y) * width + x;
          worst_luma = std::max(worst_luma, std::abs(actual.y[i] - expected.y[i]));
          // One chroma pair covers 2 x 2 pixels, so it is compared once, at the even corner. A
          // chroma row is width bytes long and x is even, so U is at x and V at x + 1: for (20,
          // 36) at width 128 that is 18 * 128 + 20 = 2324.
          if (x % 2 == 0 && y % 2 == 0) {
            auto c = static_cast<std::size_t>(y / 2) * width + x;
            worst_chroma = std::max(worst_chroma, std::abs(actual.uv[c] - expected.uv[c]));
            worst_chroma = std::max(worst_chroma, std::abs(actual.uv[c + 1] - expected.uv[c + 1]));
          }
        }
      }
      // Small differences are allowed because shader arithmetic and libswscale's integer
      // arithmetic round differently.
      EXPECT_LE(worst_luma, 2);
      EXPECT_LE(worst_chroma, 3);
    }
  };

  TEST_F(conversion_test, TilesMatchTheReferenceInRec601LimitedRange) {
    auto picture = tiles(128, 64);
    auto actual = convert(picture, 128, 64);
    expect_tiles_match(actual, reference_nv12(picture, SWS_CS_ITU601, false), 128, 64);
  }

  TEST_F(conversion_test, TilesMatchTheReferenceInRec709FullRangeAfterApplyingIt) {
    auto picture = tiles(128, 64);
    // Full-range Rec. 709 differs from the initial setting in both matrix and range, so the test
    // fails if either is not applied.
    video::stream_colorspace_t rec709_full {video::colorspace_e::rec709, true, 8};
    auto actual = convert(picture, 128, 64, &rec709_full);
    expect_tiles_match(actual, reference_nv12(picture, SWS_CS_ITU709, true), 128, 64);
  }

  TEST_F(conversion_test, P010CarriesTheSamplesInItsTopBits) {
    auto picture = tiles(128, 64);
    auto actual = convert(picture, 128, 64, nullptr, AV_PIX_FMT_P010);
    // The 8-bit reference serves here too, because read_planes has already cut the samples down to
    // their high bytes.
    expect_tiles_match(actual, reference_nv12(picture, SWS_CS_ITU601, false), 128, 64);
  }

  // Limited-range white inside black luma bars and neutral chroma.
  TEST_F(conversion_test, NarrowPictureIsCentredBetweenBars) {
    // The height limits the scale: 1080 / 1024 = 1.0547, so the width becomes 1350 and the bars
    // (1920 - 1350) / 2 = 285 columns each.
    auto white = flat(1280, 1024, {255, 255, 255, 255});
    auto planes = convert(white, 1920, 1080);
    ASSERT_EQ(planes.y.size(), 1920u * 1080);
    // The first, middle and last rows show that the picture fills the full height.
    for (int row : {0, 540, 1079}) {
      const auto *line = &planes.y[static_cast<std::size_t>(row) * 1920];
      // The bars hold 0, below the 16 that limited range uses for black, while white comes out as
      // 235.
      EXPECT_EQ(line[0], 0);
      EXPECT_EQ(line[284], 0) << "the left bar ends at 284";
      EXPECT_NEAR(line[285], 235, 1) << "the picture starts at 285";
      // The last picture column is 285 + 1350 - 1 = 1634.
      EXPECT_NEAR(line[1634], 235, 1) << "1350 columns wide";
      EXPECT_EQ(line[1635], 0);
      EXPECT_EQ(line[1919], 0);
    }
    // Chroma row 270 covers luma rows 540 and 541. Pair 141 covers columns 282 and 283, inside the
    // left bar, and pair 142 covers 284 and 285, across its edge; neutral chroma is 128 on both
    // sides.
    const auto *chroma = &planes.uv[static_cast<std::size_t>(270) * 1920];
    EXPECT_NEAR(chroma[2 * 141], 128, 1);
    EXPECT_NEAR(chroma[2 * 141 + 1], 128, 1);
    EXPECT_NEAR(chroma[2 * 142], 128, 1) << "white has neutral chroma too";
    EXPECT_NEAR(chroma[2 * 959], 128, 1);
  }

  TEST_F(conversion_test, PlacementTruncatesEveryLength) {
    struct placement_case {
      int in_width, in_height, out_width, out_height;
      graphics::picture_placement expected;
    };
    // In the third case the width limits the scale: 768 * 1920 / 1366 = 1079.47, cut to 1079. The
    // spare row halves to 0.5, which is cut to an offset of 0.
    const placement_case cases[] {
      {1920, 1080, 1280, 720, {0, 0, 1280, 720}},
      {1280, 1024, 1920, 1080, {285, 0, 1350, 1080}},
      {1366, 768, 1920, 1080, {0, 0, 1920, 1079}},
    };
    for (const auto &c : cases) {
      auto pipeline = egl::conversion_pipeline::create(c.in_width, c.in_height, c.out_width, c.out_height, AV_PIX_FMT_NV12);
      ASSERT_TRUE(pipeline);
      const auto &p = pipeline->placement();
      EXPECT_EQ(p.offset_x, c.expected.offset_x) << c.in_width << 'x' << c.in_height;
      EXPECT_EQ(p.offset_y, c.expected.offset_y);
      EXPECT_EQ(p.width, c.expected.width);
      EXPECT_EQ(p.height, c.expected.height);
    }
  }

  // 1366 x 768 fills 1079 of the 1080 rows: the last row stays a bar.
  TEST_F(conversion_test, TruncatedHeightLeavesTheLastRowBlack) {
    auto white = flat(1366, 768, {255, 255, 255, 255});
    auto planes = convert(white, 1920, 1080);
    ASSERT_EQ(planes.y.size(), 1920u * 1080);
    // Row 1078 is the last one of the picture, and with offset 0 the whole spare row ends up at
    // the bottom.
    EXPECT_NEAR(planes.y[1078u * 1920 + 960], 235, 1);
    EXPECT_EQ(planes.y[1079u * 1920 + 960], 0);
    // Chroma row 538 covers luma rows 1076 and 1077, both inside the picture.
    EXPECT_NEAR(planes.uv[538u * 1920 + 960], 128, 1);
  }

  TEST_F(conversion_test, RegionConversionPlacesThePictureThereOnce) {
    auto white = flat(64, 32, {255, 255, 255, 255});
    auto target = egl::create_yuv_target(64, 32, AV_PIX_FMT_NV12);
    auto pipeline = egl::conversion_pipeline::create(64, 32, 64, 32, AV_PIX_FMT_NV12);
    ASSERT_TRUE(target && pipeline);
    pipeline->load_system_image(*white.image);
    // The region spans columns 16 to 47 and rows 8 to 23, so (20, 10) lies inside and (2, 2)
    // outside.
    EXPECT_EQ(pipeline->convert_in_region(target->framebuffers(), 16, 8, 32, 16), 0);
    auto planes = read_planes(*target, 64, 32, AV_PIX_FMT_NV12);
    EXPECT_NEAR(planes.y[10u * 64 + 20], 235, 1) << "inside the region";
    EXPECT_EQ(planes.y[2u * 64 + 2], 0) << "outside it";
    // The pipeline's own placement covers the full 64 x 32, so a region left behind would show
    // here as offset 16 and width 32.
    EXPECT_EQ(pipeline->placement().offset_x, 0) << "the pipeline's own placement is back";
    EXPECT_EQ(pipeline->placement().width, 64);
  }

  TEST_F(conversion_test, InputTextureFollowsTheEncoderDepth) {
    struct depth_case {
      AVPixelFormat format;
      GLint internal_format;  // 0: refused
    };
    // The input needs at least the encoder's bit depth, or gradients would lose steps before
    // conversion. Nine bits has no matching entry and must be refused, not rounded up.
    const depth_case cases[] {
      {AV_PIX_FMT_NV12, GL_RGBA8},
      {AV_PIX_FMT_P010, GL_RGB10_A2},
      {AV_PIX_FMT_YUV420P12, GL_RGBA12},
      {AV_PIX_FMT_YUV420P16, GL_RGBA16},
      {AV_PIX_FMT_YUV420P9, 0},
    };
    for (const auto &c : cases) {
      // A new capture for each case keeps one format's messages from satisfying the check for
      // another.
      log_capture log;
      auto pipeline = egl::conversion_pipeline::create(64, 32, 64, 32, c.format);
      if (!c.internal_format) {
        EXPECT_FALSE(pipeline);
        EXPECT_TRUE(log.contains("Error: Unsupported pixel format for EGL frame: " + std::to_string(c.format)));
        continue;
      }
      ASSERT_TRUE(pipeline) << av_get_pix_fmt_name(c.format);
      EXPECT_EQ(texture_parameter(pipeline->textures()[0], GL_TEXTURE_INTERNAL_FORMAT), c.internal_format)
        << av_get_pix_fmt_name(c.format);
    }
  }

  // A copy of the tree's shader files with some replaced.
  class shader_files_test: public conversion_test {
  protected:
    // The base set-up must run first: it points shader_directory at the tree's files, which are
    // copied from there before the global is turned to the copy. Tests can then overwrite or
    // delete files without touching the tree.
    void SetUp() override {
      conversion_test::SetUp();
      for (const auto &entry : std::filesystem::directory_iterator {egl::shader_directory}) {
        std::filesystem::copy_file(entry.path(), directory_.path() / entry.path().filename());
      }
      egl::shader_directory = directory_.path().string();
    }

    void replace(const std::string &name, const std::string &text) {
      // The temporary stream closes at the end of this statement, so the text is on disk before a
      // pipeline reads it.
      std::ofstream {directory_.path() / name, std::ios::trunc} << text;
    }

    std::string path_of(const std::string &name) { return (directory_.path() / name).string(); }

    test_support::temp_directory directory_;
  };

  TEST_F(shader_files_test, EveryFailingShaderIsNamedByItsPath) {
    // Both texts are invalid GLSL, in two different files, to show that one failure does not hide
    // the next.
    replace("ConvertY.frag", "#version 330 core\nvoid main() { not glsl }\n");
    replace("Scene.frag", "#version 330 core\nvoid main() { neither }\n");
    log_capture log;
    EXPECT_FALSE(egl::conversion_pipeline::create(64, 32, 64, 32, AV_PIX_FMT_NV12));
    EXPECT_TRUE(log.contains("Error: " + path_of("ConvertY.frag") + ": ")) << log.text();
    EXPECT_TRUE(log.contains("Error: " + path_of("Scene.frag") + ": ")) << "the files after a failure still compile";
    // ConvertUV.frag is left intact, so its path must not appear among the errors.
    EXPECT_EQ(log.count(path_of("ConvertUV.frag")), 0);
  }

  TEST_F(shader_files_test, MissingShaderFileFailsByItsPath) {
    // A single missing file is enough for creation to fail, even though the others are valid.
    std::filesystem::remove(path_of("ConvertUV.vert"));
    log_capture log;
    EXPECT_FALSE(egl::conversion_pipeline::create(64, 32, 64, 32, AV_PIX_FMT_NV12));
    EXPECT_TRUE(log.contains("Error: " + path_of("ConvertUV.vert") + ": ")) << log.text();
  }

  TEST_F(shader_files_test, ChromaProgramWithoutWidthUniformIsRefused) {
    // This is valid GLSL that lacks only width_i, so the refusal comes from the uniform lookup and
    // not from the compiler. Vertices 0, 1 and 2 get corners (0, 0), (2, 0) and (0, 2), which map
    // to (-1, -1), (3, -1) and (-1, 3): one triangle covering the viewport.
    replace("ConvertUV.vert", R"(#version 330 core
out vec2 tex_right;
out vec2 tex_left;
void main() {
  vec2 corner = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
  tex_right = corner;
  tex_left = corner;
  gl_Position = vec4(corner * 2.0 - 1.0, 0.0, 1.0);
}
)");
    log_capture log;
    EXPECT_FALSE(egl::conversion_pipeline::create(64, 32, 64, 32, AV_PIX_FMT_NV12));
    EXPECT_TRUE(log.contains("Error: Couldn't find uniform [width_i]")) << log.text();
  }

  TEST_F(shader_files_test, LumaBlockWithoutTheRangesNamesEachMissingMember) {
    // The ColorMatrix block exists but has only the three colour vectors, so finding the block
    // succeeds and the member lookup fails.
    replace("ConvertY.frag", R"(#version 330 core
uniform sampler2D image;
layout(std140) uniform ColorMatrix { vec4 color_vec_y; vec4 color_vec_u; vec4 color_vec_v; };
in vec2 tex;
layout(location = 0) out float luma;
void main() {
  vec3 rgb = texture(image, tex).rgb;
  luma = dot(color_vec_y.xyz, rgb) + color_vec_y.w + color_vec_u.x + color_vec_v.x;
}
)");
    log_capture log;
    EXPECT_FALSE(egl::conversion_pipeline::create(64, 32, 64, 32, AV_PIX_FMT_NV12));
    EXPECT_TRUE(log.contains("Error: Couldn't find [ColorMatrix.range_y]")) << log.text();
    // The second message shows that the lookup goes on after the first missing member.
    EXPECT_TRUE(log.contains("Error: Couldn't find [ColorMatrix.range_uv]"));
  }

  TEST_F(shader_files_test, LumaProgramWithoutTheBlockIsRefused) {
    // Without any ColorMatrix block the failure comes a step earlier, at the block's index.
    replace("ConvertY.frag", R"(#version 330 core
uniform sampler2D image;
in vec2 tex;
layout(location = 0) out float luma;
void main() { luma = texture(image, tex).r; }
)");
    log_capture log;
    EXPECT_FALSE(egl::conversion_pipeline::create(64, 32, 64, 32, AV_PIX_FMT_NV12));
    EXPECT_TRUE(log.contains("Error: Couldn't find index of [ColorMatrix]")) << log.text();
  }

  // A plain GL function pointer can carry no state, so the count lives outside the function and
  // the test resets it.
  int cursor_uploads = 0;
  void APIENTRY counting_tex_image(GLenum target, GLint level, GLint internal, GLsizei width, GLsizei height, GLint border,
                                   GLenum format, GLenum type, const void *pixels) {
    ++cursor_uploads;
    // The real function is fetched by name, since the slot in gl::entry_points holds this very
    // function while the fake is in place and calling it would recurse.
    reinterpret_cast<PFNGLTEXIMAGE2DPROC>(egl::entry_points.eglGetProcAddress("glTexImage2D"))(
      target, level, internal, width, height, border, format, type, pixels);
  }

  // A texture with storage and the picture, as an import would give.
  gl::texture_set frame_texture(const test_picture &p) {
    auto texture = gl::make_textures(1);
    auto &gl_ = gl::entry_points;
    gl_.glBindTexture(GL_TEXTURE_2D, texture[0]);
    // Storage and upload avoid glTexImage2D, so preparing a frame does not add to cursor_uploads.
    gl_.glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, p.width, p.height);
    gl_.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, p.width, p.height, GL_BGRA, GL_UNSIGNED_BYTE, p.image->data);
    gl_.glBindTexture(GL_TEXTURE_2D, 0);
    return texture;
  }

  TEST_F(conversion_test, MatchingFrameWithoutCursorIsSampledInPlace) {
    auto picture = tiles(64, 32);
    auto texture = frame_texture(picture);
    auto pipeline = egl::conversion_pipeline::create(64, 32, 64, 32, AV_PIX_FMT_NV12);
    ASSERT_TRUE(pipeline);
    // Size and offset match the pipeline's input and no cursor is set, so nothing has to be drawn
    // first and the frame's own texture can be sampled.
    egl::img_descriptor_t frame;
    frame.surface.width = 64;
    frame.surface.height = 32;
    pipeline->load_dmabuf_image(frame, 0, 0, texture[0]);
    EXPECT_EQ(pipeline->loaded_texture(), texture[0]);
  }

  TEST_F(conversion_test, CursorIsDrawnIntoTheInputAndUploadedOncePerSerial) {
    // The fake goes in after the fixture has made its context, because making one refills the GL
    // slots. It comes out when this object leaves scope.
    scoped_entry_point uploads {gl::entry_points.glTexImage2D, &counting_tex_image};
    cursor_uploads = 0;
    auto picture = flat(64, 32, {0, 0, 0, 255});
    auto texture = frame_texture(picture);
    auto pipeline = egl::conversion_pipeline::create(64, 32, 64, 32, AV_PIX_FMT_NV12);
    ASSERT_TRUE(pipeline);

    // The frame holds only a pointer to these pixels, so the vector must outlive the loads below.
    std::vector<bgra> cursor(8 * 8, bgra {255, 255, 255, 255});
    egl::img_descriptor_t frame;
    frame.surface.width = 64;
    frame.surface.height = 32;
    frame.data = reinterpret_cast<std::uint8_t *>(cursor.data());
    frame.width = frame.height = 8;
    frame.source_width = frame.source_height = 8;
    // With a size of 8 x 8 the cursor covers columns 16 to 23 and rows 8 to 15, so (20, 12) lies
    // inside it and (2, 2) well outside.
    frame.cursor_x = 16;
    frame.cursor_y = 8;
    // The serial identifies the cursor's pixels: a load with the serial seen last reuses the
    // uploaded cursor, a different one uploads again.
    frame.pixels_serial = 5;

    pipeline->load_dmabuf_image(frame, 0, 0, texture[0]);
    EXPECT_EQ(pipeline->loaded_texture(), pipeline->textures()[0]) << "drawn into the input, not the frame";
    EXPECT_EQ(cursor_uploads, 1);
    auto input = read_texture(pipeline->textures()[0], 64, 32, GL_BGRA, GL_UNSIGNED_BYTE, 4);
    auto at = [&](int x, int y) {
      // This is the blue byte of the pixel, enough to tell the white cursor from the black
      // picture.
      return input[(static_cast<std::size_t>(y) * 64 + x) * 4];
    };
    EXPECT_EQ(at(20, 12), 255) << "inside the cursor";
    EXPECT_EQ(at(2, 2), 0) << "the picture elsewhere";
    auto untouched = read_texture(texture[0], 64, 32, GL_BGRA, GL_UNSIGNED_BYTE, 4);
    // Drawing on the imported texture would alter the captured frame itself, and the cursor would
    // still be there at the next load.
    EXPECT_EQ(untouched[(12u * 64 + 20) * 4], 0) << "the imported frame is never drawn on";

    pipeline->load_dmabuf_image(frame, 0, 0, texture[0]);
    EXPECT_EQ(cursor_uploads, 1) << "same serial, no upload";
    // The pixels stay the same; the changed serial alone must cause the upload.
    frame.pixels_serial = 6;
    pipeline->load_dmabuf_image(frame, 0, 0, texture[0]);
    EXPECT_EQ(cursor_uploads, 2);
  }

  TEST_F(conversion_test, CapturedRegionIsCutOutOfALargerFrame) {
    auto picture = tiles(64, 64);
    auto texture = frame_texture(picture);
    auto pipeline = egl::conversion_pipeline::create(32, 16, 32, 16, AV_PIX_FMT_NV12);
    ASSERT_TRUE(pipeline);
    egl::img_descriptor_t frame;
    frame.surface.width = 64;
    frame.surface.height = 64;
    // The cut starts at column 16, row 32 and is 32 x 16, so it holds tiles 9 and 10 of the
    // picture. Its size differs from the frame's, so it has to be drawn into the pipeline's input.
    pipeline->load_dmabuf_image(frame, 16, 32, texture[0]);
    EXPECT_EQ(pipeline->loaded_texture(), pipeline->textures()[0]);
    auto cut = read_texture(pipeline->textures()[0], 32, 16, GL_BGRA, GL_UNSIGNED_BYTE, 4);
    // The steps reach the first and last rows and both tiles. Pixel (0, 0) must match the picture
    // at (16, 32), which is {0, 128, 255}; one column too far left would land in tile 8.
    for (int y = 0; y < 16; y += 5) {
      for (int x = 0; x < 32; x += 7) {
        const auto &expected = picture.pixels[static_cast<std::size_t>(y + 32) * 64 + (x + 16)];
        const auto *actual = &cut[(static_cast<std::size_t>(y) * 32 + x) * 4];
        EXPECT_EQ(actual[0], expected.b) << x << ',' << y;
        EXPECT_EQ(actual[2], expected.r) << x << ',' << y;
      }
    }
  }

}  // namespace
