#include "platform/process.h"

#include <gtest/gtest.h>

namespace {
  using words = std::vector<std::string>;
}

TEST(CommandLine, SplitsAtBlanksOutsideQuotes) {
  struct case_t {
    const char *line;
    words expected;
  };
  const case_t cases[] {
    {R"(run "alpha beta" x)", {"run", "alpha beta", "x"}},
    {R"(say \"hi\")", {"say", "\"hi\""}},
    {"  ls   -l  /tmp  ", {"ls", "-l", "/tmp"}},
    {"", {}},
    {"   ", {}},
    {"one", {"one"}},
    {R"(echo "")", {"echo", ""}},
    // Quotes inside a word toggle quoting but are kept: only a word wrapped
    // in them loses them.
    {R"(cmd --name="a b" z)", {"cmd", "--name=\"a b\"", "z"}},
    {R"(cmd "a \"quoted\" word")", {"cmd", "a \"quoted\" word"}},
    {R"(cmd "unterminated arg)", {"cmd", "\"unterminated arg"}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(platf::split_command_line(c.line), c.expected) << c.line;
  }
}
