#pragma once
// What saves of the host's own files left behind when the host died.

#include <filesystem>

// Removes the stale temporary files beside every file the host saves; run at
// start, before anything is saved.
void remove_stale_saves(const std::filesystem::path &display_state);
