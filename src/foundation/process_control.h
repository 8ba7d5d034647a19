#pragma once
// Ending the host from inside: the requested exit status, the debug trap and
// the argument vector for re-executing the host.

#include <atomic>
#include <cstdint>

// 0 = none; written once.
extern std::atomic<std::int32_t> requested_exit_code;

// Stores the code unless one is stored already (the first nonzero request
// wins), then raises SIGINT, which starts the normal shutdown. Without
// `asynchronous` the calling thread waits here until the process ends.
void request_program_exit(std::int32_t code, bool asynchronous);

// SIGTRAP: ends the process with a core dump.
void raise_debug_trap();

void save_program_argv(int argc, char **argv);
char **saved_program_argv();
