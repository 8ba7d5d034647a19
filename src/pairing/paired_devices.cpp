#include "pairing/paired_devices.h"

#include "foundation/config.h"
#include "foundation/file_utils.h"
#include "foundation/hex_text.h"
#include "foundation/host_unique_id.h"
#include "foundation/logging.h"
#include "foundation/state_tree_text.h"
#include "foundation/utf8_text.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace pt = boost::property_tree;

namespace pairhttp {

  namespace {

    std::mutex devices_mutex;
    std::vector<paired_device> devices;
    // Whether the list is the file's: false until a read found the file
    // readable or a write made it. A file missing at the start may be put
    // back (a restored backup) before the first change.
    bool devices_loaded = false;

    crypto::paired_cert_store &store() {
      static crypto::paired_cert_store trusted;
      return trusted;
    }

    const std::string &state_path() {
      return config::pairing.file_state;
    }

    bool fresh_state() {
      return (config::host.flags & config::flag::fresh_state) != 0;
    }

    std::string new_uuid_text() {
      return util::uuid_to_text(util::generate_uuid());
    }

    std::string logged_write_failure(const std::string &reason) {
      std::string failure = "Couldn't write " + state_path() + ": " + reason;
      BOOST_LOG(error_log) << failure;
      return failure;
    }

    // Legacy entries first (one device per certificate, each with a new uuid),
    // then the named ones; read_state_file has found every member needed here.
    std::vector<paired_device> devices_of(const pt::ptree &root) {
      std::vector<paired_device> loaded;
      if (auto legacy = root.get_child_optional("devices")) {
        for (const auto &[_, entry] : *legacy) {
          auto uniqueid = entry.get<std::string>("uniqueid");
          if (auto certs = entry.get_child_optional("certs")) {
            for (const auto &[_, cert] : *certs) {
              loaded.push_back({"", new_uuid_text(), uniqueid, cert.get_value<std::string>()});
            }
          }
        }
      }
      if (auto named = root.get_child_optional("named_devices")) {
        for (const auto &[_, entry] : *named) {
          loaded.push_back({entry.get<std::string>("name"), entry.get<std::string>("uuid"),
                            entry.get<std::string>("uniqueid", ""), entry.get<std::string>("cert")});
        }
      }
      return loaded;
    }

    void rebuild_trusted_store(const std::vector<paired_device> &list) {
      store().clear();
      for (const auto &device : list) {
        if (auto cert = crypto::x509_from_pem(device.cert)) {
          store().add(std::move(cert));
        }
      }
    }

    // The id clients have been told stays while no file names another.
    void keep_or_make_host_id() {
      if (host_unique_id().empty()) {
        set_host_unique_id(new_uuid_text());
      }
    }

    void read_locked() {
      auto file = read_state_file(state_path());
      if (file.missing) {
        BOOST_LOG(info_log) << "File " << state_path() << " doesn't exist";
        keep_or_make_host_id();
        return;
      }
      if (!file.tree) {
        return;
      }
      devices_loaded = true;
      auto root = file.tree->get_child_optional("root");
      auto uniqueid = root ? root->get_optional<std::string>("uniqueid") : boost::none;
      // A file that lost its host id keeps its devices: the host gets an id
      // of its own, but the next write must not drop the pairings listed here.
      if (uniqueid) {
        set_host_unique_id(*uniqueid);
      }
      else {
        keep_or_make_host_id();
      }
      if (!root) {
        return;
      }
      auto loaded = devices_of(*root);
      rebuild_trusted_store(loaded);
      devices = std::move(loaded);
    }

    // Nothing, or why the file was not written (already logged).
    std::optional<std::string> write_locked() {
      auto rewriting = lock_shared_file_rewrite();
      auto file = read_state_file(state_path());
      if (!file.missing && !file.tree) {
        return file.failure;
      }
      pt::ptree tree = file.tree.value_or(pt::ptree {});
      tree.erase("root");

      pt::ptree root;
      root.put("uniqueid", host_unique_id());
      pt::ptree named;
      for (const auto &device : devices) {
        pt::ptree entry;
        entry.put("name", device.name);
        entry.put("cert", device.cert);
        entry.put("uuid", device.uuid);
        if (!device.uniqueid.empty()) {
          entry.put("uniqueid", device.uniqueid);
        }
        named.push_back({"", std::move(entry)});
      }
      root.add_child("named_devices", named);
      tree.add_child("root", root);

      std::string text;
      try {
        text = state_tree_text(tree);
      }
      catch (const pt::json_parser_error &e) {
        return logged_write_failure(e.message());
      }
      // The file also carries the web login's hash: one made here is the owner's alone.
      const int saved = file.missing ? save_text_file(state_path(), text, 0600) : save_text_file(state_path(), text);
      if (saved != 0) {
        return logged_write_failure(std::strerror(errno));
      }
      devices_loaded = true;
      return std::nullopt;
    }

    // Before a change: a file that was missing or could not be read when the
    // list was loaded, and is readable now, is taken in first, so that the
    // change is not saved over the devices and host id it holds.
    void take_in_state_file_locked() {
      if (!devices_loaded && !fresh_state()) {
        read_locked();
      }
    }

