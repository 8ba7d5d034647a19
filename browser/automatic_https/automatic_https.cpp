#include "automatic_https/automatic_https.h"

#include "certificates/certificate_job.h"
#include "common/logger.h"
#include "common/private_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

namespace quillmere {

  namespace {
    constexpr const char *enrolling_message = "Obtaining or checking the trusted HTTPS certificate. TCP 80 must reach this Host.";
    constexpr const char *starting_message = "Trusted certificate obtained. Starting browser HTTPS and HTTP/3 listeners.";
    constexpr const char *ready_message = "Trusted HTTPS is ready. Certificate renewal is automatic while the Host is running.";
    constexpr const char *retry_message =
      "HTTPS setup/renewal will retry automatically. Check inbound TCP 80, outbound HTTPS, the system clock and Host logs.";

    error private_directory(const std::string &path, const char *not_directory) {
      struct stat status {};
      if (::lstat(path.c_str(), &status) != 0) {
        return system_error("lstat " + path, errno);
      }
      if (!S_ISDIR(status.st_mode)) {
        return error(not_directory);
      }
      return checkPrivateAutomaticDirectory(status.st_mode, status.st_uid);
    }

    bool is_port(const std::string &text) {
      if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
      }
      auto value = std::stoi(text);
      return value >= 1024 && value <= 65535;
    }

