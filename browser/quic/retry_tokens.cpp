/*
 * Writes and checks the address tokens of the QUIC handshake, along with the stateless Retry and
 * refusal packets. One secret seals both kinds of token, and the first byte tells them apart.
 * write_retry() seals the client's original id into a token that examine() later opens, so nothing
 * is stored in between.
 */
#include "quic/retry_tokens.h"

#include <ngtcp2/ngtcp2_crypto.h>
#include <openssl/rand.h>

namespace quillmere {

  namespace {
    // As long as the server's own connection ids: the client's next Initial
    // is addressed to this one.
    constexpr std::size_t retry_id_length = 18;

    // The ngtcp2 writers return a negative code on failure; it becomes 0, which callers treat as
    // nothing to send.
    std::size_t written_size(ngtcp2_ssize written) {
      return written > 0 ? static_cast<std::size_t>(written) : 0;
    }
  }  // namespace

  retry_tokens::retry_tokens() {
    RAND_bytes(secret_.data(), static_cast<int>(secret_.size()));
  }

  retry_token_check retry_tokens::examine(const ngtcp2_pkt_hd &initial, const sockaddr *from, socklen_t from_length,
                                         ngtcp2_tstamp now) const {
    retry_token_check result;
    // Has to precede the reads of the token's first byte below.
    if (initial.token.len == 0) {
      return result;
    }
    const auto *address = reinterpret_cast<const ngtcp2_sockaddr *>(from);
    if (initial.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_REGULAR) {
      // Checked against address and age only: a token issued at 100 s still proves its address at
      // 3000 s, but at 4000 s it is past its 3600 s and the state stays absent.
      if (ngtcp2_crypto_verify_regular_token(initial.token.base, initial.token.len, secret_.data(), secret_.size(), address, from_length,
                                             returning_token_lifetime, now) == 0) {
        result.state = retry_token_state::valid;
      }
      return result;
    }
    if (initial.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
      return result;
    }
    // The id this Initial is addressed to must be the one write_retry() chose, and success fills
    // in original_dcid. Failure is invalid rather than absent because a client accepts only one
    // Retry per attempt, so a second would not help it. A token made at 100 s passes at 105 s and
    // fails at 111 s.
    bool valid = ngtcp2_crypto_verify_retry_token(&result.original_dcid, initial.token.base, initial.token.len, secret_.data(), secret_.size(),
                                                  initial.version, address, from_length, &initial.dcid, retry_token_lifetime, now) == 0;
    result.state = valid ? retry_token_state::valid : retry_token_state::invalid;
    result.after_retry = valid;
    return result;
  }

  std::size_t retry_tokens::write_retry(const ngtcp2_pkt_hd &initial, const sockaddr *from, socklen_t from_length, ngtcp2_tstamp now,
                                        std::uint8_t *packet, std::size_t capacity) const {
    ngtcp2_cid retry_id {};
    retry_id.datalen = retry_id_length;
    // A fresh id that the client must use from now on; the token is bound to it.
    RAND_bytes(retry_id.data, static_cast<int>(retry_id.datalen));
    std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token {};
    auto token_length = ngtcp2_crypto_generate_retry_token(token.data(), secret_.data(), secret_.size(), initial.version,
                                                           reinterpret_cast<const ngtcp2_sockaddr *>(from), from_length, &retry_id,
                                                           &initial.dcid, now);
    if (token_length < 0) {
      return 0;
    }
    // Goes to the id the client chose for itself. Its original destination id is not sent in the
    // clear but enters the integrity tag by which the client checks the Retry.
    return written_size(ngtcp2_crypto_write_retry(packet, capacity, initial.version, &initial.scid, &retry_id, &initial.dcid, token.data(),
                                                  static_cast<std::size_t>(token_length)));
  }

  // The client's ids are swapped to address the reply, since the server has no id of its own yet.
  // No secret is involved, hence static.
  std::size_t retry_tokens::write_refusal(const ngtcp2_pkt_hd &initial, std::uint64_t code, std::uint8_t *packet, std::size_t capacity) {
    return written_size(
      ngtcp2_crypto_write_connection_close(packet, capacity, initial.version, &initial.scid, &initial.dcid, code, nullptr, 0));
  }

  std::size_t retry_tokens::write_returning_token(const sockaddr *to, socklen_t to_length, ngtcp2_tstamp now, std::uint8_t *token) const {
    return written_size(ngtcp2_crypto_generate_regular_token(token, secret_.data(), secret_.size(), reinterpret_cast<const ngtcp2_sockaddr *>(to),
                                                             to_length, now));
  }

}  // namespace quillmere
