#include "foundation/config_readers.h"

#include "foundation/config_warnings.h"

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

    template <class Numbers>
    std::string list_text(const Numbers &numbers) {
      std::string text;
      for (int number : numbers) {
        text += (text.empty() ? "" : ", ") + std::to_string(number);
      }
      return text;
    }

    std::string list_text(const std::map<int, int> &pairs) {
      std::vector<int> numbers;
      for (auto [key, value] : pairs) {
        numbers.insert(numbers.end(), {key, value});
      }
      return list_text(numbers);
    }

    struct integer_list {
      std::string text;
      std::vector<int> numbers;
    };

    // Nothing for an absent or empty setting, and for a list with an element
    // that is no number, after a warning that `kept` (the field's list) counts.
    template <class Kept>
    std::optional<integer_list> take_integer_list(setting_table &table, const std::string &name, const Kept &kept) {
      auto raw = take_setting(table, name);
      if (!raw || raw->empty()) {
        return std::nullopt;
      }
      auto numbers = integers_of(split_list_text(*raw));
      if (!numbers) {
        warn_of_refused_value(table, name, *raw, "is not a list of numbers", counting(list_text(kept)));
        return std::nullopt;
      }
      return integer_list {std::move(*raw), std::move(*numbers)};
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
    auto list = take_integer_list(table, name, target);
    if (list && !list->numbers.empty()) {
      target = std::move(list->numbers);
    }
  }

  void read_integer_pairs(setting_table &table, const std::string &name, std::map<int, int> &target) {
    auto list = take_integer_list(table, name, target);
    if (!list) {
      return;
    }
    auto &numbers = list->numbers;
    if (numbers.size() % 2 != 0) {
      warn_of_refused_value(table, name, list->text,
                            "has [" + std::to_string(numbers.size()) + "] elements, not a multiple of two",
                            counting(list_text(target)));
      return;
    }
    for (std::size_t i = 0; i < numbers.size(); i += 2) {
      target.try_emplace(numbers[i], numbers[i + 1]);
    }
  }

}  // namespace config
