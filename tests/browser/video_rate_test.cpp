// The adaptive bitrate on a clock the test drives: configuration bounds,
// decreases on congestion, increases after a healthy spell, repeated
// requests, and the feedback verdicts.
#include "media_sender/video_rate.h"

#include <gtest/gtest.h>

using namespace quillmere;
using namespace std::chrono_literals;

namespace {
  // Fixed once, so the tests never sleep: each later moment is t0 plus an offset handed to
  // configure, observe, sample or applied.
  const videoRate::time_point t0 = videoRate::clock::now();

  // Builds one feedback record. The counters are running totals, not per-second figures, so a
  // caller passes sums that do not fall unless it wants the nonmonotonic error.
  std::string feedback(std::uint64_t decoded, std::uint64_t resyncs = 0, std::uint64_t packets = 0, std::uint64_t recovered = 0,
                       std::uint64_t dropped = 0) {
    return "{\"op\":\"feedback\",\"decoded\":" + std::to_string(decoded) + ",\"resyncs\":" + std::to_string(resyncs) +
           ",\"packets\":" + std::to_string(packets) + ",\"recovered\":" + std::to_string(recovered) +
           ",\"dropped\":" + std::to_string(dropped) + "}";
  }

  // Samples every second with frames completed at the full rate and no resets.
  struct driver {
    videoRate rate;
    std::uint64_t bytes = 0;
    std::uint64_t completed = 0;
    std::uint64_t resets = 0;
    std::uint64_t decoded = 0;
    int fps = 60;

    // One second: healthy feedback (when asked), then a sample.
    std::int64_t second(videoRate::time_point now, bool healthy_feedback = true, std::uint64_t kbps_sent = 8000) {
      // The feedback is dated 100 ms before the sample, so its verdict is already in place when
      // sample decides. EXPECT_FALSE on observe means that no error came back.
      if (healthy_feedback) {
        decoded += static_cast<std::uint64_t>(fps);
        EXPECT_FALSE(rate.observe(feedback(decoded), now - 100ms));
      }
      // Kilobits per second become the bytes of one second: 8000 gives 1,000,000. The total keeps
      // growing because sample works on the difference from the call before.
      bytes += kbps_sent * 1000 / 8;
      completed += static_cast<std::uint64_t>(fps);
      return rate.sample(now, bytes, completed, resets);
    }
  };
}  // namespace

TEST(VideoRate, ConfigureBounds) {
  struct configure_case {
    std::int64_t bitrate, fps;
    bool configured;
  };
  for (auto c : std::vector<configure_case> {
         {999, 60, false}, {80001, 60, false}, {20000, 29, false}, {20000, 121, false}, {1000, 30, true}, {80000, 120, true}}) {
    SCOPED_TRACE(c.bitrate);
    SCOPED_TRACE(c.fps);
    videoRate rate;
    rate.configure(c.bitrate, c.fps, true, t0, 1920, 1080);
    // Refused settings leave the maximum at 0, which is how the test tells them from accepted
    // ones.
    EXPECT_EQ(rate.snapshot().maximum, c.configured ? c.bitrate : 0);
    // Congestion in every sample: a configured rate must decide, an unconfigured one never.
    bool decided = false;
    for (int s = 1; s <= 5; ++s) {
      decided = decided || rate.sample(t0 + std::chrono::seconds(s), 1000u * s, 0, static_cast<std::uint64_t>(s)) != 0;
    }
    // Only 1000 bytes a second are sent, about 8 kbit/s, so the target lands on the floor of 1000.
    // A rate whose maximum is already 1000 has nowhere lower to go, and no request is expected
    // from it.
    EXPECT_EQ(decided, c.configured && c.bitrate > 1000);
  }

  videoRate once;
  once.configure(20000, 60, true, t0);
  once.configure(30000, 60, true, t0);
  EXPECT_EQ(once.snapshot().maximum, 20000) << "only the first ready counts";
}

TEST(VideoRate, OutOfRangeWidthIgnoresLaterRates) {
  videoRate rate;
  rate.configure(20000, 60, true, t0, 3842, 2160);
  // Repeating the 3842 width given to configure does not match the stored 0, so this change is
  // ignored. The same change without a size, one step later, is taken.
  rate.applied(10000, t0 + 1s, 3842, 2160);
  EXPECT_EQ(rate.snapshot().current, 20000) << "the stored width is 0";
  rate.applied(10000, t0 + 1s);
  EXPECT_EQ(rate.snapshot().current, 10000);
  rate.applied(20001, t0 + 2s);
  EXPECT_EQ(rate.snapshot().current, 10000) << "above the maximum";
  rate.applied(999, t0 + 2s);
  EXPECT_EQ(rate.snapshot().current, 10000) << "below 1000";
}

