// Feeds arbitrary "/pair" arguments through the handshake: hexadecimal and
// Base64 readers, the session table and every phase must take any input.
#include "pairing/host_identity.h"
#include "pairing/pairing_handshake.h"

#include "foundation/config.h"
#include "foundation/crypto_identity.h"

#include <cstdint>
#include <string>

namespace {

  // The fuzz data: fields separated by NUL bytes, in the order of pair_arguments.
  std::optional<std::string> next_field(std::string_view &data) {
    if (data.empty()) {
      return std::nullopt;
    }
    auto end = data.find('\0');
    std::string field(data.substr(0, end));
    data.remove_prefix(end == std::string_view::npos ? data.size() : end + 1);
    // A field of one 0x01 byte stands for an absent argument.
    return field == "\x01" ? std::nullopt : std::optional<std::string>(field);
  }

  bool set_up() {
    auto identity = crypto::create_self_signed_identity("fuzz host", 1024);
    pairhttp::server_certificate_pem = identity->certificate_pem;
    pairhttp::server_private_key_pem = identity->private_key_pem;
    // Nothing reaches the disk: no state file, and account pairing finds no database.
    config::host.flags = config::flag::fresh_state;
    config::auth.auth_db_path = "/nonexistent/users.db";
    return true;
  }

  struct ignored_reply: pairhttp::parked_reply {
    void send_xml(const std::string &) override {}
  };

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
  static const bool ready = set_up();
  (void) ready;
  std::string_view data(reinterpret_cast<const char *>(bytes), size);
  static pairhttp::certificate_queue certificates(30);

  pairhttp::pair_arguments arguments;
  arguments.uniqueid = next_field(data);
  arguments.phrase = next_field(data);
  arguments.clientcert = next_field(data);
  arguments.salt = next_field(data);
  arguments.clientchallenge = next_field(data);
  arguments.serverchallengeresp = next_field(data);
  arguments.clientpairingsecret = next_field(data);
  auto pin = next_field(data);

  pairhttp::reply_tree tree;
  pairhttp::handle_pair_request(arguments, certificates, tree, std::make_shared<ignored_reply>());
  if (pin) {
    pairhttp::submit_pairing_pin(*pin, "fuzz");
  }
  return 0;
}
