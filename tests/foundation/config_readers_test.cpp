/*
 * Tests the readers one by one, each on a small table that the test builds itself. A reader looks
 * up a name, converts the text, stores the result in the target it was handed and takes the entry
 * out of the table. A refused value is reported through the log, and in most readers the target
 * keeps what it held; the JSON and path readers can throw instead. The later tests cover the
 * default directories, which depend on HOME, XDG_CONFIG_HOME and the user-dirs.dirs file.
 */
#include "foundation/config_readers.h"
#include "support/log_capture.h"
#include "support/private_config_directory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace fs = std::filesystem;

namespace {

  using config::setting_table;

  TEST(IntegerText, ReadsNumbersAndRefusesEverythingElse) {
    // Decimal text must fit a signed 32-bit number, so 2147483648 is refused. Hexadecimal text may
    // fill all 32 bits, so 0xFFFFFFFF is -1, while a ninth digit is too much. One pair of quotes
    // is dropped, but a lone quote is an error. Blanks are allowed behind the number and not
    // before it. 113525 is 65536 + 47989 and comes back whole, so that a range check can see that
    // it is too large for a port.
    const std::pair<const char *, std::optional<std::int32_t>> cases[] {
      {"300", 300},
      {"\"300\"", 300},
      {"-42", -42},
      {"0x1F", 31},
      {"0xABC", 0xABC},
      {"0xbb75", 47989},
      {"0xFFFFFFFF", -1},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      // What a comment after the value leaves behind.
      {"48000 ", 48000},
      {"12 \t", 12},
      {"\"300\" ", 300},
      {"", std::nullopt},
      {"\"\"", std::nullopt},
      {"\"300", std::nullopt},
      {"12x", std::nullopt},
      {"4 2", std::nullopt},
      {"+5", std::nullopt},
      {"-", std::nullopt},
      {" 12", std::nullopt},
      {"0x", std::nullopt},
      {"0x1G", std::nullopt},
      {"0X1F", std::nullopt},
      {"0x123456789", std::nullopt},
      {"2147483648", std::nullopt},
      {"113525", 113525},
    };
    for (auto [text, value] : cases) {
      EXPECT_EQ(config::integer_from_text(text), value) << '"' << text << '"';
    }
  }

  TEST(IntegerText, RefusedValueKeepsTheField) {
    // One value for each outcome: "12x" is no number, "300 " is accepted despite the blank, and
    // 70000 is a number above the limit of 65535.
    setting_table table {{"a", "12x"}, {"b", "300 "}, {"c", "70000"}};
    int a = 7, b = 7, c = 7;
    config::read_integer(table, "a", a);
    config::read_integer(table, "b", b);
    config::read_integer_in_range(table, "c", c, 0, 65535);
    EXPECT_EQ(a, 7);
    EXPECT_EQ(b, 300);
    EXPECT_EQ(c, 7);
    // Readers consume what they handle, accepted or not.
    EXPECT_TRUE(table.empty());
  }

  TEST(TrueText, WordsAndTheDigitOne) {
    // A digit 1 is enough wherever it stands, so "10" and "x1" count as true. "true " passes only
    // because the blank is removed before the call.
    for (auto text : {"true", "yes", "enable", "enabled", "on", "1", "10", "x1", "true "}) {
      EXPECT_TRUE(config::is_true_text(config::without_trailing_blanks(text))) << text;
    }
    // The words are compared with their case, and an empty text is false.
    for (auto text : {"True", "0", "no", "off", "", "false"}) {
      EXPECT_FALSE(config::is_true_text(text)) << text;
    }
  }

  TEST(ListText, Elements) {
    using list = std::vector<std::string>;
    // Empty elements between commas are kept, but a trailing comma adds none. Blanks before an
    // element are dropped and those behind it stay, as in "1 ", which the integer reader accepts.
    // Commas inside inner brackets do not split, and the outer brackets may be missing on one side
    // or both.
    const std::pair<const char *, list> cases[] {
      {"[1,,2]", list {"1", "", "2"}},
      {"[ 1 , 2 ]", list {"1 ", "2 "}},
      {"[]", list {}},
      {"[ ]", list {}},
      {"[1, 2, ]", list {"1", "2"}},
      {"[[1, 2], 3]", list {"[1, 2]", "3"}},
      {"[1, 2", list {"1", "2"}},
      {"1,2", list {"1", "2"}},
    };
    for (auto &[text, elements] : cases) {
      EXPECT_EQ(config::split_list_text(text), elements) << text;
    }
  }

