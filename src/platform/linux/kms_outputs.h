#pragma once
// KMS outputs are numbered planes: every plane that shows a framebuffer is
// one output, numbered from 0 in the order cards and planes are scanned. The
// listing also records which monitor drives which CRTC of each card and
// where it sits on the desktop, which display set-up reads.

#include "kms_device.h"

#include "platform/common.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platf::kms {

  struct monitor_slot {
    std::uint32_t connector_type = 0;
    std::uint32_t connector_ordinal = 0;
    // The output number of the plane on this CRTC; 0 until one is found.
    std::int32_t monitor_number = 0;
    struct {
      std::int32_t offset_x = 0;
      std::int32_t offset_y = 0;
      std::int32_t width = 0;
      std::int32_t height = 0;
    } viewport;
  };

  struct card_layout {
    // The file name in the DRM directory, for example card0.
    std::string card_name;
    std::map<std::uint32_t, monitor_slot> slots;  // by CRTC id
  };

  // Replaced as a whole by every listing; read under layouts_mutex.
  extern std::vector<card_layout> card_layouts;
  extern std::int32_t desktop_width;
  extern std::int32_t desktop_height;
  // Held while a listing replaces the layouts and while a display is bound.
  extern std::mutex layouts_mutex;

  // Output names "0", "1", ...; the memory kind matters only for CUDA, where
  // cards of other drivers are left out.
  std::vector<std::string> list_outputs(memory_kind kind);

  // Moves the monitor slots to the places the Wayland compositor gives its
  // outputs, matched by connector type and number.
  void match_wayland_outputs(std::vector<card_layout> &layouts);

  // The kernel's connector type of a name such as "HDMI-A" or "eDP"; 0 after
  // an error line for a name outside the table.
  std::uint32_t connector_type_from_name(std::string_view name);

  // Whether a DRM directory entry names a card node.
  inline bool is_card_entry(std::string_view name) {
    return name.size() >= 4 && name.starts_with("card");
  }

  // Opens the card of a DRM directory entry for capture of the memory kind:
  // false when the entry is no card, the card cannot be opened, or CUDA is
  // asked of a card of another driver while the encoder is not NVENC (kept
  // with a warning when `warn_when_kept`).
  bool open_capture_card(const std::string &entry, memory_kind kind, bool warn_when_kept, kms_device &device);

}  // namespace platf::kms
