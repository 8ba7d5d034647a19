/*
 * Turns the raw parts of a VM request into checked values and builds JSON answers the routes
 * share. Failures take two forms: bad numbers and bad JSON throw, which vm_admin_route turns into
 * a reply, while a bad name gives an empty optional or false that the handler must answer itself.
 * Names from the path go through decode_path_name before path_below, so confinement is judged on
 * the decoded text.
 */
#include "confighttp/vm_request.h"

#include "foundation/hex_text.h"
#include "foundation/host_unique_id.h"
#include "vm/gpu_preflight.h"
#include "confighttp/access_gate.h"

#include <httpkit/request_head.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <stdexcept>

namespace confighttp {

  namespace fs = std::filesystem;

  std::int32_t path_vm_id(const web_request &request, std::size_t group) {
    return std::stoi(request.route_match[group].str());
  }

  bool query_argument_is(std::string_view query_string, const char *name, std::string_view value) {
    auto arguments = httpkit::parse_query_string(query_string);
    auto found = arguments.find(name);
    return found != arguments.end() && found->second == value;
  }

  std::optional<std::string> decode_path_name(std::string_view raw) {
    std::string decoded;
    decoded.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      int high = -1;
      int low = -1;
      if (raw[i] == '%' && i + 2 < raw.size()) {
        high = util::hex_digit_value(raw[i + 1]);
        low = util::hex_digit_value(raw[i + 2]);
      }
      // A "%" without two hexadecimal digits is an ordinary character.
      if (high >= 0 && low >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, a slash. The result is not scanned again, so "%252F" ends
        // as "%2F".
        decoded.push_back(static_cast<char>(high * 16 + low));
        i += 2;
      }
      else {
        decoded.push_back(raw[i]);
      }
    }
    // A NUL would cut the name short wherever it is used as a C string.
    if (decoded.empty() || decoded.find('\0') != std::string::npos) {
      return std::nullopt;
    }
    return decoded;
  }

  std::string body_of(web_request &request) {
    // Reading uses up the stream, so a second call on the same request returns an empty string.
    return {std::istreambuf_iterator<char>(request.content), std::istreambuf_iterator<char>()};
  }

  nlohmann::json object_of(const std::string &body) {
    // Malformed text throws from the parser itself; valid JSON of another kind, such as [1],
    // reaches the check below.
    auto value = nlohmann::json::parse(body, nullptr, true, false);
    if (!value.is_object()) {
      throw std::invalid_argument("Expected a JSON object");
    }
    return value;
  }

  std::optional<fs::path> path_below(const std::string &directory, const std::string &name) {
    std::error_code ec;
    auto base = fs::weakly_canonical(directory, ec);
    if (ec || base.empty()) {
      return std::nullopt;
    }
    auto target = fs::weakly_canonical(fs::path(directory) / name, ec);
    if (ec) {
      return std::nullopt;
    }
    // "dir/" is the directory itself, not something below it.
    while (!target.empty() && !target.has_filename() && target.has_relative_path()) {
      // The has_relative_path test ends the loop at the root, whose parent is the root itself.
      target = target.parent_path();
    }
    // Whole components: "/isos-old/x" is not below "/isos".
    auto base_end = std::find_if(base.begin(), base.end(), [](const fs::path &part) { return part.empty(); });
    auto [mismatch_base, mismatch_target] = std::mismatch(base.begin(), base_end, target.begin(), target.end());
    // All of the base must match and something must remain. With base "/srv/isos",
    // "/srv/isos/a.iso" leaves "a.iso" and passes, while "/srv/isos" leaves nothing and is
    // refused.
    if (mismatch_base != base_end || mismatch_target == target.end()) {
      return std::nullopt;
    }
    return target;
  }

  bool is_plain_iso_name(std::string_view name) {
    // The minimum of 5 is one character plus a four-character ending, and it keeps the size() - 4
    // below from wrapping around.
    if (name.size() < 5 || name.size() > 255 || name.find_first_of("/\\") != std::string_view::npos ||
        name.find("..") != std::string_view::npos) {
      return false;
    }
    std::string ending {name.substr(name.size() - 4)};
    // The unsigned char parameter matters because tolower is undefined for negative values, which
    // bytes above 127 can be as plain char.
    std::transform(ending.begin(), ending.end(), ending.begin(), [](unsigned char c) { return std::tolower(c); });
    return ending == ".iso" || ending == ".img";
  }

  nlohmann::json make_vm_preflight_json(std::int32_t id, const vm::GpuPreflightResult &result) {
    // "error" repeats the message only on failure and is empty on success.
    return {{"status", result.ok},
            {"protocol", 1},
            {"vm_id", id},
            {"vm_uuid", result.vm_uuid},
            {"host_uuid", host_unique_id()},
            {"code", result.code},
            {"message", result.message},
            {"error", result.ok ? std::string() : result.message},
            {"next_action", result.next_action},
            {"already_assigned", result.already_assigned},
            {"requires_vm_restart", result.requires_vm_restart}};
  }

}  // namespace confighttp

namespace confighttp {

  void reply_vm_error(const response_ptr &response, const std::string &text) {
    reply_json(response, {{"status", false}, {"error", text}});
  }

}  // namespace confighttp
