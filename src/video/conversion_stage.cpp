#include "conversion_stage.h"

#include "foundation/logging.h"

namespace video {

  namespace {
    using namespace std::chrono_literals;

    // How often a conversion thread with no image looks whether it should stop.
    constexpr auto stop_poll = 20ms;
  }  // namespace

  conversion_stage_t::conversion_stage_t(image_slot_t images, avcodec_software_encode_device_t &device):
      images_(std::move(images)), device_(device) {
    thread_ = std::thread {[this] {
      run();
    }};
  }

  conversion_stage_t::~conversion_stage_t() {
    stop();
  }

  void conversion_stage_t::stop() {
    {
      std::lock_guard lock {mutex_};
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  bool conversion_stage_t::picture_coming() const {
    std::lock_guard lock {mutex_};
    return converting_ || images_->peek();
  }

  std::shared_ptr<platf::img_t> conversion_stage_t::take_image() {
    auto img = images_->take(0ms);
    if (img) {
      converting_ = true;
    }
    return img;
  }

  void conversion_stage_t::run() {
    while (true) {
      std::shared_ptr<platf::img_t> img;
      {
        std::unique_lock lock {mutex_};
        // The second picture is the encoder's to swap in until it has.
        changed_.wait(lock, [this] {
          return stopping_ || !ready_;
        });
        if (stopping_) {
          return;
        }
        if (!images_->is_open()) {
          closed_ = true;
          changed_.notify_all();
          return;
        }
        // Taken under the lock, so picture_coming never misses an image
        // between the slot and this thread.
        img = take_image();
      }
      if (!img) {
        // Waiting outside the lock; the image stays in the slot, so a newer
        // capture still replaces it there.
        images_->wait_value_for(stop_poll);
        continue;
      }

      auto stages = frame_stages_t::taken_now(img->capture_times);
      auto timestamp = img->frame_timestamp;
      auto status = device_.transfer_into_second_picture(*img);
      // Back to the pool as soon as it is converted, as on the serial path.
      img.reset();
      stages.converted = std::chrono::steady_clock::now();

      std::lock_guard lock {mutex_};
      if (status != 0) {
        failed_ = true;
        converting_ = false;
        changed_.notify_all();
        return;
      }
      ready_ = true;
      ready_timestamp_ = timestamp;
      ready_stages_ = stages;
      changed_.notify_all();
    }
  }

  next_picture_e conversion_stage_t::swap_in(std::chrono::nanoseconds limit, frame_timestamp_t &frame_timestamp,
                                                           frame_stages_t &stages) {
    std::unique_lock lock {mutex_};
    changed_.wait_for(lock, limit, [this] {
      return ready_ || failed_ || closed_;
    });
    if (ready_) {
      // The conversion thread waits while ready_ is set, so it touches
      // neither picture during the swap.
      device_.swap_pictures();
      frame_timestamp = ready_timestamp_;
      stages = ready_stages_;
      ready_ = false;
      converting_ = false;
      changed_.notify_all();
      return next_picture_e::converted;
    }
    if (failed_) {
      return next_picture_e::failed;
    }
    return closed_ ? next_picture_e::closed : next_picture_e::none;
  }

}  // namespace video
