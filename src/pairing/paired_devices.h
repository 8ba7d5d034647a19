#pragma once
// The paired devices: the in-memory list, its mirror in the state file
// (shared with the web credentials, whose members are kept as found) and the
// store of trusted client certificates built from it. One mutex guards the
// list, the host's unique id, the trusted store and the file.

#include "foundation/crypto_cert.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pairhttp {

  struct paired_device {
    std::string name;
    std::string uuid;  // the device's own id
    std::string uniqueid;  // the client's unique id; may be empty
    std::string cert;  // PEM
  };

  // How the log and replies name a device: 'name' (uuid).
  std::string device_label(const paired_device &device);

  // Loads host_unique_id, the list and the trusted store from the state file.
  // A missing file only gives a host id when there is none yet; one that
  // cannot be read (see read_state_file) changes nothing. A file without a
  // host id keeps the one there is.
  void read_paired_devices();

  // What each change does first: a state file that was missing or could not
  // be read when the list was loaded, and is readable now, is loaded (not
  // in fresh state). For a change of the file made elsewhere (the web login).
  void take_in_state_file();

  // Rewrites "root" of the state file crash-safely, keeping its other members.
  // False after an error line; the file is then unchanged. A file that cannot
  // be read is never written over.
  bool write_paired_devices();

  // The id of a device about to be paired, for what is recorded with it.
  std::string new_device_uuid();

  // Appends a device and saves the state (not in fresh state). False, with
  // the device not kept, when the state could not be saved; `failure`, when
  // given, then tells why, naming the file.
  bool add_paired_device(const std::string &name, const std::string &uniqueid, const std::string &cert_pem,
                         const std::string &uuid, std::string *failure = nullptr);

  // [{"name", "uuid"}, ...] in list order, as the web UI shows devices.
  nlohmann::json devices_json(const std::vector<paired_device> &list);
  // The paired devices in that form.
  nlohmann::json list_paired_devices();

  // True when a device had that uuid and was removed; it is no longer trusted.
  // When the list cannot be saved, std::runtime_error tells that nothing was
  // removed and why, and every device stays paired and trusted.
  bool unpair_device(const std::string &uuid);

  // What an account's deletion did to its devices: those unpaired, and
  // those left paired because a token that named no device shared their
  // client unique id, so that which of them was the account's cannot be told.
  struct account_devices {
    std::vector<paired_device> unpaired;
    std::vector<paired_device> left_paired;
  };
  // Unpairs the devices with these uuids in one save, and finds those whose
  // client unique id is one of `unbound_uniqueids`. Throws
  // std::runtime_error as unpair_device does, also when nothing matched and
  // the state file cannot be read.
  account_devices unpair_account_devices(const std::vector<std::string> &device_uuids,
                                         const std::vector<std::string> &unbound_uniqueids);

  // Throws std::runtime_error as unpair_device does.
  void unpair_all_devices();

  // The certificate of the first device with that client unique id.
  std::optional<std::string> find_paired_cert_by_uniqueid(const std::string &uniqueid);

  bool device_is_paired(const std::string &uuid);

  std::vector<paired_device> paired_devices_snapshot();

  // The TLS verify hook moves new certificates into the trusted store and
  // checks clients against it while holding this lock.
  std::unique_lock<std::mutex> lock_paired_devices();
  crypto::paired_cert_store &trusted_client_certificates();  // lock held
  // Whether a device of the list carries this certificate (lock held).
  bool certificate_is_paired(X509 *certificate);

}  // namespace pairhttp
