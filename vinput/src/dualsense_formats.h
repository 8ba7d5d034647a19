#pragma once
// Every byte that crosses the emulated DualSense's Bluetooth HID link: the
// report descriptor, the input report layout, the output report block, the
// three feature replies and the checksum of the Bluetooth framing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vinput::dualsense {

inline constexpr std::size_t descriptor_size = 279;
extern const std::array<std::uint8_t, descriptor_size> report_descriptor;

// The 78-byte input report 0x31: id, 0x00, the 63-byte body the pad keeps as
// its state, nine zero bytes, the checksum.
inline constexpr std::uint8_t input_report_id = 0x31;
inline constexpr std::size_t input_report_size = 78;
inline constexpr std::size_t body_size = 63;

// Positions in the body (report byte minus 2).
namespace body {
  inline constexpr std::size_t left_stick_x = 0;
  inline constexpr std::size_t left_stick_y = 1;
  inline constexpr std::size_t right_stick_x = 2;
  inline constexpr std::size_t right_stick_y = 3;
  inline constexpr std::size_t left_trigger = 4;
  inline constexpr std::size_t right_trigger = 5;
  inline constexpr std::size_t sequence = 6;
  inline constexpr std::size_t buttons = 7;  // four bytes
  inline constexpr std::size_t gyroscope = 15;  // x, y, z: signed 16-bit each
  inline constexpr std::size_t accelerometer = 21;
  inline constexpr std::size_t timestamp = 27;  // unsigned 32-bit, 333 ns units
  inline constexpr std::size_t touch_points = 32;  // two points of 4 bytes
  inline constexpr std::size_t status = 52;
  inline constexpr std::size_t status_tail = 53;
}  // namespace body

// Feature replies as sent, before the checksum goes into their last 4 bytes.
extern const std::array<std::uint8_t, 41> calibration_report;  // 0x05
extern const std::array<std::uint8_t, 20> pairing_report;      // 0x09, address in bytes 1 to 6
extern const std::array<std::uint8_t, 64> firmware_report;     // 0x20

// The common 47-byte block of an output report: from byte 1 of the USB form
// (0x02), else from byte 2 or 3 of the Bluetooth form as byte 1 says.
std::size_t output_block_offset(const std::uint8_t *report);
inline constexpr std::size_t output_block_size = 47;

namespace block {
  inline constexpr std::size_t valid_flags0 = 0;
  inline constexpr std::size_t valid_flags1 = 1;
  inline constexpr std::size_t right_motor = 2;
  inline constexpr std::size_t left_motor = 3;
  inline constexpr std::size_t right_trigger = 10;  // mode, then 10 parameter bytes
  inline constexpr std::size_t left_trigger = 21;
  inline constexpr std::size_t valid_flags2 = 38;
  inline constexpr std::size_t led_red = 44;
}  // namespace block

// The standard CRC-32 (zlib's) continued over more bytes.
std::uint32_t crc32(std::uint32_t crc, std::span<const std::uint8_t> bytes);
// Over a prefix byte (0xA1 for input, 0xA3 for feature reports) and all but
// the report's last four bytes, stored little-endian in those four.
void seal_report(std::uint8_t prefix, std::span<std::uint8_t> report);

inline constexpr std::uint8_t input_prefix = 0xA1;
inline constexpr std::uint8_t feature_prefix = 0xA3;

}  // namespace vinput::dualsense