TEST(VideoRate, DecreaseOnCongestion) {
  struct decrease_case {
    std::uint64_t sent_kbps;
    std::int64_t target;
  };
  // The target is 65 % of what was sent, held between 1000 and 70 % of the current 12000. So 6000
  // gives 3900; 1000 would give 650 and is raised to 1000; 20000 would give 13000 and is cut to
  // 8400.
  for (auto c : std::vector<decrease_case> {{6000, 3900}, {1000, 1000}, {20000, 8400}}) {
    SCOPED_TRACE(c.sent_kbps);
    videoRate rate;
    rate.configure(12000, 60, true, t0);
    // Sets the baseline of 0 bytes, 120 frames and 0 resets. The next sample is judged on the
    // differences, 150 - 120 = 30 frames and one new reset.
    EXPECT_EQ(rate.sample(t0 + 2s, 0, 120, 0), 0);
    // One reset and only 30 of 60 frames completed in the second.
    EXPECT_EQ(rate.sample(t0 + 3s, c.sent_kbps * 1000 / 8, 150, 1), c.target);
  }
}

TEST(VideoRate, NothingInTheFirstTwoSecondsOrWhenDisabled) {
  videoRate early;
  early.configure(12000, 60, true, t0);
  // A reset and 30 frames in one second would count as congestion later on; here only the early
  // time holds the answer at 0.
  EXPECT_EQ(early.sample(t0 + 1s, 750000, 30, 1), 0);
  EXPECT_EQ(early.sample(t0 + 1200ms, 750000, 30, 2), 0) << "less than 0.5 s since the last sample";

  videoRate off;
  off.configure(12000, 60, false, t0, 1920, 1080);
  // The third argument of configure switched adaptation off, so new resets on both samples lead to
  // no request.
  EXPECT_EQ(off.sample(t0 + 3s, 750000, 30, 1), 0);
  EXPECT_EQ(off.sample(t0 + 4s, 1500000, 30, 2), 0);
}

TEST(VideoRate, PendingRequestRepeatsAfterTwoSeconds) {
  videoRate rate;
  rate.configure(12000, 60, true, t0);
  rate.sample(t0 + 2s, 0, 120, 0);
  ASSERT_EQ(rate.sample(t0 + 3s, 750000, 150, 1), 3900);
  // From here the reset count stays at 1 and 60 frames complete per second, so there is no new
  // congestion. Anything but 0 can only be the request of t0 + 3s made again.
  EXPECT_EQ(rate.sample(t0 + 4s, 750000, 210, 1), 0);
  EXPECT_EQ(rate.sample(t0 + 5s, 750000, 270, 1), 0) << "exactly 2 s is not more than 2 s";
  // 2.5 s after the request, still without an applied call, the same 3900 is asked for once more.
  EXPECT_EQ(rate.sample(t0 + 5500ms, 750000, 300, 1), 3900);
  rate.applied(3900, t0 + 6s);
  EXPECT_EQ(rate.snapshot().current, 3900);
  EXPECT_EQ(rate.sample(t0 + 7s, 750000, 360, 1), 0) << "confirmed: nothing pending";
}

TEST(VideoRate, IncreaseAfterAHealthySpell) {
  struct increase_case {
    std::int64_t current;
    std::int64_t target;
  };
  // From 8000 the step is 2100. The same step from 15000 would pass the configured maximum, so the
  // answer stops at 16000.
  for (auto c : std::vector<increase_case> {{8000, 10100}, {15000, 16000}}) {
    SCOPED_TRACE(c.current);
    driver d;
    d.rate.configure(16000, 60, true, t0);
    // The first record only gives the counters a starting point; the one at t0 + 1s is the first
    // with an interval to judge.
    EXPECT_FALSE(d.rate.observe(feedback(0), t0));
    if (c.current != 16000) {
      d.rate.applied(c.current, t0);
    }
    std::int64_t asked = 0;
    int at = 0;
    // The loop ends at the first request, so `at` holds the second in which it came. Running to 12
    // lets a late request show up as a wrong second instead of as none.
    for (int s = 1; s <= 12 && asked == 0; ++s) {
      asked = d.second(t0 + std::chrono::seconds(s));
      at = s;
    }
    EXPECT_EQ(asked, c.target);
    // The spell began when the rate was lowered at t0 and must last 8 s.
    EXPECT_EQ(at, 8);
  }
}

TEST(VideoRate, NoFeedbackNoIncrease) {
  driver d;
  d.rate.configure(16000, 60, true, t0);
  d.rate.applied(8000, t0);
  // Every frame completes and nothing is reset, yet 15 s, well past the 8 s spell, bring no
  // increase: without browser feedback the spell does not count as healthy.
  for (int s = 1; s <= 15; ++s) {
    EXPECT_EQ(d.second(t0 + std::chrono::seconds(s), false), 0);
  }
}

