/*
 * Decides whether the certificate of one IP address needs work and, if so, carries it through to a
 * published tls.pem. renewCertificate opens the locked state, fits the schedule to the saved
 * certificate and returns early when a retry is deferred or nothing is due. Otherwise it reserves
 * a back-off and saves it, lets contact_authority refresh the renewal window and perhaps place an
 * order, then settles the back-off and saves again. The steps share one certificateState, which
 * they change in place.
 */
#include "certificates/certificate_job.h"

#include "certificates/http01_challenge.h"
#include "common/logger.h"
#include "common/text.h"
#include "tls_identity/file_identity.h"

#include <openssl/rand.h>

#include <filesystem>

namespace quillmere {

  namespace {
    // Seven days (7 * 86400 seconds); contact_authority refuses an issued certificate that lives
    // longer.
    constexpr auto longest_lifetime = std::chrono::seconds(604800);
    constexpr auto user_agent = "Quillmere-Browser-IP/1";

    outcome<std::chrono::nanoseconds> crypto_random(std::chrono::nanoseconds limit) {
      // Also keeps the modulo below from dividing by zero.
      if (limit.count() <= 0) {
        return std::chrono::nanoseconds(0);
      }
      std::uint64_t value = 0;
      if (RAND_bytes(reinterpret_cast<unsigned char *>(&value), sizeof(value)) != 1) {
        return error("cryptographic random source failed");
      }
      // The modulo's bias is negligible for the spans used here: ten minutes are 6e11 nanoseconds,
      // against 2^64 possible values.
      return std::chrono::nanoseconds(static_cast<std::int64_t>(value % static_cast<std::uint64_t>(limit.count())));
    }

    std::string path_in(const std::string &dir, const char *name) {
      return (std::filesystem::path(dir) / name).string();
    }
  }  // namespace

  const job_environment &default_job_environment() {
    static const job_environment environment {[] { return wall_clock::now(); }, crypto_random};
    return environment;
  }

  // Halfway through the validity, used until the authority suggests a window: a 160-hour
  // certificate is due 80 hours after not_before.
  wall_time fallbackRenewal(wall_time not_before, wall_time not_after) {
    return not_before + (not_after - not_before) / 2;
  }

  // The latest renewal time, a third of the lifetime before expiry but at most 24 hours before it.
  // For 160 hours a third is over 53 hours, so 24 applies; for 48 hours the margin is 16.
  wall_time renewalDeadline(wall_time not_before, wall_time not_after) {
    auto lifetime = not_after - not_before;
    return not_after - std::min<wall_clock::duration>(lifetime / 3, std::chrono::hours(24));
  }

  // The state stays untouched when the window is invalid or the random source fails, since the
  // fields are set only after both checks.
  error applyRenewalInfo(certificateState &s, wall_time not_before, wall_time not_after, const renewal_info &info, wall_time now,
                         const job_environment &environment) {
    if (info.end <= info.start) {
      return error("ACME renewal window is invalid");
    }
    // A random moment is drawn only for a changed window or when none is held. Drawing on each
    // call would keep moving RenewAt while the same window stands.
    if (!s.WindowStart || !s.WindowEnd || *s.WindowStart != info.start || *s.WindowEnd != info.end || !s.RenewAt) {
      auto offset = environment.random(std::chrono::duration_cast<std::chrono::nanoseconds>(info.end - info.start));
      if (!offset) {
        return offset.failure();
      }
      s.RenewAt = info.start + std::chrono::duration_cast<wall_clock::duration>(*offset);
      s.WindowStart = info.start;
      s.WindowEnd = info.end;
    }
    auto deadline = renewalDeadline(not_before, not_after);
    // A window that lies late in the validity must not postpone renewal beyond the deadline,
    // whatever moment was drawn.
    if (*s.RenewAt > deadline) {
      s.RenewAt = deadline;
    }
    // Zero or less becomes 6 hours, and the next step raises anything below one hour: 20 minutes
    // gives 1 hour, 12 hours stay 12.
    auto retry = info.retry_after > std::chrono::seconds(0) ? info.retry_after : std::chrono::seconds(std::chrono::hours(6));
    s.NextARI = now + std::max<std::chrono::seconds>(retry, std::chrono::hours(1));
    return {};
  }

  error reserve_backoff(certificateState &s, wall_time now, const job_environment &environment) {
    // The count is raised before the attempt and stops at 4, which bounds the shift: 0 failures
    // give 1 << 0 = 1 hour, while n = 4 gives 8, cut to 6.
    auto n = std::min<std::uint64_t>(s.Failures + 1, 4);
    s.Failures = n;
    auto delay = std::min<std::chrono::hours>(std::chrono::hours(1 << (n - 1)), std::chrono::hours(6));
    auto jitter = environment.random(std::chrono::minutes(10));
    if (!jitter) {
      return jitter.failure();
    }
    s.NextAttempt = now + delay + std::chrono::duration_cast<wall_clock::duration>(*jitter);
    return {};
  }

