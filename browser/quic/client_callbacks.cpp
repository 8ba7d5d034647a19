/*
 * Builds the callback table for the client side of an ngtcp2 connection, mostly from the library's
 * own crypto helpers. The table is returned by value, so a caller can fill in more entries without
 * touching another client's.
 */
#include "quic/client_callbacks.h"

#include <ngtcp2/ngtcp2_crypto.h>
#include <openssl/rand.h>

#include <cstddef>
#include <cstdint>

namespace quillmere {

  namespace {
    void random_callback(std::uint8_t *into, std::size_t size, const ngtcp2_rand_ctx *) {
      RAND_bytes(into, static_cast<int>(size));
    }

    // The library chooses the length, and the id must be exactly that long. Returning 0 reports
    // success to it.
    int new_connection_id(ngtcp2_conn *, ngtcp2_cid *cid, std::uint8_t *token, std::size_t length, void *) {
      RAND_bytes(cid->data, static_cast<int>(length));
      cid->datalen = length;
      RAND_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
      return 0;
    }
  }  // namespace

  ngtcp2_callbacks quic_client_callbacks() {
    // Value initialisation leaves each entry not set below null, which ngtcp2 takes as absent for
    // its optional callbacks.
    ngtcp2_callbacks callbacks {};
    callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.rand = random_callback;
    callbacks.get_new_connection_id = new_connection_id;
    return callbacks;
  }

}  // namespace quillmere
