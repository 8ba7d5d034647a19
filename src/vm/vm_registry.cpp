// The VM registry: stable VM ids for libvirt's domain names, read from its
// file at most once per process and rewritten whole on every change.

#include "foundation/file_utils.h"
#include "foundation/logging.h"
#include "vm/registry_file.h"
#include "vm/vm_manager.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>

namespace vm {

  void VmManager::load_registry() {
    if (registry_loaded) {
      return;
    }
    // Set first: a missing or broken file is not read again, and from now on
    // the registry in memory is what counts.
    registry_loaded = true;
    auto path = registry_path();
    auto file = read_regular_file(path);
    // Also a state directory below a regular file holds no registry to keep.
    std::error_code ec;
    if (file.missing || (!file.text && std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found)) {
      return;
    }
    std::optional<std::string> failure;
    if (!file.text) {
      failure = file.failure;
    }
    else {
      // Taken whole or not at all: part of the owner's ids would be as bad as none.
      auto read = domains;
      auto read_next = next_id;
      failure = read_registry_document(*file.text, read, read_next);
      if (!failure) {
        domains = std::move(read);
        next_id = read_next;
      }
    }
    if (failure) {
      registry_failure = "Couldn't read " + path + ": " + *failure +
                         "; VM hosting stays off until the file is mended and the host restarted";
      BOOST_LOG(error_log) << registry_failure;
    }
  }

  bool VmManager::registry_readable() {
    load_registry();
    if (registry_failure.empty()) {
      return true;
    }
    last_error = registry_failure;
    return false;
  }

  std::string VmManager::registry_problem() {
    StateLock lock {*this};
    load_registry();
    return registry_failure;
  }

  bool VmManager::save_registry() {
    return save_registry(domains);
  }

  bool VmManager::save_registry(const domain_map &entries) {
    if (!registry_failure.empty()) {
      BOOST_LOG(error_log) << "Not writing over the VM registry: " << registry_failure;
      return false;
    }
    auto directory = registry_directory();
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec) {
      BOOST_LOG(error_log) << "Cannot create " << directory << ": " << ec.message();
      return false;
    }
    // Flushed before the rename and the directory after it, so a crash
    // leaves either the old registry or the new one, never an empty file.
    auto path = registry_path();
    if (save_text_file(path, registry_document(entries, next_id)) != 0) {
      BOOST_LOG(error_log) << "Failed to persist " << path << ": " << std::strerror(errno) << " (check " << directory
                           << " permissions)";
      return false;
    }
    return true;
  }

  std::string VmManager::registry_save_error() {
    return "Failed to persist VM registry to " + registry_path() +
           " (check that directory permissions allow the Veltrane user to write)";
  }

  std::int32_t VmManager::id_for_domain(const std::string &name) {
    load_registry();
    for (const auto &[id, known] : domains) {
      if (known == name) {
        return id;
      }
    }
    if (next_id == std::numeric_limits<std::int32_t>::max()) {
      BOOST_LOG(error_log) << "No VM id left for domain " << name;
      return -1;
    }
    auto id = next_id++;
    domains[id] = name;
    // The id stays assigned in memory even when the file cannot be written.
    save_registry();
    return id;
  }

}  // namespace vm
