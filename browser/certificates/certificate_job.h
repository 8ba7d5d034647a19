#pragma once
// One run of the certificate job: check the schedule, and when a renewal is
// due obtain a short-lived certificate for the IP address, check it and
// publish it as "tls.pem", keeping the back-off across runs.

#include "automatic_https/automatic_https.h"
#include "certificates/acme_client.h"
#include "certificates/certificate_config.h"
#include "certificates/certificate_state.h"

#include <chrono>
#include <functional>

namespace quillmere {

  // Clock and randomness, replaceable for tests.
  struct job_environment {
    std::function<wall_time()> now = [] { return wall_clock::now(); };
    // Uniform in [0, limit); an error when the random source fails.
    std::function<outcome<std::chrono::nanoseconds>(std::chrono::nanoseconds limit)> random;
  };
  const job_environment &default_job_environment();

  wall_time fallbackRenewal(wall_time not_before, wall_time not_after);
  wall_time renewalDeadline(wall_time not_before, wall_time not_after);

  error applyRenewalInfo(certificateState &s, wall_time not_before, wall_time not_after, const renewal_info &info, wall_time now,
                         const job_environment &environment = default_job_environment());

  // Reserves the back-off before the authority is contacted: 1, 2, 4, then 6 hours, plus up to 10 minutes.
  error reserve_backoff(certificateState &s, wall_time now, const job_environment &environment = default_job_environment());
  // After the run: a success clears the back-off; a rate limit may push it further.
  void finish_attempt(certificateState &s, const error &job_error, wall_time now);

  error renewCertificate(const context_ptr &ctx, const certificateConfig &config, const std::string &dir, const std::string &directory,
                         const trust_roots &roots, const job_environment &environment = default_job_environment());

}  // namespace quillmere
