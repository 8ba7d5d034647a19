#pragma once

#include <string>

namespace crypto {

  // UTC time `days` whole days from now as "%Y-%m-%d %H:%M:%S"; empty for days <= 0.
  std::string expiry_timestamp_utc(int days);

}  // namespace crypto
