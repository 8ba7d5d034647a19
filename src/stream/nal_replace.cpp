#include "stream/nal_replace.h"

#include "video/bitstream/nal_units.h"

#include <algorithm>
#include <array>

namespace stream {

  namespace {

    constexpr std::size_t search_window = 4096;
    // Tried in this order: encoders write 4-byte prefixes far more often than any other.
    constexpr std::array<std::size_t, 4> prefix_sizes {4, 2, 1, 3};

    bool starts_with_start_code(byte_view bytes, std::size_t &code_length) {
      if (bytes.size() >= 3 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 1) {
        code_length = 3;
        return true;
      }
      if (bytes.size() >= 4 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 1) {
        code_length = 4;
        return true;
      }
      return false;
    }

    std::uint64_t read_be(byte_view bytes, std::size_t at, std::size_t size) {
      std::uint64_t value = 0;
      for (std::size_t i = 0; i < size; ++i) {
        value = value << 8 | bytes[at + i];
      }
      return value;
    }

    int unit_type(byte_view unit, bool hevc) {
      return hevc ? bitstream::hevc_nal_type(unit) : bitstream::h264_nal_type(unit);
    }

    bool is_hevc_parameter_set(int type) {
      return type == bitstream::hevc_nal::vps || type == bitstream::hevc_nal::sps || type == bitstream::hevc_nal::pps;
    }

    std::vector<std::uint8_t> splice(byte_view frame, std::size_t begin, std::size_t end, byte_view middle) {
      std::vector<std::uint8_t> out;
      out.reserve(frame.size() - (end - begin) + middle.size());
      out.insert(out.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(begin));
      out.insert(out.end(), middle.begin(), middle.end());
      out.insert(out.end(), frame.begin() + static_cast<std::ptrdiff_t>(end), frame.end());
      return out;
    }

    // The bare unit inside the new bytes: without their start code or length prefix.
    byte_view bare_unit(byte_view new_unit) {
      std::size_t code_length = 0;
      if (starts_with_start_code(new_unit, code_length)) {
        return new_unit.subspan(code_length);
      }
      for (auto size : prefix_sizes) {
        if (size >= new_unit.size()) {
          continue;
        }
        const auto length = read_be(new_unit, 0, size);
        if (length != 0 && length == new_unit.size() - size) {
          return new_unit.subspan(size);
        }
      }
      return new_unit;
    }

    struct parameter_set_kind {
      bool hevc;
      int type;
    };

    // A one-byte unit can only be H.264; every type outside the HEVC
    // parameter sets is read the H.264 way, and counts only as SPS or PPS.
    std::optional<parameter_set_kind> kind_of(byte_view unit) {
      if (unit.empty()) {
        return std::nullopt;
      }
      const int hevc_type = (unit[0] >> 1) & 0x3f;
      if (unit.size() == 1 || !is_hevc_parameter_set(hevc_type)) {
        const int type = unit[0] & 0x1f;
        if (type == bitstream::h264_nal::sps || type == bitstream::h264_nal::pps) {
          return parameter_set_kind {false, type};
        }
        return std::nullopt;
      }
      return parameter_set_kind {true, hevc_type};
    }

    bool at_unit_boundary(byte_view frame, std::size_t position, byte_view old_unit) {
      std::size_t code_length = 0;
      if (starts_with_start_code(old_unit, code_length)) {
        return true;
      }
      return position >= 3 && frame[position - 3] == 0 && frame[position - 2] == 0 && frame[position - 1] == 1;
    }

    // The prefix size that splits the whole frame into (prefix, non-empty unit) pairs.
    std::optional<std::size_t> prefix_size_of(byte_view frame) {
      for (auto size : prefix_sizes) {
        std::size_t at = 0;
        bool exact = true;
        while (at < frame.size()) {
          if (at + size > frame.size()) {
            exact = false;
            break;
          }
          const auto length = read_be(frame, at, size);
          if (length == 0 || length > frame.size() - at - size) {
            exact = false;
            break;
          }
          at += size + length;
        }
        if (exact) {
          return size;
        }
      }
      return std::nullopt;
    }

    std::optional<std::vector<std::uint8_t>> replace_in_start_code_frame(byte_view frame, bool hevc, int type,
                                                                          byte_view unit) {
      if (frame.size() <= 2) {
        return std::nullopt;
      }
      for (const auto &found : bitstream::split_annexb(frame)) {
        if (unit_type(found.bytes, hevc) == type) {
          return splice(frame, found.offset, found.offset + found.bytes.size(), unit);
        }
      }
      return std::nullopt;
    }

    std::optional<std::vector<std::uint8_t>> replace_in_prefixed_frame(byte_view frame, bool hevc, int type,
                                                                        byte_view unit) {
      const auto size = prefix_size_of(frame);
      if (!size) {
        return std::nullopt;
      }
      std::size_t at = 0;
      while (at < frame.size()) {
        const auto length = static_cast<std::size_t>(read_be(frame, at, *size));
        const auto body = frame.subspan(at + *size, length);
        if (unit_type(body, hevc) == type) {
          // A length the prefix cannot hold would corrupt every unit after it.
          if (*size < 8 && unit.size() >> (8 * *size) != 0) {
            return std::nullopt;
          }
          std::vector<std::uint8_t> prefixed(*size + unit.size());
          for (std::size_t i = 0; i < *size; ++i) {
            prefixed[i] = static_cast<std::uint8_t>(unit.size() >> (8 * (*size - 1 - i)));
          }
          std::copy(unit.begin(), unit.end(), prefixed.begin() + static_cast<std::ptrdiff_t>(*size));
          return splice(frame, at, at + *size + length, prefixed);
        }
        at += *size + length;
      }
      return std::nullopt;
    }

  }  // namespace

  std::optional<std::vector<std::uint8_t>> replace_nal_unit_of_type(byte_view frame, bool hevc, int type, byte_view unit) {
    if (auto replaced = replace_in_start_code_frame(frame, hevc, type, unit)) {
      return replaced;
    }
    return replace_in_prefixed_frame(frame, hevc, type, unit);
  }

  std::vector<std::uint8_t> replace_nal_unit(byte_view frame, byte_view old_unit, byte_view new_unit) {
    const std::vector<std::uint8_t> unchanged(frame.begin(), frame.end());
    if (old_unit.empty() || new_unit.empty()) {
      return unchanged;
    }

    const auto window = frame.first(std::min(frame.size(), search_window));
    const auto found = std::search(window.begin(), window.end(), old_unit.begin(), old_unit.end());
    if (found != window.end()) {
      const auto position = static_cast<std::size_t>(found - window.begin());
      if (at_unit_boundary(frame, position, old_unit)) {
        return splice(frame, position, position + old_unit.size(), new_unit);
      }
    }

    const auto unit = bare_unit(new_unit);
    if (const auto kind = kind_of(unit)) {
      if (auto replaced = replace_nal_unit_of_type(frame, kind->hevc, kind->type, unit)) {
        return std::move(*replaced);
      }
    }
    return unchanged;
  }

}  // namespace stream
