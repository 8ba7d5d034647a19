#pragma once
// Automatic HTTPS: the host's public IP address, a short-lived publicly
// trusted certificate for it from the ACME authority, renewal while the
// gateway runs, and a status report at every step.

#include "certificates/certificate_config.h"
#include "common/context.h"
#include "protocol/hosting_status.h"
#include "tls_identity/file_identity.h"

#include <openssl/x509_vfy.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace quillmere {

  // Trust anchors; none stands for the system's trusted roots (the PEM file
  // named by QUILLMERE_BROWSER_ACME_ROOTS when that is set).
  using trust_roots = std::shared_ptr<const std::vector<x509_ptr>>;
  // The anchors as PEM, or empty for the system's.
  std::string roots_pem(const trust_roots &roots);

  // Verifies a leaf as a TLS server certificate for the IP at this time,
  // with the intermediates, against the anchors (the system's when none).
  error verify_server_chain(X509 *leaf, const std::vector<X509 *> &intermediates, const std::string &ip, const trust_roots &roots);

  error verifyAutomaticIdentity(const tls_certificate &certificate, const std::string &ip, const trust_roots &roots);
  outcome<X509 *> trustedAutomaticIdentity(const std::string &path, const std::string &ip, const trust_roots &roots,
                                           certificate_ptr &holder);

  // The owner and mode rules of the state root and its production folder.
  error checkPrivateAutomaticDirectory(unsigned mode, unsigned owner);

  // Built-in addresses, each overridden by its environment variable.
  std::string production_directory_url();
  std::string staging_directory_url();
  std::string public_ip_url();

  outcome<std::string> discoverPublicIP(const context_ptr &ctx);

  class automaticHTTPS {
  public:
    using report_action = std::function<void(const hostingStatus &)>;
    using discover_action = std::function<outcome<std::string>(const context_ptr &)>;
    using renew_action = std::function<error(const context_ptr &, const std::string &directory, const certificateConfig &)>;
    using wait_action = std::function<bool(const context_ptr &, std::chrono::nanoseconds)>;

    // The checks of the inputs and of the private state directories.
    static outcome<std::unique_ptr<automaticHTTPS>> make(const std::string &stateRoot, const std::string &port, const std::string &ip,
                                                         const std::string &email, bool agreement, report_action report);

    std::string origin() const;
    std::string directory() const;
    std::string identityPath() const;
    wall_time retryTime() const;
    const std::string &ip() const { return ip_; }
    const trust_roots &roots() const { return roots_; }

    error prepare(const context_ptr &ctx);
    std::pair<bool, std::chrono::nanoseconds> attempt(const context_ptr &ctx);
    void listening(const std::shared_ptr<fileIdentity> &identity);
    void renewLoop(const context_ptr &ctx);

    // Replaceable for tests.
    discover_action discover;
    renew_action renew;
    wait_action wait;
    std::string directoryURL;

  private:
    automaticHTTPS() = default;
    void send(const hostingStatus &status) const;

    certificateConfig config_;
    std::string stateRoot_;
    std::string port_;
    std::string ip_;
    trust_roots roots_;
    report_action report_;
    bool serving_ = false;
    std::chrono::nanoseconds nextWait_ {0};
    hostingStatus status_;
    std::shared_ptr<fileIdentity> identity_;
  };

  // Waits the delay unless the context ends first (then false).
  bool waitAutomaticHTTPS(const context_ptr &ctx, std::chrono::nanoseconds delay);

}  // namespace quillmere
