#include "xvfb_desktop.h"

#include "platform/capture_helpers.h"
#include "stream_harness.h"
#include "video/encoder_probe.h"
#include "video/sync_capture.h"

#include <thread>

using namespace std::chrono_literals;
using test_support::desktop_stream_config;
using test_support::stream_harness;
using test_support::waits_for;

namespace {

  // The software encoder without its own capture thread: streams go through
  // the synchronous mode.
  class SyncCapture: public test_support::probed_desktop {
  protected:
    void SetUp() override {
      probed_desktop::SetUp();
      if (HasFatalFailure()) {
        return;
      }
      saved_flags_ = video::software.flags;
      video::software.flags &= ~video::SEPARATE_CAPTURE_THREAD;
    }
    void TearDown() override {
      // The thread is detached: it must be done with the X server before that goes.
      EXPECT_TRUE(waits_for([] { return video::sync_capture().users() == 0; }));
      video::software.flags = saved_flags_;
      xvfb_desktop::TearDown();
    }

    std::uint32_t saved_flags_ = 0;
  };

  struct released_entry {
    std::shared_ptr<safe::event_t<bool>> join = std::make_shared<safe::event_t<bool>>();
    safe::mail_t mail = safe::make_mail_hub();
    safe::mail_event_t<bool> shutdown = mail->get_or_create_event<bool>("shutdown");

    video::sync_session_ctx_t entry() {
      video::sync_session_ctx_t e;
      e.join_event = join;
      e.shutdown_event = shutdown;
      return e;
    }
    bool released() { return join->peek() && shutdown->peek(); }
  };

}  // namespace

TEST_F(SyncCapture, StreamsAreEncodedInTurnAndALateStreamStartsAtFrameOne) {
  stream_harness first {desktop_stream_config(640, 360)};
  auto early = first.take(10);
  ASSERT_EQ(early.size(), 10u);
  EXPECT_EQ(early.front()->frame_index(), 1);
  EXPECT_TRUE(early.front()->is_idr());
  EXPECT_EQ(early.front()->channel_data, &first);

  stream_harness second {desktop_stream_config(320, 180)};
  auto late = second.take(10);
  ASSERT_EQ(late.size(), 10u);
  EXPECT_EQ(late.front()->frame_index(), 1);
  auto frame = second.decode_last(late);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->width, 320);
  auto expected = test_support::solid_image(320, 180, test_support::desktop_colour);
  EXPECT_GT(test_support::psnr_against(frame.get(), *expected), 35.0);
  EXPECT_TRUE(second.touch_port->peek());

  // A stopped stream is released at the next frame; the other goes on.
  first.stop();
  EXPECT_FALSE(second.take(5).empty());
  second.stop();
  EXPECT_TRUE(waits_for([] { return video::sync_capture().users() == 0; }));
}

TEST_F(SyncCapture, ADisplaySwitchKeepsEveryStreamsFrameNumbers) {
  stream_harness stream {desktop_stream_config(320, 180)};
  auto before = stream.take(5);
  ASSERT_EQ(before.size(), 5u);
  ASSERT_TRUE(stream.touch_port->take(0ms));

  process_mail_hub->get_or_create_event<int>("switch_display")->set(-3);
  EXPECT_TRUE(waits_for([&] { return stream.touch_port->peek(); }));  // sessions made anew
  auto after = stream.take(40);
  ASSERT_FALSE(after.empty());
  for (std::size_t i = 1; i < after.size(); ++i) {
    EXPECT_GT(after[i]->frame_index(), after[i - 1]->frame_index());
  }
  EXPECT_GT(after.back()->frame_index(), 5 + static_cast<std::int64_t>(after.size()) - 1);
}

// A full queue drops every entry it holds, and a closed one stores nothing:
// those streams are released instead of waiting for a join that never comes.
TEST(SyncCaptureEntries, EntriesThatNeverReachTheThreadReleaseTheirStreams) {
  std::vector<released_entry> streams(32);
  video::sync_session_queue_t queue {30};
  for (int i = 0; i < 31; ++i) {
    queue.push(streams[i].entry());
  }
  for (int i = 0; i < 30; ++i) {
    EXPECT_TRUE(streams[i].released()) << "entry " << i;
  }
  EXPECT_FALSE(streams[30].released());

  // Taken by the thread and moved around: still one release, when it goes.
  {
    auto taken = queue.take();
    ASSERT_TRUE(taken);
    auto moved = std::move(*taken);
    EXPECT_FALSE(streams[30].released());
  }
  EXPECT_TRUE(streams[30].released());

  queue.close();
  auto unsent = streams[31].entry();
  queue.push(std::move(unsent));
  EXPECT_FALSE(streams[31].released());  // still the caller's
  { auto gone = std::move(unsent); }
  EXPECT_TRUE(streams[31].released());
}
