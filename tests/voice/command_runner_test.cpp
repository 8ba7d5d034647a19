// The bounded command runners: outputs, exit statuses, programs that are
// missing, broken or never end.
#include "voice/command_runner.h"

#include "voice_test_support.h"

#include "foundation/test_files.h"
#include "support/log_capture.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

using namespace std::chrono_literals;

namespace {

  // A directory of small scripts put first on PATH.
  class programs_on_path {
  public:
    programs_on_path() {
      const char *path = std::getenv("PATH");
      saved_ = path ? path : "";
      ::setenv("PATH", (dir_.path().string() + ":" + saved_).c_str(), 1);
    }
    // The body runs before the members are destroyed, so PATH no longer names the directory when
    // it is deleted.
    ~programs_on_path() { ::setenv("PATH", saved_.c_str(), 1); }

    // The chmod after writing sets the exact mode whatever the umask is; tests pass 0644 for a
    // file that must not be runnable.
    void add(const std::string &name, const std::string &body, mode_t mode = 0755) {
      test_files::write(dir_ / name, body);
      ::chmod((dir_ / name).c_str(), mode);
    }

  private:
    test_support::temp_directory dir_ {"voice-programs"};
    std::string saved_;
  };

  struct runner_case {
    const char *name;
    const char *script;
    std::optional<std::string> output;
    bool status;
  };

  // Cases show by name in test listings.
  void PrintTo(const runner_case &c, std::ostream *out) {
    *out << c.name;
  }

  // Blanks, carriage returns and newlines are cut from both ends only. A program that exits with
  // an error or dies from a signal gives no output at all, even if it had already printed
  // something.
  const runner_case runner_cases[] {
    {"word_in_blank_lines", "#!/bin/sh\nprintf '\\n \\t word  \\r\\n\\n'\n", "word", true},
    {"inner_blanks_stay", "#!/bin/sh\nprintf 'a  b\\nc\\n'\n", "a  b\nc", true},
    // Empty output is a result, unlike no output at all.
    {"nothing_printed", "#!/bin/sh\nexit 0\n", "", true},
    {"exit_one", "#!/bin/sh\necho partial\nexit 1\n", std::nullopt, false},
    {"killed_by_signal", "#!/bin/sh\necho partial\nkill -9 $$\n", std::nullopt, false},
    {"error_output_discarded", "#!/bin/sh\necho out\necho err >&2\n", "out", true},
  };

  class command_runner_cases: public testing::TestWithParam<runner_case> {};

}  // namespace

TEST_P(command_runner_cases, OutputAndStatusFollowTheExit) {
  programs_on_path programs;
  programs.add("helper", GetParam().script);
  EXPECT_EQ(sonobus::run_command_output("helper", {}), GetParam().output);
  EXPECT_EQ(sonobus::run_command_status("helper", {}), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(runner, command_runner_cases, testing::ValuesIn(runner_cases),
                         [](const auto &info) { return std::string {info.param.name}; });

TEST(command_runner, ArgumentsArePassedOneByOneWithoutAShell) {
  programs_on_path programs;
  programs.add("helper", "#!/bin/sh\nfor a in \"$@\"; do printf '<%s>' \"$a\"; done\n");
  // The angle brackets show where each argument begins and ends, so the empty last one is visible
  // too. A shell in between would have split the first and expanded the next two.
  EXPECT_EQ(sonobus::run_command_output("helper", {"two words", "$HOME", "*", ""}), "<two words><$HOME><*><>");
}

TEST(command_runner, MissingOrBrokenProgramsFailWithoutThrowing) {
  programs_on_path programs;
  programs.add("not-executable", "#!/bin/sh\necho hi\n", 0644);
  // The literal is in two pieces because a hex escape takes in every hex digit that follows, and
  // the E would become part of it. The file is executable, but the system cannot run it.
  programs.add("no-interpreter", "\x7f" "ELFnot really\n");
  log_capture log;
  EXPECT_EQ(sonobus::run_command_output("nowhere-to-be-found", {}), std::nullopt);
  EXPECT_FALSE(sonobus::run_command_status("nowhere-to-be-found", {}));
  EXPECT_EQ(sonobus::run_command_output("not-executable", {}), std::nullopt);
  // Checked before the next runs, because a program that is found but cannot be started does write
  // a warning.
  EXPECT_EQ(log.text(), "") << "a program that is not on PATH is not worth a line";

  EXPECT_EQ(sonobus::run_command_output("no-interpreter", {}), std::nullopt);
  EXPECT_FALSE(sonobus::run_command_status("no-interpreter", {}));
  EXPECT_TRUE(log.contains("Warning: Sonobus: unable to run no-interpreter (")) << log.text();
}

// One hung helper must not hold the companion: the run ends at its bound,
// and neither the helper nor what it started is left running.
TEST(command_runner, HungProgramIsKilledWithItsGroupAtTheBound) {
  voice_test::fake_pactl pactl;
  pactl.hang_on("info");
  // The limit applies to the whole process. It is put back before the assertions, since a failing
  // ASSERT leaves the test at once.
  const auto saved_limit = sonobus::command_time_limit();
  sonobus::set_command_time_limit(300ms);
  log_capture log;

  EXPECT_EQ(sonobus::audio::run_pactl({"info"}), std::nullopt);
  EXPECT_FALSE(sonobus::run_command_status("pactl", {"info"}));
  sonobus::set_command_time_limit(saved_limit);

  const auto pids = pactl.hung_pids();
  ASSERT_EQ(pids.size(), 4u) << "two calls, each with its child";
  for (pid_t pid : pids) {
    // Polled, because a killed process may take a moment to disappear.
    EXPECT_TRUE(test_support::eventually([&] { return voice_test::process_gone(pid); })) << pid;
  }
  EXPECT_EQ(log.count("Warning: Sonobus: pactl did not finish within 300 ms; stopped it."), 2) << log.text();
}
