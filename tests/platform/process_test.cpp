#include "platform/process.h"

#include "support/log_capture.h"
#include "script_env.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/wait.h>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace bp = boost::process;
namespace fs = std::filesystem;

namespace {

  using test_support::scoped_env;
  using test_support::temp_directory;
  using test_support::write_script;

  // Runs a command line to completion with its output in a file.
  struct run_result {
    std::error_code ec;
    int exit_code = -1;
    std::string output;
  };

  run_result run(const std::string &command_line, const fs::path &working_dir = {},
                 bp::environment env = boost::this_process::environment()) {
    temp_directory dir;
    auto out_path = dir.path() / "out.txt";
    std::FILE *out = std::fopen(out_path.c_str(), "w");
    run_result result;
    auto child = platf::spawn_command(command_line, working_dir, env, out, result.ec, nullptr);
    std::fclose(out);
    if (!result.ec) {
      child.wait();
      result.exit_code = child.exit_code();
    }
    result.output = test_support::read_file(out_path);
    return result;
  }

}  // namespace

TEST(SpawnCommand, OutputFileTakesBothStreamsAndInputIsAtEndOfFile) {
  auto result = run(R"(sh -c "echo out; echo err 1>&2; read line || echo eof")");
  ASSERT_FALSE(result.ec) << result.ec.message();
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output, "out\nerr\neof\n");
}

TEST(SpawnCommand, WithoutOutputFileBothStreamsAreDiscarded) {
  std::error_code ec;
  auto child = platf::spawn_command(R"(sh -c "echo hidden; echo hidden 1>&2; test -c /proc/self/fd/1")", {},
                                    boost::this_process::environment(), nullptr, ec, nullptr);
  ASSERT_FALSE(ec) << ec.message();
  child.wait();
  EXPECT_EQ(child.exit_code(), 0);  // standard output is the null character device
}

// The host ignores SIGPIPE, and some of its threads block it; what it starts
// gets the default, unblocked, which programs writing into a pipe rely on to
// stop once its reader has gone.
TEST(SpawnCommand, ChildGetsTheDefaultPipeSignalWhileTheHostIgnoresOrBlocksIt) {
  auto previous = std::signal(SIGPIPE, SIG_IGN);
  run_result result;
  std::thread caller {[&result] {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    // Not through a shell, which would clear the mask for what it starts.
    result = run(R"(sed -n "s/^SigBlk:[[:space:]]*//p; s/^SigIgn:[[:space:]]*//p" /proc/self/status)");
  }};
  caller.join();
  std::signal(SIGPIPE, previous);
  ASSERT_FALSE(result.ec) << result.ec.message();
  std::istringstream masks {result.output};
  std::string blocked, ignored;
  masks >> blocked >> ignored;
  EXPECT_EQ(std::stoull(blocked, nullptr, 16), 0u) << result.output;
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << result.output;
}

TEST(SpawnCommand, ChildGetsExactlyTheGivenEnvironment) {
  scoped_env marker("VELTRANE_HOST_ONLY", "leak");
  bp::environment env;
  env["GIVEN"] = "value";
  env["PATH"] = "/usr/bin:/bin";
  auto result = run(R"(sh -c "echo $GIVEN; echo x$VELTRANE_HOST_ONLY")", {}, env);
  ASSERT_FALSE(result.ec) << result.ec.message();
  EXPECT_EQ(result.output, "value\nx\n");
}

TEST(SpawnCommand, RunsInTheWorkingDirectoryOrStaysInTheHostsWhenUnusable) {
  temp_directory dir;
  auto here = run("pwd", dir.path());
  EXPECT_EQ(here.output, fs::canonical(dir.path()).string() + "\n");

  auto fallback = run("pwd", dir.path() / "absent");
  ASSERT_FALSE(fallback.ec) << fallback.ec.message();
  EXPECT_EQ(fallback.output, fs::current_path().string() + "\n");
}

TEST(SpawnCommand, ProgramNamesAreLookedUpOnPathOnly) {
  temp_directory on_path;
  temp_directory cwd;
  write_script(on_path, "veltrane-probe", "echo from-path");
  write_script(cwd, "veltrane-probe", "echo from-cwd");
  write_script(cwd, "veltrane-cwd-only", "echo from-cwd");

  scoped_env path("PATH", "::.:relative:" + on_path.path().string() + ":/usr/bin:/bin");
  auto previous = fs::current_path();
  fs::current_path(cwd.path());

  auto found = run("veltrane-probe");
  auto not_found = run("veltrane-cwd-only");
  auto explicit_relative = run("./veltrane-cwd-only");
  fs::current_path(previous);

  ASSERT_FALSE(found.ec) << found.ec.message();
  EXPECT_EQ(found.output, "from-path\n");
  EXPECT_EQ(not_found.ec, std::errc::no_such_file_or_directory);
  ASSERT_FALSE(explicit_relative.ec) << explicit_relative.ec.message();
  EXPECT_EQ(explicit_relative.output, "from-cwd\n");
}

TEST(SpawnCommand, LaunchFailuresSetTheErrorCodeAndGiveNoProcess) {
  temp_directory dir;
  auto not_executable = dir.path() / "plain-file";
  std::ofstream(not_executable) << "data";

  struct case_t {
    std::string command_line;
    std::errc expected;
  };
  const case_t cases[] {
    {"/nonexistent/program arg", std::errc::no_such_file_or_directory},
    {"veltrane-no-such-program-anywhere", std::errc::no_such_file_or_directory},
    {not_executable.string(), std::errc::permission_denied},
    {"   ", std::errc::invalid_argument},
  };
  for (const auto &c : cases) {
    std::error_code ec;
    auto child = platf::spawn_command(c.command_line, {}, boost::this_process::environment(), nullptr, ec, nullptr);
    EXPECT_EQ(ec, c.expected) << c.command_line << ": " << ec.message();
    EXPECT_FALSE(child.valid()) << c.command_line;
  }
}

TEST(SpawnCommand, HostDescriptorsAreNotInherited) {
  // Opened without close-on-exec on purpose: the child must still not see it.
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 3);
  auto result = run("sh -c \"test -e /proc/self/fd/" + std::to_string(fd) + " && echo open || echo closed\"");
  ::close(fd);
  ASSERT_FALSE(result.ec) << result.ec.message();
  EXPECT_EQ(result.output, "closed\n");
}

