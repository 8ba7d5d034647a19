#pragma once
// Converts the next captured image on a thread of its own while the encoder
// encodes the current one. The software device's second picture takes each
// conversion; the encode loop swaps it in as the encoder's input when it is
// ready, so at most one converted picture waits and no image is converted
// that a newer one could replace in time.

#include "video/encode_loop.h"
#include "video/packet.h"
#include "video/software_encode_device.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace video {

  // What the encode loop's wait for its next picture gave.
  enum class next_picture_e {
    converted,  // a new image is the encoder's input
    none,  // none came within the wait
    closed,  // the image slot was closed
    failed,  // a conversion failed
  };

  class conversion_stage_t {
  public:

    // The device must already have its second picture.
    conversion_stage_t(image_slot_t images, avcodec_software_encode_device_t &device);
    ~conversion_stage_t();
    conversion_stage_t(const conversion_stage_t &) = delete;
    conversion_stage_t &operator=(const conversion_stage_t &) = delete;

    // Waits at most `limit` for the next converted picture and swaps it in;
    // on converted, the picture's capture timestamp and stages so far.
    next_picture_e swap_in(std::chrono::nanoseconds limit, frame_timestamp_t &frame_timestamp, frame_stages_t &stages);

    // True when an image is converted or being converted, or waits in the slot.
    bool picture_coming() const;

    // Ends the thread; the device is no longer touched afterwards.
    void stop();

  private:
    void run();
    // Under the lock: the image the conversion takes next, or null.
    std::shared_ptr<platf::img_t> take_image();

    image_slot_t images_;
    avcodec_software_encode_device_t &device_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool converting_ = false;  // an image was taken and is not swapped in yet
    bool ready_ = false;  // the second picture holds a converted image
    bool closed_ = false;
    bool failed_ = false;
    bool stopping_ = false;
    frame_timestamp_t ready_timestamp_;
    frame_stages_t ready_stages_;

    std::thread thread_;
  };

}  // namespace video
