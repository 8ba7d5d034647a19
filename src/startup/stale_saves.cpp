#include "startup/stale_saves.h"

#include "foundation/config.h"
#include "foundation/file_utils.h"
#include "vm/vm_manager.h"

void remove_stale_saves(const std::filesystem::path &display_state) {
  for (const auto &path : {config::host.config_file, config::stream.file_apps, config::pairing.file_state,
                           config::host.credentials_file, config::pairing.cert, config::pairing.pkey,
                           vm::VmManager::registry_path(), display_state.string()}) {
    remove_stale_temporary_files(path);
  }
}
