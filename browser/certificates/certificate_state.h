#pragma once
// The durable state of the certificate job, one private directory per
// environment and IP address: "account.json", "tls.pem" and "lock".

#include "common/error.h"
#include "common/wall_time.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

  // The account object as the authority returned it; empty members are left out.
  struct acme_account_body {
    std::string status;
    std::vector<std::string> contact;
    bool termsOfServiceAgreed = false;
    std::string orders;
    bool onlyReturnExisting = false;
    nlohmann::json externalAccountBinding;  // null when absent
  };

  struct acme_registration {
    acme_account_body body;
    std::string uri;
  };

  struct certificateState {
    int Version = 1;
    std::string IP;
    std::string Directory;
    std::string AccountKey;  // PEM text of the account's P-256 key
    std::optional<acme_registration> Registration;
    std::string CertificateSHA;
    moment RenewAt;
    moment WindowStart;
    moment WindowEnd;
    moment NextARI;
    std::uint64_t Failures = 0;
    moment NextAttempt;

    std::string json() const;
  };

  // Strict decoding over the given state: unknown members at any depth fail.
  error decode_state(std::string_view bytes, certificateState &target);

  // An exclusive lock on the state directory's "lock" file, held while open.
  class state_lock {
  public:
    explicit state_lock(int fd = -1): fd_(fd) {}
    ~state_lock();
    state_lock(state_lock &&other) noexcept: fd_(other.fd_) { other.fd_ = -1; }
    state_lock &operator=(state_lock &&other) noexcept;
    state_lock(const state_lock &) = delete;
    state_lock &operator=(const state_lock &) = delete;

  private:
    int fd_;
  };

  struct opened_state {
    certificateState state;
    state_lock lock;
  };

  outcome<opened_state> openCertificateState(const std::string &directory, const std::string &ip, const std::string &directory_url);
  error saveCertificateState(const std::string &directory, const certificateState &state);
  error atomicCertificateFile(const std::string &path, std::string_view bytes);
  error syncCertificateDirectory(const std::string &path);
  // Exclusive, non-blocking advisory lock on the whole file.
  error lockCertificateState(int fd);

  // "production" or "staging", then the IP with every ":" as "_".
  std::string state_directory(const std::string &root, bool staging, const std::string &ip);

  // A fresh ECDSA P-256 key as SEC 1 PEM.
  outcome<std::string> new_p256_key_pem();

}  // namespace quillmere
