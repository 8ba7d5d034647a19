// Arbitrary bytes as what the voice companion reads from outside: pactl's
// listings and load answers, and the companion's settings file. Nothing may
// throw out of the readers, and a settings tree written back must read again
// and write the same text (the file is rewritten before every session).
#include "voice/audio_backend.h"
#include "voice/settings_file.h"

#include <boost/property_tree/xml_parser.hpp>

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  using namespace sonobus::audio;
  parse_server_identity(text);
  parse_sinks(text);
  parse_sources(text);
  parse_loaded_index(text);
  if (auto modules = parse_module_list(text)) {
    for (const auto &module : *modules) {
      if (module.name != "module-null-sink" && module.name != "module-loopback") {
        __builtin_trap();
      }
    }
  }

  sonobus::xml_node tree;
  try {
    tree = sonobus::parse_settings_xml(text);
  }
  catch (const boost::property_tree::xml_parser_error &) {
    return 0;
  }
  const auto written = sonobus::write_settings_xml(tree);
  try {
    if (sonobus::write_settings_xml(sonobus::parse_settings_xml(written)) != written) {
      __builtin_trap();
    }
  }
  catch (const boost::property_tree::xml_parser_error &) {
    __builtin_trap();
  }
  return 0;
}
