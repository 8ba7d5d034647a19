/*
 * Checks the capture parts that need no running display: the pool that recycles captured images,
 * the refresh of the output list, and the clamping of a requested output index. The pool tests
 * share a fixture whose allocator counts its calls, which tells a reused image from a new one. The
 * refresh cases set process-wide settings, run one enumeration against a given list and index, and
 * then reset those settings.
 */
#include "foundation/config.h"
#include "platform/common.h"
#include "support/log_capture.h"
#include "video/display_list.h"
#include "video/image_pool.h"
#include "video_test_support.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using video::image_pool_t;

namespace {

  // The allocator captures this, so a copied or moved fixture would still count in the old one;
  // each test keeps its own in place.
  struct pool_fixture {
    image_pool_t pool;
    int allocated = 0;
    image_pool_t::allocate_fn allocate = [this] {
      ++allocated;
      return std::make_shared<test_support::bgrx_image>(4, 4);
    };
  };

}  // namespace

TEST(ImagePool, NeverHandsOutAnImageStillHeldElsewhere) {
  pool_fixture f;
  std::vector<std::shared_ptr<platf::img_t>> held;
  for (std::size_t i = 0; i < image_pool_t::slot_count; ++i) {
    auto img = f.pool.hand_out(f.allocate);
    ASSERT_NE(img, nullptr);
    for (auto &other : held) {
      EXPECT_NE(other, img);
    }
    held.push_back(img);
  }
  // The allocator would still succeed here: the null comes from the pool's limit, and the count of
  // 12 shows that it was not even called.
  EXPECT_EQ(f.pool.hand_out(f.allocate), nullptr);  // twelve images, all with an encoder
  EXPECT_EQ(f.allocated, 12);

  // Kept as a raw pointer for comparison only; a shared_ptr would itself keep the image in use and
  // stop the pool from handing it out.
  auto *released = held[4].get();
  held.erase(held.begin() + 4);
  auto again = f.pool.hand_out(f.allocate);
  EXPECT_EQ(again.get(), released);
  EXPECT_EQ(f.allocated, 12);

  // An allocator that returns null must not use up a slot, so filled() stays at zero.
  image_pool_t failing;
  EXPECT_EQ(failing.hand_out([] { return std::shared_ptr<platf::img_t> {}; }), nullptr);
  EXPECT_EQ(failing.filled(), 0u);
}

TEST(ImagePool, ShrinksToWhatTheLastThreeSecondsNeededLeastRecentFirst) {
  pool_fixture f;
  auto t0 = image_pool_t::clock::now();

  // A burst: five images in use at once.
  std::vector<std::shared_ptr<platf::img_t>> burst;
  // Trimming after each hand-out, always at t0, lets the pool see the use climb to five at that
  // moment.
  for (int i = 0; i < 5; ++i) {
    burst.push_back(f.pool.hand_out(f.allocate));
    f.pool.trim(t0);
  }
  ASSERT_EQ(f.pool.filled(), 5u);
  auto most_recent = burst.back().get();
  burst.clear();

  // Within the window nothing is freed, even with only two in use.
  auto held = f.pool.hand_out(f.allocate);
  // The image used last is handed out first, so a lightly used pool leaves the same images idle
  // and can free them.
  EXPECT_EQ(held.get(), most_recent);
  auto second = f.pool.hand_out(f.allocate);
  f.pool.trim(t0 + 2s);
  EXPECT_EQ(f.pool.filled(), 5u);

  // More than three seconds later the pool keeps the two in use.
  second.reset();
  // With held, this makes two in use again. At t0 + 5s the peak of five is five seconds old and no
  // longer counts, so three of the five images go.
  auto next = f.pool.hand_out(f.allocate);
  f.pool.trim(t0 + 5s);
  EXPECT_EQ(f.pool.filled(), 2u);
  EXPECT_EQ(f.allocated, 5);
}

namespace {

  struct refresh_case {
    const char *name;
    std::uint32_t backends;  // X11 or nothing found
    std::vector<std::string> names_before;
    int index_before;
    std::string output_name;
    std::vector<std::string> names_after;
    int index_after;
    // Null where the case expects no particular line; the log is then not checked.
    const char *log_line;
  };

  class RefreshDisplays: public ::testing::TestWithParam<refresh_case> {};

}  // namespace

// Without a running X server the output list is empty; those cases show how
// the list survives an enumeration that finds nothing.
TEST_P(RefreshDisplays, KeepsThePreviousOutputOrFallsBackToTheConfiguredOne) {
  auto &c = GetParam();
  // The body uses EXPECT only, so a failed comparison still reaches the lines that reset the
  // settings.
  auto saved = config::video.output_name;
  config::video.output_name = c.output_name;
  platf::capture_backend_set = c.backends;

  log_capture log;
  auto names = c.names_before;
  int index = c.index_before;
  video::refresh_displays(platf::memory_kind::system, names, index);
  EXPECT_EQ(names, c.names_after);
  EXPECT_EQ(index, c.index_after);
  if (c.log_line) {
    EXPECT_TRUE(log.contains(c.log_line)) << log.text();
  }
  config::video.output_name = saved;
  platf::capture_backend_set = 0;
}

INSTANTIATE_TEST_SUITE_P(
  Cases, RefreshDisplays,
  ::testing::Values(
    refresh_case {"EmptyAfterNamesExisted", 0, {"0", "1"}, 1, "", {"0", "1"}, 1, "Error: No displays were found after reenumeration!"},
    refresh_case {"EmptyFromTheStart", 0, {}, -1, "HDMI-1", {"HDMI-1"}, 0, nullptr},
    refresh_case {"EmptyWithoutConfiguredName", 0, {}, -1, "", {""}, 0, nullptr}),
  [](const auto &info) { return std::string {info.param.name}; });

TEST(DisplayIndex, SwitchRequestsAreClampedIntoTheList) {
  std::vector<std::string> two {"0", "1"};
  EXPECT_EQ(video::clamp_display_index(7, two), 1);
  EXPECT_EQ(video::clamp_display_index(-3, two), 0);
  EXPECT_EQ(video::clamp_display_index(1, two), 1);
  // An empty list also gives 0, so the result alone does not prove that such an entry exists.
  EXPECT_EQ(video::clamp_display_index(5, {}), 0);
  EXPECT_EQ(video::display_name_at(two, 2), "");
}
