#include "foundation/config_readers.h"

#include "foundation/config_warnings.h"

#include <nlohmann/json.hpp>

#include <cctype>

namespace config {

  namespace {
    using json = nlohmann::json;

    // Every scalar reads as its text; objects and arrays have none.
    std::string scalar_text(const json &value) {
      if (value.is_string()) {
        return value.get<std::string>();
      }
      if (value.is_object() || value.is_array()) {
        return {};
      }
      return value.dump();
    }

    std::string member_text(const json &object, const char *name) {
      if (!object.is_object()) {
        return {};
      }
      auto found = object.find(name);
      return found == object.end() ? std::string {} : scalar_text(*found);
    }

    // "1" or "true", with nothing but blanks after it.
    bool elevated_text(std::string text) {
      while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.pop_back();
      }
      return text == "1" || text == "true";
    }

    // Elements of an array, or the members of an object, in their order.
    template <class F>
    void for_each_child(const json &value, F &&f) {
      if (value.is_array() || value.is_object()) {
        for (auto &child : value) {
          f(child);
        }
      }
    }

    std::vector<mode_remapping_entry> remapping_list(const json &object, const char *name) {
      std::vector<mode_remapping_entry> entries;
      for_each_child(object.at(name), [&](const json &element) {
        entries.push_back({
          member_text(element, "requested_resolution"),
          member_text(element, "requested_fps"),
          member_text(element, "final_resolution"),
          member_text(element, "final_refresh_rate"),
        });
      });
      return entries;
    }
    // The start-up still ends on the JSON library's error; the warning names
    // the setting that caused it.
    template <class F>
    auto parsed_or_warned(const setting_table &table, const std::string &name, const std::string &raw,
                          std::string_view refusal, F &&parse) {
      try {
        return parse();
      }
      catch (const json::exception &) {
        warn_of_refused_value(table, name, raw, refusal, "the host cannot start with it");
        throw;
      }
    }
  }  // namespace

  void read_prep_commands(setting_table &table, const std::string &name, std::vector<prep_command> &target) {
    auto raw = take_setting(table, name);
    if (!raw) {
      return;
    }
    auto commands = parsed_or_warned(table, name, *raw, "is not valid JSON", [&] { return json::parse(*raw); });
    for_each_child(commands, [&](const json &element) {
      target.push_back({member_text(element, "do"), member_text(element, "undo"),
                        elevated_text(member_text(element, "elevated"))});
    });
  }

  void read_mode_remapping(setting_table &table, const std::string &name, mode_remapping &target) {
    auto raw = take_setting(table, name);
    if (!raw) {
      return;
    }
    // at() refuses anything but an object with all three lists.
    auto lists = parsed_or_warned(
      table, name, *raw, "is not a JSON object with the lists mixed, resolution_only and refresh_rate_only", [&] {
        auto remapping = json::parse(*raw);
        return mode_remapping {remapping_list(remapping, "mixed"), remapping_list(remapping, "resolution_only"),
                               remapping_list(remapping, "refresh_rate_only")};
      });
    target = std::move(lists);
  }

}  // namespace config
