/*
 * Drives config::load_configuration from an argument list to its return value, as main would, with
 * real files below a private home directory. The load helper builds argv, captures standard output
 * and hands back the result: 0 to go on, 1 after the help text, -1 for an error. The tests then
 * look at the config objects, the captured usage text and the log. They cover which source of a
 * setting wins, how flag letters and command words are taken, and which failures stop the start.
 */
#include "foundation/auth_database.h"
#include "config_settings_fixture.h"
#include "foundation/config_load.h"
#include "foundation/config_warnings.h"
#include "support/log_capture.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace fs = std::filesystem;

namespace {

  // Runs load_configuration over the given arguments, with the sign-in
  // method "pin" unless the arguments choose one.
  class LoadConfiguration: public SettingsTest {
  protected:
    int load(std::vector<std::string> arguments) {
      // The strings and the pointers to them are members, so they outlive this call: tests read
      // config::host.command_argv after load has returned. The first entry stands for the program
      // name.
      arguments_ = {"veltrane"};
      arguments_.insert(arguments_.end(), arguments.begin(), arguments.end());
      argv_.clear();
      // Pointers are taken only once the vector is complete, because adding a string could move
      // the others and leave the pointers dangling.
      for (auto &argument : arguments_) {
        argv_.push_back(argument.data());
      }
      // As for main, argv ends with a null pointer that argc does not count.
      argv_.push_back(nullptr);
      ::testing::internal::CaptureStdout();
      int result = config::load_configuration(static_cast<int>(arguments_.size()), argv_.data());
      // Not reached when load_configuration throws; a test that expects an exception has to end
      // the capture itself.
      stdout_ = ::testing::internal::GetCapturedStdout();
      return result;
    }

    void SetUp() override {
      SettingsTest::SetUp();
      ::setenv("XDG_CONFIG_HOME", (test_support::private_home() / "xdg").c_str(), 1);
      // The default users database lies in $XDG_CONFIG_HOME/veltrane, so that directory is made
      // before any test needs it.
      fs::create_directories(test_support::private_home() / "xdg" / "veltrane");
    }
    // The variable belongs to the whole process and would otherwise move the default paths of
    // tests that run later.
    void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }

    fs::path write_file(const std::string &name, const std::string &text) {
      auto path = test_support::private_home() / name;
      // The stream is a temporary, so the file is flushed and closed at the end of this statement,
      // before load reads it.
      std::ofstream {path} << text;
      return path;
    }

    bool printed_usage() const { return stdout_.find("Usage: veltrane [options]") != std::string::npos; }

