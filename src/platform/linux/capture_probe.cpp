/*
 * Finds out which capture back-ends list an output, records them as bits in a shared set, and
 * later picks a back-end from that set for each display. The probe must have run before outputs
 * are listed or a display is made, as both read only the recorded bits. Listing and selection test
 * the bits in the same order, NvFBC, wlroots, KMS, X11, and must stay in step so that a checked
 * name belongs to the back-end that opens it.
 */
#include "capture_cause.h"
#include "graphics_entry_points.h"
#include "graphics_gbm.h"
#include "graphics_nvfbc.h"
#include "kms_display.h"
#include "kms_outputs.h"
#include "neighbours.h"
#include "wayland_display.h"
#include "x11_display.h"

#include "foundation/config.h"
#include "foundation/logging.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace platf {

  std::atomic<std::uint32_t> capture_backend_set {0};
  std::atomic<window_system_t> window_system {window_system_t::none};

  namespace {
    bool has_backend(std::uint32_t bit) {
      return (capture_backend_set.load() & bit) != 0;
    }

    bool env_set(const char *name) {
      return std::getenv(name) != nullptr;
    }

    // A back-end counts as working when it lists at least one output; an empty list leaves its bit
    // unset.
    void probe(std::uint32_t bit, const std::vector<std::string> &outputs) {
      if (!outputs.empty()) {
        capture_backend_set |= bit;
      }
    }

    // KMS is tried only when NvFBC and, under Wayland, wlr found nothing, while X11 is probed in
    // addition to the others. In an X11 session where NvFBC and X11 both list outputs the set is 1
    // | 8 = 9: CUDA requests then use NvFBC and other memory kinds use X11.
    void probe_automatically() {
      probe(backend_nvfbc, cuda::nvfbc::list_outputs());
      if (!has_backend(backend_nvfbc)) {
        if (window_system == window_system_t::wayland) {
          probe(backend_wlr, wl::list_output_names());
          if (!has_backend(backend_wlr)) {
            probe(backend_kms, kms::list_outputs(memory_kind::unknown));
          }
        }
        else {
          probe(backend_kms, kms::list_outputs(memory_kind::unknown));
        }
      }
      if (window_system == window_system_t::x11) {
        probe(backend_x11, x11_list_outputs());
      }
    }

    // A configured name restricts the probe to that back-end, with no fallback to another. A name
    // that matches no branch, or one whose session type is not running, leaves the set empty and
    // the probe fails.
    void probe_configured(const std::string &capture) {
      if (capture.empty()) {
        probe_automatically();
      }
      else if (capture == "nvfbc") {
        probe(backend_nvfbc, cuda::nvfbc::list_outputs());
      }
      else if (capture == "wlr") {
        if (window_system == window_system_t::wayland) {
          probe(backend_wlr, wl::list_output_names());
        }
      }
      else if (capture == "kms") {
        probe(backend_kms, kms::list_outputs(memory_kind::unknown));
      }
      else if (capture == "x11") {
        if (window_system == window_system_t::x11) {
          probe(backend_x11, x11_list_outputs());
        }
      }
    }
  }  // namespace

  int probe_capture_backends() {
    if (config::vm.vm_enabled && !env_set("VELTRANE_VM_GUEST")) {
      try {
        if (!platf::capture_gpu_available()) {
          BOOST_LOG(info_log) << "Local capture discovery paused while the GPU is reserved for VM use or recovery";
          // Leaving before the reset below keeps the back-end set and window system of the
          // previous probe.
          return 2;
        }
      }
      catch (const std::filesystem::filesystem_error &e) {
        BOOST_LOG(warning_log) << "Cannot establish GPU ownership for capture discovery: " << e.what();
        // When ownership cannot be established the probe counts as failed, not paused, so
        // platform_startup returns null.
        return 1;
      }
    }

    gbm::load_entry_points();

    capture_backend_set = 0;
    window_system = window_system_t::none;
    // Wayland wins when both variables are set, so an X server running inside a Wayland session
    // does not enable X11 capture. A variable that is set but empty still counts.
    if (env_set("WAYLAND_DISPLAY")) {
      window_system = window_system_t::wayland;
    }
    else if (env_set("DISPLAY")) {
      window_system = window_system_t::x11;
    }

    clear_capture_causes();
    probe_configured(config::video.capture);

    if (capture_backend_set == 0) {
      BOOST_LOG(error_log) << "Unable to initialize capture method";
      // KMS is probed without regard to the window system, so with "kms" configured a missing
      // session is not reported as a cause.
      log_capture_cause(window_system != window_system_t::none || config::video.capture == "kms");
      return 1;
    }
    // A missing EGL library only warns; the probe still succeeds.
    if (!egl::load_library()) {
      BOOST_LOG(warning_log) << "Couldn't load EGL library";
    }
    return 0;
  }

  std::unique_ptr<deinit_t> platform_startup() {
    ::setenv("AMD_DEBUG", "lowlatencyenc", 1);
    ::setenv("RADV_PERFTEST", "video_encode", 1);
    // Only 1 stops startup. A paused probe (2) still yields a guard object, with no back-end
    // recorded until a later probe finds one.
    if (probe_capture_backends() == 1) {
      return nullptr;
    }
    return std::make_unique<deinit_t>();
  }

  std::vector<std::string> list_display_outputs(memory_kind kind) {
    if (kind == memory_kind::cuda && has_backend(backend_nvfbc)) {
      return cuda::nvfbc::list_outputs();
    }
    if (has_backend(backend_wlr)) {
      return wl::list_output_names();
    }
    if (has_backend(backend_kms)) {
      return kms::list_outputs(kind);
    }
    if (has_backend(backend_x11)) {
      return x11_list_outputs();
    }
    return {};
  }

  std::shared_ptr<display_t> select_display_backend(memory_kind kind, const std::string &output_name,
                                                    const platf::video_request_t &config) {
    // An empty name skips this check and is passed on to the back-end. A given name is looked up
    // in a fresh listing, so an output that has since vanished is refused here.
    if (!output_name.empty()) {
      auto outputs = list_display_outputs(kind);
      if (std::find(outputs.begin(), outputs.end(), output_name) == outputs.end()) {
        BOOST_LOG(error_log) << "Selected capture output is unavailable: " << logging::wrap_in_brackets(output_name);
        return nullptr;
      }
    }

    // NvFBC serves CUDA requests only; for other memory kinds its bit is ignored and the next
    // recorded back-end is used.
    if (kind == memory_kind::cuda && has_backend(backend_nvfbc)) {
      BOOST_LOG(info_log) << "Screencasting with NvFBC";
      return cuda::nvfbc::create_display(memory_kind::cuda, output_name, config);
    }
    if (has_backend(backend_wlr)) {
      BOOST_LOG(info_log) << "Screencasting with Wayland's protocol";
      return wl::create_display(kind, output_name, config);
    }
    if (has_backend(backend_kms)) {
      BOOST_LOG(info_log) << "Screencasting with KMS";
      return kms::make_display(kind, output_name, config);
    }
    if (has_backend(backend_x11)) {
      BOOST_LOG(info_log) << "Screencasting with X11";
      return x11_make_display(kind, output_name, config);
    }
    return nullptr;
  }

  bool encoder_reprobe_required() {
    return true;
  }

}  // namespace platf
