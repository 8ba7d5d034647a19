#pragma once
// The platform interface the rest of the host captures through: capture
// displays, the frame images they hand out, and the codes their loops return.
// Back-ends live under src/platform/linux/; callers see only these types.

#include "foundation/deinit.h"
#include "foundation/logging.h"
#include "platform/capture_status.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platf {

  struct video_request_t;

  // Encode devices belong to the encoder side; a display only makes them.
  class encode_device_t;
  class avcodec_encode_device_t;
  class nvenc_encode_device_t;

  // Where captured frames live and what the encoder's device expects.
  enum class memory_kind : std::int32_t {
    system = 0,
    vaapi = 1,
    dxgi = 2,  // never produced on this platform
    cuda = 3,
    videotoolbox = 4,  // never produced on this platform
    other = 5,  // nothing here produces it; treated as GPU by KMS, as system memory elsewhere
    unknown = 6,  // an FFmpeg device type without a mapping
  };

  enum class pixel_format : std::int32_t {
    yuv420p = 0,
    yuv420p10 = 1,
    nv12 = 2,
    p010 = 3,
    ayuv = 4,
    yuv444p16 = 5,
    y410 = 6,
    unknown = 7,
  };

  std::string_view pixel_format_name(pixel_format format);

  // Mastering-display and content-light metadata, thirteen 16-bit values.
  struct hdr_metadata {
    struct chromaticity {
      std::uint16_t x;
      std::uint16_t y;
    };
    chromaticity display_primaries[3];
    chromaticity white_point;
    std::uint16_t max_display_luminance;
    std::uint16_t min_display_luminance;
    std::uint16_t max_content_light_level;
    std::uint16_t max_frame_average_light_level;
    std::uint16_t max_full_frame_luminance;  // no back-end here writes it
  };

  // When a capture back-end had the frame's pixels from the server and when
  // they were in the image, pointer drawn; unset (the clock's epoch) where a
  // back-end does not stamp them. Only profiling reads them.
  struct capture_times_t {
    std::chrono::steady_clock::time_point grabbed;
    std::chrono::steady_clock::time_point copied;
  };

  // One frame image. The storage behind `data` belongs to the subclass.
  class img_t: public std::enable_shared_from_this<img_t> {
  public:
    img_t() = default;
    img_t(const img_t &) = delete;
    img_t &operator=(const img_t &) = delete;
    virtual ~img_t() = default;

    std::uint8_t *data = nullptr;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t pixel_pitch = 0;
    std::int32_t row_pitch = 0;
    std::optional<std::chrono::steady_clock::time_point> frame_timestamp;
    capture_times_t capture_times;
  };

  // The consumer takes a filled image (frame_captured true) or the image
  // held when no new frame came (false); answering false ends the loop.
  using push_captured_image_cb = std::function<bool(std::shared_ptr<img_t> &&img, bool frame_captured)>;
  // The consumer stores an image nobody else uses, or answers false when shutting down.
  using pull_free_image_cb = std::function<bool(std::shared_ptr<img_t> &img_out)>;

  // A handle on one screen output seen through one capture back-end.
  class display_t {
  public:
    display_t();
    display_t(const display_t &) = delete;
    display_t &operator=(const display_t &) = delete;

    virtual capture_status capture_loop(const push_captured_image_cb &push_captured_image,
                                        const pull_free_image_cb &pull_free_image,
                                        std::atomic<bool> *cursor) = 0;

    virtual std::shared_ptr<img_t> allocate_image() = 0;

    // Readies an image for an encoder's first frame: 0, negative on failure.
    virtual int dummy_img(img_t *img) = 0;

    virtual std::unique_ptr<avcodec_encode_device_t> create_avcodec_device(pixel_format format);
    virtual std::unique_ptr<nvenc_encode_device_t> create_nvenc_device(pixel_format format);

    virtual bool hdr_active();

    // Clears the record and answers false unless the back-end reads HDR metadata.
    virtual bool read_hdr_metadata(hdr_metadata &metadata);

    virtual bool supports_codec(std::string_view codec_name, const platf::video_request_t &config);

    virtual ~display_t();

    std::int32_t offset_x = 0;
    std::int32_t offset_y = 0;
    std::int32_t env_width = 0;
    std::int32_t env_height = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;

    std::chrono::steady_clock::time_point sleep_target;
    logging::min_max_avg_periodic_logger<double> sleep_overshoot_logger;
  };


  // Capture back-ends found by the last probe (bit set) and the desktop session seen then.
  enum capture_backend_bit : std::uint32_t {
    backend_nvfbc = 1,
    backend_wlr = 2,
    backend_kms = 4,
    backend_x11 = 8,
  };
  enum class window_system_t : std::int32_t {
    none = 0,
    x11 = 1,
    wayland = 2,
  };
  extern std::atomic<std::uint32_t> capture_backend_set;
  extern std::atomic<window_system_t> window_system;

  // Sets the driver environment and probes the capture back-ends; empty when none works.
  [[nodiscard]] std::unique_ptr<deinit_t> platform_startup();

  // 0: a back-end works, 1: none works, 2: paused while the GPU belongs to a VM.
  int probe_capture_backends();

  // Output names of the back-end that select_display_backend would use for this memory kind.
  std::vector<std::string> list_display_outputs(memory_kind kind);

  std::shared_ptr<display_t> select_display_backend(memory_kind kind, const std::string &output_name,
                                                    const platf::video_request_t &config);

  bool encoder_reprobe_required();

}  // namespace platf
