#include "foundation/expiry_timestamp.h"

#include <chrono>
#include <ctime>

namespace crypto {

  std::string expiry_timestamp_utc(int days) {
    if (days <= 0) {
      return {};
    }
    const auto expiry = std::chrono::system_clock::now() + std::chrono::hours(24) * days;
    const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(expiry));
    std::tm broken_down {};
    if (!gmtime_r(&seconds, &broken_down)) {
      return {};
    }
    char text[32];
    const auto length = std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &broken_down);
    return std::string(text, length);
  }

}  // namespace crypto