    std::chrono::nanoseconds until(wall_time when) {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(when - wall_clock::now());
    }
  }  // namespace

  bool waitAutomaticHTTPS(const context_ptr &ctx, std::chrono::nanoseconds delay) {
    if (delay.count() <= 0) {
      return !ctx->done();
    }
    return !ctx->wait_for(delay);
  }

  outcome<std::unique_ptr<automaticHTTPS>> automaticHTTPS::make(const std::string &stateRoot, const std::string &port, const std::string &ip,
                                                                const std::string &email, bool agreement, report_action report) {
    if (!agreement) {
      return error("review and accept the Let's Encrypt Subscriber Agreement in Host Browser streaming settings first");
    }
    if (stateRoot.empty() || stateRoot.front() != '/') {
      return error("automatic HTTPS requires an absolute private state directory");
    }
    if (!is_port(port)) {
      return error("automatic HTTPS requires the browser listener port");
    }
    if (!email.empty() && (!is_plain_email(email) || email.size() > 254)) {
      return error("certificate contact must be a plain email address");
    }
    std::unique_ptr<automaticHTTPS> manager(new automaticHTTPS());
    manager->config_ = certificateConfig {ip, email, true, false, ":80"};
    if (!ip.empty()) {
      if (auto failure = manager->config_.validate()) {
        return failure;
      }
    }
    if (auto failure = make_directories(stateRoot, 0700)) {
      return failure;
    }
    if (auto failure = private_directory(stateRoot, "automatic HTTPS state must be a private directory, not a symlink")) {
      return failure;
    }
    auto production = (std::filesystem::path(stateRoot) / "production").string();
    while (::mkdir(production.c_str(), 0700) != 0 && errno != EEXIST) {
      if (errno != EINTR) {
        return system_error("mkdir " + production, errno);
      }
    }
    if (auto failure = private_directory(production, "automatic HTTPS production state must be a private directory, not a symlink")) {
      return failure;
    }
    manager->stateRoot_ = stateRoot;
    manager->port_ = port;
    manager->report_ = std::move(report);
    manager->directoryURL = production_directory_url();
    manager->discover = discoverPublicIP;
    manager->wait = waitAutomaticHTTPS;
    auto *self = manager.get();
    manager->renew = [self](const context_ptr &ctx, const std::string &directory, const certificateConfig &config) {
      return renewCertificate(ctx, config, directory, self->directoryURL, self->roots_);
    };
    return manager;
  }

  std::string automaticHTTPS::origin() const {
    if (ip_.find(':') != std::string::npos) {
      return "https://[" + ip_ + "]:" + port_;
    }
    return "https://" + ip_ + ":" + port_;
  }

  std::string automaticHTTPS::directory() const {
    return state_directory(stateRoot_, false, ip_);
  }

  std::string automaticHTTPS::identityPath() const {
    return (std::filesystem::path(directory()) / "tls.pem").string();
  }

  void automaticHTTPS::send(const hostingStatus &status) const {
    if (report_) {
      report_(status);
    }
  }

  wall_time automaticHTTPS::retryTime() const {
    auto fallback = wall_clock::now() + std::chrono::seconds(60);
    auto bytes = readBounded((std::filesystem::path(directory()) / "account.json").string());
    if (!bytes) {
      return fallback;
    }
    certificateState saved;
    if (decode_state(*bytes, saved) || saved.Version != 1 || saved.IP != ip_ || saved.Directory != directoryURL || !saved.NextAttempt ||
        *saved.NextAttempt <= wall_clock::now()) {
      return fallback;
    }
    return *saved.NextAttempt;
  }

  error automaticHTTPS::prepare(const context_ptr &ctx) {
    while (ip_.empty()) {
      if (ctx->done()) {
        return ctx->err();
      }
      send({"detecting", "", "Detecting this Host's public IP for automatic HTTPS.", "", ""});
      auto candidate = config_;
      error failure;
      if (candidate.IP.empty()) {
        auto found = discover(ctx);
        if (found) {
          candidate.IP = *found;
        }
        else {
          failure = found.failure();
        }
      }
      if (!failure) {
        failure = candidate.validate();
      }
      if (!failure) {
        config_ = candidate;
        ip_ = candidate.IP;
        break;
      }
      send({"retrying", "", failure.text(), "", rfc3339(wall_clock::now() + std::chrono::seconds(60))});
      if (!wait(ctx, std::chrono::seconds(60))) {
        return ctx->err();
      }
    }
    while (true) {
      auto [usable, delay] = attempt(ctx);
      nextWait_ = delay;
      if (usable) {
        return {};
      }
      if (!wait(ctx, delay)) {
        return ctx->err();
      }
    }
  }

  std::pair<bool, std::chrono::nanoseconds> automaticHTTPS::attempt(const context_ptr &ctx) {
    if (ctx->done()) {
      return {false, std::chrono::seconds(60)};
    }
    if (!serving_) {
      send({"enrolling", origin(), enrolling_message, "", ""});
    }
    auto job_context = context::with_timeout(ctx, std::chrono::seconds(240));
    auto job_error = renew(job_context, directory(), config_);

    certificate_ptr holder;
    X509 *leaf = nullptr;
    auto loaded = trustedAutomaticIdentity(identityPath(), ip_, roots_, holder);
    error load_error = loaded ? error() : loaded.failure();
    if (loaded) {
      leaf = *loaded;
      if (identity_) {
        auto reloaded = identity_->reload();
        if (!reloaded) {
          load_error = reloaded.failure();
        }
      }
    }
    auto attempt_error = job_error ? job_error : load_error;
    certificate_ptr serving_certificate;
    if (load_error && identity_) {
      if (auto current = identity_->getCertificate()) {
        serving_certificate = *current;
        leaf = serving_certificate->leaf();
        load_error = {};
      }
    }

    hostingStatus status;
    status.State = serving_ ? "ready" : "starting";
    status.Origin = origin();
    status.Message = serving_ ? ready_message : starting_message;
    std::optional<wall_time> not_after;
    if (leaf) {
      not_after = asn1_time_point(X509_get0_notAfter(leaf));
      status.ExpiresAt = rfc3339(*not_after);
    }
    std::chrono::nanoseconds delay = std::chrono::hours(1);
    if (attempt_error) {
      auto retry = retryTime();
      status.RetryAt = rfc3339(retry);
      status.Message = retry_message;
      log_line("Automatic browser HTTPS: " + attempt_error.text());
      if (load_error) {
        status.State = "retrying";
      }
      delay = std::max<std::chrono::nanoseconds>(until(retry), std::chrono::seconds(1));
    }
    if (not_after) {
      delay = std::min(delay, std::max<std::chrono::nanoseconds>(until(*not_after), std::chrono::seconds(1)));
    }
    status_ = status;
    if (!ctx->done()) {
      send(status);
    }
    return {!load_error, delay};
  }

  void automaticHTTPS::listening(const std::shared_ptr<fileIdentity> &identity) {
    identity_ = identity;
    serving_ = true;
    status_.State = "ready";
    if (status_.RetryAt.empty()) {
      status_.Message = ready_message;
    }
    send(status_);
  }

  void automaticHTTPS::renewLoop(const context_ptr &ctx) {
    auto delay = nextWait_;
    while (wait(ctx, delay)) {
      delay = attempt(ctx).second;
    }
  }

}  // namespace quillmere
