#pragma once
#include <cstdint>
#include <map>

namespace vinput {

struct KeyMapping {
  std::int32_t linux_code;  // sent as EV_KEY
  std::int32_t hid_usage;   // sent as MSC_SCAN: page 0x07 << 16 | usage id, or 0
};

// Windows virtual-key code (the client protocol's key code) to the Linux key
// and its HID usage. Read-only after start; codes without a row are ignored.
// The maps outlive every static destructor, so a device thread still running
// at exit never reads a destroyed map.
extern const std::map<std::uint16_t, KeyMapping> &key_mappings;

// Pen tool number (0 pen, 1 eraser, 2 brush, 3 pencil, 4 airbrush, 5 touch) to
// the key that announces it; tool 6 means "unchanged" and has no row.
extern const std::map<int, int> &pen_tool_mappings;

// Stylus button number 0 to 2 to its key.
extern const std::map<int, int> &pen_button_mappings;

}  // namespace vinput
