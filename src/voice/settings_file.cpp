#include "voice/settings_file.h"

#include "voice/text_trim.h"

#include "foundation/config.h"
#include "foundation/file_utils.h"
#include "foundation/logging.h"

#include <boost/property_tree/xml_parser.hpp>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <pwd.h>
#include <unistd.h>

namespace sonobus {

  namespace {

    namespace pt = boost::property_tree;

    constexpr const char *output_device_name = "PulseAudio Sound Server";

    std::optional<std::string> attribute(const xml_node &element, const std::string &name) {
      const auto value = element.get_optional<std::string>("<xmlattr>." + name);
      return value ? std::optional<std::string> {*value} : std::nullopt;
    }

    // The first in document order (the tree's key index need not keep it).
    xml_node *first_child(xml_node &parent, const std::string &name) {
      for (auto &[child_name, child] : parent) {
        if (child_name == name) {
          return &child;
        }
      }
      return nullptr;
    }

    xml_node *first_child_with(xml_node &parent, const std::string &name, const std::string &key,
                               const std::string &value) {
      for (auto &[child_name, child] : parent) {
        if (child_name == name && attribute(child, key) == value) {
          return &child;
        }
      }
      return nullptr;
    }

    std::optional<std::string> home_directory() {
      if (const char *home = std::getenv("HOME"); home && *home) {
        return std::string {home};
      }
      if (const passwd *entry = ::getpwuid(::getuid()); entry && entry->pw_dir && *entry->pw_dir) {
        return std::string {entry->pw_dir};
      }
      return std::nullopt;
    }

    // A port text that reads as a whole decimal integer, white space around it allowed.
    std::optional<long long> whole_integer(const std::string &text) {
      const auto trimmed = trim_blanks(text);
      long long value = 0;
      const char *first = trimmed.data();
      const char *last = first + trimmed.size();
      if (first != last && *first == '+') {
        ++first;
      }
      const auto [end, ec] = std::from_chars(first, last, value);
      if (ec != std::errc {} || end != last || first == last) {
        return std::nullopt;
      }
      return value;
    }

    // An older entry for the same group on the same server, whose port is
    // the same, missing or unreadable.
    bool is_replaced_entry(const xml_node &entry, const ConnectionSettings &settings) {
      const auto group = attribute(entry, "groupName");
      const auto host = attribute(entry, "serverHost");
      if (!group || !host || *group != settings.group_name || *host != settings.server_host) {
        return false;
      }
      const auto port_text = attribute(entry, "serverPort");
      if (!port_text) {
        return true;
      }
      const auto port = whole_integer(*port_text);
      return !port || *port == settings.server_port;
    }

    xml_node new_connection_entry(const ConnectionSettings &settings) {
      const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
      xml_node entry;
      xml_node &attributes = entry.put_child("<xmlattr>", xml_node {});
      for (const auto &[name, value] : {
             std::pair<const char *, std::string> {"userName", settings.user_name},
             {"userPassword", ""},
             {"groupName", settings.group_name},
             {"groupPassword", settings.group_password},
             {"serverHost", settings.server_host},
             {"serverPort", std::to_string(settings.server_port)},
             {"timestamp", std::to_string(static_cast<std::int64_t>(now))},
             {"groupIsPublic", std::to_string(settings.group_is_public ? 1 : 0)},
           }) {
        attributes.push_back({name, xml_node {value}});
      }
      return entry;
    }

    void put_recent_connection(xml_node &aoo, const ConnectionSettings &settings) {
      xml_node *recent = first_child(aoo, "RecentConnections");
      if (!recent) {
        recent = &aoo.push_back({"RecentConnections", xml_node {}})->second;
      }
      xml_node rebuilt;
      if (auto attributes = recent->get_child_optional("<xmlattr>")) {
        rebuilt.push_back({"<xmlattr>", *attributes});
      }
      rebuilt.push_back({"ServerConnectionInfo", new_connection_entry(settings)});
      for (const auto &[name, child] : *recent) {
        if (name == "<xmlattr>" || (name == "ServerConnectionInfo" && is_replaced_entry(child, settings))) {
          continue;
        }
        rebuilt.push_back({name, child});
      }
      *recent = std::move(rebuilt);
    }

