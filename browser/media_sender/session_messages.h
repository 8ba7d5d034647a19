#pragma once
// The JSON the stream session reads itself: the "op" of the browser's
// records and datagrams, and the fields of the host's control records.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

  constexpr std::size_t browser_datagram_limit = 1200;

  // The "op" of a JSON object (empty when absent); nothing for other JSON.
  std::optional<std::string> record_op(std::string_view record);
  // Why the gateway refuses a browser's control record of this op.
  std::string refused_control_text(const std::optional<std::string> &op);

  // Fields of a host control record; absent ones read as zero or false.
  struct host_control {
    std::string type;
    std::int64_t bitrate = 0, fps = 0, width = 0, height = 0;
    bool adaptive = false;
  };
  // Nothing for text that is not a JSON object or has a member of the wrong type.
  std::optional<host_control> read_host_control(std::string_view payload);

  // The only datagram a browser may send: "motion", at most 1200 bytes.
  bool is_motion_datagram(std::string_view datagram);

}  // namespace quillmere
