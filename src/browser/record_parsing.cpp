/*
 * Turns a record's body into JSON on the side worker's thread, returning the socket with an empty
 * value when the body does not parse.
 */
#include "browser/record_parsing.h"

#include "browser/bridge_records.h"

namespace browser {

  namespace {
    parsed_record parse(unparsed_record record) {
      parsed_record result {std::move(record.socket), std::nullopt};
      try {
        result.value = parse_record_body(record.body);
      }
      catch (const nlohmann::json::exception &) {
      }
      return result;
    }
  }  // namespace

  record_parsing::record_parsing(): side_worker(record_parse_capacity, parse) {}

}  // namespace browser
