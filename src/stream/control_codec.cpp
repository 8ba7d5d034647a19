#include "stream/control_codec.h"

#include "foundation/wire_bytes.h"

#include <algorithm>
#include <string_view>

namespace stream::control {

  namespace {

    constexpr std::size_t message_header_size = 4;
    constexpr std::uint32_t rumble_magic = 0x00C0FFEE;

    std::string_view as_text(std::span<const std::uint8_t> bytes) {
      return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
    }

    // Little-endian fields appended one after the other.
    class payload_writer {
    public:
      payload_writer &u8(std::uint8_t v) {
        bytes.push_back(v);
        return *this;
      }
      payload_writer &u16(std::uint16_t v) {
        bytes.resize(bytes.size() + 2);
        byte_order::store_le16(bytes.data() + bytes.size() - 2, v);
        return *this;
      }
      payload_writer &u32(std::uint32_t v) {
        bytes.resize(bytes.size() + 4);
        byte_order::store_le32(bytes.data() + bytes.size() - 4, v);
        return *this;
      }
      payload_writer &raw(std::span<const std::uint8_t> v) {
        bytes.insert(bytes.end(), v.begin(), v.end());
        return *this;
      }

      std::vector<std::uint8_t> bytes;
    };

  }  // namespace

  void fill_wrapper_iv(crypto::iv_t &iv, std::uint32_t sequence, bool short_form, direction from) {
    if (short_form) {
      iv.assign(12, 0);
      byte_order::store_le32(iv.data(), sequence);
      iv[10] = static_cast<std::uint8_t>(from);
      iv[11] = 'C';
    } else {
      iv.assign(16, 0);
      iv[0] = static_cast<std::uint8_t>(sequence);
    }
  }

  std::vector<std::uint8_t> message(std::uint16_t type, std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out(message_header_size + payload.size());
    byte_order::store_le16(out.data(), type);
    byte_order::store_le16(out.data() + 2, static_cast<std::uint16_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), out.begin() + message_header_size);
    return out;
  }

  std::span<const std::uint8_t> encode(const sender_state &state, std::span<const std::uint8_t> message,
                                       std::vector<std::uint8_t> &out) {
    if (!state.encrypted) {
      return message;
    }
    const std::uint32_t sequence = (*state.sequence)++;
    fill_wrapper_iv(*state.iv, sequence, state.short_iv, direction::host_to_client);
    out.resize(message.size() + wrapper_overhead);
    const int length = state.cipher->encrypt_tagged(as_text(message), out.data() + 8, *state.iv);
    if (length <= 0) {
      return {};
    }
    byte_order::store_le16(out.data(), IDX_ENCRYPTED);
    byte_order::store_le16(out.data() + 2, static_cast<std::uint16_t>(length + 20));
    byte_order::store_le32(out.data() + 4, sequence);
    return {out.data(), static_cast<std::size_t>(length) + wrapper_overhead};
  }

  open_status open_wrapper(crypto::aes_gcm_context &cipher, crypto::iv_t &iv, bool short_iv,
                           std::span<const std::uint8_t> wrapper, std::vector<std::uint8_t> &plaintext) {
    // Length field and sequence number first; the length counts everything after itself.
    if (wrapper.size() < 6) {
      return open_status::runt;
    }
    const std::size_t length = byte_order::load_le16(wrapper.data());
    if (length < wrapper_overhead || length > wrapper.size() - 2) {
      return open_status::runt;
    }
    const std::uint32_t sequence = byte_order::load_le32(wrapper.data() + 2);
    fill_wrapper_iv(iv, sequence, short_iv, direction::client_to_host);
    if (cipher.decrypt(as_text(wrapper.subspan(6, length - 4)), plaintext, iv) != 0) {
      return open_status::bad_tag;
    }
    return open_status::opened;
  }

  std::vector<std::uint8_t> termination_message() {
    payload_writer reason;
    reason.bytes.resize(4);
    byte_order::store_be32(reason.bytes.data(), termination_reason);
    return message(IDX_TERMINATION, reason.bytes);
  }

  std::optional<std::vector<std::uint8_t>> feedback_message(const platf::gamepad_feedback_msg_t &feedback) {
    payload_writer payload;
    std::uint16_t type = 0;
    switch (feedback.kind) {
      case platf::feedback_kind::rumble:
        type = IDX_RUMBLE_DATA;
        payload.u32(rumble_magic).u16(feedback.id).u16(feedback.data.rumble.lowfreq).u16(feedback.data.rumble.highfreq);
        break;
      case platf::feedback_kind::trigger_rumble:
        type = IDX_RUMBLE_TRIGGERS;
        payload.u16(feedback.id)
          .u16(feedback.data.trigger_rumble.left_trigger)
          .u16(feedback.data.trigger_rumble.right_trigger);
        break;
      case platf::feedback_kind::motion_report_state:
        type = IDX_SET_MOTION_EVENT;
        payload.u16(feedback.id)
          .u16(feedback.data.motion_report_state.report_rate)
          .u8(feedback.data.motion_report_state.motion_type);
        break;
      case platf::feedback_kind::rgb_led:
        type = IDX_SET_RGB_LED;
        payload.u16(feedback.id).u8(feedback.data.rgb_led.r).u8(feedback.data.rgb_led.g).u8(feedback.data.rgb_led.b);
        break;
      case platf::feedback_kind::trigger_effect: {
        const auto &effect = feedback.data.trigger_effect;
        type = IDX_SET_ADAPTIVE_TRIGGERS;
        payload.u16(feedback.id).u8(effect.event_flags).u8(effect.type_left).u8(effect.type_right);
        payload.raw(effect.left).raw(effect.right);
        break;
      }
      default:
        return std::nullopt;
    }
    return message(type, payload.bytes);
  }

  std::vector<std::uint8_t> hdr_mode_message(const video::hdr_info_raw_t &info) {
    const auto &m = info.metadata;
    payload_writer payload;
    payload.u8(info.enabled ? 1 : 0);
    for (const auto &primary : m.display_primaries) {
      payload.u16(primary.x).u16(primary.y);
    }
    payload.u16(m.white_point.x).u16(m.white_point.y);
    payload.u16(m.max_display_luminance).u16(m.min_display_luminance);
    payload.u16(m.max_content_light_level).u16(m.max_frame_average_light_level).u16(m.max_full_frame_luminance);
    return message(IDX_HDR_MODE, payload.bytes);
  }

  std::string reversed_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text(bytes.size() * 2, '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const std::uint8_t b = bytes[bytes.size() - 1 - i];
      text[2 * i] = digits[b >> 4];
      text[2 * i + 1] = digits[b & 0x0F];
    }
    return text;
  }

}  // namespace stream::control
