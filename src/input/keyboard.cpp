// Key and text packets to the virtual keyboard: duplicate presses dropped,
// keys remapped, modifiers the client holds but the host has not seen added
// around a press, the Ctrl+Alt+Shift shortcuts, and the host's own key repeat.

#include "input/input_state.h"

#include "foundation/config.h"
#include "foundation/logging.h"
#include "foundation/process_objects.h"
#include "video/display_cursor.h"

namespace input {

  namespace {
    // Synthetic modifiers of a press, as the client's modifiers byte has them.
    constexpr std::uint8_t synthetic_shift = 1;
    constexpr std::uint8_t synthetic_ctrl = 2;
    constexpr std::uint8_t synthetic_alt = 4;

    constexpr std::uint16_t vk_shift = 0x10;
    constexpr std::uint16_t vk_control = 0x11;
    constexpr std::uint16_t vk_menu = 0x12;
    constexpr std::uint16_t vk_f1 = 0x70;
    constexpr std::uint16_t vk_f13 = 0x7C;
    constexpr std::uint16_t vk_n = 0x4E;

    // The `shortcut_flags` bit of a modifier code, 0 for every other code.
    int modifier_group(std::uint16_t code) {
      switch (code) {
        case 0x10:
        case 0xA0:
        case 0xA1:
          return shortcut_shift;
        case 0x11:
        case 0xA2:
        case 0xA3:
          return shortcut_ctrl;
        case 0x12:
        case 0xA4:
        case 0xA5:
          return shortcut_alt;
        default:
          return 0;
      }
    }

    std::uint32_t key_id(std::uint8_t flags, std::uint8_t virtual_key) {
      return std::uint32_t {flags} | std::uint32_t {virtual_key} << 8;
    }

    void repeat_key(std::uint16_t virtual_key, std::uint8_t flags, std::uint8_t synthetic_modifiers);

    void schedule_repeat(std::chrono::nanoseconds delay, std::uint16_t virtual_key, std::uint8_t flags,
                         std::uint8_t synthetic_modifiers) {
      shared_input().key_repeat_task =
        process_task_pool
          .pushDelayed([=] { repeat_key(virtual_key, flags, synthetic_modifiers); }, delay)
          .task_id;
    }

    void repeat_key(std::uint16_t virtual_key, std::uint8_t flags, std::uint8_t synthetic_modifiers) {
      auto &shared = shared_input();
      if (!shared.key_press_map[key_id(flags, static_cast<std::uint8_t>(virtual_key))]) {
        shared.key_repeat_task = nullptr;
        return;
      }
      send_key_with_modifiers(virtual_key, false, flags, synthetic_modifiers);
      const auto period = std::chrono::duration_cast<std::chrono::nanoseconds>(config::input.key_repeat_period);
      schedule_repeat(period, virtual_key, flags, synthetic_modifiers);
    }

    void key_up(input_t &input, std::uint8_t virtual_key, std::uint8_t flags) {
      auto &pressed = shared_input().key_press_map[key_id(flags, virtual_key)];
      if (!pressed) {
        return;
      }
      pressed = false;
      send_key_with_modifiers(virtual_key, true, flags, 0);
      input.shortcut_flags &= ~modifier_group(remap_key(virtual_key));
    }

    void key_down(input_t &input, std::uint8_t virtual_key, std::uint8_t flags, std::uint8_t client_modifiers) {
      std::uint8_t synthetic = 0;
      if (!is_modifier_key(virtual_key)) {
        if ((client_modifiers & synthetic_shift) && !(input.shortcut_flags & shortcut_shift)) {
          synthetic |= synthetic_shift;
        }
        if ((client_modifiers & synthetic_ctrl) && !(input.shortcut_flags & shortcut_ctrl)) {
          synthetic |= synthetic_ctrl;
        }
        if ((client_modifiers & synthetic_alt) && !(input.shortcut_flags & shortcut_alt)) {
          synthetic |= synthetic_alt;
        }
      }

      auto &shared = shared_input();
      auto &pressed = shared.key_press_map[key_id(flags, virtual_key)];
      if (pressed) {
        return;  // the client repeats a held key; the host repeats it itself
      }
      if (input.shortcut_flags == all_shortcut_modifiers && apply_shortcut(virtual_key) > 0) {
        return;
      }
      if (shared.key_repeat_task) {
        process_task_pool.cancel_delayed(std::exchange(shared.key_repeat_task, nullptr));
      }
      if (config::input.key_repeat_delay.count() > 0) {
        schedule_repeat(config::input.key_repeat_delay, virtual_key, flags, synthetic);
      }
      pressed = true;
      send_key_with_modifiers(virtual_key, false, flags, synthetic);
      input.shortcut_flags |= modifier_group(remap_key(virtual_key));
    }
  }  // namespace