  TEST(ListText, IntegerListsKeepTheTargetWhenEmptyOrInvalid) {
    std::vector<int> target {9};
    setting_table table {{"l", "[1,,0x10]"}};
    config::read_integer_list(table, "l", target);
    // Inside a list an empty element reads as 0, although integer_from_text refuses an empty text
    // on its own.
    EXPECT_EQ(target, (std::vector<int> {1, 0, 16}));

    // One bad element refuses the whole list: "[1, x]" does not leave {1}. The target is set again
    // for each text, so every case starts from {9}.
    for (auto text : {"[]", "[ ]", "", "[1, x]"}) {
      target = {9};
      table = {{"l", text}};
      config::read_integer_list(table, "l", target);
      EXPECT_EQ(target, std::vector<int> {9}) << text;
    }
  }

  TEST(ListText, PairsAddOnlyNewKeys) {
    std::map<int, int> bindings {{0x10, 0xA0}};
    setting_table table {{"keybindings", "[0x10, 0x20, 0x41, 0x42]"}};
    config::read_integer_pairs(table, "keybindings", bindings);
    // 0x10 is already bound and keeps 0xA0; the pair 0x41 to 0x42 is new and goes in.
    EXPECT_EQ(bindings, (std::map<int, int> {{0x10, 0xA0}, {0x41, 0x42}}));

    log_capture log;
    // With three numbers the last key has no value, so no pair is taken, not even 1 to 2. The
    // warning prints the map as a flat decimal list: 0x10, 0xA0, 0x41 and 0x42 become 16, 160, 65
    // and 66. The table has no line for the name, so the value is said to come from the command
    // line.
    table = {{"keybindings", "[1, 2, 3]"}};
    config::read_integer_pairs(table, "keybindings", bindings);
    EXPECT_EQ(bindings.size(), 2u);
    EXPECT_TRUE(log.contains("Warning: config: [keybindings] = [[1, 2, 3]] on the command line has [3] elements, not a "
                             "multiple of two; [16, 160, 65, 66] counts"))
      << log.text();
  }

