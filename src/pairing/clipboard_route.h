#pragma once
// POST "/api/clipboard/v1" on the pairing HTTPS server: a native client's
// sealed clipboard envelope goes to the clipboard service, its receipt comes
// back as the reply. The header hook has checked the framing before the body
// was read; the envelope authenticates itself, so no route guard applies.

#include "pairing/display_matching_routes.h"

#include <memory>

namespace pairhttp {

  void paste_clipboard(std::shared_ptr<https_response> response, std::shared_ptr<https_request> request);

  // The route's first rule, which the head alone decides: a "Content-Type"
  // of exactly "application/octet-stream", else 415.
  bool clipboard_content_type_accepted(const httpkit::header_map &headers);

}  // namespace pairhttp
