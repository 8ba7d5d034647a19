#pragma once
// The apply pass: the merged setting table into the settings groups of
// config.h, each setting through its one reader.

#include "foundation/config_text.h"

#include <string>
#include <vector>

namespace config {

  // Every raw entry of the last apply pass, for the start-up log; cleared
  // once host supervision has read it.
  extern setting_table raw_config_map;
  // The names the last `apply_settings` reported as unrecognized on standard
  // output; the host repeats them in its log file once that is open.
  extern std::vector<std::string> unrecognized_settings;

  // Consumes the table; names left over are reported on standard output
  // (below log level "error"). Throws std::filesystem::filesystem_error
  // (default applications file, directories of path settings) and JSON
  // errors of JSON-valued settings.
  void apply_settings(setting_table &table);

}  // namespace config
