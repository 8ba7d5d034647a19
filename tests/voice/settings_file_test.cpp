// The companion's settings file, edited from fixture files.
#include "voice/settings_file.h"

#include "foundation/config.h"
#include "foundation/test_files.h"
#include "foundation/utf8_text.h"
#include "support/log_capture.h"
#include "support/temp_directory.h"

#include <boost/property_tree/xml_parser.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <regex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using sonobus::xml_node;
using testing::ElementsAre;

namespace {

  const std::filesystem::path fixtures = std::filesystem::path {VELTRANE_SOURCE_DIR} / "tests/voice/settings";

  sonobus::ConnectionSettings connection() {
    sonobus::ConnectionSettings settings;
    settings.user_name = "Host A";
    settings.group_name = "qlm-0123456789ab";
    settings.group_password = std::string(64, 'c');
    settings.server_host = "voice.example";
    settings.server_port = 7000;
    return settings;
  }

  std::string attr(const xml_node &node, const std::string &name) {
    return node.get<std::string>("<xmlattr>." + name, "(none)");
  }

  // Element children (comments and texts left out) as "Name" or "Name:id".
  std::vector<std::string> element_names(const xml_node &node) {
    std::vector<std::string> names;
    for (const auto &[name, child] : node) {
      if (name.front() != '<') {
        const auto id = child.get_optional<std::string>("<xmlattr>.id");
        names.push_back(id ? name + ":" + *id : name);
      }
    }
    return names;
  }

  const xml_node &value_named(const xml_node &root, const std::string &name) {
    for (const auto &[key, child] : root.get_child("PROPERTIES")) {
      if (key == "VALUE" && attr(child, "name") == name) {
        return child;
      }
    }
    throw std::runtime_error("no VALUE " + name);
  }

  const xml_node &aoo(const xml_node &root) {
    return value_named(root, "filterStateXML").get_child("SonoBusAoO");
  }

  std::string param(const xml_node &root, const std::string &id) {
    for (const auto &[key, child] : aoo(root)) {
      if (key == "PARAM" && attr(child, "id") == id) {
        return attr(child, "value");
      }
    }
    return "(none)";
  }

  std::vector<std::string> recent_users(const xml_node &root) {
    std::vector<std::string> users;
    for (const auto &[key, child] : aoo(root).get_child("RecentConnections")) {
      if (key != "<xmlattr>") {
        users.push_back(key == "ServerConnectionInfo" ? attr(child, "userName") : key);
      }
    }
    return users;
  }

  struct edit_case {
    const char *name;
    const char *fixture;
    bool written;
    std::function<void(const xml_node &)> check;  // the file afterwards, when written
  };

  // Cases show by name in test listings.
  void PrintTo(const edit_case &c, std::ostream *out) {
    *out << c.name;
  }

