#pragma once
// JSON form of the display-device records, at value level (the JSON library's
// conversion hooks) and at text level (writeJsonText / readJsonText, which
// never throw and report a failure through its message text).

#include "display_device/types.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <string>

namespace display_device {

  using json = nlohmann::json;
  using StringSet = std::set<std::string>;

  void to_json(json &j, const PixelSize &value);
  void from_json(const json &j, PixelSize &value);
  void to_json(json &j, const Fraction &value);
  void from_json(const json &j, Fraction &value);
  void to_json(json &j, const OriginPoint &value);
  void from_json(const json &j, OriginPoint &value);
  void to_json(json &j, const HdrState &value);
  void from_json(const json &j, HdrState &value);
  void to_json(json &j, const SingleDisplayConfiguration::DevicePreparation &value);
  void from_json(const json &j, SingleDisplayConfiguration::DevicePreparation &value);
  void to_json(json &j, const EdidSummary &value);
  void from_json(const json &j, EdidSummary &value);
  void to_json(json &j, const DeviceState &value);
  void from_json(const json &j, DeviceState &value);
  void to_json(json &j, const DeviceEntry &value);
  void from_json(const json &j, DeviceEntry &value);
  void to_json(json &j, const SingleDisplayConfiguration &value);
  void from_json(const json &j, SingleDisplayConfiguration &value);

  // indent: spaces per nesting level, empty for compact text on one line.
  // On failure the result is the failure's message and *success is false.
  std::string writeJsonText(const EdidSummary &value, std::optional<unsigned> indent = std::nullopt, bool *success = nullptr);
  std::string writeJsonText(const DeviceEntry &value, std::optional<unsigned> indent = std::nullopt, bool *success = nullptr);
  std::string writeJsonText(const DeviceEntryList &value, std::optional<unsigned> indent = std::nullopt, bool *success = nullptr);
  std::string writeJsonText(const SingleDisplayConfiguration &value, std::optional<unsigned> indent = std::nullopt, bool *success = nullptr);
  std::string writeJsonText(const StringSet &value, std::optional<unsigned> indent = std::nullopt, bool *success = nullptr);
  std::string writeJsonText(const std::string &value, std::optional<unsigned> indent = std::nullopt, bool *success = nullptr);
  std::string writeJsonText(const bool &value, std::optional<unsigned> indent = std::nullopt, bool *success = nullptr);

  // The target is replaced as a whole, and only on success; on failure
  // *error holds the failure's message.
  bool readJsonText(const std::string &text, EdidSummary &value, std::string *error = nullptr);
  bool readJsonText(const std::string &text, DeviceEntry &value, std::string *error = nullptr);
  bool readJsonText(const std::string &text, DeviceEntryList &value, std::string *error = nullptr);
  bool readJsonText(const std::string &text, SingleDisplayConfiguration &value, std::string *error = nullptr);
  bool readJsonText(const std::string &text, StringSet &value, std::string *error = nullptr);
  bool readJsonText(const std::string &text, std::string &value, std::string *error = nullptr);
  bool readJsonText(const std::string &text, bool &value, std::string *error = nullptr);

}  // namespace display_device

// FractionOrNumber is a standard variant, so its hooks live in the library's serializer.
template <>
struct nlohmann::adl_serializer<display_device::FractionOrNumber> {
  static void to_json(nlohmann::json &j, const display_device::FractionOrNumber &value);
  static void from_json(const nlohmann::json &j, display_device::FractionOrNumber &value);
};
