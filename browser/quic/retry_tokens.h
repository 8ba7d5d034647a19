#pragma once
// Retry packets and their tokens: a client that returns a token proves that
// it receives packets at the address it sends from, and the server keeps no
// state between the Retry and the client's answer. Tokens are sealed with a
// key random to this process (they die with it) and bound to the client's
// address and the connection ids of the exchange.

#include <ngtcp2/ngtcp2.h>

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace quillmere {

  // How long a client may take to come back with its token.
  inline constexpr ngtcp2_duration retry_token_lifetime = 10 * NGTCP2_SECONDS;

  enum class retry_token_state { absent, valid, invalid };

  struct retry_token_check {
    retry_token_state state = retry_token_state::absent;
    // When valid: the connection id of the client's first Initial, before the Retry.
    ngtcp2_cid original_dcid {};
  };

  class retry_tokens {
  public:
    retry_tokens();
    retry_tokens(const retry_tokens &) = delete;
    retry_tokens &operator=(const retry_tokens &) = delete;

    // Tokens of any other kind count as absent: this server hands out no others.
    retry_token_check examine(const ngtcp2_pkt_hd &initial, const sockaddr *from, socklen_t from_length, ngtcp2_tstamp now) const;

    // A Retry for the Initial into `packet`: its length, or 0 when it cannot be made.
    std::size_t write_retry(const ngtcp2_pkt_hd &initial, const sockaddr *from, socklen_t from_length, ngtcp2_tstamp now,
                            std::uint8_t *packet, std::size_t capacity) const;
    // The stateless refusal of a token that does not verify: the client
    // learns at once instead of by its handshake timing out.
    static std::size_t write_refusal(const ngtcp2_pkt_hd &initial, std::uint8_t *packet, std::size_t capacity);

  private:
    std::array<std::uint8_t, 32> secret_ {};
  };

}  // namespace quillmere
