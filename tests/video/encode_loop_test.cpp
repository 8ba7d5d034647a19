#include "foundation/config.h"
#include "video/conversion_threads.h"
#include "video/encode_loop.h"
#include "video/encode_session_open.h"
#include "support/log_capture.h"
#include "video_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;
using video::capability_e;

namespace {

  class EncodeLoop: public ::testing::Test {
  protected:
    void SetUp() override {
      saved_minimum_fps_ = config::video.minimum_fps_target;
      config.width = 320;
      config.height = 180;
      config.framerate = 60;
      config.bitrate = 2000;
      config.slices_per_frame = 1;
      config.encoder_csc_mode = 2;
    }

    void TearDown() override {
      stop();
      config::video.minimum_fps_target = saved_minimum_fps_;
    }

    void start() {
      auto device = video::make_encode_device(*display, video::software, config);
      thread_ = std::thread([this, device = std::move(device)]() mutable {
        video::encode_run(frame_nr, mail, images, config, display, std::move(device), reinit, video::software, &channel, packets);
        finished_ = true;
      });
    }

    // The loop returns by itself within the time.
    bool ends_within(std::chrono::seconds limit) {
      auto deadline = std::chrono::steady_clock::now() + limit;
      while (!finished_ && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      return finished_;
    }

    void stop() {
      shutdown->set(true);
      images->close();
      if (thread_.joinable()) {
        thread_.join();
      }
    }

    video::packet_t next_packet() {
      auto deadline = std::chrono::steady_clock::now() + 20s;
      while (!packets->has_items() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      return packets->has_items() ? packets->take() : nullptr;
    }

    std::shared_ptr<platf::img_t> captured(int n) {
      auto img = test_support::make_image(display->width, display->height, n);
      img->frame_timestamp = std::chrono::steady_clock::now();
      return img;
    }

    test_support::capabilities_guard caps {video::software.h264, {capability_e::passed, capability_e::vui_parameters}};
    safe::mail_t mail = safe::make_mail_hub();
    safe::mail_event_t<bool> shutdown = mail->get_or_create_event<bool>("shutdown");
    safe::mail_event_t<bool> idr = mail->get_or_create_event<bool>("idr");
    safe::mail_event_t<std::pair<std::int64_t, std::int64_t>> invalidate =
      mail->get_or_create_event<std::pair<std::int64_t, std::int64_t>>("invalidate_ref_frames");
    safe::mail_event_t<video::browser_quality_t> browser_bitrate = mail->get_or_create_event<video::browser_quality_t>("browser_bitrate");
    safe::mail_event_t<video::browser_quality_t> browser_applied =
      mail->get_or_create_event<video::browser_quality_t>("browser_bitrate_applied");
    video::image_slot_t images = std::make_shared<safe::event_t<std::shared_ptr<platf::img_t>>>();
    safe::event_t<bool> reinit;
    video::packet_queue_t packets = std::make_shared<safe::queue_t<video::packet_t>>(32);
    std::shared_ptr<test_support::test_display> display = std::make_shared<test_support::test_display>(320, 180);
    video::config_t config;
    int frame_nr = 1;
    int channel = 0;

  private:
    double saved_minimum_fps_ = 0;
    std::thread thread_;
    std::atomic<bool> finished_ {false};
  };

}  // namespace

TEST_F(EncodeLoop, IdrRequestMakesTheNextFrameAKeyFrame) {
  config::video.minimum_fps_target = 0.25;  // repeats only every 4 s: none during this test
  idr->set(true);
  start();
  // No image waiting: the primed picture becomes the key frame at once.
  auto first = next_packet();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->is_idr());
  EXPECT_EQ(first->frame_index(), 1);
  EXPECT_FALSE(first->frame_timestamp);
  EXPECT_EQ(first->channel_data, &channel);

  auto img = captured(1);
  images->set(img);
  auto second = next_packet();
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->is_idr());
  EXPECT_EQ(second->frame_index(), 2);
  EXPECT_EQ(second->frame_timestamp, img->frame_timestamp);

  // Raised while the loop is between frames or waiting for an image: whichever
  // frame comes next (a repeat at once, or the image that ends the wait) is the key frame.
  std::this_thread::sleep_for(20ms);  // most often the loop is waiting by now
  idr->set(true);
  auto next_img = captured(2);
  images->set(next_img);
  auto third = next_packet();
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->is_idr());
  EXPECT_EQ(third->frame_index(), 3);
  if (!third->frame_timestamp) {
    auto image_packet = next_packet();
    ASSERT_TRUE(image_packet);
    EXPECT_FALSE(image_packet->is_idr());
    EXPECT_EQ(image_packet->frame_timestamp, next_img->frame_timestamp);
  }
  else {
    EXPECT_EQ(third->frame_timestamp, next_img->frame_timestamp);
  }

  images->set(captured(3));
  auto last = next_packet();
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->is_idr());  // the request was for one frame only
  EXPECT_FALSE(idr->peek());
}

