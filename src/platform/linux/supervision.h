#pragma once
// What restart needs of the process foundation's supervision and exit handling.

#include <string_view>

bool is_supervised();
void report_intent(std::string_view intent);
void request_program_exit(int exit_code, bool asynchronous);
char *const *saved_program_argv();
