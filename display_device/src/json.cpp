#include "display_device/json.h"

#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

namespace display_device {

  namespace {

    // Each enum has one table; both directions of conversion go through it.
    template <class Enum>
    using enum_table = std::vector<std::pair<Enum, json>>;

    const enum_table<HdrState> &hdr_state_table() {
      static const enum_table<HdrState> table {
        {HdrState::Disabled, "Disabled"},
        {HdrState::Enabled, "Enabled"},
      };
      return table;
    }

    const enum_table<SingleDisplayConfiguration::DevicePreparation> &device_prep_table() {
      using prep = SingleDisplayConfiguration::DevicePreparation;
      static const enum_table<prep> table {
        {prep::VerifyOnly, "VerifyOnly"},
        {prep::EnsureActive, "EnsureActive"},
        {prep::EnsurePrimary, "EnsurePrimary"},
        {prep::EnsureOnlyDisplay, "EnsureOnlyDisplay"},
      };
      return table;
    }

    template <class Enum>
    void write_enum(json &j, Enum value, const enum_table<Enum> &table, const char *missing) {
      for (const auto &[member, text] : table) {
        if (member == value) {
          j = text;
          return;
        }
      }
      throw std::runtime_error(missing);
    }

    // JSON equality: only a string with exactly the same bytes matches.
    template <class Enum>
    void read_enum(const json &j, Enum &value, const enum_table<Enum> &table, const char *missing) {
      for (const auto &[member, text] : table) {
        if (j == text) {
          value = member;
          return;
        }
      }
      throw std::runtime_error(missing);
    }

    constexpr const char *hdr_state_missing = "HdrState is missing enum mapping!";
    constexpr const char *device_prep_missing = "SingleDisplayConfiguration::DevicePreparation is missing enum mapping!";

    [[noreturn]] void throw_not_a_number(const json &j) {
      throw json::type_error::create(302, std::string("type must be number, but is ") + j.type_name(), &j);
    }

    // Integers keep their low 32 bits and booleans read as 0 or 1 (the JSON
    // library's conversion); a floating number is truncated toward zero, but
    // only when the result fits, since the cast would be undefined otherwise.
    template <class Int>
    Int read_int32(const json &j) {
      if (j.is_number_float()) {
        const double number = j.get<double>();
        constexpr double below = static_cast<double>(std::numeric_limits<Int>::min()) - 1.0;
        constexpr double above = static_cast<double>(std::numeric_limits<Int>::max()) + 1.0;
        if (!(number > below && number < above)) {
          throw std::out_of_range("Floating number " + j.dump() + " does not fit a 32-bit integer!");
        }
        return static_cast<Int>(number);
      }
      return j.get<Int>();
    }

    double read_double(const json &j) {
      if (!j.is_number()) {
        throw_not_a_number(j);
      }
      return j.get<double>();
    }

    template <class Int>
    void read_int_member(const json &j, const char *key, Int &out) {
      out = read_int32<Int>(j.at(key));
    }

    template <class T>
    void read_member(const json &j, const char *key, T &out) {
      out = j.at(key).get<T>();
    }

    // The key of an optional member must be present too; null leaves it empty.
    template <class T>
    void read_optional_member(const json &j, const char *key, std::optional<T> &out) {
      const auto &value = j.at(key);
      if (value.is_null()) {
        out.reset();
      }
      else {
        out = value.get<T>();
      }
    }

    template <class T>
    json optional_value(const std::optional<T> &value) {
      return value ? json(*value) : json(nullptr);
    }

    template <class T>
    std::string write_text(const T &value, std::optional<unsigned> indent, bool *success) {
      if (success) {
        *success = true;
      }
      try {
        const json j = value;
        return j.dump(indent ? static_cast<int>(*indent) : -1, ' ', false, json::error_handler_t::strict);
      }
      catch (const std::exception &e) {
        if (success) {
          *success = false;
        }
        return e.what();
      }
    }

    template <class T>
    bool read_text(const std::string &text, T &value, std::string *error) {
      if (error) {
        error->clear();
      }
      try {
        const json j = json::parse(text, nullptr, true, false);
        T parsed = j.get<T>();
        value = std::move(parsed);
        return true;
      }
      catch (const std::exception &e) {
        if (error) {
          *error = e.what();
        }
        return false;
      }
    }

  }  // namespace

  void to_json(json &j, const PixelSize &value) {
    j = json {{"width", value.width}, {"height", value.height}};
  }

  void from_json(const json &j, PixelSize &value) {
    read_int_member(j, "width", value.width);
    read_int_member(j, "height", value.height);
  }

  void to_json(json &j, const Fraction &value) {
    j = json {{"numerator", value.numerator}, {"denominator", value.denominator}};
  }

  void from_json(const json &j, Fraction &value) {
    read_int_member(j, "numerator", value.numerator);
    read_int_member(j, "denominator", value.denominator);
  }

  void to_json(json &j, const OriginPoint &value) {
    j = json {{"x", value.x}, {"y", value.y}};
  }

  void from_json(const json &j, OriginPoint &value) {
    read_int_member(j, "x", value.x);
    read_int_member(j, "y", value.y);
  }

