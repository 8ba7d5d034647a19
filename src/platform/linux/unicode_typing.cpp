// Text from the client typed through the virtual keyboard: each character by
// the key sequence desktop input methods read as a code point (Control+Shift+U,
// its hexadecimal digits, Space), with line breaks, tabs and spaces as keys.

#include "input_devices.h"

#include "foundation/logging.h"

#include <boost/locale/encoding_utf.hpp>

#include <string>
#include <thread>

namespace platf {

  namespace {
    constexpr std::uint16_t vk_tab = 0x09;
    constexpr std::uint16_t vk_return = 0x0D;
    constexpr std::uint16_t vk_space = 0x20;
    constexpr std::uint16_t vk_left_shift = 0xA0;
    constexpr std::uint16_t vk_left_control = 0xA2;
    constexpr std::uint16_t vk_u = 0x55;

    // Resumes after a signal for the time that remains.
    void rest(std::chrono::milliseconds duration) {
      std::this_thread::sleep_for(duration);
    }

    void tap(vinput::Keyboard &keyboard, std::uint16_t key) {
      keyboard.press_key(key);
      keyboard.release_key(key);
    }

    std::uint16_t digit_key(char digit) {
      // Digits are their own key codes; a to f are the capital letters' keys.
      return digit <= '9' ? static_cast<std::uint16_t>(digit) : static_cast<std::uint16_t>(digit - 'a' + 'A');
    }

    std::string lower_hex(char32_t code_point) {
      static constexpr char digits[] = "0123456789abcdef";
      std::string text;
      do {
        text.insert(text.begin(), digits[code_point & 0xF]);
        code_point >>= 4;
      } while (code_point != 0);
      return text;
    }

    void type_code_point(vinput::Keyboard &keyboard, char32_t code_point) {
      using namespace std::chrono_literals;
      const auto hex = lower_hex(code_point);
      BOOST_LOG(debug_log) << "Unicode, typing U+" << hex;
      keyboard.press_key(vk_left_control);
      keyboard.press_key(vk_left_shift);
      rest(2ms);
      tap(keyboard, vk_u);
      keyboard.release_key(vk_left_shift);
      keyboard.release_key(vk_left_control);
      rest(2ms);
      for (char digit : hex) {
        tap(keyboard, digit_key(digit));
      }
      tap(keyboard, vk_space);
      rest(1ms);
    }
  }  // namespace

  void keyboard_type_text(input_raw_t *context, const char *utf8, int length) {
    auto *keyboard = context ? device_of(context->keyboard) : nullptr;
    if (!keyboard || length <= 0) {
      return;
    }
    const auto code_points =
      boost::locale::conv::utf_to_utf<char32_t>(utf8, utf8 + length, boost::locale::conv::skip);
    for (char32_t code_point : code_points) {
      if (code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
        continue;
      }
      switch (code_point) {
        case U'\r':
          break;  // a CR LF pair is one line break
        case U'\n':
          tap(*keyboard, vk_return);
          break;
        case U'\t':
          tap(*keyboard, vk_tab);
          break;
        case U' ':
          tap(*keyboard, vk_space);
          break;
        default:
          type_code_point(*keyboard, code_point);
          break;
      }
    }
  }

}  // namespace platf
