// Every packet's fields in the log, before it is handled. Pad states, motion
// and battery samples arrive many times a second and go to the verbose level;
// nothing is formatted unless its level is logged.

#include "input/input_state.h"

#include "foundation/logging.h"

#include <string>

namespace input {

  std::string upper_hex(std::uint32_t value, int digits) {
    static constexpr char symbols[] = "0123456789ABCDEF";
    std::string text(digits, '0');
    for (int i = digits - 1; i >= 0; --i) {
      text[i] = symbols[value & 0xF];
      value >>= 4;
    }
    return text;
  }


  void print_packet(packet_view packet) {
    switch (packet.magic()) {
      case magic::key_down:
      case magic::key_up: {
        using namespace key_packet;
        BOOST_LOG(debug_log) << "--begin keyboard packet--" << "\nkeyAction [" << upper_hex(packet.magic(), 8) << "]"
                             << "\nkeyCode [" << upper_hex(packet.le16(key_code), 4) << "]"
                             << "\nmodifiers [" << upper_hex(packet.u8(modifiers), 2) << "]"
                             << "\nflags [" << upper_hex(packet.u8(flags), 2) << "]" << "\n--end keyboard packet--";
        break;
      }
      case magic::mouse_move_abs: {
        using namespace abs_mouse_packet;
        BOOST_LOG(debug_log) << "--begin absolute mouse move packet--" << "\nx      [" << packet.be16s(x) << "]"
                             << "\ny      [" << packet.be16s(y) << "]"
                             << "\nwidth  [" << packet.be16s(width) << "]"
                             << "\nheight [" << packet.be16s(height) << "]" << "\n--end absolute mouse move packet--";
        break;
      }
      case magic::mouse_move_rel: {
        using namespace rel_mouse_packet;
        BOOST_LOG(debug_log) << "--begin relative mouse move packet--" << "\ndeltaX [" << packet.be16s(delta_x) << "]"
                             << "\ndeltaY [" << packet.be16s(delta_y) << "]" << "\n--end relative mouse move packet--";
        break;
      }
      case magic::mouse_button_down:
      case magic::mouse_button_up:
        BOOST_LOG(debug_log) << "--begin mouse button packet--" << "\naction [" << upper_hex(packet.magic(), 8) << "]"
                             << "\nbutton [" << upper_hex(packet.u8(mouse_button_packet::button), 2) << "]"
                             << "\n--end mouse button packet--";
        break;
      case magic::scroll:
        BOOST_LOG(debug_log) << "--begin mouse scroll packet--" << "\nscrollAmt1 [" << packet.be16s(scroll_packet::amount1)
                             << "]" << "\n--end mouse scroll packet--";
        break;
      case magic::multi_controller: {
        using namespace controller_packet;
        const std::uint32_t buttons = packet.le16(button_flags) | std::uint32_t {packet.le16(button_flags2)} << 16;
        BOOST_LOG(verbose_log) << "--begin controller packet--" << "\ncontrollerNumber [" << packet.le16s(controller_number)
                               << "]"
                               << "\nactiveGamepadMask [" << upper_hex(packet.le16(active_gamepad_mask), 4) << "]"
                               << "\nbuttonFlags [" << upper_hex(buttons, 8) << "]"
                               << "\nleftTrigger [" << upper_hex(packet.u8(left_trigger), 2) << "]"
                               << "\nrightTrigger [" << upper_hex(packet.u8(right_trigger), 2) << "]"
                               << "\nleftStickX [" << packet.le16s(left_stick_x) << "]"
                               << "\nleftStickY [" << packet.le16s(left_stick_y) << "]"
                               << "\nrightStickX [" << packet.le16s(right_stick_x) << "]"
                               << "\nrightStickY [" << packet.le16s(right_stick_y) << "]" << "\n--end controller packet--";
        break;
      }
      case magic::utf8_text: {
        const std::uint32_t announced = packet.size_field();
        const std::size_t length = announced < 4 ? 0 : announced - 4;
        const auto bytes = packet.bytes().subspan(text_packet::text, length);
        const std::string text {bytes.begin(), bytes.end()};
        BOOST_LOG(debug_log) << "--begin unicode packet--" << "\ntext [" << logging::clip_peer_text(text) << "]" << "\n--end unicode packet--";
        break;
      }
      case magic::hscroll:
        BOOST_LOG(debug_log) << "--begin mouse hscroll packet--" << "\nscrollAmount ["
                             << packet.be16s(hscroll_packet::amount) << "]" << "\n--end mouse hscroll packet--";
        break;
      case magic::touch: {
        using namespace touch_packet;
        BOOST_LOG(debug_log) << "--begin touch packet--" << "\neventType [" << upper_hex(packet.u8(event_type), 2) << "]"
                             << "\npointerId [" << upper_hex(packet.le32(pointer_id), 8) << "]"
                             << "\nx [" << packet.le_float(x) << "]"
                             << "\ny [" << packet.le_float(y) << "]"
                             << "\npressureOrDistance [" << packet.le_float(pressure_or_distance) << "]"
                             << "\ncontactAreaMajor [" << packet.le_float(contact_area_major) << "]"
                             << "\ncontactAreaMinor [" << packet.le_float(contact_area_minor) << "]"
                             << "\nrotation [" << packet.le16(rotation) << "]" << "\n--end touch packet--";
        break;
      }
      case magic::pen: {
        using namespace pen_packet;
        BOOST_LOG(debug_log) << "--begin pen packet--" << "\neventType [" << upper_hex(packet.u8(event_type), 2) << "]"
                             << "\ntoolType [" << upper_hex(packet.u8(tool_type), 2) << "]"
                             << "\npenButtons [" << upper_hex(packet.u8(pen_buttons), 2) << "]"
                             << "\nx [" << packet.le_float(x) << "]"
                             << "\ny [" << packet.le_float(y) << "]"
                             << "\npressureOrDistance [" << packet.le_float(pressure_or_distance) << "]"
                             << "\ncontactAreaMajor [" << packet.le_float(contact_area_major) << "]"
                             << "\ncontactAreaMinor [" << packet.le_float(contact_area_minor) << "]"
                             << "\nrotation [" << packet.le16(rotation) << "]"
                             << "\ntilt [" << unsigned {packet.u8(tilt)} << "]" << "\n--end pen packet--";
        break;
      }
      case magic::controller_arrival: {
        using namespace arrival_packet;
        BOOST_LOG(debug_log) << "--begin controller arrival packet--" << "\ncontrollerNumber ["
                             << unsigned {packet.u8(controller_number)} << "]"
                             << "\ntype [" << upper_hex(packet.u8(type), 2) << "]"
                             << "\ncapabilities [" << upper_hex(packet.le16(capabilities), 4) << "]"
                             << "\nsupportedButtonFlags [" << upper_hex(packet.le32(supported_button_flags), 8) << "]"
                             << "\n--end controller arrival packet--";
        break;
      }
      case magic::controller_touch: {
        using namespace controller_touch_packet;
        BOOST_LOG(debug_log) << "--begin controller touch packet--" << "\ncontrollerNumber ["
                             << unsigned {packet.u8(controller_number)} << "]"
                             << "\neventType [" << upper_hex(packet.u8(event_type), 2) << "]"
                             << "\npointerId [" << upper_hex(packet.le32(pointer_id), 8) << "]"
                             << "\nx [" << packet.le_float(x) << "]"
                             << "\ny [" << packet.le_float(y) << "]"
                             << "\npressure [" << packet.le_float(pressure) << "]" << "\n--end controller touch packet--";
        break;
      }
      case magic::controller_motion: {
        using namespace motion_packet;
        BOOST_LOG(verbose_log) << "--begin controller motion packet--" << "\ncontrollerNumber ["
                               << upper_hex(packet.u8(controller_number), 2) << "]"
                               << "\nmotionType [" << upper_hex(packet.u8(motion_type), 2) << "]"
                               << "\nx [" << packet.le_float(x) << "]"
                               << "\ny [" << packet.le_float(y) << "]"
                               << "\nz [" << packet.le_float(z) << "]" << "\n--end controller motion packet--";
        break;
      }
      case magic::controller_battery: {
        using namespace battery_packet;
        BOOST_LOG(verbose_log) << "--begin controller battery packet--" << "\ncontrollerNumber ["
                               << upper_hex(packet.u8(controller_number), 2) << "]"
                               << "\nbatteryState [" << upper_hex(packet.u8(battery_state), 2) << "]"
                               << "\nbatteryPercentage [" << upper_hex(packet.u8(battery_percentage), 2) << "]"
                               << "\n--end controller battery packet--";
        break;
      }
      default:
        break;
    }
  }

}  // namespace input