    // After a removal: the saved file is the truth again. In fresh state the
    // list in memory is, and the store follows it. A removal that cannot be
    // saved is undone: it would come back unasked at the next start, and the
    // device it hid could not be removed again before then.
    void persist_removal_locked(std::vector<paired_device> before) {
      if (fresh_state()) {
        rebuild_trusted_store(devices);
        return;
      }
      if (auto failure = write_locked()) {
        devices = std::move(before);
        rebuild_trusted_store(devices);
        throw std::runtime_error("Failed to save the paired devices; nothing was unpaired. " + *failure);
      }
      read_locked();
    }

  }  // namespace

  std::string device_label(const paired_device &device) {
    return "'" + logging::clip_peer_text(device.name) + "' (" + device.uuid + ")";
  }

  void read_paired_devices() {
    std::lock_guard lock(devices_mutex);
    read_locked();
  }

  bool write_paired_devices() {
    std::lock_guard lock(devices_mutex);
    return !write_locked();
  }

  void take_in_state_file() {
    std::lock_guard lock(devices_mutex);
    take_in_state_file_locked();
  }

  std::string new_device_uuid() {
    return new_uuid_text();
  }

  bool add_paired_device(const std::string &name, const std::string &uniqueid, const std::string &cert_pem,
                         const std::string &uuid, std::string *failure) {
    std::lock_guard lock(devices_mutex);
    take_in_state_file_locked();
    // As the state file holds them, so that the device is the same after a restart.
    devices.push_back({utf8::well_formed(name), uuid, utf8::well_formed(uniqueid), cert_pem});
    if (fresh_state()) {
      return true;
    }
    auto not_saved = write_locked();
    if (!not_saved) {
      return true;
    }
    // A client told it is paired must still be after a restart.
    devices.pop_back();
    if (failure) {
      *failure = *not_saved;
    }
    return false;
  }

  nlohmann::json devices_json(const std::vector<paired_device> &list) {
    auto json = nlohmann::json::array();
    for (const auto &device : list) {
      json.push_back({{"name", device.name}, {"uuid", device.uuid}});
    }
    return json;
  }

  nlohmann::json list_paired_devices() {
    std::lock_guard lock(devices_mutex);
    return devices_json(devices);
  }

  bool unpair_device(const std::string &uuid) {
    std::lock_guard lock(devices_mutex);
    take_in_state_file_locked();
    auto before = devices;
    auto removed = std::erase_if(devices, [&](const paired_device &device) { return device.uuid == uuid; });
    persist_removal_locked(std::move(before));
    return removed > 0;
  }

  account_devices unpair_account_devices(const std::vector<std::string> &device_uuids,
                                         const std::vector<std::string> &unbound_uniqueids) {
    std::vector<std::string> unbound;
    for (const auto &uniqueid : unbound_uniqueids) {
      unbound.push_back(utf8::well_formed(uniqueid));  // as add_paired_device keeps it
    }
    std::lock_guard lock(devices_mutex);
    take_in_state_file_locked();
    auto before = devices;
    account_devices found;
    std::erase_if(devices, [&](const paired_device &device) {
      if (std::find(device_uuids.begin(), device_uuids.end(), device.uuid) != device_uuids.end()) {
        found.unpaired.push_back(device);
        return true;
      }
      if (std::find(unbound.begin(), unbound.end(), device.uniqueid) != unbound.end()) {
        found.left_paired.push_back(device);
      }
      return false;
    });
    // Also with nothing to remove: a file that cannot be read refuses the
    // change, as every unpairing does, rather than forget what it lists.
    persist_removal_locked(std::move(before));
    return found;
  }

  void unpair_all_devices() {
    std::lock_guard lock(devices_mutex);
    take_in_state_file_locked();
    auto before = std::exchange(devices, {});
    persist_removal_locked(std::move(before));
  }

  std::optional<std::string> find_paired_cert_by_uniqueid(const std::string &uniqueid) {
    if (uniqueid.empty()) {
      return std::nullopt;
    }
    const auto stored = utf8::well_formed(uniqueid);
    std::lock_guard lock(devices_mutex);
    for (const auto &device : devices) {
      if (device.uniqueid == stored) {
        return device.cert;
      }
    }
    return std::nullopt;
  }

  bool device_is_paired(const std::string &uuid) {
    std::lock_guard lock(devices_mutex);
    return std::any_of(devices.begin(), devices.end(), [&](const paired_device &device) { return device.uuid == uuid; });
  }

  std::vector<paired_device> paired_devices_snapshot() {
    std::lock_guard lock(devices_mutex);
    return devices;
  }

  std::unique_lock<std::mutex> lock_paired_devices() {
    return std::unique_lock(devices_mutex);
  }

  crypto::paired_cert_store &trusted_client_certificates() {
    return store();
  }

  bool certificate_is_paired(X509 *certificate) {
    return std::any_of(devices.begin(), devices.end(), [&](const paired_device &device) {
      auto paired = crypto::x509_from_pem(device.cert);
      return paired && X509_cmp(paired.get(), certificate) == 0;
    });
  }

}  // namespace pairhttp
