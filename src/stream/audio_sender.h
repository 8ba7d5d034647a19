#pragma once
// The sending half of the audio send thread: every encoded packet of a
// session goes out behind a 12-byte RTP-style header, encrypted with AES-CBC
// when the session asked for it, and each group of four packets is followed
// by two Reed-Solomon parity packets over a fixed coding matrix.

#include "fec/fec.h"
#include "foundation/crypto_cipher.h"

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace stream {

  inline constexpr std::size_t audio_header_size = 12;
  inline constexpr std::size_t audio_fec_header_size = 24;
  inline constexpr std::size_t audio_slot_size = 2048;
  inline constexpr std::size_t audio_data_slots = 4;
  inline constexpr std::size_t audio_parity_slots = 2;
  inline constexpr std::uint8_t audio_payload_type = 97;
  inline constexpr std::uint8_t audio_fec_payload_type = 127;

  // What a session keeps for its audio from packet to packet.
  struct audio_stream_state {
    audio_stream_state();

    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    // Slots 0 to 3 hold the current group's packets, 4 and 5 its parity.
    std::vector<std::uint8_t> shards;
    std::array<std::uint8_t *, audio_data_slots + audio_parity_slots> slots {};
    std::array<std::uint8_t, audio_fec_header_size> fec_header {};
  };

  struct audio_session_view {
    crypto::aes_cbc_context *cipher = nullptr;  // null: audio is not encrypted
    std::uint32_t key_id = 0;
    int packet_duration = 0;  // milliseconds
    audio_stream_state *state = nullptr;
    boost::asio::ip::udp::endpoint peer;
    boost::asio::ip::address source;
  };

  class audio_sender {
  public:
    explicit audio_sender(int socket);
    ~audio_sender();
    audio_sender(const audio_sender &) = delete;
    audio_sender &operator=(const audio_sender &) = delete;

    // A packet that cannot be encrypted, or would not fit its slot, is
    // dropped with the session's counters unchanged.
    void send_packet(audio_session_view &session, std::span<const std::uint8_t> packet);

  private:
    void send_parity(audio_session_view &session, std::uint16_t last_sequence, std::size_t length);

    int socket_;
    fec_codec *codec_ = nullptr;
  };

}  // namespace stream
