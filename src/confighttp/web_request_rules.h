#pragma once
// What the web UI server decides from a request's head before it reads the
// body: whether the route admits callers by their address class, and how
// large a body it takes into memory or streams to a file.

#include <cstddef>
#include <string_view>

namespace confighttp {

  // Every JSON request of the pages is a few KiB; nothing else goes into
  // memory but a cover image, posted as Base64 in JSON (8 MiB of image).
  inline constexpr std::size_t json_body_limit = 64 * 1024;
  inline constexpr std::size_t cover_body_limit = 12 * 1024 * 1024;

  enum class web_body {
    json,  // into memory up to json_body_limit, 413 past it
    cover,  // into memory up to cover_body_limit; past json_body_limit only after the login
    iso_file,  // a declared length is streamed to its file after the login
    iso_chunk,
  };

  struct web_request_rule {
    bool address_checked = true;  // the route's gate starts with the origin check by address class
    web_body body = web_body::json;
  };

  // The rule of a registered route by its pattern text and method; an empty
  // pattern stands for the default routes, which check no caller.
  web_request_rule web_request_rule_for(std::string_view pattern, std::string_view method);

}  // namespace confighttp
