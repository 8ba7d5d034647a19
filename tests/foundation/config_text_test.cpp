#include "foundation/config_text.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <tuple>

namespace {

  using config::split_settings_text;

  struct entry_case {
    const char *text;
    std::optional<std::pair<std::string, std::string>> entry;
  };

  std::optional<std::pair<std::string, std::string>> parse_whole(const std::string &text) {
    return config::parse_setting_entry(text.data(), text.data() + text.size()).entry;
  }

  TEST(SettingEntry, OneLine) {
    using pair = std::pair<std::string, std::string>;
    const entry_case cases[] {
      {"port = 47989", pair {"port", "47989"}},
      {"  port\t=\t47989", pair {"port", "47989"}},
      // The comment goes; the blank before it stays part of the value.
      {"name = value # note", pair {"name", "value "}},
      {"name = # note", pair {"name", " "}},
      {"name = value  ", pair {"name", "value  "}},
      {"a=b=c", pair {"a", "b=c"}},
      {"name =", std::nullopt},
      {"name=", std::nullopt},
      {"=x", std::nullopt},
      {"   =x", std::nullopt},
      {"# port = 1", std::nullopt},
      {"no equals sign", std::nullopt},
      {"", std::nullopt},
      {" \r\n ", std::nullopt},
    };
    for (auto &c : cases) {
      EXPECT_EQ(parse_whole(c.text), c.entry) << '"' << c.text << '"';
    }
  }

  TEST(SettingEntry, ListValueSpansLinesAndLosesItsComments) {
    auto table = split_settings_text("keybindings = [0x10, # shift\n 0x20]\nport = 1\n");
    EXPECT_EQ(table.at("keybindings"), "[0x10, \n 0x20]");
    EXPECT_EQ(table.at("port"), "1");

    // Nested brackets are counted.
    EXPECT_EQ(split_settings_text("l = [[1, 2], [3]]\n").at("l"), "[[1, 2], [3]]");
  }

  TEST(SettingEntry, UnclosedListSwallowsTheRestOfTheText) {
    auto table = split_settings_text("l = [1, 2\nport = 3\n");
    EXPECT_EQ(table.at("l"), "[1, 2\nport = 3\n");
    EXPECT_FALSE(table.contains("port"));
  }

  TEST(SettingEntry, BracketAsLastCharacterIsDroppedWithAWarning) {
    log_capture log;
    auto table = split_settings_text("port = 1\nl = [");
    EXPECT_EQ(table.size(), 1u);
    EXPECT_TRUE(log.contains("Warning: config: Missing ']' in config option: l"));
  }

  TEST(SettingsText, EveryEntryWithTheLineItStartsOn) {
    const std::string text = "a = [1,\n 2]\r\n# b = 0\r\n\r\n  b = 1 # one\r\nb = 2";
    auto entries = config::locate_settings(text);
    ASSERT_EQ(entries.size(), 3u);
    const std::tuple<std::string, std::string, int, std::string> expected[] {
      {"a", "[1,\n 2]", 1, "a = [1,\n 2]"},
      {"b", "1 ", 5, "b = 1 # one"},
      {"b", "2", 6, "b = 2"},
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto &[name, value, line, written] = expected[i];
      EXPECT_EQ(std::tie(entries[i].name, entries[i].value, entries[i].line), std::tie(name, value, line)) << i;
      EXPECT_EQ(text.substr(entries[i].begin, entries[i].end - entries[i].begin), written) << i;
    }
  }

  // Some editors begin a text file with one; it is no part of the first name.
  TEST(SettingsText, ALeadingByteOrderMarkIsSkipped) {
    auto entries = config::locate_settings("\xEF\xBB\xBF" "veltrane_name = Den PC\nport = 1\n");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(std::tie(entries[0].name, entries[0].value, entries[0].begin, entries[0].line),
              std::make_tuple(std::string {"veltrane_name"}, std::string {"Den PC"}, std::size_t {3}, 1));
    EXPECT_EQ(split_settings_text("x = 1\n\xEF\xBB\xBF" "y = 2\n").count("y"), 0u) << "only at the very start";
  }

  TEST(SettingsText, FirstOccurrenceWinsAndLineEndsMayBeCrLf) {
    auto table = split_settings_text("port = 48000\r\n# port = 1\r\nport = 48010\r\nname = x\r\n");
    EXPECT_EQ(table.at("port"), "48000");
    EXPECT_EQ(table.at("name"), "x");
    EXPECT_EQ(table.size(), 2u);
  }

}  // namespace
