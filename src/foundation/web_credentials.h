#pragma once
// The web UI login (user name, salted password hash, salt) kept in the
// credentials file, and the address class from which the web UI may be used:
// the host itself only, until a login exists.

#include "foundation/config.h"
#include "foundation/network.h"

#include <optional>
#include <string>
#include <string_view>

namespace web_credentials {
  // The login lives in the host settings; these are its names for the web UI.
  // Only load_web_credentials writes them.
  inline std::string &username = config::host.username;
  inline std::string &password_hash = config::host.password_hash;  // 64 upper-case hex digits
  inline std::string &salt = config::host.salt;  // 16 characters
}  // namespace web_credentials

namespace web_access_level {
  inline net::net_type configured = net::net_type::WAN;  // from origin_web_ui_allowed
  inline net::net_type effective = net::net_type::PC;  // what callers are compared with
  inline bool credentials_configured = false;
}  // namespace web_access_level

// Makes sure the TLS identity files exist (fresh state: new ones under
// temporary names and a new host id), loads the login and sets the access level.
// 0, or -1 after an error line; start-up ends on -1.
int init_web_credentials();

// A new self-signed identity: key file 0600 (from its creation on), certificate 0644.
int create_tls_identity(const std::string &key_path, const std::string &cert_path);

// The file can be read (read_state_file) and has "username", "password" and
// "salt", the first two not empty.
bool check_web_credentials_file(const std::string &path);

int load_web_credentials(const std::string &path);

// Why a login of this name could never sign in (empty, longer than a
// sign-in's request head can carry, ...), for a reply or a log line;
// nothing for a name that can.
std::optional<std::string> web_login_name_problem(std::string_view user_name);

// The same for a password.
std::optional<std::string> web_password_problem(std::string_view password);

// The name's problem, else the password's.
std::optional<std::string> web_login_problem(std::string_view user_name, std::string_view password);

// Writes user name, a new salt and the salted hash into the file, keeping its
// other members; a file that cannot be read is left as it is, and a login
// with a problem (web_login_problem) is not stored. The in-memory login is
// not changed. 0, or -1 with `failure` (when given) telling why.
int store_web_credentials(const std::string &path, const std::string &user_name, const std::string &password,
                          std::string *failure = nullptr);

void apply_web_access_restriction();

// Lifts the access limit once a login has been stored and loaded; without a
// loaded login the limit stays, so a failed store never widens access.
void mark_web_credentials_configured();

// With no login in force: one that the credentials file holds now (put back
// while the host runs, say) is loaded and lifts the access limit, as at a
// start. True when it did.
bool take_in_stored_web_credentials();