  void to_json(json &j, const HdrState &value) {
    write_enum(j, value, hdr_state_table(), hdr_state_missing);
  }

  void from_json(const json &j, HdrState &value) {
    read_enum(j, value, hdr_state_table(), hdr_state_missing);
  }

  void to_json(json &j, const SingleDisplayConfiguration::DevicePreparation &value) {
    write_enum(j, value, device_prep_table(), device_prep_missing);
  }

  void from_json(const json &j, SingleDisplayConfiguration::DevicePreparation &value) {
    read_enum(j, value, device_prep_table(), device_prep_missing);
  }

  void to_json(json &j, const EdidSummary &value) {
    j = json {
      {"manufacturer_id", value.manufacturer_id},
      {"product_code", value.product_code},
      {"serial_number", value.serial_number},
    };
  }

  void from_json(const json &j, EdidSummary &value) {
    read_member(j, "manufacturer_id", value.manufacturer_id);
    read_member(j, "product_code", value.product_code);
    read_int_member(j, "serial_number", value.serial_number);
  }

  void to_json(json &j, const DeviceState &value) {
    j = json {
      {"resolution", value.resolution},
      {"resolution_scale", value.resolution_scale},
      {"refresh_rate", value.refresh_rate},
      {"primary", value.primary},
      {"origin_point", value.origin_point},
      {"hdr_state", optional_value(value.hdr_state)},
    };
  }

  void from_json(const json &j, DeviceState &value) {
    read_member(j, "resolution", value.resolution);
    read_member(j, "resolution_scale", value.resolution_scale);
    read_member(j, "refresh_rate", value.refresh_rate);
    read_member(j, "primary", value.primary);
    read_member(j, "origin_point", value.origin_point);
    read_optional_member(j, "hdr_state", value.hdr_state);
  }

  void to_json(json &j, const DeviceEntry &value) {
    j = json {
      {"device_id", value.device_id},
      {"display_name", value.display_name},
      {"friendly_name", value.friendly_name},
      {"edid", optional_value(value.edid)},
      {"info", optional_value(value.info)},
    };
  }

  void from_json(const json &j, DeviceEntry &value) {
    read_member(j, "device_id", value.device_id);
    read_member(j, "display_name", value.display_name);
    read_member(j, "friendly_name", value.friendly_name);
    read_optional_member(j, "edid", value.edid);
    read_optional_member(j, "info", value.info);
  }

  void to_json(json &j, const SingleDisplayConfiguration &value) {
    j = json {
      {"device_id", value.device_id},
      {"device_prep", value.device_prep},
      {"resolution", optional_value(value.resolution)},
      {"refresh_rate", optional_value(value.refresh_rate)},
      {"hdr_state", optional_value(value.hdr_state)},
    };
  }

  void from_json(const json &j, SingleDisplayConfiguration &value) {
    read_member(j, "device_id", value.device_id);
    read_member(j, "device_prep", value.device_prep);
    read_optional_member(j, "resolution", value.resolution);
    read_optional_member(j, "refresh_rate", value.refresh_rate);
    read_optional_member(j, "hdr_state", value.hdr_state);
  }

// The text form exists for exactly these seven types.
#define DISPLAY_DEVICE_JSON_TEXT(Type)                                                             \
  std::string writeJsonText(const Type &value, std::optional<unsigned> indent, bool *success) { \
    return write_text(value, indent, success);                                                \
  }                                                                                            \
  bool readJsonText(const std::string &text, Type &value, std::string *error) {                \
    return read_text(text, value, error);                                                     \
  }

  DISPLAY_DEVICE_JSON_TEXT(EdidSummary)
  DISPLAY_DEVICE_JSON_TEXT(DeviceEntry)
  DISPLAY_DEVICE_JSON_TEXT(DeviceEntryList)
  DISPLAY_DEVICE_JSON_TEXT(SingleDisplayConfiguration)
  DISPLAY_DEVICE_JSON_TEXT(StringSet)
  DISPLAY_DEVICE_JSON_TEXT(std::string)
  DISPLAY_DEVICE_JSON_TEXT(bool)

#undef DISPLAY_DEVICE_JSON_TEXT

}  // namespace display_device

void nlohmann::adl_serializer<display_device::FractionOrNumber>::to_json(nlohmann::json &j, const display_device::FractionOrNumber &value) {
  if (const auto *fraction = std::get_if<display_device::Fraction>(&value)) {
    j = nlohmann::json {{"type", "rational"}, {"value", *fraction}};
  }
  else {
    j = nlohmann::json {{"type", "double"}, {"value", std::get<double>(value)}};
  }
}

void nlohmann::adl_serializer<display_device::FractionOrNumber>::from_json(const nlohmann::json &j, display_device::FractionOrNumber &value) {
  const auto type = j.at("type").get<std::string>();
  if (type == "double") {
    value = display_device::read_double(j.at("value"));
  }
  else if (type == "rational") {
    value = j.at("value").get<display_device::Fraction>();
  }
  else {
    throw std::runtime_error("Could not parse variant from type " + type + "!");
  }
}
