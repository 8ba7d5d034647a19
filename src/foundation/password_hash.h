#pragma once
// bcrypt password hashes in the "$2b$" form, through the system's crypt library.

#include <string>

// Cost clamped to 4..31; 0 or less means 12. The salt comes from the
// library's own random source. Throws std::invalid_argument for a password
// holding NUL, which the library would hash only up to it, and
// std::runtime_error on failure.
std::string bcrypt_hash(const std::string &password, int cost);

// False for an empty stored hash and for a password or hash holding NUL,
// which never matches. The comparison takes the same time
// wherever the texts differ.
bool bcrypt_verify(const std::string &password, const std::string &stored_hash);
