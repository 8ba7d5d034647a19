/*
 * Decides who may use the server, at the TLS handshake by certificate and per request by bearer
 * token. The handshake check moves newly paired certificates from the pending queue into the
 * trusted store, then verifies the peer against that store. Bearer authorization joins the
 * header's token with the query's unique id and leaves the verdict to the token check.
 */
#include "pairing/client_trust.h"
#include "pairing/bearer_tokens.h"
#include "pairing/paired_devices.h"
#include "pairing/query_args.h"

#include "foundation/crypto_cert.h"
#include "foundation/logging.h"

#include <openssl/x509.h>

namespace pairhttp {

  namespace {
    // X509_NAME_oneline cuts a longer subject to fit and ends it with a null, so 256 bytes hold at
    // most 255 characters.
    std::string one_line_subject(X509 *certificate) {
      char subject[256] = {};
      X509_NAME_oneline(X509_get_subject_name(certificate), subject, sizeof(subject));
      return subject;
    }
  }  // namespace

  int verify_client_certificate(certificate_queue &pending, SSL *session) {
    crypto::x509_t peer(SSL_get1_peer_certificate(session));
    if (!peer) {
      BOOST_LOG(info_log) << "unknown -- denied";
      return 0;
    }
    // Held until the function returns, so the paired check, the additions and the verification see
    // one state of the paired devices.
    auto lock = lock_paired_devices();
    auto &store = trusted_client_certificates();
    // Only this thread takes from the queue, so an item it sees is still there.
    while (pending.has_items()) {
      auto certificate = pending.take();
      if (!certificate) {
        break;
      }
      // A device unpaired since it was queued must not come back.
      if (!certificate_is_paired(certificate.get())) {
        continue;
      }
      BOOST_LOG(debug_log) << "Added cert [" << logging::clip_peer_text(one_line_subject(certificate.get())) << "]";
      store.add(std::move(certificate));
    }
    const char *error = store.verify(peer.get());
    if (error) {
      BOOST_LOG(warning_log) << "SSL Verification error :: " << error;
    }
    BOOST_LOG(debug_log) << logging::clip_peer_text(one_line_subject(peer.get())) << " -- " << (error ? "denied" : "verified");
    return error ? 0 : 1;
  }

  bool bearer_authorized(const httpkit::header_map &headers, const httpkit::header_map &query) {
    auto authorization = headers.find("Authorization");
    if (authorization == headers.end()) {
      return false;
    }
    auto token = bearer_token_of(authorization->second);
    auto uniqueid = query_value(query, "uniqueid");
    // The order matters: both values are dereferenced only after they are known to exist.
    return token && uniqueid && bearer_token_valid(*uniqueid, *token);
  }

  std::string peer_certificate_pem(SSL *session) {
    crypto::x509_t certificate(SSL_get1_peer_certificate(session));
    return certificate ? crypto::x509_to_pem(certificate.get()) : std::string {};
  }

}  // namespace pairhttp
