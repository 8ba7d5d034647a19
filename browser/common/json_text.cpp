/*
 * Parses JSON text in two ways and compares member names. The lenient way turns any failure into
 * an empty result. The strict way first finds where the first value ends, has the library parse
 * just that part, and then accepts only blanks behind it, so a syntax error within the value is
 * reported ahead of trailing data.
 */
#include "common/json_text.h"

#include <cctype>

namespace quillmere {

  std::optional<nlohmann::json> parse_json(std::string_view text) {
    // The last argument turns exceptions off; a failure comes back as a discarded value instead.
    auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) {
      return std::nullopt;
    }
    return value;
  }

  namespace {
    bool is_blank(char c) {
      return c == ' ' || c == '\t' || c == '\n' || c == '\r';
    }

    // Where the first value ends, found by its brackets and strings alone;
    // the parser then judges the value itself.
    std::size_t first_value_end(std::string_view text) {
      std::size_t at = 0;
      while (at < text.size() && is_blank(text[at])) {
        ++at;
      }
      if (at == text.size()) {
        return at;
      }
      // A number or literal runs to the next blank, bracket or quote: "12 34" ends at 2, leaving
      // "34" as trailing data.
      if (text[at] != '{' && text[at] != '[' && text[at] != '"') {
        while (at < text.size() && !is_blank(text[at]) && text[at] != '{' && text[at] != '[' && text[at] != '"') {
          ++at;
        }
        return at;
      }
      int depth = 0;
      bool in_string = false;
      for (; at < text.size(); ++at) {
        char c = text[at];
        if (in_string) {
          // Steps over the escaped character, so \" does not end the string.
          if (c == '\\') {
            ++at;
          }
          else if (c == '"') {
            in_string = false;
            if (depth == 0) {
              return at + 1;
            }
          }
          continue;
        }
        if (c == '"') {
          in_string = true;
        }
        else if (c == '{' || c == '[') {
          // Both bracket kinds share one count, so "[}" also ends here and is left for the parser
          // to refuse. For {"a":1} x the count returns to 0 at index 6 and the result is 7.
          ++depth;
        }
        else if ((c == '}' || c == ']') && --depth == 0) {
          return at + 1;
        }
      }
      return text.size();
    }
  }  // namespace

  outcome<nlohmann::json> parse_json_strict(std::string_view text) {
    auto end = first_value_end(text);
    auto first = text.substr(0, end);
    try {
      auto value = nlohmann::json::parse(first.begin(), first.end());
      for (auto at = end; at < text.size(); ++at) {
        if (!is_blank(text[at])) {
          return error("unexpected trailing JSON data");
        }
      }
      return value;
    }
    catch (const nlohmann::json::exception &failure) {
      // Syntax errors and numbers beyond every number type alike.
      std::string message = failure.what();
      // The library's messages start with a bracketed exception name and number; only the text
      // after it is kept.
      auto marker = message.find("] ");
      return error(marker == std::string::npos ? message : message.substr(marker + 2));
    }
  }

  bool key_matches(std::string_view key, std::string_view name) {
    if (key.size() != name.size()) {
      return false;
    }
    for (std::size_t i = 0; i < key.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(key[i])) != std::tolower(static_cast<unsigned char>(name[i]))) {
        return false;
      }
    }
    return true;
  }

}  // namespace quillmere
