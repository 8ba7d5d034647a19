/*
 * Cuts an Annex B buffer into units by searching for start codes, and converts payloads between
 * escaped and raw form in a single pass that counts consecutive zero bytes. The units are views
 * into the caller's buffer, so they last only as long as it does, while the conversions return new
 * vectors.
 */
#include "nal_units.h"

#include <algorithm>

namespace bitstream {

  namespace {
    // Index of the byte after the next 00 00 01 at or after from, or size when none.
    std::size_t next_start(std::span<const std::uint8_t> s, std::size_t from, std::size_t &code_begin) {
      // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
      // bytes.
      for (auto i = from; i + 2 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
          code_begin = i;
          return i + 3;
        }
      }
      code_begin = s.size();
      return s.size();
    }
  }  // namespace

  std::vector<nal_unit_view> split_annexb(std::span<const std::uint8_t> stream) {
    std::vector<nal_unit_view> units;
    std::size_t code_begin = 0;
    auto begin = next_start(stream, 0, code_begin);
    while (begin < stream.size()) {
      std::size_t next_code = 0;
      auto next = next_start(stream, begin, next_code);
      auto end = next_code;
      // Zero bytes before the next start code belong to it (zero_byte, trailing_zero_8bits).
      while (end > begin && stream[end - 1] == 0) {
        --end;
      }
      if (end > begin) {
        units.push_back({stream.subspan(begin, end - begin), begin});
      }
      begin = next;
    }
    return units;
  }

  std::vector<std::uint8_t> unescape_rbsp(std::span<const std::uint8_t> escaped) {
    std::vector<std::uint8_t> out;
    out.reserve(escaped.size());
    int zeros = 0;
    for (auto byte : escaped) {
      if (zeros >= 2 && byte == 3) {
        // The count restarts after a dropped 03, so 00 00 03 00 00 03 01 comes out as 00 00 00 00
        // 01.
        zeros = 0;
        continue;
      }
      out.push_back(byte);
      zeros = byte == 0 ? zeros + 1 : 0;
    }
    return out;
  }

  std::vector<std::uint8_t> escape_rbsp(std::span<const std::uint8_t> rbsp) {
    std::vector<std::uint8_t> out;
    out.reserve(rbsp.size() + rbsp.size() / 64 + 2);
    int zeros = 0;
    for (auto byte : rbsp) {
      if (zeros >= 2 && byte <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(byte);
      zeros = byte == 0 ? zeros + 1 : 0;
    }
    // Without this 03, a unit ending in 00 00 would lose those bytes in split_annexb, which strips
    // trailing zeros.
    if (zeros >= 2) {
      out.push_back(3);
    }
    return out;
  }

  std::vector<std::uint8_t> annexb_unit(std::span<const std::uint8_t> escaped_unit) {
    std::vector<std::uint8_t> out(4 + escaped_unit.size());
    out[3] = 1;
    std::copy(escaped_unit.begin(), escaped_unit.end(), out.begin() + 4);
    return out;
  }

}  // namespace bitstream
