#pragma once
// DRM cards as tables behind the KMS back-end's libdrm seam: planes,
// framebuffers, CRTCs, connectors, encoders, properties and blobs, in a DRM
// directory of the test's own whose card nodes are plain files. Exported
// buffers are memfds holding the GEM handle's bytes. The fake records, per
// framebuffer query, whether CAP_SYS_ADMIN was effective on the calling
// thread, and the flags of every export.

#include "platform/linux/kms_device.h"

#include "support/temp_directory.h"

#include <drm_fourcc.h>

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

  struct fake_property {
    std::string name;
    std::uint64_t value = 0;
    bool readable = true;
  };

  struct fake_plane {
    std::uint32_t id = 0;
    std::uint32_t crtc_id = 0;
    std::uint32_t fb_id = 0;
    std::uint32_t possible_crtcs = 0;
    std::vector<fake_property> properties;
    std::vector<std::uint32_t> formats;
    bool readable = true;
  };

  struct fake_framebuffer {
    std::uint32_t id = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t format = DRM_FORMAT_XRGB8888;
    std::uint64_t modifier = DRM_FORMAT_MOD_LINEAR;
    std::uint32_t flags = DRM_MODE_FB_MODIFIERS;
    std::array<std::uint32_t, 4> handles {};
    std::array<std::uint32_t, 4> pitches {};
    std::array<std::uint32_t, 4> offsets {};
    // Only the legacy query knows it.
    bool legacy_only = false;
  };

  struct fake_crtc {
    std::uint32_t id = 0;
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool readable = true;
  };

  struct fake_connector {
    std::uint32_t id = 0;
    std::uint32_t type = 0;
    std::uint32_t encoder_id = 0;
    std::vector<fake_property> properties;
  };

  struct fake_encoder {
    std::uint32_t id = 0;
    std::uint32_t crtc_id = 0;
  };

  struct fake_card {
    std::string name = "card0";
    std::string driver = "fakedrm";
    bool render_node = true;
    bool universal_planes = true;
    bool atomic = true;
    bool plane_resources = true;
    std::vector<fake_plane> planes;
    std::vector<fake_framebuffer> framebuffers;
    std::vector<fake_crtc> crtcs;
    std::vector<fake_connector> connectors;
    std::vector<fake_encoder> encoders;
    std::map<std::uint32_t, std::vector<std::uint8_t>> buffers;  // by GEM handle
    std::map<std::uint32_t, std::vector<std::uint8_t>> blobs;

    fake_plane &plane(std::uint32_t id);
    fake_framebuffer &framebuffer(std::uint32_t id);
    fake_crtc &crtc(std::uint32_t id);
    fake_connector &connector(std::uint32_t id);
    // Sets or adds the property.
    static void set(std::vector<fake_property> &properties, const std::string &name, std::uint64_t value);
    static void remove(std::vector<fake_property> &properties, const std::string &name);
  };

  // Primary plane 10 on CRTC 40 showing framebuffer 100 (GEM handle 1,
  // XRGB8888, `width` x `height` at the CRTC's place), driven by connector
  // 30 of `connector_type` through encoder 20. No cursor plane.
  fake_card one_monitor_card(const std::string &name, std::uint32_t connector_type, std::uint32_t x, std::uint32_t y,
                             std::uint32_t width, std::uint32_t height);

  // Adds cursor plane 11 for CRTC 40 showing framebuffer 200, a
  // `size` x `size` ARGB8888 buffer (GEM handle 2) whose pixel at (x, y) is
  // the word 0xff000000 | y << 8 | x, with the atomic plane properties.
  void add_cursor_plane(fake_card &card, std::uint32_t size, std::uint32_t source_size);

  // Whether CAP_SYS_ADMIN is in the calling thread's effective set.
  bool sys_admin_effective();

  class fake_drm {
  public:
    fake_drm();
    ~fake_drm();
    fake_drm(const fake_drm &) = delete;
    fake_drm &operator=(const fake_drm &) = delete;

    // Makes the card's node (and render node) in the directory and lists it.
    fake_card &add(fake_card card);
    fake_card &card(std::string_view name);
    // A directory entry with no card behind it.
    void add_entry(const std::string &name);
    std::string path_of(std::string_view name) const { return (directory_ / std::string {name}).string(); }
    // Descriptors of this process that hold an exported buffer.
    static int open_exports();

    std::deque<fake_card> &cards() { return cards_; }
    const std::vector<std::string> &entries() const { return entries_; }
    // renderD128 for the first card added, and so on.
    std::string render_name(const fake_card &card) const;

    std::vector<bool> sys_admin_in_framebuffer_queries;
    std::vector<std::uint32_t> export_flags;

  private:
    temp_directory directory_ {"veltrane-dri"};
    std::vector<std::string> entries_;
    std::deque<fake_card> cards_;
    platf::kms::drm_calls saved_calls_;
    std::string saved_directory_;
  };

}  // namespace test_support
