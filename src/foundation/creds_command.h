#pragma once

// The "creds" command: `veltrane --creds NAME PASSWORD` stores the web UI login
// in the credentials file. "help" as either argument prints the usage text
// and stores nothing (status 0). Fewer than two arguments print the usage
// text, a login that could never sign in (web_login_problem) is told why,
// and a store that fails is told: each stores nothing and ends with status 1.
int run_creds_command(const char *program_name, int argument_count, char **arguments);
