#include "foundation/config_readers.h"

#include "foundation/config_directory.h"
#include "foundation/config_warnings.h"
#include "foundation/hex_text.h"
#include "foundation/logging.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace fs = std::filesystem;

namespace config {

  namespace {
    bool is_blank(char c) {
      return c == ' ' || c == '\t' || c == '\r' || c == '\n';
    }

    std::optional<std::int32_t> hex_from_text(std::string_view digits) {
      if (digits.empty() || digits.size() > 8) {
        return std::nullopt;
      }
      std::uint32_t value = 0;
      for (char c : digits) {
        int digit = util::hex_digit_value(c);
        if (digit < 0) {
          return std::nullopt;
        }
        value = value << 4 | static_cast<std::uint32_t>(digit);
      }
      return static_cast<std::int32_t>(value);
    }

    std::optional<std::int32_t> decimal_from_text(std::string_view text) {
      bool negative = !text.empty() && text.front() == '-';
      if (negative) {
        text.remove_prefix(1);
      }
      if (text.empty()) {
        return std::nullopt;
      }
      std::int64_t value = 0;
      for (char c : text) {
        if (c < '0' || c > '9') {
          return std::nullopt;
        }
        value = value * 10 + (c - '0');
        if (value > std::int64_t {INT32_MAX} + 1) {
          return std::nullopt;
        }
      }
      value = negative ? -value : value;
      if (value > INT32_MAX) {
        return std::nullopt;
      }
      return static_cast<std::int32_t>(value);
    }

    // A comment after a value leaves blanks behind; words are compared without them.
    std::optional<std::string> take_word(setting_table &table, const std::string &name) {
      auto raw = take_setting(table, name);
      if (raw) {
        raw->erase(without_trailing_blanks(*raw).size());
      }
      return raw;
    }

    std::optional<double> real_from_text(const std::string &text) {
      const char *begin = text.c_str();
      char *end = nullptr;
      double value = std::strtod(begin, &end);
      if (end == begin || !std::isfinite(value)) {
        return std::nullopt;
      }
      return value;
    }

    std::string number_text(std::int64_t value) {
      return std::to_string(value);
    }

    // The shortest text that reads back as the same value.
    std::string number_text(double value) {
      char text[32];
      return std::string(text, std::to_chars(std::begin(text), std::end(text), value).ptr);
    }

    // A number read from the text, stored only inside [lower, upper]; any
    // other text is warned of with the field's value, which counts. A range
    // that reaches the top of 32 bits is named by its floor alone.
    template <class T, class Field>
    void store_within(const setting_table &table, const std::string &name, const std::string &raw,
                      std::optional<T> value, T lower, T upper, Field &target, T kept) {
      if (!value) {
        warn_of_refused_value(table, name, raw, "is not a number", counting(number_text(kept)));
        return;
      }
      if (*value < lower || *value > upper) {
        auto range = upper == std::numeric_limits<std::int32_t>::max() ?
                       "is below [" + number_text(lower) + "]" :
                       "is outside [" + number_text(lower) + ", " + number_text(upper) + "]";
        warn_of_refused_value(table, name, raw, range, counting(number_text(kept)));
        return;
      }
      target = static_cast<Field>(*value);
    }

    // A word that is none of `words` leaves `refused_as` in the field, or
    // the field as it was when that is empty.
    template <class Words>
    void read_word_of(setting_table &table, const std::string &name, std::string &target, const Words &words,
                      std::string_view refused_as = {}) {
      auto word = take_word(table, name);
      if (!word) {
        return;
      }
      if (std::find(std::begin(words), std::end(words), *word) != std::end(words)) {
        target = std::move(*word);
        return;
      }
      if (!refused_as.empty()) {
        target = refused_as;
      }
      warn_of_refused_value(table, name, *word, not_one_of(words), counting(target));
    }
  }  // namespace

  std::optional<std::string> take_setting(setting_table &table, const std::string &name) {
    auto found = table.find(name);
    if (found == table.end()) {
      return std::nullopt;
    }
    auto text = std::move(found->second);
    table.erase(found);
    return text;
  }

