#pragma once

// The "creds" command: `veltrane --creds NAME PASSWORD` stores the web UI login
// in the credentials file. Fewer than two arguments, or "help" as either of
// them, prints the usage text and stores nothing (status 0). A store that
// fails ends with status 1 after saying so.
int run_creds_command(const char *program_name, int argument_count, char **arguments);
