#include "confighttp/settings_validation.h"

#include "foundation/config_text.h"
#include "foundation/config_text_edit.h"
#include "foundation/utf8_text.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <stdexcept>
#include <unordered_map>

namespace confighttp {

  namespace {
    using nlohmann::json;

    std::string lower_ascii(std::string text) {
      std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
      return text;
    }

    bool is_control(unsigned char c) {
      return c < 32 || c == 127;
    }

    struct ipv4_block {
      std::uint32_t network;
      int prefix;
    };

    // Ranges that are not assigned public addresses.
    constexpr std::array<ipv4_block, 7> non_public_ipv4 {{
      {0x00000000, 8},  // 0.0.0.0/8
      {0x0A000000, 8},  // 10.0.0.0/8
      {0x7F000000, 8},  // 127.0.0.0/8
      {0x64400000, 10},  // 100.64.0.0/10
      {0xA9FE0000, 16},  // 169.254.0.0/16
      {0xAC100000, 12},  // 172.16.0.0/12
      {0xC0A80000, 16},  // 192.168.0.0/16
    }};

    bool is_public_ipv4(std::uint32_t address) {
      if ((address >> 24) >= 224) {
        return false;
      }
      return std::none_of(non_public_ipv4.begin(), non_public_ipv4.end(), [address](const ipv4_block &block) {
        std::uint32_t mask = ~std::uint32_t {0} << (32 - block.prefix);
        return (address & mask) == block.network;
      });
    }

    void require(bool ok, const std::string &message) {
      if (!ok) {
        throw std::invalid_argument(message);
      }
    }
  }  // namespace

  std::string config_text_setting(const json &object, const std::string &name, std::size_t max_length) {
    auto member = object.find(name);
    if (member == object.end() || member->is_null()) {
      return {};
    }
    auto text = member->get<std::string>();
    require(text.size() <= max_length && std::none_of(text.begin(), text.end(), [](char c) { return is_control(static_cast<unsigned char>(c)); }),
            name + " is too long or contains control characters");
    return text;
  }

  bool config_bool_setting(const json &object, const std::string &name) {
    auto member = object.find(name);
    if (member == object.end() || member->is_null()) {
      return false;
    }
    if (member->is_boolean()) {
      return member->get<bool>();
    }
    if (member->is_number_integer()) {
      auto number = member->get<std::int64_t>();
      if (number == 0 || number == 1) {
        return number == 1;
      }
    }
    else if (member->is_string()) {
      static constexpr std::array<std::string_view, 6> on {"enabled", "enable", "true", "yes", "on", "1"};
      static constexpr std::array<std::string_view, 7> off {"", "disabled", "disable", "false", "no", "off", "0"};
      auto word = lower_ascii(member->get<std::string>());
      if (std::find(on.begin(), on.end(), word) != on.end()) {
        return true;
      }
      if (std::find(off.begin(), off.end(), word) != off.end()) {
        return false;
      }
    }
    throw std::invalid_argument(name + " must be enabled or disabled");
  }

  std::string browser_tls_mode_of(const json &object) {
    auto mode = config_text_setting(object, "browser_tls_mode", 16);
    if (!mode.empty()) {
      require(mode == "automatic" || mode == "manual", "browser_tls_mode must be automatic or manual");
      return mode;
    }
    if (!config_text_setting(object, "browser_tls_cert", 4096).empty() ||
        !config_text_setting(object, "browser_tls_key", 4096).empty()) {
      return "manual";
    }
    return "automatic";
  }

