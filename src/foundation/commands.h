#pragma once
// Commands named on the command line as "--name": run instead of the host.

#include <functional>
#include <map>
#include <string>

// (program name, argument count, arguments after the command word) -> exit status.
using command_function = std::function<int(const char *, int, char **)>;

extern const std::map<std::string, command_function> cmd_to_func;

int run_help_command(const char *program_name, int argument_count, char **arguments);
int run_version_command(const char *program_name, int argument_count, char **arguments);

// Runs the named command and answers its status; an unknown name is logged
// with the list of commands and answers 7.
int run_named_command(const char *program_name, const std::string &name, int argument_count, char **arguments);
