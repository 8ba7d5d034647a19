// GoogleTest first: the Xlib headers define macros such as None and Bool.
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "x11_test_fixture.h"

#include "platform/encode_device.h"

#include <filesystem>

namespace {

  using X11Capture = test_support::x11_server_test;
  using test_support::bgr;
  using test_support::pixel_at;
  using test_support::run_x_client;
  using test_support::sixty_fps;
  using test_support::x11_display;

  // Whether any pixel of the square around (x, y) differs from the colour.
  bool square_differs(const platf::img_t &img, int x, int y, int half, bgr colour) {
    // The square is half-open and clipped to the image, so a point near an edge never reads
    // outside it. With x 400 and half 24, columns 376 to 423 are read.
    for (int row = std::max(0, y - half); row < std::min(img.height, y + half); ++row) {
      for (int col = std::max(0, x - half); col < std::min(img.width, x + half); ++col) {
        if (!(pixel_at(img, col, row) == colour)) {
          return true;
        }
      }
    }
    return false;
  }

}  // namespace

TEST_P(X11Capture, ProbeFindsX11WithOutputZero) {
  log_capture log;
  ASSERT_EQ(platf::probe_capture_backends(), 0);
  EXPECT_EQ(platf::capture_backend_set.load(), platf::backend_x11);
  EXPECT_EQ(platf::window_system.load(), platf::window_system_t::x11);

  auto outputs = platf::list_display_outputs(platf::memory_kind::system);
  ASSERT_FALSE(outputs.empty());
  EXPECT_EQ(outputs.front(), "0");
  // Counted before the cuda listing below, so the two messages cover the probe and a single
  // listing.
  EXPECT_EQ(log.count("Info: Detected display: screen (id: 0) screen connected: 1"), 2);
  EXPECT_TRUE(platf::list_display_outputs(platf::memory_kind::cuda) == outputs);
}

TEST_P(X11Capture, SelectionMakesTheSharedMemoryDisplayOrFallsBack) {
  log_capture log;
  auto display = x11_display("0");
  ASSERT_NE(display, nullptr);
  // The display's dynamic type shows which path was taken. The cast to x11_attr_t must succeed for
  // both parameters, so the shared-memory display has to be an x11_attr_t as well.
  EXPECT_EQ(dynamic_cast<platf::shm_attr_t *>(display.get()) != nullptr, with_shm());
  EXPECT_NE(dynamic_cast<platf::x11_attr_t *>(display.get()), nullptr);
  EXPECT_EQ(display->width, 1920);
  EXPECT_EQ(display->height, 1080);
  EXPECT_EQ(display->env_width, 1920);
  EXPECT_EQ(display->env_height, 1080);
  EXPECT_EQ(display->offset_x, 0);
  EXPECT_EQ(display->offset_y, 0);

  EXPECT_TRUE(log.contains("Info: Screencasting with X11"));
  // Without MIT-SHM the output is configured a second time for the fallback.
  int configured = with_shm() ? 1 : 2;
  EXPECT_EQ(log.count("Info: Configuring selected display (0) to stream"), configured);
  EXPECT_EQ(log.count("Info: Streaming display: screen with res 1920x1080 offset by 0x0"), configured);
  EXPECT_EQ(log.contains("Error: Missing SHM extension"), !with_shm());
}

TEST_P(X11Capture, OutputsOutsideTheListAndUnsupportedMemoryKindsGiveNoDisplay) {
  ASSERT_EQ(platf::probe_capture_backends(), 0);
  // Created after the probe, so the messages counted below come only from the calls in this test.
  log_capture log;
  EXPECT_EQ(platf::select_display_backend(platf::memory_kind::system, "1", sixty_fps), nullptr);
  EXPECT_TRUE(log.contains("Error: Selected capture output is unavailable: [1]"));

  for (auto kind : {platf::memory_kind::dxgi, platf::memory_kind::videotoolbox, platf::memory_kind::unknown}) {
    EXPECT_EQ(platf::x11_make_display(kind, "", sixty_fps), nullptr);
  }
  // One message for each of the three kinds in the loop; the refused output "1" above must not add
  // another.
  EXPECT_EQ(log.count("Error: Could not initialize x11 display with the given hw device type"), 3);

  // Direct calls bypass the selection's list check.
  EXPECT_EQ(platf::x11_make_display(platf::memory_kind::system, "3", sixty_fps), nullptr);
  EXPECT_TRUE(log.contains("Error: Could not stream display number [3], there are only [1] displays."));
}

