// KMS display set-up: the factory that chooses the kind, the binding to a
// monitor, the images and the encode devices of each kind.
#include "kms_display.h"

#include "graphics_codes.h"
#include "graphics_cuda.h"
#include "graphics_va.h"
#include "kms_outputs.h"
#include "output_number.h"
#include "paced_capture_loop.h"

#include "foundation/config.h"
#include "foundation/logging.h"
#include "platform/encode_device.h"
#include "platform/video_request.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

namespace platf::kms {

  namespace {
    // The pointer leads into the shared card_layouts, so it may be used only while layouts_mutex
    // is held; attach_monitor holds it across bind_plane.
    const card_layout *find_layout(const std::string &card_name) {
      for (const auto &layout : card_layouts) {
        if (layout.card_name == card_name) {
          return &layout;
        }
      }
      return nullptr;
    }

    // Turns a CRTC id into its position in the card's list, which is what possible_crtcs masks
    // refer to. With ids 41, 55, 70, id 55 gives 1. An unreadable list or unknown id gives -1, and
    // the cursor search is then skipped.
    std::int32_t crtc_position(int fd, std::uint32_t crtc_id) {
      auto resources = get_resources(fd);
      if (!resources) {
        return -1;
      }
      for (int i = 0; i < resources->count_crtcs; ++i) {
        if (resources->crtcs[i] == crtc_id) {
          return i;
        }
      }
      return -1;
    }
  }  // namespace

  // Walks the planes of each card that opens and binds the one whose number matches the output.
  // The frame rate is checked first because the frame interval is derived from it.
  int display_t::attach_monitor(const std::string &output_name, const platf::video_request_t &config) {
    if (config.framerate <= 0) {
      BOOST_LOG(error_log) << "Invalid frame rate for KMS capture [" << config.framerate << ']';
      return -1;
    }
    frame_interval = frame_interval_for(config.framerate);
    auto number = static_cast<std::int32_t>(read_output_number(output_name));

    std::lock_guard lock {layouts_mutex};
    // Lives outside the card loop, so numbering runs on across cards: with two eligible planes on
    // the first card, number 2 is the first eligible plane of the second.
    std::int32_t count = 0;
    for (const auto &entry : drm.list_directory(dri_directory)) {
      kms_device card;
      if (!open_capture_card(entry, memory_kind, false, card)) {
        continue;
      }

      plane_walker walker {card};
      for (walker.start(); !walker.done(); walker.advance()) {
        const auto &plane = walker.plane();
        // Planes showing no framebuffer and cursor planes take no number, so they must be skipped
        // before the count is compared.
        if (!plane.fb_id || card.is_cursor_plane(plane.plane_id)) {
          continue;
        }
        if (count != number) {
          ++count;
          continue;
        }
        // An unreadable CRTC lets the next eligible plane take this number.
        if (auto bound = bind_plane(card, entry, plane); bound <= 0) {
          // On 0 the card has already been moved into the display, so the walk has to stop here
          // and not touch it again.
          return bound;
        }
      }
    }
    BOOST_LOG(error_log) << "Couldn't find monitor [" << number << ']';
    return -1;
  }

