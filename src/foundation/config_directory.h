#pragma once
// Where the host keeps its configuration and state.

#include <filesystem>
#include <iosfwd>

namespace config {

  // Resolved once per process (first call) and returned unchanged afterwards:
  // $CONFIGURATION_DIRECTORY/veltrane, else $XDG_CONFIG_HOME/veltrane, else
  // ~/.config/veltrane. It need not exist yet. With VELTRANE_MIGRATE_CONFIG=1
  // the first resolution moves an old ~/.config/veltrane there.
  std::filesystem::path config_directory();

  // One resolution from the current environment, including the migration.
  // Runs before logging exists, so it reports on the streams given.
  std::filesystem::path resolve_config_directory(std::ostream &out, std::ostream &err);

}  // namespace config
