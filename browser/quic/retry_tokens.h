#pragma once
// Retry packets and their tokens: a client that returns a token proves that
// it receives packets at the address it sends from, and the server keeps no
// state between the Retry and the client's answer. Tokens are sealed with a
// key random to this process (they die with it) and bound to the client's
// address and the connection ids of the exchange. A client whose handshake
// completed also gets a token for its next connections (in a NEW_TOKEN
// frame), bound to its address alone, so that it skips the Retry round trip
// while others crowd the listener.

#include <ngtcp2/ngtcp2.h>

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace quillmere {

  // How long a client may take to come back with its token.
  inline constexpr ngtcp2_duration retry_token_lifetime = 10 * NGTCP2_SECONDS;
  // How long a token for the next connections proves its client's address.
  inline constexpr ngtcp2_duration returning_token_lifetime = 3600 * NGTCP2_SECONDS;

  enum class retry_token_state { absent, valid, invalid };

  struct retry_token_check {
    retry_token_state state = retry_token_state::absent;
    // Valid and answering a Retry: original_dcid is the connection id of the
    // client's first Initial, before the Retry.
    bool after_retry = false;
    ngtcp2_cid original_dcid {};
  };

  class retry_tokens {
  public:
    retry_tokens();
    retry_tokens(const retry_tokens &) = delete;
    retry_tokens &operator=(const retry_tokens &) = delete;

    // A token for the next connections that does not verify (an earlier
    // run's, another address's, an expired one) counts as absent: its
    // client is new, not refused. So do tokens of any other kind.
    retry_token_check examine(const ngtcp2_pkt_hd &initial, const sockaddr *from, socklen_t from_length, ngtcp2_tstamp now) const;

    // A Retry for the Initial into `packet`: its length, or 0 when it cannot be made.
    std::size_t write_retry(const ngtcp2_pkt_hd &initial, const sockaddr *from, socklen_t from_length, ngtcp2_tstamp now,
                            std::uint8_t *packet, std::size_t capacity) const;
    // The stateless refusal of an Initial (a Retry token that does not
    // verify, no room for its connection) with a transport error code: the
    // client learns at once instead of by its handshake timing out.
    static std::size_t write_refusal(const ngtcp2_pkt_hd &initial, std::uint64_t code, std::uint8_t *packet, std::size_t capacity);
    // A token for the client's next connections into `token` (at least
    // NGTCP2_CRYPTO_MAX_REGULAR_TOKENLEN bytes): its length, or 0.
    std::size_t write_returning_token(const sockaddr *to, socklen_t to_length, ngtcp2_tstamp now, std::uint8_t *token) const;

  private:
    std::array<std::uint8_t, 32> secret_ {};
  };

}  // namespace quillmere