  const std::vector<edit_case> &edit_cases() {
    static const std::vector<edit_case> cases {
      {"no_filter_state", "no_filter_state.settings", false, nullptr},
      {"no_companion_state", "no_aoo.settings", false, nullptr},
      {"malformed", "malformed.settings", false, nullptr},
      {"bare_state_gets_params_then_connections", "bare.settings", true, [](const xml_node &root) {
         EXPECT_THAT(element_names(aoo(root)),
                     ElementsAre("PARAM:reconnectlast", "PARAM:mastinmute", "PARAM:mastrecvmute", "PARAM:mastsendmute",
                                 "RecentConnections"));
         EXPECT_EQ(param(root, "reconnectlast"), "1.0");
         EXPECT_EQ(param(root, "mastsendmute"), "0.0");
         EXPECT_EQ(attr(aoo(root), "layout"), "1");
         const auto &entry = aoo(root).get_child("RecentConnections.ServerConnectionInfo");
         std::vector<std::string> attributes;
         for (const auto &[name, value] : entry.get_child("<xmlattr>")) {
           attributes.push_back(name + "=" + (name == "timestamp" ? "T" : value.data()));
         }
         EXPECT_THAT(attributes, ElementsAre("userName=Host A", "userPassword=", "groupName=qlm-0123456789ab",
                                             "groupPassword=" + std::string(64, 'c'), "serverHost=voice.example",
                                             "serverPort=7000", "timestamp=T", "groupIsPublic=0"));
         const auto stamp = std::stoll(attr(entry, "timestamp"));
         EXPECT_GT(stamp, 1'600'000'000'000LL) << "milliseconds since 1970";
         const auto &device = value_named(root, "audioSetup").get_child("DEVICESETUP");
         EXPECT_EQ(attr(device, "deviceType"), "ALSA");
         EXPECT_EQ(attr(device, "audioOutputDeviceName"), "PulseAudio Sound Server");
       }},
      {"full_state_keeps_the_rest", "full.settings", true, [](const xml_node &root) {
         EXPECT_THAT(element_names(aoo(root)),
                     ElementsAre("PARAM:inputgain", "PARAM:mastinmute", "PARAM:reconnectlast", "RecentConnections",
                                 "ExtraState", "ExtraState", "Notes", "PARAM:mastrecvmute", "PARAM:mastsendmute"));
         EXPECT_EQ(param(root, "inputgain"), "0.5");
         EXPECT_EQ(param(root, "mastinmute"), "0.0");
         EXPECT_EQ(param(root, "reconnectlast"), "1.0");
         // Same group and server: the entry with the same, an unreadable or no port goes.
         EXPECT_THAT(recent_users(root), ElementsAre("Host A", "other-port", "other-group", "other-host", "Bookmark"));
         EXPECT_EQ(attr(aoo(root).get_child("RecentConnections"), "kept"), "yes");
         for (const auto &[key, child] : aoo(root)) {
           if (key == "ExtraState") {
             EXPECT_EQ(attr(child, "lastUsername"), "Host A");
           }
         }
         EXPECT_EQ(attr(aoo(root).get_child("ExtraState"), "other"), "kept");
         const auto &device = value_named(root, "audioSetup").get_child("DEVICESETUP");
         EXPECT_EQ(attr(device, "deviceType"), "JACK");
         EXPECT_EQ(attr(device, "audioOutputDeviceName"), "PulseAudio Sound Server");
         EXPECT_EQ(attr(device, "audioDeviceRate"), "48000.0");
         EXPECT_EQ(attr(value_named(root, "lastWindowState"), "val"), "12 34 800 600");
         EXPECT_EQ(aoo(root).get<std::string>("Notes.<xmltext>"), "  two  spaces,\n    a line break & an entity  ");
         EXPECT_EQ(root.get<std::string>("PROPERTIES.<xmlcomment>"), " written by the companion ");
       }},
      {"escaped_device_setup_becomes_a_child", "escaped_device.settings", true, [](const xml_node &root) {
         const auto &setup = value_named(root, "audioSetup");
         EXPECT_EQ(attr(setup, "val"), "(none)");
         EXPECT_EQ(attr(setup, "other"), "kept");
         const auto &device = setup.get_child("DEVICESETUP");
         EXPECT_EQ(attr(device, "deviceType"), "ALSA") << "a blank type";
         EXPECT_EQ(attr(device, "audioOutputDeviceName"), "PulseAudio Sound Server");
         EXPECT_EQ(attr(device, "audioDeviceBufferSize"), "256");
         EXPECT_EQ(param(root, "mastsendmute"), "0.0");
       }},
      {"unreadable_device_setup_is_replaced", "unreadable_device.settings", true, [](const xml_node &root) {
         const auto &setup = value_named(root, "audioSetup");
         EXPECT_EQ(attr(setup, "val"), "(none)");
         EXPECT_THAT(element_names(setup), ElementsAre("DEVICESETUP"));
         EXPECT_EQ(attr(setup.get_child("DEVICESETUP"), "deviceType"), "ALSA");
       }},
    };
    return cases;
  }

  class settings_file_edits: public testing::TestWithParam<edit_case> {
  protected:
    test_support::temp_directory dir {"voice-settings"};
    std::filesystem::path file = dir / "SonoBus.settings";
  };

}  // namespace

