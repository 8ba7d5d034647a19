#include "media_sender/session_messages.h"

#include "common/json_text.h"

#include <cstdint>

namespace quillmere {

  // The member is named exactly "op", as the host reads it: a record the
  // host would refuse is refused here, before it reaches the host.
  std::optional<std::string> record_op(std::string_view record) {
    auto value = parse_json(record);
    if (!value || !value->is_object()) {
      return std::nullopt;
    }
    auto op = value->find("op");
    if (op == value->end() || op->is_null()) {
      return std::string();
    }
    if (!op->is_string()) {
      return std::nullopt;
    }
    return op->get<std::string>();
  }

  std::string refused_control_text(const std::optional<std::string> &op) {
    if (!op) {
      return R"(Browser control record must be a JSON object whose "op" is a text)";
    }
    if (op->empty()) {
      return R"(Browser control record has no "op")";
    }
    return "Unsupported browser control operation";
  }

  // Absent members read as zero or false; a member of the wrong type fails.
  std::optional<host_control> read_host_control(std::string_view payload) {
    auto value = parse_json(payload);
    if (!value || !(value->is_object() || value->is_null())) {
      return std::nullopt;
    }
    host_control fields;
    if (value->is_null()) {
      return fields;
    }
    const std::pair<std::string_view, std::int64_t *> numbers[] = {
      {"bitrate", &fields.bitrate}, {"fps", &fields.fps}, {"width", &fields.width}, {"height", &fields.height}};
    for (const auto &[key, member] : value->items()) {
      if (member.is_null()) {
        continue;
      }
      if (key_matches(key, "type")) {
        if (!member.is_string()) {
          return std::nullopt;
        }
        fields.type = member.get<std::string>();
        continue;
      }
      if (key_matches(key, "adaptiveBitrate")) {
        if (!member.is_boolean()) {
          return std::nullopt;
        }
        fields.adaptive = member.get<bool>();
        continue;
      }
      for (const auto &[name, into] : numbers) {
        if (key_matches(key, name)) {
          if (!member.is_number_integer() ||
              (member.is_number_unsigned() && member.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
            return std::nullopt;
          }
          *into = member.get<std::int64_t>();
        }
      }
    }
    return fields;
  }

  bool is_motion_datagram(std::string_view datagram) {
    if (datagram.size() > browser_datagram_limit) {
      return false;
    }
    auto op = record_op(datagram);
    return op && *op == "motion";
  }

}  // namespace quillmere
