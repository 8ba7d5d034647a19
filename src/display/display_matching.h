#pragma once
// Display matching: a paired native client reads the host's X11 display and
// its 60 Hz modes, asks for the one that fits its screen, and the launch
// checks just before streaming that the display is still as matched.
// Replies are JSON objects; refusals carry a code and a sentence for the user.

#include "display/x11_display_state.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>

namespace host_display {

  // GET: the state of the display automatic matching would control, or
  // "busy" while capture start-up holds its lock.
  nlohmann::json describe_matching(const std::string &host_uuid);

  // POST: a compare-and-set of the mode against the device and revision the
  // client was shown. Never throws: every failure is a refusal reply.
  nlohmann::json apply_matching_request(const std::string &host_uuid, const nlohmann::json &body);

  nlohmann::json state_reply(const std::string &host_uuid, const x11_state &state);
  nlohmann::json status_reply(const std::string &host_uuid, const std::string &code, const std::string &message);

  // Whether a launch waits for its client or a native stream runs: then the
  // display is "busy" and only the mode in effect may be asked for. The
  // session table sits above display matching, so start-up installs its
  // answer; until then nothing streams.
  void set_stream_activity_check(std::function<bool()> check);

  // Whether the display is still available as `device_id` at exactly that mode.
  bool mode_still_matches(const std::string &device_id, std::int32_t width, std::int32_t height, std::int32_t refresh);

}  // namespace host_display
