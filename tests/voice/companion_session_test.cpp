// A companion session on a private sound server, played by the stand-in.
#include "companion_fixture.h"

#include "voice/command_runner.h"

#include "support/private_config_directory.h"

#include <gmock/gmock.h>

#include <fstream>
#include <sys/stat.h>

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using voice_test::companion_test;
using voice_test::process_gone;

namespace {

  const std::string loopback_arguments =
    "source=qlm-sonobus-out.monitor sink=qlm-veltrane-mic latency_msec=5 source_dont_move=true sink_dont_move=true";

  struct launch_case {
    const char *name;
    const char *mode;
    const char *public_server;
    std::vector<std::string> server_arguments;
    const char *settings_host;
  };

  // Cases show by name in test listings.
  void PrintTo(const launch_case &c, std::ostream *out) {
    *out << c.name;
  }

  const launch_case launch_cases[] {
    {"local_server", " LOCAL\t", "voice.example:7000",
     {"--start-server", "--server-port=12345", "--connectionserver=127.0.0.1:12345"}, "127.0.0.1"},
    {"public_server", "public", " voice.example:7000 ", {"--connectionserver=voice.example:7000"}, "voice.example"},
    {"public_ipv6_server", "public", "[2001:db8::5]:7100", {"--connectionserver=[2001:db8::5]:7100"}, "2001:db8::5"},
  };

  class companion_launch: public companion_test, public testing::WithParamInterface<launch_case> {};

}  // namespace

TEST_P(companion_launch, CommandLineEnvironmentAndSettingsFile) {
  config::voice.sonobus_connection_mode = GetParam().mode;
  config::voice.sonobus_public_server = GetParam().public_server;
  config::voice.sonobus_server_port = 12345;
  const auto settings_file = put_settings_file();
  log_capture log;

  ASSERT_TRUE(sonobus::start_session("CLIENT-A")) << log.text();
  ASSERT_TRUE(record.wait_for("start")) << log.text();
  const auto started = record.events("start");
  ASSERT_EQ(started.size(), 1u);
  const auto &event = started[0];
  const auto group = expected_group();
  ASSERT_EQ(group.name.size(), 16u);
  ASSERT_EQ(group.password.size(), 64u);

  auto expected = GetParam().server_arguments;
  for (const auto &argument : {"--group=" + group.name, "--group-password=" + group.password,
                               std::string {"--username=Test Host"}, std::string {"--output=PulseAudio Sound Server"}}) {
    expected.push_back(argument);
  }
  EXPECT_THAT(event["args"].get<std::vector<std::string>>(), ElementsAreArray(expected));
  EXPECT_EQ(event["mode"], "session");
  EXPECT_EQ(event["pgid"], event["pid"]) << "a process group of its own";
  const auto &env = event["env"];
  EXPECT_EQ(env.value("QLM_SONOBUS_MIC_ROLE_V1", ""), "receiver");
  EXPECT_EQ(env.value("SONOBUS_START_MINIMIZED", ""), "1");
  EXPECT_EQ(env.value("SONOBUS_START_TRAY", ""), "1");
  EXPECT_EQ(env.value("PULSE_SINK", ""), "qlm-sonobus-out");
  EXPECT_EQ(env.value("PIPEWIRE_NODE", ""), "qlm-sonobus-out");
  EXPECT_EQ(env.value("PULSE_SERVER", ""), std::getenv("PULSE_SERVER")) << "the rest of the host's environment";

  // The companion found its settings file edited for this group, and only its owner may read it.
  EXPECT_EQ(event["settings_path"], settings_file.string());
  ASSERT_TRUE(event["settings"].is_string());
  const auto settings = event["settings"].get<std::string>();
  EXPECT_THAT(settings, HasSubstr("groupPassword=\"" + group.password + "\""));
  EXPECT_THAT(settings, HasSubstr("serverHost=\"" + std::string {GetParam().settings_host} + "\""));
  EXPECT_EQ(test_files::mode_of(settings_file), 0600u);

  EXPECT_TRUE(log.contains("Info: Sonobus: started session UI for group '" + group.name + "'.")) << log.text();
  EXPECT_THAT(log.text(), Not(HasSubstr(group.password)));
  sonobus::stop_companion();
  EXPECT_THAT(log.text(), Not(HasSubstr(group.password)));
}

