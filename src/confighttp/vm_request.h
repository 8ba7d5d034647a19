#pragma once
// What the VM administration routes read from a request: the VM id of the
// path, query flags, names carried in the path, JSON object bodies, file
// names confined to a directory.

#include "confighttp/access_gate.h"
#include "confighttp/web_exchange.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vm {
  struct GpuPreflightResult;
}

namespace confighttp {

  // The decimal group `group` of the route's match as a 32-bit signed
  // number; a wider number throws std::out_of_range.
  std::int32_t path_vm_id(const web_request &request, std::size_t group = 1);

  // The query argument `name` (decoded) equals `value` exactly. A text that
  // merely holds "name=value" inside another argument does not count.
  bool query_argument_is(std::string_view query_string, const char *name, std::string_view value);

  // A name taken from the path, percent-decoded once ("my%20snap" is
  // "my snap", "+" stays "+"); nothing for an empty name or one that
  // decodes to a NUL byte.
  std::optional<std::string> decode_path_name(std::string_view raw);

  // The whole body as text.
  std::string body_of(web_request &request);
  // The body as a JSON object (comments refused); anything else throws
  // std::invalid_argument "Expected a JSON object".
  nlohmann::json object_of(const std::string &body);

  // `directory` joined with `name` (an absolute name replaces the
  // directory), resolved weakly canonically, when it lies strictly below the
  // resolved directory; nothing when it does not or when either resolution
  // fails.
  std::optional<std::filesystem::path> path_below(const std::string &directory, const std::string &name);

  // 5 to 255 bytes, no "/", no backslash, no "..", ending in ".iso" or
  // ".img" in any letter case.
  bool is_plain_iso_name(std::string_view name);

  // The eleven-member answer of a GPU-start preflight for VM `id`.
  nlohmann::json make_vm_preflight_json(std::int32_t id, const vm::GpuPreflightResult &result);

  // {"status": false, "error": text}.
  void reply_vm_error(const response_ptr &response, const std::string &text);

  // The frame of an administration route: the web login and the request
  // log, then `handle`; a standard exception it raises becomes
  // "Invalid request: " and the exception's text.
  template <class Handle>
  void answer_vm_request(const response_ptr &response, Handle handle) {
    try {
      handle();
    }
    catch (const std::exception &error) {
      reply_vm_error(response, std::string("Invalid request: ") + error.what());
    }
  }

  template <class Handle>
  void vm_admin_route(const response_ptr &response, const request_ptr &request, Handle handle) {
    if (!admit_request(response, request)) {
      return;
    }
    answer_vm_request(response, handle);
  }

}  // namespace confighttp
