#pragma once
// The enrolment configuration of the certificate job and its checks.

#include "common/error.h"

#include <nlohmann/json.hpp>

#include <string>

namespace quillmere {

  struct certificateConfig {
    std::string IP;
    std::string Email;
    bool AgreeTOS = false;
    bool Staging = false;
    std::string HTTPListen;

    // Rewrites the IP to canonical form and fills the listener's default.
    error validate();
  };

  // Strict: no member beyond the five, no trailing JSON value.
  error decodeCertificateJSON(std::string_view bytes, certificateConfig &target);

  // One mail address whose address part is the whole text.
  bool is_plain_email(std::string_view text);

}  // namespace quillmere
