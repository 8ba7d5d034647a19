#include "platform/host_actions.h"

#include "support/log_capture.h"
#include "script_env.h"

#include "platform/linux/host_facts.h"
#include "platform/linux/power_off.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

  using test_support::read_file;
  using test_support::scoped_env;
  using test_support::temp_directory;
  using test_support::write_script;

  // PATH holds only fake programs that append their name and arguments to
  // one record file and then run their given tail (their exit).
  class fake_path {
  public:
    fake_path(): record(bin.path() / "record"), path_("PATH", bin.path().string()) {}

    void add(const std::string &name, const std::string &tail) {
      write_script(bin, name, "echo \"" + name + " $*\" >> " + record.string() + "\n" + tail);
    }
    void add_power_tools(const std::string &tail) {
      for (auto name : {"busctl", "systemctl", "shutdown"}) {
        add(name, tail);
      }
    }

    temp_directory bin;
    std::filesystem::path record;

  private:
    scoped_env path_;
  };

  std::vector<std::string> lines_of(const std::filesystem::path &file) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(file));
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    return lines;
  }

  bool wait_for_file(const std::filesystem::path &file) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!read_file(file).empty()) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

}  // namespace

TEST(PowerOff, CommandsAreTriedInOrderWithASingleForce) {
  fake_path tools;
  tools.add_power_tools("exit 1");

  log_capture log;
  EXPECT_FALSE(platf::run_power_off_commands());
  EXPECT_EQ(lines_of(tools.record), (std::vector<std::string> {
                                "busctl call org.freedesktop.login1 /org/freedesktop/login1 "
                                "org.freedesktop.login1.Manager PowerOff b true",
                                "systemctl poweroff --no-wall --no-ask-password",
                                "systemctl poweroff --force",
                                "systemctl halt --no-wall --no-ask-password",
                                "shutdown -h now",
                              }));
  EXPECT_EQ(log.count("exited with code 1"), 5);
  EXPECT_TRUE(log.text().ends_with("Error: shutdown_host: all shutdown commands failed\n"));
}

TEST(PowerOff, TheFirstAcceptedCommandEndsTheList) {
  fake_path tools;
  tools.add("busctl", "exit 3");
  tools.add("systemctl", "exit 0");

  log_capture log;
  EXPECT_TRUE(platf::run_power_off_commands());
  EXPECT_EQ(lines_of(tools.record).size(), 2u);
  EXPECT_EQ(log.text(),
            "Warning: shutdown_host: command 'busctl' exited with code 3\n"
            "Info: shutdown_host: shutdown command accepted\n");
}

TEST(PowerOff, MissingAndKilledCommandsAreSkipped) {
  fake_path tools;
  tools.add("systemctl", "kill -TERM $$");

  log_capture log;
  EXPECT_FALSE(platf::run_power_off_commands());
  EXPECT_EQ(log.text(),
            "Warning: shutdown_host: command not found: busctl\n"
            "Warning: shutdown_host: command 'systemctl' exited with code 15\n"
            "Warning: shutdown_host: command 'systemctl' exited with code 15\n"
            "Warning: shutdown_host: command 'systemctl' exited with code 15\n"
            "Warning: shutdown_host: command not found: shutdown\n"
            "Error: shutdown_host: all shutdown commands failed\n");
}

TEST(PowerOff, UnsupportedDistributionsRunNoCommand) {
  if (platf::host_distribution_supported()) {
    GTEST_SKIP() << "this machine's distribution supports automated shutdown";
  }
  fake_path tools;
  tools.add_power_tools("exit 0");

  log_capture log;
  EXPECT_FALSE(shutdown_host());
  EXPECT_FALSE(std::filesystem::exists(tools.record));
  EXPECT_EQ(log.text(), "Info: shutdown_host: unsupported distribution for automated shutdown\n");
}

TEST(OpenUrl, TheFirstOpenerOnPathGetsTheUrl) {
  const std::string url = "https://localhost:47990/pin#a b";
  struct case_t {
    std::vector<const char *> installed;
    std::string expected_record;
  };
  const case_t cases[] {
    {{"xdg-open", "gio"}, "xdg-open " + url},
    {{"gio"}, "gio open " + url},
  };
  for (const auto &c : cases) {
    temp_directory bin;
    temp_directory home;
    auto record = bin.path() / "record";
    for (auto name : c.installed) {
      // Records its arguments one per line, then its directory.
      write_script(bin, name, std::string {"for a in \"$@\"; do echo \"$a\"; done > "} + record.string() + ".tmp; pwd >> " +
                         record.string() + ".tmp; echo " + name + " >> " + record.string() + ".tmp; /bin/mv " +
                         record.string() + ".tmp " + record.string());
    }
    // Only the test's openers: the machine may have an opener of its own.
    scoped_env path("PATH", bin.path().string());
    scoped_env home_env("HOME", home.path().string());

    log_capture log;
    platf::open_url_in_browser(url);
    EXPECT_EQ(log.text(), "Info: Opened url [" + url + "]\n");
    ASSERT_TRUE(wait_for_file(record));
    auto lines = lines_of(record);
    ASSERT_GE(lines.size(), 3u);
    std::string opener = lines.back();
    std::string dir = lines[lines.size() - 2];
    lines.resize(lines.size() - 2);
    std::string joined = opener;
    for (auto &arg : lines) {
      joined += ' ' + arg;
    }
    EXPECT_EQ(joined, c.expected_record);
    EXPECT_EQ(lines.back(), url);  // one argument, blank included
    EXPECT_EQ(dir, std::filesystem::canonical(home.path()).string());
  }
}

TEST(OpenUrl, WithoutOpenerOnlyAWarningIsLogged) {
  temp_directory empty;
  scoped_env path("PATH", empty.path().string());
  log_capture log;
  platf::open_url_in_browser("https://localhost/");
  EXPECT_EQ(log.text(), "Warning: Couldn't open url [https://localhost/]: System: no opener found (xdg-open/gio).\n");
}

TEST(Restart, WithoutSupervisorTheHostReexecutesItselfWithItsArguments) {
  temp_directory dir;
  auto out_path = dir.path() / "out";
  std::FILE *out = std::fopen(out_path.c_str(), "w");
  std::error_code ec;
  auto child = platf::spawn_command(std::string {RESTART_PROBE} + " alpha \"b c\"", {},
                                    boost::this_process::environment(), out, ec, nullptr);
  std::fclose(out);
  ASSERT_FALSE(ec) << ec.message();
  child.wait();
  EXPECT_EQ(child.exit_code(), 0);
  EXPECT_EQ(read_file(out_path), "restarted alpha b c, descriptor closed\n");
}
