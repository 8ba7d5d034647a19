// What a KMS display reads besides the monitor's framebuffer: the cursor
// plane's image, copied only when it changed, and the connector's HDR
// static metadata.
#include "kms_display.h"

#include "foundation/logging.h"

#include <linux/dma-buf.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <drm_fourcc.h>

namespace platf::kms {

  namespace {
    // The HDR_OUTPUT_METADATA blob: CTA-861-G static metadata type 1.
    constexpr std::size_t hdr_blob_size = 30;
    constexpr std::uint8_t eotf_traditional_sdr = 0;
    constexpr std::uint8_t eotf_traditional_hdr = 1;
    constexpr std::uint8_t eotf_pq = 2;
    constexpr std::uint8_t eotf_hlg = 3;

    std::uint16_t read_le16(const std::uint8_t *bytes) {
      return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
    }

    std::uint32_t read_le32(const std::uint8_t *bytes) {
      return static_cast<std::uint32_t>(read_le16(bytes)) | (static_cast<std::uint32_t>(read_le16(bytes + 2)) << 16);
    }

    // A read-only mapping of a cursor framebuffer, unmapped when it goes.
    class mapping_t {
    public:
      mapping_t(void *address, std::size_t length): address_(address), length_(length) {}
      ~mapping_t() {
        if (address_ != MAP_FAILED) {
          ::munmap(address_, length_);
        }
      }
      mapping_t(const mapping_t &) = delete;
      mapping_t &operator=(const mapping_t &) = delete;
      bool valid() const { return address_ != MAP_FAILED; }
      const std::uint8_t *bytes() const { return static_cast<const std::uint8_t *>(address_); }

    private:
      void *address_;
      std::size_t length_;
    };

    void sync_cpu_read(int fd, std::uint64_t phase) {
      // Not every exporter knows the call; the copy is still made.
      dma_buf_sync sync {phase | DMA_BUF_SYNC_READ};
      ::ioctl(fd, DMA_BUF_IOCTL_SYNC, &sync);
    }
  }  // namespace

  void display_t::disable_cursor() {
    cursor_snapshot.visible = false;
    cursor_plane_id = -1;
  }