  void finish_attempt(certificateState &s, const error &job_error, wall_time now) {
    if (!job_error) {
      s.Failures = 0;
      s.NextAttempt.reset();
      return;
    }
    auto retry_text = job_error.retry_after();
    // Other errors keep the time that reserve_backoff set.
    if (!job_error.is(error_kind::rate_limited) || !retry_text) {
      return;
    }
    if (auto retry = parse_retry_after(*retry_text, now)) {
      auto later = now + *retry;
      // The reserved time only ever moves later: with about one hour reserved, a Retry-After of 3
      // hours replaces it and one of 10 minutes changes nothing.
      if (!s.NextAttempt || *s.NextAttempt < later) {
        s.NextAttempt = later;
      }
    }
  }

  namespace {
    // Steps 9 to 26: everything that talks to the authority.
    error contact_authority(const context_ptr &ctx, const certificateConfig &config, const std::string &dir, const std::string &directory,
                            const trust_roots &roots, certificateState &state, X509 *current_leaf, wall_time now,
                            const job_environment &environment) {
      auto account_key = parse_private_key_pem(state.AccountKey);
      if (!account_key) {
        return account_key.failure();
      }
      auto signer = acme_signer::from_key(std::move(*account_key));
      if (!signer) {
        return signer.failure();
      }
      http_client_settings settings;
      settings.timeout = std::chrono::seconds(30);
      settings.user_agent = user_agent;
      settings.trusted_pem = roots_pem(roots);
      http_client http(ctx, settings);
      acme_client client(directory, std::move(*signer), state.Registration, http, std::chrono::seconds(90));

      if (current_leaf && !(state.NextARI && now < *state.NextARI)) {
        auto info = client.fetch_renewal_info(current_leaf);
        error applied = info ? error() : info.failure();
        if (info) {
          applied = applyRenewalInfo(state, asn1_time_point(X509_get0_notBefore(current_leaf)),
                                     asn1_time_point(X509_get0_notAfter(current_leaf)), *info, now, environment);
        }
        // Not fatal: renewCertificate has already set a RenewAt for the current certificate, which
        // stays in force while the next query waits an hour.
        if (applied) {
          log_line("ACME renewal information unavailable; retaining bounded renewal schedule: " + applied.text());
          state.NextARI = now + std::chrono::hours(1);
        }
      }
      // Tested after the query, which may have moved RenewAt. Returning success here makes
      // finish_attempt clear the reserved back-off.
      if (current_leaf && state.RenewAt && now < *state.RenewAt) {
        return {};
      }

      // The listener opens only once an order is really due. Both objects must live through
      // obtain(); locals are destroyed in reverse, so the server goes before the challenge it was
      // given.
      ipHTTPChallenge challenge(config.IP);
      auto server = challenge_server::start(config.HTTPListen, challenge);
      if (!server) {
        return server.failure();
      }
      client.set_provider(&challenge);
      if (!state.Registration) {
        auto registration = client.register_account(config.AgreeTOS, config.Email);
        if (!registration) {
          return registration.failure();
        }
        // Saved at once, so that a failing order does not lose the registration and the next run
        // can skip this step.
        state.Registration = *registration;
        if (auto failure = saveCertificateState(dir, state)) {
          return failure;
        }
      }
      certificate_order order;
      order.ip = config.IP;
      order.bundle = true;
      order.profile = "shortlived";
      if (current_leaf) {
        auto replaced = ari_certificate_id(current_leaf);
        if (!replaced) {
          return replaced.failure();
        }
        order.replaces = *replaced;
      }
      auto issued = client.obtain(order);
      if (!issued) {
        return issued.failure();
      }
      // This and the checks that follow run before anything is written, so a refused certificate
      // leaves the existing tls.pem in place.
      auto checked = parseIdentity(issued->chain_pem, issued->key_pem, config.IP, wall_clock::now(), false);
      if (!checked) {
        return error::wrap("issued identity rejected", checked.failure());
      }
      const auto &identity = **checked;
      auto *leaf = identity.leaf();
      auto lifetime = identity.not_after - identity.not_before;
      // Both limits are inclusive: a lifetime of exactly seven days and exactly 24 hours remaining
      // still pass.
      if (certificate_ip_addresses(leaf).size() != 1 || !certificate_dns_names(leaf).empty() || lifetime > longest_lifetime ||
          identity.not_after - wall_clock::now() < std::chrono::hours(24)) {
        return error("CA did not issue the requested single-IP short-lived certificate");
      }
      std::vector<X509 *> intermediates;
      for (std::size_t i = 1; i < identity.chain.size(); ++i) {
        intermediates.push_back(identity.chain[i].get());
      }
      auto anchors = roots;
      // With no roots given, the staging chain is anchored on its own last certificate, so the
      // check covers consistency up to that issuer and not public trust. At least two certificates
      // are needed, or the leaf would vouch for itself.
      if (!anchors && config.Staging) {
        if (identity.chain.size() < 2) {
          return error("staging response has no issuer");
        }
        auto own = std::make_shared<std::vector<x509_ptr>>();
        own->emplace_back(X509_dup(identity.chain.back().get()));
        anchors = own;
      }
      if (auto refused = verify_server_chain(leaf, intermediates, config.IP, anchors)) {
        return error::wrap("issued certificate chain rejected", refused);
      }
      auto identity_path = path_in(dir, "tls.pem");
      // Chain and key share one file and one atomic replacement, so a reader cannot pair a
      // certificate with the key of another.
      if (auto failure = atomicCertificateFile(identity_path, issued->chain_pem + "\n" + issued->key_pem)) {
        return failure;
      }
      // The caller saves these fields after this function returns. If the run dies in between, the
      // next one finds a different hash in tls.pem and rebuilds the schedule from the file.
      state.CertificateSHA = hex_lower(sha256(der_of(leaf)));
      state.RenewAt = fallbackRenewal(identity.not_before, identity.not_after);
      state.WindowStart.reset();
      state.WindowEnd.reset();
      state.NextARI.reset();
      log_line("Browser IP certificate published to " + identity_path + "; expires " + rfc3339(identity.not_after));
      return {};
    }
  }  // namespace

