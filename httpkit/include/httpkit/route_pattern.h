#pragma once
// Key of a server's route table: a compiled expression with its source text.

#include <regex>
#include <string>

namespace httpkit {

  class route_pattern {
  public:
    // Throws std::regex_error for a text that is not a valid ECMAScript expression.
    route_pattern(const char *text): source_(text), expression_(source_, std::regex::ECMAScript) {}  // NOLINT: routes are registered by text

    const std::string &source() const noexcept { return source_; }
    const std::regex &expression() const noexcept { return expression_; }

    // Ordered by the text alone, byte by byte as unsigned values, a prefix first:
    // this is the order in which routing tries the patterns.
    friend bool operator<(const route_pattern &a, const route_pattern &b) noexcept {
      return a.source_ < b.source_;
    }

  private:
    std::string source_;
    std::regex expression_;
  };

}  // namespace httpkit
