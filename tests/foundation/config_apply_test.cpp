/*
 * Feeds name and value pairs to the settings code and checks the objects in namespace config that
 * come out of it. Most tests go through the fixture's apply; a few build the table with
 * config::split_settings_text first, so that comments and the blanks they leave are covered too.
 * The results land in shared objects such as config::host and config::video, so a SetUp call
 * between two tables brings the defaults back. An expected value is therefore either the setting
 * as given or converted, or the default that a refused setting leaves standing.
 */
#include "config_settings_fixture.h"
#include "support/log_capture.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace {

  using namespace std::chrono_literals;

  TEST_F(SettingsTest, IntegerSettingsAcceptOnlyTheirRange) {
    struct range_case {
      const char *name;
      const char *value;
      // A function and not a pointer, because the fields differ in type: plain integers, durations
      // read through count() and a preset that must be dereferenced. It is called after apply, so
      // it reads the new value.
      std::function<int()> field;
      int expected;
    };
    // Refused values leave the default, as the ports show: 1019 is accepted, 65515 is too high,
    // and 47989 stays. A trailing blank is harmless, a trailing letter is not, except for
    // min_log_level, where "4abc" still gives 4. Some results are converted: nvenc_preset 7
    // arrives as 18, while 9 is refused and leaves 12. A negative back_button_timeout is kept, but
    // a negative ping_timeout is not. The last row sets the end of the proxy ports equal to the
    // default start, 48100, and gets the default end, 48199.
    const range_case cases[] {
      {"port", "65515", [] { return config::host.port; }, 47989},
      {"port", "1019", [] { return config::host.port; }, 1019},
      {"port", "48000 ", [] { return config::host.port; }, 48000},
      {"port", "48000x", [] { return config::host.port; }, 47989},
      {"port", "113525", [] { return config::host.port; }, 47989},
      {"token_lifetime_days", "4000", [] { return config::auth.token_lifetime_days; }, 0},
      {"fec_percentage", "0", [] { return config::stream.fec_percentage; }, 20},
      {"wan_encryption_mode", "3", [] { return config::stream.wan_encryption_mode; }, 1},
      {"nvenc_preset", "9", [] { return config::video.encoder_nvenc_preset; }, 12},
      {"nvenc_preset", "7", [] { return config::video.encoder_nvenc_preset; }, 18},
      {"nvenc_twopass", "full_res", [] { return config::video.encoder_nvenc_multipass; }, 2},
      {"dd_wa_hdr_toggle_delay", "5000", [] { return int(config::video.dd_wa_hdr_toggle_delay.count()); }, 0},
      {"dd_wa_hdr_toggle_delay", "300", [] { return int(config::video.dd_wa_hdr_toggle_delay.count()); }, 300},
      {"ping_timeout", "-1", [] { return int(config::stream.ping_timeout.count()); }, 10000},
      {"back_button_timeout", "-5", [] { return int(config::input.back_button_timeout.count()); }, -5},
      {"dd_resolution_option", "manual ", [] { return config::video.dd_resolution_option; }, 2},
      {"dd_resolution_option", "Manual", [] { return config::video.dd_resolution_option; }, 0},
      {"dd_configuration_option", "ensure_primary", [] { return config::video.dd_configuration_option; }, 3},
      {"min_log_level", "4abc", [] { return config::host.min_log_level; }, 4},
      {"min_log_level", "trace", [] { return config::host.min_log_level; }, 2},
      {"min_log_level", "none", [] { return config::host.min_log_level; }, 6},
      {"sw_preset", "medium", [] { return *config::video.svtav1_preset; }, 5},
      {"sw_preset", "placebo", [] { return *config::video.svtav1_preset; }, 11},
      {"vm_proxy_port_end", "48100", [] { return config::vm.vm_proxy_port_end; }, 48199},
    };
    for (auto &c : cases) {
      // Without the reset an accepted value would become what the next refused one falls back to:
      // after "48000 " the row "48000x" would find 48000 and not 47989.
      SetUp();
      apply({{c.name, c.value}});
      EXPECT_EQ(c.field(), c.expected) << c.name << " = " << c.value;
    }
  }

  TEST_F(SettingsTest, WordSettingsAcceptOnlyTheirWords) {
    struct word_case {
      const char *name;
      const char *value;
      const std::string *field;
      const char *expected;
    };
    // Words are compared with their case, so "PIN" is refused and "both" stays, while "pin" is
    // taken. A word outside the list, such as "ipv6" or "ds4", also leaves the default.
    const word_case cases[] {
      {"auth_method", "PIN", &config::auth.auth_method, "both"},
      {"auth_method", "pin", &config::auth.auth_method, "pin"},
      {"address_family", "both # dual stack", &config::host.address_family, "both"},
      {"address_family", "ipv6", &config::host.address_family, "ipv4"},
      {"gamepad", "ds4", &config::input.gamepad, "auto"},
      {"gamepad", "ds5", &config::input.gamepad, "ds5"},
      {"locale", "pt_BR", &config::host.locale, "pt_BR"},
      {"origin_web_ui_allowed", "lan", &config::pairing.origin_web_ui_allowed, "lan"},
      {"sw_preset", "medium", &config::video.sw_preset, "medium"},
    };
    for (auto &c : cases) {
      SetUp();
      // Going through the text form lets the row "both # dual stack" lose its comment as it would
      // in a configuration file; the blank before the # must not spoil the match.
      apply(config::split_settings_text(std::string {c.name} + " = " + c.value + "\n"));
      EXPECT_EQ(*c.field, c.expected) << c.name << " = " << c.value;
    }
  }

  TEST_F(SettingsTest, FlagsToggleTheSameBits) {
    config::host.flags = config::flag::upnp;  // as the command-line flag -p leaves it
    // Switching upnp on flips its bit and does not set it: the bit is already 1 here, so it ends
    // as 0. Code that sets the flag from both places has to reckon with the two cancelling out.
    apply({{"upnp", "on"}});
    EXPECT_EQ(config::host.flags & config::flag::upnp, 0u);

    SetUp();
    // 12 is 8 + 4, so two bits change in flags that start at zero. The trailing blank does not
    // matter.
    apply({{"flags", "12 "}});
    EXPECT_EQ(config::host.flags, config::flag::fresh_state | config::flag::force_video_header_replace);

    SetUp();
    // "true" survives the comment behind it, but "True" with a capital is not among the true words
    // and gives false.
    apply(config::split_settings_text("system_tray = true # on\nkeyboard = True\n"));
    EXPECT_TRUE(config::host.system_tray);
    EXPECT_FALSE(config::input.keyboard);
  }

  TEST_F(SettingsTest, TwopassWordOutsideTheTableWarnsAndUsesQuarterResolution) {
    log_capture log;
    // Unlike the refused words above, this one is reported with a message of its own. The mode and
    // the encoder's number must agree: quarter_res goes with 1, as full_res goes with 2 in the
    // integer table.
    apply({{"nvenc_twopass", "fast"}});
    EXPECT_EQ(config::video.nvenc_twopass, config::nvenc_twopass_mode::quarter_res);
    EXPECT_EQ(config::video.encoder_nvenc_multipass, 1);
    EXPECT_TRUE(log.contains("Warning: config: unknown nvenc_twopass value: fast"));
  }

  TEST_F(SettingsTest, RealSettings) {
    // Both values are refused: 1000.5 lies above the limit of 1000, and a frequency of 0 has no
    // period. The period is one divided by the frequency, so the default of 24.9 a second gives 1
    // / 24.9.
    apply({{"minimum_fps_target", "1000.5"}, {"key_repeat_frequency", "0"}});
    EXPECT_EQ(config::video.minimum_fps_target, 0);
    EXPECT_DOUBLE_EQ(config::input.key_repeat_period.count(), 1 / 24.9);

    // An accepted frequency of 50 a second becomes a period of 1 / 50 = 0.02.
    apply({{"minimum_fps_target", "59.94"}, {"key_repeat_frequency", "50"}});
    EXPECT_DOUBLE_EQ(config::video.minimum_fps_target, 59.94);
    EXPECT_DOUBLE_EQ(config::input.key_repeat_period.count(), 0.02);
  }

  TEST_F(SettingsTest, KeyBindings) {
    // The list is read as pairs, 0x10 to 0x20 and 0x41 to 0x42. The defaults already bind 0x10,
    // 0x11 and 0x12, and an existing key wins, so 0x10 keeps 0xA0 and only 0x41 is added.
    apply({{"keybindings", "[0x10, 0x20, 0x41, 0x42]"}});
    EXPECT_EQ(config::input.keybindings,
              (std::map<int, int> {{0x10, 0xA0}, {0x11, 0xA2}, {0x12, 0xA4}, {0x41, 0x42}}));

    SetUp();
    apply({{"key_rightalt_to_key_win", "enabled"}});
    EXPECT_EQ(config::input.keybindings.at(0xA5), 0x5B);

    // The bindings are read first, so their mapping of right Alt stays.
    SetUp();
    apply({{"keybindings", "[0xA5, 0x5C]"}, {"key_rightalt_to_key_win", "enabled"}});
    EXPECT_EQ(config::input.keybindings.at(0xA5), 0x5C);
  }

  TEST_F(SettingsTest, FilesFollowTheStateFileAndTheConfigurationDirectory) {
    auto dir = test_support::private_config_directory();
    // A relative path is placed in the configuration directory. The credentials file was not
    // given, so it takes the resolved state file, which means that file_state must be settled
    // first.
    apply({{"file_state", "state/paired.json"}});
    EXPECT_EQ(config::pairing.file_state, (dir / "state/paired.json").string());
    EXPECT_EQ(config::host.credentials_file, config::pairing.file_state);
    EXPECT_EQ(config::pairing.cert, (dir / "credentials/cacert.pem").string());
    // The directory exists although no certificate was set: resolving the default path creates its
    // parent as well.
    EXPECT_TRUE(fs::is_directory(dir / "credentials"));
    EXPECT_EQ(config::auth.auth_db_path, (test_support::private_home() / ".config/veltrane/veltrane_users.db").string());

    SetUp();
    // A credentials file given explicitly no longer follows the state file, and an absolute path
    // is left as it is.
    apply({{"credentials_file", "/tmp/elsewhere.json"}});
    EXPECT_EQ(config::host.credentials_file, "/tmp/elsewhere.json");
  }

  TEST_F(SettingsTest, AccountPairingPinTakesOnlyFourDigits) {
    EXPECT_EQ(config::pairing.account_pairing_pin, "0000");
    apply({{"account_pairing_pin", "4711"}});
    EXPECT_EQ(config::pairing.account_pairing_pin, "4711");
    // Length and content both count: "471" and "47110" have the wrong length, while "47a1" and "4
    // 71" have four characters that are not all digits. The reset in the loop keeps the accepted
    // 4711 from being what a refused PIN leaves.
    for (const char *refused : {"471", "47110", "47a1", "", "4 71"}) {
      SetUp();
      apply({{"account_pairing_pin", refused}});
      EXPECT_EQ(config::pairing.account_pairing_pin, "0000") << refused;
    }
  }

  TEST_F(SettingsTest, BrowserTlsModeAndAgreement) {
    // Naming a key file without a mode selects "manual"; the agreement stays false until it is
    // given.
    apply({{"browser_tls_key", "/k.pem"}});
    EXPECT_EQ(config::browser.browser_tls_mode, "manual");
    EXPECT_FALSE(config::browser.browser_https_agree_tos);

    SetUp();
    // An explicit mode wins over the one derived from the key file. The agreement accepts "YES" in
    // capitals, which ordinary flags would not do with "True".
    apply({{"browser_tls_key", "/k.pem"}, {"browser_tls_mode", "automatic"}, {"browser_https_agree_tos", "YES"}});
    EXPECT_EQ(config::browser.browser_tls_mode, "automatic");
    EXPECT_TRUE(config::browser.browser_https_agree_tos);

    SetUp();
    apply({{"browser_https_agree_tos", "agreed"}});
    EXPECT_FALSE(config::browser.browser_https_agree_tos);
  }

  TEST_F(SettingsTest, VmSettings) {
    log_capture log;
    // The two ports are judged together. 48150 lies above 48120, so both return to their defaults,
    // and neither half of the pair is kept.
    apply({{"vm_proxy_port_start", "48150"}, {"vm_proxy_port_end", "48120"}});
    EXPECT_EQ(config::vm.vm_proxy_port_start, 48100);
    EXPECT_EQ(config::vm.vm_proxy_port_end, 48199);
    EXPECT_TRUE(log.contains("Warning: vm_proxy_port_start must be less than vm_proxy_port_end, using defaults"));

    SetUp();
    // The tilde is left unexpanded here; the next block gives the same path with vm_enabled set to
    // true and gets it resolved.
    apply({{"vm_image_dir", "~/vms"}});
    EXPECT_EQ(config::vm.vm_image_dir, "~/vms");

    SetUp();
    // With virtual machines enabled, "~" becomes the home directory, a relative path lies in the
    // configuration directory, and the image directory is created.
    config::setting_table table {{"vm_enabled", "true"}, {"vm_image_dir", "~/vms"}, {"vm_iso_dir", "isos"}};
    config::apply_settings(table);
    EXPECT_EQ(config::vm.vm_image_dir, (test_support::private_home() / "vms").string());
    EXPECT_TRUE(fs::is_directory(config::vm.vm_image_dir));
    EXPECT_EQ(config::vm.vm_iso_dir, (test_support::private_config_directory() / "isos").string());

    SetUp();
    // An empty state directory counts as not given, so /var/lib/veltrane stands.
    apply({{"vm_libvirt_uri", "test:///default"}, {"vm_state_dir", ""}, {"vm_sudo_path", "/opt/bin/sudo"}});
    EXPECT_EQ(config::vm.vm_libvirt_uri, "test:///default");
    EXPECT_EQ(config::vm.vm_state_dir, "/var/lib/veltrane");
    EXPECT_EQ(config::vm.vm_sudo_path, "/opt/bin/sudo");
  }

  TEST_F(SettingsTest, TransferDirectory) {
    // An empty table still resolves the default transfer directory and creates it.
    apply({});
    EXPECT_EQ(config::transfer.file_transfer_dir, (test_support::private_home() / "Downloads").string());
    EXPECT_TRUE(fs::is_directory(config::transfer.file_transfer_dir));

    SetUp();
    apply({{"file_transfer_dir", "incoming"}});
    EXPECT_EQ(config::transfer.file_transfer_dir, (test_support::private_config_directory() / "incoming").string());
  }

  TEST_F(SettingsTest, VoiceDevicesAreCleaned) {
    // The placeholder device is cleared to an empty string, and blanks around a real name are
    // dropped.
    apply({{"sonobus_output_device", "auto_null"}, {"sonobus_default_source", " mic "}});
    EXPECT_EQ(config::voice.sonobus_output_device, "");
    EXPECT_EQ(config::voice.sonobus_default_source, "mic");
  }

  TEST_F(SettingsTest, RawEntriesAreKeptAndUnknownNamesReported) {
    ::testing::internal::CaptureStdout();
    // Four kinds of entry: a known one, an unknown one, one that is accepted without a report
    // whatever its value, and a known one with a bad value. Only the unknown name is called
    // unrecognized, since that report is about names and not values.
    apply({{"port", "48000"}, {"no_such_setting", "1"}, {"amd_usage", "whatever"}, {"flags", "x"}});
    auto out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Warning: Unrecognized configurable option [no_such_setting]\n"), std::string::npos);
    EXPECT_EQ(out.find("[amd_usage]"), std::string::npos);
    EXPECT_EQ(out.find("[flags]"), std::string::npos);
    // The raw map keeps the text as given, even for the name nobody reads.
    EXPECT_EQ(config::raw_config_map.at("port"), "48000");
    EXPECT_EQ(config::raw_config_map.at("no_such_setting"), "1");

    // At level error and above nothing is reported.
    SetUp();
    ::testing::internal::CaptureStdout();
    // "4abc" is read as level 4, which is high enough to silence the report that the first half of
    // the test expects.
    apply({{"no_such_setting", "1"}, {"min_log_level", "4abc"}});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  }

  TEST_F(SettingsTest, DisplayRemappingAndPrepCommands) {
    apply({{"global_prep_cmd", R"([{"do":"echo on","undo":"echo off"}])"},
           {"dd_mode_remapping", R"({"mixed":[],"resolution_only":[{"final_resolution":"1280x720"}],"refresh_rate_only":[]})"}});
    // A wrong size has to end the test here, since the next line indexes the vector.
    ASSERT_EQ(config::host.global_prep_cmd.size(), 1u);
    EXPECT_EQ(config::host.global_prep_cmd[0].undo_cmd, "echo off");
    ASSERT_EQ(config::video.dd_mode_remapping.resolution_only.size(), 1u);
    EXPECT_EQ(config::video.dd_mode_remapping.resolution_only[0].final_resolution, "1280x720");
  }

}  // namespace
