#pragma once
// SIGSEGV: two error lines to standard output and the log file, then the
// default action, as if there were no handler. Only async-signal-safe calls
// run in the handler, so the lines bypass the logging queue (records still
// queued there may follow them or be lost).

#include <string>

// The log file is opened for appending now; an empty path, or the path of
// standard output's own file, writes standard output only.
void install_crash_handler(const std::string &log_path);

// The log file was started anew under its path: the handler's lines go to
// the new one. Nothing before the handler is installed.
void reopen_crash_log();
