#pragma once
// Values the test suite puts in place of fixed paths, addresses, sizes and
// waits that no setting reaches (the web directory, the cover host's address
// and CA, the release description, the round of the wait for a stopping VM,
// the log file's bound).
// Only builds with VELTRANE_TEST_HOOKS read them from the environment; in
// every other build there is never an override.

#include <cstdlib>
#include <optional>
#include <string>

inline std::optional<std::string> test_override([[maybe_unused]] const char *variable) {
#ifdef VELTRANE_TEST_HOOKS
  if (const char *value = std::getenv(variable); value && *value) {
    return std::string(value);
  }
#endif
  return std::nullopt;
}
