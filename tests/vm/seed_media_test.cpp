// Guest seed media built by the real genisoimage and xorriso, read back
// with isoinfo.

#include "foundation/process_runner.h"
#include "support/log_capture.h"
#include "support/stand_in_program.h"
#include "support/temp_directory.h"
#include "vm/vm_images.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

using namespace std::chrono_literals;

namespace {

  namespace fs = std::filesystem;

  const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

  std::string isoinfo(const std::vector<std::string> &arguments) {
    auto run = ProcessRunner::execute({"isoinfo", arguments, true, false, {}}, {}, ProcessRunner::clock::now() + 60s);
    EXPECT_TRUE(run.succeeded) << run.output;
    return run.output;
  }

  std::string expected_user_data(const std::string &port) {
    return "#cloud-config\n"
           "write_files:\n"
           "  - path: /etc/veltrane/trust_token\n"
           "    content: |\n"
           "      " + token + "\n"
           "    permissions: '0600'\n"
           "  - path: /etc/veltrane/host.json\n"
           "    content: |\n"
           "      {\"host_ip\": \"192.168.122.1\", \"host_port\": " + port + "}\n"
           "    permissions: '0644'\n"
           "runcmd:\n"
           "  - |\n"
           "    if command -v veltrane >/dev/null 2>&1; then\n"
           "      veltrane --register-with-host '/etc/veltrane/trust_token' '192.168.122.1' '" + port + "'\n"
           "    fi\n";
  }

  mode_t mode_of(const fs::path &path) {
    struct stat facts {};
    ::stat(path.c_str(), &facts);
    return facts.st_mode & 0777;
  }

  class SeedMedia: public ::testing::Test {
  protected:
    void stand_in(const std::string &program, const std::string &body) {
      test_support::stand_in_program(temp_ / "bin", program, body);
    }

    void expect_seed(const fs::path &seed, const std::string &port) {
      EXPECT_NE(isoinfo({"-d", "-i", seed.string()}).find("Volume id: cidata\n"), std::string::npos);
      EXPECT_EQ(isoinfo({"-i", seed.string(), "-R", "-x", "/meta-data"}), "instance-id: veltrane-vm\nlocal-hostname: veltrane-vm\n");
      EXPECT_EQ(isoinfo({"-i", seed.string(), "-J", "-x", "/user-data"}), expected_user_data(port));
      EXPECT_EQ(mode_of(seed), 0600u);
      EXPECT_FALSE(fs::exists(seed.string() + ".meta"));
      EXPECT_FALSE(fs::exists(seed.string() + ".user"));
    }

    test_support::temp_directory temp_ {"veltrane-seed"};
  };

  TEST_F(SeedMedia, BuiltByGenisoimage) {
    auto seed = temp_ / "seed.iso";
    // Records the modes of the files it is handed, then builds for real.
    stand_in("genisoimage", "stat -c %a \"" + seed.string() + ".meta\" \"" + seed.string() + ".user\" \"" + seed.string() +
                              "\" > " + (temp_ / "modes").string() + "\nexec /usr/bin/genisoimage \"$@\"\n");
    log_capture log;
    ASSERT_TRUE(vm::build_cloud_init_seed(seed.string(), token, "192.168.122.1", -47989));
    expect_seed(seed, "-47989");
    std::ifstream modes {temp_ / "modes"};
    std::stringstream text;
    text << modes.rdbuf();
    EXPECT_EQ(text.str(), "600\n600\n600\n");
    EXPECT_TRUE(log.contains("Info: Bootstrap ISO created: " + seed.string() + "\n"));
  }

  TEST_F(SeedMedia, XorrisoWhenGenisoimageIsNotFound) {
    stand_in("genisoimage", "echo 'genisoimage: not found'\nexit 127\n");
    auto seed = temp_ / "fallback.iso";
    ASSERT_TRUE(vm::build_cloud_init_seed(seed.string(), token, "192.168.122.1", 47989));
    expect_seed(seed, "47989");
  }

  TEST_F(SeedMedia, FailuresLeaveNothingBehind) {
    stand_in("genisoimage", "echo 'genisoimage: Permission denied'\nexit 1\n");
    auto seed = temp_ / "failed.iso";
    log_capture log;
    EXPECT_FALSE(vm::build_cloud_init_seed(seed.string(), token, "192.168.122.1", 47989));
    EXPECT_TRUE(log.contains("Error: Failed to create bootstrap ISO: genisoimage: Permission denied\n"));
    EXPECT_FALSE(fs::exists(seed));
    EXPECT_FALSE(fs::exists(seed.string() + ".meta"));
    EXPECT_FALSE(fs::exists(seed.string() + ".user"));

    // A line break would add lines to the guest's first-boot commands.
    for (const auto &[bad_token, address] : {std::pair {token + "\nruncmd:", std::string {"1.2.3.4"}},
                                             std::pair {token, std::string {"1.2.3.4\n  - reboot"}}}) {
      EXPECT_FALSE(vm::build_cloud_init_seed(seed.string(), bad_token, address, 1));
      EXPECT_FALSE(fs::exists(seed));
    }
  }

  TEST(SeedUserData, ValuesAreQuotedForTheShellAndJson) {
    auto data = vm::seed_user_data("t", "it's \"here\"", 5);
    EXPECT_NE(data.find("      {\"host_ip\": \"it's \\\"here\\\"\", \"host_port\": 5}\n"), std::string::npos) << data;
    EXPECT_NE(data.find("'/etc/veltrane/trust_token' 'it'\\''s \"here\"' '5'\n"), std::string::npos) << data;
  }

}  // namespace
