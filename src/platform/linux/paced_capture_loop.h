#pragma once
// The loop every capture back-end runs: an absolute schedule of deadlines one
// frame interval apart, so sleep overshoot never accumulates into drift and
// an overrun restarts the schedule instead of bursting catch-up frames.

#include "platform/common.h"
#include "sleep.h"

#include <chrono>

namespace platf {

  inline std::chrono::nanoseconds frame_interval_for(int framerate) {
    return std::chrono::nanoseconds {1'000'000'000 / framerate};
  }

  // snapshot(std::shared_ptr<img_t> &img, bool cursor) -> capture_status:
  // pulls a free image, captures into it and draws the pointer when asked.
  template <class Snapshot>
  capture_status run_paced_capture_loop(display_t &display, std::chrono::nanoseconds frame_interval,
                                        const push_captured_image_cb &push_captured_image,
                                        std::atomic<bool> *cursor, Snapshot &&snapshot) {
    using clock = std::chrono::steady_clock;
    auto &overshoot = display.sleep_overshoot_logger;
    auto next_frame = clock::now();

    while (true) {
      auto now = clock::now();
      if (now < next_frame) {
        sleep_resuming(next_frame - now);
        if (overshoot.enabled()) {
          display.sleep_target = next_frame;
          auto late = std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - display.sleep_target);
          overshoot.collect_and_log(static_cast<double>(late.count()) / 1'000'000.0);
        }
      }
      next_frame += frame_interval;
      if (next_frame < now) {
        next_frame = now + frame_interval;
      }

      bool draw_cursor = cursor && cursor->load();
      std::shared_ptr<img_t> img;
      auto status = snapshot(img, draw_cursor);
      bool keep_going;
      switch (status) {
        case capture_status::captured:
          keep_going = push_captured_image(std::move(img), true);
          break;
        case capture_status::timed_out:
          keep_going = push_captured_image(std::move(img), false);
          break;
        case capture_status::reinit_required:
        case capture_status::interrupted:
        case capture_status::failed:
          return status;
        default:
          BOOST_LOG(error_log) << "Unrecognized capture status [" << static_cast<int>(status) << ']';
          return status;
      }
      if (!keep_going) {
        return capture_status::captured;
      }
    }
  }

}  // namespace platf