TEST_F(EncodeLoop, IdrRequestWithAWaitingImageEncodesThatImage) {
  config::video.minimum_fps_target = 0.25;
  auto img = captured(1);
  images->set(img);
  idr->set(true);
  start();
  auto first = next_packet();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->is_idr());
  EXPECT_EQ(first->frame_timestamp, img->frame_timestamp);
}

namespace {

  struct encoded_frame {
    std::int64_t index = 0;
    bool idr = false;
    std::vector<std::uint8_t> bytes;
    bool operator==(const encoded_frame &) const = default;
  };

  encoded_frame encoded(video::packet_raw_t &packet) {
    return {packet.frame_index(), packet.is_idr(), test_support::bytes_of(packet)};
  }

  // The images converted, then encoded, one after the other on this thread.
  std::vector<encoded_frame> encode_one_by_one(test_support::test_display &display, video::config_t config,
                                               const std::vector<std::shared_ptr<test_support::bgrx_image>> &images) {
    std::vector<encoded_frame> frames;
    auto session = video::create_encode_session(display, video::software, config, display.width, display.height,
                                                video::make_encode_device(display, video::software, config));
    auto dummy = display.allocate_image();
    if (!session || display.dummy_img(dummy.get()) != 0 || session->transfer_image(*dummy) != 0) {
      return frames;
    }
    auto packets = std::make_shared<safe::queue_t<video::packet_t>>(32);
    std::int64_t frame_nr = 1;
    for (auto &img : images) {
      if (session->transfer_image(*img) != 0 || video::encode_and_push(frame_nr++, *session, packets, nullptr, {}, false) != 0) {
        return frames;
      }
      while (packets->has_items()) {
        frames.push_back(encoded(*packets->take()));
      }
    }
    return frames;
  }

}  // namespace

// The encode loop converts the next image while the encoder works on the
// current one: the same images must still give the same stream, byte for byte.
// x264's slice threads share the rate control in whatever order they finish,
// so only a one-thread encoder gives the same bytes twice.
TEST_F(EncodeLoop, ConvertingAheadGivesTheStreamOfConvertingThenEncoding) {
  config::video.minimum_fps_target = 0.1;  // repeats only every 10 s: none during this test
  struct threads_guard {
    int saved = config::video.min_threads;
    ~threads_guard() { config::video.min_threads = saved; }
  } restore_threads;
  config::video.min_threads = 1;
  struct case_t {
    int display_width;
    int display_height;
  };
  const case_t cases[] {
    {320, 180},
    {400, 180},  // letterboxed: the bars of both pictures stay black
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.display_width) + "x" + std::to_string(c.display_height));
    stop();
    shutdown->clear();
    images = std::make_shared<safe::event_t<std::shared_ptr<platf::img_t>>>();
    packets = std::make_shared<safe::queue_t<video::packet_t>>(32);
    display = std::make_shared<test_support::test_display>(c.display_width, c.display_height);
    frame_nr = 1;

    std::vector<std::shared_ptr<test_support::bgrx_image>> sequence;
    for (int n = 0; n < 12; ++n) {
      sequence.push_back(test_support::make_image(c.display_width, c.display_height, n * 7));
    }
    auto expected = encode_one_by_one(*display, config, sequence);
    ASSERT_EQ(expected.size(), sequence.size());

    start();
    for (auto &img : sequence) {
      // Handed over as soon as the previous image is taken, so this one is
      // converted while the encoder still encodes that one.
      auto deadline = std::chrono::steady_clock::now() + 20s;
      while (images->peek() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100us);
      }
      ASSERT_FALSE(images->peek());
      images->set(img);
    }
    std::vector<encoded_frame> streamed;
    while (streamed.size() < expected.size()) {
      auto packet = next_packet();
      ASSERT_TRUE(packet);
      streamed.push_back(encoded(*packet));
    }
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(streamed[i], expected[i]) << "frame " << i + 1;
    }
  }
}

