#pragma once
// What a user is told when the applications file cannot be read: the file's
// name, the reason in words and the line it was found on, and where the file
// lies, instead of the JSON library's own exception text.

#include <exception>
#include <string>

// "<file name> could not be read: <reason> (line N). File: <path>"; the line
// only for a syntax error.
std::string describe_apps_file_problem(const std::string &path, const std::exception &error);

// The applications file's bytes, read only when it is a regular file (a FIFO
// put in its place cannot hold the reader); one that cannot be read throws
// std::runtime_error with the system's reason or "not a regular file".
std::string read_apps_file_text(const std::string &path);
