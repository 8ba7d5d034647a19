#include "foundation/config.h"
#include "foundation/creds_command.h"
#include "foundation/crypto_digest.h"
#include "foundation/web_credentials.h"
#include "support/log_capture.h"
#include "support/temp_directory.h"
#include "test_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace fs = std::filesystem;

namespace {

  class CredsCommand: public ::testing::Test {
  protected:
    void SetUp() override {
      saved_host = config::host;
      config::host.credentials_file = dir / "veltrane_state.json";
    }
    void TearDown() override { config::host = saved_host; }

    // Runs the command as `veltrane --creds <arguments...>` does.
    static int run(std::vector<std::string> arguments) {
      std::vector<char *> pointers;
      for (auto &argument : arguments) {
        pointers.push_back(argument.data());
      }
      pointers.push_back(nullptr);
      return run_creds_command("veltrane", static_cast<int>(arguments.size()), pointers.data());
    }

    test_support::temp_directory dir;
    config::host_settings saved_host;
  };

  struct child_result {
    int status = -1;
    std::string log;
  };

  // Runs the command in a child that cannot override file permissions (a
  // root test process drops to an unprivileged user first) and collects its log.
  child_result run_unprivileged(const std::vector<std::string> &arguments) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) {
      return {};
    }
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipe_ends[0]);
      if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
        ::_exit(99);
      }
      int status;
      std::string text;
      {
        log_capture log;
        std::vector<std::string> copy = arguments;
        std::vector<char *> pointers;
        for (auto &argument : copy) {
          pointers.push_back(argument.data());
        }
        status = run_creds_command("veltrane", static_cast<int>(copy.size()), pointers.data());
        text = log.text();
      }
      [[maybe_unused]] auto written = ::write(pipe_ends[1], text.data(), text.size());
      ::_exit(status);
    }
    ::close(pipe_ends[1]);
    child_result result;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(pipe_ends[0], buffer, sizeof(buffer))) > 0) {
      result.log.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe_ends[0]);
    int wait_status = 0;
    ::waitpid(child, &wait_status, 0);
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    return result;
  }

}  // namespace

TEST_F(CredsCommand, StoresSaltAndDigestKeepingTheStateMembers) {
  test_files::write(config::host.credentials_file,
                           R"({"root": {"uniqueid": "0A1B", "named_devices": ""}, "username": "old"})");
  ASSERT_EQ(run({"alice", "correct horse"}), 0);

  const auto text = test_files::read(config::host.credentials_file);
  EXPECT_EQ(text.find("correct horse"), std::string::npos);
  const auto stored = nlohmann::json::parse(text);
  EXPECT_EQ(stored["root"]["uniqueid"], "0A1B");
  EXPECT_EQ(stored["username"], "alice");
  const std::string salt = stored["salt"];
  ASSERT_EQ(salt.size(), 16u);
  EXPECT_EQ(salt.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!%&()=-"),
            std::string::npos);
  EXPECT_EQ(stored["password"], crypto::sha256_hex("correct horse" + salt));
}

TEST_F(CredsCommand, ANewCredentialsFileIsPrivate) {
  ASSERT_EQ(run({"alice", "correct horse"}), 0);
  EXPECT_EQ(test_files::mode_of(config::host.credentials_file), 0600u);
}

// Asking for the usage succeeds; a command short of its arguments does not.
TEST_F(CredsCommand, UsageRequestsStoreNothing) {
  const std::pair<std::vector<std::string>, int> cases[] = {
    {{"help", "pw"}, 0}, {{"alice", "help"}, 0}, {{"help"}, 0}, {{"alice"}, 1}, {{}, 1}};
  for (const auto &[arguments, status] : cases) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(run(arguments), status) << arguments.size();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("--creds username password"), std::string::npos);
    EXPECT_FALSE(fs::exists(config::host.credentials_file));
  }
}

TEST_F(CredsCommand, AnUnreadableFileIsKeptAndTheCommandFails) {
  test_files::write(config::host.credentials_file, "{broken");
  log_capture log;
  EXPECT_NE(run({"alice", "pw"}), 0);
  EXPECT_TRUE(log.contains("Error: Couldn't read " + config::host.credentials_file + ": line 1: "))
    << log.text();
  EXPECT_TRUE(log.contains("Error: The web UI credentials were not stored in ["));
  EXPECT_EQ(test_files::read(config::host.credentials_file), "{broken");
}

TEST_F(CredsCommand, AReadOnlyDirectoryFailsVisibly) {
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::replace);
  auto result = run_unprivileged({"alice", "pw"});
  EXPECT_NE(result.status, 0);
  EXPECT_NE(result.status, 99) << "could not drop privileges";
  EXPECT_NE(result.log.find("Error: error writing to the credentials file"), std::string::npos) << result.log;
  EXPECT_NE(result.log.find("Error: The web UI credentials were not stored in ["), std::string::npos);
  EXPECT_FALSE(fs::exists(config::host.credentials_file));
}
