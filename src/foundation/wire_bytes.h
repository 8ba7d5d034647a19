#pragma once
// Fixed-width numbers in byte buffers with an explicit byte order. Callers
// check the buffer's length before they load or store.

#include <cstddef>
#include <cstdint>

namespace byte_order {

  template <std::size_t N>
  std::uint64_t load_be(const std::uint8_t *at) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < N; ++i) {
      value = value << 8 | at[i];
    }
    return value;
  }

  template <std::size_t N>
  std::uint64_t load_le(const std::uint8_t *at) {
    std::uint64_t value = 0;
    for (std::size_t i = N; i-- > 0;) {
      value = value << 8 | at[i];
    }
    return value;
  }

  template <std::size_t N>
  void store_be(std::uint8_t *at, std::uint64_t value) {
    for (std::size_t i = N; i-- > 0;) {
      at[i] = static_cast<std::uint8_t>(value);
      value >>= 8;
    }
  }

  template <std::size_t N>
  void store_le(std::uint8_t *at, std::uint64_t value) {
    for (std::size_t i = 0; i < N; ++i) {
      at[i] = static_cast<std::uint8_t>(value);
      value >>= 8;
    }
  }

  inline std::uint16_t load_le16(const std::uint8_t *at) {
    return static_cast<std::uint16_t>(load_le<2>(at));
  }

  inline std::uint32_t load_le32(const std::uint8_t *at) {
    return static_cast<std::uint32_t>(load_le<4>(at));
  }

  inline std::uint32_t load_be32(const std::uint8_t *at) {
    return static_cast<std::uint32_t>(load_be<4>(at));
  }

  inline void store_be16(std::uint8_t *at, std::uint16_t value) {
    store_be<2>(at, value);
  }

  inline void store_be32(std::uint8_t *at, std::uint32_t value) {
    store_be<4>(at, value);
  }

  inline void store_le16(std::uint8_t *at, std::uint16_t value) {
    store_le<2>(at, value);
  }

  inline void store_le32(std::uint8_t *at, std::uint32_t value) {
    store_le<4>(at, value);
  }

  inline void store_le64(std::uint8_t *at, std::uint64_t value) {
    store_le<8>(at, value);
  }

}  // namespace byte_order
