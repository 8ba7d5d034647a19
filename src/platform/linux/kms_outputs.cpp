#include "kms_outputs.h"

#include "capture_cause.h"
#include "graphics_gbm.h"
#include "kms_device.h"
#include "output_number.h"
#include "wayland_connection.h"

#include "foundation/config.h"
#include "foundation/logging.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace platf::kms {

  std::vector<card_layout> card_layouts;
  std::int32_t desktop_width = 0;
  std::int32_t desktop_height = 0;
  std::mutex layouts_mutex;

  namespace {
    struct connector_name_t {
      std::string_view name;
      std::uint32_t type;
    };

    constexpr connector_name_t connector_names[] {
      {"VGA", DRM_MODE_CONNECTOR_VGA},
      {"DVII", DRM_MODE_CONNECTOR_DVII},
      {"DVI-I", DRM_MODE_CONNECTOR_DVII},
      {"DVID", DRM_MODE_CONNECTOR_DVID},
      {"DVI-D", DRM_MODE_CONNECTOR_DVID},
      {"DVIA", DRM_MODE_CONNECTOR_DVIA},
      {"DVI-A", DRM_MODE_CONNECTOR_DVIA},
      {"Composite", DRM_MODE_CONNECTOR_Composite},
      {"SVIDEO", DRM_MODE_CONNECTOR_SVIDEO},
      {"S-Video", DRM_MODE_CONNECTOR_SVIDEO},
      {"LVDS", DRM_MODE_CONNECTOR_LVDS},
      {"Component", DRM_MODE_CONNECTOR_Component},
      {"9PinDIN", DRM_MODE_CONNECTOR_9PinDIN},
      {"DIN", DRM_MODE_CONNECTOR_9PinDIN},
      {"DisplayPort", DRM_MODE_CONNECTOR_DisplayPort},
      {"DP", DRM_MODE_CONNECTOR_DisplayPort},
      {"HDMIA", DRM_MODE_CONNECTOR_HDMIA},
      {"HDMI-A", DRM_MODE_CONNECTOR_HDMIA},
      {"HDMI", DRM_MODE_CONNECTOR_HDMIA},
      {"HDMIB", DRM_MODE_CONNECTOR_HDMIB},
      {"HDMI-B", DRM_MODE_CONNECTOR_HDMIB},
      {"TV", DRM_MODE_CONNECTOR_TV},
      {"eDP", DRM_MODE_CONNECTOR_eDP},
      {"VIRTUAL", DRM_MODE_CONNECTOR_VIRTUAL},
      {"Virtual", DRM_MODE_CONNECTOR_VIRTUAL},
      {"DSI", DRM_MODE_CONNECTOR_DSI},
      {"DPI", DRM_MODE_CONNECTOR_DPI},
      {"WRITEBACK", DRM_MODE_CONNECTOR_WRITEBACK},
      {"Writeback", DRM_MODE_CONNECTOR_WRITEBACK},
      {"SPI", DRM_MODE_CONNECTOR_SPI},
      {"USB", DRM_MODE_CONNECTOR_USB},
    };

    constexpr std::string_view documentation_address = "the section \"DRM/KMS capture\" of README.md";

    // Without CAP_SYS_ADMIN other clients' framebuffers show no handles.
    void log_capability_hint() {
      bool x11_fallback = platf::window_system == platf::window_system_t::x11 && config::video.capture != "kms";
      BOOST_LOG(x11_fallback ? error_log : fatal_log)
        << "You must run [sudo setcap cap_sys_admin+p $(readlink -f $(which veltrane))] for KMS display capture to "
           "work!\n"
        << "See " << documentation_address;
      note_capture_cause("no KMS permission (the host lacks cap_sys_admin)");
    }

    // The planes of one card that show a framebuffer, numbered on from `count`.
    void list_card_planes(kms_device &device, card_layout &layout, int &count, std::vector<std::string> &names) {
      plane_walker walker {device};
      for (walker.start(); !walker.done(); walker.advance()) {
        const auto &plane = walker.plane();
        if (!plane.fb_id || device.is_cursor_plane(plane.plane_id)) {
          continue;
        }
        auto framebuffer = device.framebuffer(plane);
        if (!framebuffer) {
          BOOST_LOG(error_log) << "Couldn't get drm fb for plane [" << plane.fb_id << "]: " << std::strerror(errno);
          continue;
        }
        if (!framebuffer->handles[0]) {
          BOOST_LOG(error_log) << "Couldn't get handle for DRM Framebuffer [" << plane.fb_id
                               << "]: Probably not permitted";
          log_capability_hint();
          return;
        }
        auto crtc = get_crtc(device.fd, plane.crtc_id);
        if (!crtc) {
          BOOST_LOG(error_log) << "Couldn't get CRTC info: " << std::strerror(errno);
          continue;
        }
        if (auto slot = layout.slots.find(plane.crtc_id); slot != layout.slots.end()) {
          slot->second.monitor_number = count;
          slot->second.viewport = {static_cast<std::int32_t>(crtc->x), static_cast<std::int32_t>(crtc->y),
                                   static_cast<std::int32_t>(crtc->width),
                                   static_cast<std::int32_t>(crtc->height)};
        }
        log_plane(plane, *framebuffer, crtc.get());
        names.push_back(std::to_string(count++));
      }
    }
  }  // namespace

  bool open_capture_card(const std::string &entry, memory_kind kind, bool warn_when_kept, kms_device &device) {
    if (!is_card_entry(entry) || device.open(dri_directory + '/' + entry)) {
      return false;
    }
    if (kind == memory_kind::cuda && !is_nvidia_driver(device.fd)) {
      BOOST_LOG(debug_log) << '"' << entry << "\" is not a CUDA device";
      if (config::video.encoder != "nvenc") {
        return false;
      }
      if (warn_when_kept) {
        BOOST_LOG(warning_log) << "Using NVENC with your display connected to a different GPU may not work properly!";
      }
    }
    return true;
  }

  std::uint32_t connector_type_from_name(std::string_view name) {
    for (const auto &entry : connector_names) {
      if (entry.name == name) {
        return entry.type;
      }
    }
    std::string text {name};
    unsigned type = 0;
    if (std::sscanf(text.c_str(), "Unknown%u", &type) == 1) {
      return type;
    }
    BOOST_LOG(error_log) << "Unknown Monitor connector type [" << text
                         << "]: Please report this to the GitHub issue tracker";
    return 0;
  }

  void match_wayland_outputs(std::vector<card_layout> &layouts) {
    auto outputs = wl::query_outputs();
    BOOST_LOG(info_log) << "-------- Start of KMS monitor list --------";
    for (const auto &output : outputs) {
      // "HDMI-A-2" is the second HDMI-A connector; a name without a number is the first.
      std::string_view name {output->name};
      std::string_view type_text = name;
      std::int64_t index = 1;
      if (auto dash = name.rfind('-'); dash != std::string_view::npos) {
        type_text = name.substr(0, dash);
        index = std::max<std::int64_t>(platf::read_output_number(name.substr(dash + 1)), 1);
      }
      auto type = connector_type_from_name(type_text);

      bool matched = false;
      for (auto &layout : layouts) {
        for (auto &[crtc_id, slot] : layout.slots) {
          if (slot.connector_type != type || slot.connector_ordinal != index) {
            continue;
          }
          const auto &place = output->viewport;
          slot.viewport.offset_x = place.offset_x;
          slot.viewport.offset_y = place.offset_y;
          if (slot.viewport.width != place.width || slot.viewport.height != place.height) {
            BOOST_LOG(warning_log) << "Mismatch on expected Resolution compared to actual resolution: "
                                   << slot.viewport.width << 'x' << slot.viewport.height << " vs " << place.width
                                   << 'x' << place.height;
          }
          BOOST_LOG(info_log) << "Monitor " << slot.monitor_number << " is " << output->name << ": "
                              << output->description;
          matched = true;
          break;
        }
        if (matched) {
          break;
        }
      }
      BOOST_LOG(verbose_log) << "Reduced to name: " << type_text << ": " << index;
    }
    BOOST_LOG(info_log) << "--------- End of KMS monitor list ---------";
  }

  std::vector<std::string> list_outputs(memory_kind kind) {
    if (!std::filesystem::exists(dri_directory)) {
      BOOST_LOG(warning_log) << "Couldn't find /dev/dri, kmsgrab won't be enabled";
      return {};
    }
    if (!gbm::create_device) {
      BOOST_LOG(warning_log) << "libgbm not initialized";
      return {};
    }

    std::lock_guard lock {layouts_mutex};
    std::vector<card_layout> layouts;
    connector_type_counter counter;
    int count = 0;
    std::vector<std::string> names;
    for (const auto &entry : drm.list_directory(dri_directory)) {
      kms_device device;
      if (!open_capture_card(entry, kind, true, device)) {
        continue;
      }

      card_layout layout {entry, {}};
      for (const auto &connector : device.scan_connectors(counter)) {
        // The first connector on a CRTC describes it.
        layout.slots.try_emplace(connector.crtc_id,
                                 monitor_slot {connector.type, connector.connector_ordinal, 0, {}});
      }
      list_card_planes(device, layout, count, names);
      layouts.push_back(std::move(layout));
    }

    if (!wl::connection_unavailable()) {
      match_wayland_outputs(layouts);
    }

    std::int32_t width = 0;
    std::int32_t height = 0;
    for (const auto &layout : layouts) {
      for (const auto &[crtc_id, slot] : layout.slots) {
        BOOST_LOG(debug_log) << "Monitor description";
        BOOST_LOG(debug_log) << "Resolution: " << slot.viewport.width << 'x' << slot.viewport.height;
        BOOST_LOG(debug_log) << "Offset: " << slot.viewport.offset_x << 'x' << slot.viewport.offset_y;
        width = std::max(width, slot.viewport.offset_x + slot.viewport.width);
        height = std::max(height, slot.viewport.offset_y + slot.viewport.height);
      }
    }
    BOOST_LOG(debug_log) << "Desktop resolution: " << width << 'x' << height;

    card_layouts = std::move(layouts);
    desktop_width = width;
    desktop_height = height;
    return names;
  }

}  // namespace platf::kms