  std::string_view without_trailing_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.back())) {
      text.remove_suffix(1);
    }
    return text;
  }

  bool is_true_text(std::string_view text) {
    static constexpr std::string_view words[] {"true", "yes", "enable", "enabled", "on"};
    return std::find(std::begin(words), std::end(words), text) != std::end(words) ||
           text.find('1') != std::string_view::npos;
  }

  std::optional<std::int32_t> integer_from_text(std::string_view text) {
    text = without_trailing_blanks(text);
    if (text.size() > 1 && text.front() == '"') {
      if (text.back() != '"') {
        return std::nullopt;
      }
      text = text.substr(1, text.size() - 2);
    }
    if (text.size() > 1 && text.substr(0, 2) == "0x") {
      return hex_from_text(text.substr(2));
    }
    return decimal_from_text(text);
  }

  void read_string(setting_table &table, const std::string &name, std::string &target) {
    if (auto raw = take_setting(table, name)) {
      target = std::move(*raw);
    }
  }

  void read_choice(setting_table &table, const std::string &name, std::string &target,
                   std::initializer_list<std::string_view> words) {
    read_word_of(table, name, target, words);
  }

  void read_choice(setting_table &table, const std::string &name, std::string &target,
                   const std::vector<std::string> &words) {
    read_word_of(table, name, target, words);
  }

  void read_choice_or(setting_table &table, const std::string &name, std::string &target,
                      std::initializer_list<std::string_view> words, std::string_view refused_as) {
    read_word_of(table, name, target, words, refused_as);
  }

  void read_path(setting_table &table, const std::string &name, std::string &target) {
    read_string(table, name, target);
    if (target.empty()) {
      return;
    }
    fs::path path {target};
    if (!path.has_root_directory()) {
      path = config::config_directory() / path;
      target = path.string();
    }
    auto directory = path.parent_path();
    if (!directory.empty() && !fs::exists(directory)) {
      fs::create_directories(directory);
    }
  }

  void read_flag(setting_table &table, const std::string &name, bool &target) {
    if (auto word = take_word(table, name)) {
      target = is_true_text(*word);
    }
  }

  void read_integer(setting_table &table, const std::string &name, int &target) {
    read_integer_in_range(table, name, target, INT32_MIN, INT32_MAX);
  }

  void read_integer_in_range(setting_table &table, const std::string &name, int &target, int lower, int upper) {
    if (auto raw = take_setting(table, name)) {
      auto value = integer_from_text(*raw);
      store_within<std::int64_t>(table, name, *raw, value, lower, upper, target, target);
    }
  }

  void read_milliseconds(setting_table &table, const std::string &name, std::chrono::milliseconds &target,
                         std::int64_t lower) {
    if (auto raw = take_setting(table, name)) {
      auto value = integer_from_text(*raw);
      store_within<std::int64_t>(table, name, *raw, value, lower, std::numeric_limits<std::int32_t>::max(), target,
                                 target.count());
    }
  }

  void read_real(setting_table &table, const std::string &name, double &target) {
    read_real_in_range(table, name, target, -std::numeric_limits<double>::max(), std::numeric_limits<double>::max());
  }

  void read_real_in_range(setting_table &table, const std::string &name, double &target, double lower, double upper) {
    if (auto raw = take_setting(table, name)) {
      store_within(table, name, *raw, real_from_text(*raw), lower, upper, target, target);
    }
  }

  void read_mapped(setting_table &table, const std::string &name, int &target,
                   const std::function<int(std::string_view)> &map) {
    if (auto word = take_word(table, name)) {
      target = map(*word);
    }
  }

  void clean_audio_device(const std::string &name, std::string &field) {
    std::string_view text {field};
    auto first = std::find_if_not(text.begin(), text.end(), is_blank) - text.begin();
    text.remove_prefix(first);
    text = without_trailing_blanks(text);
    std::string lowered {text};
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lowered == "auto_null" || lowered == "auto_null.monitor" || lowered == "none") {
      BOOST_LOG(warning_log) << "config: '" << name << "' = '" << field
                             << "' is not a valid audio device; treating as unset.";
      field.clear();
      return;
    }
    field = std::string {text};
  }

}  // namespace config