  std::uint16_t remap_key(std::uint16_t virtual_key) {
    const auto &bindings = config::input.keybindings;
    const auto found = bindings.find(virtual_key);
    return found == bindings.end() ? virtual_key : static_cast<std::uint16_t>(found->second);
  }

  bool is_modifier_key(std::uint16_t virtual_key) {
    return modifier_group(virtual_key) != 0;
  }

  int apply_shortcut(std::uint16_t virtual_key) {
    BOOST_LOG(debug_log) << "Apply Shortcut: 0x" << upper_hex(virtual_key, 2);
    if (virtual_key >= vk_f1 && virtual_key <= vk_f13) {
      if (process_mail_hub) {
        auto switch_display = process_mail_hub->get_or_create_event<int>("switch_display");
        if (switch_display->is_open()) {
          switch_display->set(virtual_key - vk_f1);
        }
      }
      return 1;
    }
    if (virtual_key == vk_n) {
      video::display_cursor = !video::display_cursor;
      return 1;
    }
    return 0;
  }

  void send_key_with_modifiers(std::uint16_t virtual_key, bool release, std::uint8_t flags,
                               std::uint8_t synthetic_modifiers) {
    auto *context = platform_context();
    if (release) {
      platf::keyboard_key(context, remap_key(virtual_key), true, flags);
      return;
    }
    // The generic codes, not remapped, wrap the one press.
    static constexpr std::pair<std::uint8_t, std::uint16_t> wrappers[] {
      {synthetic_shift, vk_shift}, {synthetic_ctrl, vk_control}, {synthetic_alt, vk_menu}};
    for (const auto &[bit, code] : wrappers) {
      if (synthetic_modifiers & bit) {
        platf::keyboard_key(context, code, false, flags);
      }
    }
    platf::keyboard_key(context, remap_key(virtual_key), false, flags);
    for (const auto &[bit, code] : wrappers) {
      if (synthetic_modifiers & bit) {
        platf::keyboard_key(context, code, true, flags);
      }
    }
  }

  void release_pressed_keys() {
    for (auto &[id, pressed] : shared_input().key_press_map) {
      if (pressed) {
        const auto flags = static_cast<std::uint8_t>(id & 0xFF);
        const auto virtual_key = static_cast<std::uint16_t>(id >> 8 & 0xFF);
        send_key_with_modifiers(virtual_key, true, flags, 0);
        pressed = false;
      }
    }
  }

  void handle_key_packet(const input_ptr &input, packet_view packet) {
    if (!config::input.keyboard) {
      return;
    }
    const auto virtual_key = packet.u8(key_packet::key_code);
    const auto flags = packet.u8(key_packet::flags);
    if (packet.magic() == magic::key_up) {
      key_up(*input, virtual_key, flags);
    }
    else {
      key_down(*input, virtual_key, flags, packet.u8(key_packet::modifiers));
    }
  }

  void handle_text_packet(const input_ptr &, packet_view packet) {
    if (!config::input.keyboard) {
      return;
    }
    const std::uint32_t announced = packet.size_field();
    if (announced < 4) {
      return;
    }
    const auto text = packet.bytes().subspan(text_packet::text, announced - 4);
    platf::keyboard_type_text(platform_context(), reinterpret_cast<const char *>(text.data()),
                              static_cast<int>(text.size()));
  }

  void synthesize_keypress_delayed(std::uint16_t virtual_key, std::int64_t delay_ms) {
    if (!config::input.keyboard) {
      return;
    }
    auto tap = [virtual_key] {
      if (config::input.keyboard) {
        platf::keyboard_key(platform_context(), virtual_key, false, 0);
        platf::keyboard_key(platform_context(), virtual_key, true, 0);
      }
    };
    if (delay_ms < 1) {
      process_task_pool.push(tap);
    }
    else {
      process_task_pool.pushDelayed(tap, std::chrono::milliseconds {delay_ms});
    }
  }

}  // namespace input
