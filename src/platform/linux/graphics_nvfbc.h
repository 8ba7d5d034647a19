#pragma once
// The X11 desktop of an NVIDIA GPU grabbed by the driver's frame-buffer
// capture straight into CUDA memory, so a frame reaches NVENC without leaving
// the GPU. The library is opened while the host runs.

#include "graphics_cuda.h"
#include "graphics_nvfbc_api.h"

#include "platform/common.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cuda::nvfbc {

  // 0 once NvFBCCreateInstance succeeded (kept for the process); -1 otherwise,
  // and a later call starts again.
  int load_library();

  // Every operation runs while the handle's context is bound to the calling thread.
  class handle_t {
  public:
    handle_t() = default;
    handle_t(handle_t &&other) noexcept;
    handle_t &operator=(handle_t &&other) noexcept;
    ~handle_t();

    static std::optional<handle_t> make();
    std::optional<api::NVFBC_GET_STATUS_PARAMS> status();
    int start_capture(api::NVFBC_CREATE_CAPTURE_SESSION_PARAMS &params);
    int stop_capture();
    void reset();

    static constexpr std::uint32_t handle_made = 1;
    static constexpr std::uint32_t session_made = 2;
    std::uint32_t state = 0;
    api::NVFBC_SESSION_HANDLE handle = 0;
  };

  // Binds the handle's context to this thread for its lifetime.
  class context_binding {
  public:
    explicit context_binding(api::NVFBC_SESSION_HANDLE handle);
    ~context_binding();
    context_binding(const context_binding &) = delete;
    context_binding &operator=(const context_binding &) = delete;

  private:
    api::NVFBC_SESSION_HANDLE handle_;
  };

  class display_t: public platf::display_t {
  public:
    ~display_t() override;

    int init(const std::string &output_name, const platf::video_request_t &config);

    platf::capture_status capture_loop(const platf::push_captured_image_cb &push_captured_image,
                                       const platf::pull_free_image_cb &pull_free_image,
                                       std::atomic<bool> *cursor) override;
    std::shared_ptr<platf::img_t> allocate_image() override;
    int dummy_img(platf::img_t *img) override;
    std::unique_ptr<platf::avcodec_encode_device_t> create_avcodec_device(platf::pixel_format format) override;

    std::chrono::nanoseconds delay {};
    bool cursor_visible = false;
    handle_t handle;
    api::NVFBC_CREATE_CAPTURE_SESSION_PARAMS capture_params {};

  private:
    platf::capture_status restart_session(bool with_cursor);
    platf::capture_status probe_direct_capture();
    platf::capture_status grab_into(const platf::pull_free_image_cb &pull_free_image, std::shared_ptr<platf::img_t> &img);
  };

  namespace detail {
    // The library's functions, filled by load_library.
    const api::NVFBC_API_FUNCTION_LIST &function_list();
    const char *last_error_text(api::NVFBC_SESSION_HANDLE handle);
  }  // namespace detail

  // "0", "1", ... one per output; empty when the driver, the library or the
  // status is unavailable.
  std::vector<std::string> list_outputs();

  // Only for CUDA frames; an empty name is the whole desktop.
  std::shared_ptr<platf::display_t> create_display(platf::memory_kind kind, const std::string &output_name,
                                                   const platf::video_request_t &config);

}  // namespace cuda::nvfbc