  void display_t::refresh_cursor() {
    if (cursor_plane_id < 0) {
      return;
    }
    auto &snapshot = cursor_snapshot;
    auto plane_id = static_cast<std::uint32_t>(cursor_plane_id);
    auto plane = get_plane(device.fd, plane_id);
    if (!plane) {
      snapshot.visible = false;
      return;
    }
    auto properties = device.object_properties(plane_id, DRM_MODE_OBJECT_PLANE);
    auto crtc_x = property_value(properties, "CRTC_X");
    auto crtc_y = property_value(properties, "CRTC_Y");
    auto crtc_w = property_value(properties, "CRTC_W");
    auto crtc_h = property_value(properties, "CRTC_H");
    auto src_x = property_value(properties, "SRC_X");
    auto src_y = property_value(properties, "SRC_Y");
    auto src_w = property_value(properties, "SRC_W");
    auto src_h = property_value(properties, "SRC_H");
    if (properties.empty() || !crtc_x || !crtc_y || !crtc_w || !crtc_h) {
      BOOST_LOG(error_log) << "Cursor plane is missing required plane CRTC properties!";
      BOOST_LOG(error_log) << "Atomic mode-setting must be enabled to capture the cursor!";
      disable_cursor();
      return;
    }
    if (!src_x || !src_y || !src_w || !src_h) {
      BOOST_LOG(error_log) << "Cursor plane is missing required plane SRC properties!";
      BOOST_LOG(error_log) << "Atomic mode-setting must be enabled to capture the cursor!";
      disable_cursor();
      return;
    }

    snapshot.x = static_cast<std::int32_t>(*crtc_x);
    snapshot.y = static_cast<std::int32_t>(*crtc_y);
    snapshot.dest_width = static_cast<std::int32_t>(*crtc_w);
    snapshot.dest_height = static_cast<std::int32_t>(*crtc_h);

    if (!plane->fb_id) {
      snapshot.visible = false;
      cursor_source.fb_id = 0;
      return;
    }
    bool same_framebuffer = plane->fb_id == cursor_source.fb_id;
    if (same_framebuffer && *src_x == cursor_source.src_x && *src_y == cursor_source.src_y &&
        *src_w == cursor_source.src_w && *src_h == cursor_source.src_h) {
      // A still cursor image: only its place changed, if anything.
      return;
    }
    BOOST_LOG(debug_log) << (same_framebuffer ? "Refreshing cursor image after source dimensions changed" :
                                                "Refreshing cursor image after FB changed");

    auto framebuffer = device.framebuffer(*plane);
    if (!framebuffer || !framebuffer->handles[0]) {
      snapshot.visible = false;
      return;
    }
    if (framebuffer->format != DRM_FORMAT_ARGB8888) {
      BOOST_LOG(error_log) << "Unsupported non-ARGB8888 cursor format: " << framebuffer->format;
      disable_cursor();
      return;
    }
    if (framebuffer->modifier != invalid_modifier && framebuffer->modifier != DRM_FORMAT_MOD_LINEAR) {
      BOOST_LOG(error_log) << "Unsupported non-linear cursor modifier: " << framebuffer->modifier;
      disable_cursor();
      return;
    }

    auto sx = static_cast<std::uint32_t>(*src_x >> 16);
    auto sy = static_cast<std::uint32_t>(*src_y >> 16);
    auto sw = static_cast<std::uint32_t>(*src_w >> 16);
    auto sh = static_cast<std::uint32_t>(*src_h >> 16);
    if (framebuffer->width < std::uint64_t {sx} + sw || framebuffer->height < std::uint64_t {sy} + sh) {
      BOOST_LOG(error_log) << "Illegal source size: [" << std::uint64_t {sx} + sw << ',' << std::uint64_t {sy} + sh
                           << "] > [" << framebuffer->width << ',' << framebuffer->height << ']';
      snapshot.visible = false;
      return;
    }

    owned_fd exported {device.export_handle(framebuffer->handles[0])};
    if (!exported) {
      snapshot.visible = false;
      return;
    }
    auto pitch = framebuffer->pitches[0];
    auto length = static_cast<std::size_t>(pitch) * framebuffer->height;
    void *address = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, exported.get(), framebuffer->offsets[0]);
    if (address == MAP_FAILED && errno == ENOSYS) {
      // An exporter that cannot map through DMA-BUF: map it as a dumb buffer.
      drm_mode_map_dumb request {};
      request.handle = framebuffer->handles[0];
      if (drm.ioctl(device.fd, DRM_IOCTL_MODE_MAP_DUMB, &request)) {
        BOOST_LOG(error_log) << "Failed to map cursor FB as dumb buffer: " << std::strerror(errno);
        snapshot.visible = false;
        return;
      }
      address = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, device.fd, static_cast<off_t>(request.offset));
    }
    mapping_t mapping {address, length};
    if (!mapping.valid()) {
      BOOST_LOG(error_log) << "Failed to mmap cursor FB: " << std::strerror(errno);
      snapshot.visible = false;
      return;
    }

    snapshot.pixels.resize(static_cast<std::size_t>(sw) * sh * 4);
    sync_cpu_read(exported.get(), DMA_BUF_SYNC_START);
    if (sx == 0 && sw * 4 == pitch) {
      std::memcpy(snapshot.pixels.data(), mapping.bytes() + static_cast<std::size_t>(sy) * pitch,
                  static_cast<std::size_t>(sh) * pitch);
    }
    else {
      for (std::uint32_t i = 0; i < sh; ++i) {
        std::memcpy(snapshot.pixels.data() + static_cast<std::size_t>(i) * sw * 4,
                    mapping.bytes() + static_cast<std::size_t>(sy + i) * pitch + static_cast<std::size_t>(sx) * 4,
                    static_cast<std::size_t>(sw) * 4);
      }
    }
    sync_cpu_read(exported.get(), DMA_BUF_SYNC_END);

    snapshot.source_width = static_cast<std::int32_t>(sw);
    snapshot.source_height = static_cast<std::int32_t>(sh);
    snapshot.visible = true;
    cursor_source = {*src_x, *src_y, *src_w, *src_h, plane->fb_id};
    ++snapshot.serial;
  }

  blob_t display_t::hdr_blob() {
    if (!hdr_blob_id || *hdr_blob_id == 0) {
      return nullptr;
    }
    auto blob = get_property_blob(device.fd, static_cast<std::uint32_t>(*hdr_blob_id));
    if (!blob) {
      BOOST_LOG(error_log) << "Unable to get HDR metadata blob: " << std::strerror(errno);
      return nullptr;
    }
    if (blob->length < hdr_blob_size) {
      BOOST_LOG(error_log) << "HDR metadata blob is too small: " << blob->length;
      return nullptr;
    }
    const auto *bytes = static_cast<const std::uint8_t *>(blob->data);
    if (auto type = read_le32(bytes); type != 0) {
      BOOST_LOG(error_log) << "Unknown HDMI_STATIC_METADATA_TYPE value: " << type;
      return nullptr;
    }
    if (auto descriptor = bytes[5]; descriptor != 0) {
      BOOST_LOG(error_log) << "Unknown secondary metadata type value: " << static_cast<int>(descriptor);
      return nullptr;
    }
    // The stream is signalled as PQ: any other transfer function is not
    // reported as HDR, so that its pixels are never mislabelled.
    switch (auto eotf = bytes[4]) {
      case eotf_traditional_sdr:
        return nullptr;
      case eotf_pq:
        return blob;
      case eotf_traditional_hdr:
        BOOST_LOG(warning_log) << "Unsupported HDR EOTF: Traditional Gamma";
        return nullptr;
      case eotf_hlg:
        BOOST_LOG(warning_log) << "Unsupported HDR EOTF: HLG";
        return nullptr;
      default:
        BOOST_LOG(warning_log) << "Unsupported HDR EOTF: " << static_cast<int>(eotf);
        return nullptr;
    }
  }

  bool display_t::hdr_active() {
    return hdr_blob() != nullptr;
  }

  bool display_t::read_hdr_metadata(hdr_metadata &metadata) {
    auto blob = hdr_blob();
    if (!blob) {
      // The record stays as the caller passed it.
      return false;
    }
    const auto *bytes = static_cast<const std::uint8_t *>(blob->data) + 6;
    auto next = [&] {
      auto value = read_le16(bytes);
      bytes += 2;
      return value;
    };
    for (auto &primary : metadata.display_primaries) {
      primary.x = next();
      primary.y = next();
    }
    metadata.white_point.x = next();
    metadata.white_point.y = next();
    metadata.max_display_luminance = next();
    metadata.min_display_luminance = next();
    metadata.max_content_light_level = next();
    metadata.max_frame_average_light_level = next();
    return true;
  }

}  // namespace platf::kms
