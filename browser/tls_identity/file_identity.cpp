/*
 * Loads a certificate and key from disk, checks them and publishes both as one snapshot. reload()
 * replaces the snapshot only after every check has passed, so a bad file leaves the last good
 * identity in place. watch() repeats that at an interval, and getCertificate() checks the dates
 * again because a certificate can expire after it was loaded.
 */
#include "tls_identity/file_identity.h"

#include "common/logger.h"
#include "common/text.h"

#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace quillmere {

  namespace {
    constexpr std::size_t largest_identity_file = 1048576;
  }  // namespace

  outcome<std::string> readBounded(const std::string &path) {
    // Without O_NONBLOCK, opening a FIFO would hang until a writer came; this way the regular-file
    // check below gets to reject it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      return system_error("open " + path, errno);
    }
    struct closer {
      int fd;
      ~closer() { ::close(fd); }
    } closing {fd};
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
      return system_error("stat " + path, errno);
    }
    if (!S_ISREG(status.st_mode) || status.st_size > static_cast<off_t>(largest_identity_file)) {
      return error("expected a regular file of at most 1 MiB");
    }
    std::string content;
    // One byte over the limit, to notice a file that grew after fstat: 1048576 bytes pass, 1048577
    // are refused.
    content.resize(largest_identity_file + 1);
    std::size_t have = 0;
    while (have < content.size()) {
      auto got = ::read(fd, content.data() + have, content.size() - have);
      if (got < 0) {
        if (errno == EINTR) {
          continue;
        }
        return system_error("read " + path, errno);
      }
      if (got == 0) {
        break;
      }
      have += static_cast<std::size_t>(got);
    }
    if (have > largest_identity_file) {
      return error("file exceeds 1 MiB");
    }
    content.resize(have);
    return content;
  }

  outcome<certificate_ptr> parseIdentity(std::string_view certPEM, std::string_view keyPEM, std::string_view host, wall_time now,
                                         bool allowExpired) {
    auto pair = load_key_pair(certPEM, keyPEM);
    if (!pair) {
      return pair.failure();
    }
    auto &identity = **pair;
    auto *leaf = identity.leaf();
    if (auto mismatch = verify_hostname(leaf, host)) {
      return mismatch;
    }
    bool is_ca = (X509_get_extension_flags(leaf) & EXFLAG_CA) != 0;
    if (is_ca || identity.not_after <= identity.not_before) {
      return error("invalid server certificate");
    }
    // A certificate without this extension is not restricted in its use, so only one that has it
    // is checked.
    if ((X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) != 0) {
      auto usages = X509_get_extended_key_usage(leaf);
      if ((usages & (XKU_SSL_SERVER | XKU_ANYEKU)) == 0) {
        return error("certificate does not permit TLS server authentication");
      }
    }
    // The end is exclusive: at not_after itself the certificate is expired. allowExpired also lets
    // through one that is not valid yet.
    if (!allowExpired && (now < identity.not_before || now >= identity.not_after)) {
      return error("certificate is not currently valid");
    }
    return certificate_ptr(*pair);
  }

  fileIdentity::fileIdentity(std::string cert_path, std::string key_path, std::string host, check extra):
      certPath(std::move(cert_path)), keyPath(std::move(key_path)), host_(std::move(host)), verify(std::move(extra)) {}

  outcome<bool> fileIdentity::reload() {
    auto cert_bytes = readBounded(certPath);
    if (!cert_bytes) {
      return cert_bytes.failure();
    }
    std::string key_bytes;
    // Reading a shared file once keeps certificate and key from coming from two versions of it.
    if (keyPath == certPath) {
      key_bytes = *cert_bytes;
    }
    else {
      auto read = readBounded(keyPath);
      if (!read) {
        return read.failure();
      }
      key_bytes = std::move(*read);
    }
    auto digest = sha256(*cert_bytes + key_bytes);
    auto present = current.load();
    // Unchanged bytes are not parsed again, so a loaded certificate that has since expired gives
    // false here, not an error.
    if (present && present->digest == digest) {
      return false;
    }
    auto parsed = parseIdentity(*cert_bytes, key_bytes, host_, wall_clock::now(), false);
    if (!parsed) {
      return parsed.failure();
    }
    if (verify) {
      if (auto refused = verify(**parsed)) {
        return refused;
      }
    }
    // Reached only by an accepted pair. The digest of a rejected one is not kept, so the next
    // reload() examines it again.
    current.store(std::make_shared<const loadedIdentity>(loadedIdentity {*parsed, digest}));
    return true;
  }

  outcome<certificate_ptr> fileIdentity::getCertificate() const {
    auto present = current.load();
    if (!present) {
      return error("browser TLS identity unavailable");
    }
    auto now = wall_clock::now();
    if (now < present->certificate->not_before || now >= present->certificate->not_after) {
      return error("browser TLS identity expired or not yet valid; check certificate renewal");
    }
    return present->certificate;
  }

  void fileIdentity::watch_tick(watch_memory &memory, wall_time now) {
    auto changed = reload();
    if (!changed) {
      // A lasting fault is logged once, not at every tick; a success clears the text, so the same
      // fault is logged anew if it returns.
      if (changed.failure().text() != memory.lastError) {
        log_line("Browser TLS reload rejected; retaining last valid identity: " + changed.failure().text());
      }
      memory.lastError = changed.failure().text();
    }
    else {
      if (*changed) {
        log_line("Browser TLS identity reloaded; active streams retained");
      }
      memory.lastError.clear();
    }
    auto present = current.load();
    // Also true once the certificate has expired, as the difference is then negative. The digest
    // as marker limits this to one warning per identity: 23 hours before the end it is logged, and
    // again only for another pair.
    if (present && present->certificate->not_after - now < std::chrono::hours(24)) {
      auto marker = hex_lower(present->digest);
      if (marker != memory.warned) {
        log_line("Browser TLS certificate expires at " + rfc3339(present->certificate->not_after) + "; check the certificate renewal job");
        memory.warned = marker;
      }
    }
  }

  void fileIdentity::watch(const context_ptr &ctx, std::chrono::steady_clock::duration interval) {
    watch_memory memory;
    // Waits before the first check, so the initial load is up to a separate reload() call.
    while (!ctx->wait_for(interval)) {
      watch_tick(memory, wall_clock::now());
    }
  }

}  // namespace quillmere
