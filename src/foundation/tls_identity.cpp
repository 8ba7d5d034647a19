#include "foundation/crypto_identity.h"
#include "foundation/file_utils.h"
#include "foundation/logging.h"
#include "foundation/web_credentials.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <system_error>

namespace fs = std::filesystem;

namespace {

  constexpr const char *identity_common_name = "Veltrane Ruvazazavi Host";
  constexpr int identity_key_bits = 2048;

  // The directory part of a path with its trailing "/" kept, as it is shown in messages.
  std::string directory_part(const std::string &path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string {} : path.substr(0, slash + 1);
  }

  bool create_directory_of(const std::string &path) {
    const auto directory = directory_part(path);
    if (directory.empty()) {
      return true;
    }
    std::error_code ec;
    fs::create_directories(directory, ec);
    if (ec) {
      BOOST_LOG(error_log) << "Couldn't create directory [" << std::quoted(directory) << "] :" << ec.message();
      return false;
    }
    return true;
  }

  bool set_permissions(const std::string &path, fs::perms permissions) {
    std::error_code ec;
    fs::permissions(path, permissions, fs::perm_options::replace, ec);
    if (ec) {
      BOOST_LOG(error_log) << "Couldn't change permissions of [" << path << "] :" << ec.message();
      return false;
    }
    return true;
  }

}  // namespace

int create_tls_identity(const std::string &key_path, const std::string &cert_path) {
  auto identity = crypto::create_self_signed_identity(identity_common_name, identity_key_bits);
  if (!identity) {
    return -1;
  }
  if (!create_directory_of(key_path) || !create_directory_of(cert_path)) {
    return -1;
  }
  // The key gets its final mode at creation: no moment where others may read it.
  if (save_text_file(key_path, identity->private_key_pem, 0600) != 0) {
    BOOST_LOG(error_log) << "Couldn't open [" << key_path << "]";
    return -1;
  }
  if (save_text_file(cert_path, identity->certificate_pem, 0644) != 0) {
    BOOST_LOG(error_log) << "Couldn't open [" << cert_path << "]";
    return -1;
  }
  if (!set_permissions(key_path, fs::perms::owner_read | fs::perms::owner_write) ||
      !set_permissions(cert_path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                    fs::perms::others_read)) {
    return -1;
  }
  return 0;
}