TEST_P(settings_file_edits, FixtureFiles) {
  const auto original = test_files::read(fixtures / GetParam().fixture);
  test_files::write(file, original);
  ::chmod(file.c_str(), 0644);
  log_capture log;

  ASSERT_EQ(sonobus::update_settings_file(file, connection()), GetParam().written) << log.text();
  if (!GetParam().written) {
    EXPECT_EQ(test_files::read(file), original) << "a file it cannot edit is left as it was";
    return;
  }
  EXPECT_EQ(test_files::mode_of(file), 0600u) << "it holds the group password";
  const auto written = test_files::read(file);
  EXPECT_EQ(written.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<PROPERTIES", 0), 0u) << written;
  GetParam().check(sonobus::parse_settings_xml(written));
  EXPECT_EQ(log.text(), "");
}

INSTANTIATE_TEST_SUITE_P(voice, settings_file_edits, testing::ValuesIn(edit_cases()),
                         [](const auto &info) { return std::string {info.param.name}; });

TEST(settings_file, MissingFileIsNeverCreated) {
  test_support::temp_directory dir {"voice-settings"};
  EXPECT_FALSE(sonobus::update_settings_file(dir / "sonobus" / "SonoBus.settings", connection()));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// One warning naming the file and why; the file is left as it is, and a
// FIFO in its place is not waited for.
TEST(settings_file, AFileThatCannotBeReadIsNamedOnce) {
  test_support::temp_directory dir {"voice-settings"};
  const auto file = dir / "s";
  const struct {
    const char *name;
    std::function<void()> make;
    std::string reason;
  } cases[] {
    {"malformed", [&] { test_files::write(file, test_files::read(fixtures / "malformed.settings")); },
     file.string() + "("},  // the line of the fault
    {"a directory", [&] { std::filesystem::create_directory(file); }, file.string() + ": not a regular file)."},
    {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, file.string() + ": not a regular file)."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(file);
    c.make();
    const auto type = std::filesystem::symlink_status(file).type();
    log_capture log;
    EXPECT_FALSE(sonobus::update_settings_file(file, connection()));
    EXPECT_EQ(log.count("Warning: Sonobus: failed to read settings XML ("), 1) << log.text();
    EXPECT_TRUE(log.contains("Warning: Sonobus: failed to read settings XML (" + c.reason)) << log.text();
    EXPECT_FALSE(log.contains("<unspecified file>")) << log.text();
    EXPECT_EQ(std::filesystem::symlink_status(file).type(), type);
  }
}

// A second edit changes nothing but the new entry's time: the layout the
// writer gives reads back to itself, texts included.
TEST(settings_file, RepeatedEditsKeepOneEntryAndTheLayout) {
  test_support::temp_directory dir {"voice-settings"};
  const auto file = dir / "s";
  test_files::write(file, test_files::read(fixtures / "full.settings"));
  ASSERT_TRUE(sonobus::update_settings_file(file, connection()));
  const auto first = test_files::read(file);
  ASSERT_TRUE(sonobus::update_settings_file(file, connection()));
  const auto second = test_files::read(file);

  const std::regex stamp {"timestamp=\"[0-9]+\""};
  EXPECT_EQ(std::regex_replace(first, stamp, "timestamp=\"T\""), std::regex_replace(second, stamp, "timestamp=\"T\""));
  EXPECT_THAT(recent_users(sonobus::parse_settings_xml(second)),
              ElementsAre("Host A", "other-port", "other-group", "other-host", "Bookmark"));
}

// The host's name comes from its configuration, which may be written in
// another encoding or hold a control character: the file stays XML.
TEST(settings_file, AHostNameThatXmlCannotHoldIsWrittenAsReplacements) {
  test_support::temp_directory dir {"voice-settings"};
  test_files::write(dir / "s", test_files::read(fixtures / "bare.settings"));
  auto settings = connection();
  settings.user_name = "Caf\xE9\x01-PC";
  ASSERT_TRUE(sonobus::update_settings_file(dir / "s", settings));
  const auto text = test_files::read(dir / "s");
  EXPECT_TRUE(utf8::is_strict(text));
  EXPECT_EQ(text.find('\x01'), std::string::npos);
  EXPECT_THAT(recent_users(sonobus::parse_settings_xml(text)), testing::Contains("Caf\xEF\xBF\xBD\xEF\xBF\xBD-PC"));
}

TEST(settings_file, AnotherConfiguredOutputDeviceIsNamedOncePerEdit) {
  test_support::temp_directory dir {"voice-settings"};
  test_files::write(dir / "s", test_files::read(fixtures / "bare.settings"));
  const auto saved = config::voice.sonobus_output_device;
  config::voice.sonobus_output_device = "alsa_output.hdmi";
  log_capture log;
  EXPECT_TRUE(sonobus::update_settings_file(dir / "s", connection()));
  EXPECT_TRUE(sonobus::update_settings_file(dir / "s", connection()));
  config::voice.sonobus_output_device = saved;
  EXPECT_EQ(log.count("Info: Sonobus: virtual audio active; overriding output device to 'PulseAudio Sound Server'."), 2)
    << log.text();
  const auto root = sonobus::parse_settings_xml(test_files::read(dir / "s"));
  EXPECT_EQ(attr(value_named(root, "audioSetup").get_child("DEVICESETUP"), "audioOutputDeviceName"),
            "PulseAudio Sound Server");
}

// The file is replaced whole: a write that fails half-way (here: the file
// size limit) leaves the old file as it was, and no stray temporary file.
TEST(settings_file, FailedWriteLeavesTheOldFileWhole) {
  test_support::temp_directory dir {"voice-settings"};
  const auto file = dir / "SonoBus.settings";
  const auto original = test_files::read(fixtures / "full.settings");
  test_files::write(file, original);

  const pid_t child = ::fork();
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit {256, 256};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::_exit(sonobus::update_settings_file(file, connection()) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the update reports the failed write";
  EXPECT_EQ(test_files::read(file), original);
  std::vector<std::string> left;
  for (const auto &entry : std::filesystem::directory_iterator(dir.path())) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(left, ElementsAre("SonoBus.settings"));
}

TEST(settings_file, PathFollowsTheConfigurationHome) {
  const char *saved_config = std::getenv("XDG_CONFIG_HOME");
  const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("XDG_CONFIG_HOME", "/xdg", 1);
  EXPECT_EQ(sonobus::settings_file_path(), std::filesystem::path {"/xdg/sonobus/SonoBus.settings"});
  ::setenv("XDG_CONFIG_HOME", "", 1);
  ::setenv("HOME", "/home/h", 1);
  EXPECT_EQ(sonobus::settings_file_path(), std::filesystem::path {"/home/h/.config/sonobus/SonoBus.settings"});
  ::setenv("HOME", saved_home.c_str(), 1);
  if (saved_config) {
    ::setenv("XDG_CONFIG_HOME", saved_config, 1);
  }
  else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}
