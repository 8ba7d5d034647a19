#pragma once
// The capture thread's images. An image is handed out again only while the
// pool holds its sole reference, so capture never writes into a picture an
// encoder still converts. The pool keeps as many images as were in use at
// once at any moment of the last three seconds and frees the rest, least
// recently handed out first.

#include "platform/common.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace video {

  class image_pool_t {
  public:
    using clock = std::chrono::steady_clock;
    using allocate_fn = std::function<std::shared_ptr<platf::img_t>()>;

    static constexpr std::size_t slot_count = 12;
    static constexpr std::chrono::seconds trim_window {3};

    image_pool_t();

    // A free image, or a new one in the first empty slot; null when every
    // image is in use or the allocation failed.
    std::shared_ptr<platf::img_t> hand_out(const allocate_fn &allocate);

    // Frees idle images beyond what the last three seconds needed. Call it
    // while still holding the image just handed out.
    void trim(clock::time_point now);

    void clear();
    std::size_t filled() const;

  private:
    // Front: handed out most recently; empty slots are null.
    std::vector<std::shared_ptr<platf::img_t>> slots_;
    // Indexed by the number of images in use at once: when that was last seen.
    std::vector<std::optional<clock::time_point>> in_use_seen_;

    void move_to_front(std::size_t index);
  };

}  // namespace video
