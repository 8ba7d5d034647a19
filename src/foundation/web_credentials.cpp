#include "foundation/web_credentials.h"
#include "foundation/crypto_digest.h"
#include "foundation/crypto_random.h"
#include "foundation/file_utils.h"
#include "foundation/host_unique_id.h"
#include "foundation/logging.h"
#include "foundation/state_tree_text.h"
#include "foundation/utf8_text.h"

#include <boost/property_tree/ptree.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iomanip>

namespace fs = std::filesystem;
namespace pt = boost::property_tree;

namespace {

  constexpr std::string_view salt_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!%&()=-";
  constexpr std::size_t salt_length = 16;

  bool entry_exists(const std::string &path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
  }

  // The fresh-state identity lives in the shared temporary directory, where
  // anyone may create names: the directory must be ours and closed to others
  // before a key goes into it.
  bool make_private_directory(const fs::path &directory) {
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
      const int reason = errno;
      BOOST_LOG(error_log) << "Couldn't create directory [" << std::quoted(directory.string()) << "] :"
                           << std::strerror(reason);
      return false;
    }
    struct stat status {};
    if (::lstat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) {
      BOOST_LOG(error_log) << "Couldn't create directory [" << std::quoted(directory.string())
                           << "] :not a directory owned by this user";
      return false;
    }
    if ((status.st_mode & 077) != 0 && ::chmod(directory.c_str(), 0700) != 0) {
      const int reason = errno;
      BOOST_LOG(error_log) << "Couldn't change permissions of [" << directory.string() << "] :"
                           << std::strerror(reason);
      return false;
    }
    return true;
  }

  // Every start in fresh state gets a new id and an identity under new names.
  bool enter_fresh_state() {
    try {
      set_host_unique_id(crypto::random_uuid_text());
    }
    catch (const crypto::random_failure &e) {
      BOOST_LOG(error_log) << "Couldn't create the host's unique id: " << e.what();
      return false;
    }
    std::error_code ec;
    const fs::path directory = fs::temp_directory_path(ec) / "Quillmere Host";
    if (ec || !make_private_directory(directory)) {
      if (ec) {
        BOOST_LOG(error_log) << "Couldn't find the temporary directory: " << ec.message();
      }
      return false;
    }
    config::pairing.cert = (directory / ("cert-" + host_unique_id())).string();
    config::pairing.pkey = (directory / ("pkey-" + host_unique_id())).string();
    return true;
  }

  // A sign-in carries name and password in one Basic header of the web UI's
  // request head (64 KiB at most): Base64 of 4096 + 1 + 4096 bytes is under
  // 11 KiB, which leaves room for what else a browser sends.
  constexpr std::size_t longest_login_text = 4096;

  std::string too_long(std::string_view what) {
    return std::string(what) + " is longer than " + std::to_string(longest_login_text) + " bytes";
  }

  enum class stored_login { none, incomplete, complete };

  // A name or hash left empty (a script's unset variable, a hand edit) is no
  // login: taken for one, it would open the web UI to every address allowed
  // while any caller could still make the first login.
  stored_login stored_login_of(const pt::ptree &tree) {
    auto member = [&tree](const char *name) { return tree.get_optional<std::string>(name); };
    auto username = member("username");
    auto password = member("password");
    if (!username || !password || !member("salt")) {
      return stored_login::none;
    }
    return username->empty() || password->empty() ? stored_login::incomplete : stored_login::complete;
  }

  stored_login stored_login_in(const std::string &path) {
    auto file = read_state_file(path);
    return file.tree ? stored_login_of(*file.tree) : stored_login::none;
  }

}  // namespace

int init_web_credentials() {
  web_access_level::configured = net::net_type_from_text(config::pairing.origin_web_ui_allowed);
  web_access_level::effective = web_access_level::configured;

  if ((config::host.flags & config::flag::fresh_state) && !enter_fresh_state()) {
    return -1;
  }

  // Key and certificate are made together; a lone certificate is replaced with its new key.
  if (!entry_exists(config::pairing.pkey) || !entry_exists(config::pairing.cert)) {
    if (create_tls_identity(config::pairing.pkey, config::pairing.cert) != 0) {
      return -1;
    }
  }

  const auto stored = stored_login_in(config::host.credentials_file);
  if (stored == stored_login::complete) {
    if (load_web_credentials(config::host.credentials_file) != 0) {
      return -1;
    }
    web_access_level::credentials_configured = true;
  }
  else {
    if (stored == stored_login::incomplete) {
      BOOST_LOG(warning_log) << "The web UI login in " << config::host.credentials_file
                             << " has an empty user name or password and does not count";
    }
    BOOST_LOG(info_log) << "Open the Web UI to set your new username and password and getting started";
    web_access_level::credentials_configured = false;
  }

  apply_web_access_restriction();
  return 0;
}

bool check_web_credentials_file(const std::string &path) {
  return stored_login_in(path) == stored_login::complete;
}

