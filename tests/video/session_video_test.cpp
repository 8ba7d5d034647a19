#include "xvfb_desktop.h"

#include "platform/capture_helpers.h"
#include "stream_harness.h"
#include "support/log_capture.h"
#include "video/capture_thread.h"
#include "video/display_list.h"
#include "video/encoder_probe.h"

#include <thread>

using namespace std::chrono_literals;
using test_support::desktop_stream_config;
using test_support::stream_harness;
using test_support::waits_for;

namespace {

  class SessionVideo: public test_support::probed_desktop {
  protected:
    // Until the capture thread has made a display.
    std::shared_ptr<platf::display_t> current_display() {
      auto deadline = std::chrono::steady_clock::now() + 20s;
      while (std::chrono::steady_clock::now() < deadline) {
        if (video::async_capture().users() > 0) {
          // Handles are held by the streams, so the context stays while we look.
          if (auto display = capture_display()) {
            return display;
          }
        }
        std::this_thread::sleep_for(5ms);
      }
      return nullptr;
    }

    static std::shared_ptr<platf::display_t> capture_display() {
      auto handle = video::async_capture().ref();
      return handle ? handle->display_wp.load().lock() : nullptr;
    }

    // Decodes from a fresh key frame on.
    static void expect_desktop_colour(stream_harness &stream, int width, int height) {
      auto packets = stream.key_frame_on_request(5);
      ASSERT_FALSE(packets.empty()) << "no key frame came on request";
      for (auto &packet : packets) {
        EXPECT_EQ(packet->channel_data, &stream);
      }
      auto frame = stream.decode_last(packets);
      ASSERT_NE(frame, nullptr) << "the key frame does not decode";
      EXPECT_EQ(frame->width, width);
      EXPECT_EQ(frame->height, height);
      auto expected = test_support::solid_image(width, height, test_support::desktop_colour);
      EXPECT_GT(test_support::psnr_against(frame.get(), *expected), 35.0);
    }
  };

}  // namespace

TEST_F(SessionVideo, TwoStreamsAtTwoSizesShareOneCaptureThreadAndDisplay) {
  stream_harness first {desktop_stream_config(1280, 720)};
  auto display = current_display();
  ASSERT_NE(display, nullptr);
  stream_harness second {desktop_stream_config(640, 360)};

  expect_desktop_colour(first, 1280, 720);
  expect_desktop_colour(second, 640, 360);
  EXPECT_EQ(video::async_capture().users(), 2);
  EXPECT_EQ(capture_display(), display);  // made once, for the first stream
  EXPECT_EQ(display->width, 1920);

  // Each stream's touch port maps its own picture onto the one desktop.
  auto port = second.touch_port->take(0ms);
  ASSERT_TRUE(port);
  EXPECT_EQ(port->width, 640);
  EXPECT_EQ(port->env_width, 1920);
  EXPECT_FLOAT_EQ(port->scalar_inv, 3.0f);
  EXPECT_FLOAT_EQ(port->client_offset_x, 0.0f);
  auto hdr = first.hdr->take(0ms);
  ASSERT_NE(hdr, nullptr);
  EXPECT_FALSE(hdr->hdr_colorspace);
  EXPECT_FALSE(hdr->enabled);

  // A stream that ends leaves the other one running; the last one stops capture.
  first.stop();
  EXPECT_TRUE(first.shutdown->peek());
  expect_desktop_colour(second, 640, 360);
  second.stop();
  EXPECT_EQ(video::async_capture().users(), 0);
}

TEST_F(SessionVideo, AnIdrRequestGivesAKeyFrame) {
  stream_harness stream {desktop_stream_config(640, 360)};
  auto packets = stream.take(5);
  ASSERT_EQ(packets.size(), 5u);
  EXPECT_TRUE(packets.front()->is_idr());  // raised at entry
  EXPECT_FALSE(packets.back()->is_idr());

  auto key_frame = stream.key_frame_on_request();
  ASSERT_EQ(key_frame.size(), 1u);
  // A decoder that joins here needs nothing before it.
  auto frame = stream.decode_last(key_frame);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->width, 640);
  auto expected = test_support::solid_image(640, 360, test_support::desktop_colour);
  EXPECT_GT(test_support::psnr_against(frame.get(), *expected), 35.0);
}

TEST_F(SessionVideo, SwitchDisplayRecreatesTheDisplayAndStreamsGoOn) {
  stream_harness stream {desktop_stream_config(640, 360)};
  auto display = current_display();
  ASSERT_NE(display, nullptr);
  ASSERT_FALSE(stream.take(3).empty());
  ASSERT_TRUE(stream.touch_port->take(0ms));
  std::weak_ptr<platf::display_t> old_display = display;
  display.reset();

  log_capture log;
  // Index 7 on a host with one output selects that output again.
  process_mail_hub->get_or_create_event<int>("switch_display")->set(7);
  EXPECT_TRUE(waits_for([&] { return old_display.expired(); }));
  auto next = current_display();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(log.count("Info: Screencasting with X11"), 1);
  EXPECT_FALSE(process_mail_hub->get_or_create_event<int>("switch_display")->peek());

  // A new encoder with a new touch port, and frames of the desktop again.
  EXPECT_TRUE(waits_for([&] { return stream.touch_port->peek(); }));
  expect_desktop_colour(stream, 640, 360);
}

TEST_F(SessionVideo, WithoutADisplayTheStreamEndsAndRaisesItsShutdown) {
  config::video.output_name = "9";  // not an output of this server
  auto mail = safe::make_mail_hub();
  auto shutdown = mail->get_or_create_event<bool>("shutdown");
  log_capture log;
  video::run_session_video(mail, nullptr, std::make_shared<safe::queue_t<video::packet_t>>(32), desktop_stream_config(640, 360));
  EXPECT_TRUE(shutdown->peek());
  EXPECT_EQ(video::async_capture().users(), 0);
  EXPECT_TRUE(log.contains("Error: Selected capture output is unavailable: [9]"));
}

using DisplayList = test_support::xvfb_desktop;

TEST_F(DisplayList, AVanishedOutputFallsBackAndAnUnlistedConfiguredOneIsAskedForByName) {
  ASSERT_EQ(platf::probe_capture_backends(), 0);
  struct case_t {
    std::vector<std::string> names;
    int index;
    std::string output_name;
    std::vector<std::string> names_after;
    const char *log_line;
  };
  for (auto &c : {
         case_t {{"0", "6"}, 1, "", {"0"}, "Warning: Previous active display [6] is no longer present"},
         case_t {{}, -1, "3", {"3"}, nullptr},
         case_t {{}, -1, "0", {"0"}, nullptr},
       }) {
    config::video.output_name = c.output_name;
    log_capture log;
    auto names = c.names;
    int index = c.index;
    video::refresh_displays(platf::memory_kind::system, names, index);
    EXPECT_EQ(names, c.names_after);
    EXPECT_EQ(index, 0);
    if (c.log_line) {
      EXPECT_TRUE(log.contains(c.log_line)) << log.text();
    }
  }
}
