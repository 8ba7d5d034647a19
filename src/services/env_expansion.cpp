#include "services/env_expansion.h"

#include <stdexcept>

std::size_t find_matching_parenthesis(std::string_view text, std::size_t open) {
  int depth = 0;
  for (auto pos = open; pos < text.size(); ++pos) {
    if (text[pos] == '(') {
      ++depth;
    }
    else if (text[pos] == ')' && --depth == 0) {
      return pos;
    }
  }
  return std::string_view::npos;
}

std::string expand_env_value(const boost::process::environment &env, std::string_view text) {
  std::string result;
  result.reserve(text.size());

  std::size_t pos = 0;
  while (pos < text.size()) {
    auto dollar = text.find('$', pos);
    if (dollar == std::string_view::npos || dollar + 1 == text.size()) {
      result.append(text.substr(pos));
      break;
    }
    result.append(text.substr(pos, dollar - pos));

    char next = text[dollar + 1];
    if (next == '$') {
      result += '$';
      pos = dollar + 2;
    }
    else if (next == '(') {
      auto close = find_matching_parenthesis(text, dollar + 1);
      if (close == std::string_view::npos) {
        throw std::out_of_range("Missing closing bracket ')'");
      }
      std::string name {text.substr(dollar + 2, close - dollar - 2)};
      if (auto found = env.find(name); found != env.end()) {
        result += found->to_string();
      }
      pos = close + 1;
    }
    else {
      result += '$';
      pos = dollar + 1;
    }
  }
  return result;
}