TEST(VideoRate, FeedbackVerdicts) {
  // Per-second increments of the browser's counters; a healthy browser lets
  // the rate rise after 8 s, any other verdict holds it.
  struct verdict_case {
    const char *what;
    std::uint64_t decoded, resyncs, packets, recovered, dropped;
    bool healthy;
  };
  // 95 % of 60 frames is 57, so 56 just misses. For recovered packets 2 in 1000 passes and 3 in
  // 1000 fails, and a recovery with no packets counted is unhealthy too.
  for (const auto &c : std::vector<verdict_case> {
         {"full decode rate", 60, 0, 0, 0, 0, true},
         {"below 95 % of the frame rate", 56, 0, 0, 0, 0, false},
         {"a resync a second", 60, 1, 0, 0, 0, false},
         {"a dropped record a second", 60, 0, 0, 0, 1, false},
         {"3 recovered of 1000 packets", 60, 0, 1000, 3, 0, false},
         {"2 recovered of 1000 packets", 60, 0, 1000, 2, 0, true},
         {"recovered without packets", 60, 0, 0, 1, 0, false},
       }) {
    SCOPED_TRACE(c.what);
    videoRate rate;
    rate.configure(16000, 60, true, t0);
    rate.applied(8000, t0);
    EXPECT_FALSE(rate.observe(feedback(0), t0));
    std::int64_t asked = 0;
    for (std::uint64_t s = 1; s <= 10 && asked == 0; ++s) {
      auto at = t0 + std::chrono::seconds(s);
      EXPECT_FALSE(rate.observe(feedback(c.decoded * s, c.resyncs * s, c.packets * s, c.recovered * s, c.dropped * s), at));
      // No bytes are ever reported as sent, yet a healthy case still reaches 10100, so the size of
      // an increase does not come from the sent rate as that of a decrease does.
      asked = rate.sample(at + 100ms, 0, 60 * s, 0);
    }
    EXPECT_EQ(asked, c.healthy ? 10100 : 0);
  }
}

TEST(VideoRate, ShortFeedbackIntervalReplacesCountersWithoutVerdict) {
  videoRate rate;
  rate.configure(16000, 60, true, t0);
  EXPECT_FALSE(rate.observe(feedback(0), t0));
  EXPECT_FALSE(rate.observe(feedback(1, 1), t0 + 400ms));  // far too slow with a resync, but too soon for a verdict
  EXPECT_EQ(rate.sample(t0 + 3s, 0, 180, 0), 0) << "no congestion was recorded";
  // The stored count is now 1, so 0 is a step back. Had the record at 400 ms been dropped, 0 would
  // equal the stored 0 and pass.
  EXPECT_EQ(rate.observe(feedback(0), t0 + 3s).text(), "nonmonotonic video feedback") << "the counters were replaced";
}

TEST(VideoRate, SlowDecodeWithResyncMarksCongestion) {
  videoRate rate;
  rate.configure(12000, 60, true, t0);
  EXPECT_FALSE(rate.observe(feedback(0), t0 + 1s));
  // 20 of 60 frames decoded in one second together with a resync is enough to mark congestion,
  // which the next sample then acts on.
  EXPECT_FALSE(rate.observe(feedback(20, 1), t0 + 2s));
  // No queue reset, every frame completed: congestion comes from the browser alone.
  EXPECT_EQ(rate.sample(t0 + 3s, 3 * 6000000 / 8, 180, 0), 3900) << "6000 kbit/s sent over the 3 s";
}

TEST(VideoRate, FeedbackErrors) {
  struct error_case {
    const char *record;
    const char *failure;
  };
  for (auto c : std::vector<error_case> {
         {"{\"op\":\"feedback\",\"decoded\":9007199254740993}", "invalid video feedback"},
         {"{\"op\":\"feedback\",\"decoded\":-1}", "invalid video feedback"},
         {"{\"op\":\"feedback\",\"decoded\":1.5}", "invalid video feedback"},
         {"{\"op\":\"feedback\",\"packets\":\"7\"}", "invalid video feedback"},
         {"[1]", "invalid video feedback"},
         {"{\"op\":\"feedback\",\"decoded\":4}", "nonmonotonic video feedback"},
       }) {
    SCOPED_TRACE(c.record);
    // The rate is never configured: observe checks records all the same. The first one stores 5,
    // so the last case, a well-formed 4, fails for going back and not for its form.
    videoRate rate;
    EXPECT_FALSE(rate.observe(feedback(5), t0));
    EXPECT_EQ(rate.observe(c.record, t0 + 1s).text(), c.failure);
  }
  videoRate edge;
  EXPECT_FALSE(edge.observe("{\"op\":\"feedback\",\"decoded\":9007199254740992}", t0)) << "2^53 itself is allowed";
}

TEST(VideoRate, EncodedRateAndRequest) {
  videoRate rate;
  rate.configure(20000, 60, true, t0);
  // The last argument counts encoded bytes, apart from the sent bytes, which are 0 here. 1,250,000
  // bytes in 1 s are 10,000 kbit/s, and they are measured even though the first two seconds allow
  // no decision.
  rate.sample(t0 + 1s, 0, 60, 0, 1250000);
  EXPECT_DOUBLE_EQ(rate.encodedRate(), 10000.0);
  EXPECT_EQ(videoRate::request(3900), "{\"op\":\"bitrate\",\"bitrate\":3900}");
  auto s = rate.snapshot();
  EXPECT_EQ(s.current, 20000);
  EXPECT_TRUE(s.enabled);
}
