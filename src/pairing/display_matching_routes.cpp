#include "pairing/display_matching_routes.h"

#include "display/display_matching.h"
#include "foundation/host_unique_id.h"
#include "foundation/json_text.h"

#include <iterator>
#include <string>

namespace pairhttp {

  namespace {
    constexpr std::size_t max_body_bytes = 4096;

    // The connection closes after the reply, which then carries no length
    // unless it names its own.
    void write_json_reply(https_response &response, const nlohmann::json &reply) {
      const auto text = json_text(reply);
      response.close_connection_after_response = true;
      response.write_reply(200, text, {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"},
                                       {"Content-Length", std::to_string(text.size())}});
    }

    // A page in a browser sends Origin or Sec-Fetch-Site, and can only send
    // a JSON content type after asking: neither reaches the display.
    bool acceptable_post(const https_request &request) {
      const auto &headers = request.headers;
      if (headers.count("Origin") || headers.count("Sec-Fetch-Site")) {
        return false;
      }
      const auto type = headers.find("Content-Type");
      return type != headers.end() && type->second == "application/json" && request.content_buffer.size() <= max_body_bytes;
    }
  }  // namespace

  void get_display_matching(std::shared_ptr<https_response> response, std::shared_ptr<https_request>) {
    write_json_reply(*response, host_display::describe_matching(host_unique_id()));
  }

  void post_display_matching(std::shared_ptr<https_response> response, std::shared_ptr<https_request> request) {
    response->close_connection_after_response = true;
    if (!acceptable_post(*request)) {
      // A closing reply gets no length of its own: it is named here.
      response->write_empty_reply(400, {{"Content-Length", "0"}});
      return;
    }
    const std::string body {std::istreambuf_iterator<char>(request->content), {}};
    // Text that is not JSON becomes a discarded value, which the request check refuses.
    const auto parsed = nlohmann::json::parse(body, nullptr, false);
    write_json_reply(*response, host_display::apply_matching_request(host_unique_id(), parsed));
  }

}  // namespace pairhttp
