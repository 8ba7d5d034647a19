#pragma once
// A companion session's surroundings: a private sound server with a default
// sink and source of its own ("speakers"), the stand-in as sonobus_path, a
// host certificate, two paired clients and a configuration home for the
// companion's settings file.

#include "voice/companion.h"

#include "client_group.h"
#include "voice_test_support.h"

#include "foundation/config.h"
#include "foundation/test_files.h"
#include "pairing/pairing_test_support.h"
#include "support/log_capture.h"
#include "support/private_pulse.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace voice_test {

  class companion_test: public testing::Test {
  protected:
    void SetUp() override {
      ASSERT_TRUE(pulse.running()) << pulse.failure();
      pulse.pactl("load-module module-null-sink sink_name=speakers");
      pulse.pactl("set-default-sink speakers");
      pulse.pactl("set-default-source speakers.monitor");
      std::filesystem::create_directories(dir / "xdg" / "sonobus");
      ::setenv("XDG_CONFIG_HOME", (dir / "xdg").c_str(), 1);

      saved_voice = config::voice;
      saved_pairing = config::pairing;
      config::voice = {};
      config::voice.sonobus_enable = true;
      config::voice.sonobus_path = stand_in_path().string();
      config::voice.sonobus_public_server = "voice.example:7000";
      config::pairing.cert = (dir / "host.pem").string();
      config::pairing.veltrane_name = "Test Host";
      test_files::write(dir / "host.pem", pairing_test::identity("host").certificate_pem);
      pairhttp::add_paired_device("Phone", "CLIENT-A", pairing_test::identity("client-a").certificate_pem, pairhttp::new_device_uuid());
      pairhttp::add_paired_device("Tablet", "CLIENT-B", pairing_test::identity("client-b").certificate_pem, pairhttp::new_device_uuid());
    }

    void TearDown() override {
      sonobus::stop_companion();
      for (const char *name : {"XDG_CONFIG_HOME", "VELTRANE_TEST_COMPANION_IGNORE_TERM", "VELTRANE_TEST_COMPANION_EXIT_MS",
                               "VELTRANE_TEST_COMPANION_CHILD"}) {
        ::unsetenv(name);
      }
      config::voice = saved_voice;
      config::pairing = saved_pairing;
    }

    // The settings file the companion keeps, made from a fixture.
    std::filesystem::path put_settings_file(const std::string &fixture = "bare.settings") {
      const auto file = dir / "xdg" / "sonobus" / "SonoBus.settings";
      test_files::write(file, test_files::read(std::filesystem::path {VELTRANE_SOURCE_DIR} / "tests/voice/settings" / fixture));
      return file;
    }

    // What the client's side derives, not what the host computes.
    client_group expected_group(const std::string &client = "client-a") {
      return client_side_group(pairing_test::identity("host").certificate_pem, pairing_test::identity(client).certificate_pem);
    }

    // The stand-in that wrote its "exit" has really ended (its exit takes a while under the sanitizers).
    bool ended_by_itself(std::size_t start_index = 0) {
      if (!record.wait_for("exit", start_index + 1)) {
        return false;
      }
      const pid_t pid = record.events("start").at(start_index)["pid"];
      return test_support::eventually([&] { return process_gone(pid); });
    }

    std::vector<std::string> loopbacks() { return modules_of(pulse, "module-loopback"); }

  public:  // the refusal cases arrange the surroundings themselves
    test_support::private_pulse pulse;
    test_support::temp_directory dir {"voice-companion"};
    pairing_test::state_directory pairing_state;
    companion_record record {dir / "record.jsonl"};
    config::voice_settings saved_voice;
    config::pairing_settings saved_pairing;
  };

}  // namespace voice_test
