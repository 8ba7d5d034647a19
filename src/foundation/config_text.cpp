#include "foundation/config_text.h"

#include "foundation/logging.h"

#include <algorithm>

namespace config {

  namespace {
    bool is_blank(char c) {
      return c == ' ' || c == '\t' || c == '\r' || c == '\n';
    }

    bool is_space_or_tab(char c) {
      return c == ' ' || c == '\t';
    }

    bool is_line_end(char c) {
      return c == '\r' || c == '\n';
    }

    // Drops every "#" with the rest of its line; the line ends themselves stay.
    std::string without_comments(const char *begin, const char *end) {
      std::string out;
      out.reserve(end - begin);
      bool in_comment = false;
      for (auto p = begin; p != end; ++p) {
        if (is_line_end(*p)) {
          in_comment = false;
        }
        else if (*p == '#') {
          in_comment = true;
        }
        if (!in_comment) {
          out += *p;
        }
      }
      return out;
    }

    // CR LF counts as one line end.
    int line_ends(const char *begin, const char *end) {
      int count = 0;
      for (auto p = begin; p != end; ++p) {
        count += *p == '\n' || (*p == '\r' && (p + 1 == end || p[1] != '\n'));
      }
      return count;
    }

    // Just past the "]" that closes the "[" at begin, or end when it never closes.
    const char *list_end(const char *begin, const char *end) {
      int depth = 0;
      for (auto p = begin; p != end; ++p) {
        if (*p == '[') {
          ++depth;
        }
        else if (*p == ']' && --depth == 0) {
          return p + 1;
        }
      }
      return end;
    }
  }  // namespace

  parsed_entry parse_setting_entry(const char *begin, const char *end) {
    auto line_begin = std::find_if_not(begin, end, is_blank);
    if (line_begin == end) {
      return {end, std::nullopt};
    }
    auto line_end = std::find_if(line_begin, end, is_line_end);

    auto content_end = std::find(line_begin, line_end, '#');
    while (content_end != line_begin && is_blank(content_end[-1])) {
      --content_end;
    }

    auto equals = std::find(line_begin, content_end, '=');
    if (equals == content_end || equals == line_begin) {
      return {line_end, std::nullopt};
    }

    auto name_end = equals;
    while (name_end != line_begin && is_space_or_tab(name_end[-1])) {
      --name_end;
    }

    auto value_begin = std::find_if_not(equals + 1, content_end, is_space_or_tab);
    if (value_begin == line_end) {
      return {line_end, std::nullopt};
    }

    const char *value_end = line_end;
    if (*value_begin == '[') {
      if (value_begin + 1 == end) {
        BOOST_LOG(warning_log) << "config: Missing ']' in config option: " << std::string(line_begin, name_end);
        return {end, std::nullopt};
      }
      value_end = list_end(value_begin, end);
    }

    return {value_end, std::pair {without_comments(line_begin, name_end), without_comments(value_begin, value_end)}};
  }

  std::size_t byte_order_mark_length(const std::string &text) {
    return text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  }

  std::vector<located_entry> locate_settings(const std::string &text) {
    std::vector<located_entry> entries;
    const char *start = text.data();
    const char *pos = start + byte_order_mark_length(text);
    const char *end = start + text.size();
    int line = 1;
    const char *counted = start;  // the line ends before here are in `line`
    while (pos != end) {
      auto [next, entry] = parse_setting_entry(pos, end);
      if (entry) {
        auto name = std::find_if_not(pos, end, is_blank);
        line += line_ends(counted, name);
        counted = name;
        entries.push_back({std::move(entry->first), std::move(entry->second), static_cast<std::size_t>(name - start),
                           static_cast<std::size_t>(next - start), line});
      }
      pos = next;
      if (pos != end) {
        // Steps over the line end (a CR is taken as the start of CR LF) or,
        // after a list, over the character that follows its "]".
        pos += (*pos == '\r' && end - pos >= 2) ? 2 : 1;
      }
    }
    return entries;
  }

  setting_table first_occurrences(const std::vector<located_entry> &entries) {
    setting_table table;
    for (const auto &entry : entries) {
      if (table.try_emplace(entry.name, entry.value).second) {
        table.lines.emplace(entry.name, entry.line);
      }
    }
    return table;
  }

  setting_table split_settings_text(const std::string &text) {
    return first_occurrences(locate_settings(text));
  }

}  // namespace config