    // The device set-up may sit in the audioSetup value as a child, or as
    // escaped XML in its "val" attribute; afterwards it is a child.
    void put_output_device(xml_node &properties) {
      xml_node *audio_setup = first_child_with(properties, "VALUE", "name", "audioSetup");
      if (!audio_setup) {
        xml_node fresh;
        put_text(fresh, "<xmlattr>.name", "audioSetup");
        audio_setup = &properties.push_back({"VALUE", std::move(fresh)})->second;
      }
      if (xml_node *device = first_child(*audio_setup, "DEVICESETUP")) {
        apply_output_device(*device, output_device_name);
        return;
      }
      if (const auto val = attribute(*audio_setup, "val"); val && !trim_blanks(*val).empty()) {
        try {
          auto inner = parse_settings_xml(*val);
          if (xml_node *device = first_child(inner, "DEVICESETUP")) {
            xml_node copy = *device;
            apply_output_device(copy, output_device_name);
            remove_val_attribute(*audio_setup);
            audio_setup->push_back({"DEVICESETUP", std::move(copy)});
          }
        }
        catch (const pt::xml_parser_error &) {
          // Unreadable: a fresh set-up below takes its place.
        }
      }
      if (!first_child(*audio_setup, "DEVICESETUP")) {
        xml_node device;
        put_text(device, "<xmlattr>.deviceType", "ALSA");
        put_text(device, "<xmlattr>.audioOutputDeviceName", output_device_name);
        remove_val_attribute(*audio_setup);
        audio_setup->push_back({"DEVICESETUP", std::move(device)});
      }
    }

  }  // namespace

  std::optional<std::filesystem::path> settings_file_path() {
    std::filesystem::path base;
    if (const char *config_home = std::getenv("XDG_CONFIG_HOME"); config_home && *config_home) {
      base = config_home;
    }
    else if (auto home = home_directory()) {
      base = std::filesystem::path {*home} / ".config";
    }
    else {
      return std::nullopt;
    }
    return base / "sonobus" / "SonoBus.settings";
  }

  void set_param(xml_node &parent, const std::string &id, const std::string &value) {
    if (xml_node *param = first_child_with(parent, "PARAM", "id", id)) {
      put_text(*param, "<xmlattr>.value", value);
      return;
    }
    xml_node param;
    put_text(param, "<xmlattr>.id", id);
    put_text(param, "<xmlattr>.value", value);
    parent.push_back({"PARAM", std::move(param)});
  }

  void apply_output_device(xml_node &device_setup, const std::string &device_name) {
    put_text(device_setup, "<xmlattr>.audioOutputDeviceName", device_name);
    if (trim_blanks(attribute(device_setup, "deviceType").value_or("")).empty()) {
      put_text(device_setup, "<xmlattr>.deviceType", "ALSA");
    }
  }

  void remove_val_attribute(xml_node &element) {
    if (auto attributes = element.get_child_optional("<xmlattr>")) {
      attributes->erase("val");
    }
  }

  void put_text(xml_node &element, const std::string &path, const std::string &text) {
    element.put(path, text);
  }

  bool update_settings_file(const std::filesystem::path &path, const ConnectionSettings &settings) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) {
      return false;
    }

    // Only a regular file is read: a FIFO in its place would hold the stream's
    // start, and a directory would throw past the XML reader's errors.
    auto file = read_regular_file(path.string());
    if (!file.text) {
      BOOST_LOG(warning_log) << "Sonobus: failed to read settings XML (" << path.string() << ": " << file.failure << ").";
      return false;
    }
    xml_node root;
    try {
      root = parse_settings_xml(*file.text);
    }
    catch (const pt::xml_parser_error &e) {
      // The reader of a text knows no file name: "<unspecified file>(8): ...".
      BOOST_LOG(warning_log) << "Sonobus: failed to read settings XML ("
                             << pt::xml_parser_error(e.message(), path.string(), e.line()).what() << ").";
      return false;
    }

    xml_node *properties = first_child(root, "PROPERTIES");
    if (!properties) {
      return false;
    }
    xml_node *filter_state = first_child_with(*properties, "VALUE", "name", "filterStateXML");
    xml_node *aoo = filter_state ? first_child(*filter_state, "SonoBusAoO") : nullptr;
    if (!aoo) {
      return false;
    }

    set_param(*aoo, "reconnectlast", "1.0");
    for (const char *mute : {"mastinmute", "mastrecvmute", "mastsendmute"}) {
      set_param(*aoo, mute, "0.0");
    }
    if (!config::voice.sonobus_output_device.empty() && config::voice.sonobus_output_device != output_device_name) {
      BOOST_LOG(info_log) << "Sonobus: virtual audio active; overriding output device to '" << output_device_name << "'.";
    }
    put_output_device(*properties);
    put_recent_connection(*aoo, settings);
    for (auto &[name, child] : *aoo) {
      if (name == "ExtraState") {
        put_text(child, "<xmlattr>.lastUsername", settings.user_name);
      }
    }

    // It holds the group password: owner only, and replaced whole, so a
    // failed write leaves the old file as it was.
    if (save_text_file(path.string(), write_settings_xml(root), 0600) != 0) {
      BOOST_LOG(warning_log) << "Sonobus: failed to write settings XML (" << std::strerror(errno) << ").";
      return false;
    }
    return true;
  }

}  // namespace sonobus
