/*
 * Turns an EC account key into signed ACME request bodies. from_key builds the JWK text once from
 * the public point and takes over the key; thumbprint and sign then work from that stored text and
 * key. sign gets a DER signature from OpenSSL and passes it through ecdsa_raw_signature, because
 * ES256 in a JWS carries the bare r and s instead of DER.
 */
#include "certificates/acme_jws.h"

#include "common/json_text.h"
#include "common/text.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>

namespace quillmere {

  namespace {
    // Pads with zero bytes on the left, so a number with a short encoding keeps its width: a
    // 31-byte r becomes one 00 byte and then its 31 bytes.
    std::string fixed_bytes(const BIGNUM *number, int size) {
      std::string bytes(static_cast<std::size_t>(size), '\0');
      BN_bn2binpad(number, reinterpret_cast<unsigned char *>(bytes.data()), size);
      return bytes;
    }
  }  // namespace

  outcome<std::string> ecdsa_raw_signature(std::string_view der) {
    const auto *at = reinterpret_cast<const unsigned char *>(der.data());
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> signature(d2i_ECDSA_SIG(nullptr, &at, static_cast<long>(der.size())), ECDSA_SIG_free);
    if (!signature) {
      return error("malformed ECDSA signature");
    }
    const BIGNUM *r = nullptr;
    const BIGNUM *s = nullptr;
    // r and s stay owned by the signature object, so they must not be freed and are valid only
    // while it lives.
    ECDSA_SIG_get0(signature.get(), &r, &s);
    return fixed_bytes(r, 32) + fixed_bytes(s, 32);
  }

  outcome<acme_signer> acme_signer::from_key(pkey_ptr key) {
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) {
      return error("ACME account key must be ECDSA P-256");
    }
    BIGNUM *x = nullptr;
    BIGNUM *y = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x) != 1 || EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y) != 1) {
      // One coordinate may have been allocated before the other failed; BN_free accepts null, so
      // both can be released here.
      BN_free(x);
      BN_free(y);
      return error("ACME account key has no public point");
    }
    acme_signer signer;
    // The thumbprint hashes this exact text, so reordering members or adding white space would
    // change the account's thumbprint.
    signer.jwk_ = R"({"crv":"P-256","kty":"EC","x":")" + base64_url(fixed_bytes(x, 32)) + R"(","y":")" + base64_url(fixed_bytes(y, 32)) + R"("})";
    BN_free(x);
    BN_free(y);
    signer.key_ = std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free);
    return signer;
  }

  std::string acme_signer::thumbprint() const {
    return base64_url(sha256(jwk_));
  }

  outcome<std::string> acme_signer::sign(const std::string &url, const std::string &nonce, const std::string &kid,
                                         const std::string &payload) const {
    std::string header = R"({"alg":"ES256",)";
    if (kid.empty()) {
      // jwk_ is already JSON text and goes in as it is, while kid, nonce and url pass through the
      // serialiser to be quoted and escaped.
      header += R"("jwk":)" + jwk_ + ",";
    }
    else {
      header += R"("kid":)" + compact(nlohmann::json(kid)) + ",";
    }
    header += R"("nonce":)" + compact(nlohmann::json(nonce)) + R"(,"url":)" + compact(nlohmann::json(url)) + "}";
    auto protected_part = base64_url(header);
    auto payload_part = base64_url(payload);
    auto input = protected_part + "." + payload_part;

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t length = 0;
    if (!digest || EVP_DigestSignInit(digest.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
        EVP_DigestSign(digest.get(), nullptr, &length, reinterpret_cast<const unsigned char *>(input.data()), input.size()) != 1) {
      return error("ACME request signature failed");
    }
    std::string der(length, '\0');
    if (EVP_DigestSign(digest.get(), reinterpret_cast<unsigned char *>(der.data()), &length, reinterpret_cast<const unsigned char *>(input.data()),
                       input.size()) != 1) {
      return error("ACME request signature failed");
    }
    // The first EVP_DigestSign call, without a buffer, gave an upper bound; the second set the
    // real length, which varies with r and s.
    der.resize(length);
    auto raw = ecdsa_raw_signature(der);
    if (!raw) {
      return raw.failure();
    }
    nlohmann::ordered_json jws;
    jws["protected"] = protected_part;
    jws["payload"] = payload_part;
    jws["signature"] = base64_url(*raw);
    return compact(jws);
  }

}  // namespace quillmere