// The system-memory displays hand VAAPI and NVENC encoders the GPU layer's
// devices; without a render node or a CUDA driver those are refused.
TEST_P(X11Capture, HardwareEncoderKindsAskTheGpuLayerForTheirDevices) {
  // The errors expected below arise only where the device nodes are absent, so a machine that has
  // them skips the test.
  if (std::filesystem::exists("/dev/dri") || std::filesystem::exists("/dev/nvidiactl")) {
    GTEST_SKIP() << "this machine has a GPU";
  }
  ASSERT_EQ(platf::probe_capture_backends(), 0);
  log_capture log;
  auto vaapi = platf::select_display_backend(platf::memory_kind::vaapi, "", sixty_fps);
  auto cuda = platf::select_display_backend(platf::memory_kind::cuda, "", sixty_fps);
  auto system = platf::select_display_backend(platf::memory_kind::system, "", sixty_fps);
  // All three displays must exist: a missing GPU does not stop capture into system memory. It
  // shows only when an encode device is requested.
  ASSERT_TRUE(vaapi && cuda && system);
  EXPECT_EQ(vaapi->create_avcodec_device(platf::pixel_format::nv12), nullptr);
  EXPECT_TRUE(log.contains("Error: Couldn't open /dev/dri/renderD128: No such file or directory")) << log.text();
  EXPECT_EQ(cuda->create_avcodec_device(platf::pixel_format::nv12), nullptr);
  EXPECT_TRUE(log.contains("Error: Couldn't load cuda: -1"));
  auto plain = system->create_avcodec_device(platf::pixel_format::nv12);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->data, nullptr) << "a plain device: the session puts its software converter in front";
}

TEST_P(X11Capture, RootColourArrivesAsBgrxAndThePointerIsBlendedIn) {
  ASSERT_EQ(run_x_client("xsetroot -solid #3366cc"), 0);
  ASSERT_EQ(run_x_client("xdotool mousemove 400 300"), 0);
  // The X colour is written red, green, blue while bgr lists blue first, so #3366cc becomes {0xcc,
  // 0x66, 0x33}.
  const bgr background {0xcc, 0x66, 0x33};

  auto display = x11_display();
  ASSERT_NE(display, nullptr);

  // The pointer already sits at 400,300, one of the points sampled below. With the cursor switched
  // off, that point must still show plain background.
  auto plain = test_support::capture_frames(*display, 1, false);
  ASSERT_EQ(plain.status, platf::capture_status::captured);
  ASSERT_FALSE(plain.frames.empty());
  const auto &frame = *plain.frames.back();
  ASSERT_EQ(frame.pixel_pitch, 4);
  // Rows may be padded, so the pitch is only bounded from below: 1920 pixels of 4 bytes are 7680
  // bytes.
  EXPECT_GE(frame.row_pitch, 1920 * 4);
  for (auto [x, y] : {std::pair {0, 0}, {1919, 1079}, {960, 540}, {400, 300}}) {
    EXPECT_EQ(pixel_at(frame, x, y), background) << x << "," << y;
  }

  auto with_pointer = test_support::capture_frames(*display, 1, true);
  ASSERT_FALSE(with_pointer.frames.empty());
  const auto &pointer_frame = *with_pointer.frames.back();
  // Searches 48x48 pixels around the pointer instead of testing one, since the pointer's shape
  // need not cover its exact position. The far square checks that nothing else was altered.
  EXPECT_TRUE(square_differs(pointer_frame, 400, 300, 24, background));
  EXPECT_FALSE(square_differs(pointer_frame, 1200, 800, 24, background));

  // Moving the pointer moves what is drawn.
  ASSERT_EQ(run_x_client("xdotool mousemove 1200 800"), 0);
  auto moved = test_support::capture_frames(*display, 1, true);
  ASSERT_FALSE(moved.frames.empty());
  EXPECT_TRUE(square_differs(*moved.frames.back(), 1200, 800, 24, background));
  // The old position must be background again, so a pointer blended into an earlier frame may not
  // linger in a later one.
  EXPECT_FALSE(square_differs(*moved.frames.back(), 400, 300, 24, background));
}

