/*
 * Captures one output of a Wayland compositor frame by frame, either passing dma-bufs to a GPU
 * encoder or reading the pixels back into system memory. create_display picks the class for the
 * memory kind and runs init, which connects, binds the globals and chooses the output. For a
 * frame, snapshot calls wait_for_frame, which starts a request in the grabber and dispatches the
 * shared connection until the grabber's callbacks settle its status. A lost connection, a failed
 * frame or a changed size is reported as reinit_required, since the sizes and proxies taken in
 * init are not refreshed.
 */
#include "wayland_display.h"

#include "graphics_cuda.h"
#include "graphics_import.h"
#include "graphics_va.h"
#include "output_number.h"
#include "paced_capture_loop.h"

#include "foundation/logging.h"
#include "platform/encode_device.h"
#include "platform/video_request.h"

namespace wl {

  using platf::capture_status;
  using platf::memory_kind;

  namespace {
    // The output the name asks for: by its name, else by position, else the first.
    output_t *choose_output(globals_t &globals, const std::string &output_name) {
      // An output that sent no name has an empty one too, so an empty request would match it here
      // instead of going on to the position.
      if (!output_name.empty()) {
        for (auto &output : globals.outputs) {
          if (output->name == output_name) {
            return output.get();
          }
        }
      }
      // With two outputs an index of 1 picks the second, while 2 or a negative index falls through
      // to the first.
      auto index = platf::read_output_number(output_name);
      if (index >= 0 && index < static_cast<std::int64_t>(globals.outputs.size())) {
        return globals.outputs[static_cast<std::size_t>(index)].get();
      }
      // Needs at least one output; init returns before the call when there is none.
      return globals.outputs.front().get();
    }
  }  // namespace

  int wlr_t::init(platf::memory_kind kind, const std::string &output_name, const platf::video_request_t &config) {
    // Checked before the interval is worked out, as a rate of zero or less has none.
    if (config.framerate <= 0) {
      BOOST_LOG(error_log) << "[wlgrab] Invalid frame rate [" << config.framerate << ']';
      return -1;
    }
    frame_interval = platf::frame_interval_for(config.framerate);
    BOOST_LOG(info_log) << "[wlgrab] Requested frame rate [" << config.framerate << "fps]";
    memory_kind = kind;

    if (connection.connect()) {
      return -1;
    }
    globals.listen(connection.get_registry());
    connection.roundtrip();

    if (!globals.has(has_output_manager)) {
      BOOST_LOG(error_log) << "[wlgrab] Missing Wayland wire for xdg_output";
      return -1;
    }
    if (!globals.has(has_screencopy_manager)) {
      BOOST_LOG(error_log) << "[wlgrab] Missing Wayland wire for wlr-export-dmabuf";
      return -1;
    }

    // Listening to the whole set, not just one, is needed because the choice below compares names
    // that arrive with the next roundtrip.
    for (auto &each : globals.outputs) {
      each->listen(globals.output_manager);
    }
    connection.roundtrip();
    if (globals.outputs.empty()) {
      return -1;
    }

    auto &chosen = *choose_output(globals, output_name);
    // Borrowed: the record in globals still owns this proxy. Unlike query_outputs, init keeps the
    // proxies, because each frame request names the output.
    output = chosen.wl_output;
    offset_x = chosen.viewport.offset_x;
    offset_y = chosen.viewport.offset_y;
    width = chosen.viewport.width;
    height = chosen.viewport.height;
    // Taken from the last list_output_names in this process, not measured here; both are 0 if no
    // listing has completed.
    env_width = desktop_width;
    env_height = desktop_height;

    BOOST_LOG(info_log) << "[wlgrab] Selected monitor [" << chosen.description << "] for streaming";
    BOOST_LOG(debug_log) << "[wlgrab] Offset: " << offset_x << 'x' << offset_y;
    BOOST_LOG(debug_log) << "[wlgrab] Resolution: " << width << 'x' << height;
    BOOST_LOG(debug_log) << "[wlgrab] Desktop Resolution: " << env_width << 'x' << env_height;
    return 0;
  }

  int wlr_t::dummy_img(platf::img_t *) {
    return 0;
  }

  // The loop does not get pull_free_image itself; snapshot calls it after a frame has arrived, so
  // a timeout takes no image from the caller.
  capture_status wlr_t::capture_loop(const platf::push_captured_image_cb &push_captured_image,
                                     const platf::pull_free_image_cb &pull_free_image, std::atomic<bool> *cursor) {
    return platf::run_paced_capture_loop(*this, frame_interval, push_captured_image, cursor,
                                         [&](std::shared_ptr<platf::img_t> &img, bool draw_cursor) {
                                           return snapshot(pull_free_image, img, draw_cursor);
                                         });
  }

  capture_status wlr_t::wait_for_frame(bool cursor) {
    using clock = std::chrono::steady_clock;
    // One fixed deadline for the whole frame: the buffer offer, the buffer's creation and the
    // finished copy may need several dispatches, which share this second.
    auto deadline = clock::now() + std::chrono::seconds(1);
    grabber.request_frame(globals.screencopy_manager, globals.linux_dmabuf, output, cursor);
    do {
      auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
      // The cast drops fractions, so 0.4 ms past the deadline still gives 0 and one look at the
      // socket. At 3 ms past it gives -3, dispatch is skipped and the wait ends as timed_out.
      bool dispatched = remaining > std::chrono::milliseconds(-1) && connection.dispatch(remaining);
      // Without its compositor the display would wait out every frame; a
      // new display connects afresh.
      if (connection.broken()) {
        BOOST_LOG(error_log) << "[wayland] Lost the connection to the compositor";
        return capture_status::reinit_required;
      }
      // The request stays pending in the grabber; the next request_frame clears it away.
      if (!dispatched) {
        return capture_status::timed_out;
      }
    } while (grabber.status == frame_status::waiting);

    if (grabber.status == frame_status::reinit) {
      return capture_status::reinit_required;
    }
    // Images and encode devices are sized from the mode read in init. If that was 1920x1080 and
    // the output now delivers 2560x1440, a new display has to be made.
    if (grabber.current().width != width || grabber.current().height != height) {
      return capture_status::reinit_required;
    }
    return capture_status::captured;
  }

