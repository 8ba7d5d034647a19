#pragma once

#include <string>

// The host's unique id in the 36-character UUID form. The pairing protocol
// reports it to clients and keeps it in its state file; a fresh-state start
// replaces it with a new random id before the pairing servers start. Any
// thread may read it while a state file taken in sets it.
std::string host_unique_id();
void set_host_unique_id(std::string id);