// dummy_img fills an image before any capture has run. The shared-memory display leaves it black,
// while the fallback puts the real screen into it: #102030 reads back as {0x30, 0x20, 0x10}.
TEST_P(X11Capture, FirstEncoderImageIsPrimedByTheDisplayKind) {
  ASSERT_EQ(run_x_client("xsetroot -solid #102030"), 0);
  auto display = x11_display();
  ASSERT_NE(display, nullptr);

  auto img = display->allocate_image();
  ASSERT_EQ(display->dummy_img(img.get()), 0);
  if (with_shm()) {
    // The shared-memory image stays zero-filled.
    ASSERT_NE(img->data, nullptr);
    EXPECT_EQ(pixel_at(*img, 100, 100), (bgr {0, 0, 0}));
  }
  else {
    ASSERT_NE(img->data, nullptr);
    EXPECT_EQ(pixel_at(*img, 100, 100), (bgr {0x30, 0x20, 0x10}));
    // Only the fallback is asked about a null image; it must report failure through its return
    // value.
    EXPECT_EQ(display->dummy_img(nullptr), -1);
  }
}

// The server writes each capture straight into the pulled image: a frame an
// encoder still holds must not change under it, and it must stay readable
// (and be released cleanly) after its display has gone.
TEST_P(X11Capture, HeldFramesKeepTheirPixelsAndOutliveTheirDisplay) {
  ASSERT_EQ(run_x_client("xsetroot -solid #3366cc"), 0);
  const bgr first_colour {0xcc, 0x66, 0x33};
  const bgr second_colour {0x30, 0x20, 0x10};
  auto display = x11_display();
  ASSERT_NE(display, nullptr);

  auto first = test_support::capture_frames(*display, 1, false);
  ASSERT_FALSE(first.frames.empty());
  // Copying the shared pointer keeps the image in use, as an encoder would, so the captures that
  // follow have to write into other images.
  auto held = first.frames.back();
  ASSERT_EQ(run_x_client("xsetroot -solid #102030"), 0);
  auto later = test_support::capture_frames(*display, 3, false);
  ASSERT_FALSE(later.frames.empty());
  // Checked before the held frame: it proves that the new colour really was captured, without
  // which an unchanged held frame would mean nothing.
  EXPECT_EQ(pixel_at(*later.frames.back(), 960, 540), second_colour);
  EXPECT_EQ(pixel_at(*held, 960, 540), first_colour);

  later.frames.clear();
  // From here the pixels must not depend on the display. The two reads are the first and last
  // pixel of the image, so the whole buffer has to remain mapped.
  display.reset();
  EXPECT_EQ(pixel_at(*held, 0, 0), first_colour);
  EXPECT_EQ(pixel_at(*held, 1919, 1079), first_colour);
  held.reset();
}

TEST_P(X11Capture, AConsumerWithoutFreeImagesInterruptsTheLoop) {
  auto display = x11_display();
  ASSERT_NE(display, nullptr);
  std::atomic<bool> cursor {true};
  int pushed = 0;
  // The second callback offers no image, so the loop has nowhere to put a frame and must end
  // without pushing. The push callback would return false on its hundredth call, which bounds the
  // run if frames did arrive.
  auto status = display->capture_loop([&](std::shared_ptr<platf::img_t> &&, bool) { return ++pushed < 100; },
                                      [](std::shared_ptr<platf::img_t> &) { return false; }, &cursor);
  EXPECT_EQ(status, platf::capture_status::interrupted);
  EXPECT_EQ(pushed, 0);
}

// Every test runs twice, against a server with and one without the extension; with_shm() gives the
// parameter back to the test.
INSTANTIATE_TEST_SUITE_P(SharedMemory, X11Capture, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "WithMitShm" : "WithoutMitShm"; });
