#include "foundation/config_text.h"
#include "foundation/config_text_edit.h"

#include <gtest/gtest.h>

namespace {

  struct edit_case {
    const char *what;
    const char *text;
    config::setting_list settings;
    const char *edited;
  };

  TEST(SettingsTextEdit, ChangesOnlyTheEntriesOfChangedSettings) {
    const edit_case cases[] {
      {"comments, blank lines and order stay; the changed value is written where it stands",
       "# mine\nb = 1\n\n  a=2 \n", {{"a", "2 "}, {"b", "3"}}, "# mine\nb = 3\n\n  a=2 \n"},
      {"the name and its spacing stay", "  port\t=  1\n", {{"port", "2"}}, "  port\t=  2\n"},
      {"a new setting is appended, after a line end the text lacked", "a = 1", {{"a", "1"}, {"b", "2"}},
       "a = 1\nb = 2\n"},
      {"CR LF lines stay CR LF, and new lines take them", "a = 1\r\n# x\r\n", {{"a", "5"}, {"b", "2"}},
       "a = 5\r\n# x\r\nb = 2\r\n"},
      {"an empty text gets one line", "", {{"locale", "de"}}, "locale = de\n"},
      {"a setting named twice changes where it counts; the later line stays ignored", "a = 1\nb = 0\na = 3\n",
       {{"a", "2"}, {"b", "0"}}, "a = 2\nb = 0\na = 3\n"},
      {"a cleared setting loses every line naming it, else a later one would count", "# c\na = 1\nb = 2\r\na = 3",
       {{"b", "2"}}, "# c\nb = 2\r\n"},
      {"a cleared setting takes the comment after its value along", "a = 1 # old\nb = 2\n", {{"b", "2"}}, "b = 2\n"},
      {"lines the reader ignores stay", "no equals sign\nname =\n=x\n", {{"z", "1"}}, "no equals sign\nname =\n=x\nz = 1\n"},
      {"a list over several lines becomes the new value", "k = [1, # one\n 2]\nz = 0\n", {{"k", "[3]"}, {"z", "0"}},
       "k = [3]\nz = 0\n"},
      {"an unchanged list keeps its lines and comments", "k = [1, # one\n 2]\n", {{"k", "[1, \n 2]"}},
       "k = [1, # one\n 2]\n"},
      {"a byte-order mark stays before a changed first setting", "\xEF\xBB\xBF" "a = 1\nb = 2\n", {{"a", "5"}, {"b", "2"}},
       "\xEF\xBB\xBF" "a = 5\nb = 2\n"},
      {"a byte-order mark stays when the first setting is cleared", "\xEF\xBB\xBF" "a = 1\nb = 2\n", {{"b", "2"}},
       "\xEF\xBB\xBF" "b = 2\n"},
      {"a byte-order mark alone is followed by the new lines", "\xEF\xBB\xBF", {{"a", "1"}}, "\xEF\xBB\xBF" "a = 1\n"},
    };
    for (const auto &c : cases) {
      auto edited = config::edit_settings_text(c.text, c.settings);
      EXPECT_EQ(edited, c.edited) << c.what;
      // What the file says afterwards is exactly the settings.
      auto read_back = config::split_settings_text(edited);
      EXPECT_EQ(read_back.size(), c.settings.size()) << c.what;
      for (const auto &[name, value] : c.settings) {
        EXPECT_EQ(read_back[name], value) << c.what << ": " << name;
      }
    }
  }

}  // namespace