INSTANTIATE_TEST_SUITE_P(voice, companion_launch, testing::ValuesIn(launch_cases),
                         [](const auto &info) { return std::string {info.param.name}; });

TEST_F(companion_test, VoiceReachesTheMicrophoneOnlyUntilTheStop) {
  log_capture log;
  ASSERT_TRUE(sonobus::start_session("CLIENT-A")) << log.text();
  EXPECT_THAT(voice_test::modules_of(pulse, "module-null-sink"),
              ElementsAre("sink_name=speakers",
                          "sink_name=qlm-veltrane-mic rate=48000 channels=2 sink_properties=device.description=Quillmere_Mic",
                          "sink_name=qlm-sonobus-out rate=48000 channels=2 sink_properties=device.description=SonoBus_Out"));
  EXPECT_THAT(loopbacks(), ElementsAre(loopback_arguments));
  EXPECT_EQ(voice_test::default_source(pulse), "qlm-veltrane-mic.monitor");
  ASSERT_TRUE(record.wait_for("playing")) << "the stand-in could not play: " << nlohmann::json(record.events()).dump();

  EXPECT_GT(voice_test::recorded_rms("qlm-veltrane-mic.monitor"), 0.1) << "the remote voice is the microphone";
  EXPECT_LT(voice_test::recorded_rms("speakers.monitor"), 0.001) << "and never reaches the speakers";

  const pid_t pid = record.events("start").at(0)["pid"];
  sonobus::stop_companion();
  EXPECT_TRUE(record.wait_for("term"));
  EXPECT_TRUE(process_gone(pid));
  // An instance that ends on SIGTERM is reaped at once instead of looking alive for the whole wait.
  EXPECT_FALSE(log.contains("still running after timeout")) << log.text();
  EXPECT_THAT(loopbacks(), IsEmpty());
  EXPECT_EQ(voice_test::modules_of(pulse, "module-null-sink").size(), 3u) << "the sinks stay for the next session";
  EXPECT_EQ(voice_test::default_source(pulse), "speakers.monitor") << "the old default source is back";
  EXPECT_TRUE(log.contains("Info: Sonobus: restored default source to 'speakers.monitor'.")) << log.text();
}

TEST_F(companion_test, DefaultSourceChosenMeanwhileIsKept) {
  ASSERT_TRUE(sonobus::start_session("CLIENT-A"));
  ASSERT_EQ(voice_test::default_source(pulse), "qlm-veltrane-mic.monitor");
  pulse.pactl("load-module module-null-sink sink_name=headset");
  pulse.pactl("set-default-source headset.monitor");
  sonobus::stop_companion();
  EXPECT_EQ(voice_test::default_source(pulse), "headset.monitor");
}

TEST_F(companion_test, OtherClientsAreAcknowledgedWithoutASecondInstance) {
  log_capture log;
  ASSERT_TRUE(sonobus::start_session("CLIENT-A"));
  EXPECT_TRUE(sonobus::start_session("CLIENT-B"));
  EXPECT_EQ(log.count("Warning: Sonobus: already active; ignoring request for different client."), 1);
  EXPECT_TRUE(sonobus::start_session(""));
  EXPECT_TRUE(sonobus::start_session("CLIENT-A"));
  EXPECT_EQ(log.count("already active"), 1) << log.text();
  ASSERT_TRUE(record.wait_for("start"));
  EXPECT_EQ(record.events("start").size(), 1u);
  EXPECT_EQ(loopbacks().size(), 1u);
}

