/*
 * Matches the members of a parsed JSON object against a table of names and readers. The chained
 * calls fill the table, each ending in custom(), and read() then walks the object and hands each
 * known value to its reader. The table holds references to the targets and views of the names, so
 * both must outlive the last read. The two free functions settle null and non-object values before
 * they call read().
 */
#include "common/json_members.h"

#include "common/json_text.h"

namespace quillmere {

  namespace {
    // Builds a reader that tests the JSON type first, so a mismatch becomes an error value and the
    // target keeps its content.
    template <class Value>
    json_members::reader typed(Value &target, bool (nlohmann::json::*is_type)() const noexcept, std::string_view type) {
      return [&target, is_type, type](const nlohmann::json &value, const std::string &field) -> error {
        if (!(value.*is_type)()) {
          return member_type_error(value, field, type);
        }
        target = value.get<Value>();
        return {};
      };
    }
  }  // namespace

  error member_type_error(const nlohmann::json &value, std::string_view field, std::string_view type) {
    return error(std::string("json: cannot unmarshal ") + value.type_name() + " into Go struct field " + std::string(field) + " of type " +
                 std::string(type));
  }

  json_members::json_members(std::string path, unknown_members unknown): path_(std::move(path)), unknown_(unknown) {}

  json_members &json_members::text(std::string_view name, std::string &target) {
    return custom(name, typed(target, &nlohmann::json::is_string, "string"));
  }

  json_members &json_members::flag(std::string_view name, bool &target) {
    return custom(name, typed(target, &nlohmann::json::is_boolean, "bool"));
  }

  json_members &json_members::integer(std::string_view name, int &target) {
    return custom(name, typed(target, &nlohmann::json::is_number_integer, "int"));
  }

  json_members &json_members::integer(std::string_view name, long long &target) {
    return custom(name, typed(target, &nlohmann::json::is_number_integer, "int"));
  }

  // The parser stores integers without a minus sign as unsigned, so 7 is accepted, while -1 and
  // 7.0 are refused.
  json_members &json_members::natural(std::string_view name, std::uint64_t &target) {
    return custom(name, typed(target, &nlohmann::json::is_number_unsigned, "uint"));
  }

  json_members &json_members::custom(std::string_view name, reader read, null_value null) {
    members_.push_back({name, std::move(read), null});
    return *this;
  }

  error json_members::read(const nlohmann::json &object) const {
    // The first registered match wins. Keys differing only in case, such as "Name" and "name",
    // reach the same reader, and the one visited later overwrites the target.
    auto find = [this](const std::string &key) -> const member * {
      for (const auto &candidate : members_) {
        if (key_matches(key, candidate.name)) {
          return &candidate;
        }
      }
      return nullptr;
    };
    // An unknown member fails the whole object before anything is read.
    if (unknown_ == unknown_members::refused) {
      for (const auto &[key, value] : object.items()) {
        if (!find(key)) {
          return error("json: unknown field \"" + key + "\"");
        }
      }
    }
    for (const auto &[key, value] : object.items()) {
      const auto *known = find(key);
      // Unknown members get this far only in the lenient mode.
      if (!known || (value.is_null() && known->null == null_value::skipped)) {
        continue;
      }
      // The path uses the registered spelling, not the object's: path "registration.body." and
      // name "status" give "registration.body.status" even for a key "STATUS". Targets read before
      // a failure keep their new values.
      if (auto failure = known->read(value, path_ + std::string(known->name))) {
        return failure;
      }
    }
    return {};
  }

  error decode_json_object(std::string_view bytes, std::string_view type, const json_members &members) {
    auto value = parse_json_strict(bytes);
    if (!value) {
      return value.failure();
    }
    // A bare null counts as success and leaves every target alone, even with a strict table.
    if (value->is_null()) {
      return {};
    }
    if (!value->is_object()) {
      return error(std::string("json: cannot unmarshal ") + value->type_name() + " into Go value of type " + std::string(type));
    }
    return members.read(*value);
  }

  error read_object_member(const nlohmann::json &value, const std::string &field, std::string_view type, const json_members &members) {
    if (value.is_null()) {
      return {};
    }
    if (!value.is_object()) {
      // Unlike a whole file, a nested value is reported with its field path.
      return member_type_error(value, field, type);
    }
    return members.read(value);
  }

}  // namespace quillmere
