// The host program's command-line runs: help, version, unknown commands and
// the log they leave.

#include "support/host_process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

  using test_support::host_process;

  class CommandLine: public ::testing::Test {
  protected:
    test_support::exit_status run(std::vector<std::string> arguments) {
      auto options = test_support::quiet_host_arguments();
      options.insert(options.end(), arguments.begin(), arguments.end());
      host_.emplace(root_, host_process::options {options, {}, -1});
      auto status = host_->wait_for_exit(60s);
      EXPECT_TRUE(status) << "the host did not end:\n" << host_->output();
      return status.value_or(test_support::exit_status {});
    }

    std::vector<std::string> output_lines() {
      std::vector<std::string> lines;
      std::istringstream in {host_->output()};
      for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
      }
      return lines;
    }

    fs::path config_dir() const { return root_ / "config" / "veltrane"; }

    test_support::temp_directory temp_;
    fs::path root_ = test_support::prepare_host_root(temp_);
    std::optional<host_process> host_;
  };

  const std::regex log_line {R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\]: (Verbose|Debug|Info|Warning|Error|Fatal): .*)"};

  TEST_F(CommandLine, HelpPrintsTheUsageAndCreatesNothing) {
    fs::remove_all(root_ / "config");
    auto status = run({"--help"});
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 0);
    auto lines = output_lines();
    ASSERT_EQ(lines.size(), 16u);
    EXPECT_EQ(lines[0], "Usage: " + host_process::binary().string() + " [options] [/path/to/configuration_file] [--cmd]");
    EXPECT_FALSE(fs::exists(root_ / "config"));
  }

  TEST_F(CommandLine, VersionLogsTheBannerAndLeavesTheLogFileAlone) {
    // The log file of a host that may be running.
    std::ofstream {config_dir() / "veltrane.log"} << "running host's log\n";

    auto status = run({"port=48000", "--version"});
    EXPECT_EQ(status.code, 0);

    auto lines = output_lines();
    ASSERT_GE(lines.size(), 4u);
    for (auto &line : lines) {
      EXPECT_TRUE(std::regex_match(line, log_line)) << line;
    }
    auto text = host_->output();
    EXPECT_TRUE(std::regex_search(text, std::regex {R"(Info: Veltrane version: 1\.0\.268\+browser\.17 commit: [0-9a-f]{40}\n)"}))
      << text;
    for (auto expected : {"Info: Package Publisher: Third Party Publisher\n", "Info: Publisher Website: \n",
                          "Info: Get support: ", "Info: config: 'port' = 48000\n", "Info: config: 'system_tray' = false\n"}) {
      EXPECT_NE(text.find(expected), std::string::npos) << expected;
    }

    std::ifstream log {config_dir() / "veltrane.log"};
    std::ostringstream kept;
    kept << log.rdbuf();
    EXPECT_EQ(kept.str(), "running host's log\n");
    EXPECT_TRUE(fs::exists(config_dir() / "veltrane.conf"));
  }

  TEST_F(CommandLine, UnknownCommandListsTheKnownOnes) {
    auto status = run({"--frobnicate", "x"});
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 7);
    auto text = host_->output();
    auto unknown = text.find("Fatal: Unknown command: frobnicate\n");
    ASSERT_NE(unknown, std::string::npos) << text;
    auto list = text.find("Info: Possible commands:\n", unknown);
    auto creds = text.find("Info: \tcreds\n", list);
    auto help = text.find("Info: \thelp\n", creds);
    auto version = text.find("Info: \tversion\n", help);
    EXPECT_NE(list, std::string::npos);
    EXPECT_NE(creds, std::string::npos);
    EXPECT_NE(help, std::string::npos);
    EXPECT_NE(version, std::string::npos);
  }

  TEST_F(CommandLine, CredsStoresTheLoginInTheStateFile) {
    auto status = run({"--creds", "ann", "secret-words"});
    EXPECT_EQ(status.code, 0);
    std::ifstream state {config_dir() / "veltrane_state.json"};
    std::ostringstream text;
    text << state.rdbuf();
    EXPECT_NE(text.str().find("\"ann\""), std::string::npos) << text.str();
    EXPECT_EQ(text.str().find("secret-words"), std::string::npos);
  }

  // A login that could never sign in is not stored, and a mistaken command
  // line is not a success; asking for the usage is.
  TEST_F(CommandLine, CredsRefusesWhatCouldNeverSignIn) {
    const struct {
      std::vector<std::string> arguments;
      int status;
      const char *says;
    } cases[] = {
      {{"--creds", "a:b", "pw"}, 1, "Error: The web UI credentials were not stored: The user name cannot contain ':'\n"},
      {{"--creds", "ann\xE9", "pw"}, 1, "Error: The web UI credentials were not stored: The user name is not UTF-8 text\n"},
      {{"--creds", "ann"}, 1, "Usage: "},
      {{"--creds", "help", "pw"}, 0, "Usage: "},
    };
    for (const auto &c : cases) {
      auto status = run(c.arguments);
      auto text = host_->output();
      EXPECT_TRUE(status.exited);
      EXPECT_EQ(status.code, c.status) << c.arguments[1] << "\n" << text;
      EXPECT_NE(text.find(c.says), std::string::npos) << text;
      EXPECT_EQ(text.find("New credentials have been created"), std::string::npos) << text;
      EXPECT_FALSE(fs::exists(config_dir() / "veltrane_state.json")) << c.arguments[1];
    }
  }

  // A service manager or a script must not take a host that could not
  // start for one that stopped cleanly.
  TEST_F(CommandLine, ConfigurationErrorEndsWithAFailureStatus) {
    auto status = run({"-q"});
    EXPECT_TRUE(status.exited);
    EXPECT_NE(status.code, 0);
    auto text = host_->output();
    EXPECT_TRUE(std::regex_search(text, std::regex {R"(\]: Warning: config: Unrecognized flag: \[q\]\n)"})) << text;
    EXPECT_NE(text.find("Usage: "), std::string::npos);

    status = run({"file_state=/dev/null/x/state.json"});
    EXPECT_TRUE(status.exited);
    EXPECT_NE(status.code, 0);
    text = host_->output();
    EXPECT_NE(text.find("Fatal: Failed to apply config: "), std::string::npos) << text;
    EXPECT_EQ(text.find("Starting main loop"), std::string::npos) << text;
  }

}  // namespace