  // A refused value is named with its text, where it was given and the value
  // that counts instead; an accepted one is not mentioned.
  TEST(RefusedValues, NameTheValueItsLineAndWhatCounts) {
    // The readers below refer to these variables, and all cases share them. The refused values
    // come first, while the numbers named in the warnings still hold; accepted ones such as "300"
    // change them.
    int number = 7;
    std::chrono::milliseconds timeout {10000};
    double real = 24.9;
    std::string word = "both";
    std::vector<int> list {9};
    std::map<int, int> pairs {{0x10, 0xA0}};
    using reader = std::function<void(setting_table &)>;
    const reader integer = [&](auto &t) { config::read_integer(t, "s", number); };
    const reader port = [&](auto &t) { config::read_integer_in_range(t, "s", number, 1019, 65514); };
    const reader milliseconds = [&](auto &t) { config::read_milliseconds(t, "s", timeout, 0); };
    const reader frequency = [&](auto &t) { config::read_real(t, "s", real); };
    const reader fps = [&](auto &t) { config::read_real_in_range(t, "s", real, 0, 1000); };
    const reader choice = [&](auto &t) { config::read_choice(t, "s", word, {"pin", "password", "both"}); };
    std::string origin = "wan";
    // On a refusal this reader does not keep the target but sets the fallback. The origin starts
    // as "wan", the widest choice, and a misspelled "LAN" must end as "pc".
    const reader narrowed = [&](auto &t) { config::read_choice_or(t, "s", origin, {"pc", "lan", "wan"}, "pc"); };
    // Any text is accepted as a flag: "maybe" is simply false and gives no warning.
    const reader flag = [&](auto &t) {
      bool on = false;
      config::read_flag(t, "s", on);
    };
    const reader integers = [&](auto &t) { config::read_integer_list(t, "s", list); };
    const reader bindings = [&](auto &t) { config::read_integer_pairs(t, "s", pairs); };
    // Two accepted rows may surprise: "59.94fps" passes because a real number may have text behind
    // it, and "[ ]" leaves the list as it is without a warning.
    const struct {
      const reader &read;
      const char *value;
      const char *refusal;  // empty: accepted
    } cases[] {
      {integer, "12x", "is not a number; [7] counts"},
      {integer, "2147483648", "is not a number; [7] counts"},
      {port, "70000 ", "is outside [1019, 65514]; [7] counts"},
      {milliseconds, "-1", "is below [0]; [10000] counts"},
      {frequency, "fast", "is not a number; [24.9] counts"},
      {fps, "1000.5", "is outside [0, 1000]; [24.9] counts"},
      {choice, "PIN", "is not one of [pin, password, both]; [both] counts"},
      {narrowed, "LAN", "is not one of [pc, lan, wan]; [pc] counts"},
      {narrowed, "wan;", "is not one of [pc, lan, wan]; [pc] counts"},
      {integers, "[1, x]", "is not a list of numbers; [9] counts"},
      {bindings, "[0x41,\n 0x42, 3]", "has [3] elements, not a multiple of two; [16, 160] counts"},
      {integer, "\"300\" ", ""},
      {frequency, "59.94fps", ""},
      {choice, "pin", ""},
      {narrowed, "wan", ""},
      {flag, "maybe", ""},
      {integers, "[ ]", ""},
    };
    for (auto &c : cases) {
      log_capture log;
      setting_table table {{"s", c.value}};
      // The recorded line makes the warning say "on line [4]"; without it the text would name the
      // command line.
      table.lines["s"] = 4;
      c.read(table);
      auto text = log.text();
      if (*c.refusal == 0) {
        EXPECT_EQ(text.find("config: ["), std::string::npos) << c.value << "\n" << text;
        continue;
      }
      // The warning shows the value without trailing blanks and clipped, so the expected text
      // takes the same two steps. This matters for "70000 " and for the list with a line break in
      // it.
      auto shown = logging::clip_peer_text(config::without_trailing_blanks(c.value));
      EXPECT_NE(text.find("Warning: config: [s] = [" + shown + "] on line [4] " + c.refusal + "\n"), std::string::npos)
        << c.value << "\n" << text;
    }
    // What the warnings said counts still does.
    EXPECT_EQ(timeout.count(), 10000);
    // Neither the refused "[1, x]" nor the accepted but empty "[ ]" has changed the list.
    EXPECT_EQ(list, std::vector<int> {9});
    EXPECT_EQ(pairs, (std::map<int, int> {{0x10, 0xA0}}));
  }

  TEST(PathSetting, RelativePathsLieInTheConfigurationDirectory) {
    auto config_dir = test_support::private_config_directory();
    std::string target;
    setting_table table {{"cert", "credentials/x.pem"}};
    // Reading the path also creates the directory the file will lie in, but not the file.
    config::read_path(table, "cert", target);
    EXPECT_EQ(target, (config_dir / "credentials/x.pem").string());
    EXPECT_TRUE(fs::is_directory(config_dir / "credentials"));

    auto absolute = test_support::private_home() / "elsewhere" / "state.json";
    // An absolute path is kept as written, and its parent directory is created as well.
    table = {{"file_state", absolute.string()}};
    config::read_path(table, "file_state", target);
    EXPECT_EQ(target, absolute.string());
    EXPECT_TRUE(fs::is_directory(absolute.parent_path()));

    // An absent setting still resolves the default; an empty one stays empty.
    target = "veltrane_state.json";
    // The earlier call took the entry out of the table, so only the target's own value is left to
    // resolve.
    config::read_path(table, "file_state", target);
    EXPECT_EQ(target, (config_dir / "veltrane_state.json").string());
    target.clear();
    config::read_path(table, "file_state", target);
    EXPECT_EQ(target, "");
  }