TEST_F(companion_test, InstanceThatEndedByItselfIsReplacedByTheNextStart) {
  ::setenv("VELTRANE_TEST_COMPANION_EXIT_MS", "200", 1);
  ASSERT_TRUE(sonobus::start_session("CLIENT-A"));
  ASSERT_TRUE(ended_by_itself());
  ::unsetenv("VELTRANE_TEST_COMPANION_EXIT_MS");

  ASSERT_TRUE(sonobus::start_session("CLIENT-B"));
  ASSERT_TRUE(record.wait_for("start", 2));
  const auto started = record.events("start");
  EXPECT_NE(started[0]["pid"], started[1]["pid"]);
  const auto group_b = expected_group("client-b");
  EXPECT_THAT(started[1]["args"].get<std::vector<std::string>>(), testing::Contains("--group=" + group_b.name));
  EXPECT_EQ(loopbacks().size(), 1u);
  EXPECT_EQ(voice_test::default_source(pulse), "qlm-veltrane-mic.monitor");
}

TEST_F(companion_test, StopForcesAnInstanceThatIgnoresTermAndItsGroup) {
  ::setenv("VELTRANE_TEST_COMPANION_IGNORE_TERM", "1", 1);
  ::setenv("VELTRANE_TEST_COMPANION_CHILD", "1", 1);
  log_capture log;
  ASSERT_TRUE(sonobus::start_session("CLIENT-A"));
  ASSERT_TRUE(record.wait_for("child"));
  const pid_t pid = record.events("start").at(0)["pid"];
  const pid_t child = record.events("child").at(0)["pid"];

  sonobus::stop_companion();
  EXPECT_TRUE(log.contains("Warning: Sonobus: session instance still running after timeout; forcing exit."))
    << log.text();
  EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(test_support::eventually([&] { return process_gone(child); })) << "the group is killed too";
  EXPECT_THAT(loopbacks(), IsEmpty());
}

TEST_F(companion_test, StopWithNothingRunningOnlyRemovesTheRoute) {
  log_capture log;
  sonobus::stop_companion();
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(voice_test::default_source(pulse), "speakers.monitor");
}

TEST_F(companion_test, MissingSettingsFileStillLaunchesWithTheFullCommandLine) {
  log_capture log;
  ASSERT_TRUE(sonobus::start_session("CLIENT-A"));
  EXPECT_TRUE(log.contains("Warning: Sonobus: unable to update settings; continuing with CLI connection args."));
  ASSERT_TRUE(record.wait_for("start"));
  EXPECT_EQ(record.events("start")[0]["args"].size(), 5u);
  EXPECT_FALSE(std::filesystem::exists(dir / "xdg" / "sonobus" / "SonoBus.settings"));
}

// A sound server that stops answering must not hold the stop: every pactl
// call ends at its bound, the instance is still ended, nothing is left.
TEST_F(companion_test, HungPactlCannotHoldTheStop) {
  ASSERT_TRUE(sonobus::start_session("CLIENT-A"));
  ASSERT_TRUE(record.wait_for("start"));
  const pid_t pid = record.events("start").at(0)["pid"];
  {
    voice_test::fake_pactl pactl;
    pactl.hang_on("list");
    const auto saved_limit = sonobus::command_time_limit();
    sonobus::set_command_time_limit(200ms);
    log_capture log;
    sonobus::stop_companion();
    sonobus::set_command_time_limit(saved_limit);

    EXPECT_TRUE(record.wait_for("term"));
    EXPECT_TRUE(process_gone(pid));
    EXPECT_TRUE(log.contains("Warning: Sonobus: pactl did not finish within 200 ms; stopped it.")) << log.text();
    EXPECT_TRUE(log.contains("Warning: Sonobus: Unable to inspect the microphone link during disconnect.")) << log.text();
    ASSERT_FALSE(pactl.hung_pids().empty());
    for (pid_t hung : pactl.hung_pids()) {
      EXPECT_TRUE(test_support::eventually([&] { return process_gone(hung); })) << hung;
    }
  }
  // The route was kept for a later try, which a working server then takes.
  EXPECT_EQ(loopbacks().size(), 1u);
  sonobus::stop_companion();
  EXPECT_THAT(loopbacks(), IsEmpty());
}

namespace {

