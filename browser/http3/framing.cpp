#include "http3/framing.h"

#include <set>

namespace quillmere::h3 {

  bool is_reserved(std::uint64_t type) {
    return type >= 0x21 && (type - 0x21) % 0x1f == 0;
  }

  std::optional<std::pair<std::uint64_t, std::size_t>> read_varint(std::string_view bytes) {
    if (bytes.empty()) {
      return std::nullopt;
    }
    auto first = static_cast<std::uint8_t>(bytes[0]);
    std::size_t size = std::size_t {1} << (first >> 6);
    if (bytes.size() < size) {
      return std::nullopt;
    }
    std::uint64_t value = first & 0x3f;
    for (std::size_t i = 1; i < size; ++i) {
      value = value << 8 | static_cast<std::uint8_t>(bytes[i]);
    }
    return std::pair<std::uint64_t, std::size_t>(value, size);
  }

  std::size_t varint_size(std::uint64_t value) {
    if (value < 64) {
      return 1;
    }
    if (value < 16384) {
      return 2;
    }
    if (value < 1073741824) {
      return 4;
    }
    return 8;
  }

  void write_varint(std::string &out, std::uint64_t value) {
    auto size = varint_size(value);
    std::uint8_t prefix = size == 1 ? 0x00 : size == 2 ? 0x40 : size == 4 ? 0x80 : 0xc0;
    for (std::size_t i = size; i-- > 0;) {
      auto byte = static_cast<std::uint8_t>(value >> (8 * i));
      if (i == size - 1) {
        byte = static_cast<std::uint8_t>((byte & 0x3f) | prefix);
      }
      out.push_back(static_cast<char>(byte));
    }
  }

  std::optional<frame_header> read_frame_header(std::string_view bytes) {
    auto type = read_varint(bytes);
    if (!type) {
      return std::nullopt;
    }
    auto length = read_varint(bytes.substr(type->second));
    if (!length) {
      return std::nullopt;
    }
    return frame_header {type->first, length->first, type->second + length->second};
  }

  std::string frame(std::uint64_t type, std::string_view payload) {
    std::string out;
    write_varint(out, type);
    write_varint(out, payload.size());
    out += payload;
    return out;
  }

  std::string encode_settings(const settings_list &settings) {
    std::string payload;
    for (const auto &[id, value] : settings) {
      write_varint(payload, id);
      write_varint(payload, value);
    }
    return frame(frame_settings, payload);
  }

  std::optional<settings_list> decode_settings(std::string_view payload) {
    settings_list settings;
    std::set<std::uint64_t> seen;
    while (!payload.empty()) {
      auto id = read_varint(payload);
      if (!id) {
        return std::nullopt;
      }
      payload.remove_prefix(id->second);
      auto value = read_varint(payload);
      if (!value) {
        return std::nullopt;
      }
      payload.remove_prefix(value->second);
      if (!seen.insert(id->first).second) {
        return std::nullopt;
      }
      settings.emplace_back(id->first, value->first);
    }
    return settings;
  }

}  // namespace quillmere::h3
