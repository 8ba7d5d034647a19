// The child-process runner with real programs: output limits, exit statuses,
// deadlines and stop requests, what the child inherits, and the reaping of
// children nobody tracks.

#include "foundation/process_runner.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;

namespace {

  constexpr const char *shell = "/bin/sh";

  std::optional<std::string> run_shell(const std::string &script, std::chrono::milliseconds limit = 30s,
                                       std::stop_token stop = {}) {
    return ProcessRunner::run(shell, {"-c", script}, stop, ProcessRunner::clock::now() + limit);
  }

  std::string read_file(const std::filesystem::path &path) {
    std::ifstream in {path};
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Waits for a file a child writes; the pid a script leaves behind.
  pid_t pid_from(const std::filesystem::path &path) {
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(10ms)) {
      auto text = read_file(path);
      if (!text.empty() && text.back() == '\n') {
        return static_cast<pid_t>(std::stol(text));
      }
    }
    return -1;
  }

  // Gone: neither running nor a zombie (kill finds no process at all).
  bool process_gone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
  }

  bool tracked_list_empty() {
    std::lock_guard lock {ProcessRunner::child_mutex};
    return ProcessRunner::tracked_children.empty();
  }

  pid_t exited_child() {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::_exit(0);
    }
    // Exited but not reaped: a zombie until someone waits.
    siginfo_t info {};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    return pid;
  }

  bool still_unreaped(pid_t pid) {
    siginfo_t info {};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  }

  // The reaper gives way while a run holds the child lock (the run thread
  // takes it now and then), so a scan is asked for again until one happens.
  bool reaped_by_a_scan(pid_t pid) {
    for (auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds {60};
         std::chrono::steady_clock::now() < give_up; std::this_thread::sleep_for(std::chrono::milliseconds {5})) {
      {
        std::lock_guard lock {ProcessRunner::child_mutex};
        ProcessRunner::next_scan_time = {};
      }
      ProcessRunner::reap_untracked_children();
      if (!still_unreaped(pid)) {
        return true;
      }
    }
    return false;
  }

  TEST(ProcessRunner, NothingStartsAfterTheDeadlineOrAStop) {
    test_support::temp_directory temp;
    auto marker = (temp / "started").string();
    EXPECT_FALSE(ProcessRunner::run(shell, {"-c", "touch " + marker}, {}, ProcessRunner::clock::now() - 1ms));
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(ProcessRunner::run(shell, {"-c", "touch " + marker}, stop.get_token(), ProcessRunner::clock::now() + 30s));
    EXPECT_FALSE(std::filesystem::exists(marker));
  }

  TEST(ProcessRunner, OutputIsKeptExactlyUpToTheLimit) {
    auto exact = run_shell("head -c 65536 /dev/zero | tr '\\0' 'x'");
    ASSERT_TRUE(exact);
    EXPECT_EQ(*exact, std::string(65536, 'x'));

    test_support::temp_directory temp;
    auto pid_file = temp / "pid";
    EXPECT_FALSE(run_shell("echo $$ > " + pid_file.string() + "; head -c 65537 /dev/zero; sleep 30"));
    auto pid = pid_from(pid_file);
    EXPECT_TRUE(process_gone(pid));
    EXPECT_TRUE(tracked_list_empty());
  }

  TEST(ProcessRunner, OnlyExitStatusZeroSucceeds) {
    struct case_t {
      const char *script;
      std::optional<std::string> result;
    } cases[] = {
      {"exit 0", std::string {}},
      {"printf 'a\\0b'", std::string {"a\0b", 3}},
      {"echo printed; exit 1", std::nullopt},
      {"echo printed; kill -TERM $$", std::nullopt},
      // Standard output closed early, exit 0 later: what came before counts.
      {"echo early; exec 1>&-; sleep 0.2; exit 0", std::string {"early\n"}},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(run_shell(c.script), c.result) << c.script;
    }
  }

  TEST(ProcessRunner, DeadlineAndStopKillAndReapTheChild) {
    test_support::temp_directory temp;
    auto pid_file = temp / "pid";
    EXPECT_FALSE(run_shell("echo $$ > " + pid_file.string() + "; exec sleep 60", 500ms));
    auto pid = pid_from(pid_file);
    EXPECT_TRUE(process_gone(pid));

    std::stop_source stop;
    auto stopped_pid_file = temp / "stopped";
    std::jthread stopper {[&] {
      pid_from(stopped_pid_file);
      stop.request_stop();
    }};
    EXPECT_FALSE(run_shell("echo $$ > " + stopped_pid_file.string() + "; exec sleep 60", 120s, stop.get_token()));
    EXPECT_TRUE(process_gone(pid_from(stopped_pid_file)));
    EXPECT_TRUE(tracked_list_empty());
  }

  TEST(ProcessRunner, OutputHeldOpenByABackgroundProcessFailsAtTheDeadline) {
    test_support::temp_directory temp;
    auto pid_file = temp / "background";
    EXPECT_FALSE(run_shell("sleep 60 & echo $! > " + pid_file.string() + "; exit 0", 1s));
    auto background = pid_from(pid_file);
    ASSERT_GT(background, 0);
    ::kill(background, SIGKILL);
  }

  TEST(ProcessRunner, ChildGetsCLocaleDevNullInputAndNoExtraDescriptors) {
    ::setenv("LC_ALL", "de_DE.UTF-8", 1);
    ::setenv("VELTRANE_RUNNER_PROBE", "kept", 1);
    // A descriptor the host left inheritable must still not reach the child.
    int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(::dup2(leaky, 50), 0);
    auto text = run_shell("env; echo stdin=$(cat | wc -c); echo noise >&2; [ -e /proc/$$/fd/50 ] && echo leaked; "
                          "[ -e /proc/$$/fd/0 ] && [ -e /proc/$$/fd/2 ] && echo standard");
    ::close(50);
    ::close(leaky);
    ASSERT_TRUE(text);
    std::istringstream lines {*text};
    std::string line;
    int locale_lines = 0;
    while (std::getline(lines, line)) {
      if (line.rfind("LC_ALL=", 0) == 0) {
        ++locale_lines;
        EXPECT_EQ(line, "LC_ALL=C");
      }
    }
    EXPECT_EQ(locale_lines, 1);
    EXPECT_NE(text->find("VELTRANE_RUNNER_PROBE=kept\n"), std::string::npos);
    EXPECT_NE(text->find("stdin=0\n"), std::string::npos);
    EXPECT_NE(text->find("standard\n"), std::string::npos);
    EXPECT_EQ(text->find("noise"), std::string::npos);
    EXPECT_EQ(text->find("leaked"), std::string::npos);
  }

  // The host ignores SIGPIPE, and blocks it around library calls that write
  // to sockets; the tools it runs get the default back, unblocked.
  TEST(ProcessRunner, ChildGetsTheDefaultPipeSignalWhileTheHostIgnoresOrBlocksIt) {
    auto previous = ::signal(SIGPIPE, SIG_IGN);
    std::optional<std::string> text;
    std::thread caller {[&text] {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      // Not through a shell, which would clear the mask for what it starts.
      text = ProcessRunner::run("/bin/sed", {"-n", "s/^SigBlk:[[:space:]]*//p; s/^SigIgn:[[:space:]]*//p", "/proc/self/status"},
                                {}, ProcessRunner::clock::now() + 30s);
    }};
    caller.join();
    ::signal(SIGPIPE, previous);
    ASSERT_TRUE(text);
    std::istringstream masks {*text};
    std::string blocked, ignored;
    masks >> blocked >> ignored;
    EXPECT_EQ(std::stoull(blocked, nullptr, 16), 0u) << *text;
    EXPECT_EQ(std::stoull(ignored, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << *text;
  }

  TEST(ProcessRunner, CheckedRunRefusesBadInputAndKeepsAMargin) {
    test_support::temp_directory temp;
    auto marker = temp / "ran";
    auto touch = std::vector<std::string> {"-c", "touch " + marker.string()};
    struct case_t {
      std::string program;
      std::vector<std::string> arguments;
      std::int64_t timeout_ms;
    } refused[] = {
      {shell, touch, 0},
      {shell, touch, -5},
      {shell, touch, 10001},
      {"sh", touch, 1000},
      {"", touch, 1000},
      {std::string {"/bin/sh\0x", 9}, touch, 1000},
      {shell, {"-c", std::string {"touch\0", 6} + marker.string()}, 1000},
    };
    for (const auto &c : refused) {
      EXPECT_FALSE(ProcessRunner::run_checked(c.program, c.arguments, {}, c.timeout_ms)) << c.program << " " << c.timeout_ms;
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(ProcessRunner::run_checked(shell, {"-c", "echo ok", ""}, {}, 10000), "ok\n");

    for (auto [timeout, margin] : {std::pair {400, 100}, std::pair {200, 50}, std::pair {10000, 100}, std::pair {3, 0}}) {
      EXPECT_EQ(ProcessRunner::deadline_margin_ms(timeout), margin) << timeout;
    }
  }

  TEST(ProcessRunner, ReapsUntrackedChildrenButNeverARunsOwn) {
    auto lone = exited_child();
    ProcessRunner::reap_untracked_children();
    EXPECT_FALSE(still_unreaped(lone));

    // A run in progress: its child is tracked and must be left to it.
    test_support::temp_directory temp;
    auto go = temp / "go";
    auto pid_file = temp / "pid";
    std::optional<std::string> result;
    std::jthread run {[&] {
      result = run_shell("echo $$ > " + pid_file.string() + "; while [ ! -e " + go.string() + " ]; do sleep 0.05; done; echo done");
    }};
    auto runner_child = pid_from(pid_file);
    ASSERT_GT(runner_child, 0);
    auto stray = exited_child();
    EXPECT_TRUE(reaped_by_a_scan(stray));

    // Within the scan interval nothing is scanned.
    auto later_stray = exited_child();
    {
      std::lock_guard lock {ProcessRunner::child_mutex};
      ProcessRunner::next_scan_time = ProcessRunner::clock::now() + 1h;
    }
    ProcessRunner::reap_untracked_children();
    EXPECT_TRUE(still_unreaped(later_stray));

    std::ofstream {go};
    run.join();
    EXPECT_EQ(result, "done\n");
    ProcessRunner::reap_untracked_children();
    EXPECT_FALSE(still_unreaped(later_stray));
  }

  TEST(ProcessRunner, ReaperReturnsAtOnceWhileTheMutexIsHeld) {
    auto stray = exited_child();
    {
      std::lock_guard lock {ProcessRunner::child_mutex};
      ProcessRunner::reap_untracked_children();
      EXPECT_TRUE(still_unreaped(stray));
    }
    ProcessRunner::reap_untracked_children();
    EXPECT_FALSE(still_unreaped(stray));
  }

  TEST(ProcessRunner, ExecuteKeepsTheOutputOfAFailedRunAndJoinsStandardError) {
    auto result = ProcessRunner::execute({shell, {"-c", "echo out; echo err >&2; exit 3"}, false, true, {"EXTRA=1"}}, {},
                                         ProcessRunner::clock::now() + 30s);
    EXPECT_TRUE(result.started);
    EXPECT_FALSE(result.succeeded);
    EXPECT_EQ(result.output, "out\nerr\n");

    auto missing = ProcessRunner::execute({"no-such-program-anywhere", {}, true, true, {}}, {}, ProcessRunner::clock::now() + 30s);
    EXPECT_FALSE(missing.started);
    EXPECT_NE(missing.output.find("No such file or directory"), std::string::npos) << missing.output;

    auto environment = ProcessRunner::execute({shell, {"-c", "echo $EXTRA"}, false, false, {"EXTRA=replaced"}}, {},
                                              ProcessRunner::clock::now() + 30s);
    EXPECT_EQ(environment.output, "replaced\n");
  }

}  // namespace
