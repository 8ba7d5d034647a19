// 1080p BGRA to NV12 through the OpenGL conversion on Mesa's software
// rasteriser (a private Xvfb's X11 EGL platform), side by side with
// libswscale doing the same conversion on the CPU.
//   gpu_conversion_bench [benchmark flags]
// The GL rows wait for the GPU (glFinish) so each iteration is a whole
// conversion; the readback row also copies both planes to system memory,
// which is what sws_scale's output is. "cpu_ms" is the CPU time of the whole
// process per frame, the software rasteriser's threads included.
#include "platform/xvfb_server.h"

#include "platform/linux/graphics_conversion.h"
#include "platform/linux/graphics_egl.h"
#include "platform/linux/graphics_import.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <sys/resource.h>

#include <memory>
#include <optional>
#include <vector>

namespace {

  constexpr int width = 1920;
  constexpr int height = 1080;

  // A picture with some variety in it, so no path can shortcut a flat colour.
  std::vector<std::uint8_t> test_picture() {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // Bytes are in B, G, R, A order. The casts wrap at 256, so at x = 300 blue is 44, and the
        // gradients repeat across the picture.
        auto *p = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
        p[0] = static_cast<std::uint8_t>(x);
        p[1] = static_cast<std::uint8_t>(y);
        p[2] = static_cast<std::uint8_t>(x + y);
        p[3] = 255;
      }
    }
    return pixels;
  }

  // User plus system time of all threads in the process, so work the rasteriser does on threads of
  // its own is counted too.
  double process_cpu_seconds() {
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval &t) {
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
  }

  // Call it straight after the loop with a start value taken just before it, or setup and cleanup
  // would be charged to the frames. For example, 1.2 s of CPU over 100 iterations gives 12 ms.
  void report(benchmark::State &state, double cpu_start) {
    state.SetItemsProcessed(state.iterations());
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["cpu_ms"] = (process_cpu_seconds() - cpu_start) * 1000.0 / static_cast<double>(state.iterations());
  }

  struct gl_setup {
    // Declared first, so it is destroyed last: the X server is still there while the destructor
    // takes down everything that uses it.
    std::unique_ptr<test_support::xvfb_server> server;
    EGLDisplay display = EGL_NO_DISPLAY;
    std::optional<egl::gl_context> context;
    std::optional<egl::yuv_target> target;
    std::optional<egl::conversion_pipeline> pipeline;

    // Each step relies on the one before: server, EGL library, display, context, then the GL
    // objects. On false the object may be half built, which the destructor copes with.
    bool open() {
      server = std::make_unique<test_support::xvfb_server>(false, "640x480x24");
      if (!server->running() || !egl::load_library()) {
        return false;
      }
      auto &egl_ = egl::entry_points;
      // The default display means the one named by the DISPLAY environment variable, so the
      // private server has to be up by now.
      display = egl_.eglGetPlatformDisplay(EGL_PLATFORM_X11_KHR, EGL_DEFAULT_DISPLAY, nullptr);
      EGLint major, minor;
      if (display == EGL_NO_DISPLAY || !egl_.eglInitialize(display, &major, &minor)) {
        return false;
      }
      context = egl::create_gl_context(display);
      if (!context) {
        return false;
      }
      // Set before the pipeline is created, so that shaders looked up there come from the source
      // tree.
      egl::shader_directory = VELTRANE_SOURCE_DIR "/share/shaders/opengl";
      target = egl::create_yuv_target(width, height, AV_PIX_FMT_NV12);
      pipeline = egl::conversion_pipeline::create(width, height, width, height, AV_PIX_FMT_NV12);
      return target && pipeline;
    }

    // GL objects are deleted while their context still exists, then the context goes, then the
    // display. Resetting an empty optional does nothing, so this also works after open stopped
    // early.
    ~gl_setup() {
      pipeline.reset();
      target.reset();
      context.reset();
      if (display != EGL_NO_DISPLAY) {
        egl::entry_points.eglTerminate(display);
      }
    }
  };

  void gl_conversion(benchmark::State &state, bool read_back) {
    gl_setup gl;
    if (!gl.open()) {
      state.SkipWithError("no OpenGL context on a private Xvfb");
      return;
    }
    auto pixels = test_picture();
    platf::img_t image;
    // The image refers to the pixels without a copy here, so the vector must stay alive and
    // unresized through the loop.
    image.data = pixels.data();
    image.width = width;
    image.height = height;
    image.pixel_pitch = 4;
    image.row_pitch = width * 4;
    std::vector<std::uint8_t> luma(static_cast<std::size_t>(width) * height);
    // NV12 has one pair of chroma bytes for each 2x2 block: 960 * 540 * 2 = 1036800 bytes, half of
    // the 2073600 luma bytes.
    std::vector<std::uint8_t> chroma(luma.size() / 2);
    auto &gl_ = gl::entry_points;
    // Rows are written without padding, so the plane sizes passed below match the buffers exactly.
    gl_.glPixelStorei(GL_PACK_ALIGNMENT, 1);
    auto cpu_start = process_cpu_seconds();
    for (auto _ : state) {
      gl.pipeline->load_system_image(image);
      gl.pipeline->convert(gl.target->framebuffers());
      if (read_back) {
        const auto &textures = gl.target->textures();
        // Reading into client memory returns only when the pixels have arrived, so this branch
        // needs no glFinish.
        gl_.glGetTextureSubImage(textures[0], 0, 0, 0, 0, width, height, 1, GL_RED, GL_UNSIGNED_BYTE,
                                 static_cast<GLsizei>(luma.size()), luma.data());
        // Texture 1 holds the chroma at half size in both directions, with two bytes per texel
        // read as RG.
        gl_.glGetTextureSubImage(textures[1], 0, 0, 0, 0, width / 2, height / 2, 1, GL_RG, GL_UNSIGNED_BYTE,
                                 static_cast<GLsizei>(chroma.size()), chroma.data());
      }
      else {
        gl_.glFinish();
      }
      benchmark::DoNotOptimize(luma.data());
    }
    report(state, cpu_start);
  }

  void BM_GlUploadAndConvert(benchmark::State &state) {
    gl_conversion(state, false);
  }
  void BM_GlUploadConvertAndReadBack(benchmark::State &state) {
    gl_conversion(state, true);
  }

  void BM_SwsScale(benchmark::State &state) {
    auto pixels = test_picture();
    auto *ctx = sws_getContext(width, height, AV_PIX_FMT_BGRA, width, height, AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr,
                               nullptr, nullptr);
    // BT.601 coefficients on both sides, with full-range input (1) and limited-range output (0).
    // Brightness is 0, and contrast and saturation are 1 << 16, which is 1.0 in 16.16 fixed point.
    sws_setColorspaceDetails(ctx, sws_getCoefficients(SWS_CS_ITU601), 1, sws_getCoefficients(SWS_CS_ITU601), 0, 0,
                             1 << 16, 1 << 16);
    std::vector<std::uint8_t> luma(static_cast<std::size_t>(width) * height);
    std::vector<std::uint8_t> chroma(luma.size() / 2);
    const std::uint8_t *source[] {pixels.data()};
    const int source_stride[] {width * 4};
    std::uint8_t *destination[] {luma.data(), chroma.data()};
    // The chroma stride equals the luma stride: 960 pairs of two bytes make 1920 bytes per row.
    const int destination_stride[] {width, width};
    auto cpu_start = process_cpu_seconds();
    for (auto _ : state) {
      sws_scale(ctx, source, source_stride, 0, height, destination, destination_stride);
      benchmark::DoNotOptimize(luma.data());
    }
    report(state, cpu_start);
    sws_freeContext(ctx);
  }

  // Wall time, because the main thread's CPU time would miss work done on the rasteriser's
  // threads.
  BENCHMARK(BM_GlUploadAndConvert)->Unit(benchmark::kMillisecond)->UseRealTime();
  BENCHMARK(BM_GlUploadConvertAndReadBack)->Unit(benchmark::kMillisecond)->UseRealTime();
  BENCHMARK(BM_SwsScale)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
