#pragma once
// Identities, a private state directory and a clean paired-device list for
// the pairing tests.

#include "pairing/paired_devices.h"

#include "foundation/config.h"
#include "foundation/crypto_identity.h"
#include "support/temp_directory.h"

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

namespace pairing_test {

  // RSA keys take a moment to make: each name is made once per test program.
  inline const crypto::self_signed_identity &identity(const std::string &name) {
    static std::map<std::string, crypto::self_signed_identity> made;
    auto found = made.find(name);
    if (found == made.end()) {
      auto fresh = crypto::create_self_signed_identity(name, 2048);
      if (!fresh) {
        throw std::runtime_error("could not make the identity " + name);
      }
      found = made.emplace(name, std::move(*fresh)).first;
    }
    return found->second;
  }

  // Points the state file and the users database into a fresh directory and
  // starts from no paired devices and no state file.
  class state_directory {
  public:
    state_directory(): saved_state(config::pairing.file_state), saved_db(config::auth.auth_db_path), saved_flags(config::host.flags) {
      config::pairing.file_state = state_file().string();
      config::auth.auth_db_path = (directory / "users.db").string();
      config::host.flags = 0;
      pairhttp::unpair_all_devices();
      std::filesystem::remove(state_file());
    }
    ~state_directory() {
      config::pairing.file_state = saved_state;
      config::auth.auth_db_path = saved_db;
      config::host.flags = saved_flags;
    }

    std::filesystem::path state_file() const { return directory / "state.json"; }
    std::filesystem::path path(const std::string &name) const { return directory / name; }

  private:
    test_support::temp_directory directory {"pairing"};
    std::string saved_state;
    std::string saved_db;
    std::uint64_t saved_flags;
  };

}  // namespace pairing_test