TEST(ProcessGroup, FirstChildLeadsLaterOnesJoinAndOneSignalEndsAll) {
  bp::group group;
  EXPECT_EQ(group.native_handle(), -1);

  std::error_code ec;
  auto env = boost::this_process::environment();
  auto leader = platf::spawn_command("sleep 30", {}, env, nullptr, ec, &group);
  ASSERT_FALSE(ec) << ec.message();
  auto member = platf::spawn_command("sleep 30", {}, env, nullptr, ec, &group);
  ASSERT_FALSE(ec) << ec.message();

  pid_t id = group.native_handle();
  EXPECT_EQ(id, leader.id());
  EXPECT_EQ(::getpgid(leader.id()), id);
  EXPECT_EQ(::getpgid(member.id()), id);
  EXPECT_TRUE(platf::process_group_alive(id));

  log_capture log;
  EXPECT_TRUE(platf::terminate_process_group(id));
  EXPECT_EQ(log.text(), "Debug: Successfully sent SIGTERM to process group: " + std::to_string(id) + "\n");

  // Both members end from the one signal; polling collects them.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (platf::process_group_alive(id) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(platf::process_group_alive(id));
  EXPECT_FALSE(leader.running());
  EXPECT_FALSE(member.running());

  // The group is gone: signalling it again still counts as success.
  log_capture again;
  EXPECT_TRUE(platf::terminate_process_group(id));
  EXPECT_EQ(again.count("Successfully sent SIGTERM"), 1);
  group.detach();
}

TEST(ProcessGroup, IdsThatAreNotChildGroupsAreRefused) {
  // Run in a child with its own session so that a broken guard could only
  // signal that child's group, never the test runner's.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setsid();
    bool refused = !platf::terminate_process_group(0) && !platf::process_group_alive(0) &&
                   !platf::process_group_alive(-1) && !platf::process_group_alive(1);
    ::_exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the guard let a signal reach its own group";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
