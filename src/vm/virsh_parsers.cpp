// The text shapes read from virsh: dominfo's key lines with the name at
// column 16, and domifaddr's four-field address lines.

#include "vm/virsh_probe.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace vm {

  namespace {

    std::vector<std::string_view> lines_of(std::string_view text) {
      std::vector<std::string_view> lines;
      std::size_t start = 0;
      while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) {
          lines.push_back(text.substr(start));
          break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
      }
      return lines;
    }

    std::string trimmed_lower(std::string_view value) {
      constexpr std::string_view blanks = " \t\r\n";
      auto first = value.find_first_not_of(blanks);
      if (first == std::string_view::npos) {
        return {};
      }
      auto last = value.find_last_not_of(blanks);
      std::string text {value.substr(first, last - first + 1)};
      std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      });
      return text;
    }

    struct state_word {
      std::string_view word;
      VirshRunState state;
    };

    constexpr std::array<state_word, 9> state_words {{
      {"running", VirshRunState::running},
      {"blocked", VirshRunState::running},
      {"idle", VirshRunState::running},
      {"shut off", VirshRunState::not_running},
      {"shutdown", VirshRunState::not_running},
      {"in shutdown", VirshRunState::not_running},
      {"paused", VirshRunState::not_running},
      {"crashed", VirshRunState::not_running},
      {"pmsuspended", VirshRunState::not_running},
    }};

    std::vector<std::string_view> fields_of(std::string_view line) {
      std::vector<std::string_view> fields;
      std::size_t at = 0;
      auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
      while (at < line.size()) {
        while (at < line.size() && blank(line[at])) {
          ++at;
        }
        auto start = at;
        while (at < line.size() && !blank(line[at])) {
          ++at;
        }
        if (at > start) {
          fields.push_back(line.substr(start, at - start));
        }
      }
      return fields;
    }

    bool valid_prefix(std::string_view digits) {
      if (digits.empty()) {
        return false;
      }
      unsigned value = 0;
      for (char c : digits) {
        if (c < '0' || c > '9') {
          return false;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 32) {
          return false;
        }
      }
      return true;
    }

  }  // namespace

  bool is_uuid_text(const std::string &text) {
    if (text.size() != 36) {
      return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
      bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash_position ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) {
        return false;
      }
    }
    return true;
  }

  VirshDomainProbe parse_dominfo(const std::string &text) {
    std::optional<std::string> name;
    std::optional<std::string> uuid;
    std::optional<std::string> state;
    for (auto line : lines_of(text)) {
      auto colon = line.find(':');
      if (colon == std::string_view::npos) {
        continue;
      }
      auto key = line.substr(0, colon);
      if (key == "Name") {
        // The name starts at column 16, so blanks around a domain name survive.
        if (name || line.size() < 16 || line.substr(5, 11).find_first_not_of(' ') != std::string_view::npos) {
          return {};
        }
        name = std::string {line.substr(16)};
      }
      else if (key == "UUID" || key == "State") {
        auto &slot = key == "UUID" ? uuid : state;
        if (slot) {
          return {};
        }
        slot = trimmed_lower(line.substr(colon + 1));
      }
    }
    if (!name || !uuid || !state || name->empty() || !is_uuid_text(*uuid)) {
      return {};
    }
    auto known = std::find_if(state_words.begin(), state_words.end(), [&state](const state_word &w) { return w.word == *state; });
    if (known == state_words.end()) {
      return {};
    }
    return VirshDomainProbe {std::move(*name), std::move(*uuid), known->state, {}};
  }

  void parse_domifaddr(const std::string &text, std::vector<std::string> &addresses) {
    if (text.find('\0') != std::string::npos) {
      return;
    }
    for (auto line : lines_of(text)) {
      auto fields = fields_of(line);
      if (fields.size() != 4 || fields[2] != "ipv4") {
        continue;
      }
      auto slash = fields[3].find('/');
      if (slash == std::string_view::npos || !valid_prefix(fields[3].substr(slash + 1))) {
        continue;
      }
      std::string address {fields[3].substr(0, slash)};
      in_addr parsed {};
      if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
        continue;
      }
      if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
        addresses.push_back(std::move(address));
      }
    }
  }

}  // namespace vm
