#pragma once
// One application of the applications file, with every text already expanded.

#include "foundation/config.h"

#include <chrono>
#include <string>
#include <vector>

namespace proc {

  // The same triple as the host-wide "global_prep_cmd" entries.
  using prep_command = config::prep_command;

  struct app_entry {
    // The host-wide preparation commands (unless excluded), then the entry's own.
    std::vector<prep_command> prep_cmds;
    std::vector<std::string> detached;
    std::string name;
    std::string cmd;  // empty: a desktop entry that starts no main process
    std::string working_dir;  // empty: each command runs where its program lies
    std::string output;  // empty or "null": output discarded
    std::string image_path;  // as written, not resolved
    std::string id;  // decimal text
    bool elevated = false;
    bool auto_detach = true;
    bool wait_all = true;
    std::chrono::seconds exit_timeout {5};
  };

}  // namespace proc
