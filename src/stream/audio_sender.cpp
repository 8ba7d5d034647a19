#include "stream/audio_sender.h"

#include "foundation/logging.h"
#include "foundation/wire_bytes.h"
#include "platform/datagram.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace stream {

  namespace {

    constexpr std::uint8_t rtp_version = 0x80;
    constexpr std::array<std::uint8_t, audio_data_slots * audio_parity_slots> parity_rows {
      0x77, 0x40, 0x38, 0x0E,
      0xC7, 0xA7, 0x0D, 0x6C,
    };

    std::size_t padded_length(std::size_t length) {
      return (length / crypto::aes_block_size + 1) * crypto::aes_block_size;
    }

  }  // namespace

  audio_stream_state::audio_stream_state(): shards(audio_slot_size * (audio_data_slots + audio_parity_slots)) {
    for (std::size_t i = 0; i < slots.size(); ++i) {
      slots[i] = shards.data() + i * audio_slot_size;
    }
    fec_header[0] = rtp_version;
    fec_header[1] = audio_fec_payload_type;
    fec_header[13] = audio_payload_type;
  }

  audio_sender::audio_sender(int socket): socket_(socket) {
    codec_ = fec_codec_create(audio_data_slots, audio_parity_slots);
    if (codec_ == nullptr) {
      BOOST_LOG(error_log) << "Couldn't create the audio FEC codec; audio goes without parity";
      return;
    }
    std::copy(parity_rows.begin(), parity_rows.end(), fec_codec_parity_matrix(codec_));
  }

  audio_sender::~audio_sender() {
    if (codec_ != nullptr) {
      fec_codec_release(codec_);
    }
  }

  void audio_sender::send_packet(audio_session_view &session, std::span<const std::uint8_t> packet) {
    auto &state = *session.state;
    const std::uint16_t n = state.sequence;
    const std::uint32_t t = state.timestamp;
    std::uint8_t *slot = state.slots[n & 3];

    // The slot is all the room there is: a longer payload is refused, never written past it.
    const std::size_t needed = session.cipher != nullptr ? padded_length(packet.size()) : packet.size();
    if (needed > audio_slot_size) {
      BOOST_LOG(error_log) << "Audio packet too large for its slot: [" << packet.size() << "]"
                           << " bytes";
      return;
    }
    std::size_t length = packet.size();
    if (session.cipher != nullptr) {
      crypto::iv_t iv(crypto::aes_block_size);
      byte_order::store_be32(iv.data(), session.key_id + n);
      const std::string_view plaintext {reinterpret_cast<const char *>(packet.data()), packet.size()};
      const int encrypted = session.cipher->encrypt(plaintext, slot, iv);
      if (encrypted < 0) {
        BOOST_LOG(error_log) << "Couldn't encode audio packet";
        return;
      }
      length = static_cast<std::size_t>(encrypted);
    } else {
      std::copy(packet.begin(), packet.end(), slot);
    }
    // Parity covers the group's fourth length in every slot: shorter packets count as zero-padded.
    std::fill(slot + length, slot + audio_slot_size, 0);

    BOOST_LOG(verbose_log) << "Audio [seq " << n << ", pts " << t << "] ::  send...";
    std::array<std::uint8_t, audio_header_size> header {};
    header[0] = rtp_version;
    header[1] = audio_payload_type;
    byte_order::store_be16(header.data() + 2, n);
    byte_order::store_be32(header.data() + 4, t);
    state.sequence = static_cast<std::uint16_t>(n + 1);
    state.timestamp = t + static_cast<std::uint32_t>(session.packet_duration);

    platf::send_datagram({
      .header = header.data(),
      .header_size = header.size(),
      .payload = slot,
      .payload_size = length,
      .socket = socket_,
      .target_address = session.peer.address(),
      .target_port = session.peer.port(),
      .source_address = session.source,
    });

    if ((n & 3) == 0) {
      byte_order::store_be16(state.fec_header.data() + 14, n);
      byte_order::store_be32(state.fec_header.data() + 16, t);
    }
    if ((n & 3) == 3) {
      send_parity(session, n, length);
    }
  }

  void audio_sender::send_parity(audio_session_view &session, std::uint16_t last_sequence, std::size_t length) {
    if (codec_ == nullptr) {
      return;
    }
    auto &state = *session.state;
    fec_codec_encode(codec_, state.slots.data(), static_cast<std::int32_t>(state.slots.size()),
                     static_cast<std::int32_t>(length));
    for (std::uint8_t i = 0; i < audio_parity_slots; ++i) {
      state.fec_header[12] = i;
      byte_order::store_be16(state.fec_header.data() + 2, static_cast<std::uint16_t>(last_sequence + 1 + i));
      platf::send_datagram({
        .header = state.fec_header.data(),
        .header_size = state.fec_header.size(),
        .payload = state.slots[audio_data_slots + i],
        .payload_size = length,
        .socket = socket_,
        .target_address = session.peer.address(),
        .target_port = session.peer.port(),
        .source_address = session.source,
      });
      BOOST_LOG(verbose_log) << "Audio FEC [" << (last_sequence & ~3) << " " << static_cast<int>(i) << "] ::  send...";
    }
  }

}  // namespace stream
