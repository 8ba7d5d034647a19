/*
 * Connects to a Wayland compositor as a client, binds the globals that capture needs and reads the
 * outputs' names, positions and modes. A discovery takes two roundtrips: the first runs
 * globals_t::on_global for the announced globals, the second, after output_t::listen, fills the
 * output records. The callbacks are static and find their object through the data pointer, so an
 * object must stay where it is while its proxies live. Proxies have to be destroyed while the
 * connection is still open, which callers get by declaring the connection first or by calling
 * release_proxies.
 */
#include "wayland_connection.h"

#include "capture_cause.h"

#include "foundation/logging.h"

#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace wl {

  std::atomic<std::int32_t> desktop_width {0};
  std::atomic<std::int32_t> desktop_height {0};

  connection_t::~connection_t() {
    disconnect();
  }

  void connection_t::disconnect() {
    if (display_) {
      wl_display_disconnect(display_);
      display_ = nullptr;
    }
  }

  int connection_t::connect(const char *display_name) {
    if (!display_name) {
      display_name = std::getenv("WAYLAND_DISPLAY");
      if (!display_name) {
        BOOST_LOG(error_log) << "[wayland] Environment variable WAYLAND_DISPLAY has not been defined";
        return -1;
      }
    }
    // The old connection is closed once a name is known: a missing WAYLAND_DISPLAY leaves it open,
    // while a failed attempt below leaves the object unconnected.
    disconnect();
    display_ = wl_display_connect(display_name);
    if (!display_) {
      BOOST_LOG(error_log) << "[wayland] Couldn't connect to Wayland display: " << display_name;
      return -1;
    }
    BOOST_LOG(info_log) << "[wayland] Found display [" << display_name << ']';
    return 0;
  }

  // Blocks until the compositor has handled the requests sent so far, running the callbacks of
  // events that arrive meanwhile. Callers read the globals and output records right after it.
  void connection_t::roundtrip() {
    wl_display_roundtrip(display_);
  }

  bool connection_t::dispatch(std::chrono::milliseconds limit) {
    // Events already queued are dispatched at once; otherwise wait for the
    // socket, so the caller's deadline bounds the wait.
    if (wl_display_prepare_read(display_) == 0) {
      // Requests wait in a client-side buffer. Unless they are sent before the poll, the
      // compositor does not see the request whose answer is awaited.
      wl_display_flush(display_);
      pollfd ready {wl_display_get_fd(display_), POLLIN, 0};
      // A negative timeout would make poll wait without end, so a limit of -5 ms becomes 0, which
      // just looks at the socket. The upper bound, about 12 days, keeps the value within an int.
      auto timeout = static_cast<int>(std::clamp<std::int64_t>(limit.count(), 0, 1 << 30));
      // A hung-up socket reads as the end of the stream, which marks the
      // connection broken.
      if (::poll(&ready, 1, timeout) == 1 && (ready.revents & (POLLIN | POLLHUP | POLLERR))) {
        wl_display_read_events(display_);
      }
      else {
        // A successful wl_display_prepare_read has to be followed by a read or a cancel, or other
        // readers of the display would block. An interrupted poll also ends here and counts as no
        // events.
        wl_display_cancel_read(display_);
        return false;
      }
    }
    wl_display_dispatch_pending(display_);
    return true;
  }

  wl_registry *connection_t::get_registry() {
    return wl_display_get_registry(display_);
  }

  namespace {
    // libwayland aborts when an event arrives for a null slot, so events of no interest get empty
    // functions.
    const wl_output_listener output_listener {
      .geometry = [](void *, ::wl_output *, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                     const char *, const char *, std::int32_t) {},
      .mode = &output_t::on_mode,
      .done = [](void *, ::wl_output *) {},
      .scale = [](void *, ::wl_output *, std::int32_t) {},
      // Events of later versions; the output is bound at version 2.
      .name = nullptr,
      .description = nullptr,
    };

    const zxdg_output_v1_listener xdg_output_listener {
      .logical_position = &output_t::on_logical_position,
      .logical_size = &output_t::on_logical_size,
      .done = [](void *, zxdg_output_v1 *) {},
      .name = &output_t::on_name,
      .description = &output_t::on_description,
    };

    const wl_registry_listener registry_listener {
      .global = &globals_t::on_global,
      .global_remove = &globals_t::on_global_remove,
    };

    // The name and description events start at version 4, so raising this number that far means
    // filling their null slots above.
    constexpr std::uint32_t output_version = 2;

    template <class Proxy>
    Proxy *bind(wl_registry *registry, std::uint32_t name, const wl_interface &interface, std::uint32_t version) {
      // Never above the version of the protocol description carried here.
      auto bound = std::min(version, static_cast<std::uint32_t>(interface.version));
      return static_cast<Proxy *>(wl_registry_bind(registry, name, &interface, bound));
    }

    // Takes the pointer by reference to null it, so releasing again, as the destructors do after
    // an explicit release_proxies, has no effect.
    template <class Proxy>
    void destroy_proxy(Proxy *&proxy, void (*destroy)(Proxy *)) {
      if (proxy) {
        destroy(proxy);
        proxy = nullptr;
      }
    }

    void destroy_registry(wl_registry *registry) {
      wl_registry_destroy(registry);
    }
    void destroy_output(::wl_output *output) {
      wl_output_destroy(output);
    }
  }  // namespace

  output_t::~output_t() {
    release_proxies();
  }

  void output_t::release_proxies() {
    destroy_proxy(xdg_output_, &zxdg_output_v1_destroy);
    destroy_proxy(wl_output, &destroy_output);
  }

  // Needs a bound manager and runs once per record, since a proxy accepts a single listener. The
  // record's address is handed to libwayland here.
  void output_t::listen(zxdg_output_manager_v1 *output_manager) {
    xdg_output_ = zxdg_output_manager_v1_get_xdg_output(output_manager, wl_output);
    zxdg_output_v1_add_listener(xdg_output_, &xdg_output_listener, this);
    wl_output_add_listener(wl_output, &output_listener, this);
  }

  void output_t::on_mode(void *data, ::wl_output *, std::uint32_t, std::int32_t width, std::int32_t height,
                         std::int32_t) {
    // Every mode counts, current or not: the last one wins.
    auto self = static_cast<output_t *>(data);
    self->viewport.width = width;
    self->viewport.height = height;
    BOOST_LOG(info_log) << "[wayland] Resolution: " << width << 'x' << height;
  }

  void output_t::on_logical_position(void *data, zxdg_output_v1 *, std::int32_t x, std::int32_t y) {
    auto self = static_cast<output_t *>(data);
    self->viewport.offset_x = x;
    self->viewport.offset_y = y;
    BOOST_LOG(info_log) << "[wayland] Offset: " << x << 'x' << y;
  }

  void output_t::on_logical_size(void *, zxdg_output_v1 *, std::int32_t width, std::int32_t height) {
    // Scaled outputs have a logical size other than their mode; capture
    // works in the mode's pixels.
    BOOST_LOG(info_log) << "[wayland] Logical size: " << width << 'x' << height;
  }

  // The text belongs to the event and is gone once the callback returns; the assignment copies it.
  void output_t::on_name(void *data, zxdg_output_v1 *, const char *name) {
    static_cast<output_t *>(data)->name = name;
    BOOST_LOG(info_log) << "[wayland] Name: " << name;
  }

  void output_t::on_description(void *data, zxdg_output_v1 *, const char *description) {
    static_cast<output_t *>(data)->description = description;
    BOOST_LOG(info_log) << "[wayland] Found monitor: " << description;
  }

  globals_t::~globals_t() {
    release_proxies();
  }

  // Releases the outputs first and the registry last. The bits in present stay set, so after this
  // has() still tells what was announced, not that a proxy is there.
  void globals_t::release_proxies() {
    for (auto &output : outputs) {
      output->release_proxies();
    }
    destroy_proxy(screencopy_manager, &zwlr_screencopy_manager_v1_destroy);
    destroy_proxy(linux_dmabuf, &zwp_linux_dmabuf_v1_destroy);
    destroy_proxy(output_manager, &zxdg_output_manager_v1_destroy);
    destroy_proxy(registry_, &destroy_registry);
  }

  void globals_t::listen(wl_registry *registry) {
    registry_ = registry;
    wl_registry_add_listener(registry, &registry_listener, this);
  }

  // Runs for each announced global and picks by interface name; the number called name is the
  // handle wl_registry_bind needs. Interfaces not matched below are just logged.
  void globals_t::on_global(void *data, wl_registry *registry, std::uint32_t name, const char *interface,
                            std::uint32_t version) {
    auto self = static_cast<globals_t *>(data);
    BOOST_LOG(debug_log) << "[wayland] Available interface: " << interface << '(' << name << ") version " << version;

    auto found = [&] {
      BOOST_LOG(info_log) << "[wayland] Found interface: " << interface << '(' << name << ") version " << version;
    };
    if (!std::strcmp(interface, wl_output_interface.name)) {
      found();
      // Binding above the advertised version would end the connection.
      auto output = static_cast<::wl_output *>(
        wl_registry_bind(registry, name, &wl_output_interface, std::min(version, output_version)));
      // Records keep the order of announcement, which is the position list_output_names falls back
      // on and choose_output looks up. Each sits behind a unique_ptr, so growing the vector does
      // not move the address the listeners hold.
      self->outputs.push_back(std::make_unique<output_t>(output));
    }
    else if (!std::strcmp(interface, zxdg_output_manager_v1_interface.name)) {
      found();
      // A second global of the same interface replaces the first.
      destroy_proxy(self->output_manager, &zxdg_output_manager_v1_destroy);
      self->output_manager = bind<zxdg_output_manager_v1>(registry, name, zxdg_output_manager_v1_interface, version);
      self->present |= has_output_manager;
    }
    else if (!std::strcmp(interface, zwlr_screencopy_manager_v1_interface.name)) {
      found();
      destroy_proxy(self->screencopy_manager, &zwlr_screencopy_manager_v1_destroy);
      self->screencopy_manager =
        bind<zwlr_screencopy_manager_v1>(registry, name, zwlr_screencopy_manager_v1_interface, version);
      self->present |= has_screencopy_manager;
    }
    else if (!std::strcmp(interface, zwp_linux_dmabuf_v1_interface.name)) {
      found();
      destroy_proxy(self->linux_dmabuf, &zwp_linux_dmabuf_v1_destroy);
      self->linux_dmabuf = bind<zwp_linux_dmabuf_v1>(registry, name, zwp_linux_dmabuf_v1_interface, version);
      self->present |= has_linux_dmabuf;
    }
  }

  // Removing the record would shift the positions of later outputs and destroy a proxy that a
  // wlr_t may still point to.
  void globals_t::on_global_remove(void *, wl_registry *, std::uint32_t name) {
    // A vanished output shows in its frames; the record stays.
    BOOST_LOG(info_log) << "[wayland] Delete: " << name;
  }

  std::vector<std::string> list_output_names() {
    connection_t connection;
    const char *socket = std::getenv("WAYLAND_DISPLAY");
    auto no_compositor = "no wlroots compositor on WAYLAND_DISPLAY \"" + std::string {socket ? socket : ""} + "\"";
    if (connection.connect()) {
      platf::note_capture_cause(no_compositor);
      return {};
    }
    globals_t globals;
    globals.listen(connection.get_registry());
    connection.roundtrip();

    if (!globals.has(has_output_manager)) {
      BOOST_LOG(warning_log) << "[wlgrab] Missing Wayland wire for xdg_output";
      platf::note_capture_cause(no_compositor);
      return {};
    }
    if (!globals.has(has_screencopy_manager)) {
      BOOST_LOG(warning_log) << "[wlgrab] Missing Wayland wire for wlr-export-dmabuf";
      platf::note_capture_cause(no_compositor);
      return {};
    }

    // Reset once both globals are present: a listing that fails earlier keeps the last measured
    // size.
    desktop_width = 0;
    desktop_height = 0;
    for (auto &output : globals.outputs) {
      output->listen(globals.output_manager);
    }
    connection.roundtrip();

    BOOST_LOG(info_log) << "[wlgrab] -------- Start of Wayland monitor list --------";
    std::vector<std::string> names;
    std::int32_t width = 0;
    std::int32_t height = 0;
    for (std::size_t i = 0; i < globals.outputs.size(); ++i) {
      const auto &output = *globals.outputs[i];
      // The desktop reaches to the furthest right and bottom edge. With 1920x1080 at 0,0 and
      // 2560x1440 at 1920,0 the width becomes max(1920, 1920 + 2560) = 4480 and the height 1440.
      width = std::max(width, output.viewport.offset_x + output.viewport.width);
      height = std::max(height, output.viewport.offset_y + output.viewport.height);
      BOOST_LOG(info_log) << "[wlgrab] Monitor " << i << " is " << output.name << ": " << output.description;
      names.push_back(output.name.empty() ? std::to_string(i) : output.name);
    }
    desktop_width = width;
    desktop_height = height;
    BOOST_LOG(info_log) << "[wlgrab] --------- End of Wayland monitor list ---------";
    return names;
  }

  std::vector<std::unique_ptr<output_t>> query_outputs(const char *display_name) {
    connection_t connection;
    if (connection.connect(display_name)) {
      return {};
    }
    globals_t globals;
    globals.listen(connection.get_registry());
    connection.roundtrip();
    if (!globals.has(has_output_manager)) {
      BOOST_LOG(error_log) << "[wayland] Missing Wayland wire XDG_OUTPUT";
      return {};
    }
    for (auto &output : globals.outputs) {
      output->listen(globals.output_manager);
    }
    connection.roundtrip();
    // The records outlive this connection, so their proxies go now; the output_t destructors later
    // find null pointers.
    globals.release_proxies();
    // A member of a local is not moved implicitly, and a vector of unique_ptr cannot be copied.
    return std::move(globals.outputs);
  }

  // Concurrent first callers wait in call_once until the probe is done. The probe's connection
  // closes at once and its answer stays, so a compositor started later does not change the result.
  bool connection_unavailable() {
    static std::once_flag probed;
    static bool unavailable = true;
    std::call_once(probed, [] {
      connection_t connection;
      unavailable = connection.connect() != 0;
    });
    return unavailable;
  }

}  // namespace wl
