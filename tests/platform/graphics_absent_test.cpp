// The GPU layer on a machine without a GPU: no NVIDIA driver libraries, no
// DRM render node. These are the machine's own failure paths; a machine that
// has the piece a test needs missing skips it.

#include <gtest/gtest.h>

#include "support/log_capture.h"

#include "foundation/config.h"
#include "platform/linux/graphics_cuda.h"
#include "platform/linux/graphics_entry_points.h"
#include "platform/linux/graphics_gbm.h"
#include "platform/linux/graphics_nvfbc.h"
#include "platform/linux/graphics_va.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>

namespace {

  // Checks that the CUDA, capture and VA-API set-up code fails cleanly and logs the right message
  // when hardware or drivers are missing. The first two tests probe for the NVIDIA libraries with
  // the helper below and skip themselves where one loads. The others run on a fixture that clears
  // the configured adapter name, and most use /dev/null as a descriptor that opens but is no DRM
  // device. Loaded libraries and entry points last for the whole process, so one test here depends
  // on what ran before it.
  bool library_present(const char *name) {
    if (auto *handle = dlopen(name, RTLD_LAZY)) {
      dlclose(handle);
      return true;
    }
    return false;
  }

  TEST(WithoutNvidiaDriver, CudaDevicesLogOnlyTheLoadFailure) {
    if (library_present("libcuda.so.1")) {
      GTEST_SKIP() << "this machine has a CUDA driver";
    }
    log_capture log;
    EXPECT_FALSE(cuda::create_encode_device(1920, 1080, false));
    EXPECT_FALSE(cuda::create_gl_interop_device(1920, 1080, 0, 0));
    EXPECT_EQ(log.count("Error: Couldn't load cuda: -1"), 2) << log.text();
    // Both totals being 2 shows that each attempt logged its load failure and no further error.
    EXPECT_EQ(log.count("Error: "), 2) << log.text();
  }

  TEST(WithoutNvidiaDriver, FrameBufferCaptureListsNothing) {
    if (library_present("libcuda.so.1") || library_present("libnvidia-fbc.so.1")) {
      GTEST_SKIP() << "this machine has NVIDIA driver libraries";
    }
    EXPECT_TRUE(cuda::nvfbc::list_outputs().empty());
    EXPECT_EQ(cuda::nvfbc::load_library(), -1);
  }

  class without_render_node: public ::testing::Test {
  protected:
    // The whole video configuration is saved because it is global and a test may change it
    // further. With the adapter name empty, the device code is expected to try
    // /dev/dri/renderD128.
    void SetUp() override {
      saved_ = config::video;
      config::video.adapter_name.clear();
    }
    void TearDown() override { config::video = saved_; }
    config::video_t saved_;
  };

  TEST_F(without_render_node, VaapiDeviceNamesTheMissingNode) {
    if (std::filesystem::exists("/dev/dri")) {
      GTEST_SKIP() << "this machine has DRM devices";
    }
    log_capture log;
    EXPECT_FALSE(va::make_device(1920, 1080, false));
    EXPECT_FALSE(va::make_device_on_render_node(1920, 1080, 0, 0, true));
    EXPECT_EQ(log.count("Error: Couldn't open /dev/dri/renderD128: No such file or directory"), 2) << log.text();
  }

  TEST_F(without_render_node, VaDisplayOnANonDrmDescriptorNamesItsFile) {
    platf::owned_fd null {::open("/dev/null", O_RDWR | O_CLOEXEC)};
    log_capture log;
    EXPECT_FALSE(va::render_node_supports_encoding(null.get()));
    EXPECT_TRUE(log.contains("Error: Couldn't open a va display from DRM with device: /dev/null")) << log.text();
    // F_GETFD returns -1 on a closed descriptor, so any other value shows that the failed probe
    // left it open.
    EXPECT_NE(::fcntl(null.get(), F_GETFD), -1) << "the descriptor stays the caller's";
  }

  TEST_F(without_render_node, HardwareDeviceHookFailsWithoutAVaDisplay) {
    config::video.adapter_name = "/dev/null";
    va::va_ram_t device;
    // The hook takes its descriptor from the device object, so it must be set before the call.
    device.render_device.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    AVBufferRef *hw_device = nullptr;
    log_capture log;
    EXPECT_EQ(va::create_hw_device(&device, &hw_device), -1);
    // A failing hook must not leave a half-made buffer reference for the caller to release.
    EXPECT_EQ(hw_device, nullptr);
    EXPECT_TRUE(log.contains("Error: Couldn't open a va display from DRM with device: /dev/null")) << log.text();
  }

  // Mesa's GBM takes any descriptor; the EGL display on it then lacks the
  // DMA-BUF import, and the device is refused with its descriptor closed.
  TEST_F(without_render_node, DeviceOnANonDrmDescriptorIsRefusedByEgl) {
    ASSERT_EQ(gbm::load_entry_points(), 0);
    EXPECT_EQ(gbm::load_entry_points(), 0) << "loaded once, then answered at once";
    ASSERT_NE(egl::load_library(), 0);
    platf::owned_fd null {::open("/dev/null", O_RDWR | O_CLOEXEC)};
    // The number is kept because the owner is emptied by the move below, and the closing can then
    // be checked only through the raw descriptor.
    int fd = null.get();
    log_capture log;
    EXPECT_FALSE(va::make_device_on_fd(1920, 1080, std::move(null), 0, 0, true));
    EXPECT_FALSE(null) << "the device took the descriptor";
    // This must come before anything opens another file, since the system hands out the lowest
    // free number and could reuse this one.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "and closed it";
    EXPECT_TRUE(log.contains("Error: Missing extension: [EGL_EXT_image_dma_buf_import]")) << log.text();
  }

  TEST_F(without_render_node, DeviceWithoutGbmIsRefused) {
    // A non-null entry point means GBM is already loaded, and the state this test needs can't be
    // had again in this process.
    if (gbm::create_device) {
      GTEST_SKIP() << "GBM was loaded by an earlier test of this process";
    }
    log_capture log;
    EXPECT_FALSE(va::make_device_on_fd(1920, 1080, platf::owned_fd {::open("/dev/null", O_RDWR)}, 0, 0, false));
    EXPECT_TRUE(log.contains("Warning: libgbm not initialized"));
  }

}  // namespace
