#pragma once
// The wlroots capture back-end as an ordinary Wayland client: the connection
// named by WAYLAND_DISPLAY, the registry globals capture needs, the outputs
// with their names and places on the desktop, and the discovery operations
// the capture probe and the KMS back-end ask.

#include <wayland-client.h>

#include "linux-dmabuf-unstable-v1-client-protocol.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace wl {

  // One client connection; connecting again replaces the previous one.
  class connection_t {
  public:
    connection_t() = default;
    connection_t(const connection_t &) = delete;
    connection_t &operator=(const connection_t &) = delete;
    ~connection_t();

    // 0, or -1 after one log line. Without a name WAYLAND_DISPLAY is used.
    int connect(const char *display_name = nullptr);
    void roundtrip();
    // Waits at most `limit` for events and dispatches them; false when none
    // could be read in time.
    bool dispatch(std::chrono::milliseconds limit);
    wl_registry *get_registry();
    void disconnect();
    // The compositor went away or broke the protocol: nothing more will come.
    bool broken() const { return display_ && wl_display_get_error(display_) != 0; }

    wl_display *get() const { return display_; }
    explicit operator bool() const { return display_ != nullptr; }

  private:
    wl_display *display_ = nullptr;
  };

  struct viewport_t {
    std::int32_t offset_x = 0;
    std::int32_t offset_y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
  };

  // One output. Its proxies live until the record goes or release_proxies
  // runs, which must happen while the connection is open.
  class output_t {
  public:
    explicit output_t(::wl_output *output): wl_output(output) {}
    output_t(const output_t &) = delete;
    output_t &operator=(const output_t &) = delete;
    ~output_t();

    // Asks the output manager for this output's xdg-output object and
    // attaches both listeners; the events arrive at the next roundtrip.
    void listen(zxdg_output_manager_v1 *output_manager);
    // Leaves only the data, for records that outlive their connection.
    void release_proxies();

    static void on_mode(void *data, ::wl_output *, std::uint32_t flags, std::int32_t width, std::int32_t height,
                        std::int32_t refresh);
    static void on_logical_position(void *data, zxdg_output_v1 *, std::int32_t x, std::int32_t y);
    static void on_logical_size(void *data, zxdg_output_v1 *, std::int32_t width, std::int32_t height);
    static void on_name(void *data, zxdg_output_v1 *, const char *name);
    static void on_description(void *data, zxdg_output_v1 *, const char *description);

    ::wl_output *wl_output;
    std::string name;
    std::string description;
    viewport_t viewport;

  private:
    zxdg_output_v1 *xdg_output_ = nullptr;
  };

  enum global_bit : std::uint32_t {
    has_output_manager = 1,
    has_screencopy_manager = 2,
    has_linux_dmabuf = 4,
  };

  // The globals bound on one connection; destroy it before the connection.
  class globals_t {
  public:
    globals_t() = default;
    globals_t(const globals_t &) = delete;
    globals_t &operator=(const globals_t &) = delete;
    ~globals_t();

    void listen(wl_registry *registry);
    bool has(global_bit bit) const { return (present & bit) != 0; }
    // Destroys every proxy but keeps the output records' data.
    void release_proxies();

    static void on_global(void *data, wl_registry *registry, std::uint32_t name, const char *interface,
                          std::uint32_t version);
    static void on_global_remove(void *data, wl_registry *registry, std::uint32_t name);

    std::vector<std::unique_ptr<output_t>> outputs;
    zwlr_screencopy_manager_v1 *screencopy_manager = nullptr;
    zwp_linux_dmabuf_v1 *linux_dmabuf = nullptr;
    zxdg_output_manager_v1 *output_manager = nullptr;
    std::uint32_t present = 0;

  private:
    wl_registry *registry_ = nullptr;
  };

  // The whole desktop as the last listing measured it; 0 before.
  extern std::atomic<std::int32_t> desktop_width;
  extern std::atomic<std::int32_t> desktop_height;

  // Output names offered for capture (an output without a name by its
  // position); empty when the compositor cannot be captured.
  std::vector<std::string> list_output_names();

  // The output records of the display (or the default one) with their data
  // only: their connection is closed.
  std::vector<std::unique_ptr<output_t>> query_outputs(const char *display_name = nullptr);

  // Whether no Wayland display could be reached, decided once per process.
  bool connection_unavailable();

}  // namespace wl
