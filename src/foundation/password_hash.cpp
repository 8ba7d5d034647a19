#include "foundation/password_hash.h"

#include <crypt.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace {

  int clamp_cost(int cost) {
    if (cost <= 0) {
      return 12;
    }
    if (cost < 4) {
      return 4;
    }
    return cost > 31 ? 31 : cost;
  }

  // crypt_r takes C strings: a NUL would end the text early, and only what
  // comes before it would be hashed or compared.
  bool holds_nul(const std::string &text) {
    return text.find('\0') != std::string::npos;
  }

  // The re-entrant call keeps its work area per call, so threads never share one.
  std::string crypt_with(const std::string &password, const char *setting) {
    auto area = std::make_unique<crypt_data>();
    const char *hashed = crypt_r(password.c_str(), setting, area.get());
    // libxcrypt answers a failure with a text starting with "*" rather than null.
    if (!hashed || hashed[0] == '*') {
      return {};
    }
    return hashed;
  }

}  // namespace

std::string bcrypt_hash(const std::string &password, int cost) {
  if (holds_nul(password)) {
    throw std::invalid_argument("Password may not hold a NUL character");
  }
  char setting[192] = {};
  if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(clamp_cost(cost)), nullptr, 0, setting, sizeof(setting))) {
    throw std::runtime_error("crypt_gensalt failed");
  }
  auto hashed = crypt_with(password, setting);
  if (hashed.empty()) {
    throw std::runtime_error("crypt() failed");
  }
  return hashed;
}

bool bcrypt_verify(const std::string &password, const std::string &stored_hash) {
  if (stored_hash.empty() || holds_nul(password) || holds_nul(stored_hash)) {
    return false;
  }
  auto computed = crypt_with(password, stored_hash.c_str());
  if (computed.empty() || computed.size() != stored_hash.size()) {
    return false;
  }
  unsigned char difference = 0;
  for (std::size_t i = 0; i < computed.size(); ++i) {
    difference |= static_cast<unsigned char>(computed[i] ^ stored_hash[i]);
  }
  return difference == 0;
}