  // Runs every check that can fail before it writes a member, so a result of -1 or 1 leaves the
  // display unbound and the card with the caller.
  int display_t::bind_plane(kms_device &card, const std::string &card_name, const drmModePlane &plane) {
    auto framebuffer = card.framebuffer(plane);
    if (!framebuffer) {
      BOOST_LOG(error_log) << "Couldn't get drm fb for plane [" << plane.fb_id << "]: " << std::strerror(errno);
      return -1;
    }
    // The kernel reports handles as 0 to a caller without the needed privilege, although the query
    // itself succeeds.
    if (!framebuffer->handles[0]) {
      BOOST_LOG(error_log) << "Couldn't get handle for DRM Framebuffer [" << plane.fb_id << "]: Probably not permitted";
      return -1;
    }
    // Only a check that the buffers can be exported; each frame exports anew.
    for (int i = 0; i < 4 && framebuffer->handles[i]; ++i) {
      owned_fd exported {card.export_handle(framebuffer->handles[i])};
      if (!exported) {
        // A failed export is only logged; the binding carries on.
        BOOST_LOG(error_log) << "Couldn't get primary file descriptor for Framebuffer [" << framebuffer->fb_id
                             << "]: " << std::strerror(errno);
      }
    }

    auto crtc = get_crtc(card.fd, plane.crtc_id);
    if (!crtc) {
      BOOST_LOG(error_log) << "Couldn't get CRTC info: " << std::strerror(errno);
      return 1;
    }
    BOOST_LOG(info_log) << "Found monitor for DRM screencasting";

    const auto *layout = find_layout(card_name);
    if (!layout) {
      BOOST_LOG(error_log) << "Couldn't find [\"" << card_name << "\"]: This shouldn't have happened :/";
      return -1;
    }
    log_plane(plane, *framebuffer, crtc.get());

    // The framebuffer may span several monitors, so its size is kept apart from the monitor's. A
    // monitor of 1920x1080 to the right of one 2560 wide can sit in a 4480-wide framebuffer with
    // crop_x 2560.
    frame_width = static_cast<std::int32_t>(framebuffer->width);
    frame_height = static_cast<std::int32_t>(framebuffer->height);
    crop_x = static_cast<std::int32_t>(crtc->x);
    crop_y = static_cast<std::int32_t>(crtc->y);
    env_width = desktop_width;
    env_height = desktop_height;

    // Without a stored slot for this CRTC, size and position come from the CRTC itself and
    // rotation is not looked at.
    if (auto slot = layout->slots.find(plane.crtc_id); slot == layout->slots.end()) {
      BOOST_LOG(warning_log) << "Couldn't find crtc_id, this shouldn't have happened :\\";
      width = static_cast<std::int32_t>(crtc->width);
      height = static_cast<std::int32_t>(crtc->height);
      offset_x = static_cast<std::int32_t>(crtc->x);
      offset_y = static_cast<std::int32_t>(crtc->y);
    }
    else {
      const auto &viewport = slot->second.viewport;
      width = viewport.width;
      height = viewport.height;
      switch (card.plane_rotation(plane.plane_id)) {
        case DRM_MODE_ROTATE_90:
        case DRM_MODE_ROTATE_180:
          BOOST_LOG(warning_log) << "Panel orientation is unsupported, screen capture may not work correctly.";
          break;
        case DRM_MODE_ROTATE_270:
          BOOST_LOG(debug_log) << "Detected panel orientation at 90, swapping width and height.";
          // The viewport is turned a quarter against the panel, so 1920x1080 becomes 1080x1920.
          std::swap(width, height);
          break;
        default:
          break;
      }
      offset_x = viewport.offset_x;
      offset_y = viewport.offset_y;
    }

    plane_id = plane.plane_id;
    crtc_id = plane.crtc_id;
    crtc_index = crtc_position(card.fd, crtc_id);

    // Starts fresh because only the CRTC and connector ids matter here; the ordinals are not used.
    connector_type_counter counter;
    for (const auto &connector : card.scan_connectors(counter)) {
      if (connector.crtc_id != crtc_id) {
        continue;
      }
      BOOST_LOG(info_log) << "Found connector ID [" << connector.connector_id << ']';
      // The loop does not stop at a match, so when several connectors share the CRTC the last one
      // supplies both the id and the HDR blob.
      connector_id = connector.connector_id;
      // Stays empty when the connector has no such property.
      hdr_blob_id = property_value(card.object_properties(connector.connector_id, DRM_MODE_OBJECT_CONNECTOR),
                                   "HDR_OUTPUT_METADATA");
    }

    // Reads through `card` have to come before this move, which leaves its descriptors at -1. The
    // cursor search reads through `device`, so it has to come after.
    device = std::move(card);
    find_cursor_plane();
    return 0;
  }

  // Takes the first cursor plane that can serve this display's CRTC. Finding none is not an error:
  // the id stays -1 and a warning is logged.
  void display_t::find_cursor_plane() {
    cursor_plane_id = -1;
    // The mask has 32 bits, so a larger index could not be shifted into it, and -1 stands for an
    // unknown position.
    if (crtc_index >= 0 && crtc_index < 32) {
      // Index 2 gives the mask 4; a plane with possible_crtcs 6 matches it but serves index 1 as
      // well, which brings the warning below.
      auto bit = 1u << crtc_index;
      plane_walker walker {device};
      for (walker.start(); !walker.done(); walker.advance()) {
        const auto &plane = walker.plane();
        if (!device.is_cursor_plane(plane.plane_id) || !(plane.possible_crtcs & bit)) {
          continue;
        }
        if (plane.possible_crtcs != bit) {
          BOOST_LOG(warning_log) << "Cursor plane spans multiple CRTCs!";
        }
        BOOST_LOG(info_log) << "Found cursor plane [" << plane.plane_id << ']';
        cursor_plane_id = static_cast<std::int32_t>(plane.plane_id);
        break;
      }
    }
    if (cursor_plane_id < 0) {
      BOOST_LOG(warning_log) << "No KMS cursor plane found. Cursor may not be displayed while streaming!";
    }
  }

