#pragma once
// Parsing the bridge's large records beside the accept loop. A file chunk
// arrives as up to 2 MiB of JSON text, which takes the parser seconds on a
// busy machine: parsed on the accept loop, it held the gateway's health
// checks past their deadline, and the gateway stopped itself.

#include "browser/bridge_worker.h"
#include "browser/side_worker.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace browser {

  // Bodies up to this size are parsed on the accept loop itself: every
  // record but file chunks and clipboard offers.
  inline constexpr std::size_t inline_parse_limit = 65'536;
  // As many as the gateway relays at once: its eight request slots and its
  // two file slots.
  inline constexpr std::size_t record_parse_capacity = 10;

  struct unparsed_record {
    bridge_socket socket;
    std::vector<std::uint8_t> body;
  };

  struct parsed_record {
    bridge_socket socket;
    std::optional<nlohmann::json> value;  // none for a malformed body
  };

  class record_parsing: public side_worker<unparsed_record, parsed_record> {
  public:
    record_parsing();
  };

}  // namespace browser