  TEST(PathSetting, UnmakeableDirectoryThrows) {
    auto blocker = test_support::private_home() / "a-file";
    std::ofstream {blocker} << "x";
    std::string target;
    setting_table table {{"pkey", (blocker / "sub" / "key.pem").string()}};
    // The parent would have to be made below a regular file. The reader lets the exception out,
    // and load_configuration turns it into a failed start.
    EXPECT_THROW(config::read_path(table, "pkey", target), fs::filesystem_error);
  }

  TEST(JsonSettings, PrepCommands) {
    std::vector<config::prep_command> commands;
    // Members may be missing or of another type: the number 7 becomes the text "7", and a missing
    // "do" gives an empty command. For "elevated" the text "true" and the number 1 count, but
    // "yes" does not, although is_true_text accepts that word.
    setting_table table {{"global_prep_cmd",
                          R"([{"do":"a","undo":"b","elevated":"true"},{"do":7,"elevated":1},{"undo":"c","elevated":"yes"}])"}};
    config::read_prep_commands(table, "global_prep_cmd", commands);
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[0].do_cmd, "a");
    EXPECT_EQ(commands[0].undo_cmd, "b");
    EXPECT_TRUE(commands[0].elevated);
    EXPECT_EQ(commands[1].do_cmd, "7");
    EXPECT_TRUE(commands[1].elevated);
    EXPECT_EQ(commands[2].do_cmd, "");
    EXPECT_FALSE(commands[2].elevated);

