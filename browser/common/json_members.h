#pragma once
// Reading the members of a JSON object into a record: each known name (matched
// ignoring ASCII case) with its reader, in the object's own order. Null
// leaves a target as it was; a value of the wrong type is refused with the
// text the state and configuration files have always given for it. The
// relays read the host's replies the same way, passing over other members.

#include "common/error.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

  // "json: cannot unmarshal <kind> into Go struct field <field> of type <type>".
  error member_type_error(const nlohmann::json &value, std::string_view field, std::string_view type);

  class json_members {
  public:
    // A reader gets the member's value and its field path for error texts.
    using reader = std::function<error(const nlohmann::json &value, const std::string &field)>;

    // A strict reader refuses any member it does not know before reading one;
    // a lenient one passes over them. `path` stands before each name in the
    // field paths ("certificateConfig.", "registration.body.").
    enum class unknown_members { refused, ignored };
    explicit json_members(std::string path = {}, unknown_members unknown = unknown_members::refused);

    json_members &text(std::string_view name, std::string &target);
    json_members &flag(std::string_view name, bool &target);
    json_members &integer(std::string_view name, int &target);
    json_members &integer(std::string_view name, long long &target);
    json_members &natural(std::string_view name, std::uint64_t &target);
    // Null is skipped unless the reader asks for it.
    enum class null_value { skipped, read };
    json_members &custom(std::string_view name, reader read, null_value null = null_value::skipped);

    template <class Target>
    json_members &custom(std::string_view name, error (*read)(const nlohmann::json &, Target &, const std::string &), Target &target,
                         null_value null = null_value::skipped) {
      return custom(
        name, [read, &target](const nlohmann::json &value, const std::string &field) { return read(value, target, field); }, null);
    }

    // The value as it is, null included.
    template <class Target>
    json_members &value(std::string_view name, Target &target) {
      return custom(
        name,
        [&target](const nlohmann::json &value, const std::string &) {
          target = value;
          return error {};
        },
        null_value::read);
    }

    // The members of `object`, which must be a JSON object.
    error read(const nlohmann::json &object) const;

  private:
    struct member {
      std::string_view name;
      reader read;
      null_value null;
    };
    std::string path_;
    unknown_members unknown_;
    std::vector<member> members_;
  };

  // A whole file: strict JSON text (nothing after the value), where null reads
  // nothing and anything but an object is refused as "Go value of type <type>".
  error decode_json_object(std::string_view bytes, std::string_view type, const json_members &members);

  // A member holding an object: null reads nothing, anything but an object is
  // refused as a struct field of `type`.
  error read_object_member(const nlohmann::json &value, const std::string &field, std::string_view type, const json_members &members);

}  // namespace quillmere
