#include "foundation/utf8_text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

  // What a reply's JSON shows of the text, read back.
  std::string as_json_shows_it(const std::string &text) {
    auto dumped = nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return nlohmann::json::parse(dumped).get<std::string>();
  }

  TEST(WellFormedText, ReplacesWhatIsNotUtf8AsTheJsonWriterDoes) {
    const std::string fffd = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] {
      {"Caf\xC3\xA9-PC \xF0\x9F\x8E\xAE", "Caf\xC3\xA9-PC \xF0\x9F\x8E\xAE"},  // strict text stays
      {"Caf\xE9-PC", "Caf" + fffd + "-PC"},  // Latin-1
      {"\x80\xBF", fffd + fffd},  // continuation bytes on their own
      {"\xC0\xAF", fffd + fffd},  // overlong forms
      {"\xE0\x80\xAF", fffd + fffd + fffd},
      {"\xED\xA0\x80", fffd + fffd + fffd},  // a surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xF5\xFF", fffd + fffd},
      {"\xE2\x82" "A", fffd + "A"},  // cut short: one for the start
      {"\xF0\x9F\x8E", fffd},  // cut short by the end
      {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto &[text, shown] : cases) {
      EXPECT_EQ(utf8::well_formed(text), shown) << text;
      EXPECT_EQ(utf8::well_formed(text), as_json_shows_it(text)) << text;
      EXPECT_TRUE(utf8::is_strict(utf8::well_formed(text))) << text;
      EXPECT_EQ(utf8::is_strict(text), text == shown) << text;
    }
  }

}  // namespace
