// The KMS displays' frames: the per-frame query of the plane, the dma-buf
// and system-memory capture loops, and the software cursor of the latter.
#include "kms_display.h"

#include "graphics_import.h"
#include "paced_capture_loop.h"

#include "foundation/logging.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platf::kms {

  capture_status display_t::refresh_frame(plane_fds &fds, egl::surface_descriptor &surface,
                                          std::optional<std::chrono::steady_clock::time_point> &timestamp) {
    if (connector_id) {
      auto blob_id = property_value(device.object_properties(*connector_id, DRM_MODE_OBJECT_CONNECTOR),
                                    "HDR_OUTPUT_METADATA");
      if (blob_id != hdr_blob_id) {
        BOOST_LOG(info_log) << "Reinitializing capture after HDR metadata change";
        return capture_status::reinit_required;
      }
    }

    auto plane = get_plane(device.fd, plane_id);
    if (!plane) {
      // Like a plane between framebuffers: no frame this time.
      return capture_status::timed_out;
    }
    timestamp = std::chrono::steady_clock::now();

    auto framebuffer = device.framebuffer(*plane);
    if (!framebuffer) {
      // The output is being reconfigured, for example.
      BOOST_LOG(warning_log) << "Couldn't get drm fb for plane [" << plane->fb_id << "]: " << std::strerror(errno);
      return capture_status::timed_out;
    }
    if (!framebuffer->handles[0]) {
      BOOST_LOG(error_log) << "Couldn't get handle for DRM Framebuffer [" << plane->fb_id
                           << "]: Probably not permitted";
      return capture_status::failed;
    }

    for (int i = 0; i < 4; ++i) {
      if (!framebuffer->handles[i]) {
        surface.fds[i] = -1;
        continue;
      }
      fds[i].reset(device.export_handle(framebuffer->handles[i]));
      if (!fds[i]) {
        BOOST_LOG(error_log) << "Couldn't get primary file descriptor for Framebuffer [" << framebuffer->fb_id
                             << "]: " << std::strerror(errno);
        return capture_status::failed;
      }
      surface.fds[i] = fds[i].get();
      surface.pitches[i] = framebuffer->pitches[i];
      surface.offsets[i] = framebuffer->offsets[i];
    }
    surface.width = static_cast<std::int32_t>(framebuffer->width);
    surface.height = static_cast<std::int32_t>(framebuffer->height);
    surface.modifier = framebuffer->modifier;
    surface.fourcc = framebuffer->format;

    if (surface.width != frame_width || surface.height != frame_height) {
      return capture_status::reinit_required;
    }
    refresh_cursor();
    return capture_status::captured;
  }

  capture_status display_t::capture_loop(const push_captured_image_cb &push_captured_image,
                                         const pull_free_image_cb &pull_free_image, std::atomic<bool> *cursor) {
    return run_paced_capture_loop(*this, frame_interval, push_captured_image, cursor,
                                  [&](std::shared_ptr<img_t> &img, bool draw_cursor) {
                                    return snapshot(pull_free_image, img, draw_cursor);
                                  });
  }

  capture_status display_vram_t::snapshot(const pull_free_image_cb &pull_free_image, std::shared_ptr<img_t> &img_out,
                                          bool cursor) {
    if (!pull_free_image(img_out)) {
      return capture_status::interrupted;
    }
    auto img = std::dynamic_pointer_cast<egl::img_descriptor_t>(img_out);
    if (!img) {
      BOOST_LOG(error_log) << "Frame image of another display";
      return capture_status::failed;
    }
    img->reset();

    plane_fds fds;
    auto status = refresh_frame(fds, img->surface, img->frame_timestamp);
    if (status != capture_status::captured) {
      // The iteration closes what it exported; the image keeps none of it.
      for (auto &fd : img->surface.fds) {
        fd = -1;
      }
      return status;
    }

    img->sequence = ++frame_sequence;
    const auto &pointer = cursor_snapshot;
    if (cursor && pointer.visible) {
      // Pixels only move when the cursor image changed.
      if (img->pixels_serial != pointer.serial) {
        img->pixels = pointer.pixels;
        img->pixels_serial = pointer.serial;
      }
      img->cursor_x = pointer.x;
      img->cursor_y = pointer.y;
      img->source_width = pointer.source_width;
      img->source_height = pointer.source_height;
      img->width = pointer.dest_width;
      img->height = pointer.dest_height;
      img->pixel_pitch = 4;
      img->row_pitch = 4 * img->width;
      img->data = img->pixels.data();
    }
    else {
      img->data = nullptr;
    }
    // The image's surface owns the descriptors now.
    for (auto &fd : fds) {
      fd.release();
    }
    return capture_status::captured;
  }

  capture_status display_ram_t::snapshot(const pull_free_image_cb &pull_free_image, std::shared_ptr<img_t> &img_out,
                                         bool cursor) {
    plane_fds fds;
    egl::surface_descriptor surface;
    std::optional<std::chrono::steady_clock::time_point> timestamp;
    auto status = refresh_frame(fds, surface, timestamp);
    if (status != capture_status::captured) {
      // A frame that did not come is pushed as no image at all.
      return status;
    }

    // The imported texture keeps its own reference to the buffers: the
    // descriptors close when this iteration ends.
    auto imported = egl::import_rgb_surface(egl_display.get(), surface);
    if (!imported) {
      return capture_status::failed;
    }
    auto &gl_ = gl::entry_points;
    gl_.glBindTexture(GL_TEXTURE_2D, imported->texture());
    GLint texture_width = 0;
    GLint texture_height = 0;
    gl_.glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &texture_width);
    gl_.glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &texture_height);
    BOOST_LOG(debug_log) << "width and height: w " << texture_width << " h " << texture_height;

    if (!pull_free_image(img_out)) {
      return capture_status::interrupted;
    }
    // Exactly the monitor's region of the framebuffer.
    gl_.glGetTextureSubImage(imported->texture(), 0, crop_x, crop_y, 0, width, height, 1, GL_BGRA, GL_UNSIGNED_BYTE,
                             img_out->height * img_out->row_pitch, img_out->data);
    img_out->frame_timestamp = timestamp;
    if (cursor && cursor_snapshot.visible) {
      blend_cursor(cursor_snapshot, crop_x, crop_y, *img_out);
    }
    return capture_status::captured;
  }

  void blend_cursor(const cursor_snapshot_t &cursor, int crop_x, int crop_y, img_t &img) {
    if (img.pixel_pitch <= 0 || !img.data) {
      return;
    }
    const int sw = cursor.source_width;
    const int sh = cursor.source_height;
    if (cursor.pixels.size() < static_cast<std::size_t>(sw) * sh * 4) {
      return;
    }
    const int stride = img.row_pitch / img.pixel_pitch;
    const int dx = cursor.x - crop_x;
    const int dy = cursor.y - crop_y;
    const int cx = std::max(dx, 0);
    const int cy = std::max(dy, 0);

    // A cursor partly above or left of the frame starts that many rows or
    // columns into its own image.
    const int top = std::max(dy, -sh);
    const int first_row = cy - top;
    const int row_end = std::min(sh, std::max(img.height - cy, 0));
    const int left = std::max(dx, -sw);
    const int first_column = cx - left;
    const int column_end = std::min(sw, std::max(img.width - cx, 0));

    for (int r = first_row; r < row_end; ++r) {
      for (int c = first_column; c < column_end; ++c) {
        const std::uint8_t *source = cursor.pixels.data() + (static_cast<std::size_t>(r) * sw + c) * 4;
        std::uint8_t *target =
          img.data + (static_cast<std::size_t>(top + r) * stride + cx + (c - first_column)) * 4;
        // Cursor colours are already multiplied by their alpha.
        const std::uint8_t alpha = source[3];
        if (alpha == 255) {
          std::memcpy(target, source, 4);
          continue;
        }
        for (int k = 0; k < 3; ++k) {
          target[k] = static_cast<std::uint8_t>(source[k] + (target[k] * (255 - alpha) + 127) / 255);
        }
      }
    }
  }

}  // namespace platf::kms