    std::vector<std::string> arguments_;
    std::vector<char *> argv_;
    std::string stdout_;
  };

  TEST_F(LoadConfiguration, HelpStopsBeforeTouchingTheDisk) {
    // The directory is removed first, so that finding it absent afterwards shows that nothing was
    // created.
    fs::remove_all(test_support::private_config_directory());
    // The arguments are taken in order and --help ends the reading: the unknown letter in "-x"
    // would otherwise give -1.
    EXPECT_EQ(load({"port=48000", "--help", "-x"}), 1);
    EXPECT_TRUE(printed_usage());
    // Counts the line breaks of the whole output, so a line added to the help text needs this
    // number changed.
    EXPECT_EQ(std::count(stdout_.begin(), stdout_.end(), '\n'), 16);
    EXPECT_FALSE(fs::exists(test_support::private_config_directory()));
  }

  TEST_F(LoadConfiguration, MissingConfigurationFileIsCreatedEmpty) {
    EXPECT_EQ(load({"auth_method=pin", "vm_enabled=false"}), 0);
    auto file = test_support::private_config_directory() / "veltrane.conf";
    EXPECT_EQ(config::host.config_file, file.string());
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::file_size(file), 0u);
  }

  TEST_F(LoadConfiguration, FileFirstOccurrenceCommandLineLastOccurrence) {
    auto file = write_file("a.conf", "port = 48020 # note\nauth_method = pin\n\nport = 48030\nvm_enabled = false\n");
    log_capture log;
    EXPECT_EQ(load({file.string()}), 0);
    EXPECT_EQ(config::host.port, 48020);
    EXPECT_TRUE(log.contains("Warning: config: [port] is set again on line [4]; line [1] counts")) << log.text();

    SetUp();
    // On the command line the last value counts, and it beats the file: 48010 wins over 48000 and
    // 48020. The raw map holds the winner too.
    EXPECT_EQ(load({file.string(), "port=48000", "port=48010"}), 0);
    EXPECT_EQ(config::host.port, 48010);
    EXPECT_EQ(config::raw_config_map.at("port"), "48010");
  }

  // Warnings come in the readers' order. The file's value of a name the
  // command line sets again no longer counts, and neither does its line.
  TEST_F(LoadConfiguration, RefusedValuesAreKeptForTheLogFileWithWhereTheyWereGiven) {
    auto file = write_file("a.conf", "min_threads = abc\nhevc_mode = 9\nauth_method = pin\nvm_enabled = false\n");
    EXPECT_EQ(load({file.string(), "hevc_mode=8"}), 0);
    // The whole list is compared, so a leftover warning about the file's hevc_mode = 9 would fail
    // the test. The entries carry no "Warning: " prefix.
    EXPECT_EQ(config::file_warnings,
              (std::vector<std::string> {"config: [hevc_mode] = [8] on the command line is outside [0, 3]; [0] counts",
                                         "config: [min_threads] = [abc] on line [1] is not a number; [2] counts"}));
  }

  TEST_F(LoadConfiguration, LaterBarePathReplacesTheEarlier) {
    auto first = write_file("first.conf", "port = 48020\nauth_method = pin\nvm_enabled = false\n");
    auto second = write_file("second.conf", "port = 48040\nauth_method = pin\nvm_enabled = false\n");
    // The files are not merged; only the last one named is in effect, and config_file points to
    // it.
    EXPECT_EQ(load({first.string(), second.string()}), 0);
    EXPECT_EQ(config::host.port, 48040);
    EXPECT_EQ(config::host.config_file, second.string());
  }

  TEST_F(LoadConfiguration, FlagLetters) {
    // Each letter flips its bit, so the p given twice cancels out and only the bit of -0 remains.
    EXPECT_EQ(load({"-pp", "-0", "auth_method=pin", "vm_enabled=false"}), 0);
    EXPECT_EQ(config::host.flags, config::flag::pin_stdin);

    SetUp();
    log_capture log;
    // The argument is read letter by letter and not as a hexadecimal number: 0 and 2 are known, x
    // is not, and the result is an error.
    EXPECT_EQ(load({"-0x2"}), -1);
    EXPECT_TRUE(printed_usage());
    EXPECT_TRUE(log.contains("Warning: config: Unrecognized flag: [x]"));
    // Known letters around the unknown one still take effect.
    EXPECT_EQ(config::host.flags, config::flag::pin_stdin | config::flag::force_video_header_replace);

    SetUp();
    // A lone dash holds no letters, so it changes nothing and is no error.
    EXPECT_EQ(load({"-", "auth_method=pin", "vm_enabled=false"}), 0);
    EXPECT_EQ(config::host.flags, 0u);
  }

  TEST_F(LoadConfiguration, OverrideWithoutEntryIsAnError) {
    // An empty value, an empty name and a name of blanks are each refused, and the usage text is
    // printed.
    for (auto argument : {"name=", "=x", "  =x"}) {
      SetUp();
      EXPECT_EQ(load({argument}), -1) << argument;
      EXPECT_TRUE(printed_usage()) << argument;
    }
  }

  TEST_F(LoadConfiguration, CommandWordTakesTheRest) {
    // Everything after the command word belongs to the command, so "port=1" is passed on as text
    // and the port keeps its default.
    EXPECT_EQ(load({"auth_method=pin", "vm_enabled=false", "--creds", "ann", "port=1"}), 0);
    EXPECT_EQ(config::host.command_name, "creds");
    ASSERT_EQ(config::host.command_argc, 2);
    EXPECT_STREQ(config::host.command_argv[0], "ann");
    EXPECT_STREQ(config::host.command_argv[1], "port=1");
    EXPECT_EQ(config::host.port, 47989);

    SetUp();
    // A bare "--" is a command with an empty name. What follows is not read as options, so --help
    // neither prints the usage text nor changes the result.
    EXPECT_EQ(load({"auth_method=pin", "vm_enabled=false", "--", "-x", "--help"}), 0);
    EXPECT_EQ(config::host.command_name, "");
    EXPECT_EQ(config::host.command_argc, 2);
  }

  TEST_F(LoadConfiguration, FileSystemErrorFailsTheConfiguration) {
    auto blocker = write_file("blocker", "x");
    log_capture log;
    // A regular file stands where a directory would be needed, so making the parent of the key
    // file fails. Unlike the JSON error further down, this exception is caught and turned into -1.
    EXPECT_EQ(load({"auth_method=pin", "vm_enabled=false", "pkey=" + (blocker / "sub" / "key.pem").string()}), -1);
    EXPECT_TRUE(log.contains("Fatal: Failed to apply config: "));
  }

  // Defaults in place of the owner's settings would be saved over them later.
  TEST_F(LoadConfiguration, AConfigurationFileThatCannotBeReadStopsTheStart) {
    auto directory = test_support::private_home() / "a-directory.conf";
    fs::create_directories(directory);
    auto fifo = test_support::private_home() / "a-fifo.conf";
    // Opening a named pipe for reading waits for a writer, and there is none, so the check of the
    // file type must come before the open or this test would hang.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const auto &path : {directory, fifo}) {
      log_capture log;
      EXPECT_EQ(load({path.string(), "auth_method=pin", "vm_enabled=false"}), -1) << path;
      EXPECT_TRUE(log.contains("Fatal: Couldn't read the configuration file [" + path.string() + "]: not a regular file"))
        << log.text();
    }
  }

  TEST_F(LoadConfiguration, MalformedJsonSettingEscapes) {
    // The parser's exception passes through load before the capture is ended, which is why the
    // test ends it afterwards; a capture left open would break the next one.
    EXPECT_THROW(load({"auth_method=pin", "vm_enabled=false", "global_prep_cmd=[{"}), std::exception);
    ::testing::internal::GetCapturedStdout();
  }

  TEST_F(LoadConfiguration, AccountsAreCheckedForPasswordSignIn) {
    auto db = (test_support::private_home() / "users.db").string();
    {
      log_capture log;
      // With "both" a missing account is only worth a warning, since pairing by PIN still lets
      // clients in.
      EXPECT_EQ(load({"auth_method=both", "vm_enabled=false", "auth_db_path=" + db}), 0);
      // Each names where accounts are made: the web UI's Users page.
      EXPECT_TRUE(log.contains("Warning: Auth method 'both' enabled but no users exist yet. PIN pairing remains "
                               "available; add accounts on the web UI's Users page; see the section \"First run\" of "
                               "README.md"));
    }
    {
      SetUp();
      log_capture log;
      // The same database, still without users, is fatal once passwords are the only way to sign
      // in.
      EXPECT_EQ(load({"auth_method=password", "vm_enabled=false", "auth_db_path=" + db}), -1);
      EXPECT_TRUE(log.contains("Fatal: Auth method 'password' requires users but none exist. Start with "
                               "auth_method=both, add an account on the web UI's Users page, then switch to password; "
                               "see the section \"First run\" of README.md"));
    }
    {
      SetUp();
      log_capture log;
      EXPECT_EQ(load({"auth_method=password", "vm_enabled=false",
                      "auth_db_path=" + test_support::private_home().string()}),
                -1);
      // A directory is no database file.
      EXPECT_TRUE(log.contains("Fatal: Failed to open auth DB at: " + test_support::private_home().string() +
                               ": unable to open database file\n"));
    }
    {
      SetUp();
      const auto text_file = (test_support::private_home() / "not-a-database").string();
      // SQLite opens a file without looking at its contents and notices the wrong header at the
      // first statement. The failure is therefore reported for the schema and not for the opening,
      // as it is for the directory above.
      std::ofstream {text_file} << std::string(4096, 'x');
      log_capture log;
      EXPECT_EQ(load({"auth_method=password", "vm_enabled=false", "auth_db_path=" + text_file}), -1);
      EXPECT_TRUE(log.contains("Fatal: Failed to initialize auth DB schema at: " + text_file + ": file is not a database\n"))
        << log.text();
    }
  }

}  // namespace
