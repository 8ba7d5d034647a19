#include "foundation/config_readers.h"

#include "foundation/logging.h"

namespace config {

  namespace {
    bool is_blank(char c) {
      return c == ' ' || c == '\t' || c == '\r' || c == '\n';
    }

    std::size_t skip_blanks(std::string_view text, std::size_t pos) {
      while (pos < text.size() && is_blank(text[pos])) {
        ++pos;
      }
      return pos;
    }

    // Just past the "]" matching the "[" at pos, or the end of the text.
    std::size_t skip_nested_list(std::string_view text, std::size_t pos) {
      int depth = 0;
      for (; pos < text.size(); ++pos) {
        if (text[pos] == '[') {
          ++depth;
        }
        else if (text[pos] == ']' && --depth == 0) {
          return pos + 1;
        }
      }
      return pos;
    }

    std::optional<std::vector<int>> integers_of(const std::vector<std::string> &elements) {
      std::vector<int> numbers;
      numbers.reserve(elements.size());
      for (auto &element : elements) {
        if (element.empty()) {
          numbers.push_back(0);
          continue;
        }
        auto value = integer_from_text(element);
        if (!value) {
          return std::nullopt;
        }
        numbers.push_back(*value);
      }
      return numbers;
    }

    std::optional<std::vector<int>> take_integer_list(setting_table &table, const std::string &name) {
      auto raw = take_setting(table, name);
      if (!raw || raw->empty()) {
        return std::nullopt;
      }
      return integers_of(split_list_text(*raw));
    }
  }  // namespace

  std::vector<std::string> split_list_text(std::string_view text) {
    std::vector<std::string> elements;
    std::size_t pos = 0;
    if (!text.empty() && text.front() == '[') {
      ++pos;
    }
    pos = skip_blanks(text, pos);
    std::size_t element_start = pos;
    while (pos < text.size()) {
      char c = text[pos];
      if (c == '[') {
        pos = skip_nested_list(text, pos);
        continue;
      }
      if (c == ']') {
        break;
      }
      if (c == ',') {
        elements.emplace_back(text.substr(element_start, pos - element_start));
        pos = skip_blanks(text, pos + 1);
        element_start = pos;
        if (pos == text.size()) {
          return elements;
        }
        continue;
      }
      ++pos;
    }
    if (pos > element_start) {
      elements.emplace_back(text.substr(element_start, pos - element_start));
    }
    return elements;
  }

  void read_integer_list(setting_table &table, const std::string &name, std::vector<int> &target) {
    auto numbers = take_integer_list(table, name);
    if (numbers && !numbers->empty()) {
      target = std::move(*numbers);
    }
  }

  void read_integer_pairs(setting_table &table, const std::string &name, std::map<int, int> &target) {
    auto numbers = take_integer_list(table, name);
    if (!numbers) {
      return;
    }
    if (numbers->size() % 2 != 0) {
      BOOST_LOG(warning_log) << "config: expected " << name << " to have a multiple of two elements --> not "
                             << numbers->size();
      return;
    }
    for (std::size_t i = 0; i < numbers->size(); i += 2) {
      target.try_emplace((*numbers)[i], (*numbers)[i + 1]);
    }
  }

}  // namespace config
