/*
 * Turns random bytes into hex tokens and compares tokens through OpenSSL's CRYPTO_memcmp.
 */
#include "browser/bridge_tokens.h"

#include "foundation/crypto_random.h"
#include "foundation/hex_text.h"

#include <openssl/crypto.h>

#include <stdexcept>

namespace browser {

  std::string random_hex_token() {
    std::string bytes;
    try {
      bytes = crypto::random_bytes(32);
    }
    catch (const crypto::random_failure &) {
      throw std::runtime_error("Random generator failed");
    }
    return util::bytes_to_lower_hex(bytes);
  }

  bool tokens_equal(std::string_view given, std::string_view expected) {
    // The lengths must match before the compare, which reads given.size() bytes from both buffers.
    return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
  }

}  // namespace browser
