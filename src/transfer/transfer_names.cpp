#include "transfer/transfer_names.h"

#include "transfer/transfer_reply.h"

#include "foundation/crypto_random.h"
#include "foundation/hex_text.h"
#include "foundation/utf8_text.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace file_transfer {

  namespace {

    char upper_ascii(char c) {
      return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }

    char lower_ascii(char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }

    bool reserved_device_stem(std::string_view name) {
      auto stem = name.substr(0, name.find('.'));
      std::string upper(stem.size(), '\0');
      std::transform(stem.begin(), stem.end(), upper.begin(), upper_ascii);
      for (std::string_view device : {"CON", "PRN", "AUX", "NUL"}) {
        if (upper == device) {
          return true;
        }
      }
      return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' && upper[3] <= '9';
    }

    bool all_of_alphabet(std::string_view text, std::string_view alphabet) {
      return std::all_of(text.begin(), text.end(), [&](char c) { return alphabet.find(c) != std::string_view::npos; });
    }

    constexpr std::string_view lower_hex_digits = "0123456789abcdef";

    std::string lower_text(std::string_view text) {
      std::string lower(text.size(), '\0');
      std::transform(text.begin(), text.end(), lower.begin(), lower_ascii);
      return lower;
    }

  }  // namespace

  bool begins_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
  }

  bool is_portable_filename(std::string_view name) {
    if (name.empty() || name.size() > longest_file_name || name == "." || name == "..") {
      return false;
    }
    if (name.back() == ' ' || name.back() == '.') {
      return false;
    }
    for (char c : name) {
      auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte == 0x7F || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) {
        return false;
      }
    }
    return utf8::is_strict(name) && !reserved_device_stem(name);
  }

  bool is_hex32(std::string_view text) {
    return text.size() == 32 && all_of_alphabet(text, lower_hex_digits);
  }

  bool is_hex64(std::string_view text) {
    return text.size() == 64 && all_of_alphabet(text, lower_hex_digits);
  }

  bool is_request_id(std::string_view text) {
    return !text.empty() && text.size() <= 64 &&
           all_of_alphabet(text, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-");
  }

  bool is_allowed_path_component(std::string_view component) {
    if (!is_portable_filename(component)) {
      return false;
    }
    auto lower = lower_text(component);
    return lower != upload_state_directory_name && lower != download_state_directory_name && lower != folder_marker_name &&
           !begins_with(lower, directory_pin_prefix);
  }

  bool is_upload_name(std::string_view name) {
    return is_allowed_path_component(name) && !begins_with(lower_text(name), staging_prefix);
  }

  std::vector<std::string> parse_relative_path(std::string_view text) {
    if (text.empty() || text.size() > longest_relative_path) {
      throw transfer_refusal(400, "Invalid relative path");
    }
    std::vector<std::string> components;
    std::size_t start = 0;
    while (true) {
      auto slash = text.find('/', start);
      auto component = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      if (!is_allowed_path_component(component) || components.size() >= most_path_components) {
        throw transfer_refusal(400, "Unsafe or unsupported relative path");
      }
      components.emplace_back(component);
      if (slash == std::string_view::npos) {
        return components;
      }
      start = slash + 1;
    }
  }

  std::vector<std::string> parse_upload_path(std::string_view text) {
    auto components = parse_relative_path(text);
    for (const auto &component : components) {
      if (!is_upload_name(component)) {
        throw transfer_refusal(400, "Unsafe or unsupported relative path");
      }
    }
    return components;
  }

  std::string transfer_id_hex(std::string_view sixteen_bytes) {
    return util::bytes_to_lower_hex(sixteen_bytes);
  }

  std::string random_transfer_id(const char *failure_text) {
    try {
      return transfer_id_hex(crypto::random_bytes(16));
    }
    catch (const std::exception &) {
      throw std::runtime_error(failure_text);
    }
  }

  std::string numbered_file_name(std::string_view name, unsigned n) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
      dot = name.size();
    }
    return std::string(name.substr(0, dot)) + " (" + std::to_string(n) + ")" + std::string(name.substr(dot));
  }

}  // namespace file_transfer
