#include "display_device/edid.h"

#include "display_device/logging.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <numeric>

namespace display_device {

  namespace {

    constexpr std::size_t block_size = 128;
    constexpr std::array<std::uint8_t, 8> fixed_header {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

    std::uint16_t read_be16(std::span<const std::uint8_t> data, std::size_t offset) {
      return static_cast<std::uint16_t>(data[offset] << 8 | data[offset + 1]);
    }

    std::uint16_t read_le16(std::span<const std::uint8_t> data, std::size_t offset) {
      return static_cast<std::uint16_t>(data[offset] | data[offset + 1] << 8);
    }

    std::uint32_t read_le32(std::span<const std::uint8_t> data, std::size_t offset) {
      return static_cast<std::uint32_t>(data[offset]) |
             static_cast<std::uint32_t>(data[offset + 1]) << 8 |
             static_cast<std::uint32_t>(data[offset + 2]) << 16 |
             static_cast<std::uint32_t>(data[offset + 3]) << 24;
    }

    // Three 5-bit letter codes (1 = 'A') packed into bits 14..0.
    std::optional<std::string> manufacturer_letters(std::uint16_t packed) {
      std::string letters;
      for (int shift : {10, 5, 0}) {
        const int code = (packed >> shift) & 0x1F;
        if (code < 1 || code > 26) {
          return std::nullopt;
        }
        letters += static_cast<char>('A' + code - 1);
      }
      return letters;
    }

  }  // namespace

  std::optional<EdidSummary> parse_edid(std::span<const std::uint8_t> data) {
    if (data.empty()) {
      return std::nullopt;
    }
    if (data.size() < block_size) {
      DD_LOG(warning) << "EDID data size is too small: " << data.size();
      return std::nullopt;
    }
    if (!std::equal(fixed_header.begin(), fixed_header.end(), data.begin())) {
      DD_LOG(warning) << "EDID data does not contain fixed header.";
      return std::nullopt;
    }
    // Only the base block is checked; extension blocks carry their own sums.
    const auto sum = std::accumulate(data.begin(), data.begin() + block_size, 0u);
    if (sum % 256 != 0) {
      DD_LOG(warning) << "EDID checksum verification failed.";
      return std::nullopt;
    }
    auto manufacturer = manufacturer_letters(read_be16(data, 8));
    if (!manufacturer) {
      DD_LOG(warning) << "EDID manufacturer id is out of range.";
      return std::nullopt;
    }

    char product_code[5];
    std::snprintf(product_code, sizeof(product_code), "%04X", static_cast<unsigned>(read_le16(data, 10)));

    return EdidSummary {
      .manufacturer_id = std::move(*manufacturer),
      .product_code = product_code,
      .serial_number = read_le32(data, 12),
    };
  }

}  // namespace display_device
