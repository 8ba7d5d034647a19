#pragma once
// The pairing settings read by this directory, in one place until the
// process-wide configuration groups arrive.

namespace pairhttp::pairing_settings {

  // Read and route requests of clients whose certificate did not verify,
  // leaving the decision to the pairing protocol's request guards.
  inline bool enable_https_pair_pre_auth = false;

}  // namespace pairhttp::pairing_settings
