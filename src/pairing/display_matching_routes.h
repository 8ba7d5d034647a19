#pragma once
// GET and POST "/api/display-matching" on the pairing HTTPS server: the
// native client's way to read the host display and switch its mode. The
// display side is the host display matching; this layer checks what a
// browser page could forge and sends the JSON replies.

#include "pairing/veltrane_https.h"

#include "httpkit/server_base.h"

#include <memory>

namespace pairhttp {

  using https_response = httpkit::ServerBase<VeltraneHTTPS>::Response;
  using https_request = httpkit::ServerBase<VeltraneHTTPS>::Request;

  void get_display_matching(std::shared_ptr<https_response> response, std::shared_ptr<https_request> request);
  void post_display_matching(std::shared_ptr<https_response> response, std::shared_ptr<https_request> request);

}  // namespace pairhttp
