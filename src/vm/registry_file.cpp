#include "vm/registry_file.h"

#include "foundation/json_text.h"

#include "vm/domain_xml.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace vm {

  namespace {

    using json = nlohmann::json;

    // Map ids stop one short of the 32-bit limit so that the id after them fits.
    constexpr std::int32_t largest_id = std::numeric_limits<std::int32_t>::max() - 1;

    // A number or a boolean within 0 .. 2^31 - 1; a fraction is cut off.
    std::optional<std::int32_t> next_id_number(const json &value) {
      constexpr auto limit = std::numeric_limits<std::int32_t>::max();
      if (value.is_boolean()) {
        return value.get<bool>() ? 1 : 0;
      }
      if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        return number > std::uint64_t(limit) ? std::nullopt : std::optional<std::int32_t> {std::int32_t(number)};
      }
      if (value.is_number_integer()) {
        auto number = value.get<std::int64_t>();
        return number < 0 || number > limit ? std::nullopt : std::optional<std::int32_t> {std::int32_t(number)};
      }
      if (value.is_number_float()) {
        double number = std::trunc(value.get<double>());
        return number >= 0 && number <= limit ? std::optional<std::int32_t> {std::int32_t(number)} : std::nullopt;
      }
      return std::nullopt;
    }

    // Leading blanks, a sign and digits; the rest of the name is ignored.
    std::optional<std::int32_t> member_id(const std::string &name) {
      auto id = leading_integer(name);
      if (!id || *id > largest_id) {
        return std::nullopt;
      }
      return id;
    }

  }  // namespace

  std::string registry_document(const domain_map &domains, std::int32_t next_id) {
    json map = json::object();
    for (const auto &[id, name] : domains) {
      map[std::to_string(id)] = name;
    }
    json document = {{"map", std::move(map)}, {"next_id", next_id}};
    // Names come from libvirt; one that is not UTF-8 must not stop the save.
    return json_text(document, 2);
  }

  std::optional<std::string> read_registry_document(const std::string &text, domain_map &domains, std::int32_t &next_id) {
    json document;
    try {
      document = json::parse(text);
    } catch (const json::exception &error) {
      return std::string {error.what()};
    }
    if (!document.is_object()) {
      return std::string {"the top level is not an object"};
    }
    if (auto member = document.find("next_id"); member != document.end()) {
      auto number = next_id_number(*member);
      if (!number) {
        return std::string {"next_id is not a number from 0 to 2147483647"};
      }
      next_id = *number;
    }
    else {
      next_id = 0;
    }

    auto map = document.find("map");
    if (map == document.end() || map->is_null()) {
      return std::nullopt;
    }
    auto take = [&](std::int32_t id, const json &value) {
      if (!value.is_string()) {
        return;
      }
      domains.try_emplace(id, value.get<std::string>());
      if (id >= next_id) {
        next_id = id + 1;
      }
    };
    if (map->is_array()) {
      for (std::size_t position = 0; position < map->size(); ++position) {
        if (position > std::size_t(largest_id)) {
          return std::string {"map holds more entries than there are ids"};
        }
        take(static_cast<std::int32_t>(position), (*map)[position]);
      }
      return std::nullopt;
    }
    if (!map->is_object()) {
      return std::string {"map member \"\" is no VM id"};
    }
    for (const auto &[name, value] : map->items()) {
      auto id = member_id(name);
      if (!id) {
        return "map member \"" + name + "\" is no VM id";
      }
      take(*id, value);
    }
    return std::nullopt;
  }

}  // namespace vm
