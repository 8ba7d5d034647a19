/*
 * Keeps a certificate job's account key, registration, schedule and back-off as account.json in a
 * private directory. openCertificateState is the way in: it checks the directory, takes the lock,
 * loads the state or creates a new account key, and returns state and lock together. Saving takes
 * no lock itself, so the caller must still hold that one. Files are replaced by renaming a
 * finished temporary file, so a reader sees the old content or the new, not a mixture.
 */
#include "certificates/certificate_state.h"

#include "common/json_members.h"
#include "common/json_text.h"
#include "common/private_files.h"
#include "common/text.h"
#include "tls_identity/file_identity.h"

#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace quillmere {

  namespace {
    // Empty, false and null members are left out, and the rest keep the order written here.
    nlohmann::ordered_json body_json(const acme_account_body &body) {
      nlohmann::ordered_json object = nlohmann::ordered_json::object();
      if (!body.status.empty()) {
        object["status"] = body.status;
      }
      if (!body.contact.empty()) {
        object["contact"] = body.contact;
      }
      if (body.termsOfServiceAgreed) {
        object["termsOfServiceAgreed"] = true;
      }
      if (!body.orders.empty()) {
        object["orders"] = body.orders;
      }
      if (body.onlyReturnExisting) {
        object["onlyReturnExisting"] = true;
      }
      if (!body.externalAccountBinding.is_null()) {
        object["externalAccountBinding"] = nlohmann::ordered_json::parse(body.externalAccountBinding.dump());
      }
      return object;
    }

    error read_time(const nlohmann::json &value, moment &target, const std::string &field) {
      if (!value.is_string()) {
        return member_type_error(value, field, "time.Time");
      }
      auto parsed = parse_rfc3339(value.get<std::string>());
      if (!parsed) {
        return error("parsing time \"" + value.get<std::string>() + "\" as RFC 3339 failed");
      }
      // Assigned only after a successful parse, so a refused value leaves the earlier time in
      // place.
      target = *parsed;
      return {};
    }

    error read_contact(const nlohmann::json &value, std::vector<std::string> &target, const std::string &field) {
      if (!value.is_array()) {
        return member_type_error(value, field, "[]string");
      }
      // A bad entry leaves the list partly filled; decode_registration therefore reads into a copy
      // and drops it on failure.
      target.clear();
      for (const auto &entry : value) {
        if (!entry.is_string()) {
          return member_type_error(entry, field, "string");
        }
        target.push_back(entry.get<std::string>());
      }
      return {};
    }

    // Undoes the base64 step of json(): in memory AccountKey is the PEM text itself, in the file
    // its base64 form.
    error read_account_key(const nlohmann::json &value, std::string &target, const std::string &field) {
      if (!value.is_string()) {
        return member_type_error(value, field, "[]uint8");
      }
      auto decoded = base64_std_decode(value.get<std::string>());
      if (!decoded) {
        return error("illegal base64 data in " + field);
      }
      target = std::move(*decoded);
      return {};
    }

    error decode_body(const nlohmann::json &value, acme_account_body &body, const std::string &field) {
      return read_object_member(value, field, "acme.Account",
                                json_members(field + ".")
                                  .text("status", body.status)
                                  .custom("contact", read_contact, body.contact)
                                  .flag("termsOfServiceAgreed", body.termsOfServiceAgreed)
                                  .text("orders", body.orders)
                                  .flag("onlyReturnExisting", body.onlyReturnExisting)
                                  .value("externalAccountBinding", body.externalAccountBinding));
    }

    error decode_registration(const nlohmann::json &value, std::optional<acme_registration> &target, const std::string &field) {
      // decode_state registers this reader with null_value::read, so that a null arrives here and
      // clears the registration.
      if (value.is_null()) {
        target.reset();
        return {};
      }
      // Read into a copy, so a refused registration leaves the one held.
      acme_registration registration = target.value_or(acme_registration {});
      auto failure = read_object_member(value, field, "registration.Resource",
                                        json_members(field + ".").custom("body", decode_body, registration.body).text("uri", registration.uri));
      if (!failure) {
        target = std::move(registration);
      }
      return failure;
    }
  }  // namespace

  std::string certificateState::json() const {
    nlohmann::ordered_json object;
    object["version"] = Version;
    object["ip"] = IP;
    object["directory"] = Directory;
    object["account_key"] = base64_std(AccountKey);
    if (Registration) {
      nlohmann::ordered_json registration;
      registration["body"] = body_json(Registration->body);
      if (!Registration->uri.empty()) {
        registration["uri"] = Registration->uri;
      }
      object["registration"] = std::move(registration);
    }
    if (!CertificateSHA.empty()) {
      object["certificate_sha"] = CertificateSHA;
    }
    // Times are written whether set or not, and read_time has to read them back, so the text for
    // an unset time must be one that parse_rfc3339 accepts.
    object["renew_at"] = rfc3339_nano(RenewAt);
    object["window_start"] = rfc3339_nano(WindowStart);
    object["window_end"] = rfc3339_nano(WindowEnd);
    object["next_ari"] = rfc3339_nano(NextARI);
    object["failures"] = Failures;
    object["next_attempt"] = rfc3339_nano(NextAttempt);
    return indented(object);
  }

  error decode_state(std::string_view bytes, certificateState &target) {
    return decode_json_object(bytes, "certificateState",
                              json_members()
                                .integer("version", target.Version)
                                .text("ip", target.IP)
                                .text("directory", target.Directory)
                                .custom("account_key", read_account_key, target.AccountKey)
                                .custom("registration", decode_registration, target.Registration, json_members::null_value::read)
                                .text("certificate_sha", target.CertificateSHA)
                                .custom("renew_at", read_time, target.RenewAt)
                                .custom("window_start", read_time, target.WindowStart)
                                .custom("window_end", read_time, target.WindowEnd)
                                .custom("next_ari", read_time, target.NextARI)
                                .natural("failures", target.Failures)
                                .custom("next_attempt", read_time, target.NextAttempt));
  }

  // Staging and production get separate trees, so their accounts do not mix. With root "/s" and
  // staging set, "2001:db8::1" becomes "/s/staging/2001_db8__1". Expects the canonical text from
  // validate(), as another spelling would name another directory.
  std::string state_directory(const std::string &root, bool staging, const std::string &ip) {
    std::string name = ip;
    for (auto &c : name) {
      if (c == ':') {
        c = '_';
      }
    }
    return (std::filesystem::path(root) / (staging ? "staging" : "production") / name).string();
  }

  outcome<std::string> new_p256_key_pem() {
    std::unique_ptr<EVP_PKEY, pkey_free> key(EVP_EC_gen("P-256"));
    if (!key) {
      return error("generate ECDSA P-256 key failed");
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    // SEC 1 ("EC PRIVATE KEY") form.
    std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> encoder(
      OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr), OSSL_ENCODER_CTX_free);
    if (!encoder || OSSL_ENCODER_to_bio(encoder.get(), bio.get()) != 1) {
      return error("encode ECDSA P-256 key failed");
    }
    char *data = nullptr;
    auto length = BIO_get_mem_data(bio.get(), &data);
    // data points into the BIO's own buffer and has no terminating zero, so it is copied by length
    // before the BIO is freed.
    return std::string(data, static_cast<std::size_t>(length));
  }

  // Flushes the directory entry itself; without this, a completed rename could be lost in a power
  // failure.
  error syncCertificateDirectory(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      return system_error("open " + path, errno);
    }
    error failure;
    if (::fsync(fd) != 0) {
      // Built before close(), which may overwrite errno.
      failure = system_error("sync " + path, errno);
    }
    ::close(fd);
    return failure;
  }

  // The order carries the guarantee: write, sync, close, rename, then sync the directory. Renaming
  // before the first sync could leave the final name on an incomplete file after a crash. The
  // temporary file sits beside the target because rename() does not work across file systems.
  error atomicCertificateFile(const std::string &path, std::string_view bytes) {
    auto directory = std::filesystem::path(path).parent_path().string();
    if (directory.empty()) {
      directory = ".";
    }
    unsigned char suffix_bytes[8];
    RAND_bytes(suffix_bytes, sizeof(suffix_bytes));
    auto temporary = (std::filesystem::path(directory) / (".certificate-" + hex_lower(std::string_view(reinterpret_cast<char *>(suffix_bytes), 8)))).string();
    // O_EXCL refuses a name that already exists, even a symlink. Mode 0600 applies from creation
    // and survives the rename, so key material is at no moment open to other users.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      return system_error("open " + temporary, errno);
    }
    // Removes the temporary file on the early returns below; after the rename nothing is left
    // under that name, so keep is set.
    struct remover {
      std::string path;
      bool keep = false;
      ~remover() {
        if (!keep) {
          ::unlink(path.c_str());
        }
      }
    } cleanup {temporary};
    std::size_t written = 0;
    while (written < bytes.size()) {
      // write() may store less than asked: if 4096 of 5000 bytes go out, the next round starts at
      // offset 4096 with 904 left.
      auto wrote = ::write(fd, bytes.data() + written, bytes.size() - written);
      if (wrote < 0) {
        if (errno == EINTR) {
          continue;
        }
        auto failure = system_error("write " + temporary, errno);
        ::close(fd);
        return failure;
      }
      written += static_cast<std::size_t>(wrote);
    }
    if (::fsync(fd) != 0) {
      auto failure = system_error("sync " + temporary, errno);
      ::close(fd);
      return failure;
    }
    // Some file systems report a failed write only at close, so the result is checked before the
    // old file is replaced.
    if (::close(fd) != 0) {
      return system_error("close " + temporary, errno);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
      return system_error("rename " + temporary + " " + path, errno);
    }
    cleanup.keep = true;
    // A failure here is returned although the new file is already in place under its final name.
    return syncCertificateDirectory(directory);
  }

  error saveCertificateState(const std::string &directory, const certificateState &state) {
    return atomicCertificateFile((std::filesystem::path(directory) / "account.json").string(), state.json());
  }

  outcome<opened_state> openCertificateState(const std::string &directory, const std::string &ip, const std::string &directory_url) {
    if (auto failure = make_directories(directory, 0700)) {
      return failure;
    }
    struct stat status {};
    // lstat does not follow links, so a symlink fails the S_ISDIR test. The mask 077 covers the
    // group and other bits: 0700 passes and 0750 fails. An existing directory with wider bits is
    // refused, not tightened.
    if (::lstat(directory.c_str(), &status) != 0) {
      return system_error("lstat " + directory, errno);
    }
    if (!S_ISDIR(status.st_mode) || (status.st_mode & 077) != 0) {
      return error("certificate state directory must be private (0700) and not a symlink");
    }
    auto lock_path = (std::filesystem::path(directory) / "lock").string();
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      return system_error("open " + lock_path, errno);
    }
    // Takes the descriptor before the lock is tried, so it is closed on the later error returns.
    // The lock file itself stays; removing it would let a second job lock a new file of the same
    // name while the first still runs.
    state_lock lock(fd);
    if (auto failure = lockCertificateState(fd)) {
      return error::wrap("another certificate job holds the state lock", failure);
    }
    certificateState state;
    state.IP = ip;
    state.Directory = directory_url;
    auto account_path = (std::filesystem::path(directory) / "account.json").string();
    auto saved = readBounded(account_path);
    if (!saved && saved.failure().is(error_kind::not_found)) {
      struct stat identity_status {};
      auto identity_path = (std::filesystem::path(directory) / "tls.pem").string();
      // A new key is made only if tls.pem is missing as well, since a certificate without its
      // account points to lost state. An lstat failure other than ENOENT leaves that question open
      // and is refused too.
      if (::lstat(identity_path.c_str(), &identity_status) == 0 || errno != ENOENT) {
        return error("certificate exists without account state; restore its account backup");
      }
      auto key = new_p256_key_pem();
      if (!key) {
        return key.failure();
      }
      state.AccountKey = *key;
      // The key reaches the disk before the caller can register with it; otherwise a crash could
      // leave an account whose key is gone.
      if (auto failure = saveCertificateState(directory, state)) {
        return failure;
      }
    }
    else if (!saved) {
      return saved.failure();
    }
    else {
      if (auto failure = decode_state(*saved, state)) {
        return error::wrap("invalid saved ACME state (restore backup; do not regenerate account)", failure);
      }
      // Decoding can replace the IP and directory set above, so they are compared again. This
      // keeps an account of one authority or address from being used for another.
      if (state.Version != 1 || state.IP != ip || state.Directory != directory_url) {
        return error("ACME state identity/environment mismatch");
      }
    }
    if (!parse_private_key_pem(state.AccountKey)) {
      return error("saved ACME account key is invalid; restore backup");
    }
    // The lock travels with the state, so renewCertificate holds it until its last save is done.
    return opened_state {std::move(state), std::move(lock)};
  }

}  // namespace quillmere