TEST_F(EncodeLoop, ReferenceInvalidationIsLoggedAndChangesNothingElse) {
  config::video.minimum_fps_target = 0.25;
  log_capture log;
  idr->set(true);
  start();
  ASSERT_TRUE(next_packet());
  invalidate->set({2, 5});
  images->set(captured(1));
  auto after = next_packet();
  ASSERT_TRUE(after);
  images->set(captured(2));
  auto later = next_packet();
  ASSERT_TRUE(later);
  EXPECT_FALSE(after->is_idr());
  EXPECT_FALSE(later->is_idr());
  EXPECT_FALSE(invalidate->peek());
  EXPECT_EQ(log.count("Error: Encoder doesn't support reference frame invalidation"), 1) << log.text();
}

TEST_F(EncodeLoop, RepeatsThePictureWhenNoImageArrives) {
  log_capture log;
  start();  // minimum_fps_target 0: the stream's 60 fps
  std::int64_t last = 0;
  for (int i = 0; i < 3; ++i) {
    auto packet = next_packet();
    ASSERT_TRUE(packet);
    EXPECT_FALSE(packet->frame_timestamp);
    EXPECT_GT(packet->frame_index(), last);
    last = packet->frame_index();
  }
  EXPECT_TRUE(log.contains("Info: Minimum FPS target set to ~30fps (33.3333ms)")) << log.text();
}

TEST_F(EncodeLoop, BrowserStreamStartsWithACapturedFrameAndAppliesAQualityRequest) {
  config::video.minimum_fps_target = 20;
  config.browser_stream = true;
  idr->set(true);
  start();
  std::this_thread::sleep_for(120ms);  // longer than two repeat periods
  EXPECT_FALSE(packets->has_items());  // the primed picture is never sent
  auto img = captured(1);
  images->set(img);
  auto first = next_packet();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->is_idr());
  EXPECT_EQ(first->frame_timestamp, img->frame_timestamp);
  auto applied = browser_applied->take(20s);
  ASSERT_TRUE(applied);
  EXPECT_EQ(*applied, (video::browser_quality_t {2000, 320, 180}));

  browser_bitrate->set({1000, 640, 360});
  ASSERT_TRUE(ends_within(20s));
  EXPECT_EQ(config.bitrate, 1000);
  EXPECT_EQ(config.width, 640);
  EXPECT_EQ(config.height, 360);
  EXPECT_TRUE(idr->peek());  // the next encoder starts with a key frame
  EXPECT_FALSE(browser_applied->peek());  // raised once only
}

TEST_F(EncodeLoop, BrowserRequestLimits) {
  config.bitrate = 5000;
  config.width = 1280;
  config.height = 720;
  struct case_t {
    video::browser_quality_t request;
    bool accepted;
  };
  const case_t cases[] {
    {{1000, 640, 360}, true},
    {{80000, 3840, 2160}, true},
    {{999, 640, 360}, false},
    {{80001, 640, 360}, false},
    {{1000, 641, 360}, false},
    {{1000, 640, 361}, false},
    {{1000, 3842, 2160}, false},
    {{1000, 638, 360}, false},
    {{1000, 640, 2162}, false},
    {{5000, 1280, 720}, false},  // nothing would change
  };
  for (auto &c : cases) {
    EXPECT_EQ(video::browser_request_acceptable(c.request, config), c.accepted)
      << c.request.bitrate << " " << c.request.width << "x" << c.request.height;
  }
}

TEST_F(EncodeLoop, DisplayRecreationWaitsForTheFirstFrame) {
  reinit.set(true);
  start();
  ASSERT_TRUE(ends_within(20s));
  auto first = next_packet();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->frame_index(), 1);
  EXPECT_FALSE(packets->has_items());
  EXPECT_EQ(frame_nr, 2);
}

TEST_F(EncodeLoop, EndsWhenTheDisplayCannotPrimeTheEncoder) {
  display->dummy_fails = true;
  start();
  ASSERT_TRUE(ends_within(20s));
  EXPECT_FALSE(packets->has_items());
}

// The conversion runs beside the encoder only while both fit in half the
// cores; taking turns with it, it borrows the encoder's idle threads and as
// many again, never more than the cores nor fewer than the encoder's.
TEST(ConversionThreads, BesideTheEncoderOrTakingTurnsWithIt) {
  struct case_t {
    int encoder_threads;
    int cores;
    bool ahead;
    int threads;
  };
  const case_t cases[] {
    {2, 8, true, 2},
    {2, 15, true, 2},
    {2, 7, false, 4},
    {4, 8, false, 8},
    {4, 15, false, 8},
    {8, 15, false, 15},
    {12, 8, false, 12},
    {0, 1, false, 1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.encoder_threads) + " encoder threads on " + std::to_string(c.cores) + " cores");
    auto plan = video::plan_conversion(c.encoder_threads, c.cores);
    EXPECT_EQ(plan.ahead, c.ahead);
    EXPECT_EQ(plan.threads, c.threads);
  }
}