int load_web_credentials(const std::string &path) {
  auto file = read_state_file(path);
  if (!file.tree) {
    BOOST_LOG(error_log) << "loading user credentials: " << (file.missing ? "no file " + path : file.failure);
    return -1;
  }
  try {
    web_credentials::username = file.tree->get<std::string>("username");
    web_credentials::password_hash = file.tree->get<std::string>("password");
    web_credentials::salt = file.tree->get<std::string>("salt");
  }
  catch (const std::exception &e) {
    BOOST_LOG(error_log) << "loading user credentials: " << e.what();
    return -1;
  }
  return 0;
}

std::optional<std::string> web_login_name_problem(std::string_view user_name) {
  if (user_name.empty()) {
    return "The user name cannot be empty";
  }
  if (user_name.size() > longest_login_text) {
    return too_long("The user name");
  }
  // HTTP Basic ends the user name at its first colon.
  if (user_name.find(':') != std::string_view::npos) {
    return "The user name cannot contain ':'";
  }
  // Stored, it would read back with U+FFFD and match no name that is sent.
  if (!utf8::is_strict(user_name)) {
    return "The user name is not UTF-8 text";
  }
  return std::nullopt;
}

std::optional<std::string> web_password_problem(std::string_view password) {
  if (password.empty()) {
    return "The password cannot be empty";
  }
  if (password.size() > longest_login_text) {
    return too_long("The password");
  }
  return std::nullopt;
}

std::optional<std::string> web_login_problem(std::string_view user_name, std::string_view password) {
  auto problem = web_login_name_problem(user_name);
  return problem ? problem : web_password_problem(password);
}

int store_web_credentials(const std::string &path, const std::string &user_name, const std::string &password,
                          std::string *failure) {
  auto refuse = [failure](std::string reason) {
    if (failure) {
      *failure = std::move(reason);
    }
    return -1;
  };
  if (auto problem = web_login_problem(user_name, password)) {
    BOOST_LOG(error_log) << "The web UI credentials were not stored: " << *problem;
    return refuse(*problem);
  }
  auto rewriting = lock_shared_file_rewrite();
  auto file = read_state_file(path);
  if (!file.missing && !file.tree) {
    return refuse(file.failure);
  }
  pt::ptree tree = file.tree.value_or(pt::ptree {});

  std::string new_salt;
  try {
    new_salt = crypto::random_text(salt_length, salt_alphabet);
  }
  catch (const crypto::random_failure &e) {
    BOOST_LOG(error_log) << "Couldn't create a salt for the credentials: " << e.what();
    return refuse(std::string("Couldn't create a salt: ") + e.what());
  }
  tree.put("username", user_name);
  tree.put("salt", new_salt);
  tree.put("password", crypto::sha256_hex(password + new_salt));

  std::string json;
  try {
    json = state_tree_text(tree);
  }
  catch (const std::exception &e) {
    BOOST_LOG(error_log) << "error writing to the credentials file, perhaps try this again as an administrator? Details: "
                         << e.what();
    return refuse("Couldn't write " + path + ": " + e.what());
  }
  // A file made here holds a password hash: only its owner reads it. An
  // existing file keeps its permissions (it may be shared with the pairing state).
  const int saved = file.missing ? save_text_file(path, json, 0600) : save_text_file(path, json);
  if (saved != 0) {
    const int reason = errno;
    BOOST_LOG(error_log) << "error writing to the credentials file, perhaps try this again as an administrator? Details: "
                         << path << ": " << std::strerror(reason);
    return refuse("Couldn't write " + path + ": " + std::strerror(reason));
  }
  BOOST_LOG(info_log) << "New credentials have been created";
  return 0;
}

void apply_web_access_restriction() {
  if (web_access_level::credentials_configured) {
    if (web_access_level::effective != web_access_level::configured) {
      BOOST_LOG(info_log) << "Restoring Web UI access level to '" << net::net_type_text(web_access_level::configured)
                          << "'.";
      web_access_level::effective = web_access_level::configured;
    }
  }
  else if (web_access_level::effective != net::net_type::PC) {
    BOOST_LOG(info_log) << "Restricting Web UI access to localhost until credentials are configured.";
    web_access_level::effective = net::net_type::PC;
  }
}

void mark_web_credentials_configured() {
  web_access_level::configured = net::net_type_from_text(config::pairing.origin_web_ui_allowed);
  if (web_credentials::username.empty() || web_credentials::password_hash.empty()) {
    BOOST_LOG(warning_log) << "No web UI credentials are loaded; Web UI access stays limited to localhost.";
  }
  else {
    web_access_level::credentials_configured = true;
  }
  apply_web_access_restriction();
}

bool take_in_stored_web_credentials() {
  const auto &path = config::host.credentials_file;
  if (!web_credentials::username.empty() || !check_web_credentials_file(path)) {
    return false;
  }
  if (load_web_credentials(path) != 0) {
    // Half a login read is none.
    web_credentials::username.clear();
    web_credentials::password_hash.clear();
    web_credentials::salt.clear();
    return false;
  }
  BOOST_LOG(info_log) << "Loaded the web UI login that " << path << " holds now";
  mark_web_credentials_configured();
  return true;
}
