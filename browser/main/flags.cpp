#include "main/flags.h"

namespace quillmere {

  namespace {
    // The texts a switch accepts.
    int switch_value(const std::string &text) {
      for (const char *yes : {"1", "t", "T", "TRUE", "true", "True"}) {
        if (text == yes) {
          return 1;
        }
      }
      for (const char *no : {"0", "f", "F", "FALSE", "false", "False"}) {
        if (text == no) {
          return 0;
        }
      }
      return -1;
    }
  }  // namespace

  flag_set::flag_set(std::string program): program_(std::move(program)) {}

  void flag_set::add_text(const std::string &name, const std::string &default_value, const std::string &help) {
    flags_[name] = flag {false, default_value, default_value, help};
  }

  void flag_set::add_switch(const std::string &name, bool default_value, const std::string &help) {
    auto text = default_value ? "true" : "false";
    flags_[name] = flag {true, text, text, help};
  }

  flag_set::result flag_set::parse(const std::vector<std::string> &arguments, std::string &message) {
    rest_.clear();
    for (std::size_t i = 0; i < arguments.size(); ++i) {
      const auto &argument = arguments[i];
      if (argument.size() < 2 || argument[0] != '-') {
        rest_.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
        return result::parsed;
      }
      std::size_t dashes = argument[1] == '-' ? 2 : 1;
      if (dashes == 2 && argument.size() == 2) {
        rest_.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i + 1), arguments.end());
        return result::parsed;
      }
      auto body = argument.substr(dashes);
      if (body.empty() || body[0] == '-' || body[0] == '=') {
        message = "bad flag syntax: " + argument;
        return result::failed;
      }
      auto equals = body.find('=');
      auto name = body.substr(0, equals);
      bool has_value = equals != std::string::npos;
      auto value = has_value ? body.substr(equals + 1) : std::string();
      auto found = flags_.find(name);
      if (found == flags_.end()) {
        if (name == "h" || name == "help") {
          return result::help_requested;
        }
        message = "flag provided but not defined: -" + name;
        return result::failed;
      }
      auto &target = found->second;
      if (target.is_switch) {
        if (!has_value) {
          target.value = "true";
          continue;
        }
        auto parsed = switch_value(value);
        if (parsed < 0) {
          message = "invalid boolean value \"" + value + "\" for -" + name + ": parse error";
          return result::failed;
        }
        target.value = parsed ? "true" : "false";
        continue;
      }
      if (!has_value) {
        if (i + 1 >= arguments.size()) {
          message = "flag needs an argument: -" + name;
          return result::failed;
        }
        value = arguments[++i];
      }
      target.value = value;
    }
    return result::parsed;
  }

  std::string flag_set::usage() const {
    std::string text = "Usage of " + program_ + ":\n";
    for (const auto &[name, entry] : flags_) {
      text += "  -" + name;
      text += entry.is_switch ? "\n    \t" : " string\n    \t";
      text += entry.help;
      if (!entry.is_switch && !entry.default_value.empty()) {
        text += " (default \"" + entry.default_value + "\")";
      }
      else if (entry.is_switch && entry.default_value == "true") {
        text += " (default true)";
      }
      text += "\n";
    }
    return text;
  }

  const std::string &flag_set::text(const std::string &name) const {
    return flags_.at(name).value;
  }

  bool flag_set::on(const std::string &name) const {
    return flags_.at(name).value == "true";
  }

}  // namespace quillmere