    // The start-up still ends on the error; the warning says which setting caused it.
    log_capture log;
    table = {{"global_prep_cmd", "[{"}};
    // The broken text ends the call with an exception, after the warning has been written.
    EXPECT_THROW(config::read_prep_commands(table, "global_prep_cmd", commands), std::exception);
    EXPECT_TRUE(log.contains("Warning: config: [global_prep_cmd] = [[{] on the command line is not valid JSON; the host "
                             "cannot start with it"))
      << log.text();
  }

  TEST(JsonSettings, ModeRemappingNeedsAllThreeLists) {
    config::mode_remapping remapping;
    // Numbers in the JSON are stored as text, so 30 becomes "30". The resolution_only list is
    // empty but has to be present.
    setting_table table {{"dd_mode_remapping",
                          R"({"mixed":[{"requested_resolution":"1920x1080","requested_fps":"60","final_resolution":"2560x1440","final_refresh_rate":"120"}],"resolution_only":[],"refresh_rate_only":[{"requested_fps":30}]})"}};
    config::read_mode_remapping(table, "dd_mode_remapping", remapping);
    ASSERT_EQ(remapping.mixed.size(), 1u);
    EXPECT_EQ(remapping.mixed[0].final_resolution, "2560x1440");
    EXPECT_EQ(remapping.mixed[0].final_refresh_rate, "120");
    ASSERT_EQ(remapping.refresh_rate_only.size(), 1u);
    EXPECT_EQ(remapping.refresh_rate_only[0].requested_fps, "30");

    log_capture log;
    table = {{"dd_mode_remapping", R"({"mixed":[],"resolution_only":[]})"}};
    // One of the three lists is missing, so nothing is taken over: the entry read before is still
    // there after the exception.
    EXPECT_THROW(config::read_mode_remapping(table, "dd_mode_remapping", remapping), std::exception);
    EXPECT_EQ(remapping.mixed.size(), 1u);
    EXPECT_TRUE(log.contains("is not a JSON object with the lists mixed, resolution_only and refresh_rate_only; the host "
                             "cannot start with it"))
      << log.text();
  }

  TEST(AudioDevice, CleanedOrCleared) {
    // Blanks and line breaks at both ends are dropped first, so a text of blanks counts as unset.
    // The placeholder is recognized in any case and also with ".monitor" behind it.
    const std::pair<const char *, const char *> cases[] {
      {"  alsa_output.usb \n", "alsa_output.usb"}, {"   ", ""}, {"AUTO_NULL", ""}, {"auto_null.monitor", ""}, {"none", ""},
    };
    for (auto [written, cleaned] : cases) {
      std::string field = written;
      config::clean_audio_device("sonobus_output_device", field);
      EXPECT_EQ(field, cleaned) << written;
    }
    // Capturing starts after the loop, so the warning found here comes from the one call below.
    log_capture log;
    std::string field = "auto_null";
    config::clean_audio_device("sonobus_output_device", field);
    EXPECT_TRUE(log.contains(
      "Warning: config: 'sonobus_output_device' = 'auto_null' is not a valid audio device; treating as unset."));
  }

  class DefaultDirectories: public ::testing::Test {
  protected:
    void SetUp() override {
      // Each test gets a home named after itself, so a user-dirs.dirs file or a Download directory
      // made by one test cannot change the result of another.
      home_ = test_support::private_home() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
      fs::create_directories(home_);
      ::setenv("HOME", home_.c_str(), 1);
      ::unsetenv("XDG_CONFIG_HOME");
    }
    // HOME belongs to the process, and other tests expect the private home there.
    void TearDown() override { ::setenv("HOME", test_support::private_home().c_str(), 1); }

    void write_user_dirs(const std::string &line) {
      fs::create_directories(home_ / ".config");
      // Each call replaces the file, so only the newest line counts. The comment and the blank
      // line before it make the reader skip lines that set nothing.
      std::ofstream {home_ / ".config" / "user-dirs.dirs"} << "# written by xdg-user-dirs-update\n\n" << line << "\n";
    }

    fs::path home_;
  };

  TEST_F(DefaultDirectories, DownloadDirectoryFromUserDirs) {
    // $HOME, ${HOME} and ~ all stand for the home directory, a backslash before a blank is
    // removed, and quotes are optional. A relative path is taken from the home directory and not
    // from the working directory.
    const std::pair<const char *, const char *> cases[] {
      {R"(XDG_DOWNLOAD_DIR="$HOME/Fetched")", "Fetched"},
      {R"(XDG_DOWNLOAD_DIR="${HOME}/My\ Files")", "My Files"},
      {"XDG_DOWNLOAD_DIR=~/Tilde", "Tilde"},
      {"XDG_DOWNLOAD_DIR=relative/dir", "relative/dir"},
    };
    for (auto [line, below_home] : cases) {
      write_user_dirs(line);
      EXPECT_EQ(config::default_download_directory(), home_ / below_home) << line;
    }
    // An absolute path outside the home directory is used as it stands.
    write_user_dirs("XDG_DOWNLOAD_DIR=/srv/drop");
    EXPECT_EQ(config::default_download_directory(), fs::path {"/srv/drop"});
  }

  TEST_F(DefaultDirectories, DownloadDirectoryFallsBackToTheHome) {
    // Without user-dirs.dirs the answer is Downloads, unless a directory named Download exists, as
    // it does from the next step on.
    EXPECT_EQ(config::default_download_directory(), home_ / "Downloads");
    fs::create_directories(home_ / "Download");
    EXPECT_EQ(config::default_download_directory(), home_ / "Download");
    // An empty entry counts as no entry, so the search goes on to the existing directory.
    write_user_dirs("XDG_DOWNLOAD_DIR=");
    EXPECT_EQ(config::default_download_directory(), home_ / "Download");
    ::unsetenv("HOME");
    // Without HOME there is nothing to build a path from, and the result is an empty path.
    EXPECT_EQ(config::default_download_directory(), fs::path {});
  }

  TEST_F(DefaultDirectories, UsersDatabaseIgnoresTheConfigurationDirectory) {
    EXPECT_EQ(config::default_users_db_path(), (home_ / ".config/veltrane/veltrane_users.db").string());
    ::setenv("XDG_CONFIG_HOME", "/xdg", 1);
    // XDG_CONFIG_HOME takes the place of ~/.config, so HOME plays no part in this path.
    EXPECT_EQ(config::default_users_db_path(), "/xdg/veltrane/veltrane_users.db");
    ::setenv("XDG_CONFIG_HOME", "", 1);
    ::setenv("HOME", "", 1);
    // Empty variables count as unset. With neither of them usable, the bare file name remains,
    // which is relative to the working directory.
    EXPECT_EQ(config::default_users_db_path(), "veltrane_users.db");
  }

}  // namespace
