#pragma once
// The JSON text of a reply or a message. Text the host did not write (a
// setting, a path, a peer's line) need not be UTF-8: it shows U+FFFD where
// it is ill-formed (as utf8::well_formed), so writing never fails on it.

#include <nlohmann/json.hpp>

#include <string>

template <class Json>
std::string json_text(const Json &value, int indent = -1) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}
