#pragma once
// The gateway's TLS identity, always read from files: checked before use,
// swapped whole while connections run, picked by every handshake, and
// reloaded by a watcher when the files change.

#include "common/context.h"
#include "common/shared_slot.h"
#include "tls_identity/tls_certificate.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace quillmere {

  // The whole content of a regular file of at most 1 MiB.
  outcome<std::string> readBounded(const std::string &path);

  outcome<certificate_ptr> parseIdentity(std::string_view certPEM, std::string_view keyPEM, std::string_view host, wall_time now,
                                         bool allowExpired);

  struct loadedIdentity {
    certificate_ptr certificate;
    std::string digest;  // SHA-256 of the certificate file's bytes, then the key file's
  };

  class fileIdentity {
  public:
    using check = std::function<error(const tls_certificate &)>;

    fileIdentity(std::string certPath, std::string keyPath, std::string host, check verify = nullptr);

    // Whether a new identity was published; nothing is published on failure.
    outcome<bool> reload();
    // The identity current now; refused when it is missing, expired or not yet valid.
    outcome<certificate_ptr> getCertificate() const;
    // Reloads every interval until the context ends.
    void watch(const context_ptr &ctx, std::chrono::steady_clock::duration interval);

    // What the watcher remembers between ticks.
    struct watch_memory {
      std::string lastError;
      std::string warned;
    };
    // One tick of the watcher at the given time.
    void watch_tick(watch_memory &memory, wall_time now);

    std::shared_ptr<const loadedIdentity> loaded() const { return current.load(); }
    const std::string &host() const { return host_; }

  private:
    std::string certPath;
    std::string keyPath;
    std::string host_;
    shared_slot<const loadedIdentity> current;
    check verify;
  };

}  // namespace quillmere
