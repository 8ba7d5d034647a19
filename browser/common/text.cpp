#include "common/text.h"

#include <array>

namespace quillmere {

  namespace {
    int hex_digit(char c) {
      if (c >= '0' && c <= '9') {
        return c - '0';
      }
      if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
      }
      if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
      }
      return -1;
    }

    std::string hex_with(std::string_view bytes, const char *digits) {
      std::string text;
      text.reserve(bytes.size() * 2);
      for (unsigned char byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 15]);
      }
      return text;
    }

    constexpr char standard_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    constexpr char url_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

    std::string base64_with(std::string_view bytes, const char *alphabet, bool pad) {
      std::string text;
      std::size_t i = 0;
      for (; i + 2 < bytes.size(); i += 3) {
        std::uint32_t group = std::uint32_t {static_cast<unsigned char>(bytes[i])} << 16 |
                              std::uint32_t {static_cast<unsigned char>(bytes[i + 1])} << 8 | static_cast<unsigned char>(bytes[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) {
          text.push_back(alphabet[(group >> shift) & 63]);
        }
      }
      auto rest = bytes.size() - i;
      if (rest > 0) {
        std::uint32_t group = std::uint32_t {static_cast<unsigned char>(bytes[i])} << 16;
        if (rest == 2) {
          group |= std::uint32_t {static_cast<unsigned char>(bytes[i + 1])} << 8;
        }
        text.push_back(alphabet[(group >> 18) & 63]);
        text.push_back(alphabet[(group >> 12) & 63]);
        if (rest == 2) {
          text.push_back(alphabet[(group >> 6) & 63]);
        }
        if (pad) {
          text.append(rest == 1 ? "==" : "=");
        }
      }
      return text;
    }

    std::optional<std::string> base64_decode_with(std::string_view text, const char *alphabet, bool padded) {
      std::array<int, 256> values {};
      values.fill(-1);
      for (int i = 0; i < 64; ++i) {
        values[static_cast<unsigned char>(alphabet[i])] = i;
      }
      if (padded) {
        if (text.size() % 4 != 0) {
          return std::nullopt;
        }
        std::size_t pads = 0;
        while (pads < 2 && pads < text.size() && text[text.size() - 1 - pads] == '=') {
          ++pads;
        }
        text.remove_suffix(pads);
      }
      else if (text.size() % 4 == 1) {
        return std::nullopt;
      }
      std::string bytes;
      std::uint32_t group = 0;
      int bits = 0;
      for (char c : text) {
        int value = values[static_cast<unsigned char>(c)];
        if (value < 0) {
          return std::nullopt;
        }
        group = group << 6 | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
          bits -= 8;
          bytes.push_back(static_cast<char>((group >> bits) & 0xff));
        }
      }
      // Leftover bits are ignored, as lenient decoders do.
      return bytes;
    }

    std::optional<std::string> unescape_query_part(std::string_view raw) {
      std::string decoded;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '%') {
          if (i + 2 >= raw.size()) {
            return std::nullopt;
          }
          int high = hex_digit(raw[i + 1]);
          int low = hex_digit(raw[i + 2]);
          if (high < 0 || low < 0) {
            return std::nullopt;
          }
          decoded.push_back(static_cast<char>(high << 4 | low));
          i += 2;
        }
        else if (c == '+') {
          decoded.push_back(' ');
        }
        else {
          decoded.push_back(c);
        }
      }
      return decoded;
    }
  }  // namespace

  bool is_lower_hex(std::string_view text, std::size_t count) {
    if (text.size() != count) {
      return false;
    }
    for (char c : text) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
        return false;
      }
    }
    return true;
  }

  std::string hex_lower(std::string_view bytes) {
    return hex_with(bytes, "0123456789abcdef");
  }

  std::string hex_upper(std::string_view bytes) {
    return hex_with(bytes, "0123456789ABCDEF");
  }

  std::optional<std::string> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) {
      return std::nullopt;
    }
    std::string bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
      int high = hex_digit(text[i]);
      int low = hex_digit(text[i + 1]);
      if (high < 0 || low < 0) {
        return std::nullopt;
      }
      bytes.push_back(static_cast<char>(high << 4 | low));
    }
    return bytes;
  }

  std::string base64_std(std::string_view bytes) {
    return base64_with(bytes, standard_alphabet, true);
  }

  std::optional<std::string> base64_std_decode(std::string_view text) {
    return base64_decode_with(text, standard_alphabet, true);
  }

  std::string base64_url(std::string_view bytes) {
    return base64_with(bytes, url_alphabet, false);
  }

  std::optional<std::string> base64_url_decode(std::string_view text) {
    if (text.find('=') != std::string_view::npos) {
      return std::nullopt;
    }
    return base64_decode_with(text, url_alphabet, false);
  }

  std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!query.empty()) {
      auto amp = query.find('&');
      auto pair = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view {} : query.substr(amp + 1);
      if (pair.empty() || pair.find(';') != std::string_view::npos) {
        continue;
      }
      auto equals = pair.find('=');
      auto name = unescape_query_part(pair.substr(0, equals));
      auto value = unescape_query_part(equals == std::string_view::npos ? std::string_view {} : pair.substr(equals + 1));
      if (!name || !value) {
        continue;
      }
      pairs.emplace_back(std::move(*name), std::move(*value));
    }
    return pairs;
  }

  std::vector<std::string> query_values(const std::vector<std::pair<std::string, std::string>> &query, std::string_view name) {
    std::vector<std::string> values;
    for (const auto &[key, value] : query) {
      if (key == name) {
        values.push_back(value);
      }
    }
    return values;
  }

  std::string decode_path(const std::string &raw) {
    std::string decoded;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '%') {
        decoded.push_back(raw[i]);
        continue;
      }
      if (i + 2 >= raw.size() || hex_digit(raw[i + 1]) < 0 || hex_digit(raw[i + 2]) < 0) {
        return raw;
      }
      decoded.push_back(static_cast<char>(hex_digit(raw[i + 1]) << 4 | hex_digit(raw[i + 2])));
      i += 2;
    }
    return decoded;
  }

  bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
  }

  std::string trim_blanks(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && blank(text.front())) {
      text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
      text.remove_suffix(1);
    }
    return std::string(text);
  }

}  // namespace quillmere