  bool is_assigned_public_address(std::string_view text) {
    boost::system::error_code error;
    auto address = boost::asio::ip::make_address(std::string(text), error);
    if (error) {
      return false;
    }
    if (address.is_v4()) {
      return is_public_ipv4(address.to_v4().to_uint());
    }
    auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) {
      return is_public_ipv4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_uint());
    }
    auto bytes = v6.to_bytes();
    const bool link_local = bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80;
    const bool multicast = bytes[0] == 0xFF;
    const bool unique_local = (bytes[0] & 0xFE) == 0xFC;
    return v6.scope_id() == 0 && !v6.is_unspecified() && !v6.is_loopback() && !link_local && !multicast && !unique_local;
  }

  bool is_plain_email_address(std::string_view text) {
    auto at = text.find('@');
    return at != std::string_view::npos && at != 0 && at + 1 != text.size() && text.find('@', at + 1) == std::string_view::npos &&
           text.find_first_of(" \t\"#<>\\") == std::string_view::npos;
  }

  bool is_browser_port(const json &value) {
    const auto text = value.is_string() ? value.get<std::string>() : value.dump();
    std::string_view digits = text;
    if (digits.starts_with('-')) {
      digits.remove_prefix(1);
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    std::int32_t port = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    return error == std::errc {} && end == text.data() + text.size() && port >= 1024 && port <= 65535;
  }

  void validate_browser_settings(const json &object) {
    require(object.is_object(), "Configuration must be an object");
    const bool enabled = config_bool_setting(object, "browser_enable");
    const bool agreed = config_bool_setting(object, "browser_https_agree_tos");
    const auto mode = browser_tls_mode_of(object);
    const auto public_ip = config_text_setting(object, "browser_public_ip", 64);
    const auto acme_email = config_text_setting(object, "browser_acme_email", 254);
    require(public_ip.empty() || is_assigned_public_address(public_ip),
            "browser_public_ip must be an assigned public IPv4 or IPv6 address");
    require(acme_email.empty() || is_plain_email_address(acme_email), "browser_acme_email must be a plain contact email address");
    if (auto port = object.find("browser_port"); port != object.end()) {
      require(is_browser_port(*port), "browser_port must be an integer from 1024 to 65535");
    }
    if (enabled) {
      require(object.value("auth_method", std::string("both")) != "pin",
              "Browser streaming requires Both or Password authentication and a Users streaming account");
      require(mode != "automatic" || agreed,
              "Review and accept the Let's Encrypt Subscriber Agreement in Browser streaming settings first");
    }
  }

  json settings_as_written(const json &posted, const std::string &file_text) {
    require(posted.is_object(), "Configuration must be an object");
    // The page shows a name or value that is not UTF-8 with U+FFFD and posts
    // it back so: what it did not change keeps the file's own bytes, so that
    // a path still names its file.
    const auto in_file = config::split_settings_text(file_text);
    std::unordered_map<std::string, std::string> file_name_shown_as;
    for (const auto &[name, value] : in_file) {
      file_name_shown_as.emplace(utf8::well_formed(name), name);
    }
    auto written = json::object();
    for (const auto &[posted_name, value] : posted.items()) {
      auto shown = file_name_shown_as.find(posted_name);
      const auto &name = shown == file_name_shown_as.end() ? posted_name : shown->second;
      auto kept = in_file.find(name);
      const auto text = value.is_string() ? value.get<std::string>() : value.dump();
      const bool shown_replaced = kept != in_file.end() && kept->second != text && utf8::well_formed(kept->second) == text;
      written[name] = shown_replaced ? json(kept->second) : value;
    }
    return written;
  }

  std::string settings_file_text(const json &object, const std::string &file_text) {
    config::setting_list written;
    for (const auto &[name, value] : object.items()) {
      if (value.is_null() || (value.is_string() && value.get_ref<const std::string &>().empty())) {
        continue;
      }
      written.emplace_back(name, value.is_string() ? value.get<std::string>() : value.dump());
    }
    auto text = config::edit_settings_text(file_text, written);
    // A line break, "#", an unclosed "[", blanks at the edges or "=" in a
    // name would make the file say something else than what was posted.
    auto read_back = config::split_settings_text(text);
    for (const auto &[name, value] : written) {
      auto found = read_back.find(name);
      require(found != read_back.end() && found->second == value,
              "The setting " + name + " cannot be written as given to the configuration file");
    }
    require(read_back.size() == written.size(), "The configuration would not read back as posted");
    return text;
  }

}  // namespace confighttp
