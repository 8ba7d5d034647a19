#pragma once
// How the GPU layer writes numbers in its messages: EGL and GL error codes,
// fourcc codes and format modifiers as upper-case hexadecimal, zero-padded to
// the width of the value.

#include <cstdint>
#include <string>

namespace graphics {

  inline std::string upper_hex(std::uint64_t value, int digits) {
    static constexpr char hex_digits[] = "0123456789ABCDEF";
    std::string text(static_cast<std::size_t>(digits), '0');
    for (int i = digits - 1; i >= 0 && value != 0; --i, value >>= 4) {
      text[static_cast<std::size_t>(i)] = hex_digits[value & 0xF];
    }
    return text;
  }

  // A 32-bit code: EGL and GL errors, fourcc codes.
  inline std::string hex32(std::uint32_t value) {
    return upper_hex(value, 8);
  }

  inline std::string hex64(std::uint64_t value) {
    return upper_hex(value, 16);
  }

}  // namespace graphics

#define VELTRANE_GRAPHICS_STRINGIFY_(x) #x
#define VELTRANE_GRAPHICS_STRINGIFY(x) VELTRANE_GRAPHICS_STRINGIFY_(x)
// The calling place as "file:line", for gl::check_errors.
#define VELTRANE_GL_HERE (__FILE_NAME__ ":" VELTRANE_GRAPHICS_STRINGIFY(__LINE__))
