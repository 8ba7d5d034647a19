#pragma once
// The "/pair" handshake: a client proves over four requests that it knows the
// PIN (typed into the web UI or the console, or the account-pairing PIN after
// a password check), and its certificate then becomes a paired device. This
// part knows nothing of HTTP: the route hands it the request's arguments and
// a way to answer later, and it fills a reply tree.

#include "pairing/xml_reply.h"

#include "foundation/crypto_handles.h"
#include "foundation/queue.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace pairhttp {

  using certificate_queue = safe::queue_t<crypto::x509_t>;

  // The reply of a request that waits for its PIN. Releasing it unanswered
  // lets the transport finish the request without a reply.
  class parked_reply {
  public:
    virtual ~parked_reply() = default;
    // Status 200 with the XML text; the connection stays open.
    virtual void send_xml(const std::string &xml) = 0;
    // Set once the request waits for its PIN.
    bool parked = false;
  };

  // The query arguments "/pair" reads (names without regard to case, values
  // percent-decoded).
  struct pair_arguments {
    std::optional<std::string> uniqueid {};
    std::optional<std::string> phrase {};
    std::optional<std::string> clientcert {};
    std::optional<std::string> salt {};
    std::optional<std::string> clientchallenge {};
    std::optional<std::string> serverchallengeresp {};
    std::optional<std::string> clientpairingsecret {};
    // Who asked (IPv4 clients of a dual-stack server as plain IPv4): pending
    // pairings and failed account logins are counted per address.
    std::string client_address {};
  };

  // How many handshakes may be under way and for how long. A newer start
  // from an address whose earlier start still waits for its PIN replaces it;
  // a start beyond `max_pairings` is refused; a handshake older than
  // `lifetime` is dropped, its waiting request released unanswered.
  struct pending_pairing_limits {
    std::size_t max_pairings = 16;
    std::chrono::milliseconds lifetime = std::chrono::minutes(3);
  };
  pending_pairing_limits &pending_pairings_limits();

  enum class pair_outcome {
    reply_and_close,  // send the tree, then close the connection
    reply_keep_open,  // send the tree; the connection stays open
    parked,  // nothing now: the reply waits for submit_pairing_pin
  };

  // One "/pair" request. `park` is kept only when the request waits for a PIN.
  pair_outcome handle_pair_request(const pair_arguments &arguments, certificate_queue &certificates, reply_tree &tree,
                                   std::shared_ptr<parked_reply> park);

  // Whether PIN pairing is on: under auth_method "password" only account
  // pairing (with its built-in PIN) runs, and a PIN start or a typed PIN is
  // refused with `pin_pairing_disabled_text`.
  bool pin_pairing_allowed();
  inline constexpr const char *pin_pairing_disabled_text = "PIN pairing disabled";

  // Hands a PIN typed in the web UI to the request that waits for one. False
  // when none waits or the PIN is not exactly four ASCII digits (the request
  // then keeps waiting).
  bool submit_pairing_pin(const std::string &pin, const std::string &device_name);

  // Hands the line typed on the console to the request of this client that
  // waits for it (console PIN mode). False when that request no longer waits.
  bool deliver_console_pin(const std::string &uniqueid, const std::string &pin);

  // Drops the handshakes older than their lifetime; run now and then.
  void expire_pending_pairings();

  // Drops every handshake, releasing the requests that wait, before the
  // servers that hold their connections go.
  void release_pending_pairings();

  // Number of handshakes under way (for tests and the web UI's view).
  std::size_t pairing_session_count();

}  // namespace pairhttp
