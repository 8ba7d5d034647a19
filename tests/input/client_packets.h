#pragma once
// Client input packets as a client writes them: the 8-byte header (size of
// what follows, big-endian; magic, little-endian) and each kind's record.

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

namespace client_packets {

  using bytes = std::vector<std::uint8_t>;

  class writer {
  public:
    explicit writer(std::uint32_t magic) { le32(magic); }
    writer &u8(unsigned value) {
      out_.push_back(static_cast<std::uint8_t>(value));
      return *this;
    }
    writer &le16(unsigned value) { return u8(value).u8(value >> 8); }
    writer &be16(int value) { return u8(static_cast<unsigned>(value) >> 8).u8(static_cast<unsigned>(value)); }
    writer &le32(std::uint32_t value) { return le16(value & 0xFFFF).le16(value >> 16); }
    writer &f32(float value) { return le32(std::bit_cast<std::uint32_t>(value)); }
    writer &zeros(int count) {
      out_.insert(out_.end(), count, 0);
      return *this;
    }
    writer &text(const std::string &text) {
      out_.insert(out_.end(), text.begin(), text.end());
      return *this;
    }
    // The header's size counts the magic and the payload.
    bytes done() const {
      bytes packet;
      const auto size = static_cast<std::uint32_t>(out_.size());
      for (int shift = 24; shift >= 0; shift -= 8) {
        packet.push_back(static_cast<std::uint8_t>(size >> shift));
      }
      packet.insert(packet.end(), out_.begin(), out_.end());
      return packet;
    }

  private:
    bytes out_;
  };

  inline constexpr std::uint32_t key_down_magic = 3, key_up_magic = 4;

  inline bytes key(std::uint32_t magic, std::uint8_t virtual_key, std::uint8_t modifiers = 0, std::uint8_t flags = 0) {
    return writer {magic}.u8(flags).u8(virtual_key).u8(0).u8(modifiers).zeros(2).done();
  }
  inline bytes key_down(std::uint8_t virtual_key, std::uint8_t modifiers = 0, std::uint8_t flags = 0) {
    return key(key_down_magic, virtual_key, modifiers, flags);
  }
  inline bytes key_up(std::uint8_t virtual_key, std::uint8_t modifiers = 0, std::uint8_t flags = 0) {
    return key(key_up_magic, virtual_key, modifiers, flags);
  }

  inline bytes abs_move(int x, int y, int width, int height) {
    return writer {5}.be16(x).be16(y).zeros(2).be16(width).be16(height).done();
  }

  inline bytes rel_move(int dx, int dy) {
    return writer {7}.be16(dx).be16(dy).done();
  }

  inline bytes button_down(int button) {
    return writer {8}.u8(button).done();
  }
  inline bytes button_up(int button) {
    return writer {9}.u8(button).done();
  }

  inline bytes scroll(int amount) {
    return writer {0x0A}.be16(amount).be16(amount).zeros(2).done();
  }
  inline bytes hscroll(int amount) {
    return writer {0x55000001}.be16(amount).done();
  }

  struct pad_state {
    int number = 0;
    unsigned active_mask = 1;
    std::uint32_t buttons = 0;
    unsigned left_trigger = 0, right_trigger = 0;
    int left_x = 0, left_y = 0, right_x = 0, right_y = 0;
  };
  inline bytes controller(const pad_state &s) {
    return writer {0x0C}
      .zeros(2)
      .le16(static_cast<unsigned>(s.number))
      .le16(s.active_mask)
      .zeros(2)
      .le16(s.buttons & 0xFFFF)
      .u8(s.left_trigger)
      .u8(s.right_trigger)
      .le16(static_cast<unsigned>(s.left_x))
      .le16(static_cast<unsigned>(s.left_y))
      .le16(static_cast<unsigned>(s.right_x))
      .le16(static_cast<unsigned>(s.right_y))
      .zeros(2)
      .le16(s.buttons >> 16)
      .zeros(2)
      .done();
  }

  inline bytes text(const std::string &utf8) {
    return writer {0x17}.text(utf8).done();
  }

  struct contact {
    std::uint8_t event_type = 1;
    std::uint32_t pointer_id = 0;
    float x = 0.5f, y = 0.5f, pressure = 0.5f;
    std::uint16_t rotation = 0xFFFF;
    float major = 0, minor = 0;
    std::uint8_t tool_type = 1, pen_buttons = 0, tilt = 0xFF;  // pen only
  };
  inline bytes touch(const contact &c) {
    return writer {0x55000002}
      .u8(c.event_type)
      .u8(0)
      .le16(c.rotation)
      .le32(c.pointer_id)
      .f32(c.x)
      .f32(c.y)
      .f32(c.pressure)
      .f32(c.major)
      .f32(c.minor)
      .done();
  }
  inline bytes pen(const contact &c) {
    return writer {0x55000003}
      .u8(c.event_type)
      .u8(c.tool_type)
      .u8(c.pen_buttons)
      .u8(0)
      .f32(c.x)
      .f32(c.y)
      .f32(c.pressure)
      .le16(c.rotation)
      .u8(c.tilt)
      .u8(0)
      .f32(c.major)
      .f32(c.minor)
      .done();
  }

  inline bytes arrival(int number, int type, unsigned capabilities, std::uint32_t supported_buttons = 0xFFFFFFFF) {
    return writer {0x55000004}.u8(number).u8(type).le16(capabilities).le32(supported_buttons).done();
  }
  inline bytes pad_touch(int number, int event_type, std::uint32_t pointer_id, float x, float y, float pressure) {
    return writer {0x55000005}.u8(number).u8(event_type).zeros(2).le32(pointer_id).f32(x).f32(y).f32(pressure).done();
  }
  inline bytes motion(int number, int type, float x, float y, float z) {
    return writer {0x55000006}.u8(number).u8(type).zeros(2).f32(x).f32(y).f32(z).done();
  }
  inline bytes battery(int number, int state, int percentage) {
    return writer {0x55000007}.u8(number).u8(state).u8(percentage).u8(0).done();
  }

}  // namespace client_packets