  capture_status wlr_vram_t::snapshot(const platf::pull_free_image_cb &pull_free_image,
                                      std::shared_ptr<platf::img_t> &img_out, bool cursor) {
    if (auto status = wait_for_frame(cursor); status != capture_status::captured) {
      return status;
    }
    // On this path the descriptors stay in the grabber's slot, which closes them at the next
    // finished frame or on destruction.
    if (!pull_free_image(img_out)) {
      return capture_status::interrupted;
    }
    auto img = std::dynamic_pointer_cast<egl::img_descriptor_t>(img_out);
    if (!img) {
      BOOST_LOG(error_log) << "[wlgrab] Frame image of another display";
      return capture_status::failed;
    }
    // Has to come before the new surface is assigned, which overwrites the descriptors of the
    // image's previous frame.
    img->reset();
    img->sequence = ++sequence;
    img->surface = grabber.current();
    // The image owns the dma-buf from here and closes it when reused or destroyed.
    for (auto &fd : grabber.current().fds) {
      fd = -1;
    }
    return capture_status::captured;
  }

  std::shared_ptr<platf::img_t> wlr_vram_t::allocate_image() {
    auto img = std::make_shared<egl::img_descriptor_t>();
    img->width = width;
    img->height = height;
    return img;
  }

  // The kind stored by init decides, not the pixel format. create_display builds this class for
  // vaapi and cuda, so the default branch serves other callers of init.
  std::unique_ptr<platf::avcodec_encode_device_t> wlr_vram_t::create_avcodec_device(platf::pixel_format) {
    switch (memory_kind) {
      case memory_kind::vaapi:
        return va::make_device_on_render_node(width, height, 0, 0, true);
      case memory_kind::cuda:
        return cuda::create_gl_interop_device(width, height, 0, 0);
      default:
        return std::make_unique<platf::avcodec_encode_device_t>();
    }
  }

  // This body runs before the members of wlr_t are destroyed, so the EGL objects also go before
  // the Wayland connection they were opened on.
  wlr_ram_t::~wlr_ram_t() {
    // The context goes before the display it lives on.
    gl_context.reset();
    egl_display.reset();
  }

  capture_status wlr_ram_t::snapshot(const platf::pull_free_image_cb &pull_free_image,
                                     std::shared_ptr<platf::img_t> &img_out, bool cursor) {
    if (auto status = wait_for_frame(cursor); status != capture_status::captured) {
      return status;
    }
    // Importing before an image is pulled means a failed import costs the caller none. The grabber
    // keeps the descriptors here and closes them when the next frame is ready.
    auto imported = egl::import_rgb_surface(egl_display.get(), grabber.current());
    if (!imported) {
      return capture_status::reinit_required;
    }
    if (!pull_free_image(img_out)) {
      return capture_status::interrupted;
    }

    auto &gl_ = gl::entry_points;
    gl_.glBindTexture(GL_TEXTURE_2D, imported->texture());
    GLint texture_width = 0;
    GLint texture_height = 0;
    gl_.glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &texture_width);
    gl_.glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &texture_height);
    BOOST_LOG(debug_log) << "[wlgrab] width and height: w " << texture_width << " h " << texture_height;
    // The size argument bounds what OpenGL may write: 1080 rows with a pitch of 7680 give 8294400
    // bytes. The region comes from init, and wait_for_frame has already matched it to the frame.
    // The texture size queried above serves the log.
    gl_.glGetTextureSubImage(imported->texture(), 0, 0, 0, 0, width, height, 1, GL_BGRA, GL_UNSIGNED_BYTE,
                             img_out->height * img_out->row_pitch, img_out->data);
    gl_.glBindTexture(GL_TEXTURE_2D, 0);
    return capture_status::captured;
  }

  std::shared_ptr<platf::img_t> wlr_ram_t::allocate_image() {
    return std::make_shared<img_t>(width, height);
  }

  std::unique_ptr<platf::avcodec_encode_device_t> wlr_ram_t::create_avcodec_device(platf::pixel_format) {
    return platf::make_system_memory_device(memory_kind, width, height);
  }

  std::shared_ptr<platf::display_t> create_display(memory_kind kind, const std::string &output_name,
                                                   const platf::video_request_t &config) {
    switch (kind) {
      case memory_kind::vaapi:
      case memory_kind::cuda: {
        auto display = std::make_shared<wlr_vram_t>();
        if (display->init(kind, output_name, config)) {
          return nullptr;
        }
        return display;
      }
      case memory_kind::system:
      case memory_kind::other: {
        auto display = std::make_shared<wlr_ram_t>();
        if (display->init(kind, output_name, config)) {
          return nullptr;
        }
        // Has to follow init, which opens the connection that EGL is given here.
        auto gl = egl::open_gl_display(display->connection.get(), egl::native_platform::wayland);
        if (!gl) {
          return nullptr;
        }
        display->egl_display = std::move(gl->display);
        display->gl_context = std::move(gl->context);
        return display;
      }
      default:
        BOOST_LOG(error_log) << "[wlgrab] Could not initialize display with the given hw device type.";
        return nullptr;
    }
  }

}  // namespace wl