  struct refusal_case {
    const char *name;
    std::function<void(companion_test &)> arrange;
    std::string client;
    const char *warning;  // nullptr: no log line at all
  };

  // Cases show by name in test listings.
  void PrintTo(const refusal_case &c, std::ostream *out) {
    *out << c.name;
  }

  class companion_refusals: public companion_test, public testing::WithParamInterface<refusal_case> {};

  void copy_without_marker(const std::filesystem::path &to) {
    auto bytes = test_files::read(voice_test::stand_in_path());
    const std::string marker = "QLM_SONOBUS_MIC_ROLE_V1";
    for (auto at = bytes.find(marker); at != std::string::npos; at = bytes.find(marker, at)) {
      bytes.replace(at, marker.size(), std::string(marker.size(), 'x'));
    }
    test_files::write(to, bytes);
    ::chmod(to.c_str(), 0755);
  }

  const refusal_case refusal_cases[] {
    {"companion_off", [](companion_test &) { config::voice.sonobus_enable = false; }, "CLIENT-A", nullptr},
    {"no_executable",
     [](companion_test &) {
       config::voice.sonobus_path.clear();
       ::setenv("PATH", "/nonexistent-voice-path", 1);
     },
     "CLIENT-A", "Warning: Sonobus: executable not found. Configure sonobus_path or add to PATH."},
    {"marker_missing",
     [](companion_test &t) {
       copy_without_marker(t.dir / "sonobus");
       config::voice.sonobus_path = (t.dir / "sonobus").string();
     },
     "CLIENT-A",
     "Warning: Sonobus: bundled helper lacks one-way microphone support; install the complete matching Quillmere Host "
     "package."},
    {"unpaired_client", [](companion_test &) {}, "NOBODY", "Warning: Sonobus: missing client cert for unique_id 'NOBODY'."},
    {"host_certificate_missing", [](companion_test &t) { config::pairing.cert = (t.dir / "absent.pem").string(); },
     "CLIENT-A", "Warning: Sonobus: failed to read host certificate at '"},
    {"host_certificate_unreadable", [](companion_test &t) { test_files::write(t.dir / "host.pem", "not a certificate"); },
     "CLIENT-A", "Warning: Sonobus: unable to derive certificate fingerprints."},
    {"virtual_audio_off", [](companion_test &) { config::voice.sonobus_virtual_audio = false; }, "CLIENT-A",
     "Warning: Sonobus: isolated microphone routing is unavailable; microphone disabled to prevent speaker feedback."},
    {"route_refused",
     [](companion_test &t) { t.pulse.pactl("load-module module-remap-sink sink_name=qlm-veltrane-mic master=speakers"); },
     "CLIENT-A", "Warning: Sonobus: A reserved microphone name belongs to an incompatible audio device."},
    {"launch_fails",
     [](companion_test &t) {
       test_files::write(t.dir / "sonobus", "QLM_SONOBUS_MIC_ROLE_V1");
       ::chmod((t.dir / "sonobus").c_str(), 0644);
       config::voice.sonobus_path = (t.dir / "sonobus").string();
     },
     "CLIENT-A", "Warning: Sonobus: failed to start process (Permission denied)."},
  };

}  // namespace

TEST_P(companion_refusals, NothingIsLaunched) {
  const std::string saved_path = std::getenv("PATH");
  GetParam().arrange(*this);
  log_capture log;
  EXPECT_FALSE(sonobus::start_session(GetParam().client));
  ::setenv("PATH", saved_path.c_str(), 1);
  if (GetParam().warning) {
    EXPECT_TRUE(log.contains(GetParam().warning)) << log.text();
  }
  else {
    EXPECT_EQ(log.text(), "");
  }
  EXPECT_THAT(record.events("start"), IsEmpty());
  EXPECT_THAT(loopbacks(), IsEmpty());
  EXPECT_EQ(voice_test::default_source(pulse), "speakers.monitor");
}

INSTANTIATE_TEST_SUITE_P(voice, companion_refusals, testing::ValuesIn(refusal_cases),
                         [](const auto &info) { return std::string {info.param.name}; });
