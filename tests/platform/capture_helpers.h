#pragma once
// Runs a display's capture loop for a given number of frames with a small
// image pool, the way the video pipeline's capture thread drives it.

#include "platform/common.h"

#include <functional>
#include <memory>
#include <vector>

namespace test_support {

  // Images of one display, free for the loop when nobody else holds them,
  // the way the capture thread's pool hands them out.
  class image_pool {
  public:
    image_pool(platf::display_t &display, int size) {
      for (int i = 0; i < size; ++i) {
        images_.push_back(display.allocate_image());
      }
    }
    platf::pull_free_image_cb puller() {
      return [this](std::shared_ptr<platf::img_t> &out) {
        for (auto &img : images_) {
          if (img.use_count() == 1) {
            out = img;
            return true;
          }
        }
        return false;
      };
    }

  private:
    std::vector<std::shared_ptr<platf::img_t>> images_;
  };

  struct capture_run {
    platf::capture_status status;
    std::vector<std::shared_ptr<platf::img_t>> frames;  // the last few, newest last
    std::vector<std::chrono::steady_clock::time_point> timestamps;
  };

  // `give_up`, when given, ends the run early once it answers true for what was taken so far.
  inline capture_run capture_frames(platf::display_t &display, int count, bool cursor, std::size_t keep = 2,
                                    const std::function<bool(const capture_run &)> &give_up = {}) {
    capture_run run;
    std::atomic<bool> cursor_flag {cursor};
    image_pool pool {display, 4};
    auto push = [&](std::shared_ptr<platf::img_t> &&img, bool captured) {
      if (captured && img) {
        if (img->frame_timestamp) {
          run.timestamps.push_back(*img->frame_timestamp);
        }
        run.frames.push_back(std::move(img));
        if (run.frames.size() > keep) {
          run.frames.erase(run.frames.begin());
        }
      }
      return static_cast<int>(run.timestamps.size()) < count && !(give_up && give_up(run));
    };
    run.status = display.capture_loop(push, pool.puller(), &cursor_flag);
    return run;
  }

  struct pushed_image {
    std::shared_ptr<platf::img_t> img;
    bool frame_captured;
    std::chrono::steady_clock::time_point at;
  };

  struct push_record {
    platf::capture_status status;
    std::vector<pushed_image> pushes;  // every push, images kept
  };

  // Runs the loop until it has pushed `count` times, keeping every image
  // pushed (so at most the pool's six captured ones).
  inline push_record record_pushes(platf::display_t &display, std::size_t count, bool cursor = true) {
    push_record record;
    std::atomic<bool> cursor_flag {cursor};
    image_pool pool {display, 6};
    auto push = [&](std::shared_ptr<platf::img_t> &&img, bool captured) {
      record.pushes.push_back({std::move(img), captured, std::chrono::steady_clock::now()});
      return record.pushes.size() < count;
    };
    record.status = display.capture_loop(push, pool.puller(), &cursor_flag);
    return record;
  }

  // Blue, green, red of the pixel at (x, y) of a 4-byte-per-pixel frame.
  struct bgr {
    std::uint8_t b, g, r;
    bool operator==(const bgr &) const = default;
  };

  inline bgr pixel_at(const platf::img_t &img, int x, int y) {
    const std::uint8_t *p = img.data + static_cast<std::size_t>(y) * img.row_pitch + static_cast<std::size_t>(x) * 4;
    return {p[0], p[1], p[2]};
  }

}  // namespace test_support
