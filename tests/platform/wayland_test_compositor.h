#pragma once
// A small Wayland compositor of the test suite on libwayland-server. It
// offers outputs with xdg-output, screencopy and linux-dmabuf, and answers
// every frame request as its plan says: which buffers it offers, when and
// how the frame ends. It paints a known colour into each dma-buf it is
// given. It runs on its own thread, on a socket at an absolute path that
// WAYLAND_DISPLAY names while it lives.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

  struct test_output {
    std::string name;  // empty: no name event
    std::string description;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    // Mode events sent before the last one, flagged as current while the
    // last one is not.
    std::vector<std::pair<std::int32_t, std::int32_t>> earlier_modes;
  };

  struct frame_plan {
    enum class ending {
      ready,
      failed,
      params_failed,
      never,
    };
    bool offer_shm = false;
    bool offer_dmabuf = true;
    // 0: the output's size.
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint32_t flags = 0;
    // Between the copy request and the frame's end.
    std::chrono::milliseconds delay {0};
    ending end = ending::ready;
  };

  struct compositor_settings {
    std::vector<test_output> outputs;
    bool xdg_output = true;
    std::uint32_t screencopy_version = 3;  // 0: no screencopy manager
    bool linux_dmabuf = true;
    // Painted as XRGB8888 words.
    std::uint32_t colour = 0xff3090c0;
  };

  struct compositor_record {
    int captures = 0;
    std::vector<int> overlay_cursor;
    int copies = 0;
    int frames_ended = 0;
    // Destroyed by the client after copy and before the frame ended.
    int frames_cancelled = 0;
    int buffers_created = 0;
    int buffers_destroyed = 0;
    int params_destroyed = 0;
  };

  class test_compositor {
  public:
    explicit test_compositor(compositor_settings settings);
    ~test_compositor();
    test_compositor(const test_compositor &) = delete;
    test_compositor &operator=(const test_compositor &) = delete;

    bool running() const;
    const std::string &socket_path() const;

    // Frame requests take these plans in order, later ones the default plan.
    void plan(std::vector<frame_plan> plans);
    compositor_record record() const;
    // Polls the record until the condition holds; false at the deadline.
    bool wait_for(const std::function<bool(const compositor_record &)> &condition,
                  std::chrono::seconds deadline = std::chrono::seconds(20)) const;

  private:
    struct impl;
    std::unique_ptr<impl> impl_;
    std::optional<std::string> old_wayland_display_;
  };

}  // namespace test_support
