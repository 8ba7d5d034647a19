/*
 * Runs each password check on the side worker's thread and hands the socket back with the outcome.
 */
#include "browser/password_checks.h"

#include <stdexcept>

namespace browser {

  namespace {
    finished_password_check run_check(password_check_job job) {
      finished_password_check result {std::move(job.socket), job.check.account, std::nullopt, false};
      try {
        result.hash = verify_password(job.check);
      }
      catch (const std::exception &) {
        // An exception leaving the worker's thread would end the process.
        result.failed = true;
      }
      return result;
    }
  }  // namespace

  password_checks::password_checks(std::size_t capacity): side_worker(capacity, run_check) {}

}  // namespace browser