  error renewCertificate(const context_ptr &ctx, const certificateConfig &config, const std::string &dir, const std::string &directory,
                         const trust_roots &roots, const job_environment &environment) {
    auto opened = openCertificateState(dir, config.IP, directory);
    if (!opened) {
      return opened.failure();
    }
    auto &state = opened->state;
    auto now = environment.now();

    certificate_ptr current;
    auto saved = readBounded(path_in(dir, "tls.pem"));
    // A missing file is the normal first run; other read errors stop the job before it could order
    // a replacement.
    if (!saved && !saved.failure().is(error_kind::not_found)) {
      return saved.failure();
    }
    if (saved) {
      // The file holds both chain and key, so the same text serves for both arguments.
      auto parsed = parseIdentity(*saved, *saved, config.IP, now, true);
      if (!parsed) {
        return error::wrap("saved TLS identity is invalid", parsed.failure());
      }
      current = *parsed;
      auto sha = hex_lower(sha256(der_of(current->leaf())));
      // The state describes another certificate, so its window, renewal time and back-off do not
      // apply to the one on disk.
      if (sha != state.CertificateSHA) {
        state.CertificateSHA = sha;
        state.RenewAt = fallbackRenewal(current->not_before, current->not_after);
        state.WindowStart.reset();
        state.WindowEnd.reset();
        state.NextARI.reset();
        state.Failures = 0;
        state.NextAttempt.reset();
        if (auto failure = saveCertificateState(dir, state)) {
          return failure;
        }
      }
      if (!state.RenewAt) {
        state.RenewAt = fallbackRenewal(current->not_before, current->not_after);
      }
      auto deadline = renewalDeadline(current->not_before, current->not_after);
      if (*state.RenewAt > deadline) {
        state.RenewAt = deadline;
      }
      log_line("Browser IP certificate " + config.IP + " expires " + rfc3339(current->not_after) + "; renewal scheduled " + rfc3339(*state.RenewAt));
    }
    // The back-off outranks a renewal that is due, and is reported as an error.
    if (state.NextAttempt && now < *state.NextAttempt) {
      return error("ACME retry deferred until " + rfc3339(*state.NextAttempt));
    }
    // Both times must lie ahead. If only NextARI has passed, the run goes on to refresh the window
    // and may still end without an order.
    if (current && state.RenewAt && now < *state.RenewAt && state.NextARI && now < *state.NextARI) {
      return {};
    }
    if (auto failure = reserve_backoff(state, now, environment)) {
      return failure;
    }
    // Written before any network traffic, so a run that is killed halfway still defers the next
    // one.
    if (auto failure = saveCertificateState(dir, state)) {
      return failure;
    }
    auto job_error = contact_authority(ctx, config, dir, directory, roots, state, current ? current->leaf() : nullptr, now, environment);
    // Takes a fresh time, as the exchange may have lasted minutes and Retry-After counts from its
    // end. The save that follows runs after failures too, to keep the schedule changes made on the
    // way.
    finish_attempt(state, job_error, environment.now());
    return error::join(job_error, saveCertificateState(dir, state));
  }

}  // namespace quillmere