  int display_t::dummy_img(img_t *) {
    return 0;
  }

  // Reserves no pixel memory: the descriptor gets only the monitor's size and 4 bytes per pixel.
  // attach_monitor has to run first, since width and height come from it.
  std::shared_ptr<img_t> display_vram_t::allocate_image() {
    auto img = std::make_shared<egl::img_descriptor_t>();
    img->width = width;
    img->height = height;
    img->pixel_pitch = 4;
    return img;
  }

  // The memory kind picks the device; the pixel format serves only the log line.
  std::unique_ptr<avcodec_encode_device_t> display_vram_t::create_avcodec_device(pixel_format format) {
    switch (memory_kind) {
      case memory_kind::vaapi: {
        // The device takes the duplicate over; one it leaves is closed here.
        owned_fd render {::fcntl(device.render_fd, F_DUPFD_CLOEXEC, 0)};
        return va::make_device_on_fd(width, height, std::move(render), crop_x, crop_y, true);
      }
      case memory_kind::cuda:
        return cuda::create_gl_interop_device(width, height, crop_x, crop_y);
      default:
        BOOST_LOG(error_log) << "Unsupported pixel format for egl::display_vram_t: " << pixel_format_name(format);
        return nullptr;
    }
  }

  // Members go in reverse order of declaration: the GL context, the EGL display, the GBM device,
  // and last the base's card, on whose descriptor the GBM device was created. Reordering the
  // members would break this.
  display_ram_t::~display_ram_t() = default;

  std::shared_ptr<img_t> display_ram_t::allocate_image() {
    return std::make_shared<kms_img_t>(width, height);
  }

  // Ignores the pixel format; the memory kind and the monitor's size decide the device.
  std::unique_ptr<avcodec_encode_device_t> display_ram_t::create_avcodec_device(pixel_format) {
    return make_system_memory_device(memory_kind, width, height);
  }

  // Tries the dma-buf kind first for the GPU memory kinds and falls back to system memory when
  // binding fails or the render node cannot encode. Other kinds go straight to system memory.
  // Returns null when that fails too.
  std::shared_ptr<platf::display_t> make_display(memory_kind kind, const std::string &output_name,
                                                 const platf::video_request_t &config) {
    if (kind == memory_kind::vaapi || kind == memory_kind::cuda || kind == memory_kind::other) {
      auto display = std::make_shared<display_vram_t>(kind);
      if (display->attach_monitor(output_name, config) == 0) {
        // Only VAAPI has to ask the render node whether it can encode; the other kinds are
        // accepted once bound.
        if (kind != memory_kind::vaapi || va::render_node_supports_encoding(display->device.render_fd)) {
          return display;
        }
        BOOST_LOG(warning_log) << "Monitor " << output_name
                               << " doesn't support hardware encoding. Reverting back to GPU -> RAM -> GPU";
      }
    }

    // A null function pointer means the library was not loaded, so this is tested before the call
    // below.
    if (!gbm::create_device) {
      BOOST_LOG(warning_log) << "libgbm not initialized";
      return nullptr;
    }
    // Binds from scratch: the first display and its card are already gone by now, and a binding
    // error may therefore be logged twice.
    auto display = std::make_shared<display_ram_t>(kind);
    if (display->attach_monitor(output_name, config)) {
      return nullptr;
    }
    display->gbm_device.reset(gbm::create_device(display->device.fd));
    if (!display->gbm_device) {
      // eglGetError can be called only once the EGL library is loaded; otherwise EGL_SUCCESS fills
      // the message.
      auto code = egl::library_loaded() ? egl::entry_points.eglGetError() : EGL_SUCCESS;
      BOOST_LOG(error_log) << "Couldn't create GBM device: [" << graphics::hex32(static_cast<std::uint32_t>(code))
                           << ']';
      return nullptr;
    }
    auto gl = egl::open_gl_display(display->gbm_device.get(), egl::native_platform::gbm);
    if (!gl) {
      return nullptr;
    }
    // The display takes over both handles, so the context lives as long as the GBM device beneath
    // it.
    display->egl_display = std::move(gl->display);
    display->gl_context = std::move(gl->context);
    return display;
  }

}  // namespace platf::kms
