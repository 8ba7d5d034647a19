#pragma once

#include <string>

// The host's unique id in the 36-character UUID form. The pairing protocol
// reports it to clients and keeps it in its state file; a fresh-state start
// replaces it with a new random id before the pairing servers start.
inline std::string host_unique_id;
