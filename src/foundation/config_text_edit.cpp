#include "foundation/config_text_edit.h"

#include "foundation/config_text.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace config {

  namespace {
    constexpr auto npos = std::string::npos;

    bool is_space_or_tab(char c) {
      return c == ' ' || c == '\t';
    }

    bool only_spaces_or_tabs(const std::string &text, std::size_t from, std::size_t to) {
      return std::all_of(text.begin() + from, text.begin() + to, is_space_or_tab);
    }

    // The first line starts past a byte-order mark, which no edit removes.
    std::size_t line_start(const std::string &text, std::size_t pos) {
      auto line_end = pos == 0 ? npos : text.find_last_of("\r\n", pos - 1);
      return line_end == npos ? byte_order_mark_length(text) : line_end + 1;
    }

    std::size_t line_end(const std::string &text, std::size_t pos) {
      return std::min(text.find_first_of("\r\n", pos), text.size());
    }

    // Just past the line end at `pos` (CR LF as one).
    std::size_t past_line_end(const std::string &text, std::size_t pos) {
      if (pos == text.size()) {
        return pos;
      }
      return pos + (text.compare(pos, 2, "\r\n") == 0 ? 2 : 1);
    }

    std::string line_end_of(const std::string &text) {
      auto first = text.find_first_of("\r\n");
      return first != npos && text.compare(first, 2, "\r\n") == 0 ? "\r\n" : "\n";
    }

    // The entry with the comment after it, and its whole line when nothing
    // else stands on it.
    std::pair<std::size_t, std::size_t> removed_range(const std::string &text, const located_entry &entry) {
      auto from = line_start(text, entry.begin);
      auto rest_end = line_end(text, entry.end);
      auto rest = static_cast<std::size_t>(
        std::find_if_not(text.begin() + entry.end, text.begin() + rest_end, is_space_or_tab) - text.begin());
      if (rest != rest_end && text[rest] != '#') {
        return {only_spaces_or_tabs(text, from, entry.begin) ? from : entry.begin, entry.end};
      }
      if (!only_spaces_or_tabs(text, from, entry.begin)) {
        return {entry.begin, rest_end};
      }
      return {from, past_line_end(text, rest_end)};
    }

    // Where the entry's value starts: past its "=" and the blanks after it.
    std::size_t value_start(const std::string &text, const located_entry &entry) {
      auto pos = text.find('=', entry.begin) + 1;
      while (is_space_or_tab(text[pos])) {
        ++pos;
      }
      return pos;
    }
  }  // namespace

  std::string edit_settings_text(const std::string &text, const setting_list &settings) {
    std::unordered_map<std::string, const std::string *> wanted;
    for (const auto &[name, value] : settings) {
      wanted.emplace(name, &value);
    }
    std::unordered_set<std::string> named;
    std::string edited;
    std::size_t copied = 0;
    for (const auto &entry : locate_settings(text)) {
      const bool counts = named.insert(entry.name).second;
      auto setting = wanted.find(entry.name);
      if (setting == wanted.end()) {
        // Every line of a cleared setting goes: a later one would count next.
        auto [from, to] = removed_range(text, entry);
        from = std::max(from, copied);
        edited.append(text, copied, from - copied);
        copied = std::max(to, copied);
      }
      else if (counts && *setting->second != entry.value) {
        auto from = value_start(text, entry);
        edited.append(text, copied, from - copied);
        edited += *setting->second;
        copied = entry.end;
      }
    }
    edited.append(text, copied);

    const auto line_end = line_end_of(text);
    std::string appended;
    for (const auto &[name, value] : settings) {
      if (!named.contains(name)) {
        appended += name + " = " + value + line_end;
      }
    }
    if (!appended.empty() && edited.size() > byte_order_mark_length(edited) && edited.back() != '\n' &&
        edited.back() != '\r') {
      edited += line_end;
    }
    return edited + appended;
  }

}  // namespace config
