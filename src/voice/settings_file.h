#pragma once
// The companion's own settings file (XML, kept by the companion in the
// user's configuration directory). Before each session the host edits the
// few entries it needs: master mutes cleared, reconnect to the last
// connection, output to the sound server, and the host's group first among
// the recent connections. Everything else in the file is carried through as
// it was, and the file is replaced whole or not at all.

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace sonobus {

  struct ConnectionSettings {
    std::string user_name;
    std::string group_name;
    std::string group_password;
    std::string server_host;
    std::int32_t server_port = 0;
    bool group_is_public = false;
  };

  // "sonobus/SonoBus.settings" under XDG_CONFIG_HOME, else under the home
  // directory's ".config"; nothing without either.
  std::optional<std::filesystem::path> settings_file_path();

  // True when the edited file was written. An absent file is never created.
  bool update_settings_file(const std::filesystem::path &path, const ConnectionSettings &settings);

  using xml_node = boost::property_tree::ptree;

  // Sets `value` of the first PARAM child with that id, or appends one.
  void set_param(xml_node &parent, const std::string &id, const std::string &value);
  // Names the output device; a missing or blank deviceType becomes "ALSA".
  void apply_output_device(xml_node &device_setup, const std::string &device_name);
  void remove_val_attribute(xml_node &element);
  // Sets the text at a dotted path, making the missing elements; attributes
  // are addressed as "<xmlattr>.name".
  void put_text(xml_node &element, const std::string &path, const std::string &text);

  // The file's XML form: parsed keeping every text as it was, written with
  // a declaration and two spaces per level. Parsing throws
  // boost::property_tree::xml_parser_error.
  xml_node parse_settings_xml(const std::string &text);
  std::string write_settings_xml(const xml_node &root);

}  // namespace sonobus
